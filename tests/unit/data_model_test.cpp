// File data against a model: a fixed pseudo-random sequence of writes, size
// changes (both ways, into fragments and blocks, across the indirect trees)
// and reads over several files and handles, compared at every read and after
// every remount with an in-memory sparse copy; the checker runs between
// batches and every fragment comes back when the files are emptied.
#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "write_util.h"

namespace {

using namespace write_test;

constexpr uint64_t PG = 4096;  // model page

// Contents of one file: pages of PG bytes, absent pages read as zero, and
// every byte at or past the size is zero. `touched` remembers every page
// that ever held data, so that the comparisons look wherever stale bytes
// could show through.
struct SparseFile {
    uint64_t size = 0;
    std::map<uint64_t, std::string> pages;
    std::set<uint64_t> touched;

    void write(uint64_t off, const std::string &d) {
        // Even an empty write raises the size to its offset.
        size = std::max(size, off + d.size());
        if (d.empty())
            return;
        for (uint64_t i = 0; i < d.size();) {
            const uint64_t p = (off + i) / PG, o = (off + i) % PG;
            const uint64_t n = std::min<uint64_t>(PG - o, d.size() - i);
            std::string &pg = pages[p];
            if (pg.empty())
                pg.assign(PG, '\0');
            pg.replace(o, n, d, i, n);
            touched.insert(p);
            i += n;
        }
    }
    void resize(uint64_t n) {
        if (n < size) {
            pages.erase(pages.lower_bound((n + PG - 1) / PG), pages.end());
            auto it = pages.find(n / PG);
            if (it != pages.end())
                std::fill(it->second.begin() + (long)(n % PG), it->second.end(), '\0');
        }
        size = n;
    }
    // What a read of n bytes at off returns (clipped at the size).
    std::string read(uint64_t off, uint64_t n) const {
        if (off >= size)
            return "";
        n = std::min(n, size - off);
        std::string out(n, '\0');
        for (auto it = pages.lower_bound(off / PG); it != pages.end() && it->first * PG < off + n; ++it) {
            const uint64_t ps = it->first * PG;
            const uint64_t from = std::max(ps, off), to = std::min(ps + PG, off + n);
            out.replace(from - off, to - from, it->second, from - ps, to - from);
        }
        return out;
    }
};

struct ModelFormat {
    const char *name;
    const char *makefs_args;
    uint64_t bsize;
    unsigned seed;
};

const ModelFormat MODEL_FORMATS[] = {
    {"ufs1_4k", "-s 8m -o version=1,bsize=4096,fsize=512", 4096, 101},
    {"ufs1_16k", "-s 8m -o version=1,bsize=16384,fsize=2048", 16384, 102},
    {"ufs2_4k", "-s 8m -o version=2,bsize=4096,fsize=512", 4096, 103},
    {"ufs2_8k", "-s 8m -o version=2,bsize=8192,fsize=1024", 8192, 104},
    {"ufs2_32k", "-s 16m -o version=2,bsize=32768,fsize=4096", 32768, 105},
    {"ufs2be_4k", "-B be -s 8m -o version=2,bsize=4096,fsize=512", 4096, 106},
    {"ufs2be_16k", "-B be -s 8m -o version=2,bsize=16384,fsize=2048", 16384, 107},
    {"ufs2_4k_unfragmented", "-s 8m -o version=2,bsize=4096,fsize=4096", 4096, 108},
};

std::string model_format_name(const testing::TestParamInfo<ModelFormat> &i) { return i.param.name; }

// Files the operations pick from, plus one more that fills the disk in
// every second batch, so that writes and growths there meet a full disk.
constexpr int NFILES = 4;
constexpr int FILLER = NFILES;
constexpr int OPS = 500;    // per format
constexpr int BATCH = 50;   // operations between remounts
constexpr unsigned INIT_SEED = 5;

// DATA_MODEL_SEED and DATA_MODEL_OPS replace the fixed seed and length of
// the sequence, to replay a failure or to search further.
unsigned env_or(const char *name, unsigned dflt) {
    const char *e = getenv(name);
    return e && *e ? (unsigned)strtoul(e, nullptr, 0) : dflt;
}

std::string path_of(int i) { return "/f" + std::to_string(i); }

// Initial sizes of the makefs files: empty, a fragment run, one byte into
// the single tree, empty (and the filler empty).
uint64_t initial_size(int i, uint64_t bs) {
    switch (i) {
    case 1:
        return 3000;
    case 2:
        return NDADDR * bs + 100;
    default:
        return 0;
    }
}

fsblkcnt_t statfs_free() {
    struct statvfs st {};
    EXPECT_EQ(op_statfs("/", &st), 0);
    return st.f_bfree;
}

class Runner {
  public:
    explicit Runner(const ModelFormat &fmt)
        : fmt_(fmt), seed_(env_or("DATA_MODEL_SEED", fmt.seed)), ops_((int)env_or("DATA_MODEL_OPS", OPS)),
          rng_(seed_) {}
    // After a failure part way, give back every handle before the mount
    // goes, so that no cached inode outlives it.
    ~Runner() {
        for (auto &hs : handles_)
            for (ufs_file_t h : hs)
                (void)do_release(h);
    }

