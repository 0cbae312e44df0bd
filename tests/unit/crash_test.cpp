// What the disk holds when a request is cut short, for one request at a
// time on real makefs images: the crash-point table (the process dies after
// the first N-1 of a request's W device writes, for every N; whatever was
// still to be written, including the unmount's summaries, never arrives;
// the checker's preen then repairs each such disk)
// and the single-failed-write table (the N-th write fails with EIO, the
// rest go through and the mount ends normally). After a crash the checker
// may only find what a preen repairs on its own: space or inodes held by
// nothing, link counts too high, stale counts. After a failed write the
// request must either report the error (and leave at most the same) or
// succeed and leave a clean filesystem.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace {

namespace fs_ = std::filesystem;
using fixture::Format;

// Fixed clock and generator seed, so that a crash run repeats the first
// writes of the counting run byte for byte.
constexpr time_t CRASH_NOW = 1800000000;
constexpr unsigned CRASH_SEED = 1;

// ---------------------------------------------------------------------------
// The checker's verdict, split into problem lines. tarvik-fsck prints one
// line per problem, then "tarvik-fsck: <image>: clean|PROBLEMS FOUND: ..."
// (or "tarvik-fsck: cannot check ..." when it could not check at all), and
// "... N more problems not shown" when it stopped listing. The problems a
// preen repairs without asking are the lines marked "leak: ".
struct Verdict {
    int status = 0;                     // 0 clean, 4 problems, 8 not checkable
    std::vector<std::string> problems;  // every problem line, in order
    std::vector<std::string> lines;     // all output, for "cannot check"
};

Verdict crash_fsck(const std::string &image) {
    Verdict v;
    std::string out;
    v.status = fixture::fsck(image, &out);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        v.lines.push_back(line);
        if (line.empty() || line.starts_with("tarvik-fsck: ") || line.starts_with("... "))
            continue;
        v.problems.push_back(line);
    }
    return v;
}

bool crash_repairable(const std::string &problem) { return problem.starts_with("leak: "); }

// The checker's line for a filesystem left marked in use.
const std::string CRASH_UNCLEAN = "leak: superblock: the filesystem was not unmounted cleanly";

// Nothing but repairable problems (a clean filesystem included).
bool crash_only_leaks(const Verdict &v) {
    if (v.status != 0 && v.status != 4)
        return false;
    for (const std::string &p : v.problems)
        if (!crash_repairable(p))
            return false;
    return true;
}

// The verdict in one line, unrepairable problems first, at most `max` of them.
std::string crash_verdict_text(const Verdict &v, size_t max = 5) {
    std::ostringstream s;
    if (v.status != 0 && v.status != 4) {
        s << "fsck status " << v.status;
        for (const std::string &l : v.lines)
            s << " | " << l;
        return s.str();
    }
    // Unrepairable lines first; within each class the counters of the
    // superblock and the summary area, which follow from the rest, last.
    std::vector<std::string> bad, leaks;
    for (const std::string &p : v.problems)
        (crash_repairable(p) ? leaks : bad).push_back(p);
    for (auto *list : {&bad, &leaks})
        std::stable_partition(list->begin(), list->end(), [](const std::string &p) {
            return !p.starts_with("superblock: ") && !p.starts_with("summary area: ");
        });
    s << "fsck " << v.status << ", " << bad.size() << " unrepairable, " << leaks.size() << " leak";
    size_t shown = 0;
    for (const auto *list : {&bad, &leaks})
        for (const std::string &p : *list)
            if (shown++ < max)
                s << "\n      " << p;
    if (shown > max)
        s << "\n      (+" << shown - max << " more)";
    return s.str();
}

// ---------------------------------------------------------------------------
// The device writes of a run, seen through the disk layer's transfer seam.
struct Write {
    ufs2_daddr_t blockno;
    size_t size;
    uint32_t crc;
    std::string what;  // what the block is and, roughly, what it held
};

