// The libfuse destroy handler: at unmount of a mount that wrote, writes the
// summary array back when the allocation code changed it, then every
// superblock copy with the totals, marked clean again; then closes the
// mount's disk handle and gives up its lock on the device.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "handlers.h"

namespace {

// One line naming exactly what could not be written at unmount, and the
// state the disk is left in.
void destroy_say_what_failed(const uufsd_t *ufs, int64_t summary_failed, bool mark_clean) {
    const fs *f = &ufs->d_fs;
    const char *dev = ufs->d_name ? ufs->d_name : "the device";
    if (ufs->d_foreign) {
        libufs_log("%s: another program has written the filesystem while it was mounted: nothing more was written "
                   "at unmount; the clean flag is as that program left it",
                   dev);
        return;
    }
    std::string what;
    char buf[256];
    if (summary_failed >= 0) {
        snprintf(buf, sizeof buf, "the summary information at fragment %" PRId64 " (byte %" PRId64 ")",
                 summary_failed, summary_failed * (int64_t)f->fs_fsize);
        what = buf;
    }
    const int64_t sbbyte = ufs->d_sblock * ufs->d_bsize;
    std::string state;
    if (ufs->d_sbfail == SBFAIL_PRIMARY) {
        snprintf(buf, sizeof buf, "the primary superblock (byte %" PRId64 ")", sbbyte);
        what += (what.empty() ? "" : " and ") + std::string(buf);
        state = "the filesystem stays marked in use (fs_clean 0) on the device";
    } else if (ufs->d_sbfail >= 0) {
        const int32_t c = ufs->d_sbfail;
        const int64_t at = fsbtodb(f, cg_start(f, c) + f->fs_sblkno) * ufs->d_bsize;
        if (c + 1 < f->fs_ncg)
            snprintf(buf, sizeof buf,
                     "the superblock copy of cylinder group %d (byte %" PRId64 "), so the copies of groups %d to %d "
                     "were not written either",
                     c, at, c + 1, f->fs_ncg - 1);
        else
            snprintf(buf, sizeof buf, "the superblock copy of cylinder group %d (byte %" PRId64 ")", c, at);
        what += (what.empty() ? "" : " and ") + std::string(buf);
        state = std::string(mark_clean ? "the primary superblock is written and marked clean; "
                                       : "the primary superblock is written, still marked in use; ") +
                (c + 1 < f->fs_ncg ? "those copies are out of date" : "that copy is out of date");
    } else if (summary_failed >= 0) {
        state = "the superblock is written, still marked in use (fs_clean 0), for the next check";
    } else {
        what = "the device could not be synced";
        state = "the superblock marked clean may not be on stable storage";
    }
    libufs_log("%s: at unmount, %s could not be written; %s", dev, what.c_str(), state.c_str());
}

}  // namespace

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

    // A read-only mount never writes, whatever fs_fmod says, nor does one
    // that turned read-only (marked damaged, or written by another program:
    // its clean flag stays 0); nor does a read-write mount that never wrote.
    if (!f->fs_ronly && ufs->d_marked_unclean) {
        // The first summary block that could not be written (fragment), or -1.
        int64_t summary_failed = -1;
        if (f->fs_fmod && f->fs_csp) {
            char *csp = reinterpret_cast<char *>(f->fs_csp);
            for (int64_t i = 0; i < f->fs_cssize; i += f->fs_bsize) {
                size_t size = (size_t)std::min<int64_t>(f->fs_bsize, f->fs_cssize - i);
                // Swapped in place: the array is released right below and
                // nothing reads it after this loop.
                ufs_csum_to_disk(ufs, csp + i, size);
                const int64_t frag = f->fs_csaddr + (i >> f->fs_fshift);
                if (buf_write(ufs, BufKind::SUMMARY, frag, csp + i, size) != 0 && summary_failed < 0)
                    summary_failed = frag;
            }
            ufs_free_mem(&f->fs_csp);
            f->fs_fmod = 0;
        }
        // The totals go out in every case; the clean mark only when the
        // summary area is sound, so that a failed write leaves a
        // filesystem the next check looks at.
        const bool summary_ok = summary_failed < 0;
        const bool mark_clean = summary_ok && ufs->d_was_clean;
        ufs->d_sbfail = SBFAIL_NONE;
        int ret = ufs->d_foreign ? -EROFS : summary_ok ? buf_write_clean(ufs) : buf_write_super(ufs, 1);
        if (ret == 0 && !summary_ok)
            ret = buf_sync(ufs, 0);
        // A copy in a group failed after the primary was written: the
        // primary is what every checker reads first, so it is made durable.
        if (ufs->d_sbfail >= 0 && !ufs->d_foreign)
            (void)buf_sync(ufs, 0);
        // The failed writes not logged yet are counted first: the line
        // that sums up comes last.
        libufs_log_flush();
        if (ret != 0 || !summary_ok)
            destroy_say_what_failed(ufs, summary_failed, mark_clean);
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
    libufs_log_flush();
    if (ufs_disk_close(ufs) != 0)
        debug_printf("Error while trying to close ufs filesystem");
    if (ufs_data *data = current_ufs_data()) {
        data->opened = 0;
        device_unlock(data);
    }
    debug_printf("leave");
}
