// The directory index: per large directory in use, an in-memory hash of its
// names to the offsets of their records and the room left in each 512-byte
// chunk, built on first use, kept exact or dropped, bounded in memory.
#include "tarvik.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

// With it a lookup, an insertion and a removal each read and write the one
// block that holds the chunk concerned instead of walking the directory. An
// index is built on first use of a directory of at least min_bytes, changed
// by every insertion and removal made through it, and dropped whenever it
// could not be kept exact: a change made by a plain walk, a failed step, a
// truncation, the inode freed or reused (its generation or size differ), or
// the memory bound. It never answers from memory alone: every name it finds
// is read back from the directory, so only an absent name is answered
// without a read. Each change runs the plain walk's own callback over the
// chunk the plain walk would have reached first, so the records written are
// the same, in the same writes.

namespace {

constexpr uint32_t DH_EMPTY = 0xFFFFFFFFu;
constexpr uint32_t DH_TOMB = 0xFFFFFFFEu;
// Offsets are kept in 32 bits, below the two markers.
constexpr uint64_t DH_MAXSIZE = 0xF0000000u;
constexpr size_t DH_MIN_SLOTS = 64;
// Directories whose index was refused are remembered (by size) so that
// each use does not scan them again; at most this many.
constexpr size_t DH_MAX_REFUSED = 4096;

struct DhSlot {
    uint32_t hash;
    uint32_t off;  // byte offset of the record in the directory, or a marker
};

struct DirHash {
    ino_t ino = 0;
    int64_t gen = 0;
    uint64_t size = 0;           // directory size the index describes
    std::vector<DhSlot> slots;   // open addressing, linear probing; power of two
    size_t used = 0, tombs = 0;  // live slots, removed slots
    // Largest room of a chunk (the longest record a new name may take
    // there, as link_proc measures it) as a max tree: leaves at
    // [leaves, 2 * leaves), node k the larger of 2k and 2k + 1.
    std::vector<uint16_t> room;
    size_t leaves = 0;
    size_t nchunks = 0;
    uint64_t stamp = 0;  // last use, for the choice of which index to drop
    size_t mem = 0;      // bytes accounted to this index
};

struct DhState {
    uufsd_t *ufs = nullptr;  // the disk every index describes
    std::unordered_map<ino_t, std::unique_ptr<DirHash>> map;
    std::unordered_map<ino_t, uint64_t> refused;  // inode -> size when refused
    size_t mem = 0;
    uint64_t clock = 0;
    dirhash_stats stats{};
};
DhState dh_state;
dirhash_limits dh_limits{DIRHASH_MIN_BYTES, DIRHASH_MAX_MEM};

uint32_t dh_hash(const char *name, int len) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (int i = 0; i < len; i++) {
        h ^= (uint8_t)name[i];
        h *= 16777619u;
    }
    return h;
}

size_t dh_mem(const DirHash &dh) {
    // The map's node and bucket are counted as a fixed overhead.
    return sizeof(DirHash) + 64 + dh.slots.capacity() * sizeof(DhSlot) + dh.room.capacity() * sizeof(uint16_t);
}

void dh_account(DirHash &dh) {
    dh_state.mem -= dh.mem;
    dh.mem = dh_mem(dh);
    dh_state.mem += dh.mem;
}

void dh_erase(ino_t ino) {
    auto it = dh_state.map.find(ino);
    if (it == dh_state.map.end())
        return;
    dh_state.mem -= it->second->mem;
    dh_state.map.erase(it);
    dh_state.stats.drops++;
}

void dh_refuse(ino_t ino, uint64_t size) {
    if (dh_state.refused.size() >= DH_MAX_REFUSED)
        dh_state.refused.clear();
    dh_state.refused[ino] = size;
}

// Keep the total within the bound: the least recently used other indexes go
// first; false when `keep` itself had to go.
bool dh_fit(ino_t keep) {
    while (dh_state.mem > dh_limits.max_mem) {
        auto victim = dh_state.map.end();
        for (auto it = dh_state.map.begin(); it != dh_state.map.end(); ++it)
            if (it->first != keep && (victim == dh_state.map.end() || it->second->stamp < victim->second->stamp))
                victim = it;
        if (victim == dh_state.map.end()) {
            if (auto it = dh_state.map.find(keep); it != dh_state.map.end())
                dh_refuse(keep, it->second->size);
            dh_erase(keep);
            dh_state.stats.pressure_drops++;
            return false;
        }
        dh_erase(victim->first);
        dh_state.stats.pressure_drops++;
    }
    return true;
}

