// The directory index and the path cache against a model: thousands of
// creations, removals, links, renames (of files, onto files, of whole
// subtrees) and rmdirs in large directories, mixed with lookups of present
// and absent names. The same run with both caches off must leave the very
// same image bytes; the result passes the checker and reads back the same
// through a fresh mount that uses neither. One run holds the index to a
// memory bound it outgrows half-way.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixture.h"

namespace {

namespace fs_ = std::filesystem;

using fixture::Rng;

constexpr time_t DH_NOW = 1800000000;

// Big-endian and UFS1 included; 4K blocks put the large directories into
// the indirect range.
constexpr fixture::Format DH_FORMATS[] = {
    {"ufs2", "-s 24m -f 6000 -o version=2,bsize=4096,fsize=512"},
    {"ufs1", "-s 24m -f 6000 -o version=1,bsize=8192,fsize=1024"},
    {"ufs2be", "-s 24m -f 6000 -B be -o version=2,bsize=4096,fsize=512"},
};

int dh_filler(void *buf, const char *name, const struct stat *st, off_t) {
    static_cast<std::map<std::string, ino_t> *>(buf)->emplace(name, st ? st->st_ino : 0);
    return 0;
}

std::map<std::string, ino_t> dh_listing(const std::string &path) {
    std::map<std::string, ino_t> v;
    EXPECT_EQ(op_readdir(path.c_str(), &v, dh_filler, 0, nullptr), 0) << path;
    return v;
}

ino_t dh_ino(const std::string &path) {
    struct stat st{};
    int r = op_getattr(path.c_str(), &st);
    EXPECT_EQ(r, 0) << path;
    return r == 0 ? st.st_ino : 0;
}

// The model: every path of a regular file or directory under the two large
// directories, with its inode number.
struct Model {
    std::map<std::string, ino_t> paths;
    std::vector<std::string> gone;  // names once used, for re-use

    std::vector<std::string> files_in(const std::string &dir) const {
        std::vector<std::string> v;
        for (auto &[p, i] : paths)
            if (p.compare(0, dir.size() + 1, dir + "/") == 0 && p.find('/', dir.size() + 1) == std::string::npos)
                v.push_back(p);
        return v;
    }
    // The direct entries of dir: name -> inode.
    std::map<std::string, ino_t> entries(const std::string &dir) const {
        std::map<std::string, ino_t> m;
        for (const std::string &p : files_in(dir))
            m[p.substr(dir.size() + 1)] = paths.at(p);
        return m;
    }
};

struct Workload {
    Rng rng;
    Model model;
    uint64_t counter = 0;
    std::vector<std::string> subdirs;  // small directories, each holding one file "f"

