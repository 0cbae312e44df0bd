// The buffer layer: the one way the driver moves blocks between memory and
// the device. Every transfer names what it holds, is counted per kind, and
// comes back as 0 or a negative errno; a read-only mount is refused here
// before anything reaches the device.
#include "tarvik.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <list>
#include <map>
#include <new>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// Moves blocks through libufs calls and keeps the shared per-kind tallies in ufs_buf_stats.
// BlockBuf sits on top of buf_read and buf_write: it owns the memory and remembers the kind,
// fragment and size, so a block can be read, changed and written back without naming its place
// again. The write paths test fs_ronly at call time, so setting that flag in ufs_mark_damaged
// stops later writes as well.
buf_stats ufs_buf_stats;

const char *buf_kind_name(BufKind kind) {
    switch (kind) {
    case BufKind::SUPER: return "superblock";
    case BufKind::SUMMARY: return "summary";
    case BufKind::GROUP: return "group";
    case BufKind::INODE: return "inode";
    case BufKind::INDIRECT: return "indirect";
    case BufKind::DIRECTORY: return "directory";
    case BufKind::DATA: return "data";
    }
    return "?";
}

namespace {

// The metadata cache. Write-through: every write of the driver passes
// buf_write, which first drops every cached block that overlaps the written
// fragments and, once the device has taken the write, keeps a copy of a
// metadata block; a read of a metadata block is served from the copy when
// there is one. So the cache never holds bytes the device does not, and
// what it serves is what a read would return. Group, inode, indirect and
// directory blocks are kept; data, superblocks and the summary area (read
// once, at mount) are not. Bounded by bytes, least recently used out first.
struct BufCacheEntry {
    UfsBuf<char> mem;
    size_t size = 0;
    std::list<ufs2_daddr_t>::iterator lru;
};

struct BufCache {
    const uufsd_t *owner = nullptr;  // the handle the blocks were read through
    uint64_t opening = 0;            // and its opening of the device then
    size_t limit = BUF_CACHE_DEFAULT_BYTES;
    size_t bytes = 0;
    int64_t max_frags = 1;  // fragments of the largest block kept so far
    std::map<ufs2_daddr_t, BufCacheEntry> blocks;
    std::list<ufs2_daddr_t> lru;  // most recently used first
};

BufCache buf_cache;

// A request's staged metadata writes (buf_stage): blocks whose new bytes
// only mark space in use or name blocks already written, held until the
// request's inode is written or the batch ends, and then written once each
// in rank order (group blocks, then indirect blocks from the one nearest
// the data up). Reads see the staged bytes. A write that fails leaves it
// and the ones after it staged, to be tried again before the next
// metadata write; nothing that names what they hold is written before.
struct BufStaged {
    BufKind kind;
    int rank;
    size_t size;
    UfsBuf<char> mem;
};

struct BufBatch {
    const uufsd_t *owner = nullptr;
    int depth = 0;  // nested buf_batch_begin calls
    std::map<ufs2_daddr_t, BufStaged> blocks;
};

BufBatch buf_batch;

bool buf_cached_kind(BufKind kind) {
    return kind == BufKind::GROUP || kind == BufKind::INODE || kind == BufKind::INDIRECT ||
           kind == BufKind::DIRECTORY;
}

void buf_cache_erase(std::map<ufs2_daddr_t, BufCacheEntry>::iterator it) {
    buf_cache.bytes -= it->second.size;
    buf_cache.lru.erase(it->second.lru);
    buf_cache.blocks.erase(it);
}

void buf_cache_clear() {
    buf_cache.blocks.clear();
    buf_cache.lru.clear();
    buf_cache.bytes = 0;
    buf_cache.max_frags = 1;
}

// The cache as it stands serves this handle: blocks read through another
// handle (or another opening of this one) are forgotten.
void buf_cache_own(const uufsd_t *ufs) {
    if (buf_cache.owner == ufs && buf_cache.opening == ufs->d_opening)
        return;
    buf_cache_clear();
    buf_cache.owner = ufs;
    buf_cache.opening = ufs->d_opening;
}

int64_t buf_frags(const uufsd_t *ufs, size_t size) {
    const int64_t fsize = ufs->d_fs.fs_fsize > 0 ? ufs->d_fs.fs_fsize : 1;
    return ((int64_t)size + fsize - 1) / fsize;
}

// Drops every kept block that shares a fragment with [frag, frag + size).
void buf_cache_drop(const uufsd_t *ufs, ufs2_daddr_t frag, size_t size) {
    if (buf_cache.blocks.empty())
        return;
    const int64_t end = frag + buf_frags(ufs, size);
    auto it = buf_cache.blocks.lower_bound(frag - buf_cache.max_frags + 1);
    while (it != buf_cache.blocks.end() && it->first < end) {
        if (it->first + buf_frags(ufs, it->second.size) > frag)
            buf_cache_erase(it++);
        else
            ++it;
    }
}

// The kept copy of at least `size` bytes at frag, or null.
BufCacheEntry *buf_cache_find(ufs2_daddr_t frag, size_t size) {
    auto it = buf_cache.blocks.find(frag);
    if (it == buf_cache.blocks.end() || it->second.size < size)
        return nullptr;
    buf_cache.lru.splice(buf_cache.lru.begin(), buf_cache.lru, it->second.lru);
    return &it->second;
}

// Keeps a copy of the `size` bytes the device holds at frag. A copy that
// cannot be made (no memory, larger than the whole cache) is simply not
// kept.
void buf_cache_keep(const uufsd_t *ufs, ufs2_daddr_t frag, const void *data, size_t size) {
    if (size > buf_cache.limit)
        return;
    try {
        auto it = buf_cache.blocks.find(frag);
        if (it != buf_cache.blocks.end())
            buf_cache_erase(it);
        while (buf_cache.bytes + size > buf_cache.limit && !buf_cache.lru.empty())
            buf_cache_erase(buf_cache.blocks.find(buf_cache.lru.back()));
        buf_cache.lru.push_front(frag);
        auto [e, fresh] = buf_cache.blocks.try_emplace(frag);
        (void)fresh;
        e->second.lru = buf_cache.lru.begin();
        if (e->second.mem.alloc(size) != 0) {
            buf_cache.lru.pop_front();
            buf_cache.blocks.erase(e);
            return;
        }
        std::memcpy(e->second.mem.get(), data, size);
        e->second.size = size;
        buf_cache.bytes += size;
        buf_cache.max_frags = std::max(buf_cache.max_frags, buf_frags(ufs, size));
    } catch (const std::bad_alloc &) {
        // The block is not kept; what is kept stays coherent.
        auto it = buf_cache.blocks.find(frag);
        if (it != buf_cache.blocks.end() && it->second.size == 0) {
            buf_cache.lru.erase(it->second.lru);
            buf_cache.blocks.erase(it);
        }
    }
}

}  // namespace

