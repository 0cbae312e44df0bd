// A randomized model test of the name operations: create, mknod, symlink,
// mkdir, unlink, rmdir, link, rename, short writes and handles kept open
// across an unlink, run from fixed seeds on several formats with many
// cylinder groups and checked against an in-memory tree. After every batch
// the whole tree is compared through the handlers, the image is unmounted,
// checked by tarvik-fsck, mounted again and compared again; at the end
// everything is removed and the free counts must be back where they started.
// A failure names the seed and the operation, so it can be replayed (set
// NSFUZZ_LOG=1 to print every operation). NSFUZZ_SEED=<n> replaces every
// format's seed and NSFUZZ_OPS=<n> its length, for longer searches by hand.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace {

namespace fs_ = std::filesystem;

using fixture::Rng;

// ---------------------------------------------------------------------------
// The model.
enum class T { Reg, Dir, Lnk, Fifo, Chr, Blk, Sock };

// Stands for an inode, not for a name: hard links are several kids entries that share one Node. It
// lives as long as a name, a kept handle or a snapshot entry refers to it, so an unlinked file's
// contents can still be checked through its handle.
struct Node {
    T type = T::Reg;
    mode_t mode = 0;
    std::string data;    // regular file contents
    std::string target;  // symbolic link target
    uint32_t rdev = 0;   // device number of a device node
    int names = 0;       // directory records naming it
    int handles = 0;     // kept handles open on it
    ino_t ino = 0;
    std::map<std::string, std::shared_ptr<Node>> kids;  // directories
    // A plain pointer, since a shared one would form a cycle with kids and the tree would never be
    // freed. It is null for the root, which ends the upward walk in is_below_or_same, and it must
    // be updated when a directory moves.
    Node *parent = nullptr;                             // directories
};
using NodeP = std::shared_ptr<Node>;

// The new node has no names yet. add_kid counts the first one when the node is put into a
// directory; build_initial_model sets the counts by hand instead.
NodeP mk(T type, mode_t mode, std::string data = {}, std::string target = {}) {
    auto n = std::make_shared<Node>();
    n->type = type;
    n->mode = mode;
    n->data = std::move(data);
    n->target = std::move(target);
    return n;
}

// Files count their names, and open handles add nothing. A directory counts its own name, its "."
// and the ".." of each subdirectory, so one with 130 subdirectories and 10 files has 132.
int expected_nlink(const Node &n) {
    if (n.type != T::Dir)
        return n.names;
    int subdirs = 0;
    for (auto &[name, k] : n.kids)
        subdirs += k->type == T::Dir;
    return 2 + subdirs;
}

// The root is special-cased to avoid "//name", which path resolution treats as a lookup of an
// empty component and rejects.
std::string join(const std::string &dir, const std::string &name) { return (dir == "/" ? "" : dir) + "/" + name; }

// One name in a snapshot of the tree. A file with three names yields three entries with the same
// node. The path is a copy, so it goes stale when a directory above it is renamed or removed.
struct Entry {
    std::string path;
    Node *dir;  // parent
    std::string name;
    NodeP node;
};
struct DirRef {
    std::string path;
    Node *dir;
};

// Parents come before their children, so dirs[0] is the root when the walk starts there, and
// rand_dir relies on that. Kids are visited in the sorted order of the map, which keeps the random
// choices repeatable for a seed.
void collect(Node *dir, const std::string &path, std::vector<Entry> &entries, std::vector<DirRef> &dirs) {
    dirs.push_back({path, dir});
    for (auto &[name, k] : dir->kids) {
        const std::string p = join(path, name);
        entries.push_back({p, dir, name, k});
        if (k->type == T::Dir)
            collect(k.get(), p, entries, dirs);
    }
}