// Inode records of an inode block that the write changes, against what the
// device holds before it.
std::string crash_changed_inodes(const uufsd *disk, ufs2_daddr_t blockno, const unsigned char *data,
                                 size_t size, ino_t first) {
    std::vector<unsigned char> old(size);
    if (pread(disk->d_fd, old.data(), size, (off_t)(blockno * disk->d_bsize)) != (ssize_t)size)
        return " (old contents unreadable)";
    const size_t isize = disk->d_fs.fs_magic == FS_UFS2_MAGIC ? sizeof(ufs2_dinode) : sizeof(ufs1_dinode);
    std::string s;
    for (size_t i = 0; i * isize < size; i++) {
        if (memcmp(old.data() + i * isize, data + i * isize, isize) != 0) {
            s += ' ';
            s += std::to_string(first + i);
        }
    }
    return s.empty() ? " (unchanged)" : ", inodes" + s;
}

// A data block that parses as directory chunks (the chunks past the
// directory's end, all zeros, left out).
bool crash_looks_like_dir(const uufsd *disk, const unsigned char *data, size_t size) {
    if (size == 0 || size % DIRBLKSIZ != 0)
        return false;
    bool named = false;
    for (size_t chunk = 0; chunk < size; chunk += DIRBLKSIZ) {
        if (chunk > 0 && std::all_of(data + chunk, data + size, [](unsigned char b) { return b == 0; }))
            break;
        for (size_t off = chunk; off < chunk + DIRBLKSIZ;) {
            uint32_t ino;
            uint16_t reclen;
            memcpy(&ino, data + off, 4);
            memcpy(&reclen, data + off + 4, 2);
            if (disk->d_is_BE) {
                ino = bswap32(ino);
                reclen = bswap16(reclen);
            }
            if (reclen < 8 || reclen % 4 != 0 || off + reclen > chunk + DIRBLKSIZ)
                return false;
            named |= ino != 0;
            off += reclen;
        }
    }
    return named;
}

// A full block whose entries are all zero or fragment addresses inside the
// filesystem, at least one of them not zero.
bool crash_looks_like_indirect(const uufsd *disk, const unsigned char *data, size_t size) {
    const fs *f = &disk->d_fs;
    if ((int64_t)size != f->fs_bsize)
        return false;
    const bool ufs2 = f->fs_magic == FS_UFS2_MAGIC;
    bool any = false;
    for (size_t off = 0; off < size; off += ufs2 ? 8 : 4) {
        int64_t a;
        if (ufs2) {
            uint64_t v;
            memcpy(&v, data + off, 8);
            a = (int64_t)(disk->d_is_BE ? bswap64(v) : v);
        } else {
            uint32_t v;
            memcpy(&v, data + off, 4);
            a = (int32_t)(disk->d_is_BE ? bswap32(v) : v);
        }
        if (a < 0 || a >= f->fs_size)
            return false;
        any |= a != 0;
    }
    return any;
}

