// On-disk inodes: the lookup getino with the handle's one-block inode cache
// (held in host byte order), and the byte-order conversions of the UFS1 and
// UFS2 inode records and of a whole cached block.
#include "libufs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The block-pointer area and the other fields separately: the area of a
// fast symbolic link holds the target's bytes, which have no byte order.
static void ufs1_swap_ptrs(ufs1_dinode *d) {
    for (auto &v : d->di_db)
        swap_in_place(v);
    for (auto &v : d->di_ib)
        swap_in_place(v);
}

static void ufs1_swap_fields(ufs1_dinode *d) {
    swap_in_place(d->di_mode);
    swap_in_place(d->di_nlink);
    swap_in_place(d->di_u.oldids[0]);
    swap_in_place(d->di_u.oldids[1]);
    swap_in_place(d->di_size);
    swap_in_place(d->di_atime);
    swap_in_place(d->di_atimensec);
    swap_in_place(d->di_mtime);
    swap_in_place(d->di_mtimensec);
    swap_in_place(d->di_ctime);
    swap_in_place(d->di_ctimensec);
    swap_in_place(d->di_flags);
    swap_in_place(d->di_blocks);
    swap_in_place(d->di_gen);
    swap_in_place(d->di_uid);
    swap_in_place(d->di_gid);
    for (auto &v : d->di_spare)
        swap_in_place(v);
}

void ufs1inoswapen(ufs1_dinode *d) {
    ufs1_swap_fields(d);
    ufs1_swap_ptrs(d);
}

static void ufs2_swap_ptrs(ufs2_dinode *d) {
    for (auto &v : d->di_db)
        swap_in_place(v);
    for (auto &v : d->di_ib)
        swap_in_place(v);
}

static void ufs2_swap_fields(ufs2_dinode *d) {
    swap_in_place(d->di_mode);
    swap_in_place(d->di_nlink);
    swap_in_place(d->di_uid);
    swap_in_place(d->di_gid);
    swap_in_place(d->di_blksize);
    swap_in_place(d->di_size);
    swap_in_place(d->di_blocks);
    swap_in_place(d->di_atime);
    swap_in_place(d->di_mtime);
    swap_in_place(d->di_ctime);
    swap_in_place(d->di_birthtime);
    swap_in_place(d->di_mtimensec);
    swap_in_place(d->di_atimensec);
    swap_in_place(d->di_ctimensec);
    swap_in_place(d->di_birthnsec);
    swap_in_place(d->di_gen);
    swap_in_place(d->di_kernflags);
    swap_in_place(d->di_flags);
    swap_in_place(d->di_extsize);
    for (auto &v : d->di_extb)
        swap_in_place(v);
    for (auto &v : d->di_spare)
        swap_in_place(v);
}

void ufs2inoswapen(ufs2_dinode *d) {
    ufs2_swap_fields(d);
    ufs2_swap_ptrs(d);
}

size_t ufs_max_symlinklen(const fs *f) {
    const size_t area = f->fs_magic == FS_UFS2_MAGIC ? sizeof(ufs2_dinode::di_db) + sizeof(ufs2_dinode::di_ib)
                                                     : sizeof(ufs1_dinode::di_db) + sizeof(ufs1_dinode::di_ib);
    if (f->fs_maxsymlinklen <= 0)
        return 0;
    return (size_t)f->fs_maxsymlinklen < area ? (size_t)f->fs_maxsymlinklen : area;
}

bool ufs_is_fast_symlink(const fs *f, uint16_t mode, uint64_t size, uint64_t blocks) {
    return (mode & 0xf000) == 0xa000 && blocks == 0 && size < ufs_max_symlinklen(f);
}

// One slot, either way; the fast-link test reads the host-order fields.
template <typename D>
static void inode_swap(const fs *f, D *d, bool to_host, void (*fields)(D *), void (*ptrs)(D *)) {
    const auto fast = [&] { return ufs_is_fast_symlink(f, d->di_mode, d->di_size, d->di_blocks != 0); };
    bool keep_bytes = !to_host && fast();
    fields(d);
    if (to_host)
        keep_bytes = fast();
    if (!keep_bytes)
        ptrs(d);
}

// Bytes of one on-disk inode in the handle's format, 0 when unknown.
static size_t inode_size(const uufsd *disk) {
    if (disk->d_ufs == 1)
        return sizeof(ufs1_dinode);
    if (disk->d_ufs == 2)
        return sizeof(ufs2_dinode);
    return 0;
}

// Whether the superblock's inode geometry lets a block be addressed and
// walked without leaving the fs_bsize-byte buffer.
static bool inode_geometry_ok(const uufsd *disk) {
    const fs *f = &disk->d_fs;
    if (f->fs_bsize <= 0 || f->fs_bsize > MAXBSIZE || f->fs_ipg <= 0 || f->fs_inopb <= 0)
        return false;
    size_t isize = inode_size(disk);
    return isize == 0 || (uint64_t)f->fs_inopb * isize <= (uint64_t)f->fs_bsize;
}

