// Damaged images: deterministic damaged copies of makefs images (byte and
// bit flips in the superblock, group blocks, inode tables, directory and
// indirect blocks, and targeted damage to single fields), walked through the
// handlers read-only and then changed read-write, each in a child process.
// Every call must return 0 or a negative errno, without a crash, a hang or a
// leaked inode reference; a read-only mount leaves the image byte-for-byte as
// it was, and a read-write one never writes past its end.
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "damage.h"
#include "fixture.h"

// Undefined behaviour ends the process (and so fails the case) instead of
// scrolling past in the log.
extern "C" const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
// Weak, so the symbol is null when the program is linked without LeakSanitizer; child_main tests
// its address before calling it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

namespace fs_ = std::filesystem;
using Img = fixture::Image;

// ---------------------------------------------------------------------------
// Base images and where their structures lie.

// A layout, and whether its tree holds a file reaching the double indirect
// range.
struct DamageFormat : fixture::Format {
    bool dbl = false;
};
// bsize and fsize repeat the numbers in the makefs arguments and must be kept equal to them,
// because populate sizes its files from these fields. Every layout has eight fragments to a block.
// dbl is set only on version=2 layouts, whose 8-byte block pointers the size of /files/double
// relies on.
const DamageFormat FORMATS[] = {
    {{"ufs1_4k", "-s 6m -o version=1,bsize=4096,fsize=512", 4096, 512}, false},
    {{"ufs1_16k", "-s 6m -o version=1,bsize=16384,fsize=2048", 16384, 2048}, false},
    {{"ufs2_4k", "-s 6m -o version=2,bsize=4096,fsize=512", 4096, 512}, true},
    {{"ufs2_8k", "-s 4m -o version=2,bsize=8192,fsize=1024", 8192, 1024}, false},
    {{"ufs2be_4k", "-s 6m -B be -o version=2,bsize=4096,fsize=512", 4096, 512}, true},
    {{"ufs2be_32k", "-s 6m -B be -o version=2,bsize=32768,fsize=4096", 32768, 4096}, false},
};

// The fixed part is 35 characters, so with its number a name has 36 or 37. A directory record
// (8-byte header, name and terminator, rounded up to 4) then takes 48 bytes, and the 40 names in
// /d1 need 1920 bytes, which is more than three 512-byte chunks.
std::string longname(int i) { return "a-directory-entry-with-a-long-name-" + std::to_string(i); }

