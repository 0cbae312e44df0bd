// tarvik-fsck directory pass: every directory's records, walked from the root
// (and then every directory the root does not reach), the ".." of each
// directory, reachability and link counts.
#include "fsck.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace fsck {

namespace {

struct DirWalk {
    Checker &ck;
    uint32_t dir;
    DirInfo &d;
    std::vector<uint32_t> &queue;
    bool saw_dot = false;
    bool saw_dotdot = false;
    bool dots_bad = false;  // "." and ".." are not the first two records
    // The directory block being walked: its fragment, its bytes and the
    // byte of the directory where it begins.
    int64_t blk_addr = 0;
    int32_t blk_bytes = 0;
    uint64_t blk_pos = 0;
    // A repair of the record at byte `at` of the directory.
    void fix(FixKind k, uint64_t at, int64_t value = 0) {
        ck.fix(k, 2, dir, value, blk_addr, (int64_t)(at - blk_pos), blk_bytes);
    }
};

}  // namespace

// Printable form of a name for a problem line.
std::string fsck_shown(const std::string &name) {
    std::string s;
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", ch);
            s += esc;
        } else {
            s += (char)ch;
        }
    }
    return s;
}

namespace {

void entry(DirWalk &w, uint64_t at, const std::string &name, uint32_t ino, unsigned type, int index) {
    Checker &ck = w.ck;
    // The name as lines show it, made only for a line.
    std::string shown_name;
    auto n = [&]() {
        if (shown_name.empty())
            shown_name = fsck_shown(name);
        return shown_name.c_str();
    };
    bool is_dot = name == ".", is_dotdot = name == "..";
    if (index == 0 && !is_dot) {
        ck.report_inode(w.dir, "first entry is \"%s\" (at byte %" PRIu64 "), expected \".\"", n(), at);
        w.dots_bad = true;
    }
    if (index == 1 && !is_dotdot) {
        ck.report_inode(w.dir, "second entry is \"%s\" (at byte %" PRIu64 "), expected \"..\"", n(), at);
        w.dots_bad = true;
    }
    if (is_dot && index != 0) {
        ck.report_inode(w.dir, "extra \".\" entry at byte %" PRIu64, at);
        w.fix(FixKind::REMOVE_ENTRY, at);
        return;
    }
    if (is_dotdot && index != 1) {
        ck.report_inode(w.dir, "extra \"..\" entry at byte %" PRIu64, at);
        w.fix(FixKind::REMOVE_ENTRY, at);
        return;
    }
    if (ino >= ck.ninodes) {
        ck.report_inode(w.dir, "entry \"%s\" names inode %u, beyond the last inode %" PRIu64, n(), ino,
                        ck.ninodes - 1);
        w.fix(FixKind::REMOVE_ENTRY, at);
        return;
    }
    // A whiteout (left by union mounts) names the reserved inode 1.
    constexpr unsigned DT_WHITEOUT = 14;
    if (ino == ROOTINO - 1 && type == DT_WHITEOUT && !ck.old_dirfmt && index > 1)
        return;
    if (ino < ROOTINO) {
        ck.report_inode(w.dir, "entry \"%s\" names reserved inode %u", n(), ino);
        if (is_dot || is_dotdot)
            w.fix(FixKind::SET_INO, at, is_dot ? w.dir : 0);
        else
            w.fix(FixKind::REMOVE_ENTRY, at);
        return;
    }
    uint8_t it = ck.itab.type(ino);
    if (it == 0 && ck.inode_unread(ino)) {
        ck.report_inode(w.dir, "entry \"%s\" names inode %u, whose inode block cannot be read: kept", n(), ino);
        return;
    }
    if (it == 0) {
        ck.report_inode(w.dir, "entry \"%s\" names free inode %u", n(), ino);
        if (is_dot)
            w.fix(FixKind::SET_INO, at, w.dir);
        else if (!is_dotdot)
            w.fix(FixKind::REMOVE_ENTRY, at);
        else if (!w.saw_dotdot) {
            // Set to the parent once it is known (fsck_check_directories).
            w.d.dotdot_addr = w.blk_addr;
            w.d.dotdot_off = (int64_t)(at - w.blk_pos);
            w.d.dotdot_bytes = w.blk_bytes;
            w.d.dotdot_free = true;
            w.saw_dotdot = true;
        }
        return;
    }
    ck.itab.get(ino)->refs++;
    if (!ck.old_dirfmt && it != FT_BAD && type != it) {
        ck.report_inode(w.dir, "entry \"%s\" has d_type %u (%s), but inode %u is a %s", n(), type,
                        fsck_type_name(type), ino, fsck_type_name(it));
        w.fix(FixKind::SET_TYPE, at, it);
    }
    if (is_dot) {
        if (ino != w.dir) {
            ck.report_inode(w.dir, "\".\" names inode %u, not the directory itself", ino);
            w.fix(FixKind::SET_INO, at, w.dir);
        }
        w.saw_dot = true;
        return;
    }
    if (is_dotdot) {
        if (!w.saw_dotdot) {
            w.d.dotdot = ino;
            w.d.dotdot_addr = w.blk_addr;
            w.d.dotdot_off = (int64_t)(at - w.blk_pos);
            w.d.dotdot_bytes = w.blk_bytes;
        }
        w.saw_dotdot = true;
        return;
    }
    w.d.entries++;
    ck.names.add_first(ino, w.dir, name);
    if (it != FT_DIR)
        return;
    if (w.dir == ROOTINO && name == "lost+found" && it == FT_DIR)
        ck.lost_found = ino;
    if (ino == ROOTINO) {
        ck.report_inode(w.dir, "entry \"%s\" names the root directory", n());
        w.fix(FixKind::REMOVE_ENTRY, at);
        return;
    }
    DirInfo &c = ck.dirs[ino];
    if (c.parent != 0) {
        // Judged once every ".." is known (see fsck_check_directories).
        if (c.extra_count++ == 0) {
            c.extra_parent = w.dir;
            c.extra_name = n();
            c.extra_addr = w.blk_addr;
            c.extra_off = (int64_t)(at - w.blk_pos);
            c.extra_bytes = w.blk_bytes;
        }
        return;
    }
    c.parent = w.dir;
    c.name_addr = w.blk_addr;
    c.name_off = (int64_t)(at - w.blk_pos);
    c.name_bytes = w.blk_bytes;
    if (!c.walked) {
        c.walked = true;  // queued once
        w.queue.push_back(ino);
    }
}

// The records of one 512-byte chunk at byte `pos` of the directory.
void walk_chunk(DirWalk &w, const uint8_t *chunk, uint64_t pos, int &index) {
    Checker &ck = w.ck;
    int off = 0;
    while (off < DIRBLKSIZ) {
        uint64_t at = pos + (uint64_t)off;
        const uint8_t *p = chunk + off;
        if (DIRBLKSIZ - off < 8) {
            ck.report_inode(w.dir, "record at byte %" PRIu64 ": only %d bytes left in its chunk", at,
                            DIRBLKSIZ - off);
            w.fix(FixKind::CUT_CHUNK, at);
            return;
        }
        uint32_t ino = ufs_dir_get_ino(ck.disk.get(), p);
        int reclen = ufs_dir_get_reclen(ck.disk.get(), p);
        unsigned type = 0;
        int namlen;
        if (ck.old_dirfmt) {
            namlen = ufs_dir_get_old_namlen(ck.disk.get(), p);
        } else {
            type = p[6];
            namlen = p[7];
        }
        if (reclen < 8 || reclen % 4 != 0) {
            ck.report_inode(w.dir, "record at byte %" PRIu64 " has length %d, not a multiple of 4 of at least 8", at,
                            reclen);
            w.fix(FixKind::CUT_CHUNK, at);
            return;
        }
        if (reclen > DIRBLKSIZ - off) {
            ck.report_inode(w.dir, "record at byte %" PRIu64 " of length %d crosses the end of its %d-byte chunk",
                            at, reclen, DIRBLKSIZ);
            w.fix(FixKind::CUT_CHUNK, at);
            return;
        }
        if (ino != 0) {
            if (namlen > UFS_MAXNAMLEN || DIRSIZ(namlen) > reclen) {
                ck.report_inode(w.dir, "record at byte %" PRIu64 " of length %d cannot hold its name of %d bytes", at,
                                reclen, namlen);
                w.fix(FixKind::REMOVE_ENTRY, at);
            } else {
                std::string name(reinterpret_cast<const char *>(p + 8), (size_t)namlen);
                bool bad_name = namlen == 0 || name.find('\0') != std::string::npos ||
                                name.find('/') != std::string::npos;
                if (namlen == 0)
                    ck.report_inode(w.dir, "record at byte %" PRIu64 " names inode %u with an empty name", at, ino);
                else if (bad_name)
                    ck.report_inode(w.dir, "entry \"%s\" at byte %" PRIu64 " holds a NUL or '/' in its name",
                                    fsck_shown(name).c_str(), at);
                if (p[8 + namlen] != 0) {
                    ck.report_inode(w.dir, "entry \"%s\" at byte %" PRIu64 " is not NUL-terminated",
                                    fsck_shown(name).c_str(), at);
                    if (!bad_name)
                        w.fix(FixKind::NUL_TERM, at);
                }
                if (bad_name && index > 1)
                    w.fix(FixKind::REMOVE_ENTRY, at);
                else
                    entry(w, at, name, ino, type, index);
            }
        } else if (index == 0) {
            ck.report_inode(w.dir, "first record is free, expected \".\"");
            w.dots_bad = true;
        }
        index++;
        off += reclen;
    }
}

void walk_dir(Checker &ck, uint32_t dir, std::vector<uint32_t> &queue) {
    const fs *f = ck.f;
    DirInfo &d = ck.dirs[dir];
    d.walked = true;
    DirWalk w{ck, dir, d, queue};
    int64_t bs = f->fs_bsize;
    AlignedBuf buf((size_t)bs);
    uint64_t expect = 0, holes = 0;
    int index = 0;
    bool bad_reported = false;
    for (const DirBlock &b : d.blocks) {
        if (b.lbn > expect)
            holes += b.lbn - expect;
        expect = b.lbn + 1;
        if (b.addr == 0) {
            if (!bad_reported)
                ck.report_inode(dir, "directory block %" PRIu64 " cannot be read: its address is unusable", b.lbn);
            bad_reported = true;
            index = std::max(index, 2);
            continue;
        }
        if (!ck.read_frags(b.addr, buf.data(), (size_t)b.nbytes)) {
            ck.report_inode(dir, "cannot read directory block %" PRIu64 " at fragment %" PRId64 ": %s", b.lbn, b.addr,
                            ck.disk->d_error ? ck.disk->d_error : "read error");
            index = std::max(index, 2);
            continue;
        }
        w.blk_addr = b.addr;
        w.blk_bytes = b.nbytes;
        w.blk_pos = b.lbn * (uint64_t)bs;
        for (int32_t off = 0; off + DIRBLKSIZ <= b.nbytes; off += DIRBLKSIZ) {
            uint64_t pos = b.lbn * (uint64_t)bs + (uint64_t)off;
            if (pos >= d.size)
                break;
            // Only the first chunk of the directory holds "." and "..".
            if (pos != 0)
                index = std::max(index, 2);
            walk_chunk(w, buf.data() + off, pos, index);
        }
    }
    if (d.size > 0) {
        uint64_t last = (d.size - 1) / (uint64_t)bs;
        if (expect <= last)
            holes += last + 1 - expect;
    }
    if (holes > 0) {
        ck.report_inode(dir, "%" PRIu64 " blocks within the directory's size %" PRIu64 " are not mapped", holes,
                        d.size);
        // The directory ends where its first hole begins; names in the
        // blocks after it are lost, the files they named are reconnected.
        uint64_t hole = 0;
        for (const DirBlock &b : d.blocks) {
            if (b.lbn != hole)
                break;
            hole++;
        }
        ck.fix(FixKind::TRUNCATE, 2, dir, (int64_t)hole);
    }
    if (!w.saw_dot && d.size > 0)
        ck.report_inode(dir, "has no \".\" entry");
    if (!w.saw_dotdot && d.size > 0)
        ck.report_inode(dir, "has no \"..\" entry");
    if ((w.dots_bad || !w.saw_dot || !w.saw_dotdot) && d.size > 0 && !d.blocks.empty() && d.blocks[0].lbn == 0 &&
        d.blocks[0].addr != 0)
        ck.fix(FixKind::REBUILD_DOTS, 2, dir, d.parent ? d.parent : (uint32_t)ROOTINO, d.blocks[0].addr, 0,
               d.blocks[0].nbytes);
}

void walk_from(Checker &ck, uint32_t top) {
    std::vector<uint32_t> queue{top};
    ck.dirs[top].walked = true;
    for (size_t i = 0; i < queue.size(); i++) {
        uint32_t d = queue[i];
        walk_dir(ck, d, queue);
        ck.meter(2, "directories", i + 1, ck.dirs.size());
    }
    ck.meter_end();
}

}  // namespace

