// Directory records as insertion and removal leave them, read back raw from
// the image in the filesystem's byte order: splits, reuse of a free first
// record, growth by a chunk (and the growth that moves a partial block to a
// larger run), merges into the previous record, and the link limit.
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

namespace fs_ = std::filesystem;

using fixture::Format;
constexpr const auto &FORMATS = fixture::SMALL_FORMATS;
// 32K blocks of 4K fragments: seven chunks fit the first fragment.
const Format BIG_FORMATS[] = {
    {"ufs1", "-s 8m -f 200 -o version=1,bsize=32768,fsize=4096"},
    {"ufs2", "-s 8m -f 200 -o version=2,bsize=32768,fsize=4096"},
    {"ufs2be", "-s 8m -f 200 -B be -o version=2,bsize=32768,fsize=4096"},
};


std::string make(const char *args) {
    return fixture::make_image(
        [](const std::string &d) {
            fs_::create_directories(d + "/d");
            fixture::write_pattern_file(d + "/f", 100, 1);
        },
        args);
}

ino_t ino_of(uufsd_t *ufs, const std::string &path) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    EXPECT_EQ(do_readvnode(ufs, path.c_str(), &ino, &v), 0) << path;
    if (v) {
        EXPECT_EQ(vnode_put(v, 0), 0);
    }
    return ino;
}

struct Rec {
    int off;
    uint32_t ino;
    uint16_t reclen;
    uint8_t type;
    std::string name;
};

// The records of 512-byte chunk `chunk` of directory `dir`, read from the
// image file itself and decoded in the filesystem's byte order. Fails the
// test when the records do not cover the chunk exactly.
std::vector<Rec> raw_chunk(fixture::Mount &m, const std::string &image, ino_t dir, int chunk) {
    uufsd_t *ufs = m.ufs();
    const fs *f = m.sb();
    ufs_vnode *v = vnode_get(ufs, dir);
    EXPECT_NE(v, nullptr);
    if (!v)
        return {};
    uint64_t pos = (uint64_t)chunk * DIRBLKSIZ;
    ufs2_daddr_t blk = 0;
    EXPECT_EQ(ufs_bmap(ufs, v, (blk_t)(pos >> f->fs_bshift), &blk), 0);
    EXPECT_EQ(vnode_put(v, 0), 0);
    char buf[DIRBLKSIZ];
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, buf, sizeof buf, blk * f->fs_fsize + (off_t)(pos & f->fs_qbmask)), (ssize_t)sizeof buf);
    close(fd);
    std::vector<Rec> recs;
    for (int off = 0; off < DIRBLKSIZ;) {
        Rec r{};
        r.off = off;
        std::memcpy(&r.ino, buf + off, 4);
        std::memcpy(&r.reclen, buf + off + 4, 2);
        if (ufs->d_is_BE) {
            r.ino = bswap32(r.ino);
            r.reclen = bswap16(r.reclen);
        }
        r.type = (uint8_t)buf[off + 6];
        r.name.assign(buf + off + 8, (uint8_t)buf[off + 7]);
        recs.push_back(r);
        if (r.reclen < 8 || off + r.reclen > DIRBLKSIZ) {
            ADD_FAILURE() << "bad record length " << r.reclen << " at " << off;
            break;
        }
        off += r.reclen;
    }
    return recs;
}

// "name:reclen" for live records, "-:reclen" for free ones.
std::string shape(const std::vector<Rec> &recs) {
    std::string s;
    for (auto &r : recs)
        s += (s.empty() ? "" : " ") + (r.ino ? r.name : std::string("-")) + ":" + std::to_string(r.reclen);
    return s;
}

class DirEntry : public ::testing::TestWithParam<Format> {};

