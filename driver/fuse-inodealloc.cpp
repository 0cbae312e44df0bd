// Inode allocation: directory placement, the per-group inode allocator with
// UFS2's lazy inode-block initialisation, and ufs_valloc, which hands the new
// inode out as a referenced cached inode with a fresh generation number.
#include <cstdlib>

#include "tarvik.h"

namespace {

// Generation for a fresh inode block or a reused inode: 1 .. 2^30 (rand is
// never seeded, as the system has always done).
int32_t ialloc_fresh_gen() { return (int32_t)(std::rand() / 2 + 1); }

// Writes the zeroed, generation-stamped inode block holding group-relative
// inode `first` of group c. Mode-0 inodes carry no check-hash. The disk
// handle's inode-block cache is dropped when it holds that block, so that
// the next lookup reads the fresh contents; no cached inode can exist for
// these inodes, as none of them was ever allocated. 0 or a negative errno.
int ialloc_init_block(uufsd_t *ufs, int c, int32_t first, char *blockbuf) {
    const fs *f = &ufs->d_fs;
    std::memset(blockbuf, 0, (size_t)f->fs_bsize);
    auto *slots = reinterpret_cast<ufs2_dinode *>(blockbuf);
    for (int k = 0; k < f->fs_inopb; k++) {
        slots[k].di_gen = ialloc_fresh_gen();
        if (ufs->d_is_BE)
            ufs2inoswapen(&slots[k]);
    }
    const ino_t ino = (ino_t)c * (ino_t)f->fs_ipg + (ino_t)first;
    if (int ret = buf_write(ufs, BufKind::INODE, ino_to_fsba(f, ino), blockbuf, (size_t)f->fs_bsize)) {
        debug_printf("cylinder group %d: inode block of inode %lu not initialised", c, (unsigned long)ino);
        return ret;
    }
    if (ufs->d_inomin <= ino && ino < ufs->d_inomax)
        ufs->d_inomin = ufs->d_inomax = 0;
    return 0;
}

}  // namespace

// For a new directory under pip: the first inode number of the group chosen
// to spread directories (few directories, enough free inodes and blocks, and
// not too many directories placed there lately).
ino_t ufs_dirpref(struct inode *pip) {
    const fs *f = pip->i_fs;
    const int32_t ncg = f->fs_ncg;
    const int32_t ipg = f->fs_ipg;
    if (ncg <= 0 || ipg <= 0 || !f->fs_csp)
        return 0;
    const int32_t avgifree = (int32_t)(f->fs_cstotal.cs_nifree / ncg);
    const int32_t avgbfree = (int32_t)(f->fs_cstotal.cs_nbfree / ncg);
    const int32_t avgndir = (int32_t)(f->fs_cstotal.cs_ndir / ncg);

    int32_t maxndir = avgndir + ipg / 16;
    if (maxndir > ipg)
        maxndir = ipg;
    int32_t minifree = avgifree - avgifree / 4;
    if (minifree < 1)
        minifree = 1;
    int32_t minbfree = avgbfree - avgbfree / 4;
    if (minbfree < 1)
        minbfree = 1;

    // Products of 32-bit fields are formed in 64 bits: fs_fsize * fs_fpg
    // alone passes 2^31 on large groups.
    int64_t dirsize = (int64_t)f->fs_avgfilesize * f->fs_avgfpdir;
    if (avgndir > 0) {
        int64_t curdirsize = ((int64_t)f->fs_fsize * f->fs_fpg - (int64_t)avgbfree * f->fs_bsize) / avgndir;
        if (curdirsize > dirsize)
            dirsize = curdirsize;
    }
    int64_t maxcontigdirs = 0;
    if (dirsize > 0) {
        maxcontigdirs = (int64_t)avgbfree * f->fs_bsize / dirsize;
        if (maxcontigdirs > 255)
            maxcontigdirs = 255;
    }
    if (f->fs_avgfpdir > 0 && maxcontigdirs > ipg / f->fs_avgfpdir)
        maxcontigdirs = ipg / f->fs_avgfpdir;
    if (maxcontigdirs == 0)
        maxcontigdirs = 1;

    int32_t prefcg = (int32_t)(pip->i_number / (uint64_t)ipg);
    if (prefcg < 0 || prefcg >= ncg)
        prefcg = 0;
    auto contig = [&](int32_t c) { return f->fs_contigdirs ? (int64_t)f->fs_contigdirs[c] : 0; };
    auto first_choice = [&](int32_t c) {
        const csum &cs = f->fs_csp[c];
        return cs.cs_ndir < maxndir && cs.cs_nifree >= minifree && cs.cs_nbfree >= minbfree &&
               contig(c) < maxcontigdirs;
    };
    for (int32_t k = 0; k < ncg; k++) {
        int32_t c = (prefcg + k) % ncg;
        if (first_choice(c))
            return (ino_t)c * (ino_t)ipg;
    }
    for (int32_t k = 0; k < ncg; k++) {
        int32_t c = (prefcg + k) % ncg;
        if (f->fs_csp[c].cs_nifree >= avgifree)
            return (ino_t)c * (ino_t)ipg;
    }
    return (ino_t)prefcg * (ino_t)ipg;
}

