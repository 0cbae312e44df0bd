// The fuzz targets' mutator: most of a small image is file data that no
// handler looks into, so three mutations in four are aimed at the metadata
// the superblock locates (the superblock itself, group blocks, the first
// inodes of a group, the first fragments of group 0's data area, where the
// root directory and the first files lie); the rest are libFuzzer's own, over
// the whole input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "libufs.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

// The superblock of the input in host order, and where it lies; false when
// there is none or its sizes are unusable for aiming.
bool mutator_superblock(const uint8_t *data, size_t size, fs *f, uint64_t *at) {
    for (uint64_t off : {65536u, 8192u}) {  // where UFS2 and UFS1 keep it
        if (off + sizeof(fs) > size)
            continue;
        std::memcpy(f, data + off, sizeof(fs));
        if (f->fs_magic == FS_UFS2_MAGIC_SWAPPED)
            sbswapen(f);
        if (f->fs_magic != FS_UFS1_MAGIC && f->fs_magic != FS_UFS2_MAGIC)
            continue;
        const bool pow2 = f->fs_fsize >= 512 && f->fs_fsize <= 65536 && (f->fs_fsize & (f->fs_fsize - 1)) == 0;
        if (!pow2 || f->fs_ncg < 1 || f->fs_fpg < 1 || f->fs_bsize < f->fs_fsize || f->fs_bsize > 65536)
            return false;
        *at = off;
        return true;
    }
    return false;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    fs f;
    uint64_t sb = 0;
    if (size == 0 || rng() % 4 == 0 || !mutator_superblock(data, size, &f, &sb))
        return LLVMFuzzerMutate(data, size, max_size);
    const int64_t fsize = f.fs_fsize;
    const int64_t isize = f.fs_magic == FS_UFS1_MAGIC ? (int64_t)sizeof(ufs1_dinode) : (int64_t)sizeof(ufs2_dinode);
    const int64_t c = rng() % 4 == 0 ? (int64_t)(rng() % std::min(f.fs_ncg, 64)) : 0;
    int64_t off = 0, len = 0;
    switch (rng() % 8) {
    case 0:
        off = (int64_t)sb;
        len = (int64_t)sizeof(fs);
        break;
    case 1:
    case 2:
        off = cgtod(&f, c) * fsize;
        len = std::clamp<int64_t>(f.fs_cgsize, 1, f.fs_bsize);
        break;
    case 3:
    case 4:
    case 5:
        off = (cg_start(&f, c) + f.fs_iblkno) * fsize + (int64_t)(rng() % 64) * isize;
        len = 2 * isize;
        break;
    default:
        off = (cg_start(&f, 0) + f.fs_dblkno) * fsize + (int64_t)(rng() % 32) * fsize;
        len = fsize;
        break;
    }
    if (off < 0 || len < 1 || (uint64_t)off >= size)
        return LLVMFuzzerMutate(data, size, max_size);
    len = std::min<int64_t>(len, (int64_t)size - off);
    // In place, the image keeps its size: a shorter result leaves the
    // window's tail as it was.
    (void)LLVMFuzzerMutate(data + off, (size_t)len, (size_t)len);
    return size;
}
