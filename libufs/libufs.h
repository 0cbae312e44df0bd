// libufs: the disk access layer of tarvik. On-disk records (superblock,
// summaries, cylinder groups, inodes, directory records), the disk handle and
// the operations that move these records between the device and memory.
// Nothing here knows about FUSE, in-core inodes, paths or handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

// Units. Fragment addresses count fs_fsize-byte fragments; device block
// numbers count d_bsize-byte device blocks (fragment << fs_fsbtodb); logical
// block numbers count fs_bsize-byte pieces of a file.
using ufs1_daddr_t = int32_t;  // UFS1 on-disk fragment address, group-relative numbers
using ufs2_daddr_t = int64_t;  // fragment address or device block number
using blk_t = uint32_t;        // logical block number within a file
using ufs_time_t = int64_t;    // seconds

constexpr int32_t FS_UFS1_MAGIC = 0x011954;
constexpr int32_t FS_UFS2_MAGIC = 0x19540119;
constexpr int32_t FS_UFS2_MAGIC_SWAPPED = 0x19015419;
// NetBSD's UFS2 with extended attributes (FFSv2ea): UFS2 in every respect,
// under a magic of its own that older NetBSD kernels and checkers refuse, so
// that none of them counts or frees the attribute blocks. In memory fs_magic
// reads FS_UFS2_MAGIC and d_ffsv2ea says which one the device holds; every
// image written back carries the magic as found.
constexpr int32_t FS_UFS2EA_MAGIC = 0x19012038;
constexpr int32_t FS_UFS2EA_MAGIC_SWAPPED = 0x38200119;
constexpr int32_t CG_MAGIC = 0x090255;
constexpr ino_t ROOTINO = 2;
constexpr int SBLOCKSIZE = 8192;        // bytes transferred for a superblock
constexpr int SBLOCK_RECORD = 1376;     // size of struct fs
constexpr int MAXBSIZE = 65536;         // largest block size
constexpr int MINBSIZE = 4096;          // smallest block size
constexpr int FS_MAXCONTIG = 16;        // largest fs_contigsumsize
constexpr int NDADDR = 12;              // direct block pointers
constexpr int NIADDR = 3;               // indirect block pointers
constexpr int DIRBLKSIZ = 512;          // directory chunk
constexpr int UFS_MAXNAMLEN = 255;

// fs_flags bits (see the interoperability notes in the README).
constexpr int32_t FS_METACKHASH = 0x200;  // metadata check-hashes in use
constexpr int8_t FS_FLAGS_UPDATED = (int8_t)0x80;  // fs_old_flags: fs_flags is valid
// fs_metackhash bits
constexpr int32_t CK_SUPERBLOCK = 0x1;
constexpr int32_t CK_CYLGRP = 0x2;
constexpr int32_t CK_INODE = 0x4;

// ---------------------------------------------------------------------------
// Summary records
struct csum {
    int32_t cs_ndir;    // directories
    int32_t cs_nbfree;  // free blocks
    int32_t cs_nifree;  // free inodes
    int32_t cs_nffree;  // free fragments outside free blocks
};
static_assert(sizeof(csum) == 16);
static_assert(std::is_trivially_copyable_v<csum>);
static_assert(offsetof(csum, cs_ndir) == 0 && offsetof(csum, cs_nbfree) == 4 && offsetof(csum, cs_nifree) == 8 &&
              offsetof(csum, cs_nffree) == 12);

struct csum_total {
    int64_t cs_ndir;         // directories
    int64_t cs_nbfree;       // free blocks
    int64_t cs_nifree;       // free inodes
    int64_t cs_nffree;       // free fragments outside free blocks
    int64_t cs_numclusters;  // carried
    int64_t cs_spare[3];     // carried
};
static_assert(sizeof(csum_total) == 64);
static_assert(std::is_trivially_copyable_v<csum_total>);
static_assert(offsetof(csum_total, cs_ndir) == 0 && offsetof(csum_total, cs_nbfree) == 8 &&
              offsetof(csum_total, cs_nifree) == 16 && offsetof(csum_total, cs_nffree) == 24 &&
              offsetof(csum_total, cs_numclusters) == 32 && offsetof(csum_total, cs_spare) == 40);

