// tarvik-fsck: the checker's shared state, the passes over the filesystem and
// the repairs. The passes only read; every write is a repair (repair.cpp),
// made through libufs and only when the run was asked to repair.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libufs.h"

namespace fsck {

// File type codes: the file-type bits of a mode shifted right by 12; the same
// values are the directory records' d_type.
constexpr uint8_t FT_FIFO = 1, FT_CHR = 2, FT_DIR = 4, FT_BLK = 6, FT_REG = 8, FT_LNK = 10, FT_SOCK = 12;
// itype value of an inode in use whose type is none of the above.
constexpr uint8_t FT_BAD = 0xff;
bool fsck_known_type(unsigned t);
const char *fsck_type_name(unsigned t);

// Bounded output: problems beyond these counts are counted, not printed.
constexpr size_t FSCK_MAX_LINES = 2000;
constexpr int FSCK_MAX_PER_INODE = 20;

// A buffer aligned for the disk layer (bread wants 64-byte alignment to avoid
// a bounce copy).
class AlignedBuf {
  public:
    AlignedBuf() = default;
    explicit AlignedBuf(size_t size) { resize(size); }
    AlignedBuf(const AlignedBuf &) = delete;
    AlignedBuf &operator=(const AlignedBuf &) = delete;
    ~AlignedBuf() { free(p_); }
    void resize(size_t size);
    uint8_t *data() const { return p_; }
    size_t size() const { return size_; }

  private:
    uint8_t *p_ = nullptr;
    size_t size_ = 0;
};

// Where a problem was found; inode problems get the path at print time.
enum class Where { SUPERBLOCK, SUMMARY, GROUP, INODE };

// What a line stands for. A LEAK is a problem of the class a BSD preen
// (fsck -p) repairs without asking: space or inodes marked in use that
// nothing holds, a link count above the entries naming the inode (which
// covers an unnamed inode of positive count), an unnamed inode holding no
// data, summary counts out of step with the maps. Every other problem is
// SEVERE. A NOTE is no problem: it stands for problems counted but left out.
enum class Kind { SEVERE, LEAK, NOTE };

struct Problem {
    Where where;
    int64_t id;  // group or inode number
    std::string text;
    Kind kind;
};

// What the inode pass learnt about one group.
struct Group {
    bool ok = false;            // the header could be used
    int64_t base = 0;           // first fragment of the group (c * fs_fpg)
    int64_t start = 0;          // cg_start: where the metadata stagger begins
    int64_t ndblk = 0;          // fragments of the group inside the filesystem
    int32_t inited = 0;         // inodes with valid contents (UFS2 lazy init)
    int32_t declared_inited = 0; // what the header says of them (sound, or made so)
    int64_t ndir = 0;           // directories found among its inodes
    bool imap_ok = false;       // the inode map lies inside the block
    bool fmap_ok = false;       // the free-fragment map lies inside the block
    bool clus_ok = false;       // the cluster map and table lie inside the block
    bool rebuild = false;       // the header is damaged past its counts: it is made again from the geometry
    bool unreadable = false;    // the group block could not be read (it is written whole)
    int64_t clus_bits = 0;      // bits of the cluster map area (past cg_nclusterblks they stay clear)
    std::vector<uint8_t> blk;   // the group block, header in host order
};

// A directory's data as the inode pass found it.
struct DirBlock {
    uint64_t lbn;
    int64_t addr;     // fragment address, 0 for a hole
    int32_t nbytes;   // bytes the block holds for this file size
};
struct DirInfo {
    uint64_t size = 0;
    int64_t dotdot_addr = 0, dotdot_off = 0;  // where the ".." record lies
    bool dotdot_free = false;                 // it names a free inode
    int64_t name_addr = 0, name_off = 0;      // where parent's entry naming it lies
    int64_t extra_addr = 0, extra_off = 0;    // where extra_parent's entry lies
    int32_t name_bytes = 0, extra_bytes = 0, dotdot_bytes = 0;  // bytes of those blocks
    std::vector<DirBlock> blocks;  // in logical order, mapped blocks only
    uint32_t parent = 0;           // the directory whose entry names it
    uint32_t dotdot = 0;           // what its ".." names
    uint32_t entries = 0;          // live entries other than "." and ".."
    uint32_t extra_parent = 0;     // the first directory naming it a second time
    std::string extra_name;        // that entry's name
    int extra_count = 0;           // entries naming it beyond the first
    bool walked = false;
};

// The first entry naming each inode, for the paths that problem lines show:
// 12 bytes a name plus its bytes in an arena of 1 MiB chunks (never copied
// as it grows), instead of a hash node and a string apiece. Looked up only
// when lines are printed, after the names are all in, so the records are
// kept in the order they come and sorted in place on the first lookup.
class NameTable {
  public:
    // Forgets every name; `ninodes` bounds the inode numbers added.
    void reset(uint64_t ninodes, uint64_t expected);
    // The name of `ino` unless it has one already.
    void add_first(uint32_t ino, uint32_t parent, std::string_view name);
    // The name of `ino`, replacing any it had.
    void set(uint32_t ino, uint32_t parent, std::string_view name);
    bool find(uint32_t ino, uint32_t *parent, std::string_view *name) const;