    std::string new_name() {
        // Lengths from 1 to 255 bytes, mostly short, so that records of every
        // size come and go.
        const uint64_t kind = rng.below(100);
        size_t len = kind < 70 ? 4 + rng.below(12) : kind < 95 ? 16 + rng.below(60) : 100 + rng.below(156);
        std::string n = "n";
        n += std::to_string(++counter);
        n += '_';
        while (n.size() < len)
            n += (char)('a' + rng.below(26));
        n.resize(std::min<size_t>(std::max(len, n.size()), 255));
        return n;
    }
    std::string pick_dir() { return rng.below(3) == 0 ? "/other" : "/big"; }
    std::string new_path(const std::string &dir) {
        // Sometimes a name that existed before and was removed.
        if (!model.gone.empty() && rng.below(4) == 0) {
            size_t k = rng.below(model.gone.size());
            std::string p = dir + "/" + model.gone[k];
            model.gone.erase(model.gone.begin() + (long)k);
            if (!model.paths.count(p))
                return p;
        }
        return dir + "/" + new_name();
    }
    std::string pick_file(const std::string &dir) {
        auto v = model.files_in(dir);
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const std::string &p) {
                                   return std::find(subdirs.begin(), subdirs.end(), p) != subdirs.end();
                               }),
                v.end());
        return v.empty() ? "" : v[rng.below(v.size())];
    }
    void forget(const std::string &p) {
        model.gone.push_back(p.substr(p.rfind('/') + 1));
        model.paths.erase(p);
    }

    void create(const std::string &p) {
        ASSERT_EQ(op_mknod(p.c_str(), S_IFREG | 0644, 0), 0) << p;
        model.paths[p] = dh_ino(p);
    }

    void step() {
        const uint64_t op = rng.below(100);
        if (op < 40) {
            create(new_path(pick_dir()));
        } else if (op < 55) {
            std::string p = pick_file(pick_dir());
            if (p.empty())
                return;
            ASSERT_EQ(op_unlink(p.c_str()), 0) << p;
            forget(p);
        } else if (op < 70) {
            // Rename to a new name, within or across the directories.
            std::string p = pick_file(pick_dir());
            if (p.empty())
                return;
            std::string q = new_path(pick_dir());
            ASSERT_EQ(op_rename(p.c_str(), q.c_str()), 0) << p << " -> " << q;
            model.paths[q] = model.paths[p];
            forget(p);
        } else if (op < 75) {
            // Rename onto an existing file, which goes.
            std::string p = pick_file(pick_dir()), q = pick_file(pick_dir());
            // Two names of one inode: the rename does nothing.
            if (p.empty() || q.empty() || model.paths[p] == model.paths[q])
                return;
            ASSERT_EQ(op_rename(p.c_str(), q.c_str()), 0) << p << " -> " << q;
            model.paths[q] = model.paths[p];
            forget(p);
        } else if (op < 80) {
            std::string p = pick_file(pick_dir());
            if (p.empty())
                return;
            std::string q = new_path(pick_dir());
            ASSERT_EQ(op_link(p.c_str(), q.c_str()), 0) << p << " -> " << q;
            model.paths[q] = model.paths[p];
        } else if (op < 84) {
            std::string d = new_path(pick_dir());
            ASSERT_EQ(op_mkdir(d.c_str(), 0755), 0) << d;
            model.paths[d] = dh_ino(d);
            subdirs.push_back(d);
            create(d + "/f");
        } else if (op < 87) {
            // A whole subtree moves: the old paths below it are gone.
            if (subdirs.empty())
                return;
            size_t k = rng.below(subdirs.size());
            std::string d = subdirs[k], e = new_path(pick_dir());
            ASSERT_EQ(op_rename(d.c_str(), e.c_str()), 0) << d << " -> " << e;
            model.paths[e] = model.paths[d];
            model.paths[e + "/f"] = model.paths[d + "/f"];
            model.paths.erase(d + "/f");
            forget(d);
            subdirs[k] = e;
            struct stat st{};
            EXPECT_EQ(op_getattr((d + "/f").c_str(), &st), -ENOENT) << d;
        } else if (op < 90) {
            if (subdirs.empty())
                return;
            size_t k = rng.below(subdirs.size());
            std::string d = subdirs[k];
            ASSERT_EQ(op_unlink((d + "/f").c_str()), 0) << d;
            model.paths.erase(d + "/f");
            ASSERT_EQ(op_rmdir(d.c_str()), 0) << d;
            forget(d);
            subdirs.erase(subdirs.begin() + (long)k);
        } else {
            // Lookups: a present name gives its inode, a removed one none.
            for (int i = 0; i < 4; i++) {
                std::string p = pick_file(pick_dir());
                if (!p.empty()) {
                    EXPECT_EQ(dh_ino(p), model.paths[p]) << p;
                }
            }
            if (!model.gone.empty()) {
                std::string p = pick_dir() + "/" + model.gone[rng.below(model.gone.size())];
                struct stat st{};
                if (!model.paths.count(p)) {
                    EXPECT_EQ(op_getattr(p.c_str(), &st), -ENOENT) << p;
                }
            }
        }
    }
};