// --- the name table ---------------------------------------------------------

void dh_slots_rehash(DirHash &dh, size_t cap) {
    std::vector<DhSlot> old;
    old.swap(dh.slots);
    dh.slots.assign(cap, DhSlot{0, DH_EMPTY});
    dh.used = 0;
    dh.tombs = 0;
    for (const DhSlot &s : old) {
        if (s.off >= DH_TOMB)
            continue;
        size_t i = s.hash & (cap - 1);
        while (dh.slots[i].off != DH_EMPTY)
            i = (i + 1) & (cap - 1);
        dh.slots[i] = s;
        dh.used++;
    }
}

void dh_insert(DirHash &dh, uint32_t hash, uint32_t off) {
    if (dh.slots.empty() || (dh.used + dh.tombs + 1) * 4 > dh.slots.size() * 3) {
        size_t cap = std::max(dh.slots.size(), DH_MIN_SLOTS);
        while ((dh.used + 1) * 2 > cap)
            cap *= 2;
        dh_slots_rehash(dh, cap);
    }
    const size_t mask = dh.slots.size() - 1;
    size_t i = hash & mask;
    while (dh.slots[i].off != DH_EMPTY && dh.slots[i].off != DH_TOMB)
        i = (i + 1) & mask;
    if (dh.slots[i].off == DH_TOMB)
        dh.tombs--;
    dh.slots[i] = DhSlot{hash, off};
    dh.used++;
}

bool dh_remove(DirHash &dh, uint32_t hash, uint32_t off) {
    if (dh.slots.empty())
        return false;
    const size_t mask = dh.slots.size() - 1;
    for (size_t i = hash & mask, n = 0; dh.slots[i].off != DH_EMPTY && n < dh.slots.size(); i = (i + 1) & mask, n++) {
        if (dh.slots[i].off == off && dh.slots[i].hash == hash) {
            dh.slots[i].off = DH_TOMB;
            dh.used--;
            dh.tombs++;
            return true;
        }
    }
    return false;
}

// Chunk positions that may hold a record of this hash, in directory order,
// each once.
void dh_candidates(const DirHash &dh, uint32_t hash, std::vector<uint64_t> *chunks) {
    chunks->clear();
    if (dh.slots.empty())
        return;
    const size_t mask = dh.slots.size() - 1;
    for (size_t i = hash & mask, n = 0; dh.slots[i].off != DH_EMPTY && n < dh.slots.size(); i = (i + 1) & mask, n++)
        if (dh.slots[i].off < DH_TOMB && dh.slots[i].hash == hash)
            chunks->push_back(dh.slots[i].off & ~(uint64_t)(DIRBLKSIZ - 1));
    std::sort(chunks->begin(), chunks->end());
    chunks->erase(std::unique(chunks->begin(), chunks->end()), chunks->end());
}

// --- the room tree ----------------------------------------------------------

void dh_set_room(DirHash &dh, size_t chunk, uint16_t room) {
    size_t k = dh.leaves + chunk;
    dh.room[k] = room;
    for (k /= 2; k >= 1; k /= 2)
        dh.room[k] = std::max(dh.room[2 * k], dh.room[2 * k + 1]);
}

// Room for n chunks (the new ones with none yet).
void dh_reserve_chunks(DirHash &dh, size_t n) {
    if (n <= dh.leaves)
        return;
    size_t leaves = std::max<size_t>(dh.leaves, 1);
    while (leaves < n)
        leaves *= 2;
    std::vector<uint16_t> room(2 * leaves, 0);
    for (size_t c = 0; c < dh.nchunks; c++)
        room[leaves + c] = dh.room[dh.leaves + c];
    for (size_t k = leaves - 1; k >= 1; k--)
        room[k] = std::max(room[2 * k], room[2 * k + 1]);
    dh.room.swap(room);
    dh.leaves = leaves;
}

