// tarvik-fsck problem lines: collection with bounds, path names for inodes,
// and the printing at the end of the check.
//
// The output, for a reader that sorts it: every line starting with
// "tarvik-fsck: " is a progress line (-v), a line about the filesystem's
// state (in use by a read-write mount, a journal, a snapshot) or the final
// count line; every line ending in " not shown" is a note standing for
// problems left out of the list; every other line is one problem. A problem
// of the LEAK class, which a BSD preen repairs without asking, starts with
// "leak: " followed by the line as it would be otherwise ("leak: group 0:
// fragments 345-345 are marked in use but nothing holds them"); notes never
// carry that prefix.
#include "fsck.h"

#include <algorithm>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

namespace fsck {

bool fsck_known_type(unsigned t) {
    return t == FT_FIFO || t == FT_CHR || t == FT_DIR || t == FT_BLK || t == FT_REG || t == FT_LNK || t == FT_SOCK;
}

const char *fsck_type_name(unsigned t) {
    switch (t) {
    case 0: return "unknown type";
    case FT_FIFO: return "FIFO";
    case FT_CHR: return "character device";
    case FT_DIR: return "directory";
    case FT_BLK: return "block device";
    case FT_REG: return "regular file";
    case FT_LNK: return "symbolic link";
    case FT_SOCK: return "socket";
    case 14: return "whiteout";
    default: return "invalid type";
    }
}

void AlignedBuf::resize(size_t size) {
    free(p_);
    p_ = nullptr;
    size_ = 0;
    size_t rounded = (size + 63) / 64 * 64;
    void *p = aligned_alloc(64, rounded ? rounded : 64);
    if (p == nullptr)
        throw std::bad_alloc();
    memset(p, 0, rounded ? rounded : 64);
    p_ = static_cast<uint8_t *>(p);
    size_ = size;
}

void Checker::vreport(Kind k, Where w, int64_t id, const char *fmt, va_list ap) {
    nproblems++;
    if (k == Kind::SEVERE)
        nsevere++;
    if (problems.size() >= FSCK_MAX_LINES)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    problems.push_back(Problem{w, id, buf, k});
}

void Checker::report(Where w, int64_t id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(Kind::SEVERE, w, id, fmt, ap);
    va_end(ap);
}

void Checker::report_leak(Where w, int64_t id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(Kind::LEAK, w, id, fmt, ap);
    va_end(ap);
}

void Checker::note(Where w, int64_t id, const char *fmt, ...) {
    if (problems.size() >= FSCK_MAX_LINES)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    problems.push_back(Problem{w, id, std::string(buf) + " not shown", Kind::NOTE});
}

void Checker::vreport_inode(Kind k, uint64_t ino, const char *fmt, va_list ap) {
    if (ino != cap_ino) {
        cap_ino = ino;
        per_inode = 0;
    }
    per_inode++;
    if (per_inode > FSCK_MAX_PER_INODE) {
        nproblems++;
        if (k == Kind::SEVERE)
            nsevere++;
        if (per_inode == FSCK_MAX_PER_INODE + 1)
            problems.push_back(Problem{Where::INODE, (int64_t)ino, "further problems of this inode not shown",
                                       Kind::NOTE});
        return;
    }
    vreport(k, Where::INODE, (int64_t)ino, fmt, ap);
}

void Checker::report_inode(uint64_t ino, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport_inode(Kind::SEVERE, ino, fmt, ap);
    va_end(ap);
}

void Checker::report_inode_leak(uint64_t ino, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport_inode(Kind::LEAK, ino, fmt, ap);
    va_end(ap);
}

// One "tarvik-fsck: " line.
static void own_line(const char *fmt, va_list ap) {
    printf("tarvik-fsck: ");
    vprintf(fmt, ap);
    printf("\n");
}

void Checker::progress(const char *fmt, ...) {
    if (!verbose)
        return;
    va_list ap;
    va_start(ap, fmt);
    own_line(fmt, ap);
    va_end(ap);
}

void Checker::meter(int pass, const char *phase, uint64_t done, uint64_t total) {
    if ((meter_fd < 0 && !meter_tty) || total == 0)
        return;
    const int permille = (int)(std::min(done, total) * 1000 / total);
    if (permille == meter_last)
        return;
    meter_last = permille;
    if (!meter_tty) {
        // A front end that went away gets no more lines; the run goes on.
        if (dprintf(meter_fd, "%d %" PRIu64 " %" PRIu64 " %s\n", pass, done, total, image) < 0)
            meter_fd = -1;
        return;
    }
    char line[160];
    int n = snprintf(line, sizeof line, "\r%s: pass %d (%s): %5.1f%%", image, pass, phase, permille / 10.0);
    n = std::clamp(n, 0, (int)sizeof line - 1);
    fwrite(line, 1, (size_t)n, stdout);
    for (int i = n - 1; i < meter_width; i++)
        fputc(' ', stdout);
    meter_width = std::max(meter_width, n - 1);
    fflush(stdout);
}

void Checker::meter_end() {
    if (meter_tty && meter_width > 0) {
        printf("\r%*s\r", meter_width, "");
        fflush(stdout);
    }
    meter_last = -1;
    meter_width = 0;
}

void Checker::state(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    own_line(fmt, ap);
    va_end(ap);
}

std::string Checker::path_of(uint64_t ino) const {
    if (ino == ROOTINO)
        return "/";
    // The names from the inode up to the root, joined the other way round.
    std::vector<std::string_view> parts;
    std::unordered_set<uint64_t> seen;
    bool whole = true;
    uint64_t cur = ino;
    while (cur != ROOTINO) {
        uint32_t parent;
        std::string_view name;
        if (!names.find((uint32_t)cur, &parent, &name) || !seen.insert(cur).second || seen.size() > 4096) {
            whole = false;
            break;
        }
        parts.push_back(name);
        cur = parent;
    }
    std::string path = whole ? "" : "?";
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        path.push_back('/');
        path.append(it->data(), it->size());
    }
    return path;
}

