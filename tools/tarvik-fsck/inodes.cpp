// tarvik-fsck inode pass: one read of each group's inode table; every inode in
// use is checked and the fragments its block map holds are claimed in the
// ownership bitmap. The same walk, replayed, names the owners of fragments
// that turned out to be claimed twice or marked free.
#include "fsck.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstring>
#include <set>
#include <tuple>

namespace fsck {

namespace {

// Claims on fragments claimed before that are settled on evidence; past
// this many the later claimant is cut where the shared run begins.
constexpr size_t MAX_SETTLED = 4096;

enum class Claim { OK, DUP, BAD };

// State of the walk over one inode's block map.
struct Walk {
    Checker &ck;
    uint64_t ino;
    uint64_t size;
    int64_t lastlbn;         // last logical block holding file bytes, -1 when empty
    int64_t held = 0;        // fragments the inode holds
    uint64_t held_end = 0;   // end of the last data block or fragment it holds (bytes)
    bool evidence = false;   // its own fields show damage (InodeTable::SUSPECT)
    DirInfo *dir = nullptr;  // filled for directories in the checking pass
    uint8_t *bufs[NIADDR];   // one indirect buffer per level
};

const char *kind_name(RunKind k) {
    switch (k) {
    case RunKind::DATA: return "block";
    case RunKind::INDIR: return "indirect block";
    case RunKind::EXT: return "extended-attribute block";
    }
    return "block";
}

// Where a block pointer lies: in the inode (at 0; index into di_db, then
// di_ib) or at entry `index` of the indirect block at fragment `at`.
struct PtrAt {
    int64_t at;
    int index;
};

// The repair of a claim that failed: an unusable pointer is cleared. A
// run someone claimed first is settled once every claim is known
// (fsck_find_owners); when too many are left to settle, the file ends
// where the run begins. The attribute area has no logical order: it goes
// whole.
void claim_fix(Walk &w, Claim st, RunKind kind, int64_t addr, int nfrags, uint64_t lbn, PtrAt loc) {
    Checker &ck = w.ck;
    if (st == Claim::BAD)
        w.evidence = true;
    if (kind == RunKind::EXT) {
        ck.fix(FixKind::CLEAR_EXT, 1, (uint32_t)w.ino);
        return;
    }
    if (st == Claim::BAD) {
        ck.fix(FixKind::CLEAR_PTR, 1, (uint32_t)w.ino, 0, loc.at, loc.index);
        return;
    }
    if (!ck.attributing && ck.dup_claims.size() < MAX_SETTLED) {
        ck.dup_claims.push_back(Checker::RunClaim{(uint32_t)w.ino, kind, addr, nfrags, lbn, loc.at, loc.index});
        return;
    }
    ck.fix(FixKind::TRUNCATE, 1, (uint32_t)w.ino, (int64_t)lbn, addr);
}

// Whether the run [addr, addr + nfrags) holds a fragment claimed twice
// (ck.dups is sorted by then).
bool overlaps_dup(const Checker &ck, int64_t addr, int nfrags) {
    auto it = std::lower_bound(ck.dups.begin(), ck.dups.end(), addr);
    return it != ck.dups.end() && *it < addr + nfrags;
}

// Claim the run [addr, addr + nfrags) for the walk's inode. `whole` runs must
// be block-aligned; others must stay inside one block.
Claim claim_run(Walk &w, int64_t addr, int nfrags, RunKind kind, uint64_t lbn, bool whole);
Claim claim(Walk &w, int64_t addr, int nfrags, RunKind kind, uint64_t lbn, bool whole, PtrAt loc) {
    Checker &ck = w.ck;
    Claim st = claim_run(w, addr, nfrags, kind, lbn, whole);
    if (st != Claim::OK)
        claim_fix(w, st, kind, addr, nfrags, lbn, loc);
    if (st != Claim::BAD && kind == RunKind::DATA)
        w.held_end = std::max(w.held_end, lbn * (uint64_t)ck.f->fs_bsize + (uint64_t)nfrags * (uint64_t)ck.f->fs_fsize);
    if (ck.attributing && st != Claim::BAD && ck.dup_runs.size() < MAX_SETTLED && overlaps_dup(ck, addr, nfrags))
        ck.dup_runs.push_back(Checker::RunClaim{(uint32_t)w.ino, kind, addr, nfrags, lbn, loc.at, loc.index});
    return st;
}

Claim claim_run(Walk &w, int64_t addr, int nfrags, RunKind kind, uint64_t lbn, bool whole) {
    Checker &ck = w.ck;
    const fs *f = ck.f;
    bool rep = !ck.attributing;
    // Made only for a line.
    char where_buf[64];
    auto where = [&]() {
        snprintf(where_buf, sizeof where_buf, "%s %" PRIu64,
                 kind == RunKind::EXT ? "extended-attribute block" : "logical block", lbn);
        return where_buf;
    };
    if (addr < 0 || addr >= ck.fsize_frags || nfrags > ck.fsize_frags - addr) {
        if (rep)
            ck.report_inode(w.ino, "%s at fragment %" PRId64 " (%s) lies outside the filesystem (%" PRId64
                            " fragments)", kind_name(kind), addr, where(), ck.fsize_frags);
        return Claim::BAD;
    }
    if (whole && addr % f->fs_frag != 0) {
        if (rep)
            ck.report_inode(w.ino, "%s at fragment %" PRId64 " (%s) is not block-aligned", kind_name(kind), addr,
                            where());
        return Claim::BAD;
    }
    if (!whole && addr % f->fs_frag + nfrags > f->fs_frag) {
        if (rep)
            ck.report_inode(w.ino, "%s at fragment %" PRId64 " (%s) of %d fragments crosses a block boundary",
                            kind_name(kind), addr, where(), nfrags);
        return Claim::BAD;
    }
    for (int i = 0; i < nfrags; i++) {
        int64_t g;
        const char *m = ck.meta_kind(addr + i, &g, rep);
        if (m != nullptr) {
            if (rep)
                ck.report_inode(w.ino, "%s at fragment %" PRId64 " (%s) lies in %s", kind_name(kind), addr, where(),
                                m);
            return Claim::BAD;
        }
    }
    Claim st = Claim::OK;
    for (int i = 0; i < nfrags; i++) {
        int64_t fr = addr + i;
        uint64_t &word = ck.claimed[(uint64_t)fr >> 6];
        uint64_t bit = (uint64_t)1 << (fr & 63);
        if (ck.attributing) {
            auto it = ck.owners.find(fr);
            if (it != ck.owners.end() && it->second.size() < 8)
                it->second.push_back((uint32_t)w.ino);
        }
        if (word & bit) {
            st = Claim::DUP;
            if (!ck.attributing && ck.dups.size() < 100000)
                ck.dups.push_back(fr);
        } else {
            word |= bit;
            if (!ck.attributing)
                ck.claimed_frags++;
        }
    }
    w.held += nfrags;
    return st;
}

void past_eof(Walk &w, int64_t addr, uint64_t lbn) {
    w.evidence = true;
    if (!w.ck.attributing)
        w.ck.report_inode(w.ino, "block at fragment %" PRId64 " is mapped at logical block %" PRIu64
                          ", past the end of the file (size %" PRIu64 ")", addr, lbn, w.size);
}

uint64_t ipow(uint64_t n, int e) {
    uint64_t r = 1;
    while (e-- > 0)
        r *= n;
    return r;
}

void record_dir_block(Walk &w, uint64_t lbn, int64_t addr, int32_t nbytes, Claim st) {
    if (w.dir == nullptr || (int64_t)lbn > w.lastlbn)
        return;
    // An unusable address is kept as 0: the walk reports the block.
    if (st == Claim::BAD)
        addr = 0;
    w.dir->blocks.push_back(DirBlock{lbn, addr, nbytes});
}

// One indirect block of `level` (1 single, 2 double, 3 triple) whose first
// entry maps logical block `first`; `loc` is where its pointer lies.
void walk_indirect(Walk &w, int level, int64_t addr, uint64_t first, PtrAt loc) {
    Checker &ck = w.ck;
    const fs *f = ck.f;
    Claim st = claim(w, addr, f->fs_frag, RunKind::INDIR, first, true, loc);
    if ((int64_t)first > w.lastlbn && !ck.attributing)
        ck.report_inode(w.ino, "indirect block (level %d) at fragment %" PRId64 " maps only blocks past the end of "
                        "the file (size %" PRIu64 ")", level, addr, w.size);
    // A block also claimed elsewhere is not followed: its entries are someone
    // else's (or garbage), and not following it bounds the walk by the size of
    // the filesystem even when indirect blocks point at each other.
    if (st != Claim::OK)
        return;
    uint8_t *buf = w.bufs[level - 1];
    // An indirect block that cannot be read maps nothing that can be
    // found: the file ends where it begins.
    if (!ck.read_frags(addr, buf, (size_t)f->fs_bsize)) {
        w.evidence = true;
        if (!ck.attributing) {
            ck.report_inode(w.ino, "cannot read indirect block at fragment %" PRId64 " (logical block %" PRIu64 " on)",
                            addr, first);
            ck.fix(FixKind::CUT_UNREAD, 1, (uint32_t)w.ino, (int64_t)first, addr);
        }
        return;
    }
    // A block most of whose entries are no block address is no indirect
    // block (the pointer to it is the damage: it may be another file's
    // data). It is not followed, and nothing is written into it: the
    // pointer to it goes.
    int64_t nonzero = 0, bad = 0;
    for (int i = 0; i < f->fs_nindir; i++) {
        int64_t e = ufs_indir_get(ck.disk.get(), buf, i), grp;
        if (e == 0)
            continue;
        nonzero++;
        bad += e < 0 || e >= ck.fsize_frags || e % f->fs_frag != 0 || ck.meta_kind(e, &grp, false) != nullptr;
    }
    if (bad > 8 || bad * 2 > nonzero) {
        w.evidence = true;
        if (!ck.attributing) {
            ck.report_inode(w.ino, "indirect block (level %d) at fragment %" PRId64 ": %" PRId64 " of its %" PRId64
                            " entries are no block addresses: it is no indirect block", level, addr, bad, nonzero);
            ck.fix(FixKind::CLEAR_PTR, 1, (uint32_t)w.ino, 0, loc.at, loc.index);
        }
        return;
    }
    uint64_t span = ipow((uint64_t)f->fs_nindir, level - 1);
    bool any = false;
    for (int i = 0; i < f->fs_nindir; i++) {
        int64_t e = ufs_indir_get(ck.disk.get(), buf, i);
        if (e == 0)
            continue;
        any = true;
        uint64_t lbn = first + (uint64_t)i * span;
        if (level > 1) {
            walk_indirect(w, level - 1, e, lbn, PtrAt{addr, i});
            continue;
        }
        if ((int64_t)lbn > w.lastlbn)
            past_eof(w, e, lbn);
        Claim c = claim(w, e, f->fs_frag, RunKind::DATA, lbn, true, PtrAt{addr, i});
        if (c == Claim::OK && (int64_t)lbn > w.lastlbn)
            ck.fix(FixKind::SET_SIZE, 1, (uint32_t)w.ino, (int64_t)(lbn + 1) * f->fs_bsize);
        record_dir_block(w, lbn, e, f->fs_bsize, c);
    }
    // An indirect block past the end that maps nothing holds nothing.
    if (!any && (int64_t)first > w.lastlbn)
        ck.fix(FixKind::CLEAR_PTR, 1, (uint32_t)w.ino, 0, loc.at, loc.index);
}

// The block map of a regular file, directory or slow symbolic link.
void walk_map(Walk &w, const ufs2_dinode &v) {
    Checker &ck = w.ck;
    const fs *f = ck.f;
    int64_t bs = f->fs_bsize;
    bool small = v.di_size < (uint64_t)NDADDR * (uint64_t)bs;
    for (int b = 0; b < NDADDR; b++) {
        int64_t e = v.di_db[b];
        if (e == 0)
            continue;
        int nfr = f->fs_frag;
        if (b == w.lastlbn && small)
            nfr = (int)(fragroundup(f, (int64_t)v.di_size - b * bs) / f->fs_fsize);
        bool whole = nfr == f->fs_frag;
        if (b > w.lastlbn) {
            past_eof(w, e, (uint64_t)b);
            // Unknown extent: count what the block can hold from there.
            if (e % f->fs_frag != 0)
                nfr = f->fs_frag - (int)(e % f->fs_frag);
            whole = nfr == f->fs_frag;
        }
        Claim st = claim(w, e, nfr, RunKind::DATA, (uint64_t)b, whole, PtrAt{0, b});
        if (st != Claim::BAD && nfr < f->fs_frag && b <= w.lastlbn && !ck.attributing)
            ck.tails.push_back(Checker::Tail{e + nfr, (uint32_t)w.ino});
        // A size too small for the blocks the file holds grows to hold them.
        if (st == Claim::OK && b > w.lastlbn)
            ck.fix(FixKind::SET_SIZE, 1, (uint32_t)w.ino, (int64_t)b * bs + (int64_t)nfr * f->fs_fsize);
        record_dir_block(w, (uint64_t)b, e, nfr * f->fs_fsize, st);
    }
    uint64_t first = NDADDR;
    for (int level = 1; level <= NIADDR; level++) {
        if (v.di_ib[level - 1] != 0)
            walk_indirect(w, level, v.di_ib[level - 1], first, PtrAt{0, NDADDR + level - 1});
        first += ipow((uint64_t)f->fs_nindir, level);
    }
}

// The records of an extended-attribute area whose blocks are in place:
// lengths within the area, names present, namespaces known.
void check_ext_records(Walk &w, const ufs2_dinode &v, int64_t extsize) {
    Checker &ck = w.ck;
    const fs *f = ck.f;
    const int64_t bs = f->fs_bsize;
    AlignedBuf area((size_t)(2 * bs));
    for (int b = 0; b * bs < extsize; b++) {
        const int64_t e = v.di_extb[b];
        const int64_t bytes = std::min<int64_t>(bs, fragroundup(f, extsize - b * bs));
        if (e <= 0 || e + bytes / f->fs_fsize > f->fs_size || !ck.read_frags(e, area.data() + b * bs, (size_t)bytes))
            return;  // reported with the block's claim
    }
    std::vector<ufs_extattr> records;
    std::string why;
    if (!ufs_extattr_parse(area.data(), (size_t)extsize, ck.disk->d_is_BE != 0, &records, &why))
        ck.report_inode(w.ino, "extended-attribute area is damaged: %s", why.c_str());
}

// Extended-attribute blocks of a UFS2 inode: up to two blocks holding
// di_extsize bytes, the last one only the fragments they need.
void walk_ext(Walk &w, const ufs2_dinode &v) {
    Checker &ck = w.ck;
    const fs *f = ck.f;
    int64_t bs = f->fs_bsize;
    bool rep = !ck.attributing;
    if (v.di_extsize < 0 || v.di_extsize > 2 * bs) {
        if (rep)
            ck.report_inode(w.ino, "di_extsize %d is outside 0 .. %" PRId64, v.di_extsize, 2 * bs);
        ck.fix(FixKind::CLEAR_EXT, 1, (uint32_t)w.ino);
    }
    int64_t extsize = std::clamp<int64_t>(v.di_extsize, 0, 2 * bs);
    for (int b = 0; b < 2; b++) {
        int64_t e = v.di_extb[b];
        if (e == 0) {
            if (extsize > b * bs && rep) {
                ck.report_inode(w.ino, "extended-attribute block %d holding bytes of the %" PRId64
                                " bytes of attributes is not allocated", b, extsize);
                ck.fix(FixKind::CLEAR_EXT, 1, (uint32_t)w.ino);
            }
            continue;
        }
        int nfr = f->fs_frag;
        if (extsize < (b + 1) * bs && extsize > b * bs)
            nfr = (int)(fragroundup(f, extsize - b * bs) / f->fs_fsize);
        if (extsize <= b * bs && rep) {
            ck.report_inode(w.ino, "extended-attribute block %d at fragment %" PRId64 " lies past the %" PRId64
                            " bytes of attributes", b, e, extsize);
            ck.fix(FixKind::CLEAR_EXT, 1, (uint32_t)w.ino);
        }
        claim(w, e, nfr, RunKind::EXT, (uint64_t)b, nfr == f->fs_frag, PtrAt{0, 0});
    }
    if (rep && extsize > 0 && extsize == v.di_extsize)
        check_ext_records(w, v, extsize);
}

bool all_zero(const int64_t *p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// A free inode keeps no block pointers and no size: a BSD checker reports
// anything else as a partially allocated inode.
void check_free_inode(Checker &ck, uint64_t ino, const ufs2_dinode &v) {
    if (ino < ROOTINO)
        return;
    const bool ptrs_zero = all_zero(v.di_db, NDADDR) && all_zero(v.di_ib, NIADDR);
    if (ptrs_zero && v.di_size == 0)
        return;
    ck.report_inode(ino, "free inode (mode 0) is not cleared: size %" PRIu64 ", block pointers %s", v.di_size,
                    ptrs_zero ? "zero" : "not zero");
    ck.fix(FixKind::ZERO_INODE, 1, (uint32_t)ino);
}

// The inode's check-hash, over the slot as it lies on the device.
void check_inode_hash(Checker &ck, uint64_t ino, const uint8_t *raw) {
    if (ck.ufs1 || ufs_inode_ckhash_ok(ck.disk.get(), raw))
        return;
    const uint32_t stored = ufs_ckhash_stored(ck.disk.get(), raw, DI_CKHASH_OFF);
    const uint32_t want = ufs_ckhash_compute(raw, DI_CKHASH_OFF, sizeof(ufs2_dinode));
    ck.report_inode(ino, "inode check-hash is %#x, the inode's contents give %#x", stored, want);
    ck.fix(FixKind::RESTAMP, 1, (uint32_t)ino);
}

// An inode in use entered in the table and counted; its hash, type and
// number checked.
void note_inode_in_use(Checker &ck, uint64_t ino, const uint8_t *raw, const ufs2_dinode &v, unsigned type) {
    ck.inodes_used++;
    InodeTable::Facts &fa = ck.itab.add(ino);
    fa.type = fsck_known_type(type) ? (uint8_t)type : FT_BAD;
    fa.nlink = v.di_nlink;
    // Cleared again by check_block_count if the walk finds fragments it holds.
    if (v.di_size == 0 && v.di_blocks == 0)
        fa.flags |= InodeTable::EMPTY;
    check_inode_hash(ck, ino, raw);
    if (!fsck_known_type(type)) {
        ck.report_inode(ino, "unknown file type %#o in mode %#o", type << 12, v.di_mode);
        ck.fix(FixKind::CLEAR_INODE, 1, (uint32_t)ino);
    }
    if (ino < ROOTINO) {
        ck.report_inode(ino, "reserved inode is in use (mode %#o)", v.di_mode);
        ck.fix(FixKind::CLEAR_INODE, 1, (uint32_t)ino);
    }
    if (type == FT_DIR) {
        ck.dirs_used++;
        ck.groups[ino / (uint64_t)ck.f->fs_ipg].ndir++;
    }
}

// A link shorter than fs_maxsymlinklen keeps its target in the block
// pointer area (which then holds no addresses); without in-inode links
// (fs_maxsymlinklen 0) a link holding no blocks is read the same way.
bool short_link(const fs *f, const ufs2_dinode &v, unsigned type) {
    return type == FT_LNK && (f->fs_maxsymlinklen > 0 ? v.di_size < (uint64_t)f->fs_maxsymlinklen : v.di_blocks == 0);
}

// A link's target: present, and where its kind of link keeps it.
void check_link_target(Checker &ck, uint64_t ino, const ufs2_dinode &v, bool fast_link) {
    if (fast_link && v.di_size == 0) {
        ck.report_inode(ino, "symbolic link with an empty target");
        ck.fix(FixKind::CLEAR_INODE, 1, (uint32_t)ino);
    } else if (!fast_link && v.di_db[0] == 0) {
        ck.report_inode(ino, "symbolic link of %" PRIu64 " bytes has no block for its target", v.di_size);
        ck.fix(FixKind::CLEAR_INODE, 1, (uint32_t)ino);
    }
}

// Device numbers live in di_db[0]; nothing else of a device, FIFO or
// socket may be set.
void check_special(Checker &ck, uint64_t ino, const ufs2_dinode &v, unsigned type, Walk &w) {
    const bool rep = !ck.attributing;
    const int from = (type == FT_CHR || type == FT_BLK) ? 1 : 0;
    for (int i = from; rep && i < NDADDR + NIADDR; i++) {
        int64_t e = i < NDADDR ? v.di_db[i] : v.di_ib[i - NDADDR];
        if (e == 0)
            continue;
        ck.report_inode(ino, "%s has block pointers: %s[%d] is %#" PRIx64 "%s", fsck_type_name(type),
                        i < NDADDR ? "di_db" : "di_ib", i < NDADDR ? i : i - NDADDR, (uint64_t)e,
                        from ? " (a device keeps its number in di_db[0] alone)" : "");
        ck.fix(FixKind::CLEAR_DEV, 1, (uint32_t)ino, from);
        break;
    }
    // Their attribute area (UFS2: an ACL they took from their directory)
    // is the only space they may hold.
    w.held_end = 0;
    w.evidence = false;
    if (!ck.ufs1 && (v.di_extsize != 0 || v.di_extb[0] != 0 || v.di_extb[1] != 0))
        walk_ext(w, v);
    if (!rep)
        return;
    const uint64_t want = (uint64_t)w.held * (uint64_t)(ck.f->fs_fsize / 512);
    if (v.di_blocks != want && want == 0) {
        ck.report_inode(ino, "%s holds %" PRIu64 " sectors", fsck_type_name(type), (uint64_t)v.di_blocks);
        ck.fix(FixKind::CLEAR_DEV, 1, (uint32_t)ino, from);
    } else if (v.di_blocks != want) {
        ck.report_inode(ino, "di_blocks is %" PRIu64 " sectors, but the %s's attribute area holds %" PRIu64,
                        (uint64_t)v.di_blocks, fsck_type_name(type), want);
        ck.fix(FixKind::SET_BLOCKS, 1, (uint32_t)ino, (int64_t)want);
    }
    if (w.held > 0)
        if (InodeTable::Facts *fa = ck.itab.get(ino))
            fa->flags &= (uint8_t)~InodeTable::EMPTY;
}

// A directory's record for the later passes, and its size: "." and ".."
// need one, and it is whole directory chunks.
DirInfo &check_dir_inode(Checker &ck, uint64_t ino, const ufs2_dinode &v) {
    DirInfo &d = ck.dirs[(uint32_t)ino];
    d.size = v.di_size;
    if (v.di_size == 0) {
        ck.report_inode(ino, "directory is empty (size 0): it has no \".\" and \"..\"");
        ck.fix(FixKind::CLEAR_INODE, 1, (uint32_t)ino);
    } else if (v.di_size % DIRBLKSIZ != 0) {
        ck.report_inode(ino, "directory size %" PRIu64 " is not a multiple of %d", v.di_size, DIRBLKSIZ);
        ck.fix(FixKind::SET_SIZE, 1, (uint32_t)ino, (int64_t)(v.di_size + DIRBLKSIZ - 1) / DIRBLKSIZ * DIRBLKSIZ);
    }
    return d;
}

// The largest size a file of this filesystem can have: what the block map
// addresses, and fs_maxfilesize where the superblock sets it.
uint64_t largest_file(const fs *f) {
    const uint64_t n = (uint64_t)f->fs_nindir, bs = (uint64_t)f->fs_bsize;
    const uint64_t maxblocks = NDADDR + n + n * n + n * n * n;
    uint64_t maxsize = maxblocks > UINT64_MAX / bs ? UINT64_MAX : maxblocks * bs;
    if (f->fs_maxfilesize != 0)
        maxsize = std::min<uint64_t>(maxsize, f->fs_maxfilesize);
    return maxsize;
}

// The bytes of a short link's pointer area past its target are zero: BSD
// checkers take anything else for an inode of unknown type. `raw` is the
// slot as it lies on the device (the target's bytes are never turned).
void check_link_area(Checker &ck, uint64_t ino, const uint8_t *raw, const ufs2_dinode &v) {
    const size_t area = (NDADDR + NIADDR) * (ck.ufs1 ? 4 : 8);
    const uint8_t *p = raw + (ck.ufs1 ? offsetof(ufs1_dinode, di_db) : offsetof(ufs2_dinode, di_db));
    size_t from = (size_t)std::min<uint64_t>(v.di_size, area);
    size_t junk = 0;
    for (size_t i = from; i < area; i++)
        junk += p[i] != 0;
    if (junk > 0 && v.di_blocks == 0) {
        ck.report_inode(ino, "short symbolic link of %" PRIu64 " bytes: %zu bytes of its pointer area past the "
                        "target are not zero", v.di_size, junk);
        ck.fix(FixKind::ZERO_LINK, 1, (uint32_t)ino, (int64_t)from);
    }
}

// di_blocks against the fragments the walk found held; the inode's own
// evidence of damage recorded for settle_shared.
void check_block_count(Checker &ck, uint64_t ino, const ufs2_dinode &v, Walk &w, bool fast_link) {
    InodeTable::Facts &fa = *ck.itab.get(ino);
    if (w.held > 0)
        fa.flags &= (uint8_t)~InodeTable::EMPTY;
    uint64_t want = (uint64_t)w.held * (uint64_t)(ck.f->fs_fsize / 512);
    if (v.di_blocks != want)
        w.evidence = true;
    if (w.evidence)
        fa.flags |= InodeTable::SUSPECT;
    if (v.di_blocks != want) {
        ck.report_inode(ino, "di_blocks is %" PRIu64 " sectors, but the inode holds %" PRId64 " fragment%s (%" PRIu64
                        " sectors)%s", v.di_blocks, w.held, w.held == 1 ? "" : "s", want,
                        fast_link ? "; a link this short keeps its target in the inode" : "");
        ck.fix(FixKind::SET_BLOCKS, 1, (uint32_t)ino, (int64_t)want);
    }
}

// Checks and claims of one initialised inode slot. `raw` is the slot in the
// filesystem's byte order (for the check-hash and a short link's bytes),
// `v` its view. When the owners are looked up (ck.attributing) only the
// claims are made again.
void check_inode(Checker &ck, uint64_t ino, const uint8_t *raw, const ufs2_dinode &v, Walk &w) {
    const fs *f = ck.f;
    const bool rep = !ck.attributing;
    if (v.di_mode == 0) {
        if (rep)
            check_free_inode(ck, ino, v);
        return;
    }
    const unsigned type = v.di_mode >> 12;
    if (rep)
        note_inode_in_use(ck, ino, raw, v, type);
    // What an inode of unknown type holds cannot be told.
    if (!fsck_known_type(type))
        return;

    w.ino = ino;
    w.size = v.di_size;
    w.held = 0;
    w.dir = nullptr;
    w.lastlbn = v.di_size == 0 ? -1 : (int64_t)((v.di_size - 1) / (uint64_t)f->fs_bsize);

    const bool fast_link = short_link(f, v, type);
    const bool has_map = (type == FT_REG || type == FT_DIR || type == FT_LNK) && !fast_link;
    if (rep && type == FT_LNK)
        check_link_target(ck, ino, v, fast_link);
    if (type == FT_CHR || type == FT_BLK || type == FT_FIFO || type == FT_SOCK) {
        check_special(ck, ino, v, type, w);
        return;
    }
    if (type == FT_DIR && rep)
        w.dir = &check_dir_inode(ck, ino, v);
    w.held_end = 0;
    w.evidence = false;
    // A size no file of this filesystem can have comes from the data the
    // inode holds.
    bool too_big = false;
    if (has_map) {
        const uint64_t maxsize = largest_file(f);
        if (v.di_size > maxsize) {
            too_big = true;
            w.evidence = true;
            if (rep)
                ck.report_inode(ino, "size %" PRIu64 " is beyond the largest a file can have (%" PRIu64 " bytes)",
                                v.di_size, maxsize);
        }
        walk_map(w, v);
    }
    if (rep && too_big) {
        uint64_t end = w.held_end;
        if (type == FT_DIR)
            end = (end + DIRBLKSIZ - 1) / DIRBLKSIZ * DIRBLKSIZ;
        ck.fix(FixKind::CUT_SIZE, 1, (uint32_t)ino, (int64_t)end);
    }
    if (rep && fast_link)
        check_link_area(ck, ino, raw, v);
    if (!ck.ufs1 && (v.di_extsize != 0 || v.di_extb[0] != 0 || v.di_extb[1] != 0))
        walk_ext(w, v);
    if (rep)
        check_block_count(ck, ino, v, w, fast_link);
}

void scan(Checker &ck) {
    const fs *f = ck.f;
    int64_t bs = f->fs_bsize;
    AlignedBuf ind[NIADDR];
    for (auto &b : ind)
        b.resize((size_t)bs);
    Walk w{ck, 0, 0, -1, 0, 0, false, nullptr, {ind[0].data(), ind[1].data(), ind[2].data()}};
    // Read the table a few blocks at a time.
    const int64_t chunk_blocks = std::max<int64_t>(1, (1 << 20) / bs);
    AlignedBuf tab((size_t)(chunk_blocks * bs));
    uint64_t total = 0, done = 0;
    for (const Group &g : ck.groups)
        total += (uint64_t)std::max<int32_t>(g.inited, 0);
    for (int64_t c = 0; c < f->fs_ncg; c++) {
        Group &g = ck.groups[(size_t)c];
        int64_t ninos = g.inited;
        int64_t nblocks = ninos / f->fs_inopb;
        if (!ck.attributing)
            ck.progress("group %" PRId64 ": %" PRId64 " inodes", c, ninos);
        for (int64_t b0 = 0; b0 < nblocks; b0 += chunk_blocks) {
            int64_t nb = std::min(chunk_blocks, nblocks - b0);
            int64_t frag = g.start + f->fs_iblkno + b0 * f->fs_frag;
            // A run that cannot be read is read again block by block: only
            // the inodes of a block that cannot be read are unknown.
            std::vector<bool> bad((size_t)nb, false);
            if (!ck.read_frags(frag, tab.data(), (size_t)(nb * bs)))
                for (int64_t k = 0; k < nb; k++)
                    bad[(size_t)k] = !ck.read_frags(frag + k * f->fs_frag, tab.data() + k * bs, (size_t)bs);
            for (int64_t k = 0; k < nb && !ck.attributing; k++) {
                if (!bad[(size_t)k])
                    continue;
                uint64_t first = (uint64_t)c * (uint64_t)f->fs_ipg + (uint64_t)((b0 + k) * f->fs_inopb);
                ck.report(Where::GROUP, c, "cannot read the inode table at fragment %" PRId64 " (inodes %" PRIu64
                          "-%" PRIu64 "): %s", frag + k * f->fs_frag, first, first + (uint64_t)f->fs_inopb - 1,
                          ck.disk->d_error ? ck.disk->d_error : "read error");
                ck.unread_inodes.emplace_back(first, first + (uint64_t)f->fs_inopb);
            }
            int64_t count = nb * f->fs_inopb;
            if (!ck.attributing)
                ck.meter(1, "inodes", done += (uint64_t)count, total);
            for (int64_t i = 0; i < count; i++) {
                if (bad[(size_t)(i / f->fs_inopb)])
                    continue;
                uint64_t ino = (uint64_t)c * (uint64_t)f->fs_ipg + (uint64_t)(b0 * f->fs_inopb + i);
                uint8_t *raw = tab.data() + (size_t)i * (size_t)ck.inode_size;
                // The inode view, host order, UFS1 widened.
                alignas(8) uint8_t slot[sizeof(ufs2_dinode)];
                memcpy(slot, raw, (size_t)ck.inode_size);
                if (ck.disk->d_is_BE) {
                    if (ck.ufs1)
                        ufs1inoswapen(reinterpret_cast<ufs1_dinode *>(slot));
                    else
                        ufs2inoswapen(reinterpret_cast<ufs2_dinode *>(slot));
                }
                ufs2_dinode v;
                ufs_dinode_load(f, ck.ufs1 ? 1 : 2, slot, &v);
                check_inode(ck, ino, raw, v, w);
            }
        }
    }
}

// Runs claimed by more than one inode, settled on evidence. The inode
// whose own fields show damage loses the run (its pointer cleared) to one
// whose fields are sound. When the evidence does not tell them apart, the
// later claimant gets a copy of the run in new space, so that both keep
// their bytes; an indirect block, a run the same inode claims twice, or an
// attribute block cannot be shared out so: the later claimant ends where
// it begins, as it does when there is no room for the copy.
void settle_shared(Checker &ck) {
    using Key = std::tuple<uint32_t, int64_t, int, uint64_t>;
    auto key = [](const Checker::RunClaim &c) { return Key{c.ino, c.at, c.index, c.lbn}; };
    std::set<Key> later, dropped;
    for (const Checker::RunClaim &b : ck.dup_claims)
        later.insert(key(b));
    auto push = [&](FixKind k, const Checker::RunClaim &c, uint32_t other) {
        Fix x{k, 1, c.ino, c.at, c.index, other, c.nfrags};
        x.frag = c.addr;
        x.lbn = (int64_t)c.lbn;
        ck.fixes.push_back(x);
    };
    for (const Checker::RunClaim &b : ck.dup_claims) {
        std::vector<const Checker::RunClaim *> firsts;
        bool any = false, self = false, all_suspect = true;
        uint32_t sound = 0, other = 0;
        for (const Checker::RunClaim &o : ck.dup_runs) {
            if (o.addr >= b.addr + b.nfrags || b.addr >= o.addr + o.nfrags || key(o) == key(b))
                continue;
            any = true;
            self = self || o.ino == b.ino;
            if (other == 0)
                other = o.ino;
            if (!ck.itab.flag(o.ino, InodeTable::SUSPECT)) {
                all_suspect = false;
                sound = o.ino;
            }
            if (later.count(key(o)) == 0)
                firsts.push_back(&o);
        }
        if (b.kind == RunKind::EXT) {
            ck.fix(FixKind::CLEAR_EXT, 1, b.ino);
            continue;
        }
        if (!any || self) {
            ck.fix(FixKind::TRUNCATE, 1, b.ino, (int64_t)b.lbn, b.addr);
            continue;
        }
        const bool bsus = ck.itab.flag(b.ino, InodeTable::SUSPECT);
        if (bsus && !all_suspect) {
            push(FixKind::DROP_SHARED, b, sound);
            continue;
        }
        if (!bsus && all_suspect && !firsts.empty()) {
            for (const Checker::RunClaim *fc : firsts)
                if (dropped.insert(key(*fc)).second)
                    push(FixKind::DROP_SHARED, *fc, b.ino);
            continue;
        }
        if (b.kind == RunKind::DATA) {
            push(FixKind::COPY_SHARED, b, other);
            continue;
        }
        ck.fix(FixKind::TRUNCATE, 1, b.ino, (int64_t)b.lbn, b.addr);
    }
}

}  // namespace

void InodeTable::reset(uint64_t ninodes, uint64_t expected) {
    used_.assign((size_t)((ninodes + 63) / 64), 0);
    before_.assign(used_.size(), 0);
    filled_ = 0;
    facts_.clear();
    facts_.shrink_to_fit();
    facts_.reserve((size_t)std::min(expected, ninodes));
}

InodeTable::Facts &InodeTable::add(uint64_t ino) {
    const uint64_t w = ino >> 6, bit = (uint64_t)1 << (ino & 63);
    assert(w < used_.size());
    if (used_[w] & bit)
        return facts_[rank(ino)];
    if (w >= filled_ || (w + 1 == filled_ && (used_[w] & ~(bit - 1)) == 0)) {
        // Past the highest inode so far: the counts of the words up to
        // this one are what is in use now.
        while (filled_ <= w)
            before_[filled_++] = (uint32_t)facts_.size();
        used_[w] |= bit;
        facts_.emplace_back();
        return facts_.back();
    }
    // Below the highest: put in place, the counts after it raised.
    const uint64_t r = before_[w] + (uint64_t)__builtin_popcountll(used_[w] & (bit - 1));
    used_[w] |= bit;
    for (size_t k = (size_t)w + 1; k < filled_; k++)
        before_[k]++;
    return *facts_.insert(facts_.begin() + (ptrdiff_t)r, Facts{});
}

void fsck_scan_inodes(Checker &ck) {
    ck.progress("checking inodes and block maps");
    // Room at once for the inodes the summary counts in use (a hint: the
    // table grows past it, and a count beyond the table is cut to it).
    const int64_t nifree = ck.f->fs_cstotal.cs_nifree;
    const uint64_t expected = nifree >= 0 && (uint64_t)nifree < ck.ninodes ? ck.ninodes - (uint64_t)nifree : 0;
    ck.itab.reset(ck.ninodes, expected);
    ck.claimed.assign(((uint64_t)ck.fsize_frags + 63) / 64, 0);
    ck.tails.clear();
    ck.tails_sorted = false;
    ck.attributing = false;
    scan(ck);
    ck.meter_end();
    // Inodes read past a group's count of initialised ones (the inode map
    // marks them in use): the count stands unless one of them is in use.
    const fs *f = ck.f;
    for (int64_t c = 0; c < f->fs_ncg && !ck.ufs1; c++) {
        Group &g = ck.groups[(size_t)c];
        if (g.inited <= g.declared_inited)
            continue;
        int64_t last = -1;
        for (int64_t i = g.inited - 1; i >= g.declared_inited && last < 0; i--)
            if (ck.itab.type((uint64_t)c * (uint64_t)f->fs_ipg + (uint64_t)i) != 0)
                last = i;
        if (last < 0) {
            g.inited = g.declared_inited;
            continue;
        }
        g.inited = (int32_t)std::min<int64_t>(f->fs_ipg, (last / f->fs_inopb + 1) * f->fs_inopb);
        ck.report(Where::GROUP, c, "cg_initediblk counts %d initialised inodes, but inode %" PRId64 " is in use",
                  g.declared_inited, (int64_t)c * f->fs_ipg + last);
    }
}

void fsck_find_owners(Checker &ck) {
    if (ck.owners.empty()) {
        settle_shared(ck);
        return;
    }
    ck.progress("looking up the owners of %zu fragments", ck.owners.size());
    // Replay the claims from scratch so that every decision (which indirect
    // blocks are followed) is the one the checking pass made.
    std::vector<uint64_t> saved;
    saved.swap(ck.claimed);
    ck.claimed.assign(saved.size(), 0);
    ck.attributing = true;
    scan(ck);
    ck.attributing = false;
    ck.claimed.swap(saved);
    settle_shared(ck);
}

}  // namespace fsck
