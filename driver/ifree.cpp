// Inode release: clears an inode's bit in its group's inode map, lowers the
// group's inode rotor to it, and keeps cs_nifree and cs_ndir equal at the
// three levels.
#include "tarvik.h"

// Frees inode ino; mode is its mode before deletion (only the type counts).
// Returns 0 (also when the group block has a bad header: nothing is done),
// -1 when the group block cannot be read, -EIO when the number is outside
// the filesystem, the inode is already free or the write-back fails (the
// counters then stay as they were), -EROFS on a read-only mount, -ENOMEM.
int ufs_free_inode(uufsd_t *ufs, ufs_vnode *vnode, ino_t ino, int mode) {
    (void)vnode;
    fs *f = &ufs->d_fs;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0)
        return -ENOMEM;
    if (f->fs_ipg <= 0 || f->fs_ncg <= 0 || ino < ROOTINO || ino >= (uint64_t)f->fs_ipg * (uint64_t)f->fs_ncg) {
        debug_printf("Corrupted inode numbers in filesystem\n");
        debug_printf("inode %lu not freed", (unsigned long)ino);
        return -EIO;
    }
    if (f->fs_ronly) {
        debug_printf("inode %lu not freed on a read-only mount", (unsigned long)ino);
        return -EROFS;
    }
    const int c = (int)(ino / (uint64_t)f->fs_ipg);
    int rc = ufs_cg_load(ufs, c, buf.get());
    if (rc == -1)
        return -1;
    if (rc != 0 || !f->fs_csp)
        return 0;
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;
    const int32_t i = (int32_t)(ino % (uint64_t)f->fs_ipg);
    uint8_t *inosused = cg_inosused(cgp);
    if (!((inosused[i / 8] >> (i % 8)) & 1)) {
        debug_printf("ufs_free_inode: freeing free inode");
        debug_printf("inode %lu is already free", (unsigned long)ino);
        return -EIO;
    }
    inosused[i / 8] &= (uint8_t) ~(1u << (i % 8));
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
    if (ufs_cg_store(ufs, c, buf.get()) != 0) {
        f->fs_cstotal = saved_total;
        f->fs_csp[c] = saved_group;
        debug_printf("Unable to write the buffer\n");
        return -EIO;
    }
    return 0;
}