// Fills the staging directory that makefs turns into an image. The paths made here are the ones
// targeted() damages and change_tree() modifies, so renaming one silently turns those cases into
// skips or plain ENOENT calls. An ASSERT only returns from this function, leaving the rest of the
// tree unmade.
void populate(const std::string &d, const DamageFormat &f) {
    const uint64_t b = (uint64_t)f.bsize;
    fs_::create_directories(d + "/d1/sub/deeper");
    for (int i = 0; i < 40; i++)
        std::ofstream(d + "/d1/" + longname(i)) << i;
    fixture::write_pattern_file(d + "/d1/sub/deeper/f", 3000, 1);
    fs_::create_directories(d + "/empty");
    fs_::create_directories(d + "/files");
    // The sizes sit on the edges of the block map. With 4096-byte blocks, "direct" is 49152 bytes
    // and fills the 12 direct pointers exactly, "direct1" is one byte more and needs the indirect
    // block, and "ind" at 61447 bytes uses four indirect entries. "frag" needs two fragments.
    const std::vector<std::pair<const char *, uint64_t>> sizes = {
        {"s0", 0},          {"s1", 1},      {"frag", (uint64_t)f.fsize + 1}, {"block", b},
        {"direct", 12 * b}, {"direct1", 12 * b + 1}, {"ind", 15 * b + 7},
    };
    for (auto &[n, s] : sizes)
        fixture::write_pattern_file(d + "/files/" + n, s, 2);
    // For 4096-byte blocks the first 12 + 512 blocks are covered by direct and single indirect
    // pointers, so 526 blocks and 5 bytes puts three blocks into the double indirect range. The b
    // / 8 is the entry count for 8-byte pointers.
    if (f.dbl)
        fixture::write_pattern_file(d + "/files/double", (12 + b / 8 + 2) * b + 5, 3);
    // Gives one inode two paths, which is why discover() has to drop duplicates when it builds the
    // list of used inodes.
    ASSERT_EQ(link((d + "/files/s1").c_str(), (d + "/files/hard").c_str()), 0);
    // The 12-character target fits inside the inode in both formats, where the pointer area holds
    // 60 bytes in UFS1 and 120 in UFS2. The targets of 200 and 1000 characters do not and need a
    // data block; 1000 also takes more than one 512-byte fragment.
    ASSERT_EQ(symlink("short/target", (d + "/fast").c_str()), 0);
    ASSERT_EQ(symlink(std::string(200, 's').c_str(), (d + "/slow").c_str()), 0);
    ASSERT_EQ(symlink(std::string(1000, 'l').c_str(), (d + "/long").c_str()), 0);
    // Making device nodes normally needs root or CAP_MKNOD; without it this assertion fails and
    // the fifo below is not made either.
    ASSERT_EQ(mknod((d + "/cdev").c_str(), S_IFCHR | 0644, makedev(4, 1)), 0);
    ASSERT_EQ(mknod((d + "/bdev").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
}

// A byte range of the image file, from off up to but not including off + len.
struct Region {
    uint64_t off, len;
};

// What the damage functions know about one undamaged image: its bytes plus a map of where its
// structures lie. discover() fills it once and the tests then use it as const, so every damaged
// copy starts from the same bytes and all positions are computed from the sound superblock, even
// when the copy's own superblock has been changed.
struct Base {
    std::string name;
    Img bytes;           // the undamaged image, and the editor its copies are damaged with
    fs sb;               // its superblock, host order
    bool be = false;
    int ufs = 0;
    uint64_t sboff = 0;  // byte offset of the primary superblock
    size_t isize = 0;
    std::map<std::string, ino_t> ino;       // path -> inode number
    std::map<std::string, mode_t> mode;     // path -> type and permissions
    std::map<std::string, std::vector<Region>> dirblocks;  // directory -> its blocks
    // ind1 and ind2 hold the block addresses from the inode's first and second indirect pointers;
    // ind2child holds the first entry of the double indirect block, which is itself a single
    // indirect block. Only regular files appear here.
    std::map<std::string, ufs2_daddr_t> ind1, ind2, ind2child;  // file -> indirect blocks
    std::vector<ino_t> used;                 // every inode of the tree

    // Disk addresses count fragments, so this turns one into a byte offset in the image file.
    uint64_t frag_off(ufs2_daddr_t a) const { return (uint64_t)a * (uint64_t)sb.fs_fsize; }
    // Takes the start of the file system block holding the inode, then steps to its slot. With 16
    // inodes of 256 bytes per block, inode 35 is slot 35 % 16 = 3, or 768 bytes into its block.
    uint64_t inode_off(ino_t i) const {
        return frag_off(ino_to_fsba(&sb, i)) + (i % (uint64_t)sb.fs_inopb) * isize;
    }
    Region cg_block(int c) const { return {frag_off(cgtod(&sb, c)), (uint64_t)sb.fs_cgsize}; }
    Region summary() const { return {frag_off(sb.fs_csaddr), (uint64_t)sb.fs_cssize}; }
    bool has(const std::string &p) const { return ino.count(p) != 0; }
};

// Directory filler for op_readdir; buf is a vector of names. A nonzero return is the FUSE sign for
// a full buffer, given here with the 2000th name, so that a damaged directory cannot fill memory
// with names.
int collect_names(void *buf, const char *name, const struct stat *, off_t) {
    auto *v = static_cast<std::vector<std::string> *>(buf);
    v->push_back(name);
    return v->size() >= 2000 ? 1 : 0;
}

// The root is special because plain joining would give "//name", and the paths are used as map
// keys.
std::string join(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Records inode number and mode for everything below dir, going down at most eight levels. The
// handlers take only a path, so a mount must be live while this runs. A failed ASSERT leaves just
// this level of the recursion; the callers carry on.
void discover_tree(Base &b, const std::string &dir, int depth) {
    std::vector<std::string> names;
    ASSERT_EQ(op_readdir(dir.c_str(), &names, collect_names, 0, nullptr), 0) << dir;
    for (auto &n : names) {
        // Following these would walk back up the tree and record the same inodes again under
        // longer and longer paths.
        if (n == "." || n == "..")
            continue;
        std::string p = join(dir, n);
        struct stat st;
        ASSERT_EQ(op_getattr(p.c_str(), &st), 0) << p;
        b.ino[p] = st.st_ino;
        b.mode[p] = st.st_mode;
        if (S_ISDIR(st.st_mode) && depth < 8)
            discover_tree(b, p, depth + 1);
    }
}

// Finds the structures of an image through its own superblock, inodes and
// block maps, read with the driver from an undamaged copy.
void discover(Base &b, const std::string &image) {
    b.bytes = fixture::Image::copy_of(image);
    // The driver is run on a separate copy, so neither the image nor the bytes already loaded into
    // b can be touched by the mount.
    std::string copy = fixture::copy_file(image);
    fixture::Mount m(copy, true);
    uufsd_t *u = m.ufs();
    // Copied by value because b outlives the mount, which ends when this function returns.
    b.sb = *m.sb();
    b.be = u->d_is_BE != 0;
    b.ufs = u->d_ufs;
    // d_sblock counts units of d_bsize, so the product is a byte offset.
    b.sboff = (uint64_t)(u->d_sblock * u->d_bsize);
    b.isize = b.ufs == 1 ? sizeof(ufs1_dinode) : sizeof(ufs2_dinode);
    struct stat st;
    ASSERT_EQ(op_getattr("/", &st), 0);
    // The root has to be entered by hand, since discover_tree() records only the children of the
    // directory it is given.
    b.ino["/"] = st.st_ino;
    b.mode["/"] = st.st_mode;
    discover_tree(b, "/", 0);
    UfsBuf<ufs2_daddr_t> ent;
    ASSERT_EQ(ent.alloc(ufs_indir_bufsize(&b.sb)), 0);
    std::set<ino_t> seen;
    for (auto &[path, ino] : b.ino) {
        // A hard-linked file is reached through two paths but goes into the list once, which keeps
        // it from being picked twice as often by random_damage().
        if (seen.insert(ino).second)
            b.used.push_back(ino);
        // The reference is dropped at the end of each pass through the loop, and the check after
        // the loop relies on that to find no holders left.
        VnodeRef v(vnode_get(u, ino));
        ASSERT_TRUE(v) << path;
        const ufs2_dinode &d = v.inode()->i_din2;
        const uint64_t size = v.inode()->i_size;
        if (S_ISDIR(b.mode[path])) {
            // Rounds up to whole blocks, so a directory of 2560 bytes with 4096-byte blocks gives
            // 1. The loop below stops at the direct pointers; directory blocks behind an indirect
            // block are not recorded. ufs_blksize gives each block's own length, as the last one
            // may be only a few fragments.
            uint64_t nb = (size + (uint64_t)b.sb.fs_bsize - 1) / (uint64_t)b.sb.fs_bsize;
            for (uint64_t i = 0; i < nb && i < NDADDR; i++)
                if (d.di_db[i] != 0)
                    b.dirblocks[path].push_back({b.frag_off(d.di_db[i]), (uint64_t)ufs_blksize(&b.sb, size, i)});
        }
        // Limited to regular files because in other kinds of inode the pointer area can hold
        // something else, such as the text of a short symbolic link.
        if (S_ISREG(b.mode[path]) && d.di_ib[0] != 0)
            b.ind1[path] = d.di_ib[0];
        if (S_ISREG(b.mode[path]) && d.di_ib[1] != 0) {
            b.ind2[path] = d.di_ib[1];
            ASSERT_EQ(ufs_read_indirect(u, d.di_ib[1], ent.get()), 0);
            b.ind2child[path] = ent.get()[0];
        }
    }
    EXPECT_EQ(vnode_table_holders(), 0);
}

// Builds the image on first use and keeps it for the life of the process, so both tests of a
// format share it. The map entry is made before the build, so a failed build is cached too, with
// empty bytes; callers must check for that. References into a std::map stay valid when other
// formats are added later.
const Base &base(const DamageFormat &f) {
    static std::map<std::string, Base> cache;
    auto it = cache.find(f.name);
    if (it != cache.end())
        return it->second;
    Base &b = cache[f.name];
    b.name = f.name;
    std::string image = fixture::make_image([&](const std::string &d) { populate(d, f); }, f.makefs_args);
    EXPECT_FALSE(image.empty());
    if (!image.empty())
        discover(b, image);
    return b;
}

// ---------------------------------------------------------------------------
// Fields of the base image's structures, through the editor.

#define SBF(field) offsetof(fs, field), sizeof(((fs *)nullptr)->field)
// Expands to two arguments, the field's offset and its width, filling the off and width parameters
// of set_cg() together. The null pointer is only used inside sizeof, which does not evaluate it.
#define CGF(field) offsetof(cg, field), sizeof(((cg *)nullptr)->field)

// Writes to the primary superblock at b.sboff only; the offset is that of the field inside struct
// fs.
void set_sb(Img &img, const Base &b, size_t off, size_t width, uint64_t v) { img.putw(b.sboff + off, v, width); }
// Here off counts from the start of group c's block, whose place comes from the undamaged
// superblock.
void set_cg(Img &img, const Base &b, int c, size_t off, size_t width, uint64_t v) {
    img.putw(b.cg_block(c).off + off, v, width);
}

// An inode field: offset and width in the UFS1 and in the UFS2 record.
struct IField {
    // Both layouts are kept side by side so that a damage can name a field once and set_ino() can
    // choose the pair that fits the image.
    size_t off1, w1, off2, w2;
};
const IField I_MODE{0, 2, 0, 2}, I_NLINK{2, 2, 2, 2}, I_SIZE{8, 8, 16, 8}, I_BLOCKS{104, 4, 24, 8};
// Direct pointers are 4 bytes wide from offset 40 in UFS1 and 8 bytes wide from 112 in UFS2, so
// I_DB(3) is at 52 or 136. i must be below 12, as the indirect pointers follow directly.
IField I_DB(int i) { return {40 + 4 * (size_t)i, 4, 112 + 8 * (size_t)i, 8}; }
// The three indirect pointers begin right after the twelve direct ones: 40 + 48 = 88 and 112 + 96
// = 208.
IField I_IB(int i) { return {88 + 4 * (size_t)i, 4, 208 + 8 * (size_t)i, 8}; }

// Returns false when this image has no such path, which the test loop takes as a damage that does
// not apply.
bool set_ino(Img &img, const Base &b, const std::string &path, IField f, uint64_t v) {
    auto it = b.ino.find(path);
    if (it == b.ino.end())
        return false;
    uint64_t off = b.inode_off(it->second);
    if (b.ufs == 1)
        img.putw(off + f.off1, v, f.w1);
    else
        img.putw(off + f.off2, v, f.w2);
    return true;
}
// Unlike set_ino(), this throws for an unknown path, so it may be used only with paths that
// populate() makes in every format.
uint64_t get_ino(const Img &img, const Base &b, const std::string &path, IField f) {
    uint64_t off = b.inode_off(b.ino.at(path));
    return b.ufs == 1 ? img.getw(off + f.off1, f.w1) : img.getw(off + f.off2, f.w2);
}

// Byte offset of record k of directory `dir`'s first block, or 0.
uint64_t dir_record(const Img &img, const Base &b, const std::string &dir, int k) {
    // Reaches record k by adding up the record lengths from the start of the block, reading them
    // from the image being damaged. With "." and ".." at 12 bytes each, record 2 is 24 bytes in.
    auto it = b.dirblocks.find(dir);
    if (it == b.dirblocks.end() || it->second.empty())
        return 0;
    const Region r = it->second[0];
    uint64_t off = r.off;
    for (int i = 0; i < k; i++) {
        uint64_t reclen = img.getw(off + 4, 2);
        // A zero length would stay on the same record for ever, and a record that reaches the end
        // of the block has no successor, so record k does not exist in either case.
        if (reclen == 0 || off + reclen >= r.off + r.len)
            return 0;
        off += reclen;
    }
    return off;
}
// field_off is relative to the record: the inode number is at 0 (4 bytes), the record length at 4
// (2 bytes), the name length at 7 (1 byte) and the name at 8.
bool set_rec(Img &img, const Base &b, const std::string &dir, int k, size_t field_off, size_t width, uint64_t v) {
    uint64_t off = dir_record(img, b, dir, k);
    if (off == 0)
        return false;
    img.putw(off + field_off, v, width);
    return true;
}
// The record naming `name` in directory `dir` (searched in its first block).
uint64_t find_rec(const Img &img, const Base &b, const std::string &dir, const std::string &name) {
    // Each round walks again from the start of the block, which is cheap at this size;
    // dir_record() returning 0 ends the search before the limit when the records run out.
    for (int k = 0; k < 200; k++) {
        uint64_t off = dir_record(img, b, dir, k);
        if (off == 0)
            return 0;
        size_t namlen = img[off + 7];
        // The lengths are compared first, so a name ending in "-1" does not match the record of
        // one ending in "-10".
        if (namlen == name.size() && std::memcmp(img.bytes().data() + off + 8, name.data(), namlen) == 0)
            return off;
    }
    return 0;
}
// Redirects an existing entry to inode v. Only the number changes: the name, the record length and
// the link counts of both inodes stay as they were.
bool set_rec_ino(Img &img, const Base &b, const std::string &dir, const std::string &name, uint64_t v) {
    uint64_t off = find_rec(img, b, dir, name);
    if (off == 0)
        return false;
    img.putw(off, v, 4);
    return true;
}

// m is one of the block maps in Base. False means the file has no block of that kind in this
// image, as with /files/double in layouts without dbl.
bool fill_block(Img &img, const Base &b, const std::map<std::string, ufs2_daddr_t> &m, const std::string &path,
                std::function<unsigned char(uint64_t)> byte) {
    auto it = m.find(path);
    if (it == m.end())
        return false;
    img.fill(b.frag_off(it->second), (uint64_t)b.sb.fs_bsize, byte);
    return true;
}
// Indirect-block entries in the image's entry width.
bool fill_entries(Img &img, const Base &b, ufs2_daddr_t blk, std::function<uint64_t(uint64_t)> entry) {
    // A 4096-byte block holds 1024 entries of 4 bytes in UFS1 or 512 of 8 bytes in UFS2; writing
    // with the wrong width would merge or split neighbouring entries.
    const size_t w = b.ufs == 1 ? 4 : 8;
    for (uint64_t i = 0; i < (uint64_t)b.sb.fs_bsize / w; i++)
        img.putw(b.frag_off(blk) + i * w, entry(i), w);
    return true;
}

// ---------------------------------------------------------------------------
// The damage table.

struct Damage {
    // Also the label in failure messages and the string matched by selected(), so names should be
    // distinct.
    const char *name;
    std::function<bool(Img &, const Base &)> apply;  // false: not applicable to this image
};

// Carries a negative value through the unsigned parameters. The conversion is modulo 2^64, so -5
// becomes 0xfffffffffffffffb, and its low 4 or 2 bytes are still -5 in a narrower signed field.
uint64_t neg(int64_t v) { return (uint64_t)v; }

// Builds the list of single, named damages. Each function receives a fresh copy of the image and
// the description of the sound one, and returns false if it finds nothing to change.
std::vector<Damage> targeted() {
    // Large but still positive as a signed 64-bit size, unlike 2^63. As a constant it can be read
    // by the lambdas below without being captured.
    const uint64_t BIG = (uint64_t)1 << 62;
    std::vector<Damage> t;
    auto add = [&](const char *n, std::function<bool(Img &, const Base &)> f) { t.push_back({n, std::move(f)}); };

    // Sizes.
    add("file size 2^63", [](Img &i, const Base &b) { return set_ino(i, b, "/files/direct1", I_SIZE, (uint64_t)1 << 63); });
    add("file size 2^64-1", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_SIZE, ~0ull); });
    add("dir size 2^40", [](Img &i, const Base &b) { return set_ino(i, b, "/d1", I_SIZE, (uint64_t)1 << 40); });
    add("root size 2^64-1", [](Img &i, const Base &b) { return set_ino(i, b, "/", I_SIZE, ~0ull); });
    add("dir size 0", [](Img &i, const Base &b) { return set_ino(i, b, "/d1", I_SIZE, 0); });
    // Not a multiple of the 512-byte directory chunk, so the directory ends 188 bytes into its
    // second chunk.
    add("dir size 700", [](Img &i, const Base &b) { return set_ino(i, b, "/d1", I_SIZE, 700); });
    // The blocks the size adds have no pointers. Blocks 12 to 19 also fall in the indirect range,
    // where the inode has no indirect block.
    add("dir size 20 blocks of holes", [](Img &i, const Base &b) {
        return set_ino(i, b, "/d1/sub", I_SIZE, 20 * (uint64_t)b.sb.fs_bsize);
    });
    add("device size huge", [](Img &i, const Base &b) { return set_ino(i, b, "/cdev", I_SIZE, BIG); });
    add("file blocks huge", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_BLOCKS, 0x7fffffff); });
    add("file blocks 0", [](Img &i, const Base &b) { return set_ino(i, b, "/files/direct", I_BLOCKS, 0); });

    // Direct and indirect pointers.
    add("db past fs_size", [](Img &i, const Base &b) { return set_ino(i, b, "/files/block", I_DB(0), b.sb.fs_size + 100); });
    add("db negative", [](Img &i, const Base &b) { return set_ino(i, b, "/files/direct", I_DB(3), neg(-5)); });
    // write_file() later writes to /files/frag from offset 0, so this points those writes at the
    // allocation maps of group 0.
    add("db into group block", [](Img &i, const Base &b) { return set_ino(i, b, "/files/frag", I_DB(0), cgtod(&b.sb, 0)); });
    add("db into inode table", [](Img &i, const Base &b) {
        return set_ino(i, b, "/files/direct", I_DB(0), cg_start(&b.sb, 0) + b.sb.fs_iblkno);
    });
    // The file is unlinked by change_tree(), so the summary area is offered for freeing as if it
    // were file data.
    add("db into summary", [](Img &i, const Base &b) { return set_ino(i, b, "/files/direct1", I_DB(1), b.sb.fs_csaddr); });
    add("db all max", [](Img &i, const Base &b) {
        for (int k = 0; k < NDADDR; k++)
            set_ino(i, b, "/files/direct1", I_DB(k), 0x7fffffff);
        return true;
    });
    add("dir db past fs_size", [](Img &i, const Base &b) { return set_ino(i, b, "/d1", I_DB(0), b.sb.fs_size + 8); });
    // The names in /d1 need only about 2000 bytes, so the second pointer lies beyond the
    // directory's size and is not needed just to list it.
    add("dir db negative", [](Img &i, const Base &b) { return set_ino(i, b, "/d1", I_DB(1), neg(-1)); });
    add("dir db into inode table", [](Img &i, const Base &b) {
        return set_ino(i, b, "/d1", I_DB(0), cg_start(&b.sb, 0) + b.sb.fs_iblkno);
    });
    // Turns the superblock's byte offset into a fragment address; at byte 65536 with 512-byte
    // fragments that is 128.
    add("dir db into superblock", [](Img &i, const Base &b) { return set_ino(i, b, "/d1/sub", I_DB(0), b.sboff / b.sb.fs_fsize); });
    // Two directories now own one block: listing /d1 shows the root's entries, and a change
    // through either is a change to both.
    add("dir shares root's block", [](Img &i, const Base &b) {
        return set_ino(i, b, "/d1", I_DB(0), get_ino(i, b, "/", I_DB(0)));
    });
    add("ib past fs_size", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_IB(0), b.sb.fs_size + 1000); });
    add("ib negative", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_IB(0), neg(-8)); });
    // Blocks start at multiples of fs_frag, so one fragment further on is an address inside the
    // block that also runs into the next one.
    add("ib unaligned", [](Img &i, const Base &b) {
        return set_ino(i, b, "/files/ind", I_IB(0), get_ino(i, b, "/files/ind", I_IB(0)) + 1);
    });
    add("ib into inode table", [](Img &i, const Base &b) {
        return set_ino(i, b, "/files/direct1", I_IB(0), cg_start(&b.sb, 0) + b.sb.fs_iblkno);
    });
    add("ib into group block", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_IB(0), cgtod(&b.sb, 0)); });
    // The size of /files/ind ends in the single indirect range, so the second pointer is set on a
    // file that has no data there.
    add("double ib into superblock", [](Img &i, const Base &b) {
        return set_ino(i, b, "/files/ind", I_IB(1), b.sboff / b.sb.fs_fsize);
    });
    add("triple ib max", [](Img &i, const Base &b) { return set_ino(i, b, "/files/direct1", I_IB(2), 0x7fffffff); });
    // Every entry becomes -1 in either width, while the 0x7f pattern below gives large positive
    // addresses.
    add("indirect all ones", [](Img &i, const Base &b) {
        return fill_block(i, b, b.ind1, "/files/ind", [](uint64_t) { return 0xff; });
    });
    add("indirect all 0x7f", [](Img &i, const Base &b) {
        return fill_block(i, b, b.ind1, "/files/ind", [](uint64_t) { return 0x7f; });
    });
    // A fixed seed makes the damage the same on each run, so a failing case can be repeated by
    // name.
    add("indirect random", [](Img &i, const Base &b) {
        std::mt19937_64 r(11);
        return fill_block(i, b, b.ind1, "/files/ind", [&](uint64_t) { return (unsigned char)r(); });
    });
    // Every data block from the 13th on is now the indirect block, so reads return the pointers as
    // data and a write there would overwrite the map it was found through.
    add("indirect points at itself", [](Img &i, const Base &b) {
        if (!b.ind1.count("/files/ind"))
            return false;
        ufs2_daddr_t self = b.ind1.at("/files/ind");
        return fill_entries(i, b, self, [&](uint64_t) { return (uint64_t)self; });
    });
    // The entries cycle through four neighbouring blocks: entry 5 gives 5 % 4 = 1, one block after
    // the start of the table. Each block is therefore claimed many times by the same file.
    add("indirect entries at the inode table", [](Img &i, const Base &b) {
        if (!b.ind1.count("/files/ind"))
            return false;
        uint64_t it = cg_start(&b.sb, 0) + b.sb.fs_iblkno;
        return fill_entries(i, b, b.ind1.at("/files/ind"), [&](uint64_t k) { return it + k % 4 * b.sb.fs_frag; });
    });
    // The child's entries, which should name data blocks, all name the double indirect block above
    // it, so following the map downwards leads back to its top.
    add("double indirect loop", [](Img &i, const Base &b) {
        if (!b.ind2.count("/files/double"))
            return false;
        ufs2_daddr_t top = b.ind2.at("/files/double");
        return fill_entries(i, b, b.ind2child.at("/files/double"), [&](uint64_t) { return (uint64_t)top; });
    });
    add("double indirect child random", [](Img &i, const Base &b) {
        std::mt19937_64 r(12);
        return fill_block(i, b, b.ind2child, "/files/double", [&](uint64_t) { return (unsigned char)r(); });
    });
    add("double indirect top random", [](Img &i, const Base &b) {
        std::mt19937_64 r(13);
        return fill_block(i, b, b.ind2, "/files/double", [&](uint64_t) { return (unsigned char)r(); });
    });

    // Directory records (record 0 is ".", 1 is "..").
    add("reclen 0", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 2, 4, 2, 0); });
    // The lengths from here on break one rule each: 13 is not a multiple of 4, 4 is shorter than
    // the 8-byte header, 1000 leaves the 512-byte chunk, and 65532 is past the end of even a
    // 32768-byte block.
    add("reclen odd", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 2, 4, 2, 13); });
    add("reclen 4", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 3, 4, 2, 4); });
    add("reclen crosses chunk", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 2, 4, 2, 1000); });
    add("reclen past block", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 2, 4, 2, 0xfffc); });
    add("dot reclen 0", [](Img &i, const Base &b) { return set_rec(i, b, "/", 0, 4, 2, 0); });
    add("namlen over reclen", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 2, 7, 1, 255); });
    add("namlen 0", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 4, 7, 1, 0); });
    // Offset 9 is the second character of the name, since the name starts at 8.
    add("name with slash", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 2, 9, 1, '/'); });
    // Inode numbers run from 0 to fs_ncg * fs_ipg - 1, so this one is six past the last.
    add("d_ino past inode count", [](Img &i, const Base &b) {
        return set_rec(i, b, "/d1", 2, 0, 4, (uint64_t)b.sb.fs_ncg * b.sb.fs_ipg + 5);
    });
    add("d_ino max", [](Img &i, const Base &b) { return set_rec(i, b, "/", 2, 0, 4, 0xffffffff); });
    add("d_ino 1", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 3, 0, 4, 1); });
    add("d_ino free inode", [](Img &i, const Base &b) { return set_rec(i, b, "/d1", 3, 0, 4, b.sb.fs_ipg - 3); });
    // Inode number 0 marks a record as unused, so the directory has no parent entry as far as a
    // lookup can tell.
    add("dotdot 0", [](Img &i, const Base &b) { return set_rec(i, b, "/d1/sub", 1, 0, 4, 0); });
    // Makes a cycle, so paths through this entry never come to an end; walk() is bounded by depth
    // and by number of calls for such trees. The entry is found by name because its record number
    // depends on the order in which the image was built.
    add("directory contains itself", [](Img &i, const Base &b) {
        return set_rec_ino(i, b, "/d1", longname(5), b.ino.at("/d1"));
    });
    add("child names its grandparent", [](Img &i, const Base &b) {
        return set_rec_ino(i, b, "/d1/sub", "deeper", b.ino.at("/d1"));
    });
    add("root dotdot names a subdirectory", [](Img &i, const Base &b) {
        return set_rec(i, b, "/", 1, 0, 4, b.ino.at("/d1/sub"));
    });
    // change_tree() calls chmod and utimens on /files/s0, which then reach a directory that also
    // has its proper name elsewhere.
    add("file entry names a directory", [](Img &i, const Base &b) {
        return set_rec_ino(i, b, "/files", "s0", b.ino.at("/d1/sub"));
    });
    add("directory block random", [](Img &i, const Base &b) {
        std::mt19937_64 r(14);
        auto &v = b.dirblocks.at("/d1");
        i.fill(v.back().off, v.back().len, [&](uint64_t) { return (unsigned char)r(); });
        return true;
    });
    // Clears the second 512-byte chunk only, so the scan meets records of length 0 after a sound
    // first chunk.
    add("directory chunk zeroed", [](Img &i, const Base &b) {
        auto &v = b.dirblocks.at("/d1");
        i.fill(v[0].off + DIRBLKSIZ, DIRBLKSIZ, [](uint64_t) { return 0; });
        return true;
    });

    // Inode kinds and links.
    add("nlink 0 on a file", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_NLINK, 0); });
    add("nlink 0 on a directory", [](Img &i, const Base &b) { return set_ino(i, b, "/d1/sub", I_NLINK, 0); });
    add("nlink 0 on the root", [](Img &i, const Base &b) { return set_ino(i, b, "/", I_NLINK, 0); });
    // 0x8000 is -32768 when the 16-bit link count is read as signed.
    add("nlink negative", [](Img &i, const Base &b) { return set_ino(i, b, "/files/s1", I_NLINK, 0x8000); });
    add("root mode 0", [](Img &i, const Base &b) { return set_ino(i, b, "/", I_MODE, 0); });
    add("root is a file", [](Img &i, const Base &b) { return set_ino(i, b, "/", I_MODE, S_IFREG | 0644); });
    add("directory is a link", [](Img &i, const Base &b) { return set_ino(i, b, "/d1", I_MODE, S_IFLNK | 0777); });
    add("file is a directory", [](Img &i, const Base &b) { return set_ino(i, b, "/files/ind", I_MODE, S_IFDIR | 0755); });
    // The link's text lies where the block pointers go, so its characters are now read as disk
    // addresses.
    add("link is a directory", [](Img &i, const Base &b) { return set_ino(i, b, "/fast", I_MODE, S_IFDIR | 0755); });
    add("slow link size past block", [](Img &i, const Base &b) {
        return set_ino(i, b, "/long", I_SIZE, 10 * (uint64_t)b.sb.fs_bsize);
    });
    add("slow link size huge", [](Img &i, const Base &b) { return set_ino(i, b, "/slow", I_SIZE, BIG); });
    // Longer than either format can store in the inode, although the target is still there and no
    // block was allocated.
    add("fast link size 1000", [](Img &i, const Base &b) { return set_ino(i, b, "/fast", I_SIZE, 1000); });
    add("slow link without blocks", [](Img &i, const Base &b) { return set_ino(i, b, "/long", I_BLOCKS, 0); });
    // The size says the target is inside the inode and the block count says it is outside; this
    // case and the one above give the two signs in conflict.
    add("fast link with blocks", [](Img &i, const Base &b) { return set_ino(i, b, "/fast", I_BLOCKS, 8); });
    add("slow link block past fs_size", [](Img &i, const Base &b) { return set_ino(i, b, "/slow", I_DB(0), b.sb.fs_size); });
    add("device as a directory", [](Img &i, const Base &b) { return set_ino(i, b, "/bdev", I_MODE, S_IFDIR | 0755); });

    // Group blocks.
    add("cg magic", [](Img &i, const Base &b) { set_cg(i, b, 0, CGF(cg_magic), 0x12345678); return true; });
    add("cg number", [](Img &i, const Base &b) { set_cg(i, b, 0, CGF(cg_cgx), 7); return true; });
    add("cg freeoff past block", [](Img &i, const Base &b) { set_cg(i, b, 0, CGF(cg_freeoff), 0x7fff0000); return true; });
    add("cg iusedoff negative", [](Img &i, const Base &b) { set_cg(i, b, 0, CGF(cg_iusedoff), neg(-64)); return true; });
    // Leaves only four bytes between the start of the cluster sums and the end of the block, room
    // for a single 32-bit count.
    add("cg clustersumoff past block", [](Img &i, const Base &b) {
        set_cg(i, b, 0, CGF(cg_clustersumoff), (uint64_t)b.sb.fs_bsize - 4);
        return true;
    });
    add("cg clusteroff past block", [](Img &i, const Base &b) { set_cg(i, b, 0, CGF(cg_clusteroff), 0x40000000); return true; });
    add("cg nclusterblks huge", [](Img &i, const Base &b) { set_cg(i, b, 0, CGF(cg_nclusterblks), 0x7fffffff); return true; });
    // Both are raised together, with the initialised count 15 below the total, so comparing one
    // with the other still looks right.
    add("cg niblk huge", [](Img &i, const Base &b) {
        set_cg(i, b, 0, CGF(cg_niblk), 0x7fffffff);
        set_cg(i, b, 0, CGF(cg_initediblk), 0x7ffffff0);
        return true;
    });
    add("cg rotors wild", [](Img &i, const Base &b) {
        set_cg(i, b, 0, CGF(cg_rotor), 0x7fffffff);
        set_cg(i, b, 0, CGF(cg_frotor), neg(-77));
        set_cg(i, b, 0, CGF(cg_irotor), 0x7fffff00);
        return true;
    });
    // The offset of 4 into cg_frsum is entry 1, the number of free runs one fragment long.
    add("cg counts negative", [](Img &i, const Base &b) {
        set_cg(i, b, 0, offsetof(cg, cg_cs) + offsetof(csum, cs_nbfree), 4, neg(-1));
        set_cg(i, b, 0, offsetof(cg, cg_cs) + offsetof(csum, cs_nifree), 4, neg(-1));
        set_cg(i, b, 0, offsetof(cg, cg_frsum) + 4, 4, 0x7fffffff);
        return true;
    });
    // Everything after the fixed header is set to ones. In the fragment map a set bit means free,
    // but in the inode map it means in use, so this offers every fragment and no inode.
    add("cg maps all free", [](Img &i, const Base &b) {
        Region r = b.cg_block(0);
        i.fill(r.off + sizeof(cg), r.len - sizeof(cg), [](uint64_t) { return 0xff; });
        return true;
    });
    // Clears from the inode map to the end of the group data, so the result is the reverse: every
    // inode looks unused and no fragment looks free. The start is read from the header, which
    // keeps the header and anything before that map intact.
    add("cg maps all used", [](Img &i, const Base &b) {
        Region r = b.cg_block(0);
        uint64_t from = i.getw(r.off + offsetof(cg, cg_iusedoff), 4);
        i.fill(r.off + from, r.len - from, [](uint64_t) { return 0; });
        return true;
    });
    add("last cg zeroed", [](Img &i, const Base &b) {
        Region r = b.cg_block(b.sb.fs_ncg - 1);
        i.fill(r.off, r.len, [](uint64_t) { return 0; });
        return true;
    });
    add("summary random", [](Img &i, const Base &b) {
        std::mt19937_64 r(15);
        Region s = b.summary();
        i.fill(s.off, s.len, [&](uint64_t) { return (unsigned char)r(); });
        return true;
    });

    // Superblock geometry.
    struct SbCase {
        const char *name;
        size_t off, width;
        // Worked out from the undamaged superblock in host order, so a case can be relative to the
        // image's own geometry.
        std::function<uint64_t(const fs &)> value;
    };
    // A case whose value the field already holds, for instance doubling a field that is 0, leaves
    // the image unchanged and is skipped by the test.
    const SbCase sbcases[] = {
        {"fs_ncg huge", SBF(fs_ncg), [](const fs &) { return 0x7fffffffu; }},
        {"fs_ncg 0", SBF(fs_ncg), [](const fs &) { return 0u; }},
        {"fs_ncg one more", SBF(fs_ncg), [](const fs &f) { return (uint64_t)f.fs_ncg + 1; }},
        {"fs_ncg doubled", SBF(fs_ncg), [](const fs &f) { return (uint64_t)f.fs_ncg * 2; }},
        {"fs_ipg huge", SBF(fs_ipg), [](const fs &) { return 0x7fffffffu; }},
        {"fs_ipg 0", SBF(fs_ipg), [](const fs &) { return 0u; }},
        {"fs_ipg halved", SBF(fs_ipg), [](const fs &f) { return (uint64_t)f.fs_ipg / 2; }},
        {"fs_ipg doubled", SBF(fs_ipg), [](const fs &f) { return (uint64_t)f.fs_ipg * 2; }},
        {"fs_fpg 0", SBF(fs_fpg), [](const fs &) { return 0u; }},
        {"fs_fpg huge", SBF(fs_fpg), [](const fs &) { return 0x7ffffff8u; }},
        {"fs_fpg halved", SBF(fs_fpg), [](const fs &f) { return (uint64_t)f.fs_fpg / 2; }},
        {"fs_fpg doubled", SBF(fs_fpg), [](const fs &f) { return (uint64_t)f.fs_fpg * 2; }},
        {"fs_cssize huge", SBF(fs_cssize), [](const fs &) { return 0x7fffffffu; }},
        {"fs_cssize negative", SBF(fs_cssize), [](const fs &) { return neg(-512); }},
        {"fs_cssize 0", SBF(fs_cssize), [](const fs &) { return 0u; }},
        {"fs_cgsize 0", SBF(fs_cgsize), [](const fs &) { return 0u; }},
        {"fs_cgsize huge", SBF(fs_cgsize), [](const fs &) { return 0x10000000u; }},
        {"fs_bsize 0", SBF(fs_bsize), [](const fs &) { return 0u; }},
        {"fs_bsize doubled", SBF(fs_bsize), [](const fs &f) { return (uint64_t)f.fs_bsize * 2; }},
        {"fs_fsize doubled", SBF(fs_fsize), [](const fs &f) { return (uint64_t)f.fs_fsize * 2; }},
        {"fs_frag 3", SBF(fs_frag), [](const fs &) { return 3u; }},
        {"fs_bshift 31", SBF(fs_bshift), [](const fs &) { return 31u; }},
        {"fs_fshift 0", SBF(fs_fshift), [](const fs &) { return 0u; }},
        {"fs_fragshift 7", SBF(fs_fragshift), [](const fs &) { return 7u; }},
        {"fs_fsbtodb 30", SBF(fs_fsbtodb), [](const fs &) { return 30u; }},
        {"fs_inopb 0", SBF(fs_inopb), [](const fs &) { return 0u; }},
        {"fs_inopb huge", SBF(fs_inopb), [](const fs &) { return 0x100000u; }},
        {"fs_inopb doubled", SBF(fs_inopb), [](const fs &f) { return (uint64_t)f.fs_inopb * 2; }},
        {"fs_nindir 0", SBF(fs_nindir), [](const fs &) { return 0u; }},
        {"fs_nindir negative", SBF(fs_nindir), [](const fs &) { return neg(-1); }},
        {"fs_nindir huge", SBF(fs_nindir), [](const fs &) { return 0x10000000u; }},
        {"fs_nindir doubled", SBF(fs_nindir), [](const fs &f) { return (uint64_t)f.fs_nindir * 2; }},
        {"fs_size small", SBF(fs_size), [](const fs &f) { return (uint64_t)f.fs_csaddr + 64; }},
        {"fs_size huge", SBF(fs_size), [](const fs &) { return (uint64_t)1 << 40; }},
        {"fs_size doubled", SBF(fs_size), [](const fs &f) { return (uint64_t)f.fs_size * 2; }},
        {"fs_size negative", SBF(fs_size), [](const fs &) { return neg(-1); }},
        {"fs_old_size doubled", SBF(fs_old_size), [](const fs &f) { return (uint64_t)f.fs_old_size * 2; }},
        {"fs_dsize huge", SBF(fs_dsize), [](const fs &) { return (uint64_t)1 << 50; }},
        {"fs_csaddr past end", SBF(fs_csaddr), [](const fs &f) { return (uint64_t)f.fs_size - 1; }},
        {"fs_csaddr 0", SBF(fs_csaddr), [](const fs &) { return 0u; }},
        {"fs_iblkno huge", SBF(fs_iblkno), [](const fs &) { return 0x7ffffff0u; }},
        {"fs_iblkno 0", SBF(fs_iblkno), [](const fs &) { return 0u; }},
        {"fs_cblkno huge", SBF(fs_cblkno), [](const fs &) { return 0x7ffffff0u; }},
        {"fs_sblkno huge", SBF(fs_sblkno), [](const fs &) { return 0x7ffffff0u; }},
        {"fs_dblkno 0", SBF(fs_dblkno), [](const fs &) { return 0u; }},
        {"fs_maxsymlinklen 0", SBF(fs_maxsymlinklen), [](const fs &) { return 0u; }},
        {"fs_maxsymlinklen huge", SBF(fs_maxsymlinklen), [](const fs &) { return 0x7fffffffu; }},
        {"fs_maxsymlinklen negative", SBF(fs_maxsymlinklen), [](const fs &) { return neg(-1); }},
        {"fs_contigsumsize huge", SBF(fs_contigsumsize), [](const fs &) { return 0x7fffffffu; }},
        {"fs_contigsumsize negative", SBF(fs_contigsumsize), [](const fs &) { return neg(-3); }},
        {"fs_qbmask 0", SBF(fs_qbmask), [](const fs &) { return 0u; }},
        {"fs_qfmask 0", SBF(fs_qfmask), [](const fs &) { return 0u; }},
        {"fs_bmask 0", SBF(fs_bmask), [](const fs &) { return 0u; }},
        {"fs_fmask 0", SBF(fs_fmask), [](const fs &) { return 0u; }},
        {"fs_avgfilesize 0", SBF(fs_avgfilesize), [](const fs &) { return 0u; }},
        {"fs_avgfpdir 0", SBF(fs_avgfpdir), [](const fs &) { return 0u; }},
        {"fs_avgfpdir huge", SBF(fs_avgfpdir), [](const fs &) { return 0x7fffffffu; }},
        {"fs_minfree 1000", SBF(fs_minfree), [](const fs &) { return 1000u; }},
        {"fs_old_cgoffset huge", SBF(fs_old_cgoffset), [](const fs &) { return 0x7fffffffu; }},
        {"fs_old_cgmask 0", SBF(fs_old_cgmask), [](const fs &) { return 0u; }},
        {"fs_maxbsize differs", SBF(fs_maxbsize), [](const fs &) { return 1u; }},
        {"fs_sblockloc wrong", SBF(fs_sblockloc), [](const fs &) { return 8192u; }},
        {"cs_nbfree negative", offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nbfree), 8,
         [](const fs &) { return neg(-1); }},
        {"cs_nifree 0", offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nifree), 8, [](const fs &) { return 0u; }},
        {"cs_ndir huge", offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_ndir), 8,
         [](const fs &) { return (uint64_t)1 << 62; }},
        {"fs_pendingblocks huge", SBF(fs_pendingblocks), [](const fs &) { return (uint64_t)1 << 62; }},
        {"fs_flags all", SBF(fs_flags), [](const fs &) { return 0xffffffffu; }},
    };
    // c is captured by value because the array is gone once this function returns; the name
    // pointers stay valid since they point to string literals.
    for (const SbCase &c : sbcases)
        add(c.name, [c](Img &i, const Base &b) {
            set_sb(i, b, c.off, c.width, c.value(b.sb));
            return true;
        });
    // Only the magic number has its bytes reversed; the other fields keep the image's real byte
    // order and contradict it.
    add("fs_magic swapped", [](Img &i, const Base &b) { set_sb(i, b, SBF(fs_magic), bswap32((uint32_t)b.sb.fs_magic)); return true; });
    return t;
}