void buf_cache_reset(const uufsd_t *ufs, size_t limit) {
    // Staged blocks belong to the handle they were staged through; one
    // still held here could not be written and is forgotten with it.
    buf_batch.blocks.clear();
    buf_batch.depth = 0;
    buf_batch.owner = ufs;
    buf_cache_clear();
    buf_cache.owner = ufs;
    buf_cache.opening = ufs != nullptr ? ufs->d_opening : 0;
    buf_cache.limit = limit;
}

namespace {

bool buf_staged_any(const uufsd_t *ufs) { return !buf_batch.blocks.empty() && buf_batch.owner == ufs; }

// The first staged block that shares a fragment with [frag, frag + size).
std::map<ufs2_daddr_t, BufStaged>::iterator buf_staged_overlap(const uufsd_t *ufs, ufs2_daddr_t frag, size_t size) {
    const int64_t end = frag + buf_frags(ufs, size);
    for (auto it = buf_batch.blocks.begin(); it != buf_batch.blocks.end() && it->first < end; ++it)
        if (it->first + buf_frags(ufs, it->second.size) > frag)
            return it;
    return buf_batch.blocks.end();
}

int buf_write_device(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size);

}  // namespace

int buf_batch_flush(uufsd_t *ufs) {
    if (!buf_staged_any(ufs))
        return 0;
    std::vector<std::map<ufs2_daddr_t, BufStaged>::iterator> order;
    try {
        order.reserve(buf_batch.blocks.size());
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    for (auto it = buf_batch.blocks.begin(); it != buf_batch.blocks.end(); ++it)
        order.push_back(it);
    // Stable: within a rank, ascending addresses (the map's order).
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a->second.rank < b->second.rank; });
    for (auto it : order) {
        if (int ret = buf_write_device(ufs, it->second.kind, it->first, it->second.mem.get(), it->second.size))
            return ret;  // this one and the rest stay staged
        buf_batch.blocks.erase(it);
    }
    return 0;
}