// The first chunk in directory order with room for `need` bytes, or -1.
int64_t dh_first_fit(const DirHash &dh, int need) {
    if (dh.leaves == 0 || dh.room[1] < need)
        return -1;
    size_t k = 1;
    while (k < dh.leaves)
        k = dh.room[2 * k] >= need ? 2 * k : 2 * k + 1;
    return (int64_t)(k - dh.leaves);
}

// --- reading a chunk ----------------------------------------------------------

// The room of a chunk (host order, records sound) as the insertion walk
// finds it: each record the walk visits, after it has absorbed a free
// record behind it, offers its slack (a live record) or its whole length
// (a free one). Absorbed records are not visited.
uint16_t dh_chunk_room(const char *chunk) {
    int best = 0;
    int off = 0;
    while (off < DIRBLKSIZ) {
        const direct *d = reinterpret_cast<const direct *>(chunk + off);
        int cur = d->d_reclen;
        if (cur < 8)
            break;
        if (off + cur < DIRBLKSIZ - 8) {
            const direct *next = reinterpret_cast<const direct *>(chunk + off + cur);
            if (next->d_ino == 0 && off + cur + next->d_reclen <= DIRBLKSIZ)
                cur += next->d_reclen;
        }
        const int room = d->d_ino != 0 ? cur - DIRSIZ(d->d_namlen) : cur;
        best = std::max(best, room);
        off += cur;
    }
    return (uint16_t)best;
}

// Call fn(hash, offset in chunk) for every live record of a chunk, as the
// lookup walk visits them.
template <typename F> bool dh_chunk_names(const char *chunk, F fn) {
    int off = 0;
    while (off < DIRBLKSIZ) {
        const direct *d = reinterpret_cast<const direct *>(chunk + off);
        if (d->d_reclen < 8)
            return false;
        if (d->d_ino != 0 && !fn(dh_hash(d->d_name, d->d_namlen), off))
            return false;
        off += d->d_reclen;
    }
    return true;
}

struct DhBuild {
    DirHash *dh;
};

int dh_build_chunk(const char *chunk, uint64_t pos, void *priv) {
    DirHash &dh = *static_cast<DhBuild *>(priv)->dh;
    const size_t c = (size_t)(pos / DIRBLKSIZ);
    dh.room[dh.leaves + c] = dh_chunk_room(chunk);
    (void)dh_chunk_names(chunk, [&](uint32_t h, int off) {
        dh_insert(dh, h, (uint32_t)(pos + (uint64_t)off));
        return true;
    });
    // Stop early once the index alone would not fit.
    if (dh.slots.capacity() * sizeof(DhSlot) + dh.room.capacity() * sizeof(uint16_t) > dh_limits.max_mem)
        return -ENOMEM;
    return 0;
}

DirHash *dh_build(uufsd_t *ufs, ufs_vnode *vnode) {
    struct inode *ip = &vnode->inode;
    // The room tree alone (two bytes a node, up to twice the chunks in
    // nodes) must fit the bound before anything is read.
    if ((ip->i_size / DIRBLKSIZ) * 4 > dh_limits.max_mem) {
        dh_refuse(ip->i_number, ip->i_size);
        return nullptr;
    }
    auto dh = std::make_unique<DirHash>();
    dh->ino = ip->i_number;
    dh->gen = ip->i_gen;
    dh->size = ip->i_size;
    dh_reserve_chunks(*dh, (size_t)(ip->i_size / DIRBLKSIZ));
    dh->nchunks = (size_t)(ip->i_size / DIRBLKSIZ);
    DhBuild b{dh.get()};
    if (int ret = ufs_dir_scan(ufs, vnode, dh_build_chunk, &b)) {
        debug_printf("directory %" PRIu64 ": no index (%d)", (uint64_t)ip->i_number, ret);
        dh_refuse(ip->i_number, ip->i_size);
        return nullptr;
    }
    for (size_t k = dh->leaves - 1; k >= 1; k--)
        dh->room[k] = std::max(dh->room[2 * k], dh->room[2 * k + 1]);
    dh->stamp = ++dh_state.clock;
    DirHash *raw = dh.get();
    dh_state.map[ip->i_number] = std::move(dh);
    dh_account(*raw);
    dh_state.stats.builds++;
    if (!dh_fit(raw->ino))
        return nullptr;
    return raw;
}