  private:
    static constexpr uint32_t CHUNK_SHIFT = 20;
    struct Rec {
        uint32_t ino, parent;
        uint32_t off;  // chunk << CHUNK_SHIFT | offset: a length byte, then the name
    };
    // Where `name` was stored; false when the arena is full.
    bool store(std::string_view name, uint32_t *off);
    mutable std::vector<Rec> recs_;  // one an inode at most
    mutable bool sorted_ = true;
    mutable bool looked_up_ = false;  // find has been called since the reset
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t used_ = 0;                // bytes used of the last chunk
    std::vector<uint64_t> named_;    // one bit an inode: it has a name
};

// What the check keeps of each inode in use: its type, link count, the
// entries naming it and two flags, 8 bytes an inode in use, found by rank
// over a bit map of the inodes in use (one bit an inode of the table, and
// for every 64 inodes a count of those in use before them): an inode not
// in use costs no more than its bits.
class InodeTable {
  public:
    static constexpr uint8_t EMPTY = 1;    // size 0, no sectors and no fragments held
    static constexpr uint8_t SUSPECT = 2;  // its own fields show damage: it loses a run it shares
    struct Facts {
        uint32_t refs = 0;  // directory entries naming the inode
        int16_t nlink = 0;
        uint8_t type = 0;   // the type code (FT_BAD when unknown); 0 once cleared by a repair
        uint8_t flags = 0;
    };
    static_assert(sizeof(Facts) == 8);

    // Forgets every inode; `ninodes` bounds the numbers, `expected` is how
    // many the table makes room for at once (a hint only).
    void reset(uint64_t ninodes, uint64_t expected);
    // The facts of `ino`, made in use (type 0 until set) when it was not.
    // Inodes added in rising order cost nothing more; one added below the
    // highest (a repair's new directory) is put in its place.
    Facts &add(uint64_t ino);
    Facts *get(uint64_t ino) {
        const uint64_t r = rank(ino);
        return r == NONE ? nullptr : &facts_[r];
    }
    const Facts *get(uint64_t ino) const {
        const uint64_t r = rank(ino);
        return r == NONE ? nullptr : &facts_[r];
    }
    // 0 for an inode not in use.
    uint8_t type(uint64_t ino) const {
        const Facts *f = get(ino);
        return f ? f->type : 0;
    }
    bool flag(uint64_t ino, uint8_t bit) const {
        const Facts *f = get(ino);
        return f != nullptr && (f->flags & bit) != 0;
    }
    // fn(ino, facts) for every inode in use, in rising order.
    template <class Fn> void each(Fn fn) const {
        uint64_t r = 0;
        for (size_t w = 0; w < used_.size(); w++)
            for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1)
                fn((uint64_t)w * 64 + (uint64_t)__builtin_ctzll(bits), facts_[r++]);
    }

  private:
    static constexpr uint64_t NONE = ~(uint64_t)0;
    uint64_t rank(uint64_t ino) const {
        const uint64_t w = ino >> 6;
        if (w >= used_.size())
            return NONE;
        const uint64_t bit = (uint64_t)1 << (ino & 63);
        if ((used_[w] & bit) == 0)
            return NONE;
        return before_[w] + (uint64_t)__builtin_popcountll(used_[w] & (bit - 1));
    }
    std::vector<uint64_t> used_;    // one bit an inode: in use
    std::vector<uint32_t> before_;  // inodes in use before each word of used_ (valid up to filled_)
    size_t filled_ = 0;             // words of before_ set so far
    std::vector<Facts> facts_;      // in inode order
};

// Visitor of the fragment runs an inode holds; see fsck_walk_inode.
enum class RunKind { DATA, INDIR, EXT };