// One directory taken through every record shape; after each step the
// chunk is decoded from the image as the disk holds it.
TEST_P(DirEntry, RecordShapes) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    uufsd_t *ufs = m.ufs();
    const ino_t d = ino_of(ufs, "/d");
    const ino_t f = ino_of(ufs, "/f");
    ufs_vnode *fv = vnode_get(ufs, f);
    ASSERT_NE(fv, nullptr);
    auto link = [&](const std::string &name) { return ufs_link(ufs, d, name.c_str(), fv, S_IFREG | 0644); };
    auto dsize = [&] {
        ufs_vnode *v = vnode_get(ufs, d);
        uint64_t s = v->inode.i_size;
        EXPECT_EQ(vnode_put(v, 0), 0);
        return s;
    };
    auto e = [](int i) { return "e" + std::to_string(100 + i); };  // 4 bytes: 16-byte records

    ASSERT_EQ(shape(raw_chunk(m, image, d, 0)), ".:12 ..:500");
    // The 500-byte record keeps the 12 bytes its name needs; the new one
    // gets the other 488.
    ASSERT_EQ(link("n"), 0);
    auto c0 = raw_chunk(m, image, d, 0);
    EXPECT_EQ(shape(c0), ".:12 ..:12 n:488");
    ASSERT_EQ(c0.size(), 3u);
    EXPECT_EQ(c0[2].ino, f);
    EXPECT_EQ(c0[2].type, 8);

    // 29 more four-byte names fill the chunk up to a 28-byte last record,
    // too small for another; the 30th grows the directory by one chunk
    // whose single record spans it.
    for (int i = 0; i < 29; i++)
        ASSERT_EQ(link(e(i)), 0) << i;
    EXPECT_EQ(dsize(), 512u);
    c0 = raw_chunk(m, image, d, 0);
    ASSERT_EQ(c0.size(), 32u);
    EXPECT_EQ(c0.back().reclen, 28);
    ASSERT_EQ(link(e(29)), 0);
    EXPECT_EQ(dsize(), 1024u);
    EXPECT_EQ(shape(raw_chunk(m, image, d, 1)), e(29) + ":512");

    // Removing the first record of a chunk only marks it free; the next name
    // that fits nowhere else takes it whole, without growing the directory.
    ASSERT_EQ(ufs_unlink(ufs, d, e(29).c_str(), 0, 0), 0);
    EXPECT_EQ(shape(raw_chunk(m, image, d, 1)), "-:512");
    ASSERT_EQ(link("x123"), 0);
    EXPECT_EQ(shape(raw_chunk(m, image, d, 1)), "x123:512");
    EXPECT_EQ(dsize(), 1024u);

    // Removing a later record gives its space to the record before it.
    ASSERT_EQ(ufs_unlink(ufs, d, "n", f, 0), 0);
    c0 = raw_chunk(m, image, d, 0);
    EXPECT_EQ(c0[1].name, "..");
    EXPECT_EQ(c0[1].reclen, 24);
    EXPECT_EQ(c0[2].off, 36);
    // ... also when that record is a free first record.
    ASSERT_EQ(link("y"), 0);  // into the slack of a record of chunk 0
    ASSERT_EQ(shape(raw_chunk(m, image, d, 0)).substr(0, 15), ".:12 ..:12 y:12");
    ASSERT_EQ(link("zzzz"), 0);  // no room in chunk 0: splits x123
    EXPECT_EQ(shape(raw_chunk(m, image, d, 1)), "x123:16 zzzz:496");
    ASSERT_EQ(ufs_unlink(ufs, d, "x123", 0, 0), 0);
    EXPECT_EQ(shape(raw_chunk(m, image, d, 1)), "-:16 zzzz:496");
    ASSERT_EQ(ufs_unlink(ufs, d, "zzzz", 0, 0), 0);
    EXPECT_EQ(shape(raw_chunk(m, image, d, 1)), "-:512");
    // A name that is not there: success, nothing changes.
    EXPECT_EQ(ufs_unlink(ufs, d, "absent", 0, 0), 0);
    EXPECT_EQ(ufs_unlink(ufs, d, nullptr, 0, 0), -EINVAL);

    // Names are found by lookup as the records say.
    ino_t got = 0;
    EXPECT_EQ(ufs_lookup(ufs, d, "y", 1, &got), 0);
    EXPECT_EQ(got, f);
    EXPECT_EQ(ufs_lookup(ufs, d, "zzzz", 4, &got), -ENOENT);
    // ufs_link counted 34 names (n, e100..e129, x123, y, zzzz); ufs_unlink
    // leaves counts to its caller. The names left are f, e100..e128 and y.
    EXPECT_EQ(fv->inode.i_nlink, 35);
    fv->inode.i_nlink = 31;
    EXPECT_EQ(vnode_put(fv, 1), 0);
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

// A read-only mount refuses both operations and leaves the counts alone.
TEST_P(DirEntry, ReadOnlyRefuses) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, true);
    ufs_vnode *fv = vnode_get(m.ufs(), ino_of(m.ufs(), "/f"));
    ASSERT_NE(fv, nullptr);
    const ino_t d = ino_of(m.ufs(), "/d");
    EXPECT_EQ(ufs_link(m.ufs(), d, "n", fv, S_IFREG), -EROFS);
    EXPECT_EQ(fv->inode.i_nlink, 1);
    EXPECT_EQ(ufs_unlink(m.ufs(), d, "f", 0, 0), -EROFS);
    EXPECT_EQ(vnode_put(fv, 0), 0);
}

