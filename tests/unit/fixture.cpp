// Test fixtures shared by the unit tests.
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs_ = std::filesystem;

namespace fixture {

namespace {
// The directory is made on the first call and its path kept in a static, so later calls in the
// process get the same one. mkdtemp overwrites the X's in place, which is why it is given the
// string's own writable buffer.
std::string scratch_root() {
    static std::string root;
    if (root.empty()) {
        std::string base = fs_::temp_directory_path().string() + "/tarvik-unit-XXXXXX";
        char *p = mkdtemp(base.data());
        if (!p)
            abort();
        root = p;
        // Only the variable's presence counts: set to any value, even an empty one, it leaves the
        // directory in place.
        const char *keep = getenv("TARVIK_KEEP_SCRATCH");
        if (!keep) {
            // atexit takes a plain function pointer, so the lambda can't capture the path and
            // reads it from a static. That static is built before the handler is registered, so it
            // is destroyed only after the handler has run.
            static std::string to_remove = root;
            atexit([] { std::error_code ec; fs_::remove_all(to_remove, ec); });
        }
    }
    return root;
}
int counter = 0;
}  // namespace

// The counter is shared by all hints and never reset, so no two calls in a process get the same
// name: "img" then "copy" give img-1 and copy-2.
std::string scratch_dir(const std::string &hint) {
    std::string d = scratch_root() + "/" + hint + "-" + std::to_string(++counter);
    fs_::create_directories(d);
    return d;
}

// popen pipes back standard output only, so standard error is joined to it. An exit status of 3
// returns 3, and death by signal 9 returns 128 + 9 = 137. If popen fails, *output is left
// untouched.
int run(const std::string &cmd, std::string *output) {
    std::string full = cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string out;
    char buf[4096];
    size_t n;
    // Read to end of file before pclose: a child with more output than the pipe holds would
    // otherwise not be able to finish writing it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (output)
        *output = out;
    if (st == -1)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string make_image(const std::function<void(const std::string &dir)> &populate,
                       const std::string &makefs_args) {
    std::string dir = scratch_dir("img");
    // The tree and the image sit side by side under these fixed names; tree_of() finds the tree by
    // replacing the image path's last component.
    std::string tree = dir + "/tree";
    fs_::create_directories(tree);
    populate(tree);
    std::string image = dir + "/image";
    std::string out;
    int rc = run("makefs -t ffs " + makefs_args + " " + image + " " + tree, &out);
    EXPECT_EQ(rc, 0) << "makefs failed: " << out;
    return rc == 0 ? image : std::string();
}

// The environment's directory is tried first, but it counts only if it holds MANIFEST.md;
// otherwise the one next to the source tree is tried.
std::string shared_images_dir() {
    std::vector<std::string> candidates;
    if (const char *e = getenv("TARVIK_SHARED_IMAGES"))
        candidates.push_back(e);
    candidates.push_back(std::string(TARVIK_SOURCE_DIR) + "/../shared/images");
    for (auto &c : candidates)
        if (fs_::exists(c + "/MANIFEST.md"))
            return c;
    return "";
}

std::string shared_image(const std::string &gzname) {
    std::string dir = shared_images_dir();
    if (dir.empty() || !fs_::exists(dir + "/" + gzname))
        return "";
    // Dropping three characters assumes a name ending in ".gz": "a.img.gz" is unpacked as "a.img".
    std::string out = scratch_dir("shared") + "/" + gzname.substr(0, gzname.size() - 3);
    if (run("gzip -dc '" + dir + "/" + gzname + "' > '" + out + "'") != 0)
        return "";
    return out;
}

Levels levels(Mount &m) {
    const fs *f = m.sb();
    Levels l{};
    // One block-sized buffer serves every group, so g is good only until the next load.
    std::vector<char> buf((size_t)f->fs_bsize);
    for (int c = 0; c < f->fs_ncg; c++) {
        EXPECT_EQ(ufs_cg_load(m.ufs(), c, buf.data()), 0) << "group " << c;
        const cg *g = reinterpret_cast<const cg *>(buf.data());
        l.disk.ndir += g->cg_cs.cs_ndir;
        l.disk.nifree += g->cg_cs.cs_nifree;
        l.disk.nbfree += g->cg_cs.cs_nbfree;
        l.disk.nffree += g->cg_cs.cs_nffree;
        l.csp.ndir += f->fs_csp[c].cs_ndir;
        l.csp.nifree += f->fs_csp[c].cs_nifree;
        l.csp.nbfree += f->fs_csp[c].cs_nbfree;
        l.csp.nffree += f->fs_csp[c].cs_nffree;
    }
    l.total = {f->fs_cstotal.cs_ndir, f->fs_cstotal.cs_nifree, f->fs_cstotal.cs_nbfree, f->fs_cstotal.cs_nffree};
    return l;
}

// googletest allows only letters, digits and underscores in these names and needs them unique, so
// images must differ before their first dot.
std::string real_image_test_name(const testing::TestParamInfo<const char *> &info) {
    std::string n = info.param;
    n = n.substr(0, n.find('.'));
    for (char &c : n)
        if (c == '-')
            c = '_';
    return n;
}

// The fresh directory lets the copy keep its file name, and std::filesystem::copy_file, which
// throws if the target exists, finds none there.
std::string copy_file(const std::string &src) {
    std::string dst = scratch_dir("copy") + "/" + fs_::path(src).filename().string();
    fs_::copy_file(src, dst);
    return dst;
}

std::string linux_acl(std::initializer_list<std::array<uint32_t, 3>> entries) {
    // The braces make a string of exactly four characters; a literal holding zero bytes would be
    // cut at the first one.
    std::string s = {2, 0, 0, 0};
    for (auto &e : entries) {
        const uint32_t tag = e[0], perm = e[1], id = e[2];
        // Shifting fixes the byte order whatever the host's: tag 1, permissions 6, id 0x01020304
        // give 01 00 06 00 04 03 02 01.
        s += {(char)tag, (char)(tag >> 8), (char)perm, (char)(perm >> 8)};
        s += {(char)id, (char)(id >> 8), (char)(id >> 16), (char)(id >> 24)};
    }
    return s;
}

// The options go in unquoted so the shell splits several of them, while the image path is quoted
// to stay one argument. The status comes from run(), so it can also be -1 or 128 plus a signal.
int fsck(const std::string &image, std::string *out, const std::string &options) {
    std::string text;
    int rc = run(std::string(TARVIK_FSCK_BIN) + " " + options + " '" + image + "'", &text);
    // A sanitizer's report ends the run with a status the checker also
    // gives; it must never pass for one.
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    if (out != nullptr)
        *out = std::move(text);
    return rc;
}

void expect_fsck_clean(const std::string &image) {
    std::string out;
    EXPECT_EQ(fsck(image, &out), 0) << out;
}

// The result has len bytes even when opening or reading fails; the test is then marked failed and
// bytes not read stay zero.
std::vector<unsigned char> read_bytes(const std::string &path, uint64_t off, size_t len) {
    std::vector<unsigned char> v(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, v.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
    }
    return v;
}

// The file must already exist, and it is not truncated, so bytes outside the range keep their
// values. A failed ASSERT leaves this function only, not the test that called it.
void write_bytes(const std::string &path, uint64_t off, const void *data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, data, len, (off_t)off), (ssize_t)len);
    close(fd);
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

Mount::Mount(const std::string &image, bool readonly, uid_t uid, gid_t gid)
    : data_(new ufs_data()), device_(image) {
    data_->readonly = readonly ? 1 : 0;
    // The record points into device_'s own buffer, so device_ must stay unchanged for as long as
    // the record is in use.
    data_->device = device_.data();
    data_->mnt_point = "/nonexistent";
    // The context must be in place before op_init, which is passed null and is expected to return
    // this same record.
    set_test_context(data_.get(), uid, gid);
    void *r = op_init(nullptr);
    EXPECT_EQ(r, data_.get());
    mounted_ = true;
}

Mount::~Mount() { unmount(); }

void Mount::unmount() {
    if (!mounted_)
        return;
    // Another Mount may have installed its record since, so this one is put back, with the ids now
    // in force, before op_destroy runs.
    set_test_context(data_.get(), current_uid(), current_gid());
    op_destroy(data_.get());
    set_test_context(nullptr, 0, 0);
    mounted_ = false;
}

void Mount::as(uid_t uid, gid_t gid) { set_test_context(data_.get(), uid, gid); }

unsigned char pattern_byte(uint64_t i, unsigned seed) {
    uint64_t x = i * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    // The low byte of the product depends only on the low byte of i, so without folding in higher
    // bits the pattern would repeat every 256 bytes.
    x ^= x >> 29;
    return (unsigned char)(x & 0xff);
}

void write_pattern_file(const std::string &path, uint64_t size, unsigned seed) {
    std::ofstream f(path, std::ios::binary);
    std::vector<char> buf(1 << 16);
    for (uint64_t off = 0; off < size;) {
        // Working in 64 KiB pieces bounds memory: 100000 bytes go out as 65536 and then 34464. The
        // pattern follows the file offset, so it does not restart with each piece.
        size_t n = (size_t)std::min<uint64_t>(buf.size(), size - off);
        for (size_t k = 0; k < n; k++)
            buf[k] = (char)pattern_byte(off + k, seed);
        f.write(buf.data(), n);
        off += n;
    }
}

std::ostream &operator<<(std::ostream &os, const Node &n) {
    // std::oct stays set on the stream, so decimal is restored right after the mode.
    return os << "mode " << std::oct << n.mode << std::dec << " uid " << n.uid << " gid " << n.gid << " size "
              << n.size << " mtime " << n.mtime << " nlink " << n.nlink << " data " << n.data.size() << " bytes";
}

namespace {
// Both walks build their nodes here, so a host tree and an image tree compare field by field.
// Times are in whole seconds.
Node node_of(const struct stat &st) {
    Node n;
    n.mode = st.st_mode;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    if (!S_ISDIR(st.st_mode)) {
        n.size = (uint64_t)st.st_size;
        n.mtime = st.st_mtime;
        n.nlink = st.st_nlink;
    }
    return n;
}

// rel is empty for the top and starts with a slash below it, which gives the same keys as
// image_walk: "/", "/a", "/a/b". lstat records a link itself instead of following it.
void host_walk(const std::string &top, const std::string &rel, Tree &t) {
    std::string path = top + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "lstat " << path;
        return;
    }
    Node n = node_of(st);
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        n.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISLNK(st.st_mode)) {
        n.data = fs_::read_symlink(path).string();
    }
    t[rel.empty() ? "/" : rel] = n;
    if (!S_ISDIR(st.st_mode))
        return;
    for (const auto &e : fs_::directory_iterator(path))
        host_walk(top, rel + "/" + e.path().filename().string(), t);
}