bool is_below_or_same(const Node *d, const Node *ancestor) {
    for (const Node *c = d; c; c = c->parent)
        if (c == ancestor)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Handler helpers.
int filler(void *buf, const char *name, const struct stat *st, off_t) {
    // Returning 0 asks the handler to go on with the next name. A missing stat is recorded as
    // inode 0, which would then show as a mismatch in compare_dir.
    static_cast<std::vector<std::pair<std::string, ino_t>> *>(buf)->emplace_back(name, st ? st->st_ino : 0);
    return 0;
}

// Returns a vector and not a map, so that a name delivered twice is still visible to compare_dir.
std::vector<std::pair<std::string, ino_t>> listing(const std::string &path) {
    std::vector<std::pair<std::string, ino_t>> v;
    EXPECT_EQ(op_readdir(path.c_str(), &v, filler, 0, nullptr), 0) << path;
    return v;
}

// Reads until the handler returns 0, using the length collected so far as the next offset. The
// file is identified by fi.fh, so this also works for a file whose last name is gone and which has
// no path any more.
std::string read_all(ufs_file_t file, uint64_t size) {
    std::string out;
    fuse_file_info fi{};
    fi.fh = (uint64_t)(uintptr_t)file;
    std::vector<char> buf(70000);
    for (;;) {
        int n = op_read("", buf.data(), buf.size(), (off_t)out.size(), &fi);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
        // size is the expected length. Once the data runs more than 100000 bytes past it the loop
        // gives up, so a read that never reports the end of the file becomes a failed comparison
        // and not an endless test.
        if (out.size() > size + 100000)
            break;
    }
    return out;
}

std::string read_path(const std::string &path, uint64_t size) {
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    EXPECT_EQ(op_open(path.c_str(), &fi), 0) << path;
    // Without a handle there is nothing to read or release. The text returned differs from the
    // expected contents, so the caller reports the file as well.
    if (!fi.fh)
        return "<open failed>";
    std::string s = read_all(reinterpret_cast<ufs_file_t>((uintptr_t)fi.fh), size);
    EXPECT_EQ(op_release(path.c_str(), &fi), 0);
    return s;
}

struct Free {
    uint64_t frags, inodes;
};
// Frees are counted in fragments, not in blocks: release_one and run multiply or divide by
// fs_fsize to compare them with sector counts.
Free free_counts() {
    struct statvfs sv {};
    EXPECT_EQ(op_statfs("/", &sv), 0);
    return {sv.f_bfree, sv.f_ffree};
}

// A compact description of a string for failure messages.
std::string show(const std::string &s) {
    // Generated names may contain control bytes and bytes above 0x7f, which are shown as '?' to
    // keep the log readable. The length comes first because just 40 bytes are printed.
    std::ostringstream o;
    o << "[" << s.size() << "] ";
    for (size_t i = 0; i < s.size() && i < 40; i++)
        o << ((unsigned char)s[i] >= 0x20 && (unsigned char)s[i] < 0x7f ? s[i] : '?');
    if (s.size() > 40)
        o << "...";
    return o.str();
}

// The disk layer traces every block transfer on standard error: a run of
// this length would write tens of megabytes of such lines into the test log.
class QuietStderr {
  public:
    // Works on the file descriptor, so output from C and C++ code alike is dropped. The stream is
    // flushed before each switch, so text buffered before it still goes where it was meant to.
    // Test failures remain visible, since googletest prints them on standard output.
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    int saved_ = -1;
};

// ---------------------------------------------------------------------------
// A layout and the run made on it.
struct ModelFormat : fixture::Format {
    uint64_t seed = 0;
    int ops = 0;
    bool fill = false;  // long appends that fill the disk
};

// The inner braces fill the Format base with the name and the makefs arguments; seed, operation
// count and the fill flag follow. The names also become the test names, so they may hold letters,
// digits and underscores but nothing else.
const ModelFormat FORMATS[] = {
    {{"ufs1_8k", "-s 16m -f 3000 -o version=1,bsize=8192,fsize=1024,maxbpcg=2048"}, 0x1001, 1000},
    {{"ufs1_16k", "-s 16m -f 3000 -o version=1,bsize=16384,fsize=2048,maxbpcg=1024"}, 0x1002, 1000},
    {{"ufs2_4k", "-s 16m -f 3000 -o version=2,bsize=4096,fsize=512,maxbpcg=4096"}, 0x2001, 1000},
    {{"ufs2_32k", "-s 16m -f 3000 -o version=2,bsize=32768,fsize=4096,maxbpcg=512"}, 0x2002, 1000},
    {{"ufs2be_8k", "-s 16m -f 3000 -B be -o version=2,bsize=8192,fsize=1024,maxbpcg=2048"}, 0x3001, 1000},
    // 64 inodes in 4 groups: creation runs out of inodes again and again.
    {{"ufs2_fewinodes", "-s 8m -f 60 -o version=2,bsize=4096,fsize=512,maxbpcg=2048"}, 0x4001, 600},
    // A few MiB that the writes fill: name operations meet a full disk.
    // Small blocks, so that large directories reach the indirect blocks.
    {{"ufs1_full", "-s 3m -f 800 -o version=1,bsize=4096,fsize=512,maxbpcg=1024"}, 0x5001, 800, true},
    {{"ufs2be_full", "-s 3m -f 800 -B be -o version=2,bsize=4096,fsize=512,maxbpcg=1024"}, 0x5002, 800, true},
};

// A soft limit. Above it run shifts the odds away from making names, so the tree shrinks again,
// but no operation is refused.
constexpr size_t MAX_ENTRIES = 650;
// write_through skips a write that would end beyond this size. Formats with fill set use four
// times as much, 640000 bytes, so that a few files can use up a disk of 3 MiB.
constexpr size_t MAX_FILE = 160000;
constexpr size_t MAX_HANDLES = 4;
constexpr int LINK_MAX_UFS = UFS_LINK_MAX;
// Names a link burst gives one file: past the 127 of old systems, within
// what the small images hold (the limit itself is met in direntry_test).
constexpr int BURST_NAMES = 200;
// Names of the file that WideRename moves.
constexpr int MANY_NAMES = 200;

// The shared pointer keeps the model's contents alive after the last unlink, when no directory
// refers to the node any more.
struct Kept {
    ufs_file_t file;
    NodeP node;
};

class Fuzz {
  public:
    Fuzz(const ModelFormat &fmt, const std::string &image) : fmt_(fmt), image_(image), rng_{fmt.seed} {
        // The variables replace the seed and length of the table. Base 0 lets strtoull accept both
        // decimal and the 0x form that the failure trace prints. seed_ is set along with the
        // generator, so the trace names the seed really used.
        if (const char *e = std::getenv("NSFUZZ_SEED"))
            seed_ = rng_.s = std::strtoull(e, nullptr, 0);
        if (const char *e = std::getenv("NSFUZZ_OPS"))
            ops_ = std::atoi(e);
    }
    // After a failure: nothing may stay referenced in the process-wide
    // inode cache for the next test.
    ~Fuzz() {
        // Handles go before the mount, because they refer to inodes of the mounted filesystem. On
        // a run that passed, kept_ is already empty and m_ already null.
        for (auto &k : kept_)
            (void)do_release(k.file);
        m_.reset();
    }

    void build_initial_model();
    void run();

  private:
    // A reference, so the format must outlive this object. It is declared first because the
    // initialisers of seed_ and ops_ read it.
    const ModelFormat &fmt_;
    std::string image_;
    Rng rng_;
    uint64_t seed_ = fmt_.seed;
    int ops_ = fmt_.ops;
    std::unique_ptr<fixture::Mount> m_;
    NodeP root_ = mk(T::Dir, S_IFDIR | 0755);
    std::vector<Kept> kept_;
    bool log_ = std::getenv("NSFUZZ_LOG") != nullptr;
    size_t fastlen_ = 0;  // longest in-inode link target + 1
    uint64_t largest_dir_ = 0;

    std::vector<Entry> entries_;
    std::vector<DirRef> dirs_;
    // Rebuilds the snapshot that the random choices are made from. Every Entry pointer and DirRef
    // reference obtained earlier is invalid afterwards, so an operation that calls this halfway
    // must first copy what it still needs.
    void refresh() {
        entries_.clear();
        dirs_.clear();
        collect(root_.get(), "/", entries_, dirs_);
    }
    void note(const std::string &s) {
        if (log_)
            std::printf("%s\n", s.c_str());
    }

    std::string rand_name();
    std::string fresh_name(const Node *dir) {
        for (;;) {
            std::string n = rand_name();
            if (!dir->kids.count(n))
                return n;
        }
    }
    // Returns a directory whose path is shorter than maxpath. With the default, a new 255-byte
    // name gives at most 2599 + 1 + 255 = 2855 characters. The loop can finish because the root's
    // path "/" meets every limit used here.
    const DirRef &rand_dir(size_t maxpath = 2600) {
        // The root gets a good share so that it grows over many chunks.
        if (rng_.pct(35))
            return dirs_[0];
        for (;;) {
            const DirRef &d = dirs_[rng_.below(dirs_.size())];
            if (d.path.size() < maxpath)
                return d;
        }
    }
    // Picks evenly among names and not inodes, so a file with many links is chosen more often.
    // Returns null when nothing matches. The pointer leads into entries_ and is good until the
    // next refresh.
    const Entry *rand_entry(bool (*want)(const Node &)) {
        std::vector<const Entry *> c;
        for (auto &e : entries_)
            if (want(*e.node))
                c.push_back(&e);
        return c.empty() ? nullptr : c[rng_.below(c.size())];
    }
    static bool any(const Node &) { return true; }
    static bool nondir(const Node &n) { return n.type != T::Dir; }
    static bool isdir(const Node &n) { return n.type == T::Dir; }
    static bool isreg(const Node &n) { return n.type == T::Reg; }
    static bool heldfile(const Node &n) { return n.handles > 0 && n.type != T::Dir; }
    static bool helddir(const Node &n) { return n.handles > 0 && n.type == T::Dir; }
    static bool emptydir(const Node &n) { return n.type == T::Dir && n.kids.empty(); }
    static bool linkable(const Node &n) { return n.type != T::Dir && n.names < LINK_MAX_UFS; }

    // Room before an operation: whether an inode is free, and whether
    // whole free blocks are so few that an allocation may fail.
    struct Room {
        bool no_inode, low;
    };
    // Must be called before the operation, since the operation itself uses up what is counted.
    // Four whole blocks are held as a margin on top of the data: for 9000 bytes and 4096-byte
    // blocks the limit is 4 + 2, so fewer than six free blocks count as low.
    Room room(uint64_t bytes = 0) {
        const fs *f = m_->sb();
        const uint64_t nb = (uint64_t)std::max<int64_t>(f->fs_cstotal.cs_nbfree, 0);
        return {f->fs_cstotal.cs_nifree <= 0, nb < 4 + bytes / (uint64_t)f->fs_bsize};
    }
    // Checks a creation's result: -ENOSPC when no inode is free, 0 or
    // -ENOSPC when blocks are short, else 0. A failed creation leaves no
    // name behind. Returns whether the name was made.
    bool created(int got, const Room &r, const std::string &path) {
        // The inode test comes first because that failure is certain, whereas low space merely
        // permits one: the allocation may still succeed from free fragments. The model must be
        // changed just when this returns true.
        if (r.no_inode) {
            note("  (no free inode)");
            EXPECT_EQ(got, -ENOSPC) << path;
        } else if (r.low && got == -ENOSPC) {
            note("  (no space)");
        } else {
            EXPECT_EQ(got, 0) << path;
        }
        if (got == 0)
            return true;
        struct stat st {};
        EXPECT_EQ(op_getattr(path.c_str(), &st), -ENOENT) << path << ": left behind by a failed creation";
        return false;
    }
    ino_t ino_of(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(op_getattr(path.c_str(), &st), 0) << path;
        return st.st_ino;
    }
    // Call it after the handler has made the name, since the inode number is asked from the
    // driver. For directories it also sets the parent, from which compare_dir derives the expected
    // "..".
    void add_kid(Node *dir, const std::string &name, NodeP n, const std::string &path) {
        n->ino = ino_of(path);
        if (n->type == T::Dir)
            n->parent = dir;
        n->names++;
        dir->kids[name] = n;
    }

    // Operations; each returns after checking the handler's result.
    void op_create_file();
    void op_mknod_node();
    void op_symlink_link();
    void op_mkdir_dir();
    void op_unlink_name();
    void op_rmdir_dir();
    void op_link_name();
    void op_link_burst();
    void op_wide_dir();
    void op_rename_name();
    void op_write_data();
    void op_keep_handle();
    void op_handle_io();
    void release_one(size_t i);

    void write_through(ufs_file_t file, Node &n, const std::string &what);
    void compare_dir(const std::string &path, const Node &dir);
    void compare_tree(const char *when);
    void check_fsck_and_remount();
    void remove_all(const std::string &path, Node &dir);
};

std::string Fuzz::rand_name() {
    // The slash is left out because it separates components. One is subtracted from sizeof at the
    // use below so that the terminating NUL is never drawn.
    static const char alpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+=~# ,";
    const uint64_t k = rng_.below(20);
    // Lengths are spread over four ranges: 40 percent have 1 to 12 bytes, 30 percent 13 to 62, 20
    // percent 63 to 252 and 10 percent 253 to 255. Records of very different sizes make the driver
    // split, reuse and merge free space in a chunk.
    size_t len = k < 8 ? 1 + rng_.below(12) : k < 14 ? 13 + rng_.below(50) : k < 18 ? 63 + rng_.below(190)
                                                                               : 253 + rng_.below(3);
    std::string s;
    for (size_t i = 0; i < len; i++) {
        if (rng_.below(24) == 0)
            s += (char)(0x80 + rng_.below(0x80));
        else if (rng_.below(48) == 0)
            s += (char)(1 + rng_.below(31));  // any byte but '/' and NUL
        else
            s += alpha[rng_.below(sizeof alpha - 1)];
    }
    // Both names exist in every directory already. They become "x" and "x.", which are ordinary
    // names.
    if (s == "." || s == "..")
        s[0] = 'x';
    return s;
}

// The tree makefs builds the image from, mirrored in the model.
void write_initial_tree(const std::string &d) {
    // Sizes, pattern seeds and link targets must match build_initial_model, or the "initial"
    // comparison fails before any operation runs. The target of 200 bytes is too long for the
    // inode of either format and so needs a data block; "short-target" fits.
    fs_::create_directories(d + "/init/sub");
    fixture::write_pattern_file(d + "/init/a", 3000, 7);
    ASSERT_EQ(link((d + "/init/a").c_str(), (d + "/init/b").c_str()), 0);
    fixture::write_pattern_file(d + "/big", 70000, 8);
    fixture::write_pattern_file(d + "/e", 0, 9);
    fixture::write_pattern_file(d + "/init/sub/x", 10, 10);
    ASSERT_EQ(symlink("short-target", (d + "/s").c_str()), 0);
    ASSERT_EQ(symlink(std::string(200, 'L').c_str(), (d + "/init/ls").c_str()), 0);
}

// Builds in memory the bytes that the pattern files are expected to contain, from the same length
// and seed, so no file has to be read back to fill the model.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)fixture::pattern_byte(i, seed);
    return s;
}