// A file takes names up to 32,767, the count NetBSD and OpenBSD allow and
// the 16-bit field holds (far past the 127 of old systems); the next link is
// refused and leaves neither a record nor a changed count, and a rename at
// the limit, which needs one more for a moment, is refused too.
TEST_P(DirEntry, LinkLimit) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    // Spread over a few directories, so that none grows too large.
    auto name = [](int dir, int i) {
        std::string p = "/m";
        p += std::to_string(dir);
        if (i >= 0) {
            p += '/';
            p += std::to_string(i);
        }
        return p;
    };
    for (int d = 0; d < 4; d++)
        ASSERT_EQ(op_mkdir(name(d, -1).c_str(), 0755), 0);
    for (int i = 2; i <= UFS_LINK_MAX; i++)
        ASSERT_EQ(op_link("/f", name(i % 4, i).c_str()), 0) << i;
    EXPECT_EQ(op_link("/f", "/d/over"), -EMLINK);
    EXPECT_EQ(op_rename("/f", "/d/moved"), -EMLINK);
    EXPECT_NO_HOLDERS();
    struct stat st;
    ASSERT_EQ(op_getattr("/f", &st), 0);
    EXPECT_EQ(st.st_nlink, 32767u);
    EXPECT_EQ(op_getattr("/d/over", &st), -ENOENT);
    EXPECT_EQ(op_getattr("/d/moved", &st), -ENOENT);
    EXPECT_EQ(op_getattr("/m3/32767", &st), 0);
    // One name fewer, and a link may be made again.
    ASSERT_EQ(op_unlink("/m0/4"), 0);
    EXPECT_EQ(op_link("/f", "/d/again"), 0);
    m.unmount();
    expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Formats, DirEntry, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

class DirGrowth : public ::testing::TestWithParam<Format> {};

int64_t free_frags(const fs *f) { return f->fs_cstotal.cs_nbfree * f->fs_frag + f->fs_cstotal.cs_nffree; }

