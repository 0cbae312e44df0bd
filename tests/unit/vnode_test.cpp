// The vnode cache and inode write-back: shared holders, when a put writes,
// reading back through fresh holders and fresh handles, UFS1 slots, the
// big-endian inode block and inode check-hashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using fixture::read_bytes;
using fixture::write_bytes;
using fixture::expect_fsck_clean;

size_t slot_size(uufsd_t *u) { return u->d_ufs == 1 ? sizeof(ufs1_dinode) : sizeof(ufs2_dinode); }

// Byte offset in the image of inode ino's slot, and of its inode block.
uint64_t inode_block_offset(uufsd_t *u, ino_t ino) {
    return (uint64_t)ino_to_fsba(&u->d_fs, ino) * (uint64_t)u->d_fs.fs_fsize;
}
uint64_t inode_offset(uufsd_t *u, ino_t ino) {
    return inode_block_offset(u, ino) + (ino % (uint64_t)u->d_fs.fs_inopb) * slot_size(u);
}

// Whether an inode is in use, asked of the disk layer: a holder of a free
// inode (link count 0) would delete it on its last put.
bool in_use(uufsd_t *u, ino_t ino) {
    void *dinop;
    int mode = 0;
    EXPECT_EQ(getino(u, &dinop, ino, &mode), 0);
    return mode != 0;
}

void populate(const std::string &d) {
    fixture::write_pattern_file(d + "/a", 100, 1);
    fixture::write_pattern_file(d + "/b", 70000, 2);
    std::filesystem::create_directory(d + "/dir");
    fixture::write_pattern_file(d + "/dir/x", 3000, 3);
    std::filesystem::create_symlink("a", d + "/fastlink");
    std::filesystem::create_symlink(std::string(130, 't'), d + "/slowlink");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod((d + "/cdev").c_str(), S_IFCHR | 0600, makedev(4, 5)), 0);
}

std::string image(const std::string &args) {
    return fixture::make_image(populate, "-s 4m -o " + args);
}

ino_t lookup(uufsd_t *u, const char *path) {
    ino_t ino = 0;
    EXPECT_EQ(ufs_namei(u, ROOTINO, ROOTINO, path, &ino), 0) << path;
    return ino;
}

// Standard CRC-32C, inverted at the end as usual; FreeBSD stores it
// without that inversion.
uint32_t crc32c_standard(const unsigned char *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

TEST(Vnode, TwoGetsShareOneHolder) {
    std::string img = image("version=2");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    ino_t ino = lookup(m.ufs(), "/a");
    ufs_vnode *v1 = vnode_get(m.ufs(), ino);
    ufs_vnode *v2 = vnode_get(m.ufs(), ino);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(v1->count, 2);
    EXPECT_EQ(v1->inode.i_vnode, v1);
    EXPECT_EQ(v1->inode.i_number, ino);
    v1->inode.i_uid = 777;
    EXPECT_EQ(v2->inode.i_uid, 777u);
    EXPECT_EQ(vnode_put(v1, 0), 0);
    EXPECT_EQ(vnode_table_holders(), 1);
    EXPECT_EQ(vnode_get(m.ufs(), ino)->inode.i_uid, 777u);  // still the cached copy
    EXPECT_EQ(vnode_put(v2, 0), 0);
    EXPECT_EQ(vnode_put(v2, 0), 0);
    EXPECT_EQ(vnode_table_holders(), 0);
}

TEST(Vnode, WhenPutsWrite) {
    std::string img = image("version=2");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *u = m.ufs();
        ino_t ino = lookup(u, "/a");
        const uint64_t uid_off = inode_offset(u, ino) + offsetof(ufs2_dinode, di_uid);
        auto disk_uid = [&] {
            auto b = read_bytes(img, uid_off, 4);
            uint32_t v;
            std::memcpy(&v, b.data(), 4);
            return v;
        };
        const uint32_t orig = disk_uid();

        // A dirty put with another reference outstanding writes at once and
        // keeps the holder.
        ufs_vnode *v = vnode_get(u, ino);
        ASSERT_EQ(vnode_get(u, ino), v);
        v->inode.i_uid = 4242;
        EXPECT_EQ(vnode_put(v, 1), 0);
        EXPECT_EQ(disk_uid(), 4242u);
        EXPECT_EQ(vnode_table_holders(), 1);

        // The last clean put frees the holder and writes nothing; the next
        // get reads the disk again.
        v->inode.i_uid = 9;
        EXPECT_EQ(vnode_put(v, 0), 0);
        EXPECT_EQ(vnode_table_holders(), 0);
        EXPECT_EQ(disk_uid(), 4242u);
        v = vnode_get(u, ino);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->inode.i_uid, 4242u);

        // The last dirty put writes, and a fresh holder sees it.
        v->inode.i_uid = orig;
        EXPECT_EQ(vnode_put(v, 1), 0);
        EXPECT_EQ(disk_uid(), orig);
        v = vnode_get(u, ino);
        EXPECT_EQ(v->inode.i_uid, orig);
        EXPECT_EQ(vnode_put(v, 0), 0);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    expect_fsck_clean(img);
}