// A random damage: a few byte or bit flips concentrated in one kind of
// structure, chosen by the seed.
std::string random_damage(Img &img, const Base &b, uint64_t seed) {
    // The seed is the only source of chance here, so the order and number of draws decide the
    // damage. Adding or moving a call to r() gives every seed a different meaning.
    std::mt19937_64 r(seed);
    const int kind = (int)(r() % 6);
    std::vector<Region> where;
    std::string what;
    switch (kind) {
    case 0:  // the superblock record; the magic is left alone in most cases
        // In one case out of eight the region is the whole record; otherwise it ends where
        // fs_magic begins.
        what = "superblock";
        where.push_back({b.sboff, r() % 8 == 0 ? (uint64_t)SBLOCK_RECORD : (uint64_t)offsetof(fs, fs_magic)});
        break;
    case 1:
        what = "group block";
        where.push_back(b.cg_block((int)(r() % (uint64_t)b.sb.fs_ncg)));
        break;
    case 2:
        // One region per inode rather than one for the table, so the flips land on inodes in use
        // instead of on empty slots.
        what = "inodes";
        for (ino_t i : b.used)
            where.push_back({b.inode_off(i), b.isize});
        break;
    case 3:
        what = "directories";
        for (auto &[p, v] : b.dirblocks)
            where.insert(where.end(), v.begin(), v.end());
        break;
    case 4:
        what = "indirect blocks";
        for (auto &m : {b.ind1, b.ind2, b.ind2child})
            for (auto &[p, a] : m)
                where.push_back({b.frag_off(a), (uint64_t)b.sb.fs_bsize});
        break;
    default:
        what = "summary and inodes";
        where.push_back(b.summary());
        for (ino_t i : b.used)
            where.push_back({b.inode_off(i), b.isize});
        break;
    }
    // Happens when the image has no structure of the chosen kind; the copy stays unchanged and the
    // caller skips the seed.
    if (where.empty())
        return "";
    // Between 1 and 16 attempts. The number in the returned text counts attempts, not changed
    // bytes, as some may be skipped or may cancel out.
    const int flips = 1 + (int)(r() % 16);
    for (int k = 0; k < flips; k++) {
        const Region &rg = where[r() % where.size()];
        if (rg.len == 0)
            continue;
        uint64_t off = rg.off + r() % rg.len;
        // A region taken from the superblock may be longer than what the file holds, so positions
        // beyond the image are passed over.
        if (off >= img.size())
            continue;
        // Half the time one bit is inverted, which surely changes the byte; otherwise the byte is
        // replaced by a random one, which can happen to be the same.
        if (r() % 2)
            img.putw(off, img[off] ^ (1u << (r() % 8)), 1);
        else
            img.putw(off, (unsigned char)r(), 1);
    }
    return what + " x" + std::to_string(flips);
}