// With 32K blocks and 4K fragments a 512-byte directory grows seven times
// inside its fragment; the eighth growth moves it to a two-fragment run and
// gives the old fragment back, and i_blocks follows.
TEST_P(DirGrowth, EighthGrowthMovesToTwoFragments) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    uufsd_t *ufs = m.ufs();
    const ino_t d = ino_of(ufs, "/d");
    ufs_vnode *fv = vnode_get(ufs, ino_of(ufs, "/f"));
    ASSERT_NE(fv, nullptr);
    ufs_vnode *dv = vnode_get(ufs, d);  // watch the directory's in-core inode
    ASSERT_NE(dv, nullptr);
    const ufs2_daddr_t first = dv->inode.i_din2.di_db[0];
    ASSERT_EQ(dv->inode.i_size, 512u);
    ASSERT_EQ(dv->inode.i_blocks, 8u);

    // A 255-byte name takes 264 bytes: the first fits the slack of "..",
    // every later one needs a chunk of its own.
    auto longname = [](int i) { return std::string(250, 'a' + i) + "00000"; };
    ASSERT_EQ(ufs_link(ufs, d, longname(0).c_str(), fv, S_IFREG), 0);
    EXPECT_EQ(dv->inode.i_size, 512u);
    for (int g = 1; g <= 7; g++) {
        const int64_t before = free_frags(m.sb());
        ASSERT_EQ(ufs_link(ufs, d, longname(g).c_str(), fv, S_IFREG), 0) << g;
        EXPECT_EQ(dv->inode.i_size, 512u * (g + 1)) << g;
        EXPECT_EQ(dv->inode.i_din2.di_db[0], first) << g;
        EXPECT_EQ(dv->inode.i_blocks, 8u) << g;
        EXPECT_EQ(free_frags(m.sb()), before) << g;
    }
    const int64_t before = free_frags(m.sb());
    ASSERT_EQ(ufs_link(ufs, d, longname(8).c_str(), fv, S_IFREG), 0);
    EXPECT_EQ(dv->inode.i_size, 4608u);
    EXPECT_NE(dv->inode.i_din2.di_db[0], first);
    EXPECT_EQ(dv->inode.i_blocks, 16u);
    EXPECT_EQ(free_frags(m.sb()), before - 1);  // two taken, one given back
    EXPECT_EQ(vnode_put(dv, 0), 0);

    // The moved block kept every record.
    for (int i = 0; i <= 8; i++) {
        ino_t got = 0;
        EXPECT_EQ(ufs_lookup(ufs, d, longname(i).c_str(), 255, &got), 0) << i;
    }
    EXPECT_EQ(fv->inode.i_nlink, 10);
    EXPECT_EQ(vnode_put(fv, 1), 0);
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Formats, DirGrowth, ::testing::ValuesIn(BIG_FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// Past the twelve direct blocks every directory block is a whole block: a
// directory of 8K blocks grows into its indirect block without fragment
// runs, and the checker accepts the result.
TEST(DirGrowthIndirect, WholeBlocksPastTheDirectBlocks) {
    std::string image = make("-s 8m -f 200 -o version=2,bsize=4096,fsize=512");
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    uufsd_t *ufs = m.ufs();
    const ino_t d = ino_of(ufs, "/d");
    ufs_vnode *fv = vnode_get(ufs, ino_of(ufs, "/f"));
    ASSERT_NE(fv, nullptr);
    ufs_vnode *dv = vnode_get(ufs, d);
    ASSERT_NE(dv, nullptr);
    // 4K blocks hold 8 chunks, so the twelve direct blocks hold 96: 100 long
    // names, one chunk each, reach the thirteenth block.
    for (int i = 0; i < 100; i++) {
        std::string name = std::string(250, 'q') + std::to_string(10000 + i);
        ASSERT_EQ(ufs_link(ufs, d, name.c_str(), fv, S_IFREG), 0) << i;
    }
    EXPECT_GT(dv->inode.i_size, 12u * 4096);
    EXPECT_NE(dv->inode.i_din2.di_ib[0], 0);
    // Sectors: whole blocks for data and one indirect block.
    const uint64_t nblocks = (dv->inode.i_size + 4095) / 4096;
    EXPECT_EQ(dv->inode.i_blocks, (nblocks + 1) * 8);
    EXPECT_EQ(vnode_put(dv, 0), 0);
    EXPECT_EQ(vnode_put(fv, 1), 0);
    ino_t got = 0;
    EXPECT_EQ(ufs_lookup(ufs, d, (std::string(250, 'q') + "10099").c_str(), 255, &got), 0);
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

// A growth into the indirect range that gets its data block but no indirect
// block (the disk holds exactly one free block) gives the data block back:
// counters, size and sectors are as before, the name is absent and the
// checker is clean.
TEST(DirGrowthIndirect, FailedGrowthGivesTheRunBack) {
    std::string image = fixture::make_image(
        [](const std::string &d) {
            fs_::create_directories(d + "/d");
            fixture::write_pattern_file(d + "/f", 100, 1);
            fixture::write_pattern_file(d + "/g", 4096, 2);  // one whole block
            fixture::write_pattern_file(d + "/fill", 0, 3);
        },
        "-s 8m -f 200 -o version=2,bsize=4096,fsize=512");
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    uufsd_t *ufs = m.ufs();
    const ino_t d = ino_of(ufs, "/d");
    auto name = [](int i) { return std::string(250, 'q') + std::to_string(10000 + i); };
    {
        ufs_vnode *fv = vnode_get(ufs, ino_of(ufs, "/f"));
        ufs_vnode *dv = vnode_get(ufs, d);
        ASSERT_TRUE(fv && dv);
        // One long name per chunk until the twelve direct blocks are full.
        int i = 0;
        while (dv->inode.i_size < 12u * 4096)
            ASSERT_EQ(ufs_link(ufs, d, name(i++).c_str(), fv, S_IFREG), 0) << i;
        EXPECT_EQ(vnode_put(dv, 0), 0);
        EXPECT_EQ(vnode_put(fv, 1), 0);

        // Fill the disk, then free exactly one whole block.
        struct fuse_file_info fi {};
        fi.flags = O_WRONLY;
        ASSERT_EQ(op_open("/fill", &fi), 0);
        std::vector<char> chunk(1 << 20, 'x');
        off_t off = 0;
        int r;
        while ((r = op_write("/fill", chunk.data(), chunk.size(), off, &fi)) > 0)
            off += r;
        EXPECT_EQ(r, -ENOSPC);
        EXPECT_EQ(op_release("/fill", &fi), 0);
        ASSERT_EQ(op_truncate("/g", 0), 0);
        ASSERT_EQ(m.sb()->fs_cstotal.cs_nbfree, 1);

        const fixture::Levels before = fixture::levels(m);
        fv = vnode_get(ufs, ino_of(ufs, "/f"));
        dv = vnode_get(ufs, d);
        ASSERT_TRUE(fv && dv);
        const uint64_t size = dv->inode.i_size;
        const uint64_t blocks = dv->inode.i_blocks;
        const uint32_t nlink = fv->inode.i_nlink;
        EXPECT_EQ(ufs_link(ufs, d, name(i).c_str(), fv, S_IFREG), -ENOSPC);
        EXPECT_EQ(dv->inode.i_size, size);
        EXPECT_EQ(dv->inode.i_blocks, blocks);
        EXPECT_EQ(dv->inode.i_din2.di_db[0] != 0 && dv->inode.i_din2.di_ib[0] == 0, true);
        EXPECT_EQ(fv->inode.i_nlink, nlink);
        EXPECT_EQ(vnode_put(dv, 0), 0);
        EXPECT_EQ(vnode_put(fv, 1), 0);
        EXPECT_EQ(fixture::levels(m), before);
        ino_t got = 0;
        EXPECT_EQ(ufs_lookup(ufs, d, name(i).c_str(), 255, &got), -ENOENT);
    }
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

}  // namespace
