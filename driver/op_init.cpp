// The libfuse init handler: fills the mount's disk handle out from the
// device's one descriptor, reads the superblock and loads the in-memory summary information (the per-group
// summary array, the cluster-size and directory-placement counters).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "handlers.h"

namespace {

// Whether a summary entry holds counts no group can hold. The allocators
// move these counters by one on every allocation and release, so such a value
// is damage and could overflow (the group blocks' own counters pass the same
// test in cgio before use).
bool init_csum_bad(const fs *f, const csum &cs) {
    return cs.cs_nbfree < 0 || cs.cs_nbfree > f->fs_fpg / f->fs_frag || cs.cs_nffree < 0 ||
           cs.cs_nffree > f->fs_fpg || cs.cs_nifree < 0 || cs.cs_nifree > f->fs_ipg || cs.cs_ndir < 0 ||
           cs.cs_ndir > f->fs_ipg;
}

// The same for the summary array and the totals as a whole.
bool init_summary_bad(const fs *f) {
    const int64_t ncg = f->fs_ncg;
    const csum_total &t = f->fs_cstotal;
    if (t.cs_nbfree < 0 || t.cs_nbfree > ncg * (f->fs_fpg / f->fs_frag) || t.cs_nffree < 0 ||
        t.cs_nffree > ncg * f->fs_fpg || t.cs_nifree < 0 || t.cs_nifree > ncg * f->fs_ipg || t.cs_ndir < 0 ||
        t.cs_ndir > ncg * f->fs_ipg)
        return true;
    for (int c = 0; c < f->fs_ncg; c++)
        if (init_csum_bad(f, f->fs_csp[c]))
            return true;
    return false;
}

// A filesystem that was not unmounted cleanly may carry a summary array and
// totals older than its groups' own counters (the groups are written first);
// a read-write mount of it, or of one whose summary holds impossible counts,
// rebuilds both from the groups, so that the allocators do not trust stale
// figures. A group that cannot be read keeps its entry, unless the entry is
// impossible: then it counts nothing free, and the allocators pass it by.
void init_rebuild_summary(uufsd_t *ufs) {
    fs *f = &ufs->d_fs;
    UfsBuf<char> block;
    if (block.alloc_zero((size_t)f->fs_bsize) != 0)
        return;
    csum_total total = f->fs_cstotal;  // the carried words stay
    total.cs_ndir = total.cs_nbfree = total.cs_nifree = total.cs_nffree = 0;
    for (int c = 0; c < f->fs_ncg; c++) {
        if (ufs_cg_load(ufs, c, block.get()) == 0)
            f->fs_csp[c] = reinterpret_cast<const cg *>(block.get())->cg_cs;
        else if (init_csum_bad(f, f->fs_csp[c]))
            f->fs_csp[c] = csum{};
        total.cs_ndir += f->fs_csp[c].cs_ndir;
        total.cs_nbfree += f->fs_csp[c].cs_nbfree;
        total.cs_nifree += f->fs_csp[c].cs_nifree;
        total.cs_nffree += f->fs_csp[c].cs_nffree;
    }
    f->fs_cstotal = total;
    f->fs_fmod = 1;
    debug_main_printf("summary information rebuilt from the cylinder groups");
}

}  // namespace

