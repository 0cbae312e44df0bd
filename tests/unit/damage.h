// Seeded damage for the checker's and the driver's tests: one image editor
// (an image's bytes changed field by field in its own byte order, with
// libufs's layout helpers) and one catalogue of named damages made through it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "libufs.h"

namespace fixture {

// An image's bytes, edited in memory field by field in the image's own byte
// order, with the offsets the checker itself uses (libufs's layout helpers).
// Made from a file path, it writes every change through to that file at
// once; made by copy_of (or copied), it stays in memory until save().
class Image {
  public:
    Image() = default;
    // The file at `path`, every change written through to it.
    explicit Image(const std::string &path) : Image(copy_of(path)) { path_ = path; }
    // A copy of the file's bytes and its superblock; the file is never written.
    static Image copy_of(const std::string &path) {
        Image m;
        auto d = std::make_unique<uufsd>();
        if (ufs_disk_fillout(d.get(), path.c_str()) != 0) {
            ADD_FAILURE() << "no superblock in " << path;
            return m;
        }
        m.sb_ = d->d_fs;
        m.be_ = d->d_is_BE != 0;
        m.ufs1_ = d->d_ufs == 1;
        m.sboff_ = d->d_sblock * d->d_bsize;
        ufs_disk_close(d.get());
        m.bytes_ = read_file(path);
        EXPECT_FALSE(m.bytes_.empty()) << "cannot read " << path;
        m.fsck_path_ = path;
        return m;
    }
    // Writes the whole image to `path` (a new file or one replaced).
    void save(const std::string &path) const {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(fwrite(bytes_.data(), 1, bytes_.size(), f), bytes_.size()) << path;
        EXPECT_EQ(fclose(f), 0) << path;
    }
    // A whole file's bytes (none when it cannot be read).
    static std::vector<unsigned char> read_file(const std::string &path) {
        std::vector<unsigned char> v;
        FILE *f = fopen(path.c_str(), "rb");
        if (f == nullptr)
            return v;
        unsigned char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            v.insert(v.end(), buf, buf + n);
        fclose(f);
        return v;
    }

    const fs &sb() const { return sb_; }
    const std::string &path() const { return path_; }
    bool big_endian() const { return be_; }
    bool ufs1() const { return ufs1_; }
    const std::vector<unsigned char> &bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    unsigned char operator[](size_t i) const { return bytes_[i]; }
    bool operator==(const Image &o) const { return bytes_ == o.bytes_; }
    bool contains(uint64_t off, uint64_t len) const { return off <= bytes_.size() && len <= bytes_.size() - off; }

    // A field of `width` bytes: bytes past the image's end read as 0, and a
    // field that does not fit is left as it is.
    uint64_t getw(uint64_t off, size_t width) const {
        uint64_t v = 0;
        for (size_t i = 0; i < width && off + i < bytes_.size(); i++)
            v |= (uint64_t)bytes_[off + i] << (be_ ? (width - 1 - i) * 8 : i * 8);
        return v;
    }
    void putw(uint64_t off, uint64_t v, size_t width) {
        if (!contains(off, width))
            return;
        for (size_t i = 0; i < width; i++)
            bytes_[off + i] = (unsigned char)(v >> (be_ ? (width - 1 - i) * 8 : i * 8));
        written(off, width);
    }
    void fill(uint64_t off, uint64_t len, const std::function<unsigned char(uint64_t)> &byte) {
        uint64_t n = 0;
        for (; n < len && off + n < bytes_.size(); n++)
            bytes_[off + n] = byte(n);
        written(off, n);
    }