// ---------------------------------------------------------------------------
// The child: walks (and on a read-write mount changes) the tree, logging
// every call that breaks the rules.

constexpr int CHILD_OK = 0;
constexpr int CHILD_REJECTED = 3;   // op_init refused the superblock
constexpr int CHILD_BROKEN = 4;     // a call broke a rule (lines start with "DAMAGE:")
constexpr int CHILD_EXIT = 6;       // the process was ended from inside a handler
constexpr int CHILD_LEAK = 7;       // memory still allocated and unreachable
constexpr unsigned CHILD_SECONDS = 60;

// These globals belong to the child: it starts with a fork's copy of the initial values, and its
// changes do not reach the parent or the next case. g_mounting tells child_exit_hook() whether
// exit() was called during the mount or afterwards.
bool g_mounting = false;
int g_broken = 0;
int g_calls = 0;
// Set once after the mount from the driver's superblock, which may itself be damaged; used only to
// choose file offsets and buffer sizes.
uint64_t g_bsize = 0, g_nindir = 0;

// Turns a call to exit() anywhere in the driver into one of two known statuses, whatever status
// was passed. Exit handlers run last registered first, so ending the process with _exit here also
// keeps the handlers inherited from the parent from running.
void child_exit_hook() { _exit(g_mounting ? CHILD_REJECTED : CHILD_EXIT); }