// Where a device write lands and what it held, e.g. "group 0 block",
// "inode block, inodes 5 7", "data frag 312 (directory)".
std::string crash_describe(const uufsd *disk, ufs2_daddr_t blockno, const void *data, size_t size) {
    const fs *f = &disk->d_fs;
    const auto *bytes = static_cast<const unsigned char *>(data);
    const int64_t frag = blockno >> f->fs_fsbtodb;
    const int64_t nfrags = ((int64_t)size + f->fs_fsize - 1) / f->fs_fsize;
    std::ostringstream s;
    if (blockno == disk->d_sblock)
        return "superblock";
    const int64_t csfrags = ((int64_t)f->fs_cssize + f->fs_fsize - 1) / f->fs_fsize;
    if (frag >= f->fs_csaddr && frag < f->fs_csaddr + csfrags)
        return "summary area";
    const int64_t c = frag / f->fs_fpg;
    const int64_t rel = frag - cg_start(f, c);
    const int64_t isize = f->fs_magic == FS_UFS2_MAGIC ? sizeof(ufs2_dinode) : sizeof(ufs1_dinode);
    const int64_t itable = ((int64_t)f->fs_ipg * isize + f->fs_fsize - 1) / f->fs_fsize;
    if (rel >= f->fs_sblkno && rel < f->fs_cblkno)
        s << "superblock copy " << c;
    else if (rel >= f->fs_cblkno && rel < f->fs_iblkno)
        s << "group " << c << " block";
    else if (rel >= f->fs_iblkno && rel < f->fs_iblkno + itable) {
        const int64_t per_frag = f->fs_inopb / f->fs_frag;
        ino_t first = (ino_t)(c * f->fs_ipg + (rel - f->fs_iblkno) * per_frag);
        s << "inode block" << crash_changed_inodes(disk, blockno, bytes, size, first);
    } else {
        s << "data frag " << frag;
        if (nfrags > 1)
            s << "-" << frag + nfrags - 1;
        if (crash_looks_like_dir(disk, bytes, size))
            s << " (directory)";
        else if (crash_looks_like_indirect(disk, bytes, size))
            s << " (indirect)";
        else if (std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
            s << " (zeros)";
    }
    return s.str();
}

std::string crash_write_text(const Write &w) {
    return "blk " + std::to_string(w.blockno) + " " + std::to_string(w.size) + "B " + w.what;
}

// The tap of one run. COUNT passes every write and describes each one;
// CRASH passes writes 1..n-1 and loses every later one; FAIL fails write n
// and passes the others. Reads always pass.
struct CrashTap {
    enum Mode { COUNT, CRASH, FAIL } mode = COUNT;
    int64_t n = 0;
    std::vector<Write> writes;

    static ssize_t before(void *arg, const uufsd *disk, int write, ufs2_daddr_t blockno, const void *data,
                          size_t size) {
        auto *t = static_cast<CrashTap *>(arg);
        if (!write)
            return UFS_IO_PASS;
        Write w{blockno, size, ffs_calc_crc32c(0, data, size), {}};
        if (t->mode == COUNT)
            w.what = crash_describe(disk, blockno, data, size);
        t->writes.push_back(std::move(w));
        const int64_t k = (int64_t)t->writes.size();
        if (t->mode == CRASH && k >= t->n)
            return UFS_IO_LOST;
        if (t->mode == FAIL && k == t->n)
            return UFS_IO_FAIL;
        return UFS_IO_PASS;
    }
};

// ---------------------------------------------------------------------------
// The workloads: one request (or the few requests of one system call) each,
// returning 0 or the first negative status. The base image holds
//   /f 3000 bytes, /g 5000 bytes, /small 1500 bytes, /h 2000 bytes,
//   /big (blocks in the direct, single- and double-indirect ranges),
//   /d1/sub/x, /d2, /e (empty).
struct Ctx {
    int64_t bs;      // fs_bsize
    int64_t nindir;  // fs_nindir
};

int crash_first(int a, int b) { return a < 0 ? a : b; }

// A write request through an open handle; a short count is an error the
// caller sees.
int crash_write_request(const char *path, int64_t off, size_t size, unsigned seed) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    int r = op_open(path, &fi);
    if (r < 0)
        return r;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)fixture::pattern_byte((uint64_t)off + i, seed);
    int w = op_write(path, data.data(), size, off, &fi);
    int status = w < 0 ? w : (w == (int)size ? 0 : -EIO);
    return crash_first(status, op_release(path, &fi));
}

int crash_create(Ctx &) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    int r = op_create("/d1/new", S_IFREG | 0644, &fi);
    if (r < 0)
        return r;
    return op_release("/d1/new", &fi);
}
int crash_mkdir(Ctx &) { return op_mkdir("/d1/newdir", 0755); }
int crash_symlink_fast(Ctx &) { return op_symlink("short", "/d1/lfast"); }
int crash_symlink_slow(Ctx &) { return op_symlink(std::string(200, 'x').c_str(), "/d1/lslow"); }
int crash_link(Ctx &) { return op_link("/f", "/d1/flink"); }
int crash_rename(Ctx &) { return op_rename("/f", "/d1/fmoved"); }
int crash_rename_replace(Ctx &) { return op_rename("/f", "/g"); }
int crash_rename_dir(Ctx &) { return op_rename("/d1/sub", "/d2/sub"); }
int crash_unlink(Ctx &) { return op_unlink("/g"); }
int crash_rmdir(Ctx &) { return op_rmdir("/e"); }
int crash_truncate_dindir(Ctx &) { return op_truncate("/big", 5); }
int crash_append_tail(Ctx &) { return crash_write_request("/small", 1500, 4000, 7); }
int crash_grow_indirect(Ctx &c) { return crash_write_request("/f", 12 * c.bs, 4096, 8); }
// One request over several new blocks, the last of them behind a new
// indirect block: the inode that names them is written once, after them.
int crash_write_span(Ctx &c) { return crash_write_request("/g", 10 * c.bs + 100, 3 * (size_t)c.bs, 9); }
int crash_unlink_open(Ctx &) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    int r = op_open("/h", &fi);
    if (r < 0)
        return r;
    r = op_unlink("/h");
    return crash_first(r, op_release("/h", &fi));
}