void buf_batch_begin(uufsd_t *ufs) {
    if (buf_batch.depth == 0 || buf_batch.owner != ufs) {
        if (buf_batch.owner != ufs && buf_batch.depth == 0)
            buf_batch.blocks.clear();  // nothing staged survives a change of handle
        buf_batch.owner = ufs;
    }
    buf_batch.depth++;
}

int buf_batch_end(uufsd_t *ufs) {
    if (buf_batch.depth > 0)
        buf_batch.depth--;
    if (buf_batch.depth > 0)
        return 0;
    return buf_batch_flush(ufs);
}

int buf_stage(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size, int rank) {
    if (buf_batch.depth == 0 || buf_batch.owner != ufs || ufs->d_fs.fs_ronly)
        return buf_write(ufs, kind, frag, data, size);
    auto it = buf_batch.blocks.find(frag);
    if (it != buf_batch.blocks.end() && it->second.size == size && it->second.kind == kind) {
        std::memcpy(it->second.mem.get(), data, size);
        it->second.rank = std::max(it->second.rank, rank);
        return 0;
    }
    // A block staged at another size or overlapping this one: the staged
    // ones go out first and this one is written at once.
    if (buf_staged_overlap(ufs, frag, size) != buf_batch.blocks.end())
        return buf_write(ufs, kind, frag, data, size);
    try {
        auto [e, fresh] = buf_batch.blocks.try_emplace(frag);
        (void)fresh;
        if (e->second.mem.alloc(size) != 0) {
            buf_batch.blocks.erase(e);
            return buf_write(ufs, kind, frag, data, size);
        }
        std::memcpy(e->second.mem.get(), data, size);
        e->second.kind = kind;
        e->second.rank = rank;
        e->second.size = size;
    } catch (const std::bad_alloc &) {
        return buf_write(ufs, kind, frag, data, size);
    }
    return 0;
}

namespace {

// Bytes [off, off + len) of the block at `frag` from a staged copy when one
// holds it whole (*served set); a staged block that only overlaps it is
// written first, so that the device read that follows sees it.
int buf_staged_read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size, size_t off, void *out, size_t len,
                    bool *served) {
    *served = false;
    if (!buf_staged_any(ufs))
        return 0;
    auto it = buf_staged_overlap(ufs, frag, size);
    if (it == buf_batch.blocks.end())
        return 0;
    if (it->first == frag && it->second.size >= size) {
        ufs_buf_stats.hits[(int)kind]++;
        std::memcpy(out, it->second.mem.get() + off, len);
        *served = true;
        return 0;
    }
    // Straddles a staged block: the device is brought up to date.
    return buf_batch_flush(ufs);
}

}  // namespace