// Records the violation and carries on, so one run can report several. log_excerpt() searches for
// the exact "DAMAGE: " prefix.
void broken(const std::string &what) {
    fprintf(stderr, "DAMAGE: %s\n", what.c_str());
    g_broken++;
}

// A status must be 0 or a negative errno (or, where `count_max` is given, a
// byte count up to it), and no inode reference may be left behind unless a
// handle is open.
void check(const char *op, const std::string &path, long ret, long count_max = 0, int open_handles = 0) {
    g_calls++;
    // -4095 is the lowest value Linux uses for an errno. With count_max at 8212, a return of 8212
    // or -5 passes while 8213 or -5000 is reported.
    if (ret > count_max || ret < -4095)
        broken(std::string(op) + "(" + path + ") returned " + std::to_string(ret));
    // The count must match exactly, so a reference dropped too early is reported just like one
    // left behind.
    int h = vnode_table_holders();
    if (h != open_handles)
        broken(std::string(op) + "(" + path + ") left " + std::to_string(h) + " references");
}

// Damaged directories can form cycles or name one another many times over. The depth limit ends
// the first kind of walk and the call limit keeps the second from growing with every level.
constexpr int MAX_DEPTH = 6;
constexpr int MAX_CALLS = 1500;

void read_file(const std::string &p, uint64_t size) {
    struct fuse_file_info fi = {};
    fi.flags = O_RDONLY;
    int r = op_open(p.c_str(), &fi);
    // After a successful open one reference is expected, after a failed one none.
    check("open", p, r, 0, r == 0 ? 1 : 0);
    if (r != 0)
        return;
    std::vector<char> buf(65536);
    // With 4096-byte blocks and 512 entries per indirect block, the second and third offsets are
    // 49142 and 2146294, so the reads cross from direct to single indirect and from single to
    // double indirect blocks. 2^40 lies far beyond the end of any sound file here.
    std::vector<uint64_t> offs = {0, 12 * g_bsize - 10, (12 + g_nindir) * g_bsize - 10, size / 2, (uint64_t)1 << 40};
    if (size > 100)
        offs.push_back(size - 100);
    // Smaller files are also read every 64 KiB. A damaged size of 2^40 would make that loop run
    // for millions of rounds, so larger ones get only the sampled offsets.
    if (size < 256 * 1024)
        for (uint64_t o = 65536; o < size; o += 65536)
            offs.push_back(o);
    for (uint64_t o : offs) {
        // A size of 2^64-1 gives an offset of size - 100, which does not fit a signed off_t; half
        // that size still does and is read.
        if (o > (uint64_t)INT64_MAX)
            continue;
        // Two blocks and 20 bytes, so a read covers at least one whole block and parts of others;
        // with 32768-byte blocks the buffer limits it to 65536.
        size_t n = std::min<uint64_t>(buf.size(), 2 * g_bsize + 20);
        check("read", p, op_read(p.c_str(), buf.data(), n, (off_t)o, &fi), (long)n, 1);
    }
    check("release", p, op_release(p.c_str(), &fi));
}