// A repair the checking pass found for one of its problems, applied after
// the check when the run repairs. Passes, in the order the BSD checkers
// keep: 1 inodes and their block claims, 2 names and directory structure,
// 3 connectivity, 4 reference counts; maps and summaries (pass 5) are
// rebuilt from the check's findings, not from fixes.
enum class FixKind : uint8_t {
    CLEAR_INODE,  // free the inode (its entries go in pass 2, its space in pass 5)
    ZERO_INODE,   // a free inode left with pointers or a size: zero them
    CLEAR_PTR,    // zero one block pointer: in the inode (addr 0) or an indirect block
    TRUNCATE,     // drop logical blocks from `value` on, size cut there
    CLEAR_EXT,    // drop the extended-attribute area
    CLEAR_DEV,    // a device or FIFO: pointers other than its number, di_blocks
    SET_SIZE,     // di_size = value
    SET_BLOCKS,   // di_blocks = value
    RESTAMP,      // rewrite the inode so that its check-hash is stamped again
    REMOVE_ENTRY, // the record at (addr, off) of directory ino
    SET_TYPE,     // d_type of the record at (addr, off) = value
    SET_INO,      // d_ino of the record at (addr, off) = value
    CUT_CHUNK,    // the chunk's sound records up to byte off are kept, the rest freed
    NUL_TERM,     // a NUL after the record's name
    REBUILD_DOTS, // the first chunk rewritten as ".", "..", then its sound records
    RECONNECT,    // give the inode a name in lost+found
    MAKE_ROOT,    // a new root directory in the free root inode
    SET_NLINK,    // di_nlink = value
    CUT_UNREAD,   // drop logical blocks from `value` on: they are mapped by the unreadable block at `addr`
    CUT_SIZE,     // di_size = value, the end of the last block or fragment the inode holds
    ZERO_LINK,    // a short symbolic link's pointer area past its target zeroed
    DROP_SHARED,  // a run another inode (value) also claims: the pointer at (addr, off) cleared
    COPY_SHARED,  // a run another inode (value) also claims: the pointer at (addr, off) given a copy of
                  // the nbytes fragments at `frag`
};
struct Fix {
    FixKind kind;
    int pass;
    uint32_t ino;
    int64_t addr = 0;   // fragment: indirect block or directory block
    int64_t off = 0;    // pointer index, or byte offset within the directory block
    int64_t value = 0;
    int32_t nbytes = 0; // bytes of the directory block (fragments for COPY_SHARED)
    int64_t frag = 0;   // COPY_SHARED, DROP_SHARED: first fragment of the shared run
    int64_t lbn = 0;    // COPY_SHARED: the logical block it maps
};

struct Checker {
    // Device and superblock.
    const char *image = nullptr;
    std::unique_ptr<uufsd> disk;
    const fs *f = nullptr;       // host-order superblock (disk->d_fs)
    bool ufs1 = false;
    bool old_dirfmt = false;     // UFS1 directories without d_type
    bool verbose = false;
    int64_t fsize_frags = 0;     // fs_size
    int64_t dblkno = 0;          // first data fragment after the inode table (group-relative to cg_start)
    int64_t csfrags = 0;         // fragments of the summary area
    bool cs_ok = false;          // the summary area lies where it can be read
    bool old_sb = false;         // UFS1 superblock whose 64-bit fields are not kept
    bool clusters = false;       // cluster accounting in use (fs_contigsumsize sane and > 0)
    AlignedBuf rawsb;            // the superblock as read, in the filesystem's byte order
    int64_t sb_copy = -1;        // byte offset of the superblock copy checked from, when not the primary
    bool sb_restored = false;    // the primary was rewritten from a copy in this run
    uint64_t ninodes = 0;        // fs_ncg * fs_ipg
    int inode_size = 0;          // 128 or 256
    std::vector<Group> groups;