int buf_read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, void *data, size_t size) {
    const int k = (int)kind;
    bool served;
    if (int ret = buf_staged_read(ufs, kind, frag, size, 0, data, size, &served); ret != 0 || served)
        return ret;
    const bool cached = buf_cached_kind(kind) && buf_cache.limit > 0;
    if (cached) {
        buf_cache_own(ufs);
        if (BufCacheEntry *e = buf_cache_find(frag, size)) {
            ufs_buf_stats.hits[k]++;
            std::memcpy(data, e->mem.get(), size);
            return 0;
        }
    }
    ufs_buf_stats.reads[k]++;
    ufs_buf_stats.read_bytes[k] += size;
    if (bread(ufs, fsbtodb(&ufs->d_fs, frag), data, size) != (ssize_t)size) {
        debug_printf("%s block at fragment %" PRId64 ": read of %zu bytes failed", buf_kind_name(kind),
                     (int64_t)frag, size);
        return -EIO;
    }
    if (cached)
        buf_cache_keep(ufs, frag, data, size);
    return 0;
}

namespace {

// The whole block or fragment run at `frag` into a new buffer of `size` bytes.
int buf_read_whole(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size, UfsBuf<char> *whole) {
    if (whole->alloc(size) != 0)
        return -ENOMEM;
    return buf_read(ufs, kind, frag, whole->get(), size);
}

}  // namespace

int buf_read_part(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size, size_t off, void *out, size_t len) {
    if (off > size || len > size - off)
        return -EINVAL;
    const int k = (int)kind;
    bool served;
    if (int ret = buf_staged_read(ufs, kind, frag, size, off, out, len, &served); ret != 0 || served)
        return ret;
    if (buf_cached_kind(kind) && buf_cache.limit > 0) {
        buf_cache_own(ufs);
        if (BufCacheEntry *e = buf_cache_find(frag, size)) {
            ufs_buf_stats.hits[k]++;
            std::memcpy(out, e->mem.get() + off, len);
            return 0;
        }
    }
    UfsBuf<char> whole;
    if (int ret = buf_read_whole(ufs, kind, frag, size, &whole))
        return ret;
    std::memcpy(out, whole.get() + off, len);
    return 0;
}

int buf_update(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size, size_t off, const void *data, size_t len,
               int rank) {
    if (off > size || len > size - off)
        return -EINVAL;
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    if (buf_batch.depth > 0 && buf_batch.owner == ufs) {
        auto it = buf_batch.blocks.find(frag);
        if (it != buf_batch.blocks.end() && it->second.size == size && it->second.kind == kind) {
            std::memcpy(it->second.mem.get() + off, data, len);
            it->second.rank = std::max(it->second.rank, rank);
            return 0;
        }
    }
    UfsBuf<char> whole;
    if (int ret = buf_read_whole(ufs, kind, frag, size, &whole))
        return ret;
    std::memcpy(whole.get() + off, data, len);
    return buf_stage(ufs, kind, frag, whole.get(), size, rank);
}

namespace {

// The superblock copies in every group, and the primary one.
uint64_t buf_super_copies(const uufsd_t *ufs, int all) { return 1 + (all ? (uint64_t)ufs->d_fs.fs_ncg : 0); }

// Another program has written the filesystem (the disk layer saw its
// superblock change): from now on the mount is read-only, every write is
// refused with EROFS, and unmount leaves the clean flag as it is on the disk.
int buf_foreign(uufsd_t *ufs) {
    ufs->d_foreign = 1;
    ufs->d_fs.fs_ronly = 1;
    return -EROFS;
}

int buf_super_out(uufsd_t *ufs, int all) {
    const uint64_t copies = buf_super_copies(ufs, all);
    ufs_buf_stats.writes[(int)BufKind::SUPER] += copies;
    ufs_buf_stats.written_bytes[(int)BufKind::SUPER] += copies * SBLOCKSIZE;
    if (sbwrite(ufs, all) != 0) {
        debug_printf("superblock not written: %s", ufs->d_error ? ufs->d_error : "write failed");
        return ufs->d_foreign ? buf_foreign(ufs) : -EIO;
    }
    return 0;
}

// Before the first write of a mount reaches the device, the primary
// superblock says the filesystem is in use (fs_clean 0) and since when
// (fs_mtime, fs_time), and is on stable storage: a crash from then on leaves
// a filesystem that every BSD checks before trusting it, and a soft-updates
// journal older than fs_mtime is known to be stale.
int buf_mark_in_use(uufsd_t *ufs) {
    if (ufs->d_marked_unclean)
        return 0;
    fs *f = &ufs->d_fs;
    const int8_t clean = f->fs_clean;
    const int64_t time = f->fs_time, mtime = ufs_sb_mtime(ufs);
    const time_t now = ufs_now(ufs);
    f->fs_clean = 0;
    f->fs_time = now;
    ufs_sb_set_mtime(ufs, now);
    int ret = buf_super_out(ufs, 0);
    if (ret == 0 && fdatasync(ufs->d_fd) != 0) {
        debug_printf("device sync failed: %s", std::strerror(errno));
        ret = -EIO;
    }
    if (ret != 0) {
        // Nothing else is written until the mark is on the device.
        f->fs_clean = clean;
        f->fs_time = time;
        ufs_sb_set_mtime(ufs, mtime);
        return ret;
    }
    ufs->d_marked_unclean = 1;
    return 0;
}

}  // namespace