// In /acl, whose default ACL (UFS2 only) the new inode takes: its attribute
// area is written before the inode, the inode before its name. The
// workload fails unless the new inode shows the inherited entry.
int crash_inherited(const char *path) {
    char buf[512];
    const int n = op_getxattr(path, "system.posix_acl_access", buf, sizeof buf);
    return n > 0 ? 0 : n < 0 ? n : -EIO;
}
int crash_create_acl(Ctx &) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    int r = op_create("/acl/new", S_IFREG | 0644, &fi);
    if (r < 0)
        return r;
    return crash_first(op_release("/acl/new", &fi), crash_inherited("/acl/new"));
}
int crash_mkdir_acl(Ctx &) {
    const int r = op_mkdir("/acl/newdir", 0755);
    return crash_first(r, crash_inherited("/acl/newdir"));
}
int crash_mknod_acl(Ctx &) {
    const int r = op_mknod("/acl/fifo", S_IFIFO | 0644, 0);
    return crash_first(r, crash_inherited("/acl/fifo"));
}

struct Workload {
    const char *name;
    int (*run)(Ctx &);
};
inline void PrintTo(const Workload &w, std::ostream *os) { *os << w.name; }

constexpr Workload WORKLOADS[] = {
    {"create", crash_create},
    {"mkdir", crash_mkdir},
    {"symlink_fast", crash_symlink_fast},
    {"symlink_slow", crash_symlink_slow},
    {"link", crash_link},
    {"rename", crash_rename},
    {"rename_replace", crash_rename_replace},
    {"rename_dir", crash_rename_dir},
    {"unlink", crash_unlink},
    {"rmdir", crash_rmdir},
    {"truncate_dindir", crash_truncate_dindir},
    {"append_tail", crash_append_tail},
    {"grow_indirect", crash_grow_indirect},
    {"write_span", crash_write_span},
    {"unlink_open", crash_unlink_open},
};
// On the layouts that keep ACLs.
constexpr Workload ACL_WORKLOADS[] = {
    {"create_acl", crash_create_acl},
    {"mkdir_acl", crash_mkdir_acl},
    {"mknod_acl", crash_mknod_acl},
};
std::vector<Format> crash_acl_formats() {
    std::vector<Format> out;
    for (const Format &f : fixture::SMALL_FORMATS)
        if (std::string(f.name) != "ufs1")
            out.push_back(f);
    return out;
}

// ---------------------------------------------------------------------------
// The base image of a format, made once per process: the tree by makefs,
// then /big's indirect ranges written through a clean mount (a file that
// reaches the double-indirect range does not fit a 4 MiB image unless it
// has holes, and makefs writes every block).
std::string crash_base_image(const Format &fmt) {
    static std::map<std::string, std::string> made;
    if (auto it = made.find(fmt.name); it != made.end())
        return it->second;
    std::string image = fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", 3000, 1);
            fixture::write_pattern_file(d + "/g", 5000, 2);
            fixture::write_pattern_file(d + "/small", 1500, 3);
            fixture::write_pattern_file(d + "/h", 2000, 4);
            fixture::write_pattern_file(d + "/big", 3 * 8192, 5);
            for (auto sub : {"/d1/sub", "/d2", "/e", "/acl"})
                fs_::create_directories(d + sub);
            fixture::write_pattern_file(d + "/d1/sub/x", 10, 6);
        },
        fmt.makefs_args);
    if (image.empty())
        return "";
    {
        fixture::Mount m(image, false);
        Ctx c{m.sb()->fs_bsize, m.sb()->fs_nindir};
        int r1 = crash_write_request("/big", 12 * c.bs, 8192, 5);
        int r2 = crash_write_request("/big", (12 + c.nindir) * c.bs, 8192, 5);
        // ACLs on, and /acl with a default ACL naming user 1000 (kept in
        // every superblock copy by the unmount).
        int r3 = 0;
        if (ext_supported(m.ufs())) {
            m.sb()->fs_flags |= FS_ACLS;
            const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 7, 0, 0xe8, 3, 0, 0,
                                         4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,
                                         0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};
            r3 = op_setxattr("/acl", "system.posix_acl_default", reinterpret_cast<const char *>(acl), sizeof acl, 0);
        }
        m.unmount();
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        EXPECT_EQ(r3, 0);
        if (r1 != 0 || r2 != 0 || r3 != 0)
            return "";
    }
    Verdict v = crash_fsck(image);
    EXPECT_EQ(v.status, 0) << crash_verdict_text(v);
    if (v.status != 0)
        return "";
    made[fmt.name] = image;
    return image;
}