// Visits dir and everything below it, calling each read-only handler on what it finds. Errors do
// not stop the walk: names gathered before a failing readdir are still visited, and an entry whose
// getattr fails is left out.
void walk(const std::string &dir, int depth) {
    if (g_calls > MAX_CALLS)
        return;
    std::vector<std::string> names;
    check("readdir", dir, op_readdir(dir.c_str(), &names, collect_names, 0, nullptr));
    struct fuse_file_info fi = {};
    int r = op_open(dir.c_str(), &fi);
    check("opendir", dir, r, 0, r == 0 ? 1 : 0);
    if (r == 0)
        check("releasedir", dir, op_release(dir.c_str(), &fi));
    for (auto &n : names) {
        if (g_calls > MAX_CALLS)
            return;
        if (n == ".")
            continue;
        std::string p = join(dir, n);
        struct stat st;
        r = op_getattr(p.c_str(), &st);
        check("getattr", p, r);
        // ".." gets a getattr, which looks up the parent entry, but following it would lead back
        // up the tree.
        if (r != 0 || n == "..")
            continue;
        char link[4096];
        // Called on every kind of inode, not only links, so the handler's refusal is exercised as
        // well; the second call gives it room for just two characters and a terminator.
        check("readlink", p, op_readlink(p.c_str(), link, sizeof link));
        check("readlink", p, op_readlink(p.c_str(), link, 3));
        if (S_ISDIR(st.st_mode)) {
            if (depth < MAX_DEPTH)
                walk(p, depth + 1);
        } else {
            read_file(p, (uint64_t)st.st_size);
        }
    }
}