    void run() {
        bs_ = fmt_.bsize;
        const uint64_t bs = bs_;
        image_ = fixture::make_image(
            [bs](const std::string &d) {
                for (int i = 0; i <= NFILES; i++)
                    fixture::write_pattern_file(d + path_of(i), initial_size(i, bs), INIT_SEED + i);
            },
            fmt_.makefs_args);
        ASSERT_FALSE(image_.empty());
        for (int i = 0; i < NFILES; i++) {
            const uint64_t n = initial_size(i, bs);
            std::string s(n, '\0');
            for (uint64_t k = 0; k < n; k++)
                s[k] = (char)fixture::pattern_byte(k, INIT_SEED + i);
            files_[i].write(0, s);
        }

        mount();
        const fs *f = m_->sb();
        fsize_ = (uint64_t)f->fs_fsize;
        nindir_ = (uint64_t)f->fs_nindir;
        // The largest size surely allowed: what the map holds, what 32-bit
        // logical block numbers reach, and the superblock's own limit.
        const uint64_t n = nindir_;
        maxsize_ = std::min<uint64_t>(NDADDR + n + n * n + n * n * n, 1ULL << 32) * bs_;
        if (f->fs_maxfilesize != 0)
            maxsize_ = std::min<uint64_t>(maxsize_, f->fs_maxfilesize);
        triple_ = (NDADDR + n + n * n) * bs_;
        free0_ = statfs_free();
        for (int i = 0; i <= NFILES; i++) {
            File v = open_vnode(m_->ufs(), path_of(i));
            ASSERT_TRUE(v.v);
            free0_ += v.ip()->i_blocks * 512 / fsize_;
        }
        low_water_ = free0_ / 3;

        for (int op = 0; op < ops_; op++) {
            SCOPED_TRACE("seed " + std::to_string(seed_) + " op " + std::to_string(op));
            if (op % BATCH == 0) {
                full_ = (op / BATCH) % 2 == 1;
                if (full_)
                    fill();
                if (testing::Test::HasFailure()) {
                    ADD_FAILURE() << "failed while filling the disk";
                    return;
                }
            }
            std::string what;
            step(&what);
            if (testing::Test::HasFailure()) {
                ADD_FAILURE() << "failing operation: " << what;
                return;
            }
            if ((op + 1) % BATCH == 0) {
                if (full_)
                    empty_filler();
                remount_and_compare();
                if (testing::Test::HasFailure()) {
                    ADD_FAILURE() << "failed at the remount after this operation";
                    return;
                }
            }
        }

        // Everything emptied: every fragment comes back.
        close_all();
        for (int i = 0; i <= NFILES; i++) {
            ASSERT_EQ(op_truncate(path_of(i).c_str(), 0), 0);
            files_[i].resize(0);
        }
        EXPECT_EQ(statfs_free(), free0_) << "seed " << seed_;
        remount_and_compare();
        EXPECT_EQ(statfs_free(), free0_) << "seed " << seed_;
        close_all();
        m_->unmount();
        fixture::expect_fsck_clean(image_);
    }

  private:
    const ModelFormat &fmt_;
    const unsigned seed_;
    const int ops_;
    std::mt19937_64 rng_;
    std::string image_;
    std::unique_ptr<fixture::Mount> m_;
    SparseFile files_[NFILES + 1];
    std::vector<ufs_file_t> handles_[NFILES + 1];
    uint64_t bs_ = 0, fsize_ = 0, nindir_ = 0, maxsize_ = 0, triple_ = 0;
    fsblkcnt_t free0_ = 0, low_water_ = 0;
    bool full_ = false;  // the filler holds nearly all the space