void inoblockswapen(uufsd *disk, bool to_host) {
    size_t isize = inode_size(disk);
    if (disk->d_inoblock == nullptr || isize == 0 || !inode_geometry_ok(disk))
        return;
    for (int32_t i = 0; i < disk->d_fs.fs_inopb; i++) {
        char *slot = disk->d_inoblock + (size_t)i * isize;
        if (disk->d_ufs == 1)
            inode_swap(&disk->d_fs, reinterpret_cast<ufs1_dinode *>(slot), to_host, ufs1_swap_fields, ufs1_swap_ptrs);
        else
            inode_swap(&disk->d_fs, reinterpret_cast<ufs2_dinode *>(slot), to_host, ufs2_swap_fields, ufs2_swap_ptrs);
    }
}

// Device block of the inode block holding ino: the same arithmetic as
// fsbtodb(ino_to_fsba()), but done so that an inode number far beyond the
// filesystem yields -1 (which bread refuses) instead of a wrapped address.
static ufs2_daddr_t inode_block_address(const fs *f, uint64_t ino) {
    if (f->fs_fragshift < 0 || f->fs_fragshift > 30 || f->fs_fsbtodb < 0 || f->fs_fsbtodb > 30)
        return -1;
    uint64_t c = ino / (uint64_t)f->fs_ipg;
    if (c > (uint64_t)INT64_MAX)
        return -1;
    __int128 start = (__int128)c * f->fs_fpg;
    if (f->fs_magic != FS_UFS2_MAGIC)
        start += (__int128)f->fs_old_cgoffset * (int64_t)(c & ~(uint64_t)(int64_t)f->fs_old_cgmask);
    __int128 frag = start + f->fs_iblkno +
                    ((__int128)((ino % (uint64_t)f->fs_ipg) / (uint64_t)f->fs_inopb) << f->fs_fragshift);
    __int128 dblk = frag << f->fs_fsbtodb;
    if (frag < 0 || dblk > (__int128)INT64_MAX)
        return -1;
    return (ufs2_daddr_t)dblk;
}

int getino(uufsd *disk, void **dino, ino_t inode, int *mode) {
    static const char op[] = "getino";
    libufs_trace(op);
    disk->d_error = nullptr;
    fs *f = &disk->d_fs;

    if (!inode_geometry_ok(disk)) {
        errno = EINVAL;
        libufs_error(disk, op, "invalid inode geometry in superblock");
        return -1;
    }
    if (disk->d_inoblock == nullptr) {
        void *p = nullptr;
        if (posix_memalign(&p, 64, (size_t)f->fs_bsize) != 0) {
            errno = ENOMEM;
            libufs_error(disk, op, "unable to allocate inode block");
            return -1;
        }
        disk->d_inoblock = static_cast<char *>(p);
        disk->d_inomin = 0;
        disk->d_inomax = 0;
    }
    if (!(disk->d_inomin <= inode && inode < disk->d_inomax)) {
        // Forget the old range first: whatever happens below, the buffer no
        // longer holds it.
        disk->d_inomin = 0;
        disk->d_inomax = 0;
        if (bread(disk, inode_block_address(f, inode), disk->d_inoblock, (size_t)f->fs_bsize) == -1)
            return -1;
        disk->d_inomin = inode - inode % (uint64_t)f->fs_inopb;
        disk->d_inomax = disk->d_inomin + (uint64_t)f->fs_inopb;
        if (disk->d_is_BE)
            inoblockswapen(disk, true);
    }
    size_t isize = inode_size(disk);
    if (isize == 0) {
        libufs_error(disk, op, "unknown UFS filesystem type");
        return -1;
    }
    char *slot = disk->d_inoblock + (size_t)(inode - disk->d_inomin) * isize;
    if (mode != nullptr) {
        uint16_t m;
        memcpy(&m, slot, sizeof m);  // di_mode is the first field of both records
        *mode = m & 0xf000;
    }
    *dino = slot;
    return 0;
}

bool ufs_inode_host_ckhash_ok(const uufsd *disk, const void *ufs2_dinode_host) {
    if (disk->d_ufs != 2 || !ufs_keeps_ckhash(&disk->d_fs, CK_INODE))
        return true;
    ufs2_dinode d;
    memcpy(&d, ufs2_dinode_host, sizeof d);
    if (disk->d_is_BE)
        inode_swap(&disk->d_fs, &d, false, ufs2_swap_fields, ufs2_swap_ptrs);
    return ufs_inode_ckhash_ok(disk, &d);
}