// Everything the model holds, as the handlers see it.
void dh_compare(const Model &model) {
    for (const char *dir : {"/big", "/other"}) {
        std::map<std::string, ino_t> got = dh_listing(dir);
        got.erase(".");
        got.erase("..");
        EXPECT_EQ(got, model.entries(dir)) << dir;
    }
    for (auto &[p, ino] : model.paths)
        EXPECT_EQ(dh_ino(p), ino) << p;
}

// Every device write of a run, in order: block, size, check value.
struct WriteLog {
    std::vector<std::string> writes;
    static ssize_t before(void *arg, const uufsd *, int write, ufs2_daddr_t blockno, const void *data,
                          size_t size) {
        if (write)
            static_cast<WriteLog *>(arg)->writes.push_back(std::to_string(blockno) + " " + std::to_string(size) +
                                                           " " + std::to_string(ffs_calc_crc32c(0, data, size)));
        return UFS_IO_PASS;
    }
};

struct RunResult {
    Model model;
    WriteLog log;
    dirhash_stats stats{};
    ino_t big = 0, other = 0;
    bool big_indexed = false;
};

// The workload on a mount of `image`: first both directories filled, then
// mixed steps.
RunResult dh_run(const std::string &image, unsigned seed, int fill, int steps) {
    RunResult r;
    ufs_io_tap tap{WriteLog::before, &r.log};
    libufs_io_tap = &tap;
    fixture::Mount m(image, false);
    m.ufs()->now = DH_NOW;
    std::srand(seed);
    Workload w{Rng{seed}, {}, 0, {}};
    const dirhash_stats before = dirhash_get_stats();
    EXPECT_EQ(op_mkdir("/big", 0755), 0);
    EXPECT_EQ(op_mkdir("/other", 0755), 0);
    r.big = dh_ino("/big");
    r.other = dh_ino("/other");
    for (int i = 0; i < fill && !testing::Test::HasFatalFailure(); i++)
        w.create(w.new_path(i % 3 == 0 ? "/other" : "/big"));
    for (int i = 0; i < steps && !testing::Test::HasFatalFailure(); i++)
        w.step();
    EXPECT_NO_HOLDERS();
    dh_compare(w.model);
    r.big_indexed = dirhash_present(m.ufs(), r.big);
    r.stats = dirhash_get_stats();
    r.stats.builds -= before.builds;
    r.stats.pressure_drops -= before.pressure_drops;
    r.stats.adds -= before.adds;
    r.stats.lookups -= before.lookups;
    r.model = w.model;
    m.unmount();
    libufs_io_tap = nullptr;
    return r;
}

// A fresh mount with neither cache reads what the model holds.
void dh_read_back_plain(const std::string &image, const Model &model) {
    const dirhash_limits old = dirhash_set_limits({UINT64_MAX, 0});
    const size_t old_pc = pathcache_set_limit(0);
    {
        fixture::Mount m(image, true);
        dh_compare(model);
        EXPECT_EQ(dirhash_get_stats().indexes, 0u);
        EXPECT_EQ(pathcache_get_stats().entries, 0u);
    }
    dirhash_set_limits(old);
    pathcache_set_limit(old_pc);
}

std::string dh_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class DirIndex : public testing::TestWithParam<fixture::Format> {
  protected:
    std::string base() {
        std::string img = fixture::make_image([](const std::string &) {}, GetParam().makefs_args);
        return img;
    }
};