    // A field of type T, which must lie inside the image.
    template <typename T> T get(int64_t off) const {
        EXPECT_TRUE(off >= 0 && contains((uint64_t)off, sizeof(T))) << "read past the image at " << off;
        return (T)getw((uint64_t)off, sizeof(T));
    }
    template <typename T> void put(int64_t off, T v) {
        EXPECT_TRUE(off >= 0 && contains((uint64_t)off, sizeof(T))) << "write past the image at " << off;
        putw((uint64_t)off, (uint64_t)v, sizeof(T));
    }
    template <typename T> void add(int64_t off, T d) { put<T>(off, (T)(get<T>(off) + d)); }
    bool bit(int64_t off, int64_t i) const { return (get<uint8_t>(off + i / 8) >> (i % 8)) & 1; }
    void set_bit(int64_t off, int64_t i, bool on) {
        uint8_t b = get<uint8_t>(off + i / 8);
        put<uint8_t>(off + i / 8, on ? (uint8_t)(b | 1u << (i % 8)) : (uint8_t)(b & ~(1u << (i % 8))));
    }

    int64_t frag_off(int64_t frag) const { return frag * sb_.fs_fsize; }
    int64_t sb_field(size_t field) const { return sboff_ + (int64_t)field; }
    int64_t cg_field(int64_t c, size_t field) const { return frag_off(cgtod(&sb_, c)) + (int64_t)field; }
    // A map or table of group c: the byte offset its header field holds.
    int64_t cg_area(int64_t c, size_t offfield) const {
        return frag_off(cgtod(&sb_, c)) + get<int32_t>(cg_field(c, offfield));
    }
    int64_t csum_field(int64_t c, size_t field) const {
        return frag_off(sb_.fs_csaddr) + c * (int64_t)sizeof(csum) + (int64_t)field;
    }

    // Fragment `frag` in its group's free-fragment map.
    bool frag_free(int64_t frag) const {
        return bit(cg_area(frag / sb_.fs_fpg, offsetof(cg, cg_freeoff)), frag % sb_.fs_fpg);
    }
    void set_frag_free(int64_t frag, bool isfree) {
        set_bit(cg_area(frag / sb_.fs_fpg, offsetof(cg, cg_freeoff)), frag % sb_.fs_fpg, isfree);
    }
    // The last whole block of the filesystem that is free.
    int64_t free_block() const {
        for (int64_t b = sb_.fs_size / sb_.fs_frag * sb_.fs_frag - sb_.fs_frag; b >= 0; b -= sb_.fs_frag) {
            bool all = true;
            for (int i = 0; i < sb_.fs_frag && all; i++)
                all = frag_free(b + i);
            if (all)
                return b;
        }
        ADD_FAILURE() << "no free block";
        return 0;
    }