// Allocates an inode in group cg (an allocfunc_t): ipref, when not 0, is a
// preferred inode number, taken if free; otherwise the map is searched from
// the group's inode rotor. Returns the inode number; 0 when the group cannot
// serve (no free inode, unreadable or damaged group block, inconsistent map,
// a failed write: counters are then put back as they were); -ENOMEM.
ufs2_daddr_t ufs_inode_alloc(struct inode *ip, int cg, ufs2_daddr_t ipref, int mode) {
    uufsd_t *ufs = ip->i_dev;
    fs *f = ip->i_fs;
    if (!ufs || !f || cg < 0 || cg >= f->fs_ncg || !f->fs_csp || f->fs_ipg <= 0)
        return 0;
    if (f->fs_csp[cg].cs_nifree == 0)
        return 0;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0)
        return -ENOMEM;
    if (ufs_cg_load(ufs, cg, buf.get()) != 0) {
        ufs->d_alloc_ioerr = 1;
        return 0;
    }
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    if (cgp->cg_cs.cs_nifree <= 0)
        return 0;
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;

    const int32_t ipg = f->fs_ipg;
    uint8_t *inosused = cg_inosused(cgp);
    const int32_t mapbytes = (ipg + 7) / 8;
    int64_t rel = -1;
    if (ipref) {
        int64_t p = (int64_t)((uint64_t)ipref % (uint64_t)ipg);
        if (!ufs_isset(inosused, p))
            rel = p;
    }
    if (rel < 0) {
        int32_t irotor = cgp->cg_irotor;
        if (irotor < 0 || irotor >= ipg)
            irotor = 0;
        // Eight consecutive free inodes from the rotor on ...
        const int32_t start = irotor / 8;
        const int32_t len = (ipg - irotor + 7) / 8;
        for (int32_t b = start; b < start + len && b < mapbytes; b++) {
            if (inosused[b] == 0) {
                rel = (int64_t)b * 8;
                break;
            }
        }
        // ... else the lowest free inode of the whole map.
        for (int32_t b = 0; rel < 0 && b < mapbytes; b++) {
            if (inosused[b] == 0xff)
                continue;
            for (int bit = 0; bit < 8; bit++) {
                if (!((inosused[b] >> bit) & 1)) {
                    rel = (int64_t)b * 8 + bit;
                    break;
                }
            }
        }
        if (rel < 0 || rel >= ipg) {
            debug_printf("cg = %d, irotor = %ld, fs = %.*s", cg, (long)cgp->cg_irotor, (int)sizeof f->fs_fsmnt, f->fs_fsmnt);
            debug_printf("ufs_nodealloccg: map corrupted");
            return 0;
        }
        cgp->cg_irotor = (int32_t)rel;
    }
    if ((ino_t)cg * (ino_t)ipg + (ino_t)rel < ROOTINO) {
        debug_printf("cylinder group %d: reserved inode %ld marked free", cg, (long)rel);
        return 0;
    }

    if (f->fs_magic == FS_UFS2_MAGIC && f->fs_inopb > 0) {
        // Prepare the next uninitialised inode block once the inode taken
        // comes within one block of the boundary; beyond that, as many as
        // it takes for the inode itself to lie in an initialised block.
        UfsBuf<char> iblock;
        int32_t prepared = 0;
        const int32_t maxblocks = cgp->cg_niblk / f->fs_inopb + 1;
        while (cgp->cg_initediblk < cgp->cg_niblk && prepared < maxblocks &&
               ((prepared == 0 && rel + f->fs_inopb > cgp->cg_initediblk) || rel >= cgp->cg_initediblk)) {
            if (!iblock.get() && iblock.alloc((size_t)f->fs_bsize) != 0)
                return -ENOMEM;
            if (ialloc_init_block(ufs, cg, cgp->cg_initediblk, iblock.get()) != 0) {
                ufs->d_alloc_ioerr = 1;
                return 0;
            }
            cgp->cg_initediblk += f->fs_inopb;
            prepared++;
        }
        if (rel >= cgp->cg_initediblk) {
            debug_printf("cylinder group %d: inode %ld lies beyond the initialised inodes", cg, (long)rel);
            return 0;
        }
    }

    const csum_total saved_total = f->fs_cstotal;
    const csum saved_group = f->fs_csp[cg];
    ufs_setbit(inosused, rel);
    cgp->cg_cs.cs_nifree--;
    f->fs_cstotal.cs_nifree--;
    f->fs_csp[cg].cs_nifree--;
    f->fs_fmod = 1;
    if ((mode & S_IFMT) == S_IFDIR) {
        cgp->cg_cs.cs_ndir++;
        f->fs_cstotal.cs_ndir++;
        f->fs_csp[cg].cs_ndir++;
    }
    if (ufs_cg_store(ufs, cg, buf.get()) != 0) {
        debug_printf("cylinder group %d not written back; its inode is not handed out", cg);
        f->fs_cstotal = saved_total;
        f->fs_csp[cg] = saved_group;
        ufs->d_alloc_ioerr = 1;
        return 0;
    }
    return (ufs2_daddr_t)((ino_t)cg * (ino_t)ipg + (ino_t)rel);
}