// The modes given here are provisional: run replaces the mode and inode number of every entry with
// what the driver reports. Types, contents, link targets and name counts are taken as they stand
// and are what the first comparison checks.
void Fuzz::build_initial_model() {
    auto dir = [](Node *parent) {
        auto n = mk(T::Dir, S_IFDIR | 0755);
        n->parent = parent;
        return n;
    };
    auto file = [](std::string data) { return mk(T::Reg, S_IFREG | 0644, std::move(data)); };
    auto lnk = [](std::string t) { return mk(T::Lnk, S_IFLNK | 0755, "", std::move(t)); };
    root_->parent = nullptr;
    auto init = dir(root_.get());
    auto sub = dir(init.get());
    init->names = sub->names = 1;
    auto a = file(pattern(3000, 7));
    a->names = 2;
    // "a" and "b" share one node with two names, as the hard link in the image does. Two separate
    // nodes would each be expected to have a link count of 1.
    init->kids = {{"a", a}, {"b", a}, {"sub", sub}, {"ls", lnk(std::string(200, 'L'))}};
    init->kids["ls"]->names = 1;
    auto x = file(pattern(10, 10));
    x->names = 1;
    sub->kids = {{"x", x}};
    root_->kids = {{"init", init}, {"big", file(pattern(70000, 8))}, {"e", file("")}, {"s", lnk("short-target")}};
    for (auto n : {"big", "e", "s"})
        root_->kids[n]->names = 1;
}

// ---------------------------------------------------------------------------
void Fuzz::op_create_file() {
    // The order is the same in the other creating operations: choose a place, record the room,
    // call the handler, let created judge the result, and change the model last. A creation that
    // failed for lack of space thus leaves the model alone.
    const DirRef &d = rand_dir();
    const std::string name = fresh_name(d.dir);
    const std::string path = join(d.path, name);
    note("create " + path);
    fuse_file_info fi{};
    fi.flags = O_RDWR | O_CREAT;
    const Room r = room();
    if (!created(op_create(path.c_str(), S_IFREG | 0640, &fi), r, path))
        return;
    ASSERT_EQ(op_release(path.c_str(), &fi), 0);
    add_kid(d.dir, name, mk(T::Reg, S_IFREG | 0640), path);
}