    int64_t ino_off(ino_t ino) const {
        return frag_off(ino_to_fsba(&sb_, ino)) + (int64_t)(ino % (uint64_t)sb_.fs_inopb) * (ufs1_ ? 128 : 256);
    }
    int64_t nlink_off(ino_t ino) const {
        return ino_off(ino) + (int64_t)(ufs1_ ? offsetof(ufs1_dinode, di_nlink) : offsetof(ufs2_dinode, di_nlink));
    }
    uint16_t mode(ino_t ino) const { return get<uint16_t>(ino_off(ino)); }
    int64_t db(ino_t ino, int i) const {
        return ufs1_ ? get<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_db) + 4 * i)
                     : get<int64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_db) + 8 * i);
    }
    void set_db(ino_t ino, int i, int64_t v) {
        if (ufs1_)
            put<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_db) + 4 * i, (int32_t)v);
        else
            put<int64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_db) + 8 * i, v);
    }
    // Inode `ino` in its group's inode map.
    int64_t imap(ino_t ino) const { return cg_area(ino_to_cg(&sb_, ino), offsetof(cg, cg_iusedoff)); }
    bool ino_used(ino_t ino) const { return bit(imap(ino), (int64_t)(ino % (uint64_t)sb_.fs_ipg)); }
    void set_ino_used(ino_t ino, bool on) { set_bit(imap(ino), (int64_t)(ino % (uint64_t)sb_.fs_ipg), on); }
    // The last inode of group 0, free on a small image.
    ino_t free_inode() const {
        ino_t ino = (ino_t)sb_.fs_ipg - 1;
        EXPECT_EQ(mode(ino), 0);
        EXPECT_FALSE(ino_used(ino));
        return ino;
    }

    // The record naming `name` in the first block of directory `dir`, and
    // the record before it in its chunk.
    int64_t entry(const std::string &name, int64_t *prev = nullptr, ino_t dir = ROOTINO) const {
        int64_t base = frag_off(db(dir, 0));
        int64_t len = std::min<int64_t>((int64_t)size(dir), sb_.fs_bsize);
        for (int64_t chunk = base; chunk < base + len; chunk += DIRBLKSIZ) {
            int64_t p = -1;
            for (int64_t at = chunk; at < chunk + DIRBLKSIZ;) {
                uint16_t reclen = get<uint16_t>(at + 4);
                if (reclen == 0)
                    break;
                const size_t namlen = get<uint8_t>(at + 7);
                EXPECT_TRUE(contains((uint64_t)at + 8, namlen)) << "name past the image at " << at;
                if (get<uint32_t>(at) != 0 && contains((uint64_t)at + 8, namlen) &&
                    std::string(bytes_.begin() + at + 8, bytes_.begin() + at + 8 + (int64_t)namlen) == name) {
                    if (prev != nullptr)
                        *prev = p;
                    return at;
                }
                p = at;
                at += reclen;
            }
        }
        ADD_FAILURE() << "no entry " << name << " in directory " << dir;
        return -1;
    }
    ino_t lookup(const std::string &name, ino_t dir = ROOTINO) const {
        return get<uint32_t>(entry(name, nullptr, dir));
    }
    int64_t size_off(ino_t ino) const {
        return ino_off(ino) + (int64_t)(ufs1_ ? offsetof(ufs1_dinode, di_size) : offsetof(ufs2_dinode, di_size));
    }
    uint64_t size(ino_t ino) const { return get<uint64_t>(size_off(ino)); }
    void add_blocks(ino_t ino, int64_t d) {
        if (ufs1_)
            add<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_blocks), (int32_t)d);
        else
            add<uint64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_blocks), (uint64_t)d);
    }
    // Stamp an inode's or the superblock's check-hash as a writer does
    // (nothing on a filesystem that keeps none).
    void restamp_sb() {
        std::vector<unsigned char> raw(bytes_.begin() + sboff_, bytes_.begin() + sboff_ + SBLOCKSIZE);
        with_disk([&](uufsd *d) { ufs_sb_ckhash_stamp(d, raw.data()); });
        replace(sboff_, raw);
    }
    void restamp_inode(ino_t ino) {
        const int64_t at = ino_off(ino);
        std::vector<unsigned char> raw(bytes_.begin() + at, bytes_.begin() + at + (ufs1_ ? 128 : 256));
        if (!ufs1_)
            with_disk([&](uufsd *d) { ufs_inode_ckhash_stamp(d, raw.data()); });
        replace(at, raw);
    }
    // Take the record of `name` out of the directory, as a removal does, and
    // with `uncount` also set the inode's link count to 0.
    void unname(const std::string &name, bool uncount = false) {
        int64_t prev = -1;
        int64_t at = entry(name, &prev);
        ASSERT_GE(prev, 0) << name << " opens its chunk";
        if (uncount)
            put<int16_t>(nlink_off(get<uint32_t>(at)), 0);
        add<uint16_t>(prev + 4, get<uint16_t>(at + 4));
    }

  private:
    void written(uint64_t off, uint64_t len) {
        if (!path_.empty() && len > 0)
            write_bytes(path_, off, bytes_.data() + off, (size_t)len);
    }
    void replace(int64_t at, const std::vector<unsigned char> &raw) {
        std::copy(raw.begin(), raw.end(), bytes_.begin() + at);
        written((uint64_t)at, raw.size());
    }
    // The filesystem's description as libufs keeps it, for its stamping
    // helpers (read from the file the image came from).
    void with_disk(const std::function<void(uufsd *)> &f) {
        auto d = std::make_unique<uufsd>();
        ASSERT_EQ(ufs_disk_fillout(d.get(), fsck_path_.c_str()), 0) << fsck_path_;
        f(d.get());
        ufs_disk_close(d.get());
    }

    std::vector<unsigned char> bytes_;
    std::string path_;       // written through to, when set
    std::string fsck_path_;  // the file the image was read from
    fs sb_{};
    bool be_ = false, ufs1_ = false;
    int64_t sboff_ = 0;
};