// ---------------------------------------------------------------------------
// Superblock. Fields marked carried are never interpreted and are written back
// as read. The pointer area (728..855) exists only in memory.
struct fs {
    int32_t fs_firstfield;      // carried
    int32_t fs_unused_1;        // carried
    int32_t fs_sblkno;          // fragment offset of the superblock copy in a group
    int32_t fs_cblkno;          // fragment offset of the cylinder-group block
    int32_t fs_iblkno;          // fragment offset of the inode table
    int32_t fs_dblkno;          // carried
    int32_t fs_old_cgoffset;    // UFS1: per-group stagger
    int32_t fs_old_cgmask;      // UFS1: stagger mask
    int32_t fs_old_time;        // carried (UFS1 time of last write)
    int32_t fs_old_size;        // carried (UFS1 size in fragments)
    int32_t fs_old_dsize;       // carried (UFS1 data fragments)
    int32_t fs_ncg;             // number of cylinder groups
    int32_t fs_bsize;           // block size, bytes
    int32_t fs_fsize;           // fragment size, bytes
    int32_t fs_frag;            // fragments per block
    int32_t fs_minfree;         // reserved percentage
    int32_t fs_old_rotdelay;    // carried
    int32_t fs_old_rps;         // carried
    int32_t fs_bmask;           // clears the offset within a block
    int32_t fs_fmask;           // clears the offset within a fragment
    int32_t fs_bshift;          // log2(fs_bsize)
    int32_t fs_fshift;          // log2(fs_fsize)
    int32_t fs_maxcontig;       // carried
    int32_t fs_maxbpg;          // carried
    int32_t fs_fragshift;       // log2(fs_frag)
    int32_t fs_fsbtodb;         // log2(fs_fsize / device block size)
    int32_t fs_sbsize;          // carried (bytes of the superblock proper)
    int32_t fs_spare1[2];       // carried
    int32_t fs_nindir;          // addresses per indirect block
    int32_t fs_inopb;           // inodes per block
    int32_t fs_old_nspf;        // carried
    int32_t fs_optim;           // carried
    int32_t fs_old_npsect;      // carried
    int32_t fs_old_interleave;  // carried
    int32_t fs_old_trackskew;   // carried
    int32_t fs_id[2];           // carried
    int32_t fs_old_csaddr;      // carried (UFS1 summary address)
    int32_t fs_cssize;          // bytes of the summary area
    int32_t fs_cgsize;          // bytes of a cylinder-group block
    int32_t fs_spare2;          // carried
    int32_t fs_old_nsect;       // carried
    int32_t fs_old_spc;         // carried
    int32_t fs_old_ncyl;        // carried
    int32_t fs_old_cpg;         // carried
    int32_t fs_ipg;             // inodes per group
    int32_t fs_fpg;             // fragments per group
    csum fs_old_cstotal;        // carried (old 32-bit totals)
    int8_t fs_fmod;             // in memory: summaries changed
    int8_t fs_clean;            // carried
    int8_t fs_ronly;            // in memory: mounted read-only
    int8_t fs_old_flags;        // carried
    char fs_fsmnt[468];         // last mount point
    char fs_volname[32];        // carried
    uint64_t fs_swuid;          // carried
    int32_t fs_pad;             // carried
    int32_t fs_cgrotor;         // carried
    // Pointer area: in memory only; the on-disk bytes are kept aside by the
    // disk handle and written back unchanged.
    void *fs_ocsp[12];          // unused
    uint8_t *fs_contigdirs;     // per group: recently placed directories
    csum *fs_csp;               // per group summary array
    int32_t *fs_maxcluster;     // per group: largest cluster (unused)
    void *fs_active;            // unused
    int32_t fs_old_cpc;         // carried
    int32_t fs_maxbsize;        // carried (equals fs_bsize on new superblocks)
    int64_t fs_unrefs;          // carried
    int64_t fs_sparecon64[16];  // carried
    int64_t fs_sblockloc;       // byte offset of this superblock
    csum_total fs_cstotal;      // filesystem totals
    int64_t fs_time;            // carried
    int64_t fs_size;            // fragments in the filesystem
    int64_t fs_dsize;           // data fragments
    int64_t fs_csaddr;          // fragment address of the summary area
    int64_t fs_pendingblocks;   // device blocks being freed
    int32_t fs_pendinginodes;   // inodes being freed
    int32_t fs_snapinum[20];    // carried
    int32_t fs_avgfilesize;     // expected bytes per file
    int32_t fs_avgfpdir;        // expected files per directory
    int32_t fs_save_cgsize;     // carried
    int32_t fs_sparecon32[26];  // carried; [24] fs_ckhash, [25] fs_metackhash
    int32_t fs_flags;           // carried
    int32_t fs_contigsumsize;   // cluster-size classes per group
    int32_t fs_maxsymlinklen;   // longest in-inode symlink target
    int32_t fs_old_inodefmt;    // carried
    uint64_t fs_maxfilesize;    // carried
    int64_t fs_qbmask;          // offset within a block (64-bit)
    int64_t fs_qfmask;          // offset within a fragment (64-bit)
    int32_t fs_state;           // carried
    int32_t fs_old_postblformat;  // carried
    int32_t fs_old_nrpos;       // carried
    int32_t fs_spare5[2];       // carried
    int32_t fs_magic;           // FS_UFS1_MAGIC or FS_UFS2_MAGIC (FS_UFS2EA_MAGIC on the device)
};
constexpr int FS_PTRAREA_OFF = 728;
constexpr int FS_PTRAREA_LEN = 128;
constexpr int FS_CKHASH_IDX = 24;      // fs_sparecon32 index of fs_ckhash (offset 1304)
constexpr int FS_METACKHASH_IDX = 25;  // fs_sparecon32 index of fs_metackhash (offset 1308)
static_assert(sizeof(fs) == 1376);
static_assert(std::is_trivially_copyable_v<fs>);
static_assert(offsetof(fs, fs_firstfield) == 0);
static_assert(offsetof(fs, fs_unused_1) == 4);
static_assert(offsetof(fs, fs_dblkno) == 20);
static_assert(offsetof(fs, fs_old_rotdelay) == 64);
static_assert(offsetof(fs, fs_old_rps) == 68);
static_assert(offsetof(fs, fs_maxcontig) == 88);
static_assert(offsetof(fs, fs_maxbpg) == 92);
static_assert(offsetof(fs, fs_spare1) == 108);
static_assert(offsetof(fs, fs_old_nspf) == 124);
static_assert(offsetof(fs, fs_optim) == 128);
static_assert(offsetof(fs, fs_old_npsect) == 132);
static_assert(offsetof(fs, fs_old_interleave) == 136);
static_assert(offsetof(fs, fs_old_trackskew) == 140);
static_assert(offsetof(fs, fs_spare2) == 164);
static_assert(offsetof(fs, fs_old_nsect) == 168);
static_assert(offsetof(fs, fs_old_spc) == 172);
static_assert(offsetof(fs, fs_old_ncyl) == 176);
static_assert(offsetof(fs, fs_old_cpg) == 180);
static_assert(offsetof(fs, fs_sblkno) == 8);
static_assert(offsetof(fs, fs_cblkno) == 12);
static_assert(offsetof(fs, fs_iblkno) == 16);
static_assert(offsetof(fs, fs_old_cgoffset) == 24);
static_assert(offsetof(fs, fs_old_cgmask) == 28);
static_assert(offsetof(fs, fs_old_time) == 32);
static_assert(offsetof(fs, fs_old_size) == 36);
static_assert(offsetof(fs, fs_old_dsize) == 40);
static_assert(offsetof(fs, fs_ncg) == 44);
static_assert(offsetof(fs, fs_bsize) == 48);
static_assert(offsetof(fs, fs_fsize) == 52);
static_assert(offsetof(fs, fs_frag) == 56);
static_assert(offsetof(fs, fs_minfree) == 60);
static_assert(offsetof(fs, fs_bmask) == 72);
static_assert(offsetof(fs, fs_fmask) == 76);
static_assert(offsetof(fs, fs_bshift) == 80);
static_assert(offsetof(fs, fs_fshift) == 84);
static_assert(offsetof(fs, fs_fragshift) == 96);
static_assert(offsetof(fs, fs_fsbtodb) == 100);
static_assert(offsetof(fs, fs_sbsize) == 104);
static_assert(offsetof(fs, fs_nindir) == 116);
static_assert(offsetof(fs, fs_inopb) == 120);
static_assert(offsetof(fs, fs_id) == 144);
static_assert(offsetof(fs, fs_old_csaddr) == 152);
static_assert(offsetof(fs, fs_cssize) == 156);
static_assert(offsetof(fs, fs_cgsize) == 160);
static_assert(offsetof(fs, fs_ipg) == 184);
static_assert(offsetof(fs, fs_fpg) == 188);
static_assert(offsetof(fs, fs_old_cstotal) == 192);
static_assert(offsetof(fs, fs_fmod) == 208);
static_assert(offsetof(fs, fs_clean) == 209);
static_assert(offsetof(fs, fs_ronly) == 210);
static_assert(offsetof(fs, fs_old_flags) == 211);
static_assert(offsetof(fs, fs_fsmnt) == 212);
static_assert(offsetof(fs, fs_volname) == 680);
static_assert(offsetof(fs, fs_swuid) == 712);
static_assert(offsetof(fs, fs_pad) == 720);
static_assert(offsetof(fs, fs_cgrotor) == 724);
static_assert(offsetof(fs, fs_ocsp) == FS_PTRAREA_OFF);
static_assert(offsetof(fs, fs_old_cpc) == FS_PTRAREA_OFF + FS_PTRAREA_LEN);
static_assert(offsetof(fs, fs_old_cpc) == 856);
static_assert(offsetof(fs, fs_maxbsize) == 860);
static_assert(offsetof(fs, fs_unrefs) == 864);
static_assert(offsetof(fs, fs_sparecon64) == 872);
static_assert(offsetof(fs, fs_sblockloc) == 1000);
static_assert(offsetof(fs, fs_cstotal) == 1008);
static_assert(offsetof(fs, fs_time) == 1072);
static_assert(offsetof(fs, fs_size) == 1080);
static_assert(offsetof(fs, fs_dsize) == 1088);
static_assert(offsetof(fs, fs_csaddr) == 1096);
static_assert(offsetof(fs, fs_pendingblocks) == 1104);
static_assert(offsetof(fs, fs_pendinginodes) == 1112);
static_assert(offsetof(fs, fs_snapinum) == 1116);
static_assert(offsetof(fs, fs_avgfilesize) == 1196);
static_assert(offsetof(fs, fs_avgfpdir) == 1200);
static_assert(offsetof(fs, fs_save_cgsize) == 1204);
static_assert(offsetof(fs, fs_sparecon32) == 1208);
static_assert(offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX == 1304);
static_assert(offsetof(fs, fs_flags) == 1312);
static_assert(offsetof(fs, fs_contigsumsize) == 1316);
static_assert(offsetof(fs, fs_maxsymlinklen) == 1320);
static_assert(offsetof(fs, fs_old_inodefmt) == 1324);
static_assert(offsetof(fs, fs_maxfilesize) == 1328);
static_assert(offsetof(fs, fs_qbmask) == 1336);
static_assert(offsetof(fs, fs_qfmask) == 1344);
static_assert(offsetof(fs, fs_state) == 1352);
static_assert(offsetof(fs, fs_old_postblformat) == 1356);
static_assert(offsetof(fs, fs_old_nrpos) == 1360);
static_assert(offsetof(fs, fs_spare5) == 1364);
static_assert(offsetof(fs, fs_magic) == 1372);