void Fuzz::op_mknod_node() {
    const DirRef &d = rand_dir();
    static const std::pair<T, mode_t> kinds[] = {{T::Fifo, S_IFIFO | 0644}, {T::Chr, S_IFCHR | 0600},
                                                 {T::Blk, S_IFBLK | 0660},  {T::Sock, S_IFSOCK | 0755},
                                                 {T::Reg, S_IFREG | 0604}};
    auto [t, mode] = kinds[rng_.below(5)];
    uint32_t dev = 0;
    if (t == T::Chr || t == T::Blk) {
        // Half of the device nodes get an 8-bit major and minor, at most 0xffff. The others need
        // more than 16 bits, some with the top bit set, so a number that is truncated or
        // sign-extended on its way to disk would not compare equal in compare_dir.
        const uint32_t large[] = {0x10000, 0x12345678, 0x80000001, 0xffffffff, 0x00fff0ff};
        dev = rng_.pct(50) ? (uint32_t)((rng_.below(256) << 8) | rng_.below(256)) : large[rng_.below(5)];
    }
    // Now and then an existing name is used. The result must be -EEXIST whatever room is left, so
    // neither the space check nor the model is involved.
    if (!d.dir->kids.empty() && rng_.pct(8)) {
        const std::string path = join(d.path, d.dir->kids.begin()->first);
        note("mknod existing " + path);
        ASSERT_EQ(op_mknod(path.c_str(), mode, dev), -EEXIST) << path;
        return;
    }
    const std::string name = fresh_name(d.dir);
    const std::string path = join(d.path, name);
    note("mknod " + path);
    const Room r = room();
    if (!created(op_mknod(path.c_str(), mode, dev), r, path))
        return;
    auto n = mk(t, mode);
    n->rdev = dev;
    add_kid(d.dir, name, n, path);
}

void Fuzz::op_symlink_link() {
    const DirRef &d = rand_dir();
    // Either side of the in-inode limit, and long ones.
    const size_t lens[] = {1, fastlen_ - 2, fastlen_ - 1, fastlen_, fastlen_ + 1, 200, 511, 512, 513, 1500, 4095};
    size_t len = lens[rng_.below(sizeof lens / sizeof lens[0])];
    std::string target;
    // Printable characters from '!' to '~', slashes included, since a link target is plain text to
    // the filesystem. There is no NUL, which would shorten the target.
    for (size_t i = 0; i < len; i++)
        target += (char)('!' + rng_.below(94));
    if (!d.dir->kids.empty() && rng_.pct(8)) {
        const std::string path = join(d.path, d.dir->kids.rbegin()->first);
        note("symlink existing " + path);
        ASSERT_EQ(op_symlink(target.c_str(), path.c_str()), -EEXIST) << path;
        return;
    }
    const std::string name = fresh_name(d.dir);
    const std::string path = join(d.path, name);
    note("symlink " + path + " len " + std::to_string(len));
    // The target's length is counted as data, because one that does not fit the inode needs space
    // of its own and may run into a full disk.
    const Room r = room(len);
    if (!created(op_symlink(target.c_str(), path.c_str()), r, path))
        return;
    add_kid(d.dir, name, mk(T::Lnk, S_IFLNK | 0777, "", target), path);
}

void Fuzz::op_mkdir_dir() {
    // The limit is lower than rand_dir's default, so that a new directory can itself be chosen
    // later: its path has at most 1999 + 1 + 255 = 2255 characters, below 2600.
    const DirRef &d = rand_dir(2000);
    if (!d.dir->kids.empty() && rng_.pct(8)) {
        const std::string path = join(d.path, d.dir->kids.begin()->first);
        note("mkdir existing " + path);
        ASSERT_EQ(op_mkdir(path.c_str(), 0755), -EEXIST) << path;
        return;
    }
    const std::string name = fresh_name(d.dir);
    const std::string path = join(d.path, name);
    note("mkdir " + path);
    const Room r = room();
    if (!created(op_mkdir(path.c_str(), 0750), r, path))
        return;
    add_kid(d.dir, name, mk(T::Dir, S_IFDIR | 0750), path);
}

void Fuzz::op_unlink_name() {
    // About 5 percent of the tries aim at a directory and expect -EISDIR, and 38 percent prefer a
    // file with a kept handle, so that deletion with an open handle happens often. If that choice
    // finds nothing, any non-directory serves.
    const Entry *e = rand_entry(rng_.pct(5) ? isdir : rng_.pct(40) ? heldfile : nondir);
    if (!e)
        e = rand_entry(nondir);
    if (!e)
        return;
    note("unlink " + e->path);
    if (e->node->type == T::Dir) {
        ASSERT_EQ(op_unlink(e->path.c_str()), -EISDIR) << e->path;
        return;
    }
    ASSERT_EQ(op_unlink(e->path.c_str()), 0) << e->path;
    // Just the name goes. The node stays reachable through its other names or through kept_, and
    // release_one later recognises a deleted file by names being 0.
    e->node->names--;
    e->dir->kids.erase(e->name);
}

void Fuzz::op_rmdir_dir() {
    const Entry *e = rand_entry(rng_.pct(5) ? nondir : rng_.pct(40) ? helddir : isdir);
    if (!e)
        e = rand_entry(isdir);
    if (!e)
        return;
    note("rmdir " + e->path);
    // The type is tested before the contents, as a non-directory has none. A directory with a kept
    // handle can be removed like any other when it is empty.
    int want = e->node->type != T::Dir ? -ENOTDIR : e->node->kids.empty() ? 0 : -ENOTEMPTY;
    ASSERT_EQ(op_rmdir(e->path.c_str()), want) << e->path;
    if (want == 0) {
        e->node->names--;
        e->dir->kids.erase(e->name);
    }
}

void Fuzz::op_link_name() {
    const Entry *e = rand_entry(rng_.pct(5) ? isdir : nondir);
    if (!e)
        return;
    const DirRef &d = rand_dir();
    if (!d.dir->kids.empty() && rng_.pct(8)) {
        const std::string path = join(d.path, d.dir->kids.begin()->first);
        note("link existing " + e->path + " -> " + path);
        ASSERT_EQ(op_link(e->path.c_str(), path.c_str()), -EEXIST) << path;
        return;
    }
    const std::string name = fresh_name(d.dir);
    const std::string path = join(d.path, name);
    note("link " + e->path + " -> " + path);
    // Linking to a directory is refused before the link limit matters. No inode is needed for
    // another name, so of the room taken below just the low flag counts: the directory may have to
    // grow.
    const int want = e->node->type == T::Dir ? -EPERM : e->node->names >= LINK_MAX_UFS ? -EMLINK : 0;
    const Room r = room();
    const int got = op_link(e->path.c_str(), path.c_str());
    if (want == 0 && r.low && got == -ENOSPC) {
        note("  (no space)");
        return;
    }
    ASSERT_EQ(got, want) << e->path << " -> " << path;
    if (want == 0) {
        e->node->names++;
        d.dir->kids[name] = e->node;
    }
}