// Allocates an inode for a new object of type `mode` under the directory
// pvp and returns it referenced in *vnodepp (null on failure). Returns 0,
// -ENOSPC (no inode anywhere, or the new inode could not be cached), -EIO
// (the inode found free in the map is in use on disk), -EROFS, -EINVAL.
// On failure the inode goes back to its group, so that nothing stays marked
// in use without an owner.
int ufs_valloc(ufs_vnode *pvp, int mode, ufs_vnode **vnodepp) {
    *vnodepp = nullptr;
    if (!pvp)
        return -EINVAL;
    struct inode *pip = &pvp->inode;
    uufsd_t *ufs = pip->i_dev ? pip->i_dev : pvp->ufsp;
    if (!ufs)
        return -EINVAL;
    if (!pip->i_dev)
        pip->i_dev = ufs;
    if (!pip->i_fs)
        pip->i_fs = &ufs->d_fs;
    fs *f = pip->i_fs;
    if (f->fs_cstotal.cs_nifree <= 0)
        return -ENOSPC;
    if (f->fs_ronly)
        return -EROFS;
    if (f->fs_ipg <= 0 || f->fs_ncg <= 0)
        return -ENOSPC;

    const bool isdir = (mode & S_IFMT) == S_IFDIR;
    ino_t ipref = isdir ? ufs_dirpref(pip) : pip->i_number;
    int cg;
    if (ipref >= (uint64_t)f->fs_ncg * (uint64_t)f->fs_ipg) {
        ipref = 0;
        cg = 0;
    } else {
        cg = (int)(ipref / (uint64_t)f->fs_ipg);
    }
    if (f->fs_contigdirs) {
        uint8_t &recent = f->fs_contigdirs[cg];
        if (isdir) {
            if (recent < 255)
                recent++;
        } else if (recent > 0) {
            recent--;
        }
    }
    const ufs2_daddr_t ino = ufs_hashalloc(pip, cg, (ufs2_daddr_t)ipref, mode, ufs_inode_alloc);
    if (ino < 0)
        return (int)ino;
    if (ino == 0)
        return ufs->d_alloc_ioerr ? (ufs->d_foreign ? -EROFS : -EIO) : -ENOSPC;

    ufs_vnode *v = vnode_get(ufs, (ino_t)ino);
    if (!v) {
        debug_printf("vnode_get(ufs, %lu) failed; inode given back", (unsigned long)ino);
        ufs_undo_status(ufs, (ino_t)ino, "giving back an inode just allocated",
                        ufs_free_inode(ufs, nullptr, (ino_t)ino, mode));
        return -EIO;
    }
    if (v->inode.i_mode != 0) {
        debug_printf("mode = 0%o, inum = %lu", (unsigned)v->inode.i_mode, (unsigned long)ino);
        debug_printf("ufs_valloc: dup alloc");
        ufs_undo_status(ufs, (ino_t)ino, "giving back an inode just allocated",
                        ufs_free_inode(ufs, nullptr, (ino_t)ino, mode));
        // Dropped without writing: the inode found there is not ours (and
        // not this mount's to delete).
        (void)vnode_put(v, 0);
        return -EIO;
    }

    struct inode *ni = &v->inode;
    ni->i_blocks = 0;
    ni->i_flags = 0;
    ni->i_size = 0;
    ni->i_flag = IN_LINKS_OURS;
    // A free inode owns no blocks: block pointers left from an earlier life
    // must not be followed by the new file.
    std::memset(ni->i_din2.di_db, 0, sizeof ni->i_din2.di_db);
    std::memset(ni->i_din2.di_ib, 0, sizeof ni->i_din2.di_ib);
    std::memset(ni->i_din2.di_extb, 0, sizeof ni->i_din2.di_extb);
    ni->i_din2.di_extsize = 0;
    ni->i_din2.di_blocks = 0;
    const int32_t old_gen = (int32_t)ni->i_gen;
    int32_t gen = (int32_t)((uint32_t)old_gen + 1u);
    if (old_gen == 0 || gen == 0)
        gen = ialloc_fresh_gen();
    ni->i_gen = gen;
    *vnodepp = v;
    return 0;
}