int buf_write(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size) {
    if (ufs->d_fs.fs_ronly) {
        debug_printf("%s block at fragment %" PRId64 " not written: read-only mount", buf_kind_name(kind),
                     (int64_t)frag);
        return -EROFS;
    }
    // Staged blocks go to the device before any other metadata (which may
    // name what they mark in use) and before anything written over them;
    // file data names nothing and passes them.
    if (buf_staged_any(ufs) &&
        (kind != BufKind::DATA || buf_staged_overlap(ufs, frag, size) != buf_batch.blocks.end())) {
        if (int ret = buf_batch_flush(ufs))
            return ret;
    }
    return buf_write_device(ufs, kind, frag, data, size);
}

namespace {

int buf_write_device(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size) {
    if (ufs->d_fs.fs_ronly) {
        debug_printf("%s block at fragment %" PRId64 " not written: read-only mount", buf_kind_name(kind),
                     (int64_t)frag);
        return -EROFS;
    }
    if (int ret = buf_mark_in_use(ufs))
        return ret;
    const int k = (int)kind;
    const bool cached = buf_cached_kind(kind) && buf_cache.limit > 0;
    buf_cache_own(ufs);
    if (cached) {
        // The device holds these very bytes already: nothing to write.
        if (BufCacheEntry *e = buf_cache_find(frag, size); e && e->size == size &&
                                                          std::memcmp(e->mem.get(), data, size) == 0) {
            ufs_buf_stats.skipped[k]++;
            return 0;
        }
    }
    // From here the device's bytes there are not known until the write is
    // done; a failed write leaves them unknown.
    buf_cache_drop(ufs, frag, size);
    ufs_buf_stats.writes[k]++;
    ufs_buf_stats.written_bytes[k] += size;
    if (bwrite(ufs, fsbtodb(&ufs->d_fs, frag), data, size) != (ssize_t)size) {
        debug_printf("%s block at fragment %" PRId64 ": write of %zu bytes failed", buf_kind_name(kind),
                     (int64_t)frag, size);
        return -EIO;
    }
    if (cached)
        buf_cache_keep(ufs, frag, data, size);
    return 0;
}

}  // namespace