// ---------------------------------------------------------------------------
// Cylinder-group header; the maps follow at the offsets it names.
struct cg {
    int32_t cg_firstfield;      // carried
    int32_t cg_magic;           // CG_MAGIC
    int32_t cg_old_time;        // 32-bit time of last change
    int32_t cg_cgx;             // group number
    int16_t cg_old_ncyl;        // carried
    int16_t cg_old_niblk;       // carried
    int32_t cg_ndblk;           // carried
    csum cg_cs;                 // group summary
    int32_t cg_rotor;           // last block allocated (group fragment)
    int32_t cg_frotor;          // where the last fragment search ended
    int32_t cg_irotor;          // inode search start
    int32_t cg_frsum[8];        // free runs of n fragments in partial blocks
    int32_t cg_old_btotoff;     // carried
    int32_t cg_old_boff;        // carried
    int32_t cg_iusedoff;        // byte offset of the inode-used map
    int32_t cg_freeoff;         // byte offset of the free-fragment map
    int32_t cg_nextfreeoff;     // carried
    int32_t cg_clustersumoff;   // byte offset of the cluster-count table
    int32_t cg_clusteroff;      // byte offset of the free-cluster map
    int32_t cg_nclusterblks;    // blocks covered by the cluster map
    int32_t cg_niblk;           // inodes in the group
    int32_t cg_initediblk;      // UFS2: initialised inodes
    int32_t cg_unrefs;          // carried
    int32_t cg_sparecon32[2];   // carried; [1] is cg_ckhash (offset 132)
    int64_t cg_time;            // 64-bit time of last change
    int64_t cg_sparecon64[3];   // carried
    uint8_t cg_space[0];        // start of the map area
};
constexpr int CG_CKHASH_OFF = 132;
static_assert(sizeof(cg) == 168);
static_assert(std::is_trivially_copyable_v<cg>);
static_assert(offsetof(cg, cg_firstfield) == 0);
static_assert(offsetof(cg, cg_magic) == 4);
static_assert(offsetof(cg, cg_old_time) == 8);
static_assert(offsetof(cg, cg_cgx) == 12);
static_assert(offsetof(cg, cg_old_ncyl) == 16);
static_assert(offsetof(cg, cg_old_niblk) == 18);
static_assert(offsetof(cg, cg_ndblk) == 20);
static_assert(offsetof(cg, cg_cs) == 24);
static_assert(offsetof(cg, cg_rotor) == 40);
static_assert(offsetof(cg, cg_frotor) == 44);
static_assert(offsetof(cg, cg_irotor) == 48);
static_assert(offsetof(cg, cg_frsum) == 52);
static_assert(offsetof(cg, cg_old_btotoff) == 84);
static_assert(offsetof(cg, cg_old_boff) == 88);
static_assert(offsetof(cg, cg_iusedoff) == 92);
static_assert(offsetof(cg, cg_freeoff) == 96);
static_assert(offsetof(cg, cg_nextfreeoff) == 100);
static_assert(offsetof(cg, cg_clustersumoff) == 104);
static_assert(offsetof(cg, cg_clusteroff) == 108);
static_assert(offsetof(cg, cg_nclusterblks) == 112);
static_assert(offsetof(cg, cg_niblk) == 116);
static_assert(offsetof(cg, cg_initediblk) == 120);
static_assert(offsetof(cg, cg_unrefs) == 124);
static_assert(offsetof(cg, cg_sparecon32) == 128);
static_assert(offsetof(cg, cg_sparecon32) + 4 == CG_CKHASH_OFF);
static_assert(offsetof(cg, cg_time) == 136);
static_assert(offsetof(cg, cg_sparecon64) == 144);
static_assert(offsetof(cg, cg_space) == 168);

// Map accessors (host-order header).
inline uint8_t *cg_inosused(cg *cgp) { return reinterpret_cast<uint8_t *>(cgp) + cgp->cg_iusedoff; }
inline uint8_t *cg_blksfree(cg *cgp) { return reinterpret_cast<uint8_t *>(cgp) + cgp->cg_freeoff; }
inline uint8_t *cg_clustersfree(cg *cgp) { return reinterpret_cast<uint8_t *>(cgp) + cgp->cg_clusteroff; }
inline int32_t *cg_clustersum(cg *cgp) {
    return reinterpret_cast<int32_t *>(reinterpret_cast<uint8_t *>(cgp) + cgp->cg_clustersumoff);
}

// ---------------------------------------------------------------------------
// On-disk inodes.
struct ufs1_dinode {
    uint16_t di_mode;           // type (0xf000) and permissions
    int16_t di_nlink;           // link count
    union {
        uint16_t oldids[2];     // carried
    } di_u;
    uint64_t di_size;           // bytes
    int32_t di_atime;           // access, seconds
    int32_t di_atimensec;       // nanoseconds
    int32_t di_mtime;           // modification, seconds
    int32_t di_mtimensec;       // nanoseconds
    int32_t di_ctime;           // change, seconds
    int32_t di_ctimensec;       // nanoseconds
    int32_t di_db[NDADDR];      // direct blocks (fragment addresses)
    int32_t di_ib[NIADDR];      // single, double, triple indirect
    uint32_t di_flags;          // flags word
    int32_t di_blocks;          // 512-byte sectors held
    int32_t di_gen;             // generation
    uint32_t di_uid;            // owner
    uint32_t di_gid;            // group
    int32_t di_spare[2];        // carried
};
static_assert(sizeof(ufs1_dinode) == 128);
static_assert(std::is_trivially_copyable_v<ufs1_dinode>);
static_assert(offsetof(ufs1_dinode, di_mode) == 0);
static_assert(offsetof(ufs1_dinode, di_nlink) == 2);
static_assert(offsetof(ufs1_dinode, di_u) == 4);
static_assert(offsetof(ufs1_dinode, di_size) == 8);
static_assert(offsetof(ufs1_dinode, di_atime) == 16);
static_assert(offsetof(ufs1_dinode, di_atimensec) == 20);
static_assert(offsetof(ufs1_dinode, di_mtime) == 24);
static_assert(offsetof(ufs1_dinode, di_mtimensec) == 28);
static_assert(offsetof(ufs1_dinode, di_ctime) == 32);
static_assert(offsetof(ufs1_dinode, di_ctimensec) == 36);
static_assert(offsetof(ufs1_dinode, di_db) == 40);
static_assert(offsetof(ufs1_dinode, di_ib) == 88);
static_assert(offsetof(ufs1_dinode, di_flags) == 100);
static_assert(offsetof(ufs1_dinode, di_blocks) == 104);
static_assert(offsetof(ufs1_dinode, di_gen) == 108);
static_assert(offsetof(ufs1_dinode, di_uid) == 112);
static_assert(offsetof(ufs1_dinode, di_gid) == 116);
static_assert(offsetof(ufs1_dinode, di_spare) == 120);