TEST_P(DirIndex, ModelRunMatchesThePlainWalkByteForByte) {
    const std::string img = base();
    ASSERT_FALSE(img.empty());
    const std::string plain = fixture::copy_file(img);
    const unsigned seed = 1234;

    RunResult r = dh_run(img, seed, 2500, 3000);
    ASSERT_FALSE(HasFailure());
    // The index did the work: built, used for insertions and lookups, and
    // still held at the end.
    EXPECT_GT(r.stats.builds, 0u);
    EXPECT_GT(r.stats.adds, 1000u);
    EXPECT_GT(r.stats.lookups, 1000u);
    EXPECT_EQ(r.stats.pressure_drops, 0u);
    EXPECT_TRUE(r.big_indexed);

    const dirhash_limits old = dirhash_set_limits({UINT64_MAX, 0});
    const size_t old_pc = pathcache_set_limit(0);
    RunResult p = dh_run(plain, seed, 2500, 3000);
    dirhash_set_limits(old);
    pathcache_set_limit(old_pc);
    EXPECT_EQ(p.stats.builds, 0u);
    EXPECT_EQ(p.model.paths, r.model.paths);
    EXPECT_TRUE(dh_bytes(img) == dh_bytes(plain)) << "the index wrote other bytes than the plain walk";
    // Not only the result: the same writes in the same order.
    EXPECT_GT(r.log.writes.size(), 10000u);
    EXPECT_TRUE(r.log.writes == p.log.writes) << "the index changed the device writes";

    fixture::expect_fsck_clean(img);
    dh_read_back_plain(img, r.model);
}

// The bound admits the index of a young directory but not of the grown
// one, nor of both at once: indexes are dropped along the way, and nothing
// changes in what the mount answers or writes.
TEST_P(DirIndex, DroppedUnderItsMemoryBoundMidway) {
    const std::string img = base();
    ASSERT_FALSE(img.empty());
    const std::string plain = fixture::copy_file(img);
    const unsigned seed = 99;

    const dirhash_limits old = dirhash_set_limits({DIRHASH_MIN_BYTES, 24 * 1024});
    RunResult r = dh_run(img, seed, 2000, 1500);
    dirhash_set_limits(old);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(r.stats.builds, 0u);
    EXPECT_GT(r.stats.pressure_drops, 0u);
    EXPECT_FALSE(r.big_indexed);
    EXPECT_LE(r.stats.mem, (size_t)24 * 1024);

    const dirhash_limits off = dirhash_set_limits({UINT64_MAX, 0});
    RunResult p = dh_run(plain, seed, 2000, 1500);
    dirhash_set_limits(off);
    EXPECT_TRUE(dh_bytes(img) == dh_bytes(plain)) << "the index wrote other bytes than the plain walk";
    EXPECT_TRUE(r.log.writes == p.log.writes) << "the index changed the device writes";

    fixture::expect_fsck_clean(img);
    dh_read_back_plain(img, r.model);
}

INSTANTIATE_TEST_SUITE_P(Formats, DirIndex, testing::ValuesIn(DH_FORMATS),
                         [](const testing::TestParamInfo<fixture::Format> &i) { return std::string(i.param.name); });

// A directory changed by a walk the index does not follow (the ".." of a
// moved directory, here the large one) loses its index; the next use builds
// it again from the disk.
TEST(DirIndexDrop, APlainWalkThatWritesDropsTheIndex) {
    const std::string img = fixture::make_image([](const std::string &) {}, DH_FORMATS[0].makefs_args);
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        ASSERT_EQ(op_mkdir("/a", 0755), 0);
        ASSERT_EQ(op_mkdir("/b", 0755), 0);
        ASSERT_EQ(op_mkdir("/a/big", 0755), 0);
        for (int i = 0; i < 400; i++)
            ASSERT_EQ(op_mknod(("/a/big/file" + std::to_string(i)).c_str(), S_IFREG | 0644, 0), 0);
        const ino_t big = dh_ino("/a/big");
        ASSERT_TRUE(dirhash_present(m.ufs(), big));
        ASSERT_EQ(op_rename("/a/big", "/b/big"), 0);
        EXPECT_FALSE(dirhash_present(m.ufs(), big));
        EXPECT_EQ(dh_ino("/b/big/file399"), dh_ino("/b/big/file399"));
        EXPECT_TRUE(dirhash_present(m.ufs(), big));
        std::map<std::string, ino_t> l = dh_listing("/b/big");
        EXPECT_EQ(l.size(), 402u);
        EXPECT_EQ(l[".."], dh_ino("/b"));
        EXPECT_NO_HOLDERS();
    }
    fixture::expect_fsck_clean(img);
}