// The index of directory vnode, checked against the inode (an index of an
// older size or generation goes), built when `build` and none is held.
DirHash *dh_get(uufsd_t *ufs, ufs_vnode *vnode, bool build) {
    if (ufs != dh_state.ufs) {
        dirhash_clear();
        dh_state.ufs = ufs;
    }
    struct inode *ip = &vnode->inode;
    if ((ip->i_mode & S_IFMT) != S_IFDIR)
        return nullptr;
    auto it = dh_state.map.find(ip->i_number);
    if (it != dh_state.map.end()) {
        DirHash *dh = it->second.get();
        if (dh->gen == ip->i_gen && dh->size == ip->i_size) {
            dh->stamp = ++dh_state.clock;
            return dh;
        }
        dh_erase(ip->i_number);
    }
    if (!build || ip->i_size < dh_limits.min_bytes || ip->i_size % DIRBLKSIZ != 0 || ip->i_size > DH_MAXSIZE ||
        dh_limits.max_mem == 0)
        return nullptr;
    if (auto r = dh_state.refused.find(ip->i_number); r != dh_state.refused.end()) {
        // Tried at this size already: again only once it has doubled.
        if (ip->i_size < 2 * r->second)
            return nullptr;
        dh_state.refused.erase(r);
    }
    return dh_build(ufs, vnode);
}

// After a walk changed the chunk at pos from `before` to `after`: its names
// and room follow. False when the index did not hold a name the chunk had,
// which leaves it untrustworthy.
bool dh_update_chunk(DirHash &dh, uint64_t pos, const char *before, const char *after) {
    bool ok = dh_chunk_names(before, [&](uint32_t h, int off) { return dh_remove(dh, h, (uint32_t)(pos + off)); });
    if (!ok)
        return false;
    (void)dh_chunk_names(after, [&](uint32_t h, int off) {
        dh_insert(dh, h, (uint32_t)(pos + off));
        return true;
    });
    dh_set_room(dh, (size_t)(pos / DIRBLKSIZ), dh_chunk_room(after));
    dh_account(dh);
    return true;
}

// A step that failed, or found the index wrong: the index goes. An error
// seen before anything was written is left to the plain walk, which gives
// the answer it always gave; after a write attempt it is the caller's.
int dh_fail(ino_t ino, int ret, bool wrote) {
    dh_erase(ino);
    return wrote ? ret : DIRHASH_NONE;
}

// Walk, with func, the chunks that may hold `name` in directory order until
// *done is set; the index follows the changed chunk. The callbacks write
// only when they stop the walk.
int dh_named(uufsd_t *ufs, ufs_vnode *vnode, DirHash *dh, const char *name, int namelen, dir_iterate_fn func,
             void *priv, const int *done) {
    const ino_t ino = dh->ino;
    std::vector<uint64_t> chunks;
    dh_candidates(*dh, dh_hash(name, namelen), &chunks);
    char before[DIRBLKSIZ], after[DIRBLKSIZ];
    for (uint64_t pos : chunks) {
        bool wrote = false;
        if (int ret = ufs_dir_iterate_chunk(ufs, vnode, pos, func, priv, before, after, &wrote))
            return dh_fail(ino, ret, wrote);
        if (wrote) {
            if (!dh_update_chunk(*dh, pos, before, after)) {
                debug_printf("directory %" PRIu64 ": index out of step, dropped", (uint64_t)ino);
                dh_erase(ino);
                return 0;
            }
            (void)dh_fit(ino);  // may drop this index: it is not used again
            return 0;
        }
        if (*done)
            return 0;
    }
    return 0;
}

}  // namespace

int dirhash_lookup(uufsd_t *ufs, ino_t dir, const char *name, int namelen, dir_iterate_fn func, void *priv,
                   const int *found) {
    try {
        VnodeRef ref(vnode_get(ufs, dir));
        if (!ref)
            return DIRHASH_NONE;
        DirHash *dh = dh_get(ufs, ref.get(), true);
        if (!dh)
            return DIRHASH_NONE;
        int ret = dh_named(ufs, ref.get(), dh, name, namelen, func, priv, found);
        if (ret != 0)
            return ret;
        dh_state.stats.lookups++;
        return *found ? 0 : -ENOENT;
    } catch (const std::bad_alloc &) {
        dh_erase(dir);
        return DIRHASH_NONE;
    }
}

