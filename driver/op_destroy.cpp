// The libfuse destroy handler: at unmount of a mount that wrote, writes the
// summary array back when the allocation code changed it, then every
// superblock copy with the totals, marked clean again; then closes the
// mount's disk handle and gives up its lock on the device.
#include <algorithm>
#include <cstdio>

#include "tarvik.h"

void op_destroy(void *userdata) {
    (void)userdata;
    uufsd_t *ufs = current_ufs();
    if (!ufs)
        return;
    fs *f = &ufs->d_fs;
    // Files still open at unmount whose last name is gone are deleted now.
    if (hidden_clear() != 0)
        debug_main_printf("an unlinked file could not be deleted at unmount");
    dirhash_clear();
    pathcache_clear();
    ufs_file_pool_clear();

    // A read-only mount never writes, whatever fs_fmod says; nor does a
    // read-write mount that never wrote.
    if (!f->fs_ronly && ufs->d_marked_unclean) {
        bool summary_ok = true;
        if (f->fs_fmod && f->fs_csp) {
            char *csp = reinterpret_cast<char *>(f->fs_csp);
            for (int64_t i = 0; i < f->fs_cssize; i += f->fs_bsize) {
                size_t size = (size_t)std::min<int64_t>(f->fs_bsize, f->fs_cssize - i);
                // Swapped in place: the array is released right below and
                // nothing reads it after this loop.
                if (ufs->d_is_BE)
                    csumswapen(csp + i, size);
                if (buf_write(ufs, BufKind::SUMMARY, f->fs_csaddr + (i >> f->fs_fshift), csp + i, size) != 0) {
                    std::fprintf(stderr, "Unable to flush superblock: %s", ufs->d_error ? ufs->d_error : "");
                    summary_ok = false;
                }
            }
            ufs_free_mem(&f->fs_csp);
            f->fs_fmod = 0;
        }
        // The totals go out in every case; the clean mark only when the
        // summary area is sound, so that a failed write leaves a
        // filesystem the next check looks at.
        int ret = summary_ok ? buf_write_clean(ufs) : buf_write_super(ufs, 1);
        if (ret == 0 && !summary_ok)
            ret = buf_sync(ufs, 0);
        if (ret != 0)
            debug_main_printf("the superblock could not be written at unmount; the filesystem stays marked in use");
    }
    // The summary block (with the counters placed after the array) is
    // released in every case, written back or not.
    ufs_free_mem(&f->fs_csp);
    f->fs_maxcluster = nullptr;
    f->fs_contigdirs = nullptr;

    debug_printf("enter");
    for (int k = 0; k < BUF_NKINDS; k++)
        debug_printf("%s blocks: %llu read (%llu bytes), %llu written (%llu bytes)", buf_kind_name((BufKind)k),
                     (unsigned long long)ufs_buf_stats.reads[k], (unsigned long long)ufs_buf_stats.read_bytes[k],
                     (unsigned long long)ufs_buf_stats.writes[k], (unsigned long long)ufs_buf_stats.written_bytes[k]);
    buf_stats_dump();
    buf_cache_reset(nullptr, BUF_CACHE_DEFAULT_BYTES);
    if (ufs_disk_close(ufs) != 0)
        debug_printf("Error while trying to close ufs filesystem");
    if (ufs_data *data = current_ufs_data()) {
        data->opened = 0;
        device_unlock(data);
    }
    debug_printf("leave");
}