// Creates or opens p and writes in all three ranges of the block map. Any errno is accepted,
// including a full disk, so on a damaged image a write may fail without failing the case.
void write_file(const std::string &p, bool create) {
    struct fuse_file_info fi = {};
    fi.flags = O_RDWR;
    int r = create ? op_create(p.c_str(), S_IFREG | 0644, &fi) : op_open(p.c_str(), &fi);
    check(create ? "create" : "open", p, r, 0, r == 0 ? 1 : 0);
    if (r != 0)
        return;
    // Three blocks and 100 bytes, so each write takes in whole blocks as well as partial ones.
    std::vector<char> buf(3 * g_bsize + 100, 'w');
    // The second offset starts 5 bytes into a block of the single indirect range, and the third 7
    // bytes into the first block of the double indirect range, so both begin with a partial block.
    // In a small file they leave holes before them.
    const uint64_t offs[] = {0, 13 * g_bsize + 5, (12 + g_nindir) * g_bsize + 7};
    for (uint64_t o : offs)
        check("write", p, op_write(p.c_str(), buf.data(), buf.size(), (off_t)o, &fi), (long)buf.size(), 1);
    // A flush does not close the file, so one reference is still expected until the release.
    check("flush", p, op_flush(p.c_str(), &fi), 0, 1);
    check("release", p, op_release(p.c_str(), &fi));
}

// Runs a fixed list of changes on the paths made by populate(). No step depends on the success of
// an earlier one: a path that is missing or damaged gives a negative errno, which check() accepts.
// The order still matters for what is exercised, since later steps work on the results of earlier
// ones.
void change_tree() {
    const uint64_t b = g_bsize;
    write_file("/newfile", true);
    write_file("/d1/sub/newfile", true);
    write_file("/files/frag", false);
    // The truncations take different routes: freeing everything through an indirect block, cutting
    // inside a block of the direct range, growing a one-byte file to 20 blocks, and cutting
    // /files/double back to one block of its single indirect range.
    check("truncate", "/files/ind", op_truncate("/files/ind", 0));
    check("truncate", "/files/direct", op_truncate("/files/direct", (off_t)(5 * b + 3)));
    check("truncate", "/files/s1", op_truncate("/files/s1", (off_t)(20 * b)));
    check("truncate", "/files/double", op_truncate("/files/double", (off_t)(13 * b)));
    check("unlink", "/files/direct1", op_unlink("/files/direct1"));
    check("unlink", "/d1/" + longname(3), op_unlink(("/d1/" + longname(3)).c_str()));
    check("unlink", "/slow", op_unlink("/slow"));
    // /files/s1 is the same inode, so on a sound image this lowers the link count and frees
    // nothing.
    check("unlink", "/files/hard", op_unlink("/files/hard"));
    check("mkdir", "/d1/newdir", op_mkdir("/d1/newdir", 0755));
    check("mknod", "/d1/sub/node", op_mknod("/d1/sub/node", S_IFIFO | 0644, 0));
    check("symlink", "/d1/ln", op_symlink("target", "/d1/ln"));
    check("symlink", "/d1/longln", op_symlink(std::string(500, 'x').c_str(), "/d1/longln"));
    check("link", "/d1/lnk", op_link("/files/frag", "/d1/lnk"));
    check("rename", "/files/block", op_rename("/files/block", "/d1/sub/moved"));
    check("rename", "/d1/sub/deeper", op_rename("/d1/sub/deeper", "/empty/deeper"));
    // Tries to move a directory below itself, which would cut it off from the root if it were
    // carried out.
    check("rename", "/d1", op_rename("/d1", "/d1/sub/inside"));
    // After the renames above, neither directory is empty on a sound image, so both calls exercise
    // the check for remaining entries.
    check("rmdir", "/empty", op_rmdir("/empty"));
    check("rmdir", "/d1/sub", op_rmdir("/d1/sub"));
    check("chmod", "/files/s0", op_chmod("/files/s0", 0600));
    struct timespec tv[2] = {{1000, 0}, {2000, 0}};
    check("utimens", "/files/s0", op_utimens("/files/s0", tv));
    // The names have 41 or 42 characters and need 52-byte records, 1560 bytes in all. That is more
    // than the free room of one 512-byte chunk, so /d1 has to be extended while it may be damaged.
    for (int i = 0; i < 30; i++) {
        std::string p = "/d1/made-" + longname(i);
        check("mknod", p, op_mknod(p.c_str(), S_IFREG | 0644, 0));
    }
    struct fuse_file_info fi = {};
    check("fsync", "/", op_fsync("/", 0, &fi));
}

// The whole life of the forked process. It leaves through _exit on every path, so the parent's
// test runner does not continue in the child, and its status is what run_child() interprets.
[[noreturn]] void child_main(const std::string &image, bool rw, const std::string &log) {
    // Redirected before the driver starts, so that its messages and any sanitizer report reach the
    // log. The file is emptied for each run, so an excerpt has to be taken before the next one.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    // SIGALRM ends the process by default, and run_child() reports that signal as a hang.
    alarm(CHILD_SECONDS);
    // The test process's own exit handlers (which remove its scratch
    // directory) must never run here.
    atexit(child_exit_hook);
    // Must be set before the mount is constructed and cleared straight after it: an exit() in
    // between counts as a refused image, and one later as a failure.
    g_mounting = true;
    {
        fixture::Mount m(image, !rw);
        g_mounting = false;
        g_bsize = (uint64_t)m.sb()->fs_bsize;
        // A damaged negative value would become an enormous number as unsigned, so it is taken as
        // 0.
        g_nindir = (uint64_t)std::max(m.sb()->fs_nindir, 0);
        struct statvfs sv;
        check("statfs", "/", op_statfs("/", &sv));
        struct stat st;
        check("getattr", "/", op_getattr("/", &st));
        walk("/", 0);
        // The second walk looks at the tree after the changes, and the call count is reset so that
        // it gets a full allowance even if the first walk used it up.
        if (rw) {
            change_tree();
            g_calls = 0;
            walk("/", 0);
        }
        // Unmounted inside the block, so the mount is finished and its object gone before leaks
        // are looked for below.
        m.unmount();
    }
    // _exit does not flush stdio buffers, so without this the last messages could be missing from
    // the log.
    fflush(stdout);
    fflush(stderr);
    // Broken rules are reported in preference to a leak, since the leak check is then not reached.
    if (g_broken)
        _exit(CHILD_BROKEN);
    if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
        _exit(CHILD_LEAK);
    _exit(CHILD_OK);
}