// Links a file to BURST_NAMES names, most of them long, in one directory.
void Fuzz::op_link_burst() {
    const Entry *e = rand_entry(linkable);
    // Records of names with 250 to 255 bytes take up to 264 bytes, so two of the longest do not
    // fit a 512-byte chunk and 200 names may need 200 chunks. Asking for 256 chunks up front lets
    // the loop demand success from every link.
    if (!e || e->node->names >= BURST_NAMES || room(256 * DIRBLKSIZ).low)
        return;
    // Path, node and directory are copied because refresh, called in every round, rebuilds the
    // vectors that e and one point into.
    const std::string src = e->path;
    NodeP n = e->node;
    note("link burst " + src);
    // Most of the new names go into one directory, most of them long, so
    // that it grows over many chunks (and, with small blocks, past the
    // direct blocks).
    const DirRef &one = rand_dir();
    Node *hot = one.dir;
    const std::string hotpath = one.path;
    while (n->names < BURST_NAMES) {
        refresh();
        Node *dir = hot;
        std::string dpath = hotpath;
        if (rng_.pct(10)) {
            const DirRef &d = rand_dir();
            dir = d.dir;
            dpath = d.path;
        }
        std::string name = fresh_name(dir);
        if (rng_.pct(85)) {
            // Cuts or pads the name to 250 to 255 bytes. fresh_name checked the name before this
            // change, so it has to be checked again; on a clash the round is repeated and no name
            // is counted.
            name.resize(250 + rng_.below(6), 'q');
            if (dir->kids.count(name))
                continue;
        }
        const std::string path = join(dpath, name);
        ASSERT_EQ(op_link(src.c_str(), path.c_str()), 0) << src << " -> " << path << " at " << n->names;
        n->names++;
        dir->kids[name] = n;
    }
    struct stat st {};
    ASSERT_EQ(op_getattr(src.c_str(), &st), 0);
    ASSERT_EQ(st.st_nlink, (nlink_t)BURST_NAMES);
    refresh();
}

// A directory with more subdirectories than a file may have links, moved
// to another parent and renamed in place.
void Fuzz::op_wide_dir() {
    const DirRef &d = rand_dir(1500);
    Node *dd = d.dir;
    const std::string dpath = d.path;
    const std::string name = fresh_name(dd);
    const std::string path = join(dpath, name);
    note("wide dir " + path);
    // The operation makes 131 directories, each with an inode and at least a fragment, so 140 of
    // both are required first. Images with few inodes leave here. Past this point running out of
    // space counts as a failure.
    if (free_counts().inodes < 140 || room(140 * (uint64_t)m_->sb()->fs_fsize).low)
        return;
    ASSERT_EQ(op_mkdir(path.c_str(), 0755), 0) << path;
    auto w = mk(T::Dir, S_IFDIR | 0755);
    add_kid(dd, name, w, path);
    for (int i = 0; i < 130; i++) {
        std::string k = "w";
        k += std::to_string(i);
        ASSERT_EQ(op_mkdir(join(path, k).c_str(), 0755), 0) << k;
        add_kid(w.get(), k, mk(T::Dir, S_IFDIR | 0755), join(path, k));
    }
    // In place, then under another parent.
    const std::string name2 = fresh_name(dd);
    const std::string p2 = join(dpath, name2);
    note("rename " + path + " -> " + p2);
    ASSERT_EQ(op_rename(path.c_str(), p2.c_str()), 0) << path << " -> " << p2;
    // A rename moves the node to another key without touching its name count. Parent and
    // subdirectories also stay the same, so the expected link counts do not change.
    dd->kids.erase(name);
    dd->kids[name2] = w;
    refresh();
    std::vector<const DirRef *> others;
    // Leaves out the present parent, so that the move really changes "..", the directory's own
    // subtree, where it cannot go, and long paths, which would grow further with the subtree below
    // them.
    for (auto &r : dirs_)
        if (r.dir != dd && !is_below_or_same(r.dir, w.get()) && r.path.size() < 1500)
            others.push_back(&r);
    if (others.empty())
        return;
    const DirRef &np = *others[rng_.below(others.size())];
    const std::string name3 = fresh_name(np.dir);
    const std::string p3 = join(np.path, name3);
    note("rename " + p2 + " -> " + p3);
    ASSERT_EQ(op_rename(p2.c_str(), p3.c_str()), 0) << p2 << " -> " << p3;
    dd->kids.erase(name2);
    np.dir->kids[name3] = w;
    // From here the model expects ".." to name the new parent, and the subdirectory is counted in
    // the new parent's links and no longer in the old one's.
    w->parent = np.dir;
}

void Fuzz::op_rename_name() {
    const Entry *s = rand_entry(any);
    if (!s)
        return;
    Node *sn = s->node.get();
    const bool sdir = sn->type == T::Dir;
    std::string dpath;
    Node *ddir = nullptr;
    std::string dname;
    NodeP target;
    // Destinations: 12 percent another name of the same inode, 18 percent an existing
    // non-directory, 20 percent an existing directory, and 50 percent a new name. target stays
    // null in the last case.
    const uint64_t k = rng_.below(100);
    if (k < 12) {
        // Onto another name of the same inode, or onto itself.
        std::vector<const Entry *> same;
        for (auto &e : entries_)
            if (e.node.get() == sn)
                same.push_back(&e);
        const Entry *t = same[rng_.below(same.size())];
        dpath = t->path, ddir = t->dir, dname = t->name, target = t->node;
    } else if (k < 50) {
        const Entry *t = rand_entry(k < 30 ? nondir : isdir);
        if (!t)
            return;
        dpath = t->path, ddir = t->dir, dname = t->name, target = t->node;
    } else {
        const DirRef &d = rand_dir();
        ddir = d.dir;
        dname = fresh_name(d.dir);
        dpath = join(d.path, dname);
    }
    // A directory never moves into its own subtree (the kernel refuses
    // that before the request reaches the driver).
    if (sdir && is_below_or_same(ddir, sn))
        return;
    if (target && target.get() != sn && target->type == T::Dir && is_below_or_same(target.get(), sn))
        return;

    // The order of the tests decides which error is expected. A mismatch of types comes before the
    // question whether the directory is empty. A directory that contains the source is never
    // empty, so moving another directory up onto it falls under -ENOTEMPTY.
    int want = 0;
    if (target && target.get() == sn)
        want = 0;
    else if (target && target->type == T::Dir && !sdir)
        want = -EISDIR;
    else if (target && sdir && target->type != T::Dir)
        want = -ENOTDIR;
    else if (target && target->type == T::Dir && !target->kids.empty())
        want = -ENOTEMPTY;
    note("rename " + s->path + " -> " + dpath + " want " + std::to_string(want));
    const Room r = room();
    const int got = op_rename(s->path.c_str(), dpath.c_str());
    // Out of space for the new name: the target's name is gone already,
    // the source keeps its old one.
    const bool partial = want == 0 && r.low && got == -ENOSPC && !(target && target.get() == sn);
    if (partial)
        note("  (no space)");
    else
        ASSERT_EQ(got, want) << s->path << " -> " << dpath;
    // Two names of one inode are a special case: the rename succeeds and both names remain, so the
    // model must not drop the old one.
    if (want != 0 || (target && target.get() == sn))
        return;
    NodeP src = s->node;
    Node *sdir_parent = s->dir;
    const std::string sname = s->name;
    // The replaced node loses a name in both outcomes, full success and the partial one. After the
    // partial one the source keeps its place, which is why the return follows this step and
    // precedes the move.
    if (target) {
        target->names--;
        ddir->kids.erase(dname);
    }
    if (partial)
        return;
    sdir_parent->kids.erase(sname);
    ddir->kids[dname] = src;
    if (sdir)
        src->parent = ddir;
}