int buf_getino(uufsd_t *ufs, ino_t ino, void **dinop) {
    const fs *f = &ufs->d_fs;
    const int k = (int)BufKind::INODE;
    const bool cached = buf_cache.limit > 0 && f->fs_ipg > 0 && f->fs_inopb > 0 && f->fs_bsize > 0 &&
                        ino < (uint64_t)f->fs_ipg * (uint64_t)(f->fs_ncg > 0 ? f->fs_ncg : 0);
    const bool held = ufs->d_inomin <= ino && ino < ufs->d_inomax;
    const ufs2_daddr_t frag = cached ? ino_to_fsba(f, ino) : 0;
    if (cached && !held && ufs->d_inoblock != nullptr) {
        buf_cache_own(ufs);
        if (BufCacheEntry *e = buf_cache_find(frag, (size_t)f->fs_bsize)) {
            // The handle's one-block inode buffer takes the kept block, in
            // host order as getino keeps it.
            ufs_buf_stats.hits[k]++;
            std::memcpy(ufs->d_inoblock, e->mem.get(), (size_t)f->fs_bsize);
            ufs->d_inomin = ino - ino % (uint64_t)f->fs_inopb;
            ufs->d_inomax = ufs->d_inomin + (uint64_t)f->fs_inopb;
            if (ufs->d_is_BE)
                inoblockswapen(ufs, true);
        }
    }
    const uint64_t before = libufs_read_count;
    const int ret = getino(ufs, dinop, ino, nullptr);
    if (libufs_read_count != before) {
        ufs_buf_stats.reads[k]++;
        ufs_buf_stats.read_bytes[k] += (uint64_t)f->fs_bsize;
        if (ret == 0 && cached) {
            // Kept in device order, as the device holds it.
            if (ufs->d_is_BE)
                inoblockswapen(ufs, false);
            buf_cache_keep(ufs, frag, ufs->d_inoblock, (size_t)f->fs_bsize);
            if (ufs->d_is_BE)
                inoblockswapen(ufs, true);
        }
    }
    if (ret != 0) {
        debug_printf("inode %" PRIu64 ": its inode block could not be read", (uint64_t)ino);
        return -EIO;
    }
    return 0;
}

int buf_write_super(uufsd_t *ufs, int all) {
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    if (int ret = buf_batch_flush(ufs))
        return ret;
    if (int ret = buf_mark_in_use(ufs))
        return ret;
    return buf_super_out(ufs, all);
}

int buf_write_clean(uufsd_t *ufs) {
    fs *f = &ufs->d_fs;
    if (f->fs_ronly || !ufs->d_marked_unclean)
        return 0;
    if (int ret = buf_batch_flush(ufs))
        return ret;
    // The disk says again whether another program has written it since:
    // then the clean flag stays as that program left it.
    if (int r = ufs_sb_readback(ufs); r != 0) {
        if (r < 0) {
            libufs_log("%s: the superblock cannot be read back before it is marked clean: %s",
                       ufs->d_name ? ufs->d_name : "the device", std::strerror(errno));
            ufs->d_sbfail = SBFAIL_PRIMARY;  // not written
            return -EIO;
        }
        libufs_log("%s: the superblock on the device is not the one this mount wrote: another program has written "
                   "the filesystem meanwhile; the clean flag is left as it is on the device",
                   ufs->d_name ? ufs->d_name : "the device");
        return buf_foreign(ufs);
    }
    // A filesystem that was not clean when mounted is not known to be
    // consistent now either: it keeps fs_clean 0 for the next check.
    f->fs_clean = ufs->d_was_clean ? 1 : 0;
    f->fs_time = ufs_now(ufs);
    if (int ret = buf_super_out(ufs, 1)) {
        f->fs_clean = 0;
        return ret;
    }
    return buf_sync(ufs, 0);
}

void ufs_mark_damaged(uufsd_t *ufs, ino_t ino, const char *step) {
    debug_main_printf("inode %" PRIu64 ": %s failed and could not be undone; no further writes on this mount",
                      (uint64_t)ino, step);
    ufs->d_fs.fs_ronly = 1;
}

void ufs_undo_status(uufsd_t *ufs, ino_t ino, const char *step, int status) {
    if (status != 0)
        ufs_mark_damaged(ufs, ino, step);
}

int buf_sync(uufsd_t *ufs, int datasync) {
    // A read-only mount that never wrote has nothing to sync; one that
    // turned read-only after writing (a damage mark, another program's
    // write) still syncs what reached the device before.
    if (ufs->d_fs.fs_ronly && !ufs->d_marked_unclean)
        return 0;
    if (!ufs->d_fs.fs_ronly)
        if (int ret = buf_batch_flush(ufs))
            return ret;
    if ((datasync ? fdatasync(ufs->d_fd) : fsync(ufs->d_fd)) != 0) {
        debug_printf("device sync failed: %s", std::strerror(errno));
        return -EIO;
    }
    return 0;
}