int dirhash_named(uufsd_t *ufs, ino_t dir, const char *name, int namelen, dir_iterate_fn func, void *priv,
                  const int *done) {
    try {
        VnodeRef ref(vnode_get(ufs, dir));
        if (!ref)
            return DIRHASH_NONE;
        DirHash *dh = dh_get(ufs, ref.get(), true);
        if (!dh)
            return DIRHASH_NONE;
        return dh_named(ufs, ref.get(), dh, name, namelen, func, priv, done);
    } catch (const std::bad_alloc &) {
        // The chunk may have been written already: the index cannot follow.
        dh_erase(dir);
        return -ENOMEM;
    }
}

int dirhash_add(uufsd_t *ufs, ino_t dir, dir_iterate_fn func, link_struct *ls) {
    try {
        VnodeRef ref(vnode_get(ufs, dir));
        if (!ref)
            return DIRHASH_NONE;
        DirHash *dh = dh_get(ufs, ref.get(), true);
        if (!dh)
            return DIRHASH_NONE;
        const int64_t c = dh_first_fit(*dh, DIRSIZ(ls->namelen));
        if (c < 0)
            return DIRHASH_FULL;
        const uint64_t pos = (uint64_t)c * DIRBLKSIZ;
        char before[DIRBLKSIZ], after[DIRBLKSIZ];
        bool wrote = false;
        if (int ret = ufs_dir_iterate_chunk(ufs, ref.get(), pos, func, ls, before, after, &wrote))
            return dh_fail(dir, ret, wrote);
        if (!ls->done || !dh_update_chunk(*dh, pos, before, after)) {
            // The room said the name fits; the chunk disagreed. Whatever
            // was merged on the way is what the plain walk merges too.
            debug_printf("directory %" PRIu64 ": index out of step, dropped", (uint64_t)dir);
            dh_erase(dir);
            return ls->done ? 0 : DIRHASH_NONE;
        }
        (void)dh_fit(dir);
        dh_state.stats.adds++;
        return 0;
    } catch (const std::bad_alloc &) {
        dh_erase(dir);
        return ls->done ? 0 : -ENOMEM;
    }
}

void dirhash_appended(uufsd_t *ufs, ufs_vnode *vnode, uint64_t chunk_pos, const char *name) {
    if (ufs != dh_state.ufs)
        return;
    struct inode *ip = &vnode->inode;
    auto it = dh_state.map.find(ip->i_number);
    if (it == dh_state.map.end())
        return;
    DirHash &dh = *it->second;
    if (dh.size != chunk_pos || dh.gen != ip->i_gen || ip->i_size != chunk_pos + DIRBLKSIZ ||
        ip->i_size > DH_MAXSIZE) {
        dh_erase(ip->i_number);
        return;
    }
    try {
        const int len = (int)std::min<size_t>(std::strlen(name), UFS_MAXNAMLEN);
        dh_reserve_chunks(dh, dh.nchunks + 1);
        dh.nchunks++;
        // One record spanning the chunk: its slack is all the room.
        dh_set_room(dh, dh.nchunks - 1, (uint16_t)(DIRBLKSIZ - DIRSIZ(len)));
        dh_insert(dh, dh_hash(name, len), (uint32_t)chunk_pos);
        dh.size = ip->i_size;
        dh_account(dh);
        (void)dh_fit(dh.ino);
    } catch (const std::bad_alloc &) {
        dh_erase(ip->i_number);
    }
}

void dirhash_drop(uufsd_t *ufs, ino_t ino) {
    if (ufs != dh_state.ufs)
        return;
    dh_erase(ino);
    dh_state.refused.erase(ino);
}

void dirhash_clear() {
    dh_state.map.clear();
    dh_state.refused.clear();
    dh_state.mem = 0;
    dh_state.ufs = nullptr;
}

dirhash_limits dirhash_set_limits(dirhash_limits limits) {
    const dirhash_limits old = dh_limits;
    dh_limits = limits;
    (void)dh_fit(0);
    return old;
}

dirhash_stats dirhash_get_stats() {
    dirhash_stats s = dh_state.stats;
    s.indexes = dh_state.map.size();
    s.mem = dh_state.mem;
    return s;
}

bool dirhash_present(uufsd_t *ufs, ino_t ino) { return ufs == dh_state.ufs && dh_state.map.count(ino) != 0; }
