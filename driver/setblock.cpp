// Block map update: records (or clears) the fragment address of one logical
// block of a file, creating the indirect blocks of the single, double and
// triple trees on the way. The only place that changes a file's block map.
#include <cstdio>

#include "tarvik.h"

namespace {

// Where a logical block past the direct blocks lives: `levels` indirect
// blocks from di_ib[levels - 1] down, and the entry taken at each of them.
struct setblock_path {
    int levels;
    uint64_t idx[NIADDR];
};

// False when fbn lies past the triple tree (the map cannot hold it).
bool setblock_locate(const fs *f, blk_t fbn, setblock_path *p) {
    const uint64_t n = (uint64_t)f->fs_nindir;
    uint64_t r = (uint64_t)fbn - NDADDR;
    if (r < n) {
        p->levels = 1;
        p->idx[0] = r;
        return true;
    }
    r -= n;
    if (r < n * n) {
        p->levels = 2;
        p->idx[0] = r / n;
        p->idx[1] = r % n;
        return true;
    }
    r -= n * n;
    if (r < n * n * n) {
        p->levels = 3;
        p->idx[0] = r / (n * n);
        p->idx[1] = (r / n) % n;
        p->idx[2] = r % n;
        return true;
    }
    return false;
}

}  // namespace

// Returns 0; 12 (no memory); -EIO (an indirect block could not be read or
// written); -EFBIG (fbn past the triple tree: "File too big for me....");
// or the allocator's status when a new indirect block cannot be had.
//
// Every failure leaves the map as it was: indirect blocks allocated by this
// call are released again, and a new indirect block is written complete
// (with its one entry) before its parent is written to point at it, so no
// block on disk ever points at an indirect block that holds garbage.
int ufs_set_block(uufsd_t *fs, struct inode *inode, blk_t fbn, ufs2_daddr_t blockno) {
    struct fs *f = &fs->d_fs;
    if (fbn < NDADDR) {
        inode->i_din2.di_db[fbn] = blockno;
        return 0;
    }
    setblock_path p;
    if (!setblock_locate(f, fbn, &p)) {
        debug_printf("File too big for me....");
        return -EFBIG;
    }

    const size_t isz = ufs_indir_bufsize(f);
    UfsBuf<char> mem;
    if (mem.alloc_zero(isz * (size_t)p.levels))
        return 12;
    ufs2_daddr_t *ent[NIADDR] = {};
    ufs2_daddr_t addr[NIADDR] = {};
    bool fresh[NIADDR] = {};
    const int top = p.levels - 1;  // di_ib slot of this tree
    const int last = p.levels - 1; // level whose entries hold data addresses
    int ret = 0;

    ufs2_daddr_t cur = inode->i_din2.di_ib[top];
    for (int lv = 0; lv < p.levels; ++lv) {
        ent[lv] = reinterpret_cast<ufs2_daddr_t *>(mem.get() + (size_t)lv * isz);
        if (cur == 0) {
            // Clearing an entry below a missing indirect block: it is a
            // hole already, and no block is allocated just to say so.
            if (blockno == 0)
                goto out;
            if (lv == 0 && top == 1) {
                std::printf("Need to allocate an indirect block lv2: \n");
                std::fflush(stdout);
            }
            ufs2_daddr_t nb = 0;
            ret = ufs_block_alloc(fs, inode, f->fs_bsize, &nb);
            if (ret) {
                debug_printf("Unable to allocate block %lld\n", (long long)nb);
                goto out;
            }
            addr[lv] = nb;
            fresh[lv] = true;  // entries stay zero
        } else {
            addr[lv] = cur;
            if (ufs_read_indirect(fs, cur, ent[lv])) {
                debug_printf("Unable to read block %lld\n", (long long)cur);
                ret = -EIO;
                goto out;
            }
        }
        cur = ent[lv][p.idx[lv]];
    }
    if (cur == blockno && !fresh[last])
        goto out;  // nothing changes (fresh blocks only come with a change)

    // Write from the bottom up: a block is written only once its children
    // are on disk, and a parent only when it gained a new child.
    ent[last][p.idx[last]] = blockno;
    for (int lv = last; lv >= 0; --lv) {
        if (lv < last) {
            if (!fresh[lv + 1])
                break;
            ent[lv][p.idx[lv]] = addr[lv + 1];
        }
        if (ufs_write_indirect(fs, addr[lv], ent[lv])) {
            debug_printf("Unable to write block %lld\n", (long long)addr[lv]);
            ret = -EIO;
            goto out;
        }
    }
    if (fresh[0])
        inode->i_din2.di_ib[top] = addr[0];
    return 0;

out:
    for (int lv = 0; lv < p.levels; ++lv)
        if (fresh[lv])
            ufs_block_free(fs, inode->i_vnode, addr[lv], f->fs_bsize, inode->i_number);
    return ret;
}