struct ufs2_dinode {
    uint16_t di_mode;           // type (0xf000) and permissions
    int16_t di_nlink;           // link count
    uint32_t di_uid;            // owner
    uint32_t di_gid;            // group
    uint32_t di_blksize;        // carried
    uint64_t di_size;           // bytes
    uint64_t di_blocks;         // 512-byte sectors held
    int64_t di_atime;           // access, seconds
    int64_t di_mtime;           // modification, seconds
    int64_t di_ctime;           // change, seconds
    int64_t di_birthtime;       // carried
    int32_t di_mtimensec;       // nanoseconds
    int32_t di_atimensec;       // nanoseconds
    int32_t di_ctimensec;       // nanoseconds
    int32_t di_birthnsec;       // carried
    int32_t di_gen;             // generation
    uint32_t di_kernflags;      // carried
    uint32_t di_flags;          // flags word
    int32_t di_extsize;         // carried: bytes of extended attributes
    int64_t di_extb[2];         // carried: extended-attribute blocks
    int64_t di_db[NDADDR];      // direct blocks (fragment addresses)
    int64_t di_ib[NIADDR];      // single, double, triple indirect
    int64_t di_spare[3];        // carried; di_ckhash lives at byte 244
};
constexpr int DI_CKHASH_OFF = 244;
static_assert(sizeof(ufs2_dinode) == 256);
static_assert(std::is_trivially_copyable_v<ufs2_dinode>);
static_assert(offsetof(ufs2_dinode, di_mode) == 0);
static_assert(offsetof(ufs2_dinode, di_nlink) == 2);
static_assert(offsetof(ufs2_dinode, di_uid) == 4);
static_assert(offsetof(ufs2_dinode, di_gid) == 8);
static_assert(offsetof(ufs2_dinode, di_blksize) == 12);
static_assert(offsetof(ufs2_dinode, di_size) == 16);
static_assert(offsetof(ufs2_dinode, di_blocks) == 24);
static_assert(offsetof(ufs2_dinode, di_atime) == 32);
static_assert(offsetof(ufs2_dinode, di_mtime) == 40);
static_assert(offsetof(ufs2_dinode, di_ctime) == 48);
static_assert(offsetof(ufs2_dinode, di_birthtime) == 56);
static_assert(offsetof(ufs2_dinode, di_mtimensec) == 64);
static_assert(offsetof(ufs2_dinode, di_atimensec) == 68);
static_assert(offsetof(ufs2_dinode, di_ctimensec) == 72);
static_assert(offsetof(ufs2_dinode, di_birthnsec) == 76);
static_assert(offsetof(ufs2_dinode, di_gen) == 80);
static_assert(offsetof(ufs2_dinode, di_kernflags) == 84);
static_assert(offsetof(ufs2_dinode, di_flags) == 88);
static_assert(offsetof(ufs2_dinode, di_extsize) == 92);
static_assert(offsetof(ufs2_dinode, di_extb) == 96);
static_assert(offsetof(ufs2_dinode, di_db) == 112);
static_assert(offsetof(ufs2_dinode, di_ib) == 208);
static_assert(offsetof(ufs2_dinode, di_spare) == 232);

// ---------------------------------------------------------------------------
// Directory record. On disk a record occupies d_reclen bytes; d_ino and
// d_reclen are in the filesystem's byte order there.
struct direct {
    uint32_t d_ino;             // inode number, 0 = free record
    uint16_t d_reclen;          // distance to the next record
    uint8_t d_type;             // file type code (mode >> 12)
    uint8_t d_namlen;           // name length
    char d_name[UFS_MAXNAMLEN + 1];  // name, NUL, padding
};
static_assert(sizeof(direct) == 264);
static_assert(std::is_trivially_copyable_v<direct>);
static_assert(offsetof(direct, d_reclen) == 4);
static_assert(offsetof(direct, d_type) == 6);
static_assert(offsetof(direct, d_namlen) == 7);
static_assert(offsetof(direct, d_name) == 8);

// Smallest record holding a name of n bytes.
constexpr int DIRSIZ(int namlen) { return (namlen + 12) & ~3; }

// ---------------------------------------------------------------------------
// The disk handle.
constexpr int32_t MINE_NAME = 1;   // d_name is a private copy
constexpr int32_t MINE_WRITE = 2;  // the handle writes (its descriptor is open read-write)
constexpr int32_t MINE_BORROWED = 4;  // d_fd belongs to the caller: closing leaves it open

struct uufsd {
    const char *d_name;         // device path
    int32_t d_ufs;              // 0 unknown, 1 UFS1, 2 UFS2
    int32_t d_fd;               // descriptor
    int64_t d_bsize;            // device block size
    int64_t d_sblock;           // superblock location, device blocks
    char *d_inoblock;           // cached inode block (host order) or null
    uint64_t d_inomin;          // first inode of the cached block
    uint64_t d_inomax;          // one past the last inode of the cached block
    union alignas(64) {         // d_sbunion
        struct fs d_fs;         // superblock, host byte order
        char d_sb[MAXBSIZE];
    };
    union alignas(64) {         // d_cgunion
        struct cg d_cg;         // cgread1/cgwrite1 buffer, host-order header
        char d_buf[MAXBSIZE];
    };
    int32_t d_ccg;              // next group cgread reads
    int32_t d_lcg;              // last group read
    const char *d_error;        // last error text
    int32_t d_mine;             // MINE_* bits
    time_t now;                 // when non-zero, used as the current time
    int32_t d_is_BE;            // filesystem in the other (big-endian) byte order
    int32_t d_ffsv2ea;          // the device's magic is FS_UFS2EA_MAGIC (d_fs says FS_UFS2_MAGIC)
    // The 128 bytes of the superblock's pointer area as read from the device;
    // sbwrite puts them back so that no process address reaches the disk.
    unsigned char d_sbptrs[FS_PTRAREA_LEN];
    // The clean-flag protocol of a read-write mount: whether the filesystem
    // was clean when it was opened, and whether this handle has already
    // written the superblock that marks it in use (fs_clean 0).
    int8_t d_was_clean;
    int8_t d_marked_unclean;
    // Set by the allocators when a group could not be read or written
    // during the current search: a search that then finds nothing failed
    // for the device, not for want of space.
    int8_t d_alloc_ioerr;
    // Bytes the device holds (the image file's size, or the block device's),
    // 0 when unknown; for a handle on a partition, the bytes of the partition
    // that the device holds. No transfer reaches past it.
    uint64_t d_devsize;
    // Groups whose check-hash failure was already reported (fs_ncg bytes,
    // malloc'd on first use, freed by ufs_disk_close), or null.
    uint8_t *d_cg_reported;
    // Which opening of a device this handle holds: every successful
    // ufs_disk_fillout_blank (of any handle) takes the next number, so that
    // memory kept about one opening is never taken for another's.
    uint64_t d_opening;
    // Why a by-name handle could not open its device read-write (its first
    // write then fails with it), or 0.
    int32_t d_rw_errno;
    // The primary superblock as this handle last read or wrote it on the
    // device (device byte order), when d_sbseen_valid: a different one read
    // back means that another writer has been there.
    int8_t d_sbseen_valid;
    // Set once another writer was seen: every later write fails with EROFS.
    int8_t d_foreign;
    alignas(64) unsigned char d_sbseen[SBLOCKSIZE];
    // Which write of the last sbwrite failed: SBFAIL_NONE, SBFAIL_PRIMARY,
    // or the cylinder group whose copy failed (the later ones were not
    // written; the primary was).
    int32_t d_sbfail;
    // The standard superblock places (65536, 8192, 0, 262144: bits 0 to 3)
    // that the last sbread could not read and went past.
    int32_t d_sbunread;
    // Byte offset on the device of the filesystem's byte 0 (a partition's
    // start; 0 for a bare filesystem). Every transfer adds it, and only
    // ufs_disk_offset does.
    uint64_t d_offset;
};
constexpr int32_t SBFAIL_NONE = -2, SBFAIL_PRIMARY = -1;
using uufsd_t = uufsd;