    // Fragment ownership: one bit per fragment of the filesystem.
    std::vector<uint64_t> claimed;
    int64_t claimed_frags = 0;
    std::vector<int64_t> dups;   // fragments claimed a second time (bounded)
    // A claim of a run of fragments: whose, which pointer and logical block.
    struct RunClaim {
        uint32_t ino;
        RunKind kind;
        int64_t addr;
        int nfrags;
        uint64_t lbn;
        int64_t at;  // where the pointer lies: 0 in the inode, else the indirect block's fragment
        int index;   // its index there
    };
    std::vector<RunClaim> dup_claims;  // claims that met fragments claimed before (bounded)
    std::vector<RunClaim> dup_runs;    // every claim on those fragments, found by the owners' replay
    // Inodes whose own fields show damage (pointers out of range, a size
    // beyond what can be held, a wrong block count, blocks past the end)
    // are marked SUSPECT in `itab`: they lose a run another inode claims too.
    // Owners looked up in a second pass for fragments worth naming them.
    bool attributing = false;
    std::unordered_map<int64_t, std::vector<uint32_t>> owners;
    // Runs of fragments held by inodes but marked free: [group, first, last].
    struct Range {
        int64_t group, first, last;
    };
    std::vector<Range> free_used;
    int64_t free_used_dropped = 0;
    // First fragment after the partial last block of a file, and the file:
    // appended in the inode pass, sorted by fragment on the first lookup.
    struct Tail {
        int64_t frag;
        uint32_t ino;
    } __attribute__((packed));
    mutable std::deque<Tail> tails;  // grows without copies
    mutable bool tails_sorted = false;
    // The file whose partial last block ends just before `frag`, or 0.
    uint32_t tail_owner(int64_t frag) const;

    // Inodes.
    InodeTable itab;               // the inodes in use
    std::unordered_map<uint32_t, DirInfo> dirs;
    NameTable names;  // first entry naming each inode
    int64_t inodes_used = 0, dirs_used = 0;
    // Inodes [first, last) whose blocks could not be read: what they hold is
    // not known, so nothing naming them is removed, nothing they may hold is
    // freed (the maps are not rebuilt), and none of them is given out.
    std::vector<std::pair<uint64_t, uint64_t>> unread_inodes;
    bool inode_unread(uint64_t ino) const {
        for (const auto &[first, last] : unread_inodes)
            if (ino >= first && ino < last)
                return true;
        return false;
    }
    int64_t nfree = 0;             // free fragments the maps should hold
    uint64_t cap_ino = 0;          // inode whose problems per_inode counts
    int per_inode = 0;             // problems reported for that inode

    // Problems.
    std::vector<Problem> problems;
    uint64_t nproblems = 0;
    uint64_t nsevere = 0;          // problems of the SEVERE class
    uint64_t nstate = 0;           // of them, the superblock's unclean or needs-check marks
    // Repairs for the problems found (filled by the checking pass only).
    std::vector<Fix> fixes;
    void fix(FixKind k, int pass, uint32_t ino, int64_t value = 0, int64_t addr = 0, int64_t off = 0,
             int32_t nbytes = 0) {
        if (!attributing)
            fixes.push_back(Fix{k, pass, ino, addr, off, value, nbytes});
    }
    uint32_t lost_found = 0;       // the root's entry "lost+found" when it names a directory
    // What the repairs of the current round have changed: inodes written
    // or given a new name, directories whose records were rewritten, and
    // whether a repair freed what the check found held (see
    // fsck_repair_round).
    std::unordered_set<uint32_t> touched;
    std::unordered_set<uint32_t> dir_changed;
    bool claims_stale = false;

