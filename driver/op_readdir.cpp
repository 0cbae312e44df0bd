// readdir: lists a directory from a position on, handing every live record
// to libfuse's filler in directory order ("." and ".." included, once each),
// as many as the kernel's buffer takes.
#include "tarvik.h"

#include <cinttypes>

// Whether a record's name can be listed: 1 to 255 bytes, none of them '/'
// or NUL. The kernel fails a whole listing that carries a '/', and a name
// cut at a NUL is one that no lookup finds.
static bool readdir_name_ok(const direct *dirent) {
    const size_t n = dirent->d_namlen;
    return n > 0 && std::memchr(dirent->d_name, '/', n) == nullptr && std::memchr(dirent->d_name, '\0', n) == nullptr;
}

// Directory-walk callback. Each entry goes to the filler with the byte
// position of the record after it (where the next call resumes) and a stat
// record that carries only the inode number (st_mode 0: type unknown). A
// name that cannot be copied (no memory) returns -ENOMEM, which carries no
// walk flag: the walk goes on and only that entry is missing. When the filler
// reports that its buffer is full the walk stops.
// A record with a bad name, and a "." or ".." other than the directory's
// own, is damage: it is counted and skipped, and the rest is listed. The
// directory's own "." and ".." are the first of each in its first chunk; a
// later call, which resumes at a position, knows them by that position
// alone, so "." counts only at position 0.
int walk_dir(direct *dirent, int offset, char *buf, void *priv_data) {
    (void)offset;
    (void)buf;
    if (dirent->d_ino == 0)
        return 0;
    auto *b = static_cast<dir_walk_data *>(priv_data);
    debug_printf("enter");
    if (!readdir_name_ok(dirent)) {
        b->skipped++;
        return 0;
    }
    const bool dot = dirent->d_namlen == 1 && dirent->d_name[0] == '.';
    const bool dotdot = dirent->d_namlen == 2 && dirent->d_name[0] == '.' && dirent->d_name[1] == '.';
    if ((dot && (b->dot || b->pos != 0)) || (dotdot && (b->dotdot || b->pos >= DIRBLKSIZ))) {
        b->skipped++;
        return 0;
    }
    b->dot = b->dot || dot;
    b->dotdot = b->dotdot || dotdot;

    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_ino = dirent->d_ino;

    char *s = nullptr;
    if (ufs_get_mem((size_t)dirent->d_namlen + 1, &s) != 0) {
        debug_printf("s = (char *) malloc(sizeof(char) * (%d + 1)); failed", (int)dirent->d_namlen);
        return -ENOMEM;
    }
    size_t n = strnlen(dirent->d_name, dirent->d_namlen);
    std::memcpy(s, dirent->d_name, n);
    s[n] = '\0';

    const off_t next = b->whole ? 0 : (off_t)(b->pos + dirent->d_reclen);
    debug_printf("b->filler(b->buf, %s, NULL, %lld);", s, (long long)next);
    int full = b->filler(b->buf, s, &st, next);
    ufs_free_mem(&s);
    debug_printf("leave");
    return full ? DIRWALK_STOP : 0;
}

// libfuse keeps what a handle was given until its release. Given entries
// without positions (offset 0) it collects the whole listing at the first
// call and serves the handle's later reads from it; given positions, it
// keeps one reply's buffer (the size of the reader's request, 32 KiB for
// glibc) and calls again from the position of the last entry it took. A
// directory of at most READDIR_WHOLE_BYTES goes whole (a few KiB of
// listing), a larger one a reply at a time, so that a handle costs the
// smaller of the two, however large the directory. `offset` is 0 or such a
// position.
// The directory is the handle's when there is one (a directory removed
// while open has no path), else the path's.
int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    if (offset < 0)
        return -EINVAL;

    ino_t ino = 0;
    VnodeRef ref;  // holds the directory for the walk
    ufs_file_t file = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (file && file->magic == UFS_FILE_MAGIC && file->inode) {
        ino = file->inode->ino;
    } else {
        ufs_vnode *vnode = nullptr;
        int ret = do_readvnode(ufs, path, &ino, &vnode);
        if (ret != 0) {
            debug_printf("do_readinode(%s, &ino, &inode); failed", path_text(path));
            return ret;
        }
        ref = VnodeRef(vnode);
        // Without a handle no opendir has asked for the right to read it.
        if (int pret = perm_check(ref.inode(), R_OK))
            return pret;
    }
    ufs_vnode *dir = ref ? ref.get() : file->inode;
    dir_walk_data dwd{};
    dwd.buf = buf;
    dwd.filler = filler;
    dwd.whole = offset == 0 && dir->inode.i_size <= READDIR_WHOLE_BYTES;
    int ret = ufs_dir_iterate_from(ufs, ino, (uint64_t)offset, walk_dir, &dwd, &dwd.pos);
    if (ret != 0) {
        debug_printf("Error while trying to ufs_dir_iterate %s", path_text(path));
        return -EIO;
    }
    if (dwd.skipped)
        debug_printf("directory inode %" PRIu64 ": %d records with a bad name, or a second \".\" or \"..\", not listed",
                     (uint64_t)ino, dwd.skipped);
    debug_printf("leave");
    return 0;
}