// A file whose last name is gone lives on while referenced; the last put
// deletes it, dirty or not.
TEST(Vnode, LastPutDeletesAFileWithoutLinks) {
    std::string img = image("version=2");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *u = m.ufs();
        ino_t ino = lookup(u, "/b");
        const uint64_t off = inode_offset(u, ino);
        ufs_vnode *v = vnode_get(u, ino);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(vnode_get(u, ino), v);
        ASSERT_EQ(ufs_unlink(u, ROOTINO, "b", ino, 0), 0);
        ufs_drop_link(&v->inode);
        EXPECT_EQ(vnode_put(v, 1), 0);
        ufs2_dinode raw;
        std::memcpy(&raw, read_bytes(img, off, sizeof raw).data(), sizeof raw);
        EXPECT_EQ(raw.di_nlink, 0);
        EXPECT_NE(raw.di_mode, 0);  // still held: not deleted
        EXPECT_NE(raw.di_blocks, 0u);
        EXPECT_EQ(vnode_put(v, 0), 0);
        std::memcpy(&raw, read_bytes(img, off, sizeof raw).data(), sizeof raw);
        EXPECT_EQ(raw.di_mode, 0);
        EXPECT_EQ(raw.di_blocks, 0u);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    expect_fsck_clean(img);
}