// The one descriptor on a device or image for a whole run (ufs_device_open),
// and the locks it holds (ufs_device_hold).
constexpr int UFS_DEV_RW = 1;    // open read-write; a block device also O_EXCL
constexpr int UFS_DEV_EXCL = 2;  // claim a block device exclusively even read-only
// Plain data (records holding it are zero-filled): ufs_device_open sets
// every field.
constexpr size_t UFS_DEV_PATHLEN = 4096;
struct ufs_device {
    int fd;                  // the device or image, or -1
    bool rw;                 // fd is open read-write
    bool blk;                // a block device
    bool busy;               // a read-only open found the block device claimed elsewhere
    dev_t rdev;              // the block device's number
    char path[UFS_DEV_PATHLEN];  // the resolved path that was opened
    int hold_fd;             // a loop device's backing file, open for its lock, or -1
    uint64_t hold_off, hold_len;  // the locked byte range of it (len 0: to the end)
    // The part of the device the run uses (ufs_device_window): its first
    // byte and length (len 0: the whole device). The locks cover just it.
    uint64_t win_off, win_len;
};
static_assert(std::is_trivially_copyable_v<ufs_device>);

// ---------------------------------------------------------------------------
// Address helpers (all 64-bit).
inline ufs2_daddr_t fsbtodb(const fs *f, ufs2_daddr_t frag) { return frag << f->fs_fsbtodb; }
inline ufs2_daddr_t cg_start(const fs *f, int64_t c) {
    ufs2_daddr_t base = c * (int64_t)f->fs_fpg;
    if (f->fs_magic != FS_UFS2_MAGIC)
        base += (int64_t)f->fs_old_cgoffset * (c & ~(int64_t)f->fs_old_cgmask);
    return base;
}
inline ufs2_daddr_t cgtod(const fs *f, int64_t c) { return cg_start(f, c) + f->fs_cblkno; }
inline int64_t ino_to_cg(const fs *f, ino_t ino) { return (int64_t)(ino / (uint64_t)f->fs_ipg); }
// Fragment address of the inode block holding ino.
inline ufs2_daddr_t ino_to_fsba(const fs *f, ino_t ino) {
    int64_t c = ino_to_cg(f, ino);
    return cg_start(f, c) + f->fs_iblkno +
           ((ufs2_daddr_t)((ino % (uint64_t)f->fs_ipg) / (uint64_t)f->fs_inopb) << f->fs_fragshift);
}
// Rounding to whole fragments: (x + fs_qfmask) & fs_fmask, in 64 bits.
inline int64_t fragroundup(const fs *f, int64_t x) { return (x + f->fs_qfmask) & (int64_t)f->fs_fmask; }

// Byte-order helpers.
inline uint16_t bswap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }
template <typename T> inline void swap_in_place(T &v) {
    if constexpr (sizeof(T) == 2) v = (T)bswap16((uint16_t)v);
    else if constexpr (sizeof(T) == 4) v = (T)bswap32((uint32_t)v);
    else if constexpr (sizeof(T) == 8) v = (T)bswap64((uint64_t)v);
}

// ---------------------------------------------------------------------------
// type.cpp: the disk handle
[[nodiscard]] int ufs_disk_fillout(uufsd *disk, const char *name);
[[nodiscard]] int ufs_disk_fillout_blank(uufsd *disk, const char *name);
// The same on a descriptor the caller opened and keeps (ufs_device_open):
// the handle borrows it, never reopens anything, and writes only when it is
// open read-write. `name` is kept as it is (for messages) and must outlive
// the handle.
[[nodiscard]] int ufs_disk_fillout_fd(uufsd *disk, int fd, const char *name);
int ufs_disk_fillout_blank_fd(uufsd *disk, int fd, const char *name);
// The same on the device's descriptor, limited to its window (a
// partition): byte 0 of the filesystem is the window's first byte, and no
// transfer leaves the window.
[[nodiscard]] int ufs_disk_fillout_dev(uufsd *disk, const ufs_device *dev, const char *name);
int ufs_disk_fillout_blank_dev(uufsd *disk, const ufs_device *dev, const char *name);
// Limits a blank handle to [off, off + len) of its device (len 0: to the
// device's end). EINVAL for an offset that is no multiple of 512, or a window
// that starts past the device's end.
[[nodiscard]] int ufs_disk_window(uufsd *disk, uint64_t off, uint64_t len);
// For a handle on a part of its device (a partition, an offset): the window
// then ends where the filesystem that sbread found ends, when that is
// sooner, so that nothing past the filesystem (a neighbouring partition) is
// ever written through it, whatever the superblock's claims lead to later.
void ufs_disk_window_fs(uufsd *disk);
// Bytes of the device the handle reaches (its window), -1 when unknown.
int64_t ufs_disk_end(const uufsd *disk);
int ufs_disk_close(uufsd *disk);
// Current time for the handlers: disk->now when non-zero, else time().
time_t ufs_now(const uufsd *disk);

// device.cpp: the run's descriptor and its locks
// Opens `name` once (resolved once, then O_NOFOLLOW|O_CLOEXEC; `mode` of
// UFS_DEV_*). Returns 0, or the errno of the failed open (EROFS also for a
// block device that is read-only, EBUSY for one claimed elsewhere).
[[nodiscard]] int ufs_device_open(ufs_device *dev, const char *name, int mode);
// Locks what the descriptor reaches, exclusively for a writer, shared for a
// reader: the device node or image itself, and for a loop device (or a
// partition of one) its backing file's byte range. Returns 0; EBUSY when
// another holder is there, with `what` naming the file it holds; or the
// errno of a lock that cannot be taken (`what` names the file).
[[nodiscard]] int ufs_device_hold(ufs_device *dev, bool exclusive, std::string *what);
// Limits the run to [off, off + len) of the device (before ufs_device_hold):
// the locks then cover only that range, so that two runs on two partitions
// of one image do not meet, and two on the same one do.
void ufs_device_window(ufs_device *dev, uint64_t off, uint64_t len);
// Whether a writer holds a lock on what `dev` reaches (or the block device
// is claimed exclusively elsewhere).
bool ufs_device_writer_present(const ufs_device *dev);
void ufs_device_close(ufs_device *dev);
// The path a device name stands for: the name, "/dev/" + a relative name
// that does not exist, or the special device of the fstab entry mounted at
// it. 0, or -1 for a directory that names no filesystem.
[[nodiscard]] int ufs_disk_resolve(const char *name, std::string *path);
// Reads the primary superblock back from the device, past any cache
// (O_DIRECT where the device allows it), and compares it byte for byte with
// what this handle last read or wrote there. 0 the same (or nothing to
// compare yet), 1 different: another writer has been there; -1 it cannot be
// read (errno set).
[[nodiscard]] int ufs_sb_readback(uufsd *disk);
[[nodiscard]] int ufs_disk_write(uufsd *disk);
// The reasons tarvik and tarvik-fsck both give for a device they cannot
// use: a UFS1 filesystem in the other byte order (the magic number stands
// swapped where a UFS1 superblock lives), and a device shorter than its
// filesystem.
constexpr const char *UFS_TEXT_UFS1_BE = "UFS1 big-endian filesystems are not supported";
bool ufs_is_ufs1_be(int fd, uint64_t off = 0);
std::string ufs_truncated_text(uint64_t dev_bytes, uint64_t fs_bytes);

