// Seeded damage for the checker's tests: an image file read and changed
// field by field in its own byte order, with libufs's layout helpers.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "libufs.h"

namespace fixture {

// An image file read and changed field by field in its own byte order, with
// the offsets the checker itself uses (libufs's layout helpers).
class Dev {
  public:
    explicit Dev(const std::string &path) : path_(path) {
        auto d = std::make_unique<uufsd>();
        if (ufs_disk_fillout(d.get(), path.c_str()) != 0) {
            ADD_FAILURE() << "no superblock in " << path;
            return;
        }
        sb_ = d->d_fs;
        be_ = d->d_is_BE != 0;
        ufs1_ = d->d_ufs == 1;
        sboff_ = d->d_sblock * d->d_bsize;
        ufs_disk_close(d.get());
    }
    const fs &sb() const { return sb_; }
    const std::string &path() const { return path_; }

    template <typename T> T get(int64_t off) const {
        auto b = fixture::read_bytes(path_, (uint64_t)off, sizeof(T));
        if (be_)
            std::reverse(b.begin(), b.end());
        T v;
        memcpy(&v, b.data(), sizeof v);
        return v;
    }
    template <typename T> void put(int64_t off, T v) const {
        unsigned char b[sizeof(T)];
        memcpy(b, &v, sizeof v);
        if (be_)
            std::reverse(b, b + sizeof b);
        fixture::write_bytes(path_, (uint64_t)off, b, sizeof b);
    }
    template <typename T> void add(int64_t off, T d) const { put<T>(off, (T)(get<T>(off) + d)); }
    bool bit(int64_t off, int64_t i) const { return (get<uint8_t>(off + i / 8) >> (i % 8)) & 1; }
    void set_bit(int64_t off, int64_t i, bool on) const {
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
    void set_frag_free(int64_t frag, bool isfree) const {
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
    void set_db(ino_t ino, int i, int64_t v) const {
        if (ufs1_)
            put<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_db) + 4 * i, (int32_t)v);
        else
            put<int64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_db) + 8 * i, v);
    }
    // Inode `ino` in its group's inode map.
    int64_t imap(ino_t ino) const { return cg_area(ino_to_cg(&sb_, ino), offsetof(cg, cg_iusedoff)); }
    bool ino_used(ino_t ino) const { return bit(imap(ino), (int64_t)(ino % (uint64_t)sb_.fs_ipg)); }
    void set_ino_used(ino_t ino, bool on) const { set_bit(imap(ino), (int64_t)(ino % (uint64_t)sb_.fs_ipg), on); }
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
                auto nm = fixture::read_bytes(path_, (uint64_t)at + 8, get<uint8_t>(at + 7));
                if (get<uint32_t>(at) != 0 && std::string(nm.begin(), nm.end()) == name) {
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
    void add_blocks(ino_t ino, int64_t d) const {
        if (ufs1_)
            add<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_blocks), (int32_t)d);
        else
            add<uint64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_blocks), (uint64_t)d);
    }
    // Stamp an inode's or the superblock's check-hash as a writer does
    // (nothing on a filesystem that keeps none).
    void restamp_sb() const {
        auto d = std::make_unique<uufsd>();
        ASSERT_EQ(ufs_disk_fillout(d.get(), path_.c_str()), 0);
        auto raw = fixture::read_bytes(path_, (uint64_t)sboff_, SBLOCKSIZE);
        ufs_sb_ckhash_stamp(d.get(), raw.data());
        ufs_disk_close(d.get());
        fixture::write_bytes(path_, (uint64_t)sboff_, raw.data(), raw.size());
    }
    void restamp_inode(ino_t ino) const {
        auto d = std::make_unique<uufsd>();
        ASSERT_EQ(ufs_disk_fillout(d.get(), path_.c_str()), 0);
        auto raw = fixture::read_bytes(path_, (uint64_t)ino_off(ino), ufs1_ ? 128 : 256);
        if (!ufs1_)
            ufs_inode_ckhash_stamp(d.get(), raw.data());
        ufs_disk_close(d.get());
        fixture::write_bytes(path_, (uint64_t)ino_off(ino), raw.data(), raw.size());
    }
    // Take the record of `name` out of the directory, as a removal does, and
    // with `uncount` also set the inode's link count to 0.
    void unname(const std::string &name, bool uncount = false) const {
        int64_t prev = -1;
        int64_t at = entry(name, &prev);
        ASSERT_GE(prev, 0) << name << " opens its chunk";
        if (uncount)
            put<int16_t>(nlink_off(get<uint32_t>(at)), 0);
        add<uint16_t>(prev + 4, get<uint16_t>(at + 4));
    }

  private:
    std::string path_;
    fs sb_{};
    bool be_ = false, ufs1_ = false;
    int64_t sboff_ = 0;
};

}  // namespace fixture