TEST(Vnode, ReadOnlyMountNeverWritesAnInode) {
    std::string img = image("version=2");
    ASSERT_FALSE(img.empty());
    std::string before = fixture::copy_file(img);
    {
        fixture::Mount m(img, true);
        ufs_vnode *v = vnode_get(m.ufs(), lookup(m.ufs(), "/a"));
        ASSERT_NE(v, nullptr);
        v->inode.i_uid = 4242;
        EXPECT_EQ(vnode_put(v, 1), -EROFS);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    EXPECT_EQ(fixture::run("cmp -s '" + img + "' '" + before + "'"), 0);
}

TEST(Vnode, BadInodeNumbers) {
    std::string img = image("version=2");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    const fs *f = m.sb();
    EXPECT_EQ(vnode_get(m.ufs(), (ino_t)f->fs_ncg * f->fs_ipg), nullptr);
    EXPECT_EQ(vnode_get(m.ufs(), ~(ino_t)0), nullptr);
    ino_t ino = 1;
    ufs_vnode *v = nullptr;
    EXPECT_EQ(do_readvnode(m.ufs(), "/missing", &ino, &v), -ENOENT);
    EXPECT_EQ(vnode_table_holders(), 0);
}

// Writing back every inode unchanged must leave every inode slot byte for
// byte as it was: the widening and narrowing of UFS1, the byte order of a
// big-endian block and fast symbolic link text all survive.
TEST(Vnode, UnchangedWriteBackKeepsEverySlot) {
    for (const char *args : {"version=1", "version=2", "version=1,bsize=8192,fsize=1024",
                             "version=2 -B be", "version=2,bsize=16384,fsize=2048 -B be"}) {
        SCOPED_TRACE(args);
        std::string img = image(args);
        ASSERT_FALSE(img.empty());
        std::vector<std::vector<unsigned char>> before;
        {
            fixture::Mount m(img, false);
            uufsd_t *u = m.ufs();
            const uint64_t ninodes = (uint64_t)m.sb()->fs_ncg * (uint64_t)m.sb()->fs_ipg;
            for (ino_t ino = 0; ino < ninodes; ino++)
                before.push_back(read_bytes(img, inode_offset(u, ino), slot_size(u)));
            for (ino_t ino = ROOTINO; ino < ninodes; ino++) {
                if (!in_use(u, ino))
                    continue;
                ufs_vnode *v = vnode_get(u, ino);
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(vnode_put(v, 1), 0);
            }
            for (ino_t ino = 0; ino < ninodes; ino++)
                EXPECT_EQ(read_bytes(img, inode_offset(u, ino), slot_size(u)), before[ino]) << "inode " << ino;
            EXPECT_EQ(vnode_table_holders(), 0);
        }
        expect_fsck_clean(img);
    }
}

TEST(Vnode, FastSymlinkTextInTheInodeImage) {
    for (const char *args : {"version=1", "version=2", "version=2 -B be"}) {
        SCOPED_TRACE(args);
        std::string img = image(args);
        ASSERT_FALSE(img.empty());
        fixture::Mount m(img);
        ufs_vnode *v = vnode_get(m.ufs(), lookup(m.ufs(), "/fastlink"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->inode.i_size, 1u);
        EXPECT_EQ(v->inode.i_blocks, 0u);
        const char *text = reinterpret_cast<const char *>(v->inode.i_din2.di_db);
        EXPECT_EQ(std::string(text, 2), std::string("a\0", 2));
        EXPECT_EQ(vnode_put(v, 0), 0);
    }
}

// A change of one inode on a big-endian filesystem rewrites its block: only
// that inode's changed field differs on disk (stored big-endian), and the
// cached block stays usable in host order.
TEST(Vnode, BigEndianBlockWriteChangesOneField) {
    std::string img = image("version=2 -B be");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *u = m.ufs();
        ino_t ino = lookup(u, "/b");
        ino_t other = lookup(u, "/a");
        ASSERT_EQ(inode_block_offset(u, ino), inode_block_offset(u, other));
        const uint64_t blk = inode_block_offset(u, ino);
        auto before = read_bytes(img, blk, (size_t)m.sb()->fs_bsize);
        ufs_vnode *ov = vnode_get(u, other);
        const uint16_t other_mode = ov->inode.i_mode;
        EXPECT_EQ(vnode_put(ov, 0), 0);

        ufs_vnode *v = vnode_get(u, ino);
        ASSERT_NE(v, nullptr);
        const uint32_t old_uid = v->inode.i_uid;
        v->inode.i_uid = 0x01020304;
        EXPECT_EQ(vnode_put(v, 1), 0);

        auto expect = before;
        const size_t uid_at = (ino % (uint64_t)m.sb()->fs_inopb) * sizeof(ufs2_dinode) + offsetof(ufs2_dinode, di_uid);
        const unsigned char be_uid[4] = {1, 2, 3, 4};
        std::memcpy(&expect[uid_at], be_uid, 4);
        EXPECT_EQ(read_bytes(img, blk, (size_t)m.sb()->fs_bsize), expect);

        void *dinop;
        ASSERT_EQ(getino(u, &dinop, other, nullptr), 0);
        EXPECT_EQ(static_cast<ufs2_dinode *>(dinop)->di_mode, other_mode);

        v = vnode_get(u, ino);
        v->inode.i_uid = old_uid;
        EXPECT_EQ(vnode_put(v, 1), 0);
        EXPECT_EQ(read_bytes(img, blk, (size_t)m.sb()->fs_bsize), before);
    }
    expect_fsck_clean(img);
}

// UFS1: every field the in-core inode owns survives a write and a read
// through a fresh handle, times past 2^31 included, and the rest of the
// 128-byte slot is left as it was.
TEST(Vnode, Ufs1RoundTripThroughFreshHandle) {
    std::string img = image("version=1");
    ASSERT_FALSE(img.empty());
    ino_t ino;
    uint64_t off;
    std::vector<unsigned char> before;
    ufs2_dinode widened;
    {
        fixture::Mount m(img, false);
        ino = lookup(m.ufs(), "/b");
        off = inode_offset(m.ufs(), ino);
        before = read_bytes(img, off, sizeof(ufs1_dinode));
        ufs1_dinode raw;
        std::memcpy(&raw, before.data(), sizeof raw);
        // Put recognisable values into the fields the driver carries.
        raw.di_u.oldids[0] = 0x1111;
        raw.di_atimensec = 123;
        raw.di_spare[1] = 0x5a5a5a5a;
        write_bytes(img, off, &raw, sizeof raw);
        before = read_bytes(img, off, sizeof(ufs1_dinode));
    }
    {
        fixture::Mount m(img, false);
        ufs_vnode *v = vnode_get(m.ufs(), ino);
        ASSERT_NE(v, nullptr);
        ufs1_dinode raw;
        std::memcpy(&raw, before.data(), sizeof raw);
        struct inode &in = v->inode;
        EXPECT_EQ(in.i_size, raw.di_size);
        EXPECT_EQ(in.i_blocks, (uint64_t)raw.di_blocks);
        EXPECT_EQ(in.i_gen, raw.di_gen);
        EXPECT_EQ(in.i_nlink, raw.di_nlink);
        for (int i = 0; i < NDADDR; i++)
            EXPECT_EQ(in.i_din2.di_db[i], raw.di_db[i]) << i;
        for (int i = 0; i < NIADDR; i++)
            EXPECT_EQ(in.i_din2.di_ib[i], raw.di_ib[i]) << i;
        in.i_mode = (in.i_mode & S_IFMT) | 0640;
        in.i_uid = 1001;
        in.i_gid = 2002;
        in.i_atime = 3000000000LL;  // past 2^31: read back unsigned
        in.i_mtime = 1234567890;
        in.i_ctime = 1234567891;
        in.i_flags = 0x10;
        in.i_gen = 0x7eadbeef;
        widened = in.i_din2;
        EXPECT_EQ(vnode_put(v, 1), 0);
    }
    {
        fixture::Mount m(img);
        ufs_vnode *v = vnode_get(m.ufs(), ino);
        ASSERT_NE(v, nullptr);
        const struct inode &in = v->inode;
        EXPECT_EQ(in.i_mode & 07777, 0640);
        EXPECT_EQ(in.i_uid, 1001u);
        EXPECT_EQ(in.i_gid, 2002u);
        EXPECT_EQ(in.i_atime, 3000000000LL);
        EXPECT_EQ(in.i_mtime, 1234567890);
        EXPECT_EQ(in.i_ctime, 1234567891);
        EXPECT_EQ(in.i_flags, 0x10u);
        EXPECT_EQ(in.i_gen, 0x7eadbeef);
        EXPECT_EQ(std::memcmp(in.i_din2.di_db, widened.di_db, sizeof widened.di_db), 0);
        EXPECT_EQ(std::memcmp(in.i_din2.di_ib, widened.di_ib, sizeof widened.di_ib), 0);
        EXPECT_EQ(in.i_size, widened.di_size);
        EXPECT_EQ(in.i_blocks, widened.di_blocks);
        EXPECT_EQ(vnode_put(v, 0), 0);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    // Only the bytes of mode, the three times, flags, gen, uid and gid moved.
    auto after = read_bytes(img, off, sizeof(ufs1_dinode));
    std::vector<bool> may_change(sizeof(ufs1_dinode), false);
    for (auto [o, w] : std::initializer_list<std::pair<size_t, size_t>>{
             {offsetof(ufs1_dinode, di_mode), 2},   {offsetof(ufs1_dinode, di_atime), 4},
             {offsetof(ufs1_dinode, di_mtime), 4},  {offsetof(ufs1_dinode, di_ctime), 4},
             {offsetof(ufs1_dinode, di_flags), 4},  {offsetof(ufs1_dinode, di_gen), 4},
             {offsetof(ufs1_dinode, di_uid), 4},    {offsetof(ufs1_dinode, di_gid), 4}})
        for (size_t k = o; k < o + w; k++)
            may_change[k] = true;
    for (size_t k = 0; k < sizeof(ufs1_dinode); k++) {
        if (!may_change[k]) {
            EXPECT_EQ(after[k], before[k]) << "byte " << k;
        }
    }
    // Restore the flags word: fsck need not know what 0x10 means.
    {
        fixture::Mount m(img, false);
        ufs_vnode *v = vnode_get(m.ufs(), ino);
        v->inode.i_flags = 0;
        EXPECT_EQ(vnode_put(v, 1), 0);
    }
    expect_fsck_clean(img);
}

// The stored inode hash as FreeBSD computes it (over the slot with the hash
// word zero), in the filesystem's byte order.
uint32_t slot_hash(const unsigned char *slot, bool be) {
    unsigned char copy[sizeof(ufs2_dinode)];
    std::memcpy(copy, slot, sizeof copy);
    std::memset(copy + DI_CKHASH_OFF, 0, 4);
    const uint32_t h = crc32c_standard(copy, sizeof copy) ^ 0xFFFFFFFFu;
    return be ? bswap32(h) : h;
}

uint32_t stored_hash(const unsigned char *slot) {
    uint32_t v;
    std::memcpy(&v, slot + DI_CKHASH_OFF, 4);
    return v;
}

// With inode check-hashes kept: an inode whose stored hash is wrong is not
// used; a write stamps the inode written (in the filesystem's byte order)
// and puts every other slot of its block back as it was read, so that a
// wrong hash beside it stays wrong instead of being hidden.
TEST(Vnode, InodeCheckHashVerifiedAndStamped) {
    for (const char *args : {"version=2", "version=2 -B be"}) {
        SCOPED_TRACE(args);
        std::string img = image(args);
        ASSERT_FALSE(img.empty());
        const bool be = std::string(args).find("be") != std::string::npos;
        uint64_t sb_off, blk_off;
        size_t bsize;
        ino_t a, b;
        {
            fixture::Mount probe(img);
            sb_off = (uint64_t)probe.sb()->fs_sblockloc;
            a = lookup(probe.ufs(), "/a");
            b = lookup(probe.ufs(), "/b");
            blk_off = inode_block_offset(probe.ufs(), a);
            ASSERT_EQ(blk_off, inode_block_offset(probe.ufs(), b));
            bsize = (size_t)probe.sb()->fs_bsize;
        }
        // Turn on the inode hash in the superblock, and stamp every inode
        // in use of the block holding a and b with the test's own CRC; b's
        // hash is then spoilt. (The other inode blocks hold no inode of
        // the paths used below.)
        auto sb = read_bytes(img, sb_off, SBLOCK_RECORD);
        auto set_or = [&](size_t at, uint32_t bits) {
            uint32_t v;
            std::memcpy(&v, &sb[at], 4);
            v = be ? bswap32(bswap32(v) | bits) : (v | bits);
            std::memcpy(&sb[at], &v, 4);
        };
        set_or(offsetof(fs, fs_sparecon32) + 4 * FS_METACKHASH_IDX, CK_INODE);
        set_or(offsetof(fs, fs_flags), FS_METACKHASH);
        write_bytes(img, sb_off, sb.data(), sb.size());
        auto blk = read_bytes(img, blk_off, bsize);
        for (size_t i = 0; i < bsize / sizeof(ufs2_dinode); i++) {
            unsigned char *slot = &blk[i * sizeof(ufs2_dinode)];
            if (slot[0] != 0 || slot[1] != 0) {
                uint32_t h = slot_hash(slot, be);
                std::memcpy(slot + DI_CKHASH_OFF, &h, 4);
            }
        }
        const size_t bidx = b % (bsize / sizeof(ufs2_dinode));
        unsigned char *bslot = &blk[bidx * sizeof(ufs2_dinode)];
        const uint32_t spoilt = stored_hash(bslot) ^ 0x00010000u;
        std::memcpy(bslot + DI_CKHASH_OFF, &spoilt, 4);
        write_bytes(img, blk_off, blk.data(), blk.size());

        {
            fixture::Mount m(img, false);
            uufsd_t *u = m.ufs();
            ASSERT_TRUE(ufs_keeps_ckhash(m.sb(), CK_INODE));
            EXPECT_EQ(vnode_get(u, b), nullptr);
            ufs_vnode *v = vnode_get(u, a);
            ASSERT_NE(v, nullptr);
            v->inode.i_mtime += 1;
            EXPECT_EQ(vnode_put(v, 1), 0);
            EXPECT_EQ(vnode_table_holders(), 0);
        }
        blk = read_bytes(img, blk_off, bsize);
        int verified = 0;
        for (size_t i = 0; i < bsize / sizeof(ufs2_dinode); i++) {
            const unsigned char *slot = &blk[i * sizeof(ufs2_dinode)];
            if (slot[0] == 0 && slot[1] == 0) {
                EXPECT_EQ(stored_hash(slot), 0u) << "free slot " << i;
            } else if (i == bidx) {
                EXPECT_EQ(stored_hash(slot), spoilt) << "the damaged inode was rewritten";
            } else {
                EXPECT_EQ(stored_hash(slot), slot_hash(slot, be)) << "slot " << i;
                verified++;
            }
        }
        EXPECT_GE(verified, 3);  // root, a and others share the block
        // Mend b by hand: the image is then sound.
        unsigned char *slot = &blk[bidx * sizeof(ufs2_dinode)];
        const uint32_t good = slot_hash(slot, be);
        std::memcpy(slot + DI_CKHASH_OFF, &good, 4);
        write_bytes(img, blk_off, blk.data(), blk.size());
        expect_fsck_clean(img);
    }
}

}  // namespace
