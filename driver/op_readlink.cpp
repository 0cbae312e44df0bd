// readlink: the target of a symbolic link, kept in the inode's block-pointer
// area (fast link, no sectors held) or at the start of its first block.
#include <algorithm>

#include "handlers.h"

namespace {

// Stores the first `len` bytes of `target` into buf, truncated to size - 1
// bytes and always NUL-terminated. A truncated target is not an error.
void readlink_copy(char *buf, size_t size, const char *target, size_t len) {
    if (size == 0)
        return;
    size_t n = std::min(len, size - 1);
    std::memcpy(buf, target, n);
    buf[n] = '\0';
}

// Only a symbolic link has a target to read.
int readlink_is_link(const struct inode *inode) {
    return (inode->i_mode & S_IFMT) == S_IFLNK ? 0 : -EINVAL;
}

}  // namespace

// A link that holds no sectors keeps its target in the inode (a fast link),
// any other at the start of its first block. The target ends at its first
// NUL byte and never runs past the link's size or the space that holds it,
// so a target without a terminator (or with stale bytes after it) is not
// read beyond what the link owns.
int op_readlink(const char *path, char *buf, size_t size) {
    uufsd_t *ufs = current_ufs();
    const fs *f = &ufs->d_fs;
    debug_printf("enter");
    debug_printf("path = %s", path);

    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, readlink_is_link)) {
        debug_printf("%s: no link to read (%d)", path, hret);
        return hret;
    }
    const ino_t ino = ref->ino;
    struct inode *inode = ref.inode();
    if (ufs_is_fast_symlink(f, inode->i_mode, inode->i_size, inode->i_blocks)) {
        const char *area = reinterpret_cast<const char *>(inode->i_din2.di_db);
        size_t limit = (size_t)inode->i_size;  // below the area size: a fast link
        size_t len = strnlen(area, limit);
        // The log line needs a terminated copy; the area itself may be full.
        char text[sizeof(inode->i_din2.di_db) + sizeof(inode->i_din2.di_ib) + 1];
        std::memcpy(text, area, len);
        text[len] = '\0';
        debug_printf("pathname: %s", text);
        readlink_copy(buf, size, text, len);
        debug_printf("leave");
        return 0;
    }
    // A slow link: its target at the start of its first block.
    int ret = 0;
    ufs2_daddr_t addr = inode->i_din2.di_db[0];
    // What the link holds under the block-size rule: its size in whole
    // fragments, at most one block. Reading only that much keeps a link
    // at the very end of the filesystem readable.
    size_t want = (size_t)std::min<int64_t>(fragroundup(f, (int64_t)std::max<uint64_t>(inode->i_size, 1)),
                                            f->fs_bsize);
    char *b = nullptr;
    if (addr <= 0 || addr + (int64_t)(want / (size_t)f->fs_fsize) > f->fs_size) {
        debug_printf("inode %d: link block %lld lies outside the filesystem", (int)ino, (long long)addr);
        ret = -EIO;
    } else if (ufs_get_mem((size_t)f->fs_bsize + 1, &b) != 0) {
        debug_printf("ufs_get_mem(fs->d_fs.fs_bsize, &b); failed");
        ret = -ENOMEM;
    } else if (buf_read(ufs, BufKind::DATA, addr, b, want) != 0) {
        debug_printf("blkread(ufs, fsbtodb(&ufs->d_fs, inode->i_din2.di_db[0]), b, ufs->d_fs.fs_bsize) failed");
        ret = -EIO;
    } else {
        size_t len = strnlen(b, std::min<uint64_t>(want, inode->i_size));
        b[len] = '\0';
        debug_printf("pathname: %s", b);
        readlink_copy(buf, size, b, len);
    }
    ufs_free_mem(&b);
    if (ret == 0)
        debug_printf("leave");
    return ret;
}