struct Outcome {
    int status = 0;      // the workload's
    int holders = 0;     // references left in the vnode table
    Verdict verdict;
};

// One run of a workload on a fresh copy of the base image at `work`. In
// CRASH mode the tap stays in place through the unmount, so that nothing
// the unmount writes reaches the disk either; otherwise the unmount runs
// without it.
Outcome crash_run(const Workload &w, const std::string &base, const std::string &work, CrashTap &tap) {
    fs_::copy_file(base, work, fs_::copy_options::overwrite_existing);
    Outcome o;
    ufs_io_tap io{CrashTap::before, &tap};
    {
        fixture::Mount m(work, false);
        m.ufs()->now = CRASH_NOW;
        std::srand(CRASH_SEED);
        Ctx c{m.sb()->fs_bsize, m.sb()->fs_nindir};
        libufs_io_tap = &io;
        o.status = w.run(c);
        o.holders = vnode_table_holders();
        if (tap.mode != CrashTap::CRASH)
            libufs_io_tap = nullptr;
        m.unmount();
        libufs_io_tap = nullptr;
    }
    o.verdict = crash_fsck(work);
    return o;
}

using Param = std::tuple<Workload, Format>;
std::string crash_param_name(const testing::TestParamInfo<Param> &i) {
    return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
}

class Crash : public testing::TestWithParam<Param> {
  protected:
    // The counting run: W writes, each described; the result must be clean.
    void SetUp() override {
        const auto &[w, fmt] = GetParam();
        base_ = crash_base_image(fmt);
        ASSERT_FALSE(base_.empty());
        work_ = fixture::scratch_dir("crash") + "/image";
        CrashTap tap;
        Outcome o = crash_run(w, base_, work_, tap);
        ASSERT_EQ(o.status, 0) << w.name << " fails without any fault";
        ASSERT_EQ(o.holders, 0);
        ASSERT_EQ(o.verdict.status, 0) << w.name << " leaves damage without any fault: "
                                       << crash_verdict_text(o.verdict);
        ASSERT_FALSE(tap.writes.empty()) << w.name << " writes nothing";
        writes_ = std::move(tap.writes);
        before_ = fixture::image_tree(base_);
        after_ = fixture::image_tree(work_);
    }
    void TearDown() override {
        std::error_code ec;
        fs_::remove(work_, ec);
    }
    std::string header(size_t bad, const char *what) const {
        const auto &[w, fmt] = GetParam();
        return std::string(w.name) + "/" + fmt.name + ", W=" + std::to_string(writes_.size()) + ": " +
               std::to_string(bad) + " " + what;
    }

    // The run's first `count` writes are the counting run's.
    bool same_writes(const CrashTap &tap, size_t count) const {
        if (tap.writes.size() < count)
            return false;
        for (size_t k = 0; k < count; k++)
            if (tap.writes[k].blockno != writes_[k].blockno || tap.writes[k].size != writes_[k].size ||
                tap.writes[k].crc != writes_[k].crc)
                return false;
        return true;
    }
    std::string write_list() const {
        std::string s;
        for (size_t k = 0; k < writes_.size(); k++)
            s += "\n    " + std::to_string(k + 1) + " " + crash_write_text(writes_[k]);
        return s;
    }