void Fuzz::write_through(ufs_file_t file, Node &n, const std::string &what) {
    uint64_t off;
    size_t len;
    // Formats that fill the disk mostly append 20000 to 59999 bytes. Of the remaining writes, 10
    // percent go anywhere up to offset 152000 and often leave a hole. The others overlap the
    // existing data or start less than 1500 bytes past its end.
    if (fmt_.fill && rng_.pct(60)) {
        off = n.data.size();
        len = 20000 + rng_.below(40000);
    } else if (rng_.pct(10)) {
        off = rng_.below(MAX_FILE - 8000);
        len = 1 + rng_.below(6000);
    } else {
        off = rng_.below(n.data.size() + 1500);
        len = 1 + rng_.below(rng_.pct(20) ? 9000 : 700);
    }
    if (off + len > (fmt_.fill ? 4 * MAX_FILE : MAX_FILE))
        return;
    std::string buf(len, '\0');
    for (auto &c : buf)
        c = (char)rng_.next();
    note("write " + what + " off " + std::to_string(off) + " len " + std::to_string(len));
    const Room r = room(len);
    const ssize_t got = do_write(file, buf.data(), len, (off_t)off);
    // When space is low a short count is accepted and the model takes over just that part. A count
    // of 0 is not accepted: if nothing could be written, the result has to be -ENOSPC.
    if (r.low && got != (ssize_t)len) {
        // Out of space: a short write, or nothing written.
        note("  (no space: " + std::to_string(got) + ")");
        ASSERT_TRUE(got == -ENOSPC || (got > 0 && got < (ssize_t)len)) << what << ": " << got;
        if (got < 0)
            return;
        len = (size_t)got;
        buf.resize(len);
    } else {
        ASSERT_EQ(got, (ssize_t)len) << what;
    }
    // A gap before the written range reads as zeros. Writing 50 bytes at offset 1000 to a file of
    // 100 bytes makes it 1050 long, with zeros from 100 to 999.
    if (n.data.size() < off + len)
        n.data.resize(off + len, '\0');
    n.data.replace(off, len, buf);
}

void Fuzz::op_write_data() {
    const Entry *e = rand_entry(isreg);
    if (!e)
        return;
    ufs_file_t f = do_open(current_ufs(), e->path.c_str(), O_RDWR);
    ASSERT_NE(f, nullptr) << e->path;
    write_through(f, *e->node, e->path);
    ASSERT_EQ(do_release(f), 0);
}

void Fuzz::op_keep_handle() {
    if (kept_.size() >= MAX_HANDLES)
        return;
    const bool dir = rng_.pct(25);
    // Directories are taken while empty, so that op_rmdir_dir can soon remove one that is still
    // open. The same file may be kept more than once, which is why handles is a count and not a
    // flag.
    const Entry *e = rand_entry(dir ? emptydir : isreg);
    if (!e)
        return;
    note("keep " + e->path);
    ufs_file_t f = do_open(current_ufs(), e->path.c_str(), dir ? O_RDONLY : O_RDWR);
    ASSERT_NE(f, nullptr) << e->path;
    e->node->handles++;
    kept_.push_back({f, e->node});
}

void Fuzz::op_handle_io() {
    if (kept_.empty())
        return;
    Kept &h = kept_[rng_.below(kept_.size())];
    // Handles on directories are there to be held and released; no data goes through them. For
    // files, half of the calls compare the whole contents, also when the file has no name left,
    // and half write.
    if (h.node->type != T::Reg)
        return;
    const std::string what = "handle on inode " + std::to_string(h.node->ino) + " names " + std::to_string(h.node->names);
    if (rng_.pct(50)) {
        note("read " + what);
        ASSERT_EQ(read_all(h.file, h.node->data.size()), h.node->data) << what;
        return;
    }
    write_through(h.file, *h.node, what);
}

// Releases kept handle i; the last handle of a file without names gives its
// inode and blocks back.
void Fuzz::release_one(size_t i) {
    // Taken by value, because the next line removes the element. handles is still the count before
    // this release, so 1 together with no names means that the release must free the inode.
    Kept h = kept_[i];
    kept_.erase(kept_.begin() + (long)i);
    const bool last = h.node->names == 0 && h.node->handles == 1;
    note("release handle on inode " + std::to_string(h.node->ino) + (last ? " (deletes)" : ""));
    if (last && h.node->type == T::Reg) {
        ASSERT_EQ(read_all(h.file, h.node->data.size()), h.node->data) << "deleted file through its handle";
    }
    // Flushed first, so that the block count and the free counts read next are settled and the
    // release has no pending data left to write. The block count must be read before the release,
    // as the handle is gone afterwards.
    ASSERT_EQ(ufs_file_flush(h.file), 0);
    const uint64_t sectors = h.file->inode->inode.i_blocks;
    const Free before = free_counts();
    ASSERT_EQ(do_release(h.file), 0);
    h.node->handles--;
    const Free after = free_counts();
    if (last) {
        EXPECT_EQ(after.inodes, before.inodes + 1);
        // i_blocks counts 512-byte sectors. A file with 16 sectors has to give back 8192 bytes,
        // which is 8 fragments of 1024. Blocks that hold other block pointers are part of that
        // count, so a forgotten one shows up here.
        EXPECT_EQ((after.frags - before.frags) * m_->sb()->fs_fsize, sectors * 512) << "inode " << h.node->ino;
    } else {
        EXPECT_EQ(after.inodes, before.inodes);
        EXPECT_EQ(after.frags, before.frags);
    }
}