int ufs_mount_open(ufs_data *data, const char **why) {
    uufsd_t *ufs = &data->ufs;
    *why = nullptr;
    // Nothing learnt about another disk (or this one before) carries over.
    dirhash_clear();
    pathcache_clear();
    // The lower layers reach the ones above them only through these.
    (void)vnode_set_delete(do_killfilebyinode);
    (void)ufs_dir_set_changed(dirhash_drop);
    // Start-up has opened the device; a test that calls init directly has
    // it opened here, in the same way.
    if (!data->dev_open && device_open(data) != 0) {
        *why = "the device cannot be opened";
        return -1;
    }
    if (ufs_disk_fillout_dev(ufs, &data->dev, data->device) != 0) {
        *why = "the device or its superblock cannot be read";
        return -1;
    }
    ufs_disk_window_fs(ufs);
    buf_cache_reset(ufs, data->cache_set ? (size_t)(data->cache_mib << 20) : BUF_CACHE_DEFAULT_BYTES);
    fs *f = &ufs->d_fs;
    if (ufs_check_geometry(f, why) != 0) {
        (void)ufs_disk_close(ufs);
        return -1;
    }

    // One heap block: the summary array (whole fragments), then the
    // cluster-size counters when clusters are counted, then one directory
    // counter byte per group.
    int64_t blks = ((int64_t)f->fs_cssize + f->fs_fsize - 1) / f->fs_fsize;
    size_t cssize = (size_t)(blks * f->fs_fsize);
    size_t ncg = (size_t)f->fs_ncg;
    size_t total = cssize + ncg;
    if (f->fs_contigsumsize > 0)
        total += ncg * sizeof(int32_t);
    UfsBuf<char> block;
    char *space = nullptr;
    if (block.alloc((size_t)f->fs_bsize) != 0 || ufs_get_memzero(total, &space) != 0) {
        *why = "out of memory for the summary information";
        (void)ufs_disk_close(ufs);
        return -1;
    }
    for (int64_t i = 0; i < blks; i += f->fs_frag) {
        size_t size = (size_t)f->fs_bsize;
        if (i + f->fs_frag > blks)
            size = (size_t)((blks - i) * f->fs_fsize);
        if (buf_read(ufs, BufKind::SUMMARY, f->fs_csaddr + i, block.get(), size) != 0) {
            *why = "the summary area cannot be read";
            ufs_free_mem(&space);
            (void)ufs_disk_close(ufs);
            return -1;
        }
        ufs_csum_to_host(ufs, block.get(), size);
        std::memcpy(space + i * f->fs_fsize, block.get(), size);
    }

    f->fs_csp = reinterpret_cast<csum *>(space);
    char *next = space + cssize;
    f->fs_maxcluster = nullptr;
    if (f->fs_contigsumsize > 0) {
        f->fs_maxcluster = reinterpret_cast<int32_t *>(next);
        for (size_t c = 0; c < ncg; c++)
            f->fs_maxcluster[c] = f->fs_contigsumsize;
        next += ncg * sizeof(int32_t);
    }
    f->fs_contigdirs = reinterpret_cast<uint8_t *>(next);  // zero-filled above
    f->fs_active = nullptr;
    f->fs_ronly = (int8_t)data->readonly;
    ufs->d_was_clean = (ufs_sb_state(ufs) & (SB_UNCLEAN | SB_NEEDSFSCK)) == 0;
    if (!data->readonly && (!ufs->d_was_clean || init_summary_bad(f)))
        init_rebuild_summary(ufs);
    data->opened = 1;
    return 0;
}

void *op_init(struct fuse_conn_info *conn) {
    // Let the kernel send writes of up to max_write bytes instead of one page
    // at a time: each write request ends with a flush and an inode write, so
    // page-sized requests multiply the device traffic.
    if (conn && (conn->capable & FUSE_CAP_BIG_WRITES))
        conn->want |= FUSE_CAP_BIG_WRITES;
    ufs_data *data = current_ufs_data();
    debug_printf("enter %s", data->device);
    // Where ACLs are on, a new inode in a directory with a default ACL takes
    // its permissions from that ACL and the caller's umask must not touch
    // them: the kernel then passes the umask beside the mode, and the create
    // paths apply it themselves where no default ACL decides.
    data->dont_mask = 0;
    if (conn && data->acl_checks && (conn->capable & FUSE_CAP_DONT_MASK)) {
        conn->want |= FUSE_CAP_DONT_MASK;
        data->dont_mask = 1;
    }
    // The file-flag requests (lsattr, chattr) on directories as on files.
    if (conn && (conn->capable & FUSE_CAP_IOCTL_DIR))
        conn->want |= FUSE_CAP_IOCTL_DIR;
    // The start-up opens the filesystem before the daemon detaches, so that
    // a failure still reaches the caller; a test that calls this handler
    // directly has it done here.
    const char *why = nullptr;
    if (!data->opened && ufs_mount_open(data, &why) != 0) {
        debug_printf("Cannot open the filesystem on %s: %s", data->device, why);
        std::exit(1);
    }
    debug_printf("FileSystem %s", data->readonly ? "ReadOnly" : "Read&Write");
    // The daemon has detached by now: its standard error may be /dev/null.
    libufs_trace_probe();
    buf_stats_start();
    debug_printf("leave");
    return data;
}