// log.cpp: the layer's trace, error and log lines
// Trace and error lines on standard error ("libufs in %s..."). Trace lines
// are skipped while standard error is /dev/null, which is probed once and
// again after libufs_trace_probe (call it when standard error may have been
// redirected, as by a daemon's detaching); error lines always print.
void libufs_trace(const char *op);
void libufs_trace_probe();
// Off: no trace lines at all, wherever standard error points.
void libufs_trace_show(bool on);
// While hushed (calls nest: true, then false), neither trace nor error lines
// print; d_error is still set.
void libufs_errors_hush(bool on);
void libufs_error(uufsd *disk, const char *op, const char *text);
// Lines for the program's log, not traces: standard error (descriptor 2,
// whatever the stdio stream points at), and syslog once
// libufs_log_to_syslog(true) (a daemon in the background). Prefixed with the
// program's name.
void libufs_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void libufs_log_to_syslog(bool on);
// The device write failures bwrite logs, one line a second at most: the
// number left out since the last line, and that count said now (at unmount)
// when it is not 0.
void libufs_log_write_failure(const uufsd *disk, int64_t offset, size_t len, int err);
void libufs_log_flush();

// block.cpp: device block transfer (units: device blocks of d_bsize bytes)
ssize_t bread(uufsd *disk, ufs2_daddr_t blockno, void *data, size_t size);
ssize_t bwrite(uufsd *disk, ufs2_daddr_t blockno, const void *data, size_t size);
int blkread(uufsd *disk, ufs2_daddr_t blockno, void *data, size_t size);
int blkwrite(uufsd *disk, ufs2_daddr_t blockno, const void *data, size_t size);
extern uint64_t libufs_read_count;  // preads issued by bread (observed by tests)

// The device-transfer seam (a test I/O manager): when libufs_io_tap is set,
// bread and bwrite ask it about every transfer before touching the device.
// `before` returns UFS_IO_PASS to go ahead, UFS_IO_FAIL to fail the transfer
// with EIO, UFS_IO_LOST to report a write done that never reaches the
// device, or a byte count below `size` for a short transfer. Null in the
// real program: one pointer test per transfer.
constexpr ssize_t UFS_IO_PASS = -2;
constexpr ssize_t UFS_IO_FAIL = -1;
constexpr ssize_t UFS_IO_LOST = 0;
struct ufs_io_tap {
    ssize_t (*before)(void *arg, const uufsd *disk, int write, ufs2_daddr_t blockno, const void *data,
                      size_t size);
    void *arg;
};
extern ufs_io_tap *libufs_io_tap;

// partition.cpp: partition tables and disk labels of a whole disk
// One partition as its table names it: "1".."128" for GPT and MBR entries
// (5 on for logical ones), slice number and letter ("1a") for a disk label
// inside a slice or GPT entry, the letter alone for a label of the whole
// disk. Offsets are bytes from the device's start; every listed partition
// lies on the device.
struct ufs_part {
    std::string name;
    std::string scheme;     // "gpt", "mbr", "bsd" or "vtoc"
    std::string type;       // the entry's type in words ("freebsd-ufs", "0xa5 FreeBSD", "4.2BSD")
    uint64_t off = 0, len = 0;
    bool ufs = false;        // its type says it holds a UFS filesystem
    bool container = false;  // holds a disk label, whose partitions follow it
    std::string overlap;     // the UFS partition it shares bytes with, or ""
};
struct ufs_ptable {
    std::string scheme;              // "" (none), "gpt", "mbr", "bsd" or "vtoc"
    std::vector<ufs_part> parts;     // in table order, labels after their slice
    std::vector<std::string> notes;  // what was damaged or out of bounds, and left out
};
// Reads `len` bytes at byte `off` of the device; false when it cannot.
using ufs_part_read_fn = std::function<bool(uint64_t off, void *buf, size_t len)>;
// Reads the tables of a device of `devsize` bytes. 0 (the scheme is ""
// when there is none), or ENOMEM.
[[nodiscard]] int ufs_ptable_read(const ufs_part_read_fn &rd, uint64_t devsize, ufs_ptable *out);
[[nodiscard]] int ufs_ptable_read_fd(int fd, uint64_t devsize, ufs_ptable *out);
const ufs_part *ufs_ptable_find(const ufs_ptable &t, const std::string &name);
// "GPT", "MBR", "BSD disk label", "Sun VTOC label", "no partition table".
const char *ufs_ptable_scheme_name(const std::string &scheme);
// The filesystem's byte order ("little-endian", "big-endian"), as listings
// name it beside ufs_format_name.
const char *ufs_sb_byte_order_name(const uufsd *disk);
// Probes [off, off + len) of `fd` (len 0: to the end) for a superblock: 0 with
// *what "UFS2 little-endian, volume \"name\"", or ENOENT with *what saying
// what was found instead; ENOMEM.
int ufs_part_probe(int fd, uint64_t off, uint64_t len, std::string *what);
// What `tarvik -l` prints for the device: the scheme, a header, one line per
// partition (the UFS ones probed), and a line per note.
std::string ufs_ptable_listing(int fd, uint64_t devsize, const char *device);
// The part of the device a run uses. With `part` (a name, or null/""), that
// partition; without, the whole device when a filesystem starts there,
// else the one UFS partition its table holds (out->notice then says which).
// 0, out->chosen telling whether a partition was chosen; else *why holds
// the message (the candidates listed where there are several) and the
// status is ENOENT (no such partition, no UFS partition), EINVAL (a
// partition that cannot be mounted: a label's container, overlapping
// another), EEXIST (several candidates) or ENOMEM.
struct ufs_part_choice {
    uint64_t off = 0, len = 0;
    std::string name;
    bool chosen = false;
    std::string notice;
};
int ufs_part_select(int fd, uint64_t devsize, const char *device, const char *part, ufs_part_choice *out,
                    std::string *why);
// Bytes an open device or image holds, 0 when it cannot tell.
uint64_t ufs_fd_bytes(int fd);

// window.cpp: the handle's window on its device
// The device byte offset of `size` bytes at device block `blockno`, the
// handle's window added: the one place every transfer gets it. 0; -1 when it
// cannot be represented (negative or absurd); 1 when the transfer would
// reach past the window's end (nothing is transferred then).
[[nodiscard]] int ufs_disk_offset(const uufsd *disk, ufs2_daddr_t blockno, size_t size, off_t *off);