int BlockBuf::read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size) {
    if (int ret = alloc(size))
        return ret;
    // The target is recorded before the transfer, so it is set even when the read fails; check the
    // result before calling write().
    ufs_ = ufs;
    kind_ = kind;
    frag_ = frag;
    return buf_read(ufs, kind, frag, mem_.get(), size);
}

int BlockBuf::alloc(size_t size) {
    // Memory that is large enough is reused with its old contents; only a fresh allocation is
    // zeroed. size_ is the last size asked for, not the capacity: after 32768 and then 4096, a
    // request for 8192 allocates again.
    if (mem_.get() == nullptr || size_ < size) {
        if (mem_.alloc_zero(size) != 0)
            return -ENOMEM;
    }
    size_ = size;
    return 0;
}

int BlockBuf::write() {
    // alloc() sets no target, so read() or write_at() must come first.
    assert(ufs_ != nullptr);
    return buf_write(ufs_, kind_, frag_, mem_.get(), size_);
}

int BlockBuf::write_at(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag) {
    // The new target stays, so a later write() goes here and not to where the block was read.
    ufs_ = ufs;
    kind_ = kind;
    frag_ = frag;
    return write();
}

namespace {

int buf_stats_fd = -1;
volatile sig_atomic_t buf_stats_seq = 0;

// Decimal digits of v appended at *p (async-signal-safe: no stdio).
void buf_stats_put(char **p, const char *end, uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0 && *p < end)
        *(*p)++ = digits[--n];
}

void buf_stats_text(char **p, const char *end, const char *text) {
    while (*text && *p < end)
        *(*p)++ = *text++;
}

void buf_stats_on_signal(int) {
    const int saved = errno;
    buf_stats_dump();
    errno = saved;
}

}  // namespace

void buf_stats_dump() {
    if (buf_stats_fd < 0)
        return;
    char out[1024];
    char *p = out;
    const char *end = out + sizeof out;
    buf_stats_seq = buf_stats_seq + 1;
    buf_stats_text(&p, end, "seq ");
    buf_stats_put(&p, end, (uint64_t)buf_stats_seq);
    buf_stats_text(&p, end, "\nkind reads writes read_bytes written_bytes hits skipped\n");
    uint64_t total[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < BUF_NKINDS; k++) {
        const uint64_t v[6] = {ufs_buf_stats.reads[k],      ufs_buf_stats.writes[k],
                               ufs_buf_stats.read_bytes[k], ufs_buf_stats.written_bytes[k],
                               ufs_buf_stats.hits[k],       ufs_buf_stats.skipped[k]};
        buf_stats_text(&p, end, buf_kind_name((BufKind)k));
        for (int i = 0; i < 6; i++) {
            buf_stats_text(&p, end, " ");
            buf_stats_put(&p, end, v[i]);
            total[i] += v[i];
        }
        buf_stats_text(&p, end, "\n");
    }
    buf_stats_text(&p, end, "total");
    for (uint64_t v : total) {
        buf_stats_text(&p, end, " ");
        buf_stats_put(&p, end, v);
    }
    buf_stats_text(&p, end, "\n");
    const size_t len = (size_t)(p - out);
    if (pwrite(buf_stats_fd, out, len, 0) == (ssize_t)len)
        (void)ftruncate(buf_stats_fd, (off_t)len);
}

void buf_stats_start() {
    const char *path = std::getenv("TARVIK_STATS");
    if (path == nullptr || *path == '\0' || buf_stats_fd >= 0)
        return;
    buf_stats_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (buf_stats_fd < 0) {
        debug_main_printf("TARVIK_STATS: cannot open %s: %s", path, std::strerror(errno));
        return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = buf_stats_on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    buf_stats_dump();
}