void fsck_check_directories(Checker &ck) {
    ck.progress("checking %zu directories", ck.dirs.size());
    ck.names.reset(ck.ninodes, (uint64_t)ck.inodes_used);
    if (ck.inode_unread(ROOTINO)) {
        ck.report_inode(ROOTINO, "the root inode cannot be read: no name is reached");
    } else if (ck.ninodes <= ROOTINO || ck.itab.type(ROOTINO) != FT_DIR) {
        const bool used = ck.itab.type(ROOTINO) != 0;
        ck.report_inode(ROOTINO, "the root inode is %s", used ? "not a directory" : "not in use");
        // One that is something else goes first; then a new one is made.
        if (used)
            ck.fix(FixKind::CLEAR_INODE, 1, (uint32_t)ROOTINO);
        else if (ck.ninodes > ROOTINO)
            ck.fix(FixKind::MAKE_ROOT, 3, (uint32_t)ROOTINO);
    } else {
        walk_from(ck, (uint32_t)ROOTINO);
    }
    std::vector<uint32_t> rest;
    for (auto &[ino, d] : ck.dirs)
        if (!d.walked)
            rest.push_back(ino);
    std::sort(rest.begin(), rest.end());
    for (uint32_t ino : rest) {
        if (ck.dirs[ino].walked)
            continue;
        walk_from(ck, ino);
        // A new directory whose entry was never written (its block and
        // inode were, first) holds nothing: preen clears it. One that holds
        // names would need reconnecting, which is not a preen's job.
        if (ck.dirs[ino].entries == 0 && ck.dirs[ino].parent == 0) {
            ck.report_inode_leak(ino, "empty directory is not reachable from the root");
            ck.fix(FixKind::CLEAR_INODE, 3, ino);
        } else {
            ck.report_inode(ino, "directory is not reachable from the root");
            ck.fix(FixKind::RECONNECT, 3, ino);
        }
    }
    std::vector<uint32_t> all;
    for (auto &[ino, d] : ck.dirs)
        all.push_back(ino);
    std::sort(all.begin(), all.end());
    for (uint32_t ino : all) {
        const DirInfo &d = ck.dirs[ino];
        if (d.extra_count == 0)
            continue;
        // A directory named twice whose ".." names one of the two: what a
        // rename leaves between adding the new name and removing the old
        // one. Preen keeps the name ".." agrees with and removes the other.
        const bool transit = d.extra_count == 1 && (d.dotdot == d.parent || d.dotdot == d.extra_parent);
        const char *fmt = "entry \"%s\" names directory %u, which directory %u (%s) names already: a "
                          "directory has one name";
        if (transit)
            ck.report_inode_leak(d.extra_parent, fmt, d.extra_name.c_str(), ino, d.parent,
                                 ck.path_of(d.parent).c_str());
        else
            ck.report_inode(d.extra_parent, fmt, d.extra_name.c_str(), ino, d.parent, ck.path_of(d.parent).c_str());
        // The name ".." agrees with stays; otherwise the first one found.
        if (transit && d.dotdot == d.extra_parent && d.dotdot != d.parent)
            ck.fix(FixKind::REMOVE_ENTRY, 2, d.parent, 0, d.name_addr, d.name_off, d.name_bytes);
        else
            ck.fix(FixKind::REMOVE_ENTRY, 2, d.extra_parent, 0, d.extra_addr, d.extra_off, d.extra_bytes);
    }
    for (uint32_t ino : all) {
        const DirInfo &d = ck.dirs[ino];
        uint32_t want = ino == ROOTINO ? (uint32_t)ROOTINO : d.parent;
        if (want != 0 && d.dotdot_free) {
            ck.fix(FixKind::SET_INO, 2, ino, want, d.dotdot_addr, d.dotdot_off, d.dotdot_bytes);
            continue;
        }
        if (want == 0 || d.dotdot == 0 || d.dotdot == want)
            continue;
        if (d.extra_count == 1 && d.dotdot == d.extra_parent)
            continue;  // its other name is the one ".." agrees with
        ck.report_inode(ino, "\"..\" names inode %u, but the directory's entry is in directory %u (%s)", d.dotdot,
                        want, ck.path_of(want).c_str());
        ck.fix(FixKind::SET_INO, 2, ino, want, d.dotdot_addr, d.dotdot_off, d.dotdot_bytes);
    }
}