    // After a preen of the crash image at point n: status 1 (0 when
    // nothing reached the disk, which is still marked clean and skipped),
    // then 0 from a forced preen; the request's writes all there (n = W+1)
    // leave the tree as the request made it, and at every point each file
    // the request does not change is as it was. What preen puts under
    // /lost+found is left out.
    std::string preen_problems(size_t n) const {
        std::ostringstream s;
        std::string out, again;
        int rc = fixture::fsck(work_, &out, "-p");
        if (rc != (n > 1 ? 1 : 0))
            s << "\n    -p status " << rc << ":\n" << out;
        if (int rc2 = fixture::fsck(work_, &again, "-p -f"); rc2 != 0)
            s << "\n    -p -f after it: status " << rc2 << ":\n" << again;
        fixture::Tree got = fixture::image_tree(work_);
        std::erase_if(got, [](const auto &e) { return e.first.starts_with("/lost+found"); });
        if (n == writes_.size() + 1 && got != after_)
            s << "\n    the tree differs from the one the request made";
        for (const auto &[path, node] : before_) {
            auto a = after_.find(path);
            if (a == after_.end() || !(a->second == node))
                continue;
            auto g = got.find(path);
            if (g == got.end())
                s << "\n    " << path << " is gone";
            else if (!(g->second == node))
                s << "\n    " << path << " changed: " << g->second << ", was " << node;
        }
        return s.str();
    }

    std::string base_, work_;
    std::vector<Write> writes_;
    fixture::Tree before_, after_;  // the base image's tree, and the one the request made
};

// Crash after N-1 writes, for N = 1..W+1 (W+1: the request's writes all
// arrived, the unmount's did not): only repairable problems remain.
TEST_P(Crash, EveryCrashPointLeavesOnlyLeaks) {
    const Workload &w = std::get<0>(GetParam());
    std::ostringstream bad;
    size_t nbad = 0;
    for (size_t n = 1; n <= writes_.size() + 1; n++) {
        CrashTap tap;
        tap.mode = CrashTap::CRASH;
        tap.n = (int64_t)n;
        Outcome o = crash_run(w, base_, work_, tap);
        EXPECT_EQ(o.holders, 0) << "N=" << n << ": references left held after the request";
        // The disk holds the counting run's first N-1 writes only if the
        // crash run made the same ones.
        ASSERT_TRUE(same_writes(tap, n - 1)) << "N=" << n << ": the run's writes differ from the counting run";
        // Once anything reached the disk, the disk says it was in use, so
        // that a BSD checks it before trusting it.
        const bool marked = std::find(o.verdict.problems.begin(), o.verdict.problems.end(), CRASH_UNCLEAN) !=
                            o.verdict.problems.end();
        EXPECT_EQ(marked, n > 1) << "N=" << n << ": fs_clean " << (n > 1 ? "still 1" : "0 before any write");
        if (crash_only_leaks(o.verdict)) {
            if (std::string p = preen_problems(n); !p.empty()) {
                nbad++;
                bad << "\n  N=" << n << ": preen:" << p;
            }
            continue;
        }
        nbad++;
        bad << "\n  N=" << n << " (lost from "
            << (n <= writes_.size() ? crash_write_text(writes_[n - 1]) : "the unmount's writes") << "): "
            << crash_verdict_text(o.verdict);
    }
    EXPECT_EQ(nbad, 0u) << header(nbad, "crash points (N=1..W+1) leave damage a preen does not repair, or "
                                  "that it repairs losing what it should not:") << bad.str()
                        << "\n  writes:" << write_list();
}

