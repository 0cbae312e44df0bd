// Inode release: clears an inode's bit in its group's inode map, lowers the
// group's inode rotor to it, and keeps cs_nifree and cs_ndir equal at the
// three levels.
#include "tarvik.h"

// Frees inode ino; mode is its mode before deletion (only the type counts).
// Returns 0, -EIO when the number is outside the filesystem, the group
// block cannot be read or has a bad header, the inode is already free or
// the write-back fails (the counters then stay as they were), -EROFS on a
// read-only mount, -ENOMEM.
int ufs_free_inode(uufsd_t *ufs, ufs_vnode *, ino_t ino, int mode) {
    fs *f = &ufs->d_fs;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0)
        return -ENOMEM;
    if (f->fs_ipg <= 0 || f->fs_ncg <= 0 || ino < ROOTINO || ino >= (uint64_t)f->fs_ipg * (uint64_t)f->fs_ncg) {
        debug_printf("Corrupted inode numbers in filesystem");
        debug_printf("inode %lu not freed", (unsigned long)ino);
        return -EIO;
    }
    if (f->fs_ronly) {
        debug_printf("inode %lu not freed on a read-only mount", (unsigned long)ino);
        return -EROFS;
    }
    // An index of a directory that was this inode is of no use to the next.
    dirhash_drop(ufs, ino);
    const int c = (int)(ino / (uint64_t)f->fs_ipg);
    if (int ret = ufs_cg_load(ufs, c, buf.get()))
        return ret;
    if (!f->fs_csp)
        return -EIO;
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;
    const int32_t i = (int32_t)(ino % (uint64_t)f->fs_ipg);
    uint8_t *inosused = cg_inosused(cgp);
    if (!ufs_isset(inosused, i)) {
        debug_printf("ufs_free_inode: freeing free inode");
        debug_printf("inode %lu is already free", (unsigned long)ino);
        return -EIO;
    }
    ufs_clrbit(inosused, i);
    if (i < cgp->cg_irotor || cgp->cg_irotor < 0 || cgp->cg_irotor >= f->fs_ipg)
        cgp->cg_irotor = i;

    const csum_total saved_total = f->fs_cstotal;
    const csum saved_group = f->fs_csp[c];
    cgp->cg_cs.cs_nifree++;
    f->fs_cstotal.cs_nifree++;
    f->fs_csp[c].cs_nifree++;
    if ((mode & S_IFMT) == S_IFDIR) {
        cgp->cg_cs.cs_ndir--;
        f->fs_cstotal.cs_ndir--;
        f->fs_csp[c].cs_ndir--;
    }
    f->fs_fmod = 1;
    if (int ret = ufs_cg_store(ufs, c, buf.get())) {
        f->fs_cstotal = saved_total;
        f->fs_csp[c] = saved_group;
        debug_printf("Unable to write the buffer");
        return ret;
    }
    return 0;
}