void fsck_check_links(Checker &ck) {
    ck.itab.each([&](uint64_t ino, const InodeTable::Facts &fa) {
        const uint8_t t = fa.type;
        if (t == 0 || ino < ROOTINO)
            return;
        const uint32_t r = fa.refs;
        const int n = fa.nlink;
        const bool empty = (fa.flags & InodeTable::EMPTY) != 0;
        if (r != 0 && (int64_t)r == n)
            return;
        char text[128];
        if (r == 0)
            snprintf(text, sizeof text, "in use (%s, link count %d) but no directory entry names it",
                     fsck_type_name(t), n);
        else
            snprintf(text, sizeof text, "link count is %d, but %u directory %s it", n, r,
                     r == 1 ? "entry names" : "entries name");
        // Leaks: a count above the entries naming the inode (a name removed
        // before the count was lowered), an unnamed inode that holds
        // nothing (one initialised before its entry was written), and an
        // unnamed inode of count 0 (a file unlinked while still open, whose
        // deletion at its last close never came). A count below the
        // entries is not.
        if ((int64_t)r < n || (r == 0 && (n == 0 || empty)))
            ck.report_inode_leak(ino, "%s", text);
        else
            ck.report_inode(ino, "%s", text);
        // An unnamed inode holding nothing, or unlinked for good (count
        // 0), goes; one holding data that a name should reach gets one in
        // lost+found; any other count becomes the number of names.
        if (r == 0 && (n <= 0 || empty))
            ck.fix(FixKind::CLEAR_INODE, 4, (uint32_t)ino);
        else if (r == 0)
            ck.fix(FixKind::RECONNECT, 3, (uint32_t)ino);
        else
            ck.fix(FixKind::SET_NLINK, 4, (uint32_t)ino, r);
    });
}

}  // namespace fsck
