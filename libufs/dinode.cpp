// The inode view: the two inode layouts side by side, a UFS1 inode widened
// into the UFS2 layout (the one the driver holds in core and the checker
// reads) and narrowed back into its slot.
#include "libufs.h"

#include <cstddef>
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

void ufs_dinode_load(const fs *f, int ufs, const void *slot, ufs2_dinode *view) {
    if (ufs == 1)
        ufs_dinode_widen(f, static_cast<const ufs1_dinode *>(slot), view);
    else
        std::memcpy(view, slot, sizeof(*view));
}

void ufs_dinode_store(const fs *f, int ufs, const ufs2_dinode *view, void *slot) {
    if (ufs == 1)
        ufs_dinode_narrow(f, view, static_cast<ufs1_dinode *>(slot));
    else
        std::memcpy(slot, view, sizeof(*view));
}

void ufs_dinode_ptr_area(const uufsd *disk, ufs2_dinode *view, bool to_bytes) {
    constexpr int NPTR = NDADDR + NIADDR;
    static_assert(offsetof(ufs2_dinode, di_ib) == offsetof(ufs2_dinode, di_db) + NDADDR * sizeof(int64_t));
    // The fifteen addresses, di_db then di_ib, as one array of words.
    unsigned char *area = reinterpret_cast<unsigned char *>(view) + offsetof(ufs2_dinode, di_db);
    int64_t ptrs[NPTR];
    std::memcpy(ptrs, area, sizeof ptrs);
    if (disk->d_ufs != 1) {
        // The same fifteen words either way; only their byte order differs.
        if (disk->d_is_BE)
            for (int64_t &p : ptrs)
                swap_in_place(p);
        std::memcpy(area, ptrs, sizeof ptrs);
        return;
    }
    int32_t w[NPTR];
    if (to_bytes) {
        for (int i = 0; i < NPTR; i++) {
            w[i] = (int32_t)ptrs[i];
            if (disk->d_is_BE)
                swap_in_place(w[i]);
        }
        std::memset(ptrs, 0, sizeof ptrs);
        std::memcpy(ptrs, w, sizeof w);
    } else {
        std::memcpy(w, ptrs, sizeof w);
        for (int i = 0; i < NPTR; i++) {
            if (disk->d_is_BE)
                swap_in_place(w[i]);
            ptrs[i] = w[i];
        }
    }
    std::memcpy(area, ptrs, sizeof ptrs);
}