// A damaged record in the last chunk of a large directory: no index is
// built over it, and every answer is the plain walk's (names before the
// damage are found, a missing name is an I/O error).
TEST(DirIndexDrop, ADamagedDirectoryGetsNoIndexAndAnswersAsThePlainWalk) {
    const std::string img = fixture::make_image(
        [](const std::string &d) {
            fs_::create_directories(d + "/big");
            for (int i = 0; i < 400; i++)
                std::ofstream(d + "/big/file" + std::to_string(i));
        },
        "-s 4m -f 600 -o version=2,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    uint64_t chunk_byte = 0;
    std::vector<std::string> names;
    {
        fixture::Mount m(img, true);
        const ino_t big = dh_ino("/big");
        for (auto &[n, i] : dh_listing("/big"))
            names.push_back(n);
        VnodeRef v(vnode_get(m.ufs(), big));
        ASSERT_TRUE(v);
        const uint64_t last = v->inode.i_size - DIRBLKSIZ;
        const fs *f = m.sb();
        ufs2_daddr_t frag = 0;
        ASSERT_EQ(ufs_bmap(m.ufs(), v.get(), (blk_t)(last / (uint64_t)f->fs_bsize), &frag), 0);
        ASSERT_NE(frag, 0);
        chunk_byte = (uint64_t)frag * (uint64_t)f->fs_fsize + last % (uint64_t)f->fs_bsize;
    }
    ASSERT_EQ(names.size(), 402u);
    const uint16_t bad = 3;  // not a multiple of 4: the record is damaged
    fixture::write_bytes(img, chunk_byte + 4, &bad, sizeof bad);

    // The answers of the plain walk, then the same with the index allowed.
    auto answers = [&](fixture::Mount &m) {
        ino_t big = 0;
        EXPECT_EQ(ufs_namei(m.ufs(), ROOTINO, ROOTINO, "/big", &big), 0);
        std::vector<int> v;
        for (const std::string &n : names) {
            ino_t ino = 0;
            v.push_back(ufs_lookup(m.ufs(), big, n.c_str(), (int)n.size(), &ino));
        }
        ino_t ino = 0;
        v.push_back(ufs_lookup(m.ufs(), big, "absent", 6, &ino));
        return v;
    };
    std::vector<int> plain;
    {
        const dirhash_limits old = dirhash_set_limits({UINT64_MAX, 0});
        fixture::Mount m(img, true);
        plain = answers(m);
        dirhash_set_limits(old);
    }
    EXPECT_EQ(plain.back(), -EIO);
    EXPECT_EQ(plain.front(), 0);
    fixture::Mount m(img, true);
    const uint64_t builds = dirhash_get_stats().builds;
    EXPECT_EQ(answers(m), plain);
    EXPECT_EQ(dirhash_get_stats().builds, builds);
    EXPECT_EQ(dirhash_get_stats().indexes, 0u);
    EXPECT_NO_HOLDERS();
}

// ---------------------------------------------------------------------------
// The path cache.

class PathCache : public testing::Test {
  protected:
    void SetUp() override {
        img_ = fixture::make_image(
            [](const std::string &d) {
                fs_::create_directories(d + "/a/b");
                fs_::create_directories(d + "/ab");
                fs_::create_directories(d + "/e");
                std::ofstream(d + "/a/b/c") << "c";
                std::ofstream(d + "/ab/x") << "x";
                std::ofstream(d + "/f") << "f";
                std::ofstream(d + "/g") << "g";
            },
            "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024");
        ASSERT_FALSE(img_.empty());
    }
    void TearDown() override { fixture::expect_fsck_clean(img_); }
    static int status(const std::string &p) {
        struct stat st{};
        return op_getattr(p.c_str(), &st);
    }
    std::string img_;
};

TEST_F(PathCache, RenameOfASubtreeForgetsEveryPathBelowIt) {
    fixture::Mount m(img_, false);
    const ino_t c = dh_ino("/a/b/c"), x = dh_ino("/ab/x");
    const uint64_t hits = pathcache_get_stats().hits;
    EXPECT_EQ(dh_ino("/a/b/c"), c);
    EXPECT_GT(pathcache_get_stats().hits, hits);

    ASSERT_EQ(op_rename("/a", "/z"), 0);
    EXPECT_EQ(status("/a/b/c"), -ENOENT);
    EXPECT_EQ(status("/a/b"), -ENOENT);
    EXPECT_EQ(status("/a"), -ENOENT);
    EXPECT_EQ(dh_ino("/z/b/c"), c);
    // A sibling whose name only starts the same is still known.
    const uint64_t h2 = pathcache_get_stats().hits;
    EXPECT_EQ(dh_ino("/ab/x"), x);
    EXPECT_EQ(pathcache_get_stats().hits, h2 + 1);

    // The old paths name new files now.
    ASSERT_EQ(op_mkdir("/a", 0755), 0);
    ASSERT_EQ(op_mkdir("/a/b", 0755), 0);
    ASSERT_EQ(op_mknod("/a/b/c", S_IFREG | 0600, 0), 0);
    struct stat st{};
    ASSERT_EQ(op_getattr("/a/b/c", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(op_getattr("/z/b/c", &st), 0);
    EXPECT_EQ(st.st_size, 1);
    EXPECT_NO_HOLDERS();
}

TEST_F(PathCache, UnlinkRmdirAndReplacingRenamesForgetThePath) {
    fixture::Mount m(img_, false);
    const ino_t f = dh_ino("/f"), g = dh_ino("/g");
    EXPECT_NE(dh_ino("/e"), 0u);
    EXPECT_NE(dh_ino("/ab/x"), 0u);

    ASSERT_EQ(op_rename("/f", "/g"), 0);  // /g replaced
    EXPECT_EQ(status("/f"), -ENOENT);
    EXPECT_EQ(dh_ino("/g"), f);
    EXPECT_NE(f, g);

    ASSERT_EQ(op_unlink("/g"), 0);
    EXPECT_EQ(status("/g"), -ENOENT);
    ASSERT_EQ(op_mkdir("/g", 0700), 0);
    struct stat st{};
    ASSERT_EQ(op_getattr("/g", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    ASSERT_EQ(op_rmdir("/e"), 0);
    EXPECT_EQ(status("/e"), -ENOENT);
    // A directory replaced by a rename takes its cached subtree with it.
    ASSERT_EQ(op_unlink("/ab/x"), 0);
    EXPECT_EQ(status("/ab/x"), -ENOENT);
    const ino_t ab = dh_ino("/ab");
    ASSERT_EQ(op_rename("/g", "/ab"), 0);
    EXPECT_NE(dh_ino("/ab"), ab);
    EXPECT_EQ(status("/g"), -ENOENT);
    EXPECT_NO_HOLDERS();
}

TEST_F(PathCache, StaysWithinItsBound) {
    const size_t old = pathcache_set_limit(4096);
    {
        fixture::Mount m(img_, false);
        ASSERT_EQ(op_mkdir("/many", 0755), 0);
        std::vector<ino_t> inos;
        for (int i = 0; i < 150; i++) {
            std::string p = "/many/entry-with-a-longish-name-" + std::to_string(i);
            ASSERT_EQ(op_mknod(p.c_str(), S_IFREG | 0644, 0), 0) << p;
            inos.push_back(dh_ino(p));
            EXPECT_LE(pathcache_get_stats().bytes, 4096u);
        }
        EXPECT_GT(pathcache_get_stats().trims, 0u);
        for (int i = 0; i < 150; i++)
            EXPECT_EQ(dh_ino("/many/entry-with-a-longish-name-" + std::to_string(i)), inos[(size_t)i]);
        EXPECT_LE(pathcache_get_stats().bytes, 4096u);
        EXPECT_GT(pathcache_get_stats().entries, 0u);
        EXPECT_NO_HOLDERS();
    }
    pathcache_set_limit(old);
}

}  // namespace