    // Leave a few blocks free: the filler takes the rest, from offset 0.
    void fill() {
        const fs *f = m_->sb();
        const int64_t leave = (int64_t)(4 + rnd(24)) * f->fs_frag;
        const int64_t frags = free_frags(f) - leave;
        const uint64_t blocks = frags > 0 ? (uint64_t)frags / (uint64_t)f->fs_frag : 0;
        if (blocks < 8)
            return;
        // Room for the indirect blocks the filler needs.
        const uint64_t n = (blocks - blocks / nindir_ - 3) * bs_;
        std::string d = data(n);
        ufs_file_t h = any_handle(FILLER);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(do_write(h, d.data(), d.size(), 0), (ssize_t)n);
        files_[FILLER].write(0, d);
    }

    void empty_filler() {
        ASSERT_EQ(op_truncate(path_of(FILLER).c_str(), 0), 0);
        files_[FILLER].resize(0);
        full_ = false;
    }

    // Whether a failure for want of space is plausible now: no run of
    // `bytes` (with indirect blocks) is surely free.
    bool may_be_full(uint64_t bytes) {
        const fs *f = m_->sb();
        return full_ && (uint64_t)f->fs_cstotal.cs_nbfree <= bytes / bs_ + 2 * NIADDR + 2;
    }

    uint64_t rnd(uint64_t n) { return n ? rng_() % n : 0; }  // [0, n)
    bool chance(unsigned pct) { return rnd(100) < pct; }

    void mount() {
        m_ = std::make_unique<fixture::Mount>(image_, false);
        for (int i = 0; i <= NFILES; i++)
            open_handle(i);
    }

    void open_handle(int i) {
        ufs_file_t h = do_open(m_->ufs(), path_of(i).c_str(), O_RDWR);
        ASSERT_NE(h, nullptr) << path_of(i);
        handles_[i].push_back(h);
    }

    void close_all() {
        for (auto &hs : handles_) {
            for (ufs_file_t h : hs)
                EXPECT_EQ(do_release(h), 0);
            hs.clear();
        }
    }

    ufs_file_t any_handle(int i) {
        if (handles_[i].empty())
            open_handle(i);
        if (handles_[i].empty())
            return nullptr;
        return handles_[i][rnd(handles_[i].size())];
    }

    // Places where the block map changes shape, in bytes; most of them in
    // the direct blocks, where the fragment runs are.
    uint64_t landmark() {
        const uint64_t n = nindir_;
        const unsigned k = (unsigned)rnd(20);
        if (k < 2)
            return 0;
        if (k < 6)
            return rnd(2 * (bs_ / fsize_) + 1) * fsize_;
        if (k < 12)
            return rnd(NDADDR + 3) * bs_;
        if (k < 14)
            return NDADDR * bs_;
        if (k < 16)
            return (NDADDR + n + rnd(3) * n) * bs_;
        if (k < 18)
            return (NDADDR + n + n * n + rnd(2) * n) * bs_;
        if (k < 19)
            return maxsize_ - rnd(3) * bs_;  // the last entries of the map
        return rnd(24) * bs_;
    }

    int64_t delta() {
        switch (rnd(8)) {
        case 0:
            return 0;
        case 1:
            return -1;
        case 2:
            return 1;
        case 3:
            return -(int64_t)(fsize_ / 2);
        case 4:
            return (int64_t)(fsize_ / 2);
        case 5:
            return (int64_t)rnd(fsize_);
        case 6:
            return (int64_t)rnd(2 * bs_) - (int64_t)bs_;
        default:
            return (int64_t)rnd(3 * fsize_) - (int64_t)fsize_;
        }
    }

    uint64_t clamp(int64_t v) {
        if (v < 0)
            return 0;
        return std::min<uint64_t>((uint64_t)v, maxsize_ - 4 * bs_);
    }