// Directory-reading callback: returning 0 asks for more entries. Without the test for "." and
// "..", image_walk would recurse without end.
int collect(void *buf, const char *name, const struct stat *, off_t) {
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        static_cast<std::vector<std::string> *>(buf)->push_back(name);
    return 0;
}

void image_walk(const std::string &path, Tree &t) {
    struct stat st {};
    int r = op_getattr(path.c_str(), &st);
    if (r != 0) {
        ADD_FAILURE() << "getattr " << path << ": " << r;
        return;
    }
    Node n = node_of(st);
    // Files beyond what a test image holds (sparse ones) keep only their size.
    if (S_ISREG(st.st_mode) && st.st_size <= (64 << 20)) {
        struct fuse_file_info fi {};
        fi.flags = O_RDONLY;
        if (op_open(path.c_str(), &fi) == 0) {
            n.data.resize((size_t)st.st_size);
            int got = op_read(path.c_str(), n.data.data(), n.data.size(), 0, &fi);
            EXPECT_EQ(got, (int)st.st_size) << path;
            EXPECT_EQ(op_release(path.c_str(), &fi), 0);
        } else {
            ADD_FAILURE() << "open " << path;
        }
    } else if (S_ISLNK(st.st_mode)) {
        char buf[4096] = {};
        EXPECT_EQ(op_readlink(path.c_str(), buf, sizeof buf), 0) << path;
        n.data = buf;
    }
    t[path] = n;
    if (!S_ISDIR(st.st_mode))
        return;
    // The names are gathered first, so op_readdir has returned before the recursion calls other
    // handlers.
    std::vector<std::string> names;
    EXPECT_EQ(op_readdir(path.c_str(), &names, collect, 0, nullptr), 0) << path;
    for (const std::string &name : names)
        image_walk(path == "/" ? "/" + name : path + "/" + name, t);
}
}  // namespace

Tree host_tree(const std::string &dir) {
    Tree t;
    host_walk(dir, "", t);
    return t;
}

Tree image_tree(const std::string &image) {
    Tree t;
    Mount m(image);
    image_walk("/", t);
    m.unmount();
    return t;
}

}  // namespace fixture