std::string slurp(const std::string &path) {
    std::vector<unsigned char> v = fixture::Image::read_file(path);
    return std::string(v.begin(), v.end());
}

// What went wrong in the child, from its log: the rule violations, or the
// sanitizer report, or the last lines.
std::string log_excerpt(const std::string &log) {
    std::string s = slurp(log);
    std::string out;
    size_t pos = 0;
    // The limit is tested before each line, so the text can pass 3000 characters by the length of
    // one line. If the last line has no newline, end is npos: the rest is taken and the next
    // search finds nothing.
    while ((pos = s.find("DAMAGE: ", pos)) != std::string::npos && out.size() < 3000) {
        size_t end = s.find('\n', pos);
        out += s.substr(pos, end - pos) + "\n";
        pos = end;
    }
    if (!out.empty())
        return out;
    // Tried in this order, not by position in the log. The excerpt starts at the beginning of the
    // line holding the marker, so the reason comes first.
    for (const char *marker : {"ERROR: AddressSanitizer", "runtime error", "ERROR: LeakSanitizer"}) {
        size_t at = s.find(marker);
        if (at != std::string::npos) {
            size_t from = s.rfind('\n', at);
            return s.substr(from == std::string::npos ? 0 : from, 5000);
        }
    }
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// A refused mount sets rejected and leaves ok true, because refusing a damaged image is an allowed
// result.
struct Outcome {
    bool ok = true;
    bool rejected = false;
    std::string why;
};

// Runs one case in a process of its own, so a crash, a hang or an exit() in the driver ends only
// that process, and turns the way it ended into an Outcome.
Outcome run_child(const std::string &image, bool rw, const std::string &log) {
    // Anything still buffered would be copied by fork and written a second time when the child
    // flushes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
        child_main(image, rw, log);
    Outcome o;
    if (pid < 0) {
        o.ok = false;
        o.why = "fork failed";
        return o;
    }
    int st = 0;
    // A wait interrupted by a signal is started again; otherwise st would be read without the
    // child's status in it.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Must come first, because the exit status has a meaning only if the process ended by itself.
    if (WIFSIGNALED(st)) {
        o.ok = false;
        o.why = WTERMSIG(st) == SIGALRM ? "hang: no result within " + std::to_string(CHILD_SECONDS) + " s"
                                        : "killed by signal " + std::to_string(WTERMSIG(st));
    } else if (WEXITSTATUS(st) == CHILD_REJECTED) {
        o.rejected = true;
    } else if (WEXITSTATUS(st) != CHILD_OK) {
        o.ok = false;
        static const std::map<int, std::string> what = {
            {CHILD_BROKEN, "rules broken"},  {CHILD_EXIT, "process ended inside a handler"},
            {CHILD_LEAK, "memory leaked"},   {1, "sanitizer report or abort"}};
        auto it = what.find(WEXITSTATUS(st));
        o.why = (it != what.end() ? it->second : "exit status " + std::to_string(WEXITSTATUS(st)));
    }
    // The log is read here, while it still belongs to this run.
    if (!o.ok)
        o.why += "\n" + log_excerpt(log);
    return o;
}

struct Tally {
    int cases = 0, rejected = 0, failures = 0;
};

// Runs one damaged image read-only, then read-write.
void run_case(const Base &b, const std::string &label, const Img &img, const std::string &dir, Tally *t) {
    // The two file names are reused for every case of a test, so each run overwrites the previous
    // image and log.
    const std::string image = dir + "/image", log = dir + "/log";
    t->cases++;
    img.save(image);
    Outcome ro = run_child(image, false, log);
    // Counted for the read-only run alone, so that one case adds at most one to the number
    // compared in TargetedDamage.
    if (ro.rejected)
        t->rejected++;
    if (!ro.ok) {
        t->failures++;
        ADD_FAILURE() << b.name << " [" << label << "] read-only: " << ro.why;
    }
    // Done whatever the child's outcome was, so a change made before a refusal or a crash is found
    // too.
    if (fixture::Image::read_file(image) != img.bytes()) {
        t->failures++;
        ADD_FAILURE() << b.name << " [" << label << "] read-only mount changed the image";
    }
    // Written again so that the read-write run starts from the same damaged bytes even if the
    // first run changed them.
    img.save(image);
    Outcome rw = run_child(image, true, log);
    if (!rw.ok) {
        t->failures++;
        ADD_FAILURE() << b.name << " [" << label << "] read-write: " << rw.why;
    }
    // Compares lengths only, as the contents are expected to change; a file that became shorter is
    // reported as well.
    if (fs_::file_size(image) != img.size()) {
        t->failures++;
        ADD_FAILURE() << b.name << " [" << label << "] read-write mount wrote past the end: size "
                      << fs_::file_size(image) << " instead of " << img.size();
    }
}

// To reproduce one case: TARVIK_DAMAGE_CASE=<case name or "seed N">.
bool selected(const std::string &label) {
    // The comparison is exact. For random cases the name is just "seed N", without the description
    // that follows it in failure messages.
    const char *only = getenv("TARVIK_DAMAGE_CASE");
    return only == nullptr || label == only;
}

// One instance per entry of FORMATS; the shared state is in base(), not in this class.
class DamagedImage : public ::testing::TestWithParam<DamageFormat> {};

// Every targeted damage that applies to the image.
TEST_P(DamagedImage, TargetedDamage) {
    const Base &b = base(GetParam());
    ASSERT_FALSE(b.bytes.empty());
    const std::string dir = fixture::scratch_dir("damage");
    Tally t;
    for (const Damage &d : targeted()) {
        // Not every damage applies to every image (no such file, or the
        // field already holds the value).
        if (!selected(d.name))
            continue;
        // A full copy for each damage, so damages do not add up from one case to the next.
        Img img = b.bytes;
        if (!d.apply(img, b) || img == b.bytes)
            continue;
        run_case(b, d.name, img, dir, &t);
    }
    // Superblock damage is not all rejected at mount: most cases get past it.
    if (!getenv("TARVIK_DAMAGE_CASE")) {
        // Guards the test's own worth: if most images were refused, the handlers would hardly be
        // exercised. With 150 cases, at most 74 may be refused.
        EXPECT_LT(t.rejected, t.cases / 2);
        // Notices when many damages stop applying, for example after a path in populate() is
        // renamed.
        EXPECT_GT(t.cases, 100);
    }
}

// Byte and bit flips with fixed seeds.
TEST_P(DamagedImage, RandomFlips) {
    const Base &b = base(GetParam());
    ASSERT_FALSE(b.bytes.empty());
    const std::string dir = fixture::scratch_dir("flips");
    Tally t;
    // Derived from the format's name so that formats normally get different seeds. The salt is
    // below 997 and is multiplied by 1000, which leaves room for the 24 seeds: a salt of 123 gives
    // 123001 to 123024.
    uint64_t salt = 0;
    for (char c : b.name)
        salt = (salt * 31 + (unsigned char)c) % 997;
    for (uint64_t seed = 1; seed <= 24; seed++) {
        Img img = b.bytes;
        std::string what = random_damage(img, b, salt * 1000 + seed);
        if (img == b.bytes || !selected("seed " + std::to_string(salt * 1000 + seed)))
            continue;
        run_case(b, "seed " + std::to_string(salt * 1000 + seed) + ": " + what, img, dir, &t);
    }
    if (!getenv("TARVIK_DAMAGE_CASE")) {
        // Of 24 seeds a few may be skipped, because no structure of the chosen kind exists or the
        // flips left the image unchanged.
        EXPECT_GT(t.cases, 15);
    }
}

// Uses the format's name as the test suffix, so results show it instead of an index; GoogleTest
// requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, DamagedImage, ::testing::ValuesIn(FORMATS),
                         [](const ::testing::TestParamInfo<DamageFormat> &i) { return std::string(i.param.name); });

}  // namespace