    uint64_t pick_offset(const SparseFile &sf) {
        const unsigned k = (unsigned)rnd(100);
        if (k < 45)
            return clamp((int64_t)landmark() + delta());
        if (k < 65)
            return clamp((int64_t)sf.size + delta());
        if (k < 85 && sf.size > 0)
            return rnd(chance(50) ? std::min<uint64_t>(sf.size, (NDADDR + 2) * bs_) : sf.size);
        if (k < 98 && !sf.touched.empty()) {
            auto it = sf.touched.begin();
            std::advance(it, (long)rnd(sf.touched.size()));
            return clamp((int64_t)(*it * PG) + delta());
        }
        // Far out: holes, mostly before the triple tree.
        return clamp((int64_t)rnd(chance(70) ? triple_ + 64 * bs_ : maxsize_));
    }

    uint64_t pick_length() {
        switch (rnd(8)) {
        case 0:
            return rnd(4) == 0 ? 0 : 1 + rnd(16);
        case 1:
            return 1 + rnd(fsize_);
        case 2:
            return fsize_;
        case 3:
            return bs_;
        case 4:
            return bs_ + 1 - rnd(3);
        default:
            return 1 + rnd(3 * bs_);
        }
    }

    std::string data(uint64_t n) {
        std::string s(n, '\0');
        if (chance(10))
            return s;  // zeros are data too
        // Bytes from 1 to 255, eight from each draw.
        for (uint64_t i = 0; i < n; i += 8) {
            uint64_t v = rng_();
            for (uint64_t k = i; k < std::min(n, i + 8); k++, v >>= 8)
                s[k] = (char)((v & 0xff) % 255 + 1);
        }
        return s;
    }

    void check_size(int i) {
        uint64_t got = 0;
        ufs_file_t h = any_handle(i);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(ufs_file_get_size(h, &got), 0);
        EXPECT_EQ(got, files_[i].size) << path_of(i);
    }

    void step(std::string *what) {
        std::ostringstream os;
        const int i = (int)rnd(NFILES);
        SparseFile &sf = files_[i];
        os << path_of(i) << " size " << sf.size << ": ";

        // Outside the full batches keep clear of a full disk: empty a file
        // when space runs low.
        if (!full_ && statfs_free() < low_water_) {
            os << "op_truncate 0 (space)";
            *what = os.str();
            ASSERT_EQ(op_truncate(path_of(i).c_str(), 0), 0);
            sf.resize(0);
            check_size(i);
            return;
        }

        const unsigned k = (unsigned)rnd(100);
        if (k < 45) {
            const uint64_t off = pick_offset(sf), n = pick_length();
            os << "do_write off " << off << " len " << n;
            *what = os.str();
            ufs_file_t h = any_handle(i);
            ASSERT_NE(h, nullptr);
            std::string d = data(n);
            const bool tight = may_be_full(n);
            // The handler and its core, in turn.
            fuse_file_info fi{};
            fi.fh = (uint64_t)(uintptr_t)h;
            const ssize_t r = chance(50) ? op_write(path_of(i).c_str(), d.data(), d.size(), (off_t)off, &fi)
                                         : do_write(h, d.data(), d.size(), (off_t)off);
            if (r != (ssize_t)n && tight && (r == -ENOSPC || (r >= 0 && (uint64_t)r < n))) {
                os << " -> " << r;
                *what = os.str();
                if (r > 0)
                    sf.write(off, d.substr(0, (size_t)r));
            } else {
                ASSERT_EQ(r, (ssize_t)n);
                sf.write(off, d);
            }
        } else if (k < 65) {
            uint64_t size = chance(10) ? 0 : chance(30) ? rnd((NDADDR + 2) * bs_) : pick_offset(sf);
            const unsigned how = (unsigned)rnd(3);
            os << (how == 0 ? "ufs_file_set_size " : how == 1 ? "op_ftruncate " : "op_truncate ") << size;
            *what = os.str();
            int r;
            if (how == 2) {
                r = op_truncate(path_of(i).c_str(), (off_t)size);
            } else {
                ufs_file_t h = any_handle(i);
                ASSERT_NE(h, nullptr);
                if (how == 0) {
                    r = ufs_file_set_size(h, size);
                } else {
                    fuse_file_info fi{};
                    fi.fh = (uint64_t)(uintptr_t)h;
                    r = op_ftruncate(path_of(i).c_str(), (off_t)size, &fi);
                }
            }
            // Growth may have to move the last fragment run to a larger one.
            if (r == -ENOSPC && size > sf.size && may_be_full(bs_)) {
                os << " -> ENOSPC";
                *what = os.str();
            } else {
                ASSERT_EQ(r, 0);
                sf.resize(size);
            }
        } else if (k < 90) {
            uint64_t off = pick_offset(sf);
            if (chance(30) && sf.size > 0)
                off = sf.size - std::min<uint64_t>(sf.size, rnd(2 * bs_));
            const uint64_t n = 1 + rnd(3 * bs_);
            os << "op_read off " << off << " len " << n;
            *what = os.str();
            ufs_file_t h = any_handle(i);
            ASSERT_NE(h, nullptr);
            fuse_file_info fi{};
            fi.fh = (uint64_t)(uintptr_t)h;
            std::string got(n, '\0');
            const int r = op_read(path_of(i).c_str(), got.data(), n, (off_t)off, &fi);
            const std::string want = sf.read(off, n);
            ASSERT_EQ(r, (int)want.size());
            got.resize((size_t)r);
            if (got != want) {
                size_t d = 0;
                while (got[d] == want[d])
                    d++;
                ADD_FAILURE() << "first difference at file offset " << off + d;
            }
        } else if (k < 92) {
            // Past the largest size: refused, and nothing changes.
            const uint64_t at = maxsize_ + 2 + rnd(2 * bs_);
            ufs_file_t h = any_handle(i);
            ASSERT_NE(h, nullptr);
            fuse_file_info fi{};
            fi.fh = (uint64_t)(uintptr_t)h;
            if (chance(50)) {
                os << "op_write ending at " << at;
                *what = os.str();
                EXPECT_EQ(op_write(path_of(i).c_str(), "z", 1, (off_t)(at - 1), &fi), -EFBIG);
            } else {
                os << "op_ftruncate " << at;
                *what = os.str();
                EXPECT_EQ(op_ftruncate(path_of(i).c_str(), (off_t)at, &fi), -EFBIG);
            }
        } else if (k < 96) {
            os << "open another handle";
            *what = os.str();
            if (handles_[i].size() < 3)
                open_handle(i);
        } else {
            os << "close a handle";
            *what = os.str();
            if (!handles_[i].empty()) {
                const size_t j = rnd(handles_[i].size());
                EXPECT_EQ(do_release(handles_[i][j]), 0);
                handles_[i].erase(handles_[i].begin() + (long)j);
            }
        }
        check_size(i);
    }