// ---------------------------------------------------------------------------
// The catalogue of damages: each names what it changes and on which
// structure, made through the editor on an image of a small tree holding
// some of: regular files /a and /b (8192 bytes each), /small (1025 bytes),
// /empty (0 bytes), directories /d and /d1 with /d1/d2 and /d1/x (20000
// bytes, also linked as /d1/d2/x2), a symbolic link /link and a FIFO /fifo.
// A row needs only the names it edits. Each test takes the rows it needs by
// name and adds its own expectations; `touched` gets the paths whose names,
// data or attributes the damage changed ("" for every path).

using Touched = std::vector<std::string>;

struct Damage {
    const char *name;
    std::function<void(Image &, Touched &)> apply;
};

namespace damage_detail {

inline void add_group_count(Image &d, size_t field) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_cs) + field), 1); }

// The size of the root's entry `name`, which the damage touches.
inline void set_size(Image &d, Touched &t, const char *name, uint64_t size) {
    d.put<uint64_t>(d.size_off(d.lookup(name)), size);
    std::string path = "/";
    path += name;
    t.push_back(path);
}

// A file or directory whose partial last block is followed by a free
// fragment of the same block: that fragment, and the inode in *which.
inline int64_t free_frag_after_tail(const Image &m, ino_t *which) {
    ino_t d1 = m.lookup("d1");
    const int64_t bs = m.sb().fs_bsize, fsz = m.sb().fs_fsize;
    for (ino_t ino : {m.lookup("small"), m.lookup("x", d1), m.lookup("d"), d1, m.lookup("d2", d1), (ino_t)ROOTINO}) {
        uint64_t size = m.size(ino);
        int64_t last = (int64_t)((size - 1) / (uint64_t)bs);
        int64_t nfrags = ((int64_t)size - last * bs + fsz - 1) / fsz;
        int64_t next = m.db(ino, (int)last) + nfrags;
        if (last < NDADDR && next % m.sb().fs_frag != 0 && m.frag_free(next)) {
            *which = ino;
            return next;
        }
    }
    return -1;
}

}  // namespace damage_detail

