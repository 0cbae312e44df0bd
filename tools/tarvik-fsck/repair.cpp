// tarvik-fsck repairs: the fixes the check found, applied in the order of the
// passes through libufs, and the maps and summaries rebuilt from what the check
// found. Every change reaches the device at once, in an order that leaves
// the disk no worse if the run stops between two writes: cleared pointers
// before the space they held is marked free; a new directory's space marked
// in use, then its parent's raised link count, its block, its inode, and
// last the name that reaches it; a raised link count before the ".." that
// counts in it; maps and summaries last.
#include "fsck.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace fsck {

namespace {

// One repair line: "repaired: " and the place as problem lines name it.
void said(const Checker &ck, Where w, int64_t id, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void said(const Checker &ck, Where w, int64_t id, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    switch (w) {
    case Where::SUPERBLOCK: printf("repaired: superblock: %s\n", text); break;
    case Where::SUMMARY: printf("repaired: summary area: %s\n", text); break;
    case Where::GROUP: printf("repaired: group %" PRId64 ": %s\n", id, text); break;
    case Where::INODE: {
        std::string path = ck.path_of((uint64_t)id);
        if (path == "?")
            printf("repaired: inode %" PRId64 ": %s\n", id, text);
        else
            printf("repaired: inode %" PRId64 " (%s): %s\n", id, path.c_str(), text);
        break;
    }
    }
}

// A write that failed: the run stops there, the reason printed.
int write_failed(const Checker &ck, const char *what, int64_t frag) {
    fflush(stdout);
    fprintf(stdout, "tarvik-fsck: %s: cannot write %s at fragment %" PRId64 ": %s; repair stopped\n", ck.image, what,
            frag, ck.disk->d_error ? ck.disk->d_error : "write error");
    return -1;
}

bool write_frags(Checker &ck, int64_t frag, const void *buf, size_t bytes) {
    return bwrite(ck.disk.get(), fsbtodb(ck.f, frag), buf, bytes) == (ssize_t)bytes;
}

// An inode of the inode block libufs caches: its slot (host order) and the
// inode view the repairs change (libufs's, in the UFS2 layout whatever the
// format), stored back into the slot by store_inode.
struct Dinode {
    void *slot = nullptr;
    ufs2_dinode v{};
    bool fast = false;  // the pointer area was viewed as a short link's bytes
    uint16_t mode() const { return v.di_mode; }
    int16_t nlink() const { return v.di_nlink; }
    uint64_t size() const { return v.di_size; }
    uint64_t blocks() const { return v.di_blocks; }
    int32_t gen() const { return v.di_gen; }
    void set_mode(uint16_t x) { v.di_mode = x; }
    void set_nlink(int16_t x) { v.di_nlink = x; }
    void set_size(uint64_t x) { v.di_size = x; }
    void set_blocks(uint64_t x) { v.di_blocks = x; }
    void set_gen(int32_t x) { v.di_gen = x; }
    void set_atime(int64_t x) { v.di_atime = x; }
    void set_mtime(int64_t x) { v.di_mtime = x; }
    void set_ctime(int64_t x) { v.di_ctime = x; }
    // Pointer `i`: di_db[0..NDADDR), then di_ib.
    int64_t ptr(int i) const { return i < NDADDR ? v.di_db[i] : v.di_ib[i - NDADDR]; }
    void set_ptr(int i, int64_t x) { (i < NDADDR ? v.di_db[i] : v.di_ib[i - NDADDR]) = x; }
    // The pointer area's bytes as the slot holds them for a short link.
    uint8_t *area() { return reinterpret_cast<uint8_t *>(&v) + offsetof(ufs2_dinode, di_db); }
};

void view_inode(const Checker &ck, Dinode *d) {
    ufs_dinode_load(ck.f, ck.ufs1 ? 1 : 2, d->slot, &d->v);
    d->fast = ufs_is_fast_symlink(ck.f, d->v.di_mode, d->v.di_size, d->v.di_blocks);
}

// The whole slot zeroed, words no view holds too, and viewed again.
void clear_inode(const Checker &ck, Dinode *d) {
    memset(d->slot, 0, (size_t)ck.inode_size);
    view_inode(ck, d);
}

bool load_inode(Checker &ck, uint32_t ino, Dinode *d) {
    void *p = nullptr;
    if (getino(ck.disk.get(), &p, ino, nullptr) != 0) {
        printf("tarvik-fsck: %s: cannot read inode %u: %s\n", ck.image, ino,
               ck.disk->d_error ? ck.disk->d_error : "read error");
        return false;
    }
    d->slot = p;
    view_inode(ck, d);
    return true;
}

// The view into its slot and the cached inode block back to the device,
// the inode's check-hash stamped (the other slots go back as they were
// read). A pointer area whose reading changed since it was viewed (a link
// that held sectors given none) is turned to the new one first, so that a
// short link's target goes out as it came in.
bool store_inode(Checker &ck, uint32_t ino, Dinode &d) {
    uufsd *disk = ck.disk.get();
    ck.touched.insert(ino);
    const bool fast = ufs_is_fast_symlink(ck.f, d.v.di_mode, d.v.di_size, d.v.di_blocks);
    if (fast != d.fast) {
        ufs_dinode_ptr_area(disk, &d.v, fast);
        d.fast = fast;
    }
    ufs_dinode_store(ck.f, ck.ufs1 ? 1 : 2, &d.v, d.slot);
    if (disk->d_is_BE)
        inoblockswapen(disk, false);
    if (!ck.ufs1)
        ufs_inode_ckhash_stamp(disk, d.slot);
    int64_t frag = ino_to_fsba(ck.f, ino);
    bool ok = write_frags(ck, frag, disk->d_inoblock, (size_t)ck.f->fs_bsize);
    if (disk->d_is_BE)
        inoblockswapen(disk, true);
    if (!ok)
        write_failed(ck, "the inode block", frag);
    return ok;
}

bool usable_block(const Checker &ck, int64_t a) {
    return a > 0 && a < ck.fsize_frags && a % ck.f->fs_frag == 0 && ck.fsize_frags - a >= ck.f->fs_frag;
}

uint64_t ipow(uint64_t n, int e) {
    uint64_t r = 1;
    while (e-- > 0)
        r *= n;
    return r;
}

// Zero the entries of the indirect block at `addr` (level, first logical
// block `first`) that map logical blocks from `from` on; entries that map
// blocks on both sides are followed. false when a write failed.
bool trunc_indirect(Checker &ck, int64_t addr, int level, uint64_t first, uint64_t from) {
    const fs *f = ck.f;
    AlignedBuf buf((size_t)f->fs_bsize);
    if (!ck.read_frags(addr, buf.data(), buf.size()))
        return true;  // unreadable: its pointers cannot be changed, and are reported again
    uint64_t span = ipow((uint64_t)f->fs_nindir, level - 1);
    bool changed = false;
    for (int i = 0; i < f->fs_nindir; i++) {
        int64_t e = ufs_indir_get(ck.disk.get(), buf.data(), i);
        if (e == 0)
            continue;
        uint64_t lbn = first + (uint64_t)i * span;
        if (lbn >= from) {
            ufs_indir_put(ck.disk.get(), buf.data(), i, 0);
            changed = true;
        } else if (level > 1 && lbn + span > from && usable_block(ck, e)) {
            if (!trunc_indirect(ck, e, level - 1, lbn, from))
                return false;
        }
    }
    if (changed && !write_frags(ck, addr, buf.data(), buf.size())) {
        write_failed(ck, "an indirect block", addr);
        return false;
    }
    return true;
}

// The file ends before logical block `from`: every pointer mapping it or a
// later block is cleared (indirect blocks first, then the inode's own).
bool truncate_at(Checker &ck, Dinode &d, uint64_t from) {
    const fs *f = ck.f;
    uint64_t first = NDADDR;
    for (int level = 1; level <= NIADDR; level++) {
        uint64_t total = ipow((uint64_t)f->fs_nindir, level);
        int64_t e = d.ptr(NDADDR + level - 1);
        if (e != 0 && first < from && first + total > from && usable_block(ck, e))
            if (!trunc_indirect(ck, e, level, first, from))
                return false;
        if (e != 0 && first >= from)
            d.set_ptr(NDADDR + level - 1, 0);
        first += total;
    }
    for (uint64_t b = from; b < (uint64_t)NDADDR; b++)
        d.set_ptr((int)b, 0);
    uint64_t end = from * (uint64_t)f->fs_bsize;
    if (d.size() > end)
        d.set_size(end);
    return true;
}

// Owners recorded for a fragment, other than `ino`, as "inode 5 (/a)".
std::string other_owner(const Checker &ck, int64_t frag, uint32_t ino) {
    auto it = ck.owners.find(frag);
    if (it != ck.owners.end())
        for (uint32_t o : it->second)
            if (o != ino)
                return "inode " + std::to_string(o) + " (" + ck.path_of(o) + ")";
    return "an earlier inode";
}

// The pointer at (at, index) of inode d (at 0: in the inode, else in the
// indirect block at fragment `at`) set to `to` when it still holds `from`
// (any value but 0 when `from` is -1); its old value in *old. 1 when
// changed, 0 when it held something else (the device changed since the
// check) or could not be read, -1 when a write failed.
int set_pointer(Checker &ck, Dinode &d, int64_t at, int64_t index, int64_t from, int64_t to, int64_t *old) {
    const fs *f = ck.f;
    if (at == 0) {
        if (index < 0 || index >= NDADDR + NIADDR)
            return 0;
        *old = d.ptr((int)index);
        if (*old == 0 || (from != -1 && *old != from))
            return 0;
        d.set_ptr((int)index, to);
        return 1;
    }
    if (index < 0 || index >= f->fs_nindir)
        return 0;
    AlignedBuf buf((size_t)f->fs_bsize);
    if (!ck.read_frags(at, buf.data(), buf.size()))
        return 0;
    *old = ufs_indir_get(ck.disk.get(), buf.data(), (int)index);
    if (*old == 0 || (from != -1 && *old != from))
        return 0;
    ufs_indir_put(ck.disk.get(), buf.data(), (int)index, to);
    if (!write_frags(ck, at, buf.data(), buf.size()))
        return write_failed(ck, "an indirect block", at);
    return 1;
}

std::string pointer_name(int64_t at, int64_t index) {
    char s[96];
    if (at == 0 && index < NDADDR)
        snprintf(s, sizeof s, "di_db[%d]", (int)index);
    else if (at == 0)
        snprintf(s, sizeof s, "di_ib[%d]", (int)(index - NDADDR));
    else
        snprintf(s, sizeof s, "entry %d of the indirect block at fragment %" PRId64, (int)index, at);
    return s;
}

int64_t find_block(const Checker &ck);
bool reread_group(Checker &ck, int64_t c);

// A run inode d shares with inode x->value given to d as a copy in a free
// block: the block marked in use first, then the copy written, then d's
// pointer moved to it. Without room, d ends where the run begins (*cut).
int copy_shared(Checker &ck, uint32_t ino, Dinode &d, const Fix *x, int64_t *cut) {
    const fs *f = ck.f;
    uufsd *disk = ck.disk.get();
    const size_t bytes = (size_t)x->nbytes * (size_t)f->fs_fsize;
    int64_t blk = find_block(ck);
    std::string other = "inode " + std::to_string(x->value) + " (" + ck.path_of((uint32_t)x->value) + ")";
    if (x->nbytes <= 0 || x->nbytes > f->fs_frag || blk < 0) {
        printf("tarvik-fsck: %s: inode %u: no room for a copy of fragments %" PRId64 "-%" PRId64 " it shares with "
               "%s\n", ck.image, ino, x->frag, x->frag + x->nbytes - 1, other.c_str());
        if (*cut < 0 || x->lbn < *cut)
            *cut = x->lbn;
        return 0;
    }
    int64_t c = blk / f->fs_fpg;
    for (int k = 0; k < f->fs_frag; k++)
        ck.claimed[(uint64_t)(blk + k) >> 6] |= (uint64_t)1 << ((blk + k) & 63);
    if (!reread_group(ck, c))
        return 0;
    for (int k = 0; k < x->nbytes; k++)
        ufs_putbit(cg_blksfree(&disk->d_cg), blk - ck.groups[(size_t)c].base + k, false);
    if (cgwrite1(disk, (int)c) != 0)
        return write_failed(ck, "a group block", cgtod(f, c));
    AlignedBuf buf(bytes);
    if (!ck.read_frags(x->frag, buf.data(), bytes)) {
        printf("tarvik-fsck: %s: inode %u: cannot read fragments %" PRId64 "-%" PRId64 " to copy them\n", ck.image,
               ino, x->frag, x->frag + x->nbytes - 1);
        return 0;
    }
    if (!write_frags(ck, blk, buf.data(), bytes))
        return write_failed(ck, "a copied block", blk);
    int64_t old = 0;
    int r = set_pointer(ck, d, x->addr, x->off, x->frag, blk, &old);
    if (r <= 0)
        return r;
    said(ck, Where::INODE, ino, "fragments %" PRId64 "-%" PRId64 " are claimed by %s too, and neither inode shows "
         "other damage: %s now points at a copy at fragment %" PRId64, x->frag, x->frag + x->nbytes - 1,
         other.c_str(), pointer_name(x->addr, x->off).c_str(), blk);
    return 1;
}

// The steps of apply_inode. Each changes the view `d` only (the caller
// stores it once) and says what it did; it returns 1 when it made a
// repair, 0 when there was nothing to do, -1 when a write failed.

// The inode freed: its slot zeroed, its generation raised.
bool inode_clear(Checker &ck, uint32_t ino, Dinode &d, int &count) {
    unsigned type = d.mode() >> 12;
    uint64_t size = d.size();
    int32_t gen = d.gen();
    clear_inode(ck, &d);
    d.set_gen((int32_t)((uint32_t)gen + 1u));  // wraps, as generations do
    said(ck, Where::INODE, ino, "inode cleared (it was a %s of %" PRIu64 " bytes)", fsck_type_name(type), size);
    count++;
    if (!store_inode(ck, ino, d))
        return false;
    // An inode that held nothing leaves only its place in the inode map,
    // which the maps of this round then take from here.
    if (InodeTable::Facts *fa = ck.itab.get(ino); fa != nullptr && (fa->flags & InodeTable::EMPTY))
        fa->type = 0;
    return true;
}

int inode_clear_ext(const Checker &ck, uint32_t ino, Dinode &d) {
    if (ck.ufs1 || (d.v.di_extsize == 0 && d.v.di_extb[0] == 0 && d.v.di_extb[1] == 0))
        return 0;
    d.v.di_extsize = 0;
    d.v.di_extb[0] = d.v.di_extb[1] = 0;
    said(ck, Where::INODE, ino, "extended attributes cleared");
    return 1;
}

int inode_clear_dev(const Checker &ck, uint32_t ino, Dinode &d, const Fix &x) {
    for (int i = (int)x.value; i < NDADDR + NIADDR; i++)
        d.set_ptr(i, 0);
    d.set_blocks(0);
    said(ck, Where::INODE, ino, "%s: block pointers and di_blocks cleared", fsck_type_name(d.mode() >> 12));
    return 1;
}

// One pointer zeroed: in the inode, or in an indirect block (written at once).
int inode_clear_ptr(Checker &ck, uint32_t ino, Dinode &d, const Fix &x) {
    if (x.addr == 0) {
        if (x.off < 0 || x.off >= NDADDR + NIADDR || d.ptr((int)x.off) == 0)
            return 0;
        int64_t old = d.ptr((int)x.off);
        d.set_ptr((int)x.off, 0);
        said(ck, Where::INODE, ino, "%s[%d] (fragment %" PRId64 ") cleared", x.off < NDADDR ? "di_db" : "di_ib",
             (int)(x.off < NDADDR ? x.off : x.off - NDADDR), old);
        return 1;
    }
    AlignedBuf buf((size_t)ck.f->fs_bsize);
    if (!ck.read_frags(x.addr, buf.data(), buf.size()))
        return 0;
    int64_t old = ufs_indir_get(ck.disk.get(), buf.data(), (int)x.off);
    if (old == 0)
        return 0;
    ufs_indir_put(ck.disk.get(), buf.data(), (int)x.off, 0);
    if (!write_frags(ck, x.addr, buf.data(), buf.size()))
        return write_failed(ck, "an indirect block", x.addr);
    said(ck, Where::INODE, ino, "entry %d (fragment %" PRId64 ") of the indirect block at fragment %" PRId64
         " cleared", (int)x.off, old, x.addr);
    return 1;
}

int inode_drop_shared(Checker &ck, uint32_t ino, Dinode &d, const Fix &x) {
    int64_t old = 0;
    int r = set_pointer(ck, d, x.addr, x.off, x.frag, 0, &old);
    if (r <= 0)
        return r;
    said(ck, Where::INODE, ino, "%s (fragment %" PRId64 ") cleared: inode %" PRId64 " (%s) claims it too, and "
         "this inode shows other damage", pointer_name(x.addr, x.off).c_str(), old, x.value,
         ck.path_of((uint32_t)x.value).c_str());
    return 1;
}

int inode_cut_size(const Checker &ck, uint32_t ino, Dinode &d, const Fix &x) {
    if (d.size() <= (uint64_t)x.value)
        return 0;
    said(ck, Where::INODE, ino, "size %" PRIu64 " cut to %" PRId64 ", the end of the data it holds", d.size(),
         x.value);
    d.set_size((uint64_t)x.value);
    return 1;
}

int inode_zero_link(const Checker &ck, uint32_t ino, Dinode &d, const Fix &x) {
    const size_t area = (NDADDR + NIADDR) * (ck.ufs1 ? 4 : 8);
    if (!ufs_is_fast_symlink(ck.f, d.mode(), d.size(), d.blocks()) || x.value < 0 || (size_t)x.value >= area ||
        d.size() > (uint64_t)x.value)
        return 0;
    memset(d.area() + x.value, 0, area - (size_t)x.value);
    said(ck, Where::INODE, ino, "pointer area of the short symbolic link zeroed past its %" PRId64 "-byte target",
         x.value);
    return 1;
}

// Logical blocks from `cut` on dropped, the line naming why.
bool inode_truncate(Checker &ck, uint32_t ino, Dinode &d, int64_t cut, const Fix &why) {
    uint64_t before = d.size();
    if (!truncate_at(ck, d, (uint64_t)cut))
        return false;
    if (why.kind == FixKind::CUT_UNREAD)
        said(ck, Where::INODE, ino, "logical block %" PRId64 " on cleared (size %" PRIu64 " now %" PRIu64
             "): the indirect block at fragment %" PRId64 " that maps them cannot be read", cut, before, d.size(),
             why.addr);
    else if (why.kind == FixKind::COPY_SHARED)
        said(ck, Where::INODE, ino, "logical block %" PRId64 " on cleared (size %" PRIu64 " now %" PRIu64
             "): no room for a copy of what it shares with inode %" PRId64, cut, before, d.size(), why.value);
    else if (why.pass == 1)
        said(ck, Where::INODE, ino, "logical block %" PRId64 " on cleared (size %" PRIu64 " now %" PRIu64
             "): a block from there on is claimed by %s too", cut, before, d.size(),
             other_owner(ck, why.addr, ino).c_str());
    else
        said(ck, Where::INODE, ino, "directory ends at its first unmapped block %" PRId64 " (size %" PRIu64
             " now %" PRIu64 ")", cut, before, d.size());
    return true;
}

// The counts, once the pointers are settled: di_blocks (only when no
// pointer changed: then the next check takes it again), the link count,
// the check-hash.
int inode_set_counts(const Checker &ck, uint32_t ino, Dinode &d, const Fix &x, bool ptrs) {
    switch (x.kind) {
    case FixKind::SET_BLOCKS:
        if (ptrs || d.blocks() == (uint64_t)x.value)
            return 0;
        // A short link that held sectors, given none, goes out as its
        // target's bytes (store_inode turns the pointer area).
        said(ck, Where::INODE, ino, "di_blocks %" PRIu64 " set to %" PRId64, d.blocks(), x.value);
        d.set_blocks((uint64_t)x.value);
        return 1;
    case FixKind::SET_NLINK:
        if (d.nlink() == x.value)
            return 0;
        said(ck, Where::INODE, ino, "link count %d set to %" PRId64, d.nlink(), x.value);
        d.set_nlink((int16_t)x.value);
        return 1;
    case FixKind::RESTAMP: said(ck, Where::INODE, ino, "check-hash stamped again"); return 1;
    default: return 0;
    }
}

// The inode fixes of one inode, in one write of its inode block: a clear
// alone; else the pointer and size fixes, a size raised, a cut, then the
// counts.
bool apply_inode(Checker &ck, uint32_t ino, const std::vector<const Fix *> &fx, int &count) {
    Dinode d;
    if (!load_inode(ck, ino, &d))
        return false;
    for (const Fix *x : fx)
        if (x->kind == FixKind::CLEAR_INODE)
            return inode_clear(ck, ino, d, count);
    bool changed = false, ptrs = false;
    int64_t grow = -1, cut = -1;
    const Fix *cut_fix = nullptr;
    // A step's result counted: `moves` when it changes what the pointers map.
    auto made = [&](int r, bool moves) {
        if (r > 0) {
            changed = true;
            ptrs = ptrs || moves;
            count++;
        }
        return r >= 0;
    };
    for (const Fix *x : fx) {
        bool ok = true;
        switch (x->kind) {
        case FixKind::ZERO_INODE:
            clear_inode(ck, &d);
            said(ck, Where::INODE, ino, "free inode zeroed");
            ok = made(1, false);
            break;
        case FixKind::CLEAR_EXT: ok = made(inode_clear_ext(ck, ino, d), true); break;
        case FixKind::CLEAR_DEV: ok = made(inode_clear_dev(ck, ino, d, *x), true); break;
        case FixKind::CLEAR_PTR: ok = made(inode_clear_ptr(ck, ino, d, *x), true); break;
        case FixKind::DROP_SHARED: ok = made(inode_drop_shared(ck, ino, d, *x), true); break;
        case FixKind::COPY_SHARED:
            ok = made(copy_shared(ck, ino, d, x, &cut), false);
            if (cut >= 0 && cut_fix == nullptr)
                cut_fix = x;
            break;
        case FixKind::CUT_SIZE: ok = made(inode_cut_size(ck, ino, d, *x), false); break;
        case FixKind::ZERO_LINK: ok = made(inode_zero_link(ck, ino, d, *x), false); break;
        case FixKind::SET_SIZE: grow = std::max(grow, x->value); break;
        case FixKind::TRUNCATE:
        case FixKind::CUT_UNREAD:
            if (cut < 0 || x->value < cut) {
                cut = x->value;
                cut_fix = x;
            }
            break;
        default: break;
        }
        if (!ok)
            return false;
    }
    if (grow >= 0 && (uint64_t)grow > d.size()) {
        said(ck, Where::INODE, ino, "size %" PRIu64 " raised to %" PRId64 " to hold the blocks the file holds", d.size(),
             grow);
        d.set_size((uint64_t)grow);
        made(1, false);
    }
    if (cut >= 0) {
        if (!inode_truncate(ck, ino, d, cut, *cut_fix))
            return false;
        made(1, true);
    }
    for (const Fix *x : fx)
        made(inode_set_counts(ck, ino, d, *x, ptrs), false);
    return !changed || store_inode(ck, ino, d);
}

bool apply_inodes(Checker &ck, const std::vector<const Fix *> &fx, int &count) {
    std::map<uint32_t, std::vector<const Fix *>> by;
    for (const Fix *x : fx)
        by[x->ino].push_back(x);
    for (auto &[ino, list] : by)
        if (!apply_inode(ck, ino, list, count))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Directory records in a block buffer in the filesystem's byte order.
struct Records {
    const Checker &ck;
    uint8_t *b;
    uint32_t ino(int64_t o) const { return ufs_dir_get_ino(ck.disk.get(), b + o); }
    int reclen(int64_t o) const { return ufs_dir_get_reclen(ck.disk.get(), b + o); }
    int namlen(int64_t o) const { return ck.old_dirfmt ? ufs_dir_get_old_namlen(ck.disk.get(), b + o) : b[o + 7]; }
    void set_ino(int64_t o, uint32_t v) { ufs_dir_set_ino(ck.disk.get(), b + o, v); }
    void set_reclen(int64_t o, int r) { ufs_dir_set_reclen(ck.disk.get(), b + o, (uint16_t)r); }
    void put(int64_t o, uint32_t inum, int rlen, unsigned type, const std::string &name) {
        memset(b + o, 0, (size_t)DIRSIZ((int)name.size()));
        set_ino(o, inum);
        set_reclen(o, rlen);
        if (ck.old_dirfmt) {
            ufs_dir_set_old_namlen(ck.disk.get(), b + o, (uint16_t)name.size());
        } else {
            b[o + 6] = (uint8_t)type;
            b[o + 7] = (uint8_t)name.size();
        }
        memcpy(b + o + 8, name.data(), name.size());
    }
    // Whether the record at `o` is sound within the chunk ending at `end`.
    bool sound(int64_t o, int64_t end) const {
        if (end - o < 8)
            return false;
        int r = reclen(o);
        if (r < 8 || r % 4 != 0 || o + r > end)
            return false;
        return ino(o) == 0 || (namlen(o) <= UFS_MAXNAMLEN && DIRSIZ(namlen(o)) <= r);
    }
    // A record in use at `o` whose name (ignoring its length) is one.
    bool named(int64_t o, int64_t end) const {
        if (end - o < 8 || ino(o) == 0 || ino(o) >= ck.ninodes)
            return false;
        int nl = namlen(o);
        if (nl <= 0 || nl > UFS_MAXNAMLEN || o + DIRSIZ(nl) > end)
            return false;
        return memchr(b + o + 8, 0, (size_t)nl) == nullptr && memchr(b + o + 8, '/', (size_t)nl) == nullptr &&
               b[o + 8 + nl] == 0;
    }
    // Whether sound records holding names follow one another from `o` to
    // exactly `end` (at most a chunk's worth).
    bool chain_reaches(int64_t o, int64_t end) const {
        while (o < end) {
            if (!sound(o, end) || (ino(o) != 0 && !named(o, end)) || (ino(o) == 0 && reclen(o) < 12))
                return false;
            o += reclen(o);
        }
        return o == end;
    }
    // The record before the one at `o` in its chunk: -1 when it opens the
    // chunk, -2 when the chain does not reach it.
    int64_t before(int64_t o) const {
        int64_t ch = o - o % DIRBLKSIZ, p = ch, prev = -1;
        while (p < o) {
            if (!sound(p, ch + DIRBLKSIZ))
                return -2;
            prev = p;
            p += reclen(p);
        }
        return p == o ? prev : -2;
    }
};

// Fixes of one directory block: record fixes at the offsets the check saw,
// then chunk cuts, then the first chunk's "." and "..".
// The steps of apply_dir_block, each on the record at `o` of the block in
// `r` for the fix `x` of directory x.ino (`nm` the record's name as lines
// show it); true when it changed the block.

bool dir_remove_entry(const Checker &ck, Records &r, const Fix &x, int64_t o, const std::string &nm) {
    int64_t prev = r.before(o);
    if (prev == -2 || r.ino(o) == 0)
        return false;
    uint32_t gone = r.ino(o);
    if (prev == -1)
        r.set_ino(o, 0);
    else
        r.set_reclen(prev, r.reclen(prev) + r.reclen(o));
    said(ck, Where::INODE, x.ino, "entry \"%s\" (inode %u) removed", nm.c_str(), gone);
    return true;
}

bool dir_set_type(const Checker &ck, Records &r, const Fix &x, int64_t o, const std::string &nm) {
    if (ck.old_dirfmt || r.b[o + 6] == (uint8_t)x.value)
        return false;
    said(ck, Where::INODE, x.ino, "d_type of entry \"%s\" set to %" PRId64 " (%s)", nm.c_str(), x.value,
         fsck_type_name((unsigned)x.value));
    r.b[o + 6] = (uint8_t)x.value;
    return true;
}

bool dir_set_ino(const Checker &ck, Records &r, const Fix &x, int64_t o, const std::string &nm) {
    if (r.ino(o) == (uint32_t)x.value)
        return false;
    said(ck, Where::INODE, x.ino, "entry \"%s\" now names inode %" PRId64 " (was %u)", nm.c_str(), x.value, r.ino(o));
    r.set_ino(o, (uint32_t)x.value);
    return true;
}

bool dir_nul_term(const Checker &ck, Records &r, const Fix &x, int64_t o, int64_t end, const std::string &nm) {
    if (!r.sound(o, end) || r.b[o + 8 + r.namlen(o)] == 0)
        return false;
    r.b[o + 8 + r.namlen(o)] = 0;
    said(ck, Where::INODE, x.ino, "entry \"%s\" NUL-terminated", nm.c_str());
    return true;
}

// The chain of chunk [ch, end) breaks at `o`. A record there that still
// holds a name keeps it; the chain goes on at the first place after it
// from which sound records reach the chunk's end; what lies between is
// given to the record before.
bool dir_cut_chunk(const Checker &ck, Records &r, const Fix &x, int64_t o, int64_t ch, int64_t end) {
    int64_t p = ch, last = -1;
    while (p < o && r.sound(p, end)) {
        last = p;
        p += r.reclen(p);
    }
    o = p;
    const bool named = r.named(o, end);
    int64_t from = o + (named ? DIRSIZ(r.namlen(o)) : 8);
    int64_t next = end;
    for (int64_t q = (from + 3) / 4 * 4; q + 8 <= end; q += 4)
        if (r.chain_reaches(q, end)) {
            next = q;
            break;
        }
    if (named) {
        r.set_reclen(o, (int)(next - o));
        said(ck, Where::INODE, x.ino, "record at byte %" PRId64 " of its block given length %d", o, (int)(next - o));
    } else if (last >= 0) {
        r.set_reclen(last, (int)(next - last));
        said(ck, Where::INODE, x.ino, "damaged records at bytes %" PRId64 "-%" PRId64 " of its block dropped", o,
             next - 1);
    } else if (next - o >= DIRSIZ(0)) {
        r.put(o, 0, (int)(next - o), 0, "");
        said(ck, Where::INODE, x.ino, "damaged records at bytes %" PRId64 "-%" PRId64 " of its block freed", o,
             next - 1);
    } else {
        return false;
    }
    return true;
}

// The first chunk made again: "." and ".." (naming x.value) first, then
// the chunk's other sound records, as many as fit; the files of those
// that do not are reconnected by the next round.
bool dir_rebuild_dots(const Checker &ck, Records &r, const Fix &x) {
    struct Rec {
        uint32_t ino;
        unsigned type;
        std::string name;
    };
    std::vector<Rec> keep;
    for (int64_t p = 0; p < DIRBLKSIZ && r.sound(p, DIRBLKSIZ); p += r.reclen(p)) {
        if (r.ino(p) == 0)
            continue;
        std::string n(reinterpret_cast<const char *>(r.b + p + 8), (size_t)r.namlen(p));
        if (n == "." || n == ".." || n.empty())
            continue;
        keep.push_back(Rec{r.ino(p), ck.old_dirfmt ? 0u : r.b[p + 6], n});
    }
    std::vector<uint8_t> old(r.b, r.b + DIRBLKSIZ);
    memset(r.b, 0, DIRBLKSIZ);
    r.put(0, x.ino, 12, FT_DIR, ".");
    int64_t at = 12;
    size_t kept = 0;
    r.put(at, (uint32_t)x.value, DIRBLKSIZ - 12, FT_DIR, "..");
    int64_t last = at;
    at += 12;
    for (const Rec &k : keep) {
        if (at + DIRSIZ((int)k.name.size()) > DIRBLKSIZ)
            break;
        r.set_reclen(last, (int)(at - last));
        r.put(at, k.ino, (int)(DIRBLKSIZ - at), k.type, k.name);
        last = at;
        at += DIRSIZ((int)k.name.size());
        kept++;
    }
    if (memcmp(old.data(), r.b, DIRBLKSIZ) == 0)
        return false;
    said(ck, Where::INODE, x.ino, "\".\" and \"..\" (inode %" PRId64 ") restored, %zu of %zu other entries of the "
         "first chunk kept", x.value, kept, keep.size());
    return true;
}

// What the fixes of a directory block change for the later passes of the
// round: the directory's records, and the inodes the records name from
// now on, which may be new names.
void dir_note_changes(Checker &ck, const std::vector<const Fix *> &fx) {
    for (const Fix *x : fx) {
        ck.dir_changed.insert(x->ino);
        if (x->kind == FixKind::SET_INO || x->kind == FixKind::REBUILD_DOTS) {
            ck.touched.insert(x->ino);
            if (x->value > 0)
                ck.touched.insert((uint32_t)x->value);
        }
    }
}

// The record fixes of one directory block, in one write: the record fixes
// first, then the cuts, then a first chunk made again.
bool apply_dir_block(Checker &ck, int64_t addr, std::vector<const Fix *> fx, int &count) {
    dir_note_changes(ck, fx);
    int32_t nbytes = fx[0]->nbytes;
    if (nbytes <= 0 || nbytes > ck.f->fs_bsize || nbytes % DIRBLKSIZ != 0)
        return true;
    AlignedBuf buf((size_t)nbytes);
    if (!ck.read_frags(addr, buf.data(), buf.size()))
        return true;
    Records r{ck, buf.data()};
    auto rank = [](FixKind k) { return k == FixKind::CUT_CHUNK ? 1 : k == FixKind::REBUILD_DOTS ? 2 : 0; };
    std::stable_sort(fx.begin(), fx.end(), [&](const Fix *a, const Fix *b) { return rank(a->kind) < rank(b->kind); });
    bool changed = false;
    for (const Fix *x : fx) {
        int64_t o = x->off;
        // A chain may break with fewer than a record's bytes left in the
        // chunk: a cut starts there too.
        if (o < 0 || o >= nbytes || (x->kind != FixKind::CUT_CHUNK && o + 8 > nbytes))
            continue;
        int64_t ch = o - o % DIRBLKSIZ, end = ch + DIRBLKSIZ;
        std::string nm;
        if (x->kind != FixKind::CUT_CHUNK && x->kind != FixKind::REBUILD_DOTS && r.sound(o, end) && r.ino(o) != 0)
            nm = fsck_shown(std::string(reinterpret_cast<const char *>(buf.data() + o + 8), (size_t)r.namlen(o)));
        bool did = false;
        switch (x->kind) {
        case FixKind::REMOVE_ENTRY: did = dir_remove_entry(ck, r, *x, o, nm); break;
        case FixKind::SET_TYPE: did = dir_set_type(ck, r, *x, o, nm); break;
        case FixKind::SET_INO: did = dir_set_ino(ck, r, *x, o, nm); break;
        case FixKind::NUL_TERM: did = dir_nul_term(ck, r, *x, o, end, nm); break;
        case FixKind::CUT_CHUNK: did = dir_cut_chunk(ck, r, *x, o, ch, end); break;
        case FixKind::REBUILD_DOTS: did = dir_rebuild_dots(ck, r, *x); break;
        default: break;
        }
        if (did) {
            changed = true;
            count++;
        }
    }
    if (changed && !write_frags(ck, addr, buf.data(), buf.size()))
        return write_failed(ck, "a directory block", addr) == 0;
    return true;
}

// ---------------------------------------------------------------------------
// lost+found and names in it.

// A new name in directory `dir`, in the first record with room for it.
bool add_entry(Checker &ck, uint32_t dir, const std::string &name, uint32_t ino, unsigned type, bool *added) {
    *added = false;
    ck.dir_changed.insert(dir);
    ck.touched.insert(ino);
    auto it = ck.dirs.find(dir);
    if (it == ck.dirs.end())
        return true;
    const DirInfo &d = it->second;
    int need = DIRSIZ((int)name.size());
    for (const DirBlock &b : d.blocks) {
        if (b.addr == 0 || b.nbytes <= 0 || b.nbytes % DIRBLKSIZ != 0)
            continue;
        AlignedBuf buf((size_t)b.nbytes);
        if (!ck.read_frags(b.addr, buf.data(), buf.size()))
            continue;
        Records r{ck, buf.data()};
        for (int64_t ch = 0; ch < b.nbytes && b.lbn * (uint64_t)ck.f->fs_bsize + (uint64_t)ch < d.size;
             ch += DIRBLKSIZ) {
            for (int64_t p = ch; p < ch + DIRBLKSIZ && r.sound(p, ch + DIRBLKSIZ); p += r.reclen(p)) {
                int rl = r.reclen(p);
                int used = r.ino(p) ? DIRSIZ(r.namlen(p)) : 0;
                if (rl - used < need)
                    continue;
                if (used == 0) {
                    r.put(p, ino, rl, type, name);
                } else {
                    r.set_reclen(p, used);
                    r.put(p + used, ino, rl - used, type, name);
                }
                if (!write_frags(ck, b.addr, buf.data(), buf.size()))
                    return write_failed(ck, "a directory block", b.addr) == 0;
                *added = true;
                return true;
            }
        }
    }
    return true;
}

// A free inode the check saw (initialised, free in the map), or 0.
uint32_t find_inode(const Checker &ck) {
    const fs *f = ck.f;
    for (size_t c = 0; c < ck.groups.size(); c++) {
        const Group &g = ck.groups[c];
        if (!g.ok)
            continue;
        const cg *h = reinterpret_cast<const cg *>(g.blk.data());
        const uint8_t *imap = g.blk.data() + h->cg_iusedoff;
        for (int64_t i = 0; i < g.inited; i++) {
            uint64_t n = (uint64_t)c * (uint64_t)f->fs_ipg + (uint64_t)i;
            if (n > ROOTINO && ck.itab.type(n) == 0 && !ufs_isset(imap, i) && !ck.inode_unread(n))
                return (uint32_t)n;
        }
    }
    return 0;
}

// A free block (nothing holds it, the map says free), or -1.
int64_t find_block(const Checker &ck) {
    const fs *f = ck.f;
    for (size_t c = 0; c < ck.groups.size(); c++) {
        const Group &g = ck.groups[c];
        if (!g.ok)
            continue;
        const cg *h = reinterpret_cast<const cg *>(g.blk.data());
        const uint8_t *fmap = g.blk.data() + h->cg_freeoff;
        for (int64_t i = 0; i + f->fs_frag <= g.ndblk; i += f->fs_frag) {
            bool ok = true;
            for (int k = 0; k < f->fs_frag && ok; k++) {
                int64_t a = g.base + i + k, grp;
                ok = !ck.is_claimed(a) && ck.meta_kind(a, &grp, false) == nullptr && ufs_isset(fmap, i + k);
            }
            if (ok)
                return g.base + i;
        }
    }
    return -1;
}

// Group c read again into disk->d_cg for a change. What the device holds
// now is not trusted for having been checked: the file may have changed
// since (the lock is advisory). The header must still place its maps and
// tables where the check found them (a header the check found damaged
// gets the geometry's places, which the repair writes), or the group is
// left alone, with one line; the next check reads it afresh.
bool reread_group(Checker &ck, int64_t c) {
    uufsd *disk = ck.disk.get();
    const Group &g = ck.groups[(size_t)c];
    auto damaged = [&](const char *why) {
        printf("tarvik-fsck: %s: group %" PRId64 ": %s when read again for the repair: left as it is\n", ck.image, c,
               why);
        return false;
    };
    if (!g.ok || g.blk.size() < sizeof(cg))
        return damaged("not usable");
    if (cgread1(disk, (int)c) != 1) {
        if (!g.rebuild)
            return damaged("cannot be read");
        // Made whole from the geometry and the check's findings.
        memset(disk->d_buf, 0, (size_t)ck.f->fs_bsize);
        disk->d_lcg = (int)c;
    }
    cg *h = &disk->d_cg;
    const cg &was = *reinterpret_cast<const cg *>(g.blk.data());
    if (g.rebuild) {
        cg want;
        if (!fsck_cg_layout(ck, c, g.ndblk, &want))
            return damaged("has no place for its maps");
        fsck_cg_take_geometry(h, want);
        if (!ck.ufs1)
            h->cg_initediblk = was.cg_initediblk;
        return true;
    }
    if (h->cg_magic != CG_MAGIC || h->cg_cgx != was.cg_cgx || !fsck_cg_same_layout(*h, was))
        return damaged("has a header other than the one checked");
    return true;
}

// A new directory `ino` in block `blk` whose ".." names `parent` (itself
// for the root): its inode and block marked in use first, then the
// parent's raised link count (the new ".." names the parent as soon as the
// inode is written), its block, its inode. The caller adds its name.
// *made is false, and nothing written, when a group it needs is not
// usable any more.
bool make_dir(Checker &ck, uint32_t ino, uint32_t parent, int64_t blk, bool *made) {
    *made = false;
    const fs *f = ck.f;
    uufsd *disk = ck.disk.get();
    int64_t gi = ino / (uint64_t)f->fs_ipg, gb = blk / f->fs_fpg;
    // Both groups are read again before either is written.
    for (int64_t c : {gi, gb})
        if (!reread_group(ck, c))
            return true;
    for (int64_t c : {gi, gb}) {
        if (!reread_group(ck, c))
            return true;
        cg *h = &disk->d_cg;
        if (c == gi)
            ufs_putbit(cg_inosused(h), (int64_t)(ino % (uint64_t)f->fs_ipg), true);
        if (c == gb)
            for (int k = 0; k < f->fs_frag; k++)
                ufs_putbit(cg_blksfree(h), blk - ck.groups[(size_t)c].base + k, false);
        if (cgwrite1(disk, (int)c) != 0)
            return write_failed(ck, "a group block", cgtod(f, c)) == 0;
        if (gi == gb)
            break;
    }
    if (parent != ino) {
        Dinode pd;
        if (!load_inode(ck, parent, &pd))
            return false;
        pd.set_nlink((int16_t)(pd.nlink() + 1));
        if (!store_inode(ck, parent, pd))
            return false;
    }
    AlignedBuf buf((size_t)f->fs_bsize);
    Records r{ck, buf.data()};
    r.put(0, ino, 12, FT_DIR, ".");
    r.put(12, parent, DIRBLKSIZ - 12, FT_DIR, "..");
    for (int64_t ch = DIRBLKSIZ; ch < f->fs_bsize; ch += DIRBLKSIZ)
        r.put(ch, 0, DIRBLKSIZ, 0, "");
    if (!write_frags(ck, blk, buf.data(), buf.size()))
        return write_failed(ck, "a new directory block", blk) == 0;
    Dinode d;
    if (!load_inode(ck, ino, &d))
        return false;
    int32_t gen = d.gen();
    clear_inode(ck, &d);
    d.set_mode(parent == ino ? 0040755 : 0040700);
    d.set_nlink(2);
    d.set_size((uint64_t)f->fs_bsize);
    d.set_blocks((uint64_t)f->fs_bsize / 512);
    d.set_ptr(0, blk);
    d.set_gen((int32_t)((uint32_t)gen + 1u));
    int64_t now = (int64_t)ufs_now(disk);
    d.set_atime(now);
    d.set_mtime(now);
    d.set_ctime(now);
    *made = store_inode(ck, ino, d);
    return *made;
}

// lost+found, made when the root has none, then named in the root.
bool make_lost_found(Checker &ck, int &count) {
    const fs *f = ck.f;
    uint32_t ino = find_inode(ck);
    int64_t blk = find_block(ck);
    if (ck.itab.type(ROOTINO) != FT_DIR || ino == 0 || blk < 0) {
        printf("tarvik-fsck: %s: no lost+found, and no room to make one\n", ck.image);
        return true;
    }
    bool made;
    if (!make_dir(ck, ino, (uint32_t)ROOTINO, blk, &made))
        return false;
    if (!made)
        return true;
    bool added;
    if (!add_entry(ck, ROOTINO, "lost+found", ino, FT_DIR, &added))
        return false;
    if (!added) {
        printf("tarvik-fsck: %s: no room in / for lost+found\n", ck.image);
        return true;
    }
    // What the rest of this round needs to know of it.
    ck.itab.add(ino).type = FT_DIR;
    for (int k = 0; k < f->fs_frag; k++)
        ck.claimed[(uint64_t)(blk + k) >> 6] |= (uint64_t)1 << ((blk + k) & 63);
    DirInfo &li = ck.dirs[ino];
    li = DirInfo{};
    li.size = (uint64_t)f->fs_bsize;
    li.blocks.push_back(DirBlock{0, blk, f->fs_bsize});
    li.parent = (uint32_t)ROOTINO;
    ck.names.set(ino, (uint32_t)ROOTINO, "lost+found");
    ck.lost_found = ino;
    said(ck, Where::INODE, ino, "lost+found made (block at fragment %" PRId64 ")", blk);
    count++;
    return true;
}

// A root directory in place of a free root inode; what the old one named
// is reconnected by the next round.
bool make_root(Checker &ck, int &count) {
    int64_t blk = find_block(ck);
    if (blk < 0) {
        printf("tarvik-fsck: %s: no root directory, and no room to make one\n", ck.image);
        return true;
    }
    bool made;
    if (!make_dir(ck, (uint32_t)ROOTINO, (uint32_t)ROOTINO, blk, &made))
        return false;
    if (!made)
        return true;
    said(ck, Where::INODE, ROOTINO, "root directory made (block at fragment %" PRId64 ")", blk);
    count++;
    return true;
}

// Names in lost+found for inodes no name reaches; a directory's ".." then
// names lost+found, whose link count is raised before.
bool apply_reconnects(Checker &ck, const std::vector<const Fix *> &fx, int &count) {
    std::set<uint32_t> want;
    for (const Fix *x : fx) {
        if (x->kind == FixKind::MAKE_ROOT)
            return make_root(ck, count);
        if (x->kind == FixKind::RECONNECT)
            want.insert(x->ino);
    }
    if (want.empty())
        return true;
    if (ck.lost_found == 0 && !make_lost_found(ck, count))
        return false;
    if (ck.lost_found == 0)
        return true;
    for (uint32_t ino : want) {
        if (ino == ck.lost_found)
            continue;
        char name[16];
        snprintf(name, sizeof name, "#%u", ino);
        bool added;
        unsigned type = ck.itab.type(ino) == FT_BAD ? 0 : ck.itab.type(ino);
        if (!add_entry(ck, ck.lost_found, name, ino, type, &added))
            return false;
        if (!added) {
            printf("tarvik-fsck: %s: no room in lost+found for inode %u\n", ck.image, ino);
            continue;
        }
        said(ck, Where::INODE, ino, "reconnected as /lost+found/%s", name);
        count++;
        auto it = ck.dirs.find(ino);
        if (type != FT_DIR || it == ck.dirs.end() || it->second.dotdot_addr == 0)
            continue;
        Dinode lf;
        if (!load_inode(ck, ck.lost_found, &lf))
            return false;
        lf.set_nlink((int16_t)(lf.nlink() + 1));
        if (!store_inode(ck, ck.lost_found, lf))
            return false;
        Fix dd{FixKind::SET_INO, 3, ino, it->second.dotdot_addr, it->second.dotdot_off, ck.lost_found,
               it->second.dotdot_bytes};
        if (!apply_dir_block(ck, dd.addr, {&dd}, count))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pass 5: maps and summaries from what the check found.

// Group c's block rebuilt in disk->d_cg from what the check found, its
// counts in `sum`. Returns 1 when it differed from the device's (or its
// check-hash was wrong) and was written, 0 when it was right or could not
// be read, -1 when the write failed.
int rebuild_group(Checker &ck, int64_t c, csum &sum) {
    const fs *f = ck.f;
    uufsd *disk = ck.disk.get();
    Group &g = ck.groups[(size_t)c];
    if (!reread_group(ck, c))
        return 0;
    cg *h = &disk->d_cg;
    std::vector<uint8_t> orig((uint8_t *)disk->d_buf, (uint8_t *)disk->d_buf + f->fs_bsize);
    if (g.rebuild)
        h->cg_unrefs = 0;
    // Words a freshly made group holds as zero.
    h->cg_firstfield = 0;
    h->cg_sparecon32[0] = 0;
    for (int64_t &w : h->cg_sparecon64)
        w = 0;
    uint8_t *imap = cg_inosused(h), *fmap = cg_blksfree(h);
    int64_t used = 0, ndir = 0;
    for (int64_t i = 0; i < f->fs_ipg; i++) {
        uint64_t ino = (uint64_t)c * (uint64_t)f->fs_ipg + (uint64_t)i;
        const uint8_t t = ck.itab.type(ino);
        bool u = t != 0 || ino < ROOTINO;
        ufs_putbit(imap, i, u);
        used += u;
        ndir += t == FT_DIR;
    }
    for (int64_t i = 0; i < f->fs_fpg; i++) {
        int64_t a = g.base + i, grp;
        bool free = i < g.ndblk && !ck.is_claimed(a) && ck.meta_kind(a, &grp, false) == nullptr;
        ufs_putbit(fmap, i, free);
    }
    const int frag = f->fs_frag;
    const int64_t nblk = (g.ndblk + frag - 1) / frag;
    const MapTally tally = tally_free_map(f, fmap, g.ndblk);
    const int64_t nbfree = tally.nbfree, nffree = tally.nffree;
    const std::vector<uint8_t> &whole = tally.whole;
    for (int n = 0; n < 8; n++)
        h->cg_frsum[n] = (int32_t)tally.frsum[n];
    h->cg_cs.cs_nbfree = (int32_t)nbfree;
    h->cg_cs.cs_nffree = (int32_t)nffree;
    h->cg_cs.cs_nifree = (int32_t)(f->fs_ipg - used);
    h->cg_cs.cs_ndir = (int32_t)ndir;
    h->cg_ndblk = (int32_t)g.ndblk;
    // Header fields the geometry fixes.
    h->cg_cgx = (int32_t)c;
    if (ck.ufs1) {
        h->cg_old_niblk = (int16_t)f->fs_ipg;
        if (h->cg_niblk != 0)
            h->cg_niblk = f->fs_ipg;
    } else {
        h->cg_old_niblk = 0;
        h->cg_niblk = f->fs_ipg;
        h->cg_initediblk = g.inited;
    }
    if (cg want; fsck_cg_layout(ck, c, g.ndblk, &want))
        h->cg_old_ncyl = want.cg_old_ncyl;
    if (h->cg_rotor < 0 || h->cg_rotor >= g.ndblk)
        h->cg_rotor = 0;
    if (h->cg_frotor < 0 || h->cg_frotor >= g.ndblk)
        h->cg_frotor = 0;
    if (h->cg_irotor < 0 || h->cg_irotor >= f->fs_ipg)
        h->cg_irotor = 0;
    if (ck.clusters && g.clus_ok) {
        int64_t ncl = h->cg_nclusterblks;
        uint8_t *cmap = cg_clustersfree(h);
        for (int64_t b = 0; b < std::max(ncl, g.clus_bits); b++)
            ufs_putbit(cmap, b, b < ncl && b < nblk && whole[(size_t)b]);
        int css = f->fs_contigsumsize;
        int32_t *tab = cg_clustersum(h);
        for (int n = 1; n <= css; n++)
            tab[n] = 0;
        for (int64_t b = 0; b < ncl;) {
            if (!ufs_isset(cmap, b)) {
                b++;
                continue;
            }
            int64_t e = b;
            while (e < ncl && ufs_isset(cmap, e))
                e++;
            tab[std::min<int64_t>(e - b, css)]++;
            b = e;
        }
    }
    sum = h->cg_cs;
    // The hash is over the bytes as they go out: compare what goes out.
    bool hash_bad = false;
    if (!ck.ufs1 && ufs_keeps_ckhash(f, CK_CYLGRP)) {
        AlignedBuf raw((size_t)f->fs_bsize);
        if (ck.read_frags(cgtod(f, c), raw.data(), raw.size()))
            hash_bad = !ufs_cg_ckhash_ok(disk, raw.data());
    }
    // A header made again from the geometry goes out even when the maps
    // were right.
    if (!g.rebuild && !hash_bad && memcmp(orig.data(), disk->d_buf, (size_t)f->fs_cgsize) == 0)
        return 0;
    if (cgwrite1(disk, (int)c) != 0)
        return write_failed(ck, "a group block", cgtod(f, c));
    if (g.rebuild)
        said(ck, Where::GROUP, c, "header made again from the geometry%s",
             g.unreadable ? " (the block could not be read)" : "");
    said(ck, Where::GROUP, c, "maps and counts rebuilt: %d free blocks, %d free fragments, %d free inodes, %d "
         "directories", sum.cs_nbfree, sum.cs_nffree, sum.cs_nifree, sum.cs_ndir);
    return 1;
}

int rebuild_maps(Checker &ck) {
    const fs *f = ck.f;
    uufsd *disk = ck.disk.get();
    int count = 0;
    std::vector<csum> sums((size_t)f->fs_ncg);
    bool all = true;
    for (int64_t c = 0; c < f->fs_ncg; c++) {
        Group &g = ck.groups[(size_t)c];
        if (!g.ok) {
            all = false;
            continue;
        }
        int r = rebuild_group(ck, c, sums[(size_t)c]);
        if (r < 0)
            return -1;
        count += r;
    }
    if (ck.cs_ok) {
        size_t bytes = (size_t)(ck.csfrags * f->fs_fsize);
        AlignedBuf area(bytes);
        if (ck.read_frags(f->fs_csaddr, area.data(), bytes)) {
            std::vector<uint8_t> orig(area.data(), area.data() + bytes);
            for (int64_t c = 0; c < f->fs_ncg; c++) {
                if (!ck.groups[(size_t)c].ok)
                    continue;
                csum e = sums[(size_t)c];
                if (disk->d_is_BE)
                    csumswapen(&e, sizeof e);
                memcpy(area.data() + c * sizeof(csum), &e, sizeof e);
            }
            if (memcmp(orig.data(), area.data(), bytes) != 0) {
                if (!write_frags(ck, f->fs_csaddr, area.data(), bytes))
                    return write_failed(ck, "the summary area", f->fs_csaddr);
                said(ck, Where::SUMMARY, 0, "group entries rewritten from the groups");
                count++;
            }
        }
    }
    if (fsck_sb_clear_reserved(ck, &disk->d_fs) > 0) {
        if (sbwrite(disk, 1) != 0)
            return write_failed(ck, "the superblock", disk->d_sblock);
        said(ck, Where::SUPERBLOCK, 0, "reserved words zeroed");
        count++;
    }
    if (!all)
        return count;
    csum_total t = disk->d_fs.fs_cstotal;
    t.cs_ndir = t.cs_nbfree = t.cs_nifree = t.cs_nffree = 0;
    for (const csum &s : sums) {
        t.cs_ndir += s.cs_ndir;
        t.cs_nbfree += s.cs_nbfree;
        t.cs_nifree += s.cs_nifree;
        t.cs_nffree += s.cs_nffree;
    }
    fs *w = &disk->d_fs;
    const csum &o = w->fs_old_cstotal;
    bool old_off = ck.ufs1 && !ck.old_sb &&
                   (o.cs_ndir != t.cs_ndir || o.cs_nbfree != t.cs_nbfree || o.cs_nifree != t.cs_nifree ||
                    o.cs_nffree != t.cs_nffree);
    if (memcmp(&t, &w->fs_cstotal, sizeof t) != 0 || old_off) {
        w->fs_cstotal = t;
        if (sbwrite(disk, 1) != 0)
            return write_failed(ck, "the superblock", disk->d_sblock);
        said(ck, Where::SUPERBLOCK, 0, "totals set from the groups: %" PRId64 " free blocks, %" PRId64
             " free fragments, %" PRId64 " free inodes, %" PRId64 " directories", t.cs_nbfree, t.cs_nffree,
             t.cs_nifree, t.cs_ndir);
        count++;
    } else if (!ufs_sb_ckhash_ok(disk)) {
        if (sbwrite(disk, 1) != 0)
            return write_failed(ck, "the superblock", disk->d_sblock);
        said(ck, Where::SUPERBLOCK, 0, "check-hash stamped again");
        count++;
    }
    return count;
}


// Repairs that free space or inodes the check found held, or make a root
// the check did not count: what the check found of the maps is then out of
// date, and the maps wait for the next check.
bool repair_frees(FixKind k) {
    switch (k) {
    case FixKind::CLEAR_INODE:
    case FixKind::CLEAR_PTR:
    case FixKind::TRUNCATE:
    case FixKind::CLEAR_EXT:
    case FixKind::CUT_UNREAD:
    case FixKind::DROP_SHARED:
    case FixKind::COPY_SHARED:  // without room for the copy it cuts the file
    case FixKind::MAKE_ROOT: return true;
    default: return false;
    }
}

// Whether fix x of a later pass rests on what an earlier pass of this round
// has rewritten: the inode written or given a name, or, for the
// connections (pass 3, which rewrite a directory's ".."), a directory whose
// records were rewritten, or the inode a record is to name. Such a fix
// waits for the next check. A name removed by pass 2 lowers a count pass 4
// sets only where the check had counted it, which leaves the count above
// the names, a leak the next check finds; a name added is never missed.
bool repair_rests_on_changed(const Checker &ck, const Fix &x) {
    if (ck.touched.count(x.ino) != 0)
        return true;
    if (x.pass == 3 && ck.dir_changed.count(x.ino) != 0)
        return true;
    const bool names = x.kind == FixKind::SET_INO || x.kind == FixKind::REBUILD_DOTS;
    return names && x.value > 0 && ck.touched.count((uint32_t)x.value) != 0;
}

// Repairs after which a directory may show names the check did not count:
// a size raised (more of a directory is read), records kept past a break
// or put back in order, a name given its end. What the connection and
// count passes found is then out of date.
bool repair_may_name(FixKind k) {
    return k == FixKind::SET_SIZE || k == FixKind::CUT_CHUNK || k == FixKind::REBUILD_DOTS ||
           k == FixKind::NUL_TERM;
}

// The fixes of one pass whose findings still hold; returns the repairs
// made, -1 on a failed write. *deferred is set when a fix waits; *named
// when a fix made may show names the check did not see (the passes from 3
// on then wait).
int repair_pass(Checker &ck, int pass, bool *deferred, bool *named) {
    std::vector<const Fix *> fx;
    for (const Fix &x : ck.fixes) {
        if (x.pass != pass)
            continue;
        if ((pass > 1 && repair_rests_on_changed(ck, x)) || (pass > 2 && *named)) {
            *deferred = true;
            continue;
        }
        *named = *named || repair_may_name(x.kind);
        // An inode cleared that held nothing frees no space (apply_inode).
        const bool frees = repair_frees(x.kind) && !(x.kind == FixKind::CLEAR_INODE && ck.itab.flag(x.ino, InodeTable::EMPTY));
        ck.claims_stale = ck.claims_stale || frees;
        fx.push_back(&x);
    }
    int count = 0;
    bool ok = true;
    switch (pass) {
    case 2: {
        std::map<int64_t, std::vector<const Fix *>> blocks;
        std::vector<const Fix *> inodes;
        for (const Fix *x : fx)
            (x->addr != 0 && x->kind != FixKind::TRUNCATE ? blocks[x->addr] : inodes).push_back(x);
        for (auto &[addr, list] : blocks)
            if (ok)
                ok = apply_dir_block(ck, addr, list, count);
        if (ok)
            ok = apply_inodes(ck, inodes, count);
        break;
    }
    case 3: {
        std::vector<const Fix *> clears;
        for (const Fix *x : fx)
            if (x->kind == FixKind::CLEAR_INODE)
                clears.push_back(x);
        ok = apply_inodes(ck, clears, count) && apply_reconnects(ck, fx, count);
        break;
    }
    default: ok = apply_inodes(ck, fx, count); break;
    }
    fflush(stdout);
    return ok ? count : -1;
}

}  // namespace

int fsck_repair_round(Checker &ck) {
    // The passes run in order. A later pass makes the fixes whose findings
    // the earlier ones left standing (see repair_rests_on_changed); the
    // rest wait for the next check. A pass whose fixes could not be made
    // (no room for lost+found, a record that cannot be found again) does
    // not hold up the later ones. Inodes that cannot be read may name,
    // hold and be named by anything: names are then not reconnected,
    // counts not changed, maps not rebuilt.
    const int last = ck.unread_inodes.empty() ? 4 : 2;
    ck.touched.clear();
    ck.dir_changed.clear();
    ck.claims_stale = false;
    bool deferred = false, named = false;
    int total = 0;
    for (int pass = 1; pass <= last; pass++) {
        int n = repair_pass(ck, pass, &deferred, &named);
        if (n < 0)
            return n;
        total += n;
    }
    if (last < 4) {
        if (total != 0)
            return total;
        printf("tarvik-fsck: %s: %zu runs of inodes cannot be read: names, link counts and maps are left as they "
               "are\n", ck.image, ck.unread_inodes.size());
        fflush(stdout);
        return 0;
    }
    // The maps are rebuilt from the check's claims and inode types, which
    // the allocations of this round (lost+found, copies of shared runs)
    // keep up to date; after a repair that frees, or one that waits, they
    // wait for the next check.
    if (total != 0 && (deferred || ck.claims_stale))
        return total;
    int n = rebuild_maps(ck);
    fflush(stdout);
    return n < 0 ? n : total + n;
}

bool fsck_mark_superblock(Checker &ck, bool clean) {
    uufsd *disk = ck.disk.get();
    fs *f = &disk->d_fs;
    if (clean) {
        f->fs_clean = 1;
        f->fs_flags &= ~(FS_UNCLEAN | FS_NEEDSFSCK);
    } else {
        f->fs_clean = 0;
    }
    ufs_sb_set_mtime(disk, (int64_t)ufs_now(disk));
    if (sbwrite(disk, 1) != 0) {
        write_failed(ck, "the superblock", disk->d_sblock);
        return false;
    }
    if (clean)
        said(ck, Where::SUPERBLOCK, 0, "marked clean");
    fflush(stdout);
    return true;
}

}  // namespace fsck