// Write N fails, the others pass, the mount ends normally: an error is
// reported and only leaks remain, or success is reported and the
// filesystem is clean.
TEST_P(Crash, AFailedWriteIsReportedOrHarmless) {
    const Workload &w = std::get<0>(GetParam());
    std::ostringstream bad;
    size_t nbad = 0;
    for (size_t n = 1; n <= writes_.size(); n++) {
        CrashTap tap;
        tap.mode = CrashTap::FAIL;
        tap.n = (int64_t)n;
        Outcome o = crash_run(w, base_, work_, tap);
        EXPECT_EQ(o.holders, 0) << "N=" << n << ": references left held after the request (status " << o.status
                                << ")";
        // The write that failed is the one the counting run describes.
        ASSERT_TRUE(same_writes(tap, n)) << "N=" << n << ": the run's writes differ from the counting run";
        const bool ok = o.status < 0 ? crash_only_leaks(o.verdict) : o.verdict.status == 0;
        if (ok)
            continue;
        nbad++;
        bad << "\n  N=" << n << " (failed " << crash_write_text(writes_[n - 1]) << "): status " << o.status
            << (o.status < 0 ? " (error reported)" : " (success reported)") << ", "
            << crash_verdict_text(o.verdict);
    }
    EXPECT_EQ(nbad, 0u) << header(nbad, "failed writes (N=1..W) are hidden or leave damage:") << bad.str();
}

INSTANTIATE_TEST_SUITE_P(Workloads, Crash,
                         testing::Combine(testing::ValuesIn(WORKLOADS), testing::ValuesIn(fixture::SMALL_FORMATS)),
                         crash_param_name);
INSTANTIATE_TEST_SUITE_P(AclWorkloads, Crash,
                         testing::Combine(testing::ValuesIn(ACL_WORKLOADS), testing::ValuesIn(crash_acl_formats())),
                         crash_param_name);

}  // namespace

namespace {

// A handle on /f (10 bytes, on a fresh UFS2 image) opened with `flags` on a
// read-write mount; `step` runs on it, then the crash: no later write (the
// release, the unmount) reaches the disk. Returns the image.
std::string crash_after(int flags, const std::function<void(fuse_file_info &)> &step) {
    const std::string img = fixture::make_image(
        [](const std::string &d) { fixture::write_pattern_file(d + "/f", 10, 1); }, fixture::SMALL_FORMATS[1].makefs_args);
    if (img.empty())
        return img;
    struct Lose {
        static ssize_t before(void *, const uufsd *, int write, ufs2_daddr_t, const void *, size_t size) {
            return write ? UFS_IO_LOST : (ssize_t)size;
        }
    };
    ufs_io_tap lose{Lose::before, nullptr};
    fixture::Mount m(img, false);
    struct fuse_file_info fi {};
    fi.flags = flags;
    EXPECT_EQ(op_open("/f", &fi), 0);
    step(fi);
    libufs_io_tap = &lose;
    EXPECT_EQ(op_release("/f", &fi), 0);
    m.unmount();
    libufs_io_tap = nullptr;
    return img;
}

// What fsync reports done survives a crash right after it: a size set by
// ftruncate (which otherwise reaches the disk with a later inode write) is
// there after every later write is lost.
TEST(Fsync, SizeSurvivesACrashAfterFsync) {
    const std::string img = crash_after(O_RDWR, [](fuse_file_info &fi) {
        ASSERT_EQ(op_ftruncate("/f", 50000, &fi), 0);
        ASSERT_EQ(op_fsync("/f", 0, &fi), 0);
    });
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    struct stat st {};
    ASSERT_EQ(op_getattr("/f", &st), 0);
    EXPECT_EQ(st.st_size, 50000);
    m.unmount();
    std::string out;
    const int rc = fixture::fsck(img, &out);
    EXPECT_TRUE(rc == 0 || rc == 4) << out;
}

// A write through a handle opened O_SYNC is on the disk when it returns:
// data and size survive the loss of every later write (the device sync
// itself is seen with strace on a real mount).
TEST(Fsync, SyncWriteSurvivesACrash) {
    const std::string data(20000, 'q');
    const std::string img = crash_after(O_RDWR | O_SYNC, [&](fuse_file_info &fi) {
        ASSERT_EQ(op_write("/f", data.data(), data.size(), 10, &fi), (int)data.size());
    });
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    struct fuse_file_info fi {};
    ASSERT_EQ(op_open("/f", &fi), 0);
    std::string back(data.size(), '\0');
    EXPECT_EQ(op_read("/f", back.data(), back.size(), 10, &fi), (int)data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(op_release("/f", &fi), 0);
    m.unmount();
    std::string out;
    const int rc = fixture::fsck(img, &out);
    EXPECT_TRUE(rc == 0 || rc == 4) << out;
}

}  // namespace