inline const std::vector<Damage> &damage_catalogue() {
    using damage_detail::add_group_count;
    using damage_detail::free_frag_after_tail;
    using damage_detail::set_size;
    static const std::vector<Damage> table = {

        // Leaks.
        {"fragment marked in use that nothing holds",
         [](Image &d, Touched &) {
             int64_t last = d.sb().fs_size - 1;
             ASSERT_TRUE(d.frag_free(last));
             d.set_frag_free(last, false);
         }},
        {"free block marked in use",
         [](Image &d, Touched &) {
             int64_t b = d.free_block();
             for (int i = 0; i < d.sb().fs_frag; i++)
                 d.set_frag_free(b + i, false);
         }},
        {"free inode marked in use in the inode map", [](Image &d, Touched &) { d.set_ino_used(d.free_inode(), true); }},
        {"link count one above the entries", [](Image &d, Touched &) { d.add<int16_t>(d.nlink_off(d.lookup("a")), 1); }},
        {"file that no entry names",
         [](Image &d, Touched &t) {
             d.unname("b");
             t.push_back("/b");
         }},
        {"empty inode of link count 0 that no entry names",
         [](Image &d, Touched &t) {
             d.unname("empty", true);
             t.push_back("/empty");
         }},
        {"group's free-fragment count", [](Image &d, Touched &) { add_group_count(d, offsetof(csum, cs_nffree)); }},
        {"group's free-block count", [](Image &d, Touched &) { add_group_count(d, offsetof(csum, cs_nbfree)); }},
        {"group's directory count", [](Image &d, Touched &) { add_group_count(d, offsetof(csum, cs_ndir)); }},
        {"summary-area entry", [](Image &d, Touched &) { d.add<int32_t>(d.csum_field(0, offsetof(csum, cs_nifree)), 1); }},
        {"superblock free-block total",
         [](Image &d, Touched &) {
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nbfree)), 1);
         }},
        {"superblock free-fragment total",
         [](Image &d, Touched &) {
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nffree)), 1);
         }},
        {"superblock reserved word fs_sparecon32[10]",
         [](Image &d, Touched &) { d.put<int32_t>(d.sb_field(offsetof(fs, fs_sparecon32) + 4 * 10), 0x5a5a); }},
        {"superblock reserved word fs_sparecon64[9]",
         [](Image &d, Touched &) { d.put<int64_t>(d.sb_field(offsetof(fs, fs_sparecon64) + 8 * 9), -1); }},
        {"superblock reserved word fs_spare5[1]",
         [](Image &d, Touched &) { d.put<int32_t>(d.sb_field(offsetof(fs, fs_spare5) + 4), 7); }},
        {"superblock reserved word cs_spare[0] of the totals",
         [](Image &d, Touched &) {
             d.put<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_spare)), 3);
         }},
        {"free-run count", [](Image &d, Touched &) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_frsum) + 4 * 2), 1); }},
        {"cluster-count entry",
         [](Image &d, Touched &) { d.add<int32_t>(d.cg_area(0, offsetof(cg, cg_clustersumoff)) + 4, 1); }},
        {"free block marked in use in the cluster map only",
         [](Image &d, Touched &) {
             int64_t b = d.free_block();
             int64_t c = b / d.sb().fs_fpg;
             d.set_bit(d.cg_area(c, offsetof(cg, cg_clusteroff)), b % d.sb().fs_fpg / d.sb().fs_frag, false);
         }},
        {"last direct block with one fragment too many",
         [](Image &d, Touched &t) {
             ino_t ino = 0;
             int64_t next = free_frag_after_tail(d, &ino);
             if (next >= 0) {
                 d.set_frag_free(next, false);
                 d.add_blocks(ino, d.sb().fs_fsize / 512);
                 return;
             }
             // Fragments packed tight: the same state by a size one
             // fragment short of the tail /small holds.
             ino = d.lookup("small");
             d.put<uint64_t>(d.size_off(ino), d.size(ino) - (uint64_t)d.sb().fs_fsize);
             t.push_back("/small");
         }},
        // Severe problems.
        {"fragment held by a file but marked free", [](Image &d, Touched &) { d.set_frag_free(d.db(d.lookup("a"), 0), true); }},
        {"link count of /d1/x one below its entries",
         [](Image &d, Touched &) { d.add<int16_t>(d.nlink_off(d.lookup("x", d.lookup("d1"))), -1); }},
        {"entry naming a free inode",
         [](Image &d, Touched &t) {
             d.put<uint32_t>(d.entry("b"), (uint32_t)d.free_inode());
             t.push_back("/b");
         }},
        {"file holding data of link count 0 that no entry names",
         [](Image &d, Touched &t) {
             d.unname("b", true);
             t.push_back("/b");
         }},
        {"inode in use marked free in the inode map", [](Image &d, Touched &) { d.set_ino_used(d.lookup("a"), false); }},
        {"block claimed by two files",
         [](Image &d, Touched &t) {
             // Neither inode shows other damage: the later one gets a copy,
             // and /a keeps its bytes whichever comes first.
             d.set_db(d.lookup("b"), 0, d.db(d.lookup("a"), 0));
             t.push_back("/b");
         }},
        {"block claimed by a file with other damage",
         [](Image &d, Touched &t) {
             // /b's pointer into /a's block and a block count for nothing:
             // /b is the damaged one, whichever comes first.
             ino_t b = d.lookup("b");
             d.set_db(b, 0, d.db(d.lookup("a"), 0));
             d.add_blocks(b, 4 * d.sb().fs_fsize / 512);
             t.push_back("/b");
         }},
        {"directory record crossing its chunk",
         [](Image &d, Touched &t) {
             // The last record of the root's first chunk reaches the
             // chunk's end; make it reach past it.
             int64_t base = d.frag_off(d.db(ROOTINO, 0)), at = base;
             while (at + d.get<uint16_t>(at + 4) < base + DIRBLKSIZ)
                 at += d.get<uint16_t>(at + 4);
             // Only its length is wrong: the record keeps its name.
             d.add<uint16_t>(at + 4, 8);
             (void)t;
         }},
        {"\"..\" naming the wrong directory",
         [](Image &d, Touched &t) {
             ino_t d1 = d.lookup("d1");
             ino_t d2 = d.lookup("d2", d1);
             d.put<uint32_t>(d.entry("..", nullptr, d2), (uint32_t)ROOTINO);
             t.push_back("/d1/d2");
         }},
        {"d_type disagreeing with the inode", [](Image &d, Touched &) { d.put<uint8_t>(d.entry("link") + 6, 8); }},
        {"di_blocks off by one fragment", [](Image &d, Touched &) { d.add_blocks(d.lookup("b"), d.sb().fs_fsize / 512); }},
        // Severe damage beyond the checker's own tables, one row per repair.
        {"block pointer outside the filesystem",
         [](Image &d, Touched &) {
             // The first pointer past the file's end.
             d.set_db(d.lookup("a"), 8192 / d.sb().fs_bsize, d.sb().fs_size + 8 * d.sb().fs_frag);
         }},
        {"indirect pointer outside the filesystem",
         [](Image &d, Touched &) { d.set_db(d.lookup("x", d.lookup("d1")), NDADDR, d.sb().fs_size + 16); }},
        {"unknown file type",
         [](Image &d, Touched &t) {
             ino_t ino = d.lookup("small");
             d.put<uint16_t>(d.ino_off(ino), (uint16_t)(0170000 | (d.mode(ino) & 07777)));
             t.push_back("/small");
         }},
        {"entry naming an inode beyond the last",
         [](Image &d, Touched &t) {
             d.put<uint32_t>(d.entry("b"), (uint32_t)(d.sb().fs_ncg * d.sb().fs_ipg + 5));
             t.push_back("/b");
         }},
        {"directory with files that no entry names",
         [](Image &d, Touched &t) {
             d.unname("d1");
             t.push_back("/d1");
         }},
        {"\".\" record freed",
         [](Image &d, Touched &) { d.put<uint32_t>(d.entry(".", nullptr, d.lookup("d1")), 0); }},
        {"\"..\" naming a free inode",
         [](Image &d, Touched &t) {
             ino_t d2 = d.lookup("d2", d.lookup("d1"));
             d.put<uint32_t>(d.entry("..", nullptr, d2), (uint32_t)d.free_inode());
             t.push_back("/d1/d2");
         }},
        // The records after it are found again: nothing is lost.
        {"first record of a directory of length 0",
         [](Image &d, Touched &) { d.put<uint16_t>(d.entry(".", nullptr, d.lookup("d1")) + 4, 0); }},
        {"directory of size 0", [](Image &d, Touched &t) { set_size(d, t, "d", 0); }},
        {"directory size not a multiple of the chunk", [](Image &d, Touched &t) { set_size(d, t, "d", 700); }},
        {"free inode not cleared",
         [](Image &d, Touched &) {
             // The last inode of group 0 that holds valid contents (UFS2
             // initialises its inode blocks lazily).
             ino_t ino = (ino_t)d.sb().fs_ipg - 1;
             if (d.sb().fs_magic == FS_UFS2_MAGIC)
                 ino = (ino_t)d.get<int32_t>(d.cg_field(0, offsetof(cg, cg_initediblk))) - 1;
             ASSERT_EQ(d.mode(ino), 0);
             d.put<uint64_t>(d.size_off(ino), 100);
         }},
        {"FIFO with a block pointer", [](Image &d, Touched &) { d.set_db(d.lookup("fifo"), 1, 16); }},
        {"short symbolic link holding sectors",
         [](Image &d, Touched &) { d.add_blocks(d.lookup("link"), d.sb().fs_fsize / 512); }},
        {"root inode freed",
         [](Image &d, Touched &t) {
             d.put<uint16_t>(d.ino_off(ROOTINO), 0);
             t.push_back("");  // every name: all of them come back under /lost+found
         }},
        // The size comes back from the data the file holds.
        {"size beyond what the block map addresses",
         [](Image &d, Touched &) { d.put<uint64_t>(d.size_off(d.lookup("a")), (uint64_t)1 << 62); }},
        {"size one beyond fs_maxfilesize",
         [](Image &d, Touched &) {
             ASSERT_GT(d.sb().fs_maxfilesize, 0u);
             d.put<uint64_t>(d.size_off(d.lookup("a")), d.sb().fs_maxfilesize + 1);
         }},
        {"short symbolic link with bytes past its target",
         [](Image &d, Touched &) {
             ino_t l = d.lookup("link");
             bool ufs1 = d.sb().fs_magic == FS_UFS1_MAGIC;
             int64_t area = d.ino_off(l) + (int64_t)(ufs1 ? offsetof(ufs1_dinode, di_db) : offsetof(ufs2_dinode, di_db));
             d.put<uint8_t>(area + 20, 0x5a);
         }},
        // Group headers: reserved words, the magic, the places of the maps.
        {"reserved word of a group header",
         [](Image &d, Touched &) { d.put<int64_t>(d.cg_field(0, offsetof(cg, cg_sparecon64) + 8), 0x1234); }},
        {"group header's magic destroyed", [](Image &d, Touched &) { d.put<int32_t>(d.cg_field(0, offsetof(cg, cg_magic)), 0); }},
        {"group header's free-fragment map moved",
         [](Image &d, Touched &) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_freeoff)), 4); }},
        {"group header's number and inode map place",
         [](Image &d, Touched &) {
             d.put<int32_t>(d.cg_field(0, offsetof(cg, cg_cgx)), 3);
             d.put<int32_t>(d.cg_field(0, offsetof(cg, cg_iusedoff)), 1 << 20);
         }},
        {"symbolic link with an empty target", [](Image &d, Touched &t) { set_size(d, t, "link", 0); }},
        // Clearing gives the inode the next generation, which wraps.
        {"symbolic link with an empty target, at the last generation",
         [](Image &d, Touched &t) {
             const ino_t ino = d.lookup("link");
             d.put<uint64_t>(d.size_off(ino), 0);
             const size_t gen = d.sb().fs_magic == FS_UFS1_MAGIC ? offsetof(ufs1_dinode, di_gen)
                                                                 : offsetof(ufs2_dinode, di_gen);
             d.put<int32_t>(d.ino_off(ino) + (int64_t)gen, INT32_MAX);
             t.push_back("/link");
         }},
            // Variants on other names of the tree.
        {"link count of /a one below its entries",
         [](Image &d, Touched &) { d.add<int16_t>(d.nlink_off(d.lookup("a")), -1); }},
        {"entry of /empty naming a free inode",
         [](Image &d, Touched &t) {
             d.put<uint32_t>(d.entry("empty"), (uint32_t)d.free_inode());
             t.push_back("/empty");
         }},
    };
    return table;
}

// The row called `name`; a name the catalogue lacks fails the test.
inline const Damage &damage(const std::string &name) {
    for (const Damage &d : damage_catalogue())
        if (name == d.name)
            return d;
    static const Damage missing = {"missing", [](Image &, Touched &) { FAIL() << "no such damage"; }};
    ADD_FAILURE() << "no damage called " << name;
    return missing;
}

// Makes the rows called `names` in turn on `img`; returns what they touched.
inline Touched apply_damage(Image &img, const std::vector<const char *> &names) {
    Touched t;
    for (const char *n : names)
        damage(n).apply(img, t);
    return t;
}

}  // namespace fixture
