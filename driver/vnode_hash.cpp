// The vnode cache: one reference-counted holder per inode in use, found by
// inode number in a fixed table of 256 chains. Holders exist only while
// referenced; the last put frees the holder and, for an inode whose last
// link this mount removed, runs the deletion step the mount registered.
#include "tarvik.h"

#include <cinttypes>

namespace {
// The deletion step (do_killfilebyinode, registered when the mount opens):
// the file layers sit above the cache, so the cache reaches them only
// through this pointer.
vnode_delete_fn vnode_delete_step;

// Bucket heads, linked through the holders themselves (pprevhash/nexthash).
ufs_vnode *ht_head[VNODE_HASH_SIZE];

// (address of the handle + inode number) mod 256: with one mounted disk,
// consecutive inode numbers land in consecutive buckets.
unsigned vnode_hash_key(const uufsd_t *ufsp, ino_t ino) {
    return (unsigned)(((uintptr_t)ufsp + (uintptr_t)ino) & (VNODE_HASH_SIZE - 1));
}

void vnode_hash_unlink(ufs_vnode *vnode) {
    *vnode->pprevhash = vnode->nexthash;
    if (vnode->nexthash)
        vnode->nexthash->pprevhash = vnode->pprevhash;
    vnode->nexthash = nullptr;
    vnode->pprevhash = nullptr;
}
}  // namespace

vnode_delete_fn vnode_set_delete(vnode_delete_fn step) {
    const vnode_delete_fn old = vnode_delete_step;
    vnode_delete_step = step;
    return old;
}

ufs_vnode *vnode_get(uufsd_t *ufsp, ino_t ino) {
    unsigned key = vnode_hash_key(ufsp, ino);
    for (ufs_vnode *v = ht_head[key]; v; v = v->nexthash) {
        if (v->ino == ino) {
            v->count++;
            return v;
        }
    }

    // An inode number past the inode tables comes from damaged metadata;
    // refuse it rather than read (and perhaps later write) a block that
    // is not an inode block.
    const fs *f = &ufsp->d_fs;
    uint64_t ninodes = (uint64_t)(uint32_t)f->fs_ncg * (uint64_t)(uint32_t)f->fs_ipg;
    if (ino >= ninodes) {
        debug_printf("inode %" PRIu64 " is outside the inode tables (%" PRIu64 " inodes)", (uint64_t)ino,
                     ninodes);
        return nullptr;
    }

    ufs_vnode *vnode;
    if (ufs_get_memzero(sizeof(*vnode), &vnode) != 0)
        return nullptr;
    if (ino != 0) {
        void *dinop;
        if (buf_getino(ufsp, ino, &dinop) != 0) {
            ufs_free_mem(&vnode);
            return nullptr;
        }
        // An inode whose stored hash is wrong is not used (nor ever written
        // back with a fresh hash over the damage).
        if (!ufs_inode_host_ckhash_ok(ufsp, dinop)) {
            debug_main_printf("inode %" PRIu64 ": check-hash failed; the inode is not used", (uint64_t)ino);
            ufs_free_mem(&vnode);
            return nullptr;
        }
        copy_ondisk_to_incore(ufsp, &vnode->inode, dinop, ino);
    }
    vnode->inode.i_vnode = vnode;
    vnode->ufsp = ufsp;
    vnode->ino = ino;
    vnode->count = 1;

    vnode->nexthash = ht_head[key];
    if (ht_head[key])
        ht_head[key]->pprevhash = &vnode->nexthash;
    ht_head[key] = vnode;
    vnode->pprevhash = &ht_head[key];
    return vnode;
}

int vnode_put(ufs_vnode *vnode, int dirty) {
    if (!vnode)
        return -EINVAL;
    vnode->count--;
    if (dirty) {
        copy_incore_to_ondisk(&vnode->inode, &vnode->inode.i_din2);
        if (vnode->count > 0)
            return ufs_write_inode(vnode->ufsp, vnode->ino, vnode);
    } else if (vnode->count > 0) {
        return 0;
    }

    int ret = 0;
    if (vnode->inode.i_nlink <= 0 && (vnode->inode.i_flag & IN_LINKS_OURS)) {
        // The deletion works on this holder; it keeps one reference while it
        // runs, so that a get/put pair of the same inode inside it neither
        // creates a second holder nor starts a second deletion.
        vnode->count = 1;
        if (vnode_delete_step) {
            ret = vnode_delete_step(vnode->ufsp, vnode->ino, vnode);
        } else {
            // No mount registered its deletion step: the file stays, for
            // a checker to free, and the caller hears of it.
            debug_main_printf("inode %" PRIu64 ": last link removed, but no deletion step is registered",
                              (uint64_t)vnode->ino);
            ret = -EIO;
        }
        vnode->count = 0;
    } else if (dirty) {
        ret = ufs_write_inode(vnode->ufsp, vnode->ino, vnode);
    }

    vnode_hash_unlink(vnode);
    ufs_free_mem(&vnode);
    return ret;
}

int vnode_table_holders() {
    int total = 0;
    for (ufs_vnode *head : ht_head)
        for (ufs_vnode *v = head; v; v = v->nexthash)
            total += v->count;
    return total;
}