    void report(Where w, int64_t id, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    // An inode problem counted against the per-inode cap.
    void report_inode(uint64_t ino, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // The same for problems of the LEAK class.
    void report_leak(Where w, int64_t id, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void report_inode_leak(uint64_t ino, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void vreport(Kind k, Where w, int64_t id, const char *fmt, va_list ap);
    void vreport_inode(Kind k, uint64_t ino, const char *fmt, va_list ap);
    // A line about problems already counted (those left out of the list);
    // the text gets " not shown" appended, which is how a reader of the
    // output tells notes from problems.
    void note(Where w, int64_t id, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void progress(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // The completion meter (-C): a line on the terminal (standard output)
    // redrawn in place, or, to descriptor meter_fd, one line "pass done
    // total device" per step, for a front end; neither when -1 and false.
    bool meter_tty = false;
    int meter_fd = -1;
    int meter_last = -1;  // the permille shown last, -1 before the first
    int meter_width = 0;  // characters of the terminal line shown
    // Pass `pass` (`phase` names it) has done `done` of `total` steps.
    void meter(int pass, const char *phase, uint64_t done, uint64_t total);
    // The pass is over: the terminal line is wiped so that later lines
    // start clean.
    void meter_end();
    // A line about the filesystem's state that is no problem (a journal, a
    // snapshot): printed at once, with or without -v, as a "tarvik-fsck: "
    // line, so it is neither counted nor changes the exit status.
    void state(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // Device read of `bytes` at fragment `frag`; false on failure (the buffer
    // is then zero-filled).
    bool read_frags(int64_t frag, void *buf, size_t bytes);

    bool is_claimed(int64_t frag) const { return (claimed[(uint64_t)frag >> 6] >> (frag & 63)) & 1; }
    // What metadata occupies fragment `frag`, or null when it is data space.
    // Without `named` the text leaves out the group (and costs no
    // formatting): for the callers that only ask whether it is metadata.
    const char *meta_kind(int64_t frag, int64_t *group, bool named = true) const;
    std::string path_of(uint64_t ino) const;
};

// super.cpp
// Geometry checks; false when the filesystem cannot be checked at all (the
// reason is already printed).
bool fsck_check_superblock(Checker &ck);
void fsck_check_sb_hash(Checker &ck);
// Zeroes, in `f`, the superblock's reserved words that are not zero;
// returns how many runs of them it zeroed.
int fsck_sb_clear_reserved(Checker &ck, fs *f);
// When no standard place holds a usable superblock (or -b names a copy by
// its byte offset, `by_hand` >= 0): finds a group's copy, checks it against
// another group's copy, and loads it into ck.disk, saying on one line which
// copy is used. With `restore` the primary is rewritten from it and read
// back; otherwise the check runs from the copy (ck.sb_copy) and the lost
// primary is a problem. 0, or -1 when no copy is found (nothing printed).
int fsck_sb_from_copy(Checker &ck, int64_t by_hand, bool restore);
// What the superblock records of the filesystem's state (ufs_sb_state):
// leaks, severe problems and state lines; see super.cpp.
void fsck_check_sb_state(Checker &ck);
void fsck_check_summaries(Checker &ck, const std::vector<csum> &truth);

// cgcheck.cpp
// The header of group c as a freshly made filesystem holds it: magic,
// number, sizes and the places of the maps and tables; counts, rotors,
// times and reserved words zero. `ndblk` is the group's fragment count.
// false when the geometry leaves no room for them in fs_cgsize bytes.
bool fsck_cg_layout(const Checker &ck, int64_t c, int64_t ndblk, cg *out);
// The fields of `want` the geometry fixes (magic, number, sizes, the
// places of the maps and tables, the old cylinder counts) copied into `h`;
// counts, rotors, times and the initialised-inode count are left.
void fsck_cg_take_geometry(cg *h, const cg &want);
// Whether the places and sizes of the maps and tables in `h` are the ones
// `want` holds.
bool fsck_cg_same_layout(const cg &h, const cg &want);
void fsck_read_groups(Checker &ck);
void fsck_check_maps(Checker &ck, std::vector<csum> &truth);
// Lines about fragments whose owners fsck_find_owners looked up.
void fsck_report_owned(Checker &ck);

// inodes.cpp
void fsck_scan_inodes(Checker &ck);
void fsck_find_owners(Checker &ck);

// dirs.cpp
void fsck_check_directories(Checker &ck);
// A name as problem and repair lines show it (control bytes, quotes and
// backslashes escaped).
std::string fsck_shown(const std::string &name);
void fsck_check_links(Checker &ck);

// report.cpp
void fsck_print_problems(const Checker &ck);

// repair.cpp
// What a run may do: check only, repair the LEAK class (preen), or repair
// everything it can.
enum class Mode { CHECK, PREEN, REPAIR };
// One round of repairs for the problems `ck` found: the fixes of every
// pass in order, less those resting on what an earlier pass of the round
// rewrote (they wait for the next check, which sees the disk as these left
// it), then maps and summaries rebuilt from what the check found, unless a
// fix waited or a repair freed what the check counted held. Prints one
// line per repair. Returns the number of repairs, or -1 when a write failed (the
// reason is printed).
int fsck_repair_round(Checker &ck);
// The superblock marked in use (before the first repair) or clean (after
// the last, when nothing is left), with fs_mtime stamped; false when the
// write failed.
bool fsck_mark_superblock(Checker &ck, bool clean);

// What a group's free-fragment map holds: whole free blocks, free fragments
// outside them, free runs by length (frsum[1..7]), and which blocks are
// whole (the cluster map's truth).
struct MapTally {
    int64_t nbfree = 0, nffree = 0;
    int64_t frsum[8] = {};
    std::vector<uint8_t> whole;
};
MapTally tally_free_map(const fs *f, const uint8_t *map, int64_t ndblk);

}  // namespace fsck