void NameTable::reset(uint64_t ninodes, uint64_t expected) {
    recs_.clear();
    recs_.shrink_to_fit();
    // Each inode in use has one name at most: no copy as the table fills.
    recs_.reserve((size_t)std::min<uint64_t>(expected, ninodes));
    chunks_.clear();
    used_ = 0;
    named_.assign((size_t)((ninodes + 63) / 64), 0);
    sorted_ = true;
    looked_up_ = false;
}

bool NameTable::store(std::string_view name, uint32_t *off) {
    constexpr size_t chunk = (size_t)1 << CHUNK_SHIFT;
    // Past what 32-bit offsets reach no more names are kept: those inodes'
    // paths show as "?".
    if (name.size() > 255)
        return false;
    if (chunks_.empty() || used_ + 1 + name.size() > chunk) {
        if (chunks_.size() >= ((size_t)1 << (32 - CHUNK_SHIFT)))
            return false;
        chunks_.push_back(std::make_unique<char[]>(chunk));
        used_ = 0;
    }
    char *p = chunks_.back().get() + used_;
    p[0] = (char)(uint8_t)name.size();
    memcpy(p + 1, name.data(), name.size());
    *off = (uint32_t)((chunks_.size() - 1) << CHUNK_SHIFT | used_);
    used_ += 1 + name.size();
    return true;
}

void NameTable::add_first(uint32_t ino, uint32_t parent, std::string_view name) {
    if ((size_t)(ino >> 6) >= named_.size())
        return;
    uint64_t &word = named_[ino >> 6];
    uint64_t bit = (uint64_t)1 << (ino & 63);
    uint32_t off;
    if ((word & bit) || !store(name, &off))
        return;
    word |= bit;
    if (!recs_.empty() && recs_.back().ino > ino) {
        // A name added after the lookups began (a repair's) goes in its
        // place: the table is not sorted again for it.
        if (sorted_ && looked_up_) {
            auto at = std::lower_bound(recs_.begin(), recs_.end(), ino,
                                       [](const Rec &r, uint32_t i) { return r.ino < i; });
            recs_.insert(at, Rec{ino, parent, off});
            return;
        }
        sorted_ = false;
    }
    recs_.push_back(Rec{ino, parent, off});
}

void NameTable::set(uint32_t ino, uint32_t parent, std::string_view name) {
    if ((size_t)(ino >> 6) >= named_.size())
        return;
    const uint64_t bit = (uint64_t)1 << (ino & 63);
    if (named_[ino >> 6] & bit) {
        uint32_t off;
        if (!store(name, &off))
            return;
        for (Rec &r : recs_)
            if (r.ino == ino)
                r = Rec{ino, parent, off};
        return;
    }
    add_first(ino, parent, name);
}

bool NameTable::find(uint32_t ino, uint32_t *parent, std::string_view *name) const {
    looked_up_ = true;
    if (!sorted_) {
        std::sort(recs_.begin(), recs_.end(), [](const Rec &a, const Rec &b) { return a.ino < b.ino; });
        sorted_ = true;
    }
    auto it = std::lower_bound(recs_.begin(), recs_.end(), ino, [](const Rec &r, uint32_t i) { return r.ino < i; });
    if (it == recs_.end() || it->ino != ino)
        return false;
    const char *p = chunks_[it->off >> CHUNK_SHIFT].get() + (it->off & (((uint32_t)1 << CHUNK_SHIFT) - 1));
    *parent = it->parent;
    *name = std::string_view(p + 1, (size_t)(uint8_t)p[0]);
    return true;
}

uint32_t Checker::tail_owner(int64_t frag) const {
    if (!tails_sorted) {
        // Appended in inode order, which is mostly fragment order too.
        if (!std::is_sorted(tails.begin(), tails.end(), [](const Tail &a, const Tail &b) { return a.frag < b.frag; }))
            std::sort(tails.begin(), tails.end(), [](const Tail &a, const Tail &b) { return a.frag < b.frag; });
        tails_sorted = true;
    }
    auto it = std::lower_bound(tails.begin(), tails.end(), frag, [](const Tail &t, int64_t v) { return t.frag < v; });
    return it != tails.end() && it->frag == frag ? it->ino : 0;
}

void fsck_print_problems(const Checker &ck) {
    for (const Problem &p : ck.problems) {
        if (p.kind == Kind::LEAK)
            printf("leak: ");
        switch (p.where) {
        case Where::SUPERBLOCK: printf("superblock: %s\n", p.text.c_str()); break;
        case Where::SUMMARY: printf("summary area: %s\n", p.text.c_str()); break;
        case Where::GROUP: printf("group %" PRId64 ": %s\n", p.id, p.text.c_str()); break;
        case Where::INODE: {
            std::string path = ck.path_of((uint64_t)p.id);
            if (path[0] == '?' && path.size() == 1)
                printf("inode %" PRId64 ": %s\n", p.id, p.text.c_str());
            else
                printf("inode %" PRId64 " (%s): %s\n", p.id, path.c_str(), p.text.c_str());
            break;
        }
        }
    }
    if (ck.nproblems > ck.problems.size())
        printf("... %" PRIu64 " more problems not shown\n", ck.nproblems - (uint64_t)ck.problems.size());
}

}  // namespace fsck