// sblock.cpp: superblock search, conversion and write-back
[[nodiscard]] int sbread(uufsd *disk);
// A superblock copy (a group's, say) at byte offset `off` read into the
// handle as sbread reads the primary, whatever place its fs_sblockloc names;
// d_sblock then names the copy. 0, or -1 with d_error set.
[[nodiscard]] int sbread_copy(uufsd *disk, int64_t off);
int sbwrite(uufsd *disk, int all);
void sbswapen(fs *f);
// The magic number the device holds, in host order: FS_UFS2EA_MAGIC on an
// FFSv2ea filesystem, else d_fs.fs_magic.
int32_t ufs_sb_magic(const uufsd *disk);
// What a magic number read from a superblock in host order or swapped says:
// 1 UFS1, 2 UFS2 (*ea set for FFSv2ea, *swapped for the other byte order),
// 0 none. Out-parameters may be null.
int ufs_magic_kind(int32_t raw_magic, bool *swapped, bool *ea);
// "UFS1", "UFS2" or "UFS2 (FFSv2ea)": the format a handle's superblock names.
const char *ufs_format_name(const uufsd *disk);
// 0 when every superblock field that sizes an allocation, an array or an
// address is what the geometry implies and the summary area lies clear of
// all metadata; else -1 with *why (when not null) saying what is wrong.
[[nodiscard]] int ufs_check_geometry(const fs *f, const char **why);
// The summary area (csum records: 32-bit words only) in or out of host
// order, `bytes` bytes of it.
void csumswapen(void *area, size_t bytes);
// The same between the filesystem's byte order and host order, whichever
// the filesystem keeps: after reading the area, before writing it.
void ufs_csum_to_host(const uufsd *disk, void *area, size_t bytes);
void ufs_csum_to_disk(const uufsd *disk, void *area, size_t bytes);
// Group c's record of an area as the device keeps it (no alignment needed).
csum ufs_csum_get(const uufsd *disk, const void *area, size_t c);

// extattr.cpp: the records of a UFS2 inode's extended-attribute area
// (format described there).
constexpr uint8_t EXTATTR_NAMESPACE_USER = 1;
constexpr uint8_t EXTATTR_NAMESPACE_SYSTEM = 2;
struct ufs_extattr {
    uint8_t ns;
    std::string name;
    std::vector<uint8_t> value;
};
// The records of `len` bytes of area (in the filesystem's byte order, swapped
// when `swap`); false, with *why saying what is wrong, for a damaged area.
bool ufs_extattr_parse(const uint8_t *area, size_t len, bool swap, std::vector<ufs_extattr> *out, std::string *why);
std::vector<uint8_t> ufs_extattr_encode(const std::vector<ufs_extattr> &attrs, bool swap);
// Bytes one record with these name and value lengths takes in the area.
size_t ufs_extattr_record_size(size_t namelen, size_t valuelen);
// A POSIX.1e ACL as one attribute's content keeps it (format in
// extattr.cpp): its entries as stored, in host order. decode: false when the
// count is over UFS_ACL_MAX or runs past `len` bytes. encode: UFS_ACL_SIZE
// bytes; false (nothing written) for more than UFS_ACL_MAX entries.
constexpr int UFS_ACL_MAX = 32;
constexpr size_t UFS_ACL_SIZE = 4 + UFS_ACL_MAX * 12;
struct ufs_acl_entry {
    uint32_t tag, id, perm;
};
bool ufs_acl_decode(const uint8_t *rec, size_t len, bool swap, std::vector<ufs_acl_entry> *out);
bool ufs_acl_encode(const std::vector<ufs_acl_entry> &entries, bool swap, std::vector<uint8_t> *rec);

// direct.cpp: directory records between the device's byte order and host order
// Whether the record at `off` of a buffer of n bytes may be followed: its
// header lies inside the buffer, its length (host order) is a multiple of 4,
// at least a header long, and stays inside its DIRBLKSIZ chunk and the
// buffer, and its name fits in it.
bool ufs_dir_record_ok(int64_t off, int64_t n, uint32_t reclen, uint8_t namlen);
// Converts the two wide fields of one record header (d_ino, d_reclen).
void ufs_dir_swap_header(direct *d);
// Directory blocks are converted whole at the edge: the records of n bytes
// of a block between the filesystem's byte order and host order (to_host:
// buf holds disk order). Returns the bytes converted: conversion stops at
// the first damaged record, which stays as it was.
int64_t dirblockswapen(char *buf, int64_t n, bool to_host);
// The fields of one record left where it lies, in the filesystem's byte
// order (`rec` needs no alignment). The old directory format (no d_type)
// keeps a 16-bit d_namlen at byte 6.
uint32_t ufs_dir_get_ino(const uufsd *disk, const void *rec);
void ufs_dir_set_ino(const uufsd *disk, void *rec, uint32_t ino);
uint16_t ufs_dir_get_reclen(const uufsd *disk, const void *rec);
void ufs_dir_set_reclen(const uufsd *disk, void *rec, uint16_t reclen);
uint16_t ufs_dir_get_old_namlen(const uufsd *disk, const void *rec);
void ufs_dir_set_old_namlen(const uufsd *disk, void *rec, uint16_t namlen);

// indirect.cpp: indirect blocks between the device's form and memory's
// Entry i of a block in the device's form (32-bit on UFS1, the filesystem's
// byte order); `raw` needs no alignment.
int64_t ufs_indir_get(const uufsd *disk, const void *raw, int i);
void ufs_indir_put(const uufsd *disk, void *raw, int i, int64_t v);
// In memory: fs_nindir host-order 64-bit entries. `entries` holds the block
// as read (fs_bsize bytes at its front) and is converted in place; it must
// have room for fs_nindir 8-byte entries.
void ufs_indir_decode(const uufsd *disk, ufs2_daddr_t *entries);
// The block as the device keeps it, fs_bsize bytes into `raw`.
void ufs_indir_encode(const uufsd *disk, const ufs2_daddr_t *entries, char *raw);
// Swaps each whole 8-byte word of `size` bytes; an odd tail is left alone.
void addrblockswapen(char *buf, int size);

// Bit maps of a cylinder group (inode, free-fragment and cluster maps): bit i
// is bit i % 8 of byte i / 8. The caller keeps i inside the map.
inline bool ufs_isset(const uint8_t *map, int64_t i) { return (map[i / 8] >> (i % 8)) & 1; }
inline bool ufs_isclr(const uint8_t *map, int64_t i) { return !ufs_isset(map, i); }
inline void ufs_setbit(uint8_t *map, int64_t i) { map[i / 8] |= (uint8_t)(1u << (i % 8)); }
inline void ufs_clrbit(uint8_t *map, int64_t i) { map[i / 8] &= (uint8_t) ~(1u << (i % 8)); }
inline void ufs_putbit(uint8_t *map, int64_t i, bool on) { on ? ufs_setbit(map, i) : ufs_clrbit(map, i); }
// Free/used bits of the block whose first group fragment is b (a multiple
// of fs_frag, which must be 1, 2, 4 or 8), fragment b in bit 0.
inline int ffs_fragpattern(const fs *f, const uint8_t *map, int64_t b) {
    return (map[b / 8] >> (b % 8)) & (0xff >> (8 - f->fs_frag));
}
// bitmap.cpp: block h of a free-fragment map as a whole. isblock: all its
// fragments free; isfreeblock: none free (all in use, so releasable as a
// block). With an fs_frag that is no valid layout both answer 0 and the
// changes leave the map alone.
int ffs_isblock(const fs *f, const uint8_t *cp, int32_t h);
int ffs_isfreeblock(const fs *f, const uint8_t *cp, int32_t h);
void ffs_clrblock(const fs *f, uint8_t *cp, int32_t h);
void ffs_setblock(const fs *f, uint8_t *cp, int32_t h);