    // The ranges worth reading in full: the head of the file, every page
    // that ever held data with its neighbours, the tail, and a few random
    // spots in the holes.
    std::vector<std::pair<uint64_t, uint64_t>> ranges(const SparseFile &sf) {
        std::vector<std::pair<uint64_t, uint64_t>> r;
        r.push_back({0, std::min<uint64_t>(sf.size, 1 << 20)});
        for (uint64_t p : sf.touched) {
            const uint64_t lo = p * PG >= bs_ ? p * PG - bs_ : 0;
            r.push_back({lo, (p + 1) * PG + bs_});
        }
        r.push_back({sf.size >= 2 * bs_ ? sf.size - 2 * bs_ : 0, sf.size});
        for (int k = 0; k < 4 && sf.size > 0; k++) {
            const uint64_t o = rnd(sf.size);
            r.push_back({o, o + bs_});
        }
        std::sort(r.begin(), r.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (auto [lo, hi] : r) {
            hi = std::min(hi, sf.size);
            if (lo >= hi)
                continue;
            if (!merged.empty() && lo <= merged.back().second)
                merged.back().second = std::max(merged.back().second, hi);
            else
                merged.push_back({lo, hi});
        }
        return merged;
    }

    void compare_all() {
        for (int i = 0; i < NFILES; i++) {
            const SparseFile &sf = files_[i];
            struct stat st {};
            ASSERT_EQ(op_getattr(path_of(i).c_str(), &st), 0);
            EXPECT_EQ((uint64_t)st.st_size, sf.size) << path_of(i);
            ufs_file_t h = do_open(m_->ufs(), path_of(i).c_str(), O_RDONLY);
            ASSERT_NE(h, nullptr);
            fuse_file_info fi{};
            fi.fh = (uint64_t)(uintptr_t)h;
            constexpr uint64_t CHUNK = 128 * 1024;
            std::string got(CHUNK, '\0');
            for (auto [lo, hi] : ranges(sf)) {
                for (uint64_t o = lo; o < hi; o += CHUNK) {
                    const uint64_t n = std::min(CHUNK, hi - o);
                    const int r = op_read(path_of(i).c_str(), got.data(), n, (off_t)o, &fi);
                    ASSERT_EQ(r, (int)n) << path_of(i) << " at " << o;
                    const std::string want = sf.read(o, n);
                    if (got.compare(0, n, want) != 0) {
                        size_t d = 0;
                        while (got[d] == want[d])
                            d++;
                        ADD_FAILURE() << path_of(i) << ": first difference at offset " << o + d;
                        (void)do_release(h);
                        return;
                    }
                }
            }
            EXPECT_EQ(op_read(path_of(i).c_str(), got.data(), 16, (off_t)sf.size, &fi), 0);
            EXPECT_EQ(do_release(h), 0);
        }
    }

    void remount_and_compare() {
        close_all();
        m_->unmount();
        std::string out;
        EXPECT_EQ(fixture::fsck(image_, &out), 0) << out;
        mount();
        compare_all();
    }
};

class DataModel : public testing::TestWithParam<ModelFormat> {};

TEST_P(DataModel, RandomOperationsMatchTheModel) {
    Runner r(GetParam());
    r.run();
}

INSTANTIATE_TEST_SUITE_P(Formats, DataModel, testing::ValuesIn(MODEL_FORMATS), model_format_name);

// Writes past the end that store no data: on a full disk the size and the
// space stay as they were; an empty request raises the size to its offset
// (a hole), and only the old partial last block grows to a full block.
struct DatalessWriteCase {
    const char *what;
    uint64_t size;    // of /f before
    uint64_t offset;  // of the write
    uint64_t length;
    bool full;        // disk filled first (no whole block left; fragments may be)
    ssize_t result;
    uint64_t size_after;
    int64_t frags_taken;
};

class DatalessWrite : public testing::TestWithParam<DatalessWriteCase> {};

TEST_P(DatalessWrite, SizeAndSpaceAsExpected) {
    const DatalessWriteCase &c = GetParam();
    constexpr uint64_t BS = 4096;
    std::string img = fixture::make_image(
        [&c](const std::string &d) {
            fixture::write_pattern_file(d + "/f", c.size, INIT_SEED);
            fixture::write_pattern_file(d + "/fill", 0, INIT_SEED);
        },
        "-s 2m -o version=2,bsize=4096,fsize=512");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    ufs_file_t fill = do_open(m.ufs(), "/fill", O_RDWR);
    ASSERT_NE(fill, nullptr);
    if (c.full) {
        const std::string blk(BS, 'x');
        uint64_t at = 0;
        while (do_write(fill, blk.data(), BS, (off_t)at) == (ssize_t)BS)
            at += BS;
        ASSERT_EQ(m.sb()->fs_cstotal.cs_nbfree, 0);
    }
    ufs_file_t h = do_open(m.ufs(), "/f", O_RDWR);
    ASSERT_NE(h, nullptr);
    const int64_t free_before = free_frags(m.sb());
    const std::string d(c.length, 'y');
    EXPECT_EQ(do_write(h, d.data(), d.size(), (off_t)c.offset), c.result);
    uint64_t size = 0;
    EXPECT_EQ(ufs_file_get_size(h, &size), 0);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(free_frags(m.sb()), free_before - c.frags_taken);
    EXPECT_EQ(do_release(h), 0);
    EXPECT_TRUE(read_all(m.ufs(), "/f") ==
                pattern(0, c.size, INIT_SEED) + std::string(c.size_after - c.size, '\0'));
    EXPECT_EQ(do_release(fill), 0);
    unmount_and_check(m, img);
}

const DatalessWriteCase DATALESS_WRITE_CASES[] = {
    {"empty_request_past_the_end", 3000, 1 << 20, 0, false, 0, 1 << 20, 8 - 6},
    {"full_disk_direct_blocks_of_empty_file", 0, 5 * 4096 + 10, 4096, true, -ENOSPC, 0, 0},
    {"full_disk_single_tree_after_full_blocks", 2 * 4096, 100000, 1, true, -ENOSPC, 2 * 4096, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DatalessWrite, testing::ValuesIn(DATALESS_WRITE_CASES),
                         [](const testing::TestParamInfo<DatalessWriteCase> &i) { return std::string(i.param.what); });

}  // namespace