// ---------------------------------------------------------------------------
void Fuzz::compare_dir(const std::string &path, const Node &dir) {
    auto got = listing(path);
    std::map<std::string, ino_t> want;
    want["."] = dir.ino;
    // The root is its own parent on disk, while the model has a null pointer there.
    want[".."] = dir.parent ? dir.parent->ino : dir.ino;
    for (auto &[name, k] : dir.kids)
        want[name] = k->ino;
    std::map<std::string, ino_t> gotm(got.begin(), got.end());
    // The map merges equal names, so it is smaller than the list exactly when a name was delivered
    // more than once.
    ASSERT_EQ(gotm.size(), got.size()) << path << ": a name listed twice";
    // Names and inode numbers are compared as a whole first, and the details are worked out just
    // for a mismatch. The children are then not visited, since their paths might not exist.
    if (gotm != want) {
        for (auto &[n, i] : want)
            if (!gotm.count(n) || gotm[n] != i)
                ADD_FAILURE() << path << ": missing or wrong " << show(n) << " ino " << i
                              << (gotm.count(n) ? " got " + std::to_string(gotm[n]) : " absent");
        for (auto &[n, i] : gotm)
            if (!want.count(n))
                ADD_FAILURE() << path << ": unexpected " << show(n) << " ino " << i;
        return;
    }
    for (auto &[name, k] : dir.kids) {
        const std::string p = join(path, name);
        struct stat st {};
        ASSERT_EQ(op_getattr(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_ino, k->ino) << p;
        EXPECT_EQ(st.st_mode, k->mode) << p;
        EXPECT_EQ(st.st_nlink, (nlink_t)expected_nlink(*k)) << p;
        switch (k->type) {
        case T::Dir:
            // Directories grow in chunks of 512 bytes and hold at least one. The exact size is not
            // modelled, because it depends on how the driver places and reuses records.
            EXPECT_TRUE(st.st_size >= 512 && st.st_size % 512 == 0) << p << " size " << st.st_size;
            largest_dir_ = std::max<uint64_t>(largest_dir_, (uint64_t)st.st_size);
            compare_dir(p, *k);
            break;
        case T::Reg:
            EXPECT_EQ((size_t)st.st_size, k->data.size()) << p;
            if (read_path(p, k->data.size()) != k->data)
                ADD_FAILURE() << p << ": contents differ (size " << k->data.size() << ")";
            break;
        case T::Lnk: {
            EXPECT_EQ((size_t)st.st_size, k->target.size()) << p;
            std::vector<char> buf(8192);
            ASSERT_EQ(op_readlink(p.c_str(), buf.data(), buf.size()), 0) << p;
            EXPECT_EQ(std::string(buf.data()), k->target) << p;
            break;
        }
        case T::Chr:
        case T::Blk: {
            EXPECT_EQ(st.st_size, 0) << p;
            ino_t ino = 0;
            ufs_vnode *v = nullptr;
            ASSERT_EQ(do_readvnode(current_ufs(), p.c_str(), &ino, &v), 0);
            // A device node has no data blocks, and its number is kept in the first direct
            // pointer. The model's 32-bit value is compared with the low 32 bits of that field.
            EXPECT_EQ((uint32_t)v->inode.i_din2.di_db[0], k->rdev) << p;
            EXPECT_EQ(vnode_put(v, 0), 0);
            break;
        }
        default:
            EXPECT_EQ(st.st_size, 0) << p;
        }
        // A fatal failure inside the recursive call merely returns from that call. Without this
        // test the walk would go on with the next sibling.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

void Fuzz::compare_tree(const char *when) {
    SCOPED_TRACE(when);
    struct stat st {};
    // compare_dir checks the attributes of children, and the root is nobody's child, so its link
    // count and size are handled here.
    ASSERT_EQ(op_getattr("/", &st), 0);
    EXPECT_EQ(st.st_nlink, (nlink_t)expected_nlink(*root_));
    compare_dir("/", *root_);
    // Each kept handle accounts for one holder in the inode table. Anything above that is a
    // reference which a handler or a helper failed to drop.
    EXPECT_EQ(vnode_table_holders(), (int)kept_.size());
    largest_dir_ = std::max<uint64_t>(largest_dir_, (uint64_t)st.st_size);
    refresh();
    note(std::string("compared ") + when + ": " + std::to_string(entries_.size()) + " names, " +
         std::to_string(dirs_.size()) + " directories, largest directory " + std::to_string(largest_dir_) + " bytes, free: " +
         std::to_string(free_counts().frags) + " fragments " + std::to_string(free_counts().inodes) + " inodes");
}

// Kept handles must have been released before this call, as they belong to the mount that ends
// here. The new mount has to read everything from the image, so the next comparison covers what
// was written and not what was cached.
void Fuzz::check_fsck_and_remount() {
    m_->unmount();
    m_.reset();
    fixture::expect_fsck_clean(image_);
    m_ = std::make_unique<fixture::Mount>(image_, false);
}

void Fuzz::remove_all(const std::string &path, Node &dir) {
    while (!dir.kids.empty()) {
        // The first child is fetched anew in each round because erase invalidates the iterator.
        // For the same reason the name count is lowered before the erase. Subdirectories are
        // emptied first, or rmdir would answer -ENOTEMPTY.
        auto it = dir.kids.begin();
        const std::string p = join(path, it->first);
        if (it->second->type == T::Dir) {
            remove_all(p, *it->second);
            ASSERT_EQ(op_rmdir(p.c_str()), 0) << p;
        } else {
            ASSERT_EQ(op_unlink(p.c_str()), 0) << p;
        }
        it->second->names--;
        dir.kids.erase(it);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

void Fuzz::run() {
    m_ = std::make_unique<fixture::Mount>(image_, false);
    ASSERT_GT(m_->sb()->fs_ncg, 1);
    fastlen_ = max_symlinklen(m_->sb());
    // op_symlink_link uses lengths down to fastlen_ - 2, which must stay above zero.
    ASSERT_GT(fastlen_, 2u);
    root_->ino = ROOTINO;
    // Inode numbers of the initial tree, and what it holds.
    refresh();
    uint64_t init_sectors = 0, init_inodes = 0;
    {
        std::set<ino_t> seen;
        for (auto &e : entries_) {
            struct stat st {};
            ASSERT_EQ(op_getattr(e.path.c_str(), &st), 0) << e.path;
            e.node->ino = st.st_ino;
            e.node->mode = st.st_mode;
            // Names of the same inode are counted once. "a" and "b" of the initial tree share one,
            // so its nine names give eight inodes. The sums are needed at the end, when the
            // initial tree has been removed too.
            if (seen.insert(st.st_ino).second) {
                init_sectors += (uint64_t)st.st_blocks;
                init_inodes++;
            }
        }
    }
    const Free start = free_counts();
    struct stat rst {};
    ASSERT_EQ(op_getattr("/", &rst), 0);
    // Emptying the root need not shrink it, so its size now is remembered and any growth is
    // subtracted from the free space expected at the end.
    const uint64_t root_sectors_start = (uint64_t)rst.st_blocks;
    compare_tree("initial");
    if (::testing::Test::HasFailure())
        return;

    const int batch = 100;
    for (int i = 0; i < ops_; i++) {
        std::ostringstream tr;
        tr << fmt_.name << " seed 0x" << std::hex << seed_ << std::dec << " op " << i;
        SCOPED_TRACE(tr.str());
        refresh();
        // When the tree is too large, plain files, directories and links drop to 2, 1 and 1
        // percent of the ordinary draws. The freed shares fall to the branch that follows each, so
        // unlink rises from 12 to 20 percent.
        const bool full = entries_.size() > MAX_ENTRIES;
        // The two large operations run at fixed positions, so that every sequence reaches them
        // whatever the seed: one wide directory after a third of the run and a link burst at
        // operations 200, 650 and so on.
        if (i == ops_ / 3) {
            op_wide_dir();
        } else if (i % 450 == 200) {
            op_link_burst();
        } else if (fmt_.fill && rng_.pct(30)) {
            op_write_data();
        } else {
            const uint64_t r = rng_.below(100);
            if (r < (full ? 2 : 11))
                op_create_file();
            else if (r < 16)
                op_mknod_node();
            else if (r < 23)
                op_symlink_link();
            else if (r < (full ? 24 : 32))
                op_mkdir_dir();
            else if (r < 44)
                op_unlink_name();
            else if (r < 51)
                op_rmdir_dir();
            else if (r < (full ? 52 : 58))
                op_link_name();
            else if (r < 74)
                op_rename_name();
            else if (r < 86)
                op_write_data();
            else if (r < 90)
                op_keep_handle();
            else if (r < 96)
                op_handle_io();
            else if (!kept_.empty())
                release_one(rng_.below(kept_.size()));
        }
        // Stops at the first failure. From then on model and image no longer agree, and later
        // messages would hide the operation that caused it.
        if (::testing::Test::HasFailure())
            return;
        if ((i + 1) % batch == 0 || i + 1 == ops_) {
            // Files deleted while open still occupy inodes and blocks. Releasing every handle lets
            // release_one check that they are given back, and leaves nothing open for the unmount
            // that follows.
            while (!kept_.empty() && !::testing::Test::HasFailure())
                release_one(kept_.size() - 1);
            compare_tree("before remount");
            if (::testing::Test::HasFailure())
                return;
            check_fsck_and_remount();
            compare_tree("after remount");
            if (::testing::Test::HasFailure())
                return;
        }
    }

    remove_all("/", *root_);
    if (::testing::Test::HasFailure())
        return;
    compare_tree("emptied");
    ASSERT_EQ(op_getattr("/", &rst), 0);
    // Sectors per fragment, 2 for fragments of 1024 bytes. If the root grew from 2 sectors to 18,
    // root_growth is 16 / 2 = 8 fragments.
    const uint64_t spf = (uint64_t)m_->sb()->fs_fsize / 512;
    const uint64_t root_growth = ((uint64_t)rst.st_blocks - root_sectors_start) / spf;
    const Free end = free_counts();
    // More is free than at the start, because the initial tree is gone as well: its eight inodes
    // and its fragments are added, less what the root still holds. Any other difference is a
    // leaked or doubly freed block or inode.
    EXPECT_EQ(end.inodes, start.inodes + init_inodes);
    EXPECT_EQ(end.frags, start.frags + init_sectors / spf - root_growth);
    m_->unmount();
    m_.reset();
    fixture::expect_fsck_clean(image_);
}

// A directory's link count is 2 plus its subdirectories: a directory with
// more subdirectories than old systems let a file have names moves like
// any other, in place and to another parent, and keeps its count. A file
// with many names still moves and keeps its count.
class WideRename : public ::testing::TestWithParam<const char *> {};

TEST_P(WideRename, DirectoryWithManySubdirectories) {
    const std::string image = fixture::make_image(
        [](const std::string &d) {
            for (int i = 0; i < 130; i++)
                fs_::create_directories(d + "/w/s" + std::to_string(i));
            fs_::create_directories(d + "/d");
            fixture::write_pattern_file(d + "/f", 100, 1);
            // Starts at 1 because /f itself is the first name: 199 links make 200 in all. They lie
            // in /d, so the root stays small.
            for (int i = 1; i < MANY_NAMES; i++)
                ASSERT_EQ(link((d + "/f").c_str(), (d + "/d/l" + std::to_string(i)).c_str()), 0);
        },
        GetParam());
    ASSERT_FALSE(image.empty());
    {
        fixture::Mount m(image, false);
        auto nlink = [](const char *p) {
            struct stat st {};
            EXPECT_EQ(op_getattr(p, &st), 0) << p;
            return st.st_nlink;
        };
        // Taken before the moves, so that the checks below compare changes and do not depend on
        // what else the image holds.
        const nlink_t root = nlink("/"), d = nlink("/d");
        ASSERT_EQ(nlink("/w"), 132u);
        ASSERT_EQ(op_rename("/w", "/w2"), 0);
        EXPECT_EQ(nlink("/w2"), 132u);
        EXPECT_EQ(nlink("/"), root);
        ASSERT_EQ(op_rename("/w2", "/d/w"), 0);
        EXPECT_EQ(nlink("/d/w"), 132u);
        // A directory's ".." counts as a link to its parent. When it moves, the old parent loses
        // one and the new parent gains one, while its own 130 subdirectories keep its count at
        // 132.
        EXPECT_EQ(nlink("/"), root - 1);
        EXPECT_EQ(nlink("/d"), d + 1);
        struct stat dst {};
        ASSERT_EQ(op_getattr("/d", &dst), 0);
        const auto l = listing("/d/w");
        std::map<std::string, ino_t> names(l.begin(), l.end());
        // The ".." record has to be rewritten to the new parent's inode number. The 132 names are
        // the 130 subdirectories with "." and "..".
        EXPECT_EQ(names[".."], dst.st_ino);
        EXPECT_EQ(names.size(), 132u);

        EXPECT_EQ(nlink("/f"), (nlink_t)MANY_NAMES);
        EXPECT_EQ(op_rename("/f", "/g"), 0);
        EXPECT_EQ(nlink("/g"), (nlink_t)MANY_NAMES);
        struct stat st {};
        EXPECT_EQ(op_getattr("/f", &st), -ENOENT);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    fixture::expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Formats, WideRename,
                         ::testing::Values("-s 8m -f 400 -o version=1,bsize=8192,fsize=1024",
                                           "-s 8m -f 400 -B be -o version=2,bsize=4096,fsize=512"));

class NamespaceModel : public ::testing::TestWithParam<ModelFormat> {};

TEST_P(NamespaceModel, RandomSequenceMatchesModel) {
    const ModelFormat &fmt = GetParam();
    const std::string image = fixture::make_image(write_initial_tree, fmt.makefs_args);
    ASSERT_FALSE(image.empty());
    // Declared before the Fuzz object and so destroyed after it, which keeps the block transfers
    // of an unmount in that destructor out of the log too.
    QuietStderr quiet;
    Fuzz fz(fmt, image);
    // The model has to be complete before run, which begins by looking up every modelled name in
    // the mounted image.
    fz.build_initial_model();
    fz.run();
}

INSTANTIATE_TEST_SUITE_P(Formats, NamespaceModel, ::testing::ValuesIn(FORMATS),
                         [](const ::testing::TestParamInfo<ModelFormat> &i) { return std::string(i.param.name); });

}  // namespace