// cgroup.cpp: cylinder-group blocks
void cgswapen(cg *cgp);
// Header plus cluster-count table, in and out of host order; the table is
// bounds-checked against fs_cgsize. `cg_swap_in` expects a disk-order block,
// `cg_swap_out` a host-order one.
void cg_swap_in(const fs *f, cg *cgp);
void cg_swap_out(const fs *f, cg *cgp);
int cgread(uufsd *disk);
int cgread1(uufsd *disk, int c);
int cgwrite1(uufsd *disk, int c);

// inode.cpp: on-disk inodes and the one-block inode cache
int getino(uufsd *disk, void **dino, ino_t inode, int *mode);
void ufs1inoswapen(ufs1_dinode *d);
void ufs2inoswapen(ufs2_dinode *d);
// The cached inode block in (to_host) or out of host order. The pointer
// area of a fast symbolic link holds bytes and is left as it is.
void inoblockswapen(uufsd *disk, bool to_host);
// Longest in-inode symbolic-link target plus one: fs_maxsymlinklen, capped
// by what the inode's pointer area holds (0 when the filesystem keeps none).
size_t ufs_max_symlinklen(const fs *f);
// Whether an inode is a symbolic link whose target lives in its pointer area.
bool ufs_is_fast_symlink(const fs *f, uint16_t mode, uint64_t size, uint64_t blocks);
// Whether a UFS2 inode slot in host order (as the inode cache holds it)
// carries a valid check-hash; true when the filesystem keeps none.
bool ufs_inode_host_ckhash_ok(const uufsd *disk, const void *ufs2_dinode_host);

// dinode.cpp: the inode view, an inode slot of either format in the UFS2
// layout and back (both host order), for the driver's in-core copy and the
// checker alike. UFS1 fields are widened as the driver reads them:
// di_blocks zero-extended (a count of sectors, never negative), times as
// unsigned 32-bit seconds, block addresses sign-extended.
// The whole of d2 is written; a fast symbolic link's target bytes are
// copied as they are.
void ufs_dinode_widen(const fs *f, const ufs1_dinode *d1, ufs2_dinode *d2);
// Only the fields UFS1 has are stored; d1's other words stay as they were.
void ufs_dinode_narrow(const fs *f, const ufs2_dinode *d2, ufs1_dinode *d1);
// The slot of a `ufs` (1 or 2) filesystem, in host order, as a view: UFS1
// widened, UFS2 copied whole.
void ufs_dinode_load(const fs *f, int ufs, const void *slot, ufs2_dinode *view);
// The view back into its slot: UFS1 narrowed (the slot keeps its other
// words), UFS2 copied whole.
void ufs_dinode_store(const fs *f, int ufs, const ufs2_dinode *view, void *slot);
// A view's pointer area turned between its two readings: block addresses
// (host order, as a slot whose area holds addresses is viewed) and the
// bytes of a short symbolic link's target as they lie on the device (as a
// fast link's area is viewed and stored, unturned). For an inode whose
// reading changes between load and store, as when a link that held
// sectors is given none: `to_bytes` turns addresses into bytes, else
// bytes into addresses.
void ufs_dinode_ptr_area(const uufsd *disk, ufs2_dinode *view, bool to_bytes);

// ckhash.cpp: FreeBSD metadata check-hashes (CRC-32C without final inversion)
uint32_t ffs_calc_crc32c(uint32_t crc, const void *buf, size_t size);
// Whether the filesystem keeps the given CK_* hash.
bool ufs_keeps_ckhash(const fs *f, int32_t which);
// Stamp the check-hash into an image already in the filesystem's byte order.
void ufs_cg_ckhash_stamp(const uufsd *disk, void *cg_disk_image);
void ufs_inode_ckhash_stamp(const uufsd *disk, void *ufs2_dinode_disk_image);
void ufs_sb_ckhash_stamp(const uufsd *disk, void *sb_disk_image);
// Whether a stored hash verifies (true too when the filesystem keeps none,
// and for an unused inode, which carries none).
bool ufs_cg_ckhash_ok(const uufsd *disk, const void *cg_disk_image);
bool ufs_inode_ckhash_ok(const uufsd *disk, const void *ufs2_dinode_disk_image);
// Whether the hash stored at `off` of `len` bytes of an image in the
// filesystem's byte order is the hash of those bytes (the word at `off`
// taken as zero). The caller checks that off + 4 <= len.
bool ufs_ckhash_matches(const uufsd *disk, const void *image, size_t off, size_t len);
// The same hash in host order, and the one stored at `off` in host order:
// the two values a report of a wrong hash names.
uint32_t ufs_ckhash_compute(const void *image, size_t off, size_t len);
uint32_t ufs_ckhash_stored(const uufsd *disk, const void *image, size_t off);

// sbstate.cpp: what the superblock says about the filesystem's state, for
// the decision whether it may be written. Each SB_* bit names one condition.
// Whether the superblock as sbread found it carries a valid check-hash
// (true when the filesystem keeps none); meaningful until the in-memory copy
// is changed.
bool ufs_sb_ckhash_ok(const uufsd *disk);
constexpr uint32_t SB_UNCLEAN = 0x001;         // not unmounted cleanly
constexpr uint32_t SB_NEEDSFSCK = 0x002;       // marked as needing a check
constexpr uint32_t SB_GJOURNAL = 0x004;        // gjournal
constexpr uint32_t SB_SNAPSHOT = 0x008;        // live snapshots
constexpr uint32_t SB_WAPBL = 0x010;           // a NetBSD WAPBL log
constexpr uint32_t SB_UNKNOWN_FLAGS = 0x020;   // fs_flags bits neither BSD defines
constexpr uint32_t SB_UNKNOWN_CKHASH = 0x040;  // check-hash kinds beyond the three known
constexpr uint32_t SB_BAD_SBHASH = 0x080;      // the superblock's check-hash is wrong
constexpr uint32_t SB_SUJ = 0x100;             // soft-updates journal: written normally
// The conditions under which writing is unsafe.
constexpr uint32_t SB_REFUSE_WRITE = 0x0ff;
// fs_flags bits (FreeBSD and NetBSD; the same word, some bits shared).
constexpr int32_t FS_UNCLEAN = 0x1;
constexpr int32_t FS_DOSOFTDEP = 0x2;
constexpr int32_t FS_NEEDSFSCK = 0x4;
constexpr int32_t FS_SUJ = 0x8;
constexpr int32_t FS_ACLS = 0x10;
constexpr int32_t FS_GJOURNAL = 0x40;
constexpr int32_t FS_NETBSD_WAPBL = 0x100;  // FreeBSD: NFSv4 ACLs
constexpr int32_t FS_KNOWN_FLAGS = 0xfff;
// Offset of the in-memory pointer fs_si inside the pointer area.
constexpr int FS_SI_OFF = 736;
// The SB_* conditions the superblock read by sbread shows.
uint32_t ufs_sb_state(const uufsd *disk);
// One line naming the condition `bit` (one SB_* bit), without a final stop.
std::string ufs_sb_state_text(const fs *f, uint32_t bit);
// fs_mtime (offset 1208): the time of the last read-write mount or check.
// It lies in the words sbswapen treats as 32-bit, hence the accessors.
int64_t ufs_sb_mtime(const uufsd *disk);
void ufs_sb_set_mtime(uufsd *disk, int64_t t);
