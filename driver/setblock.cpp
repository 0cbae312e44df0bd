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

// The indirect blocks on the way to one entry: their addresses, and which
// of them this call allocated.
struct setblock_chain {
    ufs2_daddr_t addr[NIADDR] = {};
    bool fresh[NIADDR] = {};
};

// Find (or allocate) every indirect block on the path, reading only the
// one entry of each that the path takes. *found gets the entry that now
// maps the block; *hole is set when a block is to be cleared below a
// missing indirect block (nothing to do then).
int setblock_descend(uufsd_t *fs, struct inode *inode, const setblock_path &p, ufs2_daddr_t blockno,
                     setblock_chain *c, ufs2_daddr_t *found, bool *hole) {
    const struct fs *f = &fs->d_fs;
    const int top = p.levels - 1;
    ufs2_daddr_t cur = inode->i_din2.di_ib[top];
    *hole = false;
    for (int lv = 0; lv < p.levels; ++lv) {
        if (cur == 0) {
            // Clearing an entry below a missing indirect block: it is a
            // hole already, and no block is allocated just to say so.
            if (blockno == 0) {
                *hole = true;
                return 0;
            }
            if (lv == 0 && top == 1) {
                std::printf("Need to allocate an indirect block lv2: \n");
                std::fflush(stdout);
            }
            ufs2_daddr_t nb = 0;
            if (int ret = ufs_block_alloc(fs, inode, f->fs_bsize, &nb)) {
                debug_printf("Unable to allocate block %lld", (long long)nb);
                return ret;
            }
            c->addr[lv] = nb;
            c->fresh[lv] = true;  // entries stay zero
            cur = 0;
            continue;
        }
        c->addr[lv] = cur;
        ufs2_daddr_t next = 0;
        if (int ret = ufs_indirect_entry(fs, cur, p.idx[lv], &next)) {
            debug_printf("Unable to read block %lld", (long long)cur);
            return ret;
        }
        cur = next;
    }
    *found = cur;
    return 0;
}

// Write from the bottom up: a block is written only once its children are
// on disk, and a parent only when it gained a new child. In a request's
// batch each is written once, the lowest first (its rank).
int setblock_write_up(uufsd_t *fs, const setblock_path &p, ufs2_daddr_t blockno, setblock_chain *c) {
    const struct fs *f = &fs->d_fs;
    const int last = p.levels - 1;
    for (int lv = last; lv >= 0; --lv) {
        if (lv < last && !c->fresh[lv + 1])
            break;
        const ufs2_daddr_t value = lv == last ? blockno : c->addr[lv + 1];
        const int rank = 1 + last - lv;
        int ret;
        if (c->fresh[lv]) {
            // A new indirect block is written whole: zeros but for its entry.
            UfsBuf<ufs2_daddr_t> ent;
            if (ent.alloc_zero(ufs_indir_bufsize(f)) != 0)
                return -ENOMEM;
            ent.get()[p.idx[lv]] = value;
            ret = ufs_stage_indirect(fs, c->addr[lv], ent.get(), rank);
        } else {
            ret = ufs_indirect_set_entry(fs, c->addr[lv], p.idx[lv], value, rank);
        }
        if (ret) {
            debug_printf("Unable to write block %lld", (long long)c->addr[lv]);
            return ret;
        }
    }
    return 0;
}

}  // namespace

// Returns 0; -ENOMEM; -EIO (an indirect block could not be read or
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

    setblock_chain c;

    ufs2_daddr_t cur = 0;
    bool hole = false;
    int ret = setblock_descend(fs, inode, p, blockno, &c, &cur, &hole);
    if (ret == 0 && (hole || (cur == blockno && !c.fresh[p.levels - 1])))
        return 0;  // nothing changes (fresh blocks only come with a change)
    if (ret == 0)
        ret = setblock_write_up(fs, p, blockno, &c);
    if (ret == 0) {
        if (c.fresh[0])
            inode->i_din2.di_ib[p.levels - 1] = c.addr[0];
        return 0;
    }
    for (int lv = 0; lv < p.levels; ++lv)
        if (c.fresh[lv])
            ufs_undo_status(fs, inode->i_number, "giving back an indirect block that was not placed",
                            ufs_block_free(fs, inode->i_vnode, c.addr[lv], f->fs_bsize, inode->i_number));
    return ret;
}
