// The two inode layouts side by side: a UFS1 inode widened into the UFS2
// layout (the one the driver holds in core) and narrowed back into its slot.
#include "libufs.h"

#include <cstring>

// UFS1 slot -> UFS2 layout. Times are read as unsigned 32-bit seconds, as
// current BSDs read them (valid until 2106).
void ufs_dinode_widen(const fs *f, const ufs1_dinode *d1, ufs2_dinode *d2) {
    std::memset(d2, 0, sizeof(*d2));
    d2->di_mode = d1->di_mode;
    d2->di_nlink = d1->di_nlink;
    d2->di_uid = d1->di_uid;
    d2->di_gid = d1->di_gid;
    d2->di_size = d1->di_size;
    d2->di_blocks = (uint64_t)(uint32_t)d1->di_blocks;
    d2->di_atime = (int64_t)(uint32_t)d1->di_atime;
    d2->di_mtime = (int64_t)(uint32_t)d1->di_mtime;
    d2->di_ctime = (int64_t)(uint32_t)d1->di_ctime;
    d2->di_atimensec = d1->di_atimensec;
    d2->di_mtimensec = d1->di_mtimensec;
    d2->di_ctimensec = d1->di_ctimensec;
    d2->di_gen = d1->di_gen;
    d2->di_flags = d1->di_flags;
    if (ufs_is_fast_symlink(f, d1->di_mode, d1->di_size, d1->di_blocks != 0)) {
        static_assert(sizeof(d1->di_db) + sizeof(d1->di_ib) == 60);
        std::memcpy(reinterpret_cast<char *>(d2->di_db), d1->di_db, 60);
        return;
    }
    for (int i = 0; i < NDADDR; i++)
        d2->di_db[i] = d1->di_db[i];
    for (int i = 0; i < NIADDR; i++)
        d2->di_ib[i] = d1->di_ib[i];
}

// UFS2 layout -> UFS1 slot. Only the fields that UFS1 has and the in-core
// inode owns are stored; the slot keeps its oldids and spare words. Times
// are stored as the unsigned 32-bit seconds they are read as:
// one outside 1970..2106-02-07 06:28:15 UTC is clamped to the nearest end
// of that range rather than wrapped to an unrelated time.
void ufs_dinode_narrow(const fs *f, const ufs2_dinode *d2, ufs1_dinode *d1) {
    auto narrow_time = [](int64_t t) -> int32_t {
        if (t < 0)
            return 0;
        if (t > (int64_t)UINT32_MAX)
            return (int32_t)UINT32_MAX;
        return (int32_t)(uint32_t)t;
    };
    d1->di_mode = d2->di_mode;
    d1->di_nlink = d2->di_nlink;
    d1->di_size = d2->di_size;
    d1->di_atime = narrow_time(d2->di_atime);
    d1->di_mtime = narrow_time(d2->di_mtime);
    d1->di_ctime = narrow_time(d2->di_ctime);
    d1->di_atimensec = d2->di_atimensec;
    d1->di_mtimensec = d2->di_mtimensec;
    d1->di_ctimensec = d2->di_ctimensec;
    if (ufs_is_fast_symlink(f, d2->di_mode, d2->di_size, d2->di_blocks)) {
        std::memcpy(d1->di_db, reinterpret_cast<const char *>(d2->di_db), 60);
    } else {
        for (int i = 0; i < NDADDR; i++)
            d1->di_db[i] = (int32_t)d2->di_db[i];
        for (int i = 0; i < NIADDR; i++)
            d1->di_ib[i] = (int32_t)d2->di_ib[i];
    }
    d1->di_flags = d2->di_flags;
    d1->di_blocks = (int32_t)d2->di_blocks;
    d1->di_gen = d2->di_gen;
    d1->di_uid = d2->di_uid;
    d1->di_gid = d2->di_gid;
}
