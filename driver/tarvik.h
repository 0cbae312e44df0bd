// The driver's main header: what the driver's units share, in sections by
// concern, each grouped by the unit that defines it. The libfuse handlers
// and their table are declared in handlers.h, the one header that includes
// <fuse.h>.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "libufs.h"
#include "misc.h"

constexpr const char *TARVIK_PROGNAME = "tarvik";
constexpr const char *TARVIK_VERSION = "0.0.1";

// ---------------------------------------------------------------------------
// Mount record and context: the per-mount record (the options and the open
// filesystem), the request context (context.cpp) and the debug printers.
// Most names an inode takes through link (and mkdir and rename, for
// directories): the largest count di_nlink, a signed 16-bit field, holds.
constexpr int UFS_LINK_MAX = 32767;

struct ufs_data {
    uint8_t debug;      // -v / --verbose / -o debug
    uint8_t silent;     // -o silent: no handler debug lines
    uint8_t force;      // -o rw+: read-write although check_sb_state would refuse
    uint8_t readonly;   // 1 unless rw or rw+
    uint8_t cache_set;  // -o cache_size=N given
    uint64_t cache_mib; // its N: MiB of metadata cache (0: none)
    const char *mnt_point;
    char *options;      // joined -o text, or null
    char *device;       // device or image path (absolute)
    char *volname;      // up to 16 characters of the device path
    uufsd_t ufs;        // the mount's disk handle
    uint32_t sb_state;  // SB_* conditions the probe found in the superblock
    uint64_t fs_bytes;  // bytes the superblock says the filesystem spans
    uint64_t dev_bytes; // bytes the device holds (0: unknown)
    uint8_t opened;     // ufs_mount_open has run (op_destroy clears it)
    uint8_t dev_open;   // dev holds the device's one descriptor
    ufs_device dev;     // the device or image, opened once for the whole run
                        // (read-write for rw, O_EXCL for a block device) and
                        // locked: exclusively read-write, shared read-only,
                        // on the node or image and on a loop device's
                        // backing bytes. The daemon inherits it.
    uint8_t foreground; // -f / --foreground: libfuse does not detach
    uint8_t acl_checks; // the filesystem has ACLs (FS_ACLS): the mount runs
                        // without default_permissions and the handlers
                        // decide every access themselves (permission.cpp)
    uint8_t noxattr;    // -o noxattr on a plain UFS2 filesystem: every
                        // attribute write gives EOPNOTSUPP, reads still work
    uint8_t dont_mask;  // the kernel sends create modes without the caller's
                        // umask and the umask beside them (op_init asks for
                        // it where ACLs are on): the create paths apply it,
                        // unless a default ACL replaces it
    uint8_t list;       // -l / --list: print the device's partitions and exit
    uint8_t offset_set; // -o offset=BYTES given
    uint64_t offset;    // its byte offset of the filesystem on the device
    char part[32];      // -o part=NAME given: the partition's name, or ""
    char part_chosen[48]; // what the mount uses of the device, named after
                          // the device in fsname ("1a", "offset=N"), or ""
};

// context.cpp: the request context. In the real program everything comes from
// fuse_get_context(); a unit test installs its own record and ids instead.
ufs_data *current_ufs_data();
uufsd_t *current_ufs();
uid_t current_uid();
gid_t current_gid();
// The caller's umask where the kernel left it to the handlers (the mount's
// dont_mask), else 0: the kernel has applied it already.
mode_t current_umask();
// Whether the caller belongs to group g: its primary group, or one of the
// supplementary groups of the process that made the request.
bool current_in_group(gid_t g);
// Called as every request starts (ufs_ops.cpp): what was learnt about the
// previous caller is forgotten.
void context_new_request();
// Tests only: the supplementary groups the installed context reports.
void set_test_groups(const std::vector<gid_t> &groups);
// Called once, right before the libfuse main loop starts: only from then on
// does libfuse's request context exist. Before it, the context is empty.
void context_use_fuse();
// Tests only: install (or, with null, remove) a context used instead of
// libfuse's.
void set_test_context(ufs_data *data, uid_t uid, gid_t gid);
// Tests only: the umask current_umask reports under the installed context.
void set_test_umask(mode_t mask);

// Debug printers. debug_printf prints on standard output unless the private
// record is present and its debug flag is 0 or its silent flag is 1;
// debug_main_printf always prints. Line form:
//   "tarvik: <message> [<function> (<file>:<line>)]\n"
void tarvik_debug_print(bool always, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define debug_printf(...) tarvik_debug_print(false, __func__, __FILE__, __LINE__, __VA_ARGS__)
#define debug_main_printf(...) tarvik_debug_print(true, __func__, __FILE__, __LINE__, __VA_ARGS__)
// Same, under an explicit function name (for lines the design attributes to
// a named step, e.g. "ufs_addnamedir").
// A path for a debug line: the handle-based requests get none for a file
// whose last name is gone.
inline const char *path_text(const char *path) { return path ? path : "(removed)"; }
#define debug_printf_as(fn, ...) tarvik_debug_print(false, fn, __FILE__, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------
// The buffer layer (buffer.cpp): the driver's only path to the device's
// blocks. Each transfer says what it holds and is counted per kind; the
// counts are what the benchmarks and the write-order tests read. Addresses
// are fragment addresses; sizes are bytes. Every function returns 0 or a
// negative errno: -EIO when the device transfer fails, -EROFS for a write
// on a read-only mount (nothing is written then).
enum class BufKind : uint8_t { SUPER, SUMMARY, GROUP, INODE, INDIRECT, DIRECTORY, DATA };
constexpr int BUF_NKINDS = 7;
struct buf_stats {
    uint64_t reads[BUF_NKINDS];
    uint64_t writes[BUF_NKINDS];
    uint64_t read_bytes[BUF_NKINDS];
    uint64_t written_bytes[BUF_NKINDS];
    uint64_t hits[BUF_NKINDS];     // reads served by the metadata cache
    uint64_t skipped[BUF_NKINDS];  // writes of bytes the device held already
};
extern buf_stats ufs_buf_stats;
const char *buf_kind_name(BufKind kind);
// Metadata blocks (group, inode, indirect, directory) are kept in a
// write-through cache of at most `limit` bytes (0: none): a read of a kept
// block is served from memory, and a write of bytes equal to the kept ones
// is skipped, the device holding them already. buf_cache_reset empties it
// for the handle ufs (at mount and unmount); a read through another handle
// also empties it first.
constexpr size_t BUF_CACHE_DEFAULT_BYTES = (size_t)32 << 20;
void buf_cache_reset(const uufsd_t *ufs, size_t limit);
[[nodiscard]] int buf_read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, void *data, size_t size);
[[nodiscard]] int buf_write(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size);
// A request's metadata batch. Between buf_batch_begin and buf_batch_end
// (nested: the outermost end counts), buf_stage holds a block write back
// instead of sending it: group blocks that only mark space in use (rank 0)
// and indirect blocks (rank 1 for the one nearest the data, one more per
// level up), each written once, in rank order, before the next write of
// any other metadata (the inode naming them) or at the end of the batch;
// reads see the staged bytes. Outside a batch buf_stage is buf_write. A
// staged write that fails stays staged and is tried again before the next
// metadata write; buf_batch_flush and buf_batch_end return that status.
void buf_batch_begin(uufsd_t *ufs);
[[nodiscard]] int buf_batch_end(uufsd_t *ufs);
[[nodiscard]] int buf_batch_flush(uufsd_t *ufs);
[[nodiscard]] int buf_stage(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size,
                            int rank);
// `len` bytes at byte `off` of the `size`-byte block at frag, as buf_read
// of the whole block would give them (a kept or staged block is not copied
// whole). -EINVAL when the range is not inside the block.
[[nodiscard]] int buf_read_part(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size, size_t off, void *out,
                                size_t len);
// The block at frag with `len` bytes at `off` replaced by `data`, staged at
// `rank` (in place when it is staged already; written at once outside a
// batch).
[[nodiscard]] int buf_update(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size, size_t off,
                             const void *data, size_t len, int rank);
// The slot of inode ino in the disk layer's one-block inode cache (host
// order), read from the device when the cached block is another one.
[[nodiscard]] int buf_getino(uufsd_t *ufs, ino_t ino, void **dinop);
// The superblock, and with `all` every group's copy of it.
[[nodiscard]] int buf_write_super(uufsd_t *ufs, int all);
// The first write of a read-write mount is preceded by a synced superblock
// write that marks the filesystem in use (fs_clean 0, fs_mtime and fs_time
// now). At unmount, once everything else is written, buf_write_clean marks
// it clean again in every superblock copy (only when it was clean at mount)
// and syncs; it writes nothing when the mount never wrote.
[[nodiscard]] int buf_write_clean(uufsd_t *ufs);
// A step that failed and could not be undone left the disk in a state that
// only a checker mends: one line names the inode and the step, and from
// then on the mount writes nothing (every write gives -EROFS), so that
// nothing is built on it.
void ufs_mark_damaged(uufsd_t *ufs, ino_t ino, const char *step);
// The status of one step of an undo (a write, free or put that takes back
// what a failed operation did): a failure marks the filesystem damaged. The
// caller reports the failure that the undo followed.
void ufs_undo_status(uufsd_t *ufs, ino_t ino, const char *step, int status);
// Everything written so far onto stable storage (fdatasync with datasync),
// also after the mount turned read-only; 0 on a read-only mount that never
// wrote.
[[nodiscard]] int buf_sync(uufsd_t *ufs, int datasync);
// The counters for the benchmarks: with TARVIK_STATS naming a file in the
// environment, buf_stats_start (at init) opens it, writes the counters into
// it, and rewrites them on every SIGUSR1 and at unmount (buf_stats_dump,
// async-signal-safe); each dump starts with a line "seq N" that counts them.
// Without TARVIK_STATS both do nothing.
void buf_stats_start();
void buf_stats_dump();

// A block held for one call: zero-filled memory that remembers where it was
// read from, so that it is written back to the same place.
class BlockBuf {
  public:
    // Memory of at least `size` bytes (zero-filled when first allocated).
    [[nodiscard]] int alloc(size_t size);
    // Allocate and read `size` bytes at `frag`.
    [[nodiscard]] int read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size);
    // Write the held bytes back where they were read from.
    [[nodiscard]] int write();
    // Write the held bytes at another place (a block that moves).
    [[nodiscard]] int write_at(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag);
    char *data() const { return mem_.get(); }
    size_t size() const { return size_; }

  private:
    UfsBuf<char> mem_;
    size_t size_ = 0;
    uufsd_t *ufs_ = nullptr;
    BufKind kind_ = BufKind::DATA;
    ufs2_daddr_t frag_ = 0;
};

// ---------------------------------------------------------------------------
// Inodes and the vnode cache: the in-core inode, its holders (vnode_hash.cpp)
// and its transfer to and from the disk (do_readinode.cpp).
struct ufs_vnode;

struct inode {
    ufs_vnode *i_vnode;         // holder of this inode
    uufsd *i_dev;               // disk handle
    uint32_t i_flag;            // in-core state flags (IN_*)
    ino_t i_number;             // inode number
    fs *i_fs;                   // superblock of the disk handle
    uint16_t i_mode;            // type and permissions
    int16_t i_nlink;            // link count
    uint64_t i_size;            // bytes
    uint32_t i_flags;           // on-disk flags word
    int64_t i_gen;              // generation (32 bits on disk)
    uint32_t i_uid;             // owner
    uint32_t i_gid;             // group
    uint64_t i_blocks;          // 512-byte sectors actually held
    ufs_time_t i_atime;         // access
    ufs_time_t i_mtime;         // modification
    ufs_time_t i_ctime;         // change
    int32_t i_atimensec;        // and their nanoseconds
    int32_t i_mtimensec;
    int32_t i_ctimensec;
    // Full image of the on-disk inode, always in the UFS2 layout: a UFS1
    // inode is widened into din2 on load and narrowed back on write, so every
    // layer above reads and changes din2 only.
    union {
        ufs1_dinode din1;
        ufs2_dinode din2;
    } dinode_u;
};
#define i_din2 dinode_u.din2

// i_flag: this mount allocated the inode or removed one of its links, so a
// link count of 0 is its own doing and the last put deletes the file. An
// inode found on disk with count 0 is never deleted: it is damage.
constexpr uint32_t IN_LINKS_OURS = 0x1;
// The group of a new inode in directory dir: the directory's own when it has
// the set-group-id bit (a new subdirectory then gets the bit too), else the
// caller's.
inline gid_t ufs_new_gid(const struct inode *dir) {
    return (dir && (dir->i_mode & S_ISGID)) ? (gid_t)dir->i_gid : current_gid();
}
// Free fragments by the superblock's totals, and the superuser's reserve
// (fs_minfree percent of the data area). Damaged totals are held to what the
// filesystem can hold, so neither can overflow.
int64_t ufs_free_frags(const fs *f);
int64_t ufs_reserved_frags(const fs *f);
// Whether the caller may take `frags` more fragments: the superuser always
// (the allocator still finds out whether they exist), anyone else only
// while they leave the fs_minfree reserve (ufs_reserved_frags) free.
bool ufs_reserve_allows(const fs *f, int64_t frags);
// Times a change stamps with the current time (seconds and nanoseconds).
constexpr int TOUCH_A = 1, TOUCH_M = 2, TOUCH_C = 4;
void ufs_touch(struct inode *ip, int which);
// Lower the count of a link this mount removes (never below 0).
inline void ufs_drop_link(struct inode *ip) {
    ip->i_flag |= IN_LINKS_OURS;
    if (ip->i_nlink > 0)
        ip->i_nlink--;
}

struct ufs_vnode {
    struct inode inode;         // the in-core inode
    uufsd *ufsp;                // its disk handle
    ino_t ino;                  // lookup key
    int32_t count;              // references held
    ufs_vnode **pprevhash;      // link that points at this holder
    ufs_vnode *nexthash;        // next holder in the bucket
};

constexpr int VNODE_HASH_SIZE = 256;

// vnode_hash.cpp
ufs_vnode *vnode_get(uufsd_t *ufsp, ino_t ino);
// The step the last put of an inode whose last link this mount removed
// runs on its holder (do_killfilebyinode); returns the one it replaces.
using vnode_delete_fn = int (*)(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode);
vnode_delete_fn vnode_set_delete(vnode_delete_fn step);
[[nodiscard]] int vnode_put(ufs_vnode *vnode, int dirty);
inline struct inode *vnode2inode(ufs_vnode *v) { return &v->inode; }
inline ufs_vnode *inode2vnode(struct inode *i) { return i->i_vnode; }
// Tests only: total references held in the table.
int vnode_table_holders();

// do_readinode.cpp
void copy_ondisk_to_incore(uufsd_t *ufsp, struct inode *inode, const void *dinop, ino_t ino);
void copy_incore_to_ondisk(struct inode *inode, ufs2_dinode *dinop);
[[nodiscard]] int ufs_write_inode(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode);
// Sectors a file of this size would hold without holes (block-size rule
// plus the indirect blocks such a size needs).
uint64_t calc_num_blocks(const fs *f, const struct inode *inode);

// Move-only reference to a cached inode. The destructor is only a backstop
// for early returns: a put whose result matters is made with reset().
class VnodeRef {
  public:
    VnodeRef() = default;
    explicit VnodeRef(ufs_vnode *v) : v_(v) {}
    VnodeRef(const VnodeRef &) = delete;
    VnodeRef &operator=(const VnodeRef &) = delete;
    VnodeRef(VnodeRef &&o) noexcept : v_(o.release()) {}
    VnodeRef &operator=(VnodeRef &&o) noexcept {
        if (this != &o) {
            (void)reset(0);
            v_ = o.release();
        }
        return *this;
    }
    ~VnodeRef() { (void)reset(0); }
    ufs_vnode *get() const { return v_; }
    ufs_vnode *operator->() const { return v_; }
    explicit operator bool() const { return v_ != nullptr; }
    struct inode *inode() const { return v_ ? &v_->inode : nullptr; }
    // Put now; returns vnode_put's status (0 when nothing was held).
    int reset(int dirty) {
        ufs_vnode *v = release();
        return v ? vnode_put(v, dirty) : 0;
    }
    ufs_vnode *release() {
        ufs_vnode *v = v_;
        v_ = nullptr;
        return v;
    }

  private:
    ufs_vnode *v_ = nullptr;
};

// ---------------------------------------------------------------------------
// Path lookup: from a path to a held vnode (namei.cpp), through the path
// cache (pathcache.cpp) and the names the driver hides (hidden.cpp).
// namei.cpp
[[nodiscard]] int do_readvnode(uufsd_t *ufs, const char *path, ino_t *ino, ufs_vnode **vnode);
// The common start of a request on one path: its vnode held in *ref, then
// check (when given) run on its inode. 0, do_readvnode's status (nothing
// held then), or the check's (the vnode stays held in *ref).
[[nodiscard]] int do_hold_path(uufsd_t *ufs, const char *path, VnodeRef *ref, int (*check)(const struct inode *));
// The start of a removal of `path` from its directory `dir`: both held (in
// *parent and *victim, with their numbers), then the caller's right to
// remove the name (perm_may_delete). 0, a lookup's status or the check's.
[[nodiscard]] int do_hold_removal(uufsd_t *ufs, const char *dir, const char *path, ino_t *p_ino, VnodeRef *parent,
                                  ino_t *r_ino, VnodeRef *victim);
// pathcache.cpp: full paths to inode numbers for do_readvnode, for the one
// mounted disk. pathcache_namei answers as ufs_namei from the root does.
// Every handler that removes or moves a name forgets its path (and the
// paths below it) once it is done, whatever its outcome.
constexpr size_t PATHCACHE_MAX_BYTES = 8u << 20;
struct pathcache_stats {
    uint64_t hits, misses, trims;
    uint64_t lookups;       // names looked up in directories for the uncached parts
    size_t entries, bytes;  // held now
};
[[nodiscard]] int pathcache_namei(uufsd_t *ufs, const char *path, ino_t *ino);
void pathcache_forget(const char *path);
void pathcache_clear();
// Tests and tuning: the bound in bytes (returns the old one; 0 disables),
// the counters.
size_t pathcache_set_limit(size_t bytes);
pathcache_stats pathcache_get_stats();
// Forgets a path when the handler that moves or removes it returns.
class PathForget {
  public:
    explicit PathForget(const char *path) : path_(path) {}
    PathForget(const PathForget &) = delete;
    PathForget &operator=(const PathForget &) = delete;
    ~PathForget() { pathcache_forget(path_); }

  private:
    const char *path_;
};
// hidden.cpp: the names under which libfuse keeps open files whose last
// name was removed ("/dir/.fuse_hidden..."), kept in memory only, each
// holding one reference to its inode.
bool hidden_is_name(const char *base);
[[nodiscard]] int hidden_add(const char *path, ufs_vnode *vnode);
// The inode kept under `path`, with a new reference; null when none is.
ufs_vnode *hidden_get(const char *path);
// Drop the name `path` (*found says whether it was one) and its reference:
// the put's status (the deletion of the file when it was the last).
[[nodiscard]] int hidden_remove(const char *path, bool *found);
// Drop every such name (at unmount).
[[nodiscard]] int hidden_clear();

// ---------------------------------------------------------------------------
// Directories: the walk over records (utils.cpp), name lookup (lookup.cpp),
// path and file-flag checks (do_check.cpp, do_check_flags.cpp); entries and
// the index further below.
constexpr int DIRWALK_CHANGED = 1;
constexpr int DIRWALK_STOP = 2;
using dir_iterate_fn = int (*)(direct *dirent, int offset, char *buf, void *priv_data);

struct lookup_struct {
    const char *name;
    int len;
    ino_t *inode;
    int found;
};

// utils.cpp
// The one writer of a record (host order): name -> ino of file type `type`
// (mode >> 12) in reclen bytes. A free record (namelen 0) keeps its old
// name bytes.
void ufs_dir_set_record(direct *d, ino_t ino, int type, const char *name, int namelen, int reclen);
[[nodiscard]] int ufs_dir_iterate(uufsd_t *ufs, ino_t dirino, dir_iterate_fn func, void *priv_data);
// ufs_dir_iterate from byte `start` of the directory on: the records at or
// past it, each with its byte position in *recpos (when given) as its
// callback runs.
[[nodiscard]] int ufs_dir_iterate_from(uufsd_t *ufs, ino_t dirino, uint64_t start, dir_iterate_fn func,
                                       void *priv_data, uint64_t *recpos);
// The walk of ufs_dir_iterate over the records of one 512-byte chunk only,
// at byte chunk_pos of directory vnode (reading and writing the whole block
// that holds it, as the walk does). The chunk's host-order bytes go to
// `before` (as read) and `after` (as left) when those are given; *wrote
// says whether a block write was attempted. Returns 0, -ENOMEM, -EIO (the
// block cannot be mapped, read or written, or a record of the chunk is
// damaged), -ENOTDIR, -EROFS.
[[nodiscard]] int ufs_dir_iterate_chunk(uufsd_t *ufs, ufs_vnode *vnode, uint64_t chunk_pos, dir_iterate_fn func,
                                        void *priv_data, char *before, char *after, bool *wrote);
// Every chunk of a directory in order, read only: func gets the chunk's 512
// host-order bytes (all records checked sound) and its byte position; a
// non-zero result ends the scan with it. -EIO for a hole, a damaged record
// or a size that is not whole chunks.
using dir_scan_fn = int (*)(const char *chunk, uint64_t chunk_pos, void *priv_data);
[[nodiscard]] int ufs_dir_scan(uufsd_t *ufs, ufs_vnode *vnode, dir_scan_fn func, void *priv_data);
// What a walk (not the index's own chunk walk) calls once it has changed a
// chunk of directory dir, before the block is written (dirhash_drop);
// returns the hook it replaces.
using dir_changed_fn = void (*)(uufsd_t *ufs, ino_t dir);
dir_changed_fn ufs_dir_set_changed(dir_changed_fn hook);
// lookup.cpp
int lookup_proc(direct *dirent, int offset, char *buf, void *priv_data);
[[nodiscard]] int ufs_lookup(uufsd_t *ufs, ino_t dir, const char *name, int namelen, ino_t *ino);
[[nodiscard]] int ufs_namei(uufsd_t *ufs, ino_t root_ino, ino_t cur_ino, const char *filename, ino_t *ino);

// do_check.cpp
[[nodiscard]] int do_check(const char *path);
[[nodiscard]] int do_check_split(const char *path, char **dirname, char **basename);
void free_split(char *dirname, char *basename);

// do_check_flags.cpp: the BSD file flags (di_flags, in core i_flags). Each
// returns 0 when the flags allow the step and -EPERM when they forbid it,
// whoever asks. The flags themselves are kept as found; only the flag
// requests of ioctl (op_ioctl.cpp, lsattr and chattr) change them.
constexpr uint32_t UF_NODUMP = 0x00000001;      // user: left out of dumps (no check here)
constexpr uint32_t UF_IMMUTABLE = 0x00000002;   // user: no change at all
constexpr uint32_t UF_APPEND = 0x00000004;      // user: data only appended
constexpr uint32_t UF_NOUNLINK = 0x00000010;    // user: no name removed
constexpr uint32_t SF_IMMUTABLE = 0x00020000;   // system: no change at all
constexpr uint32_t SF_APPEND = 0x00040000;      // system: data only appended
constexpr uint32_t SF_NOUNLINK = 0x00100000;    // system: no name removed
// May the inode's attributes, data or link count change (chmod, chown,
// utimens, a new name for it)?
[[nodiscard]] int do_check_change(const struct inode *ip);
// May a name of the inode be removed or replaced (unlink, rmdir, rename as
// source or as the replaced target)?
[[nodiscard]] int do_check_unlink(const struct inode *ip);
// May the inode's size be set (truncate, ftruncate)?
[[nodiscard]] int do_check_truncate(const struct inode *ip);
// May data be written at byte `offset`?
[[nodiscard]] int do_check_write(const struct inode *ip, uint64_t offset);
// May the inode be opened with open(2) `flags` (O_ACCMODE, O_APPEND, O_TRUNC)?
[[nodiscard]] int do_check_open(const struct inode *ip, int flags);
// May directory dp gain an entry / lose one (or have one replaced)?
[[nodiscard]] int do_check_dir_add(const struct inode *dp);
[[nodiscard]] int do_check_dir_remove(const struct inode *dp);

// The two halves of a path split by do_check_split, given back on scope exit.
struct SplitPath {
    char *dir = nullptr;
    char *base = nullptr;
    SplitPath() = default;
    SplitPath(const SplitPath &) = delete;
    SplitPath &operator=(const SplitPath &) = delete;
    ~SplitPath() { free_split(dir, base); }
    [[nodiscard]] int split(const char *path) { return do_check_split(path, &dir, &base); }
};

// ---------------------------------------------------------------------------
// Block maps (bmap.cpp). Indirect blocks are handled in memory as fs_nindir
// host-order 64-bit entries whatever the format: the two helpers below read
// and write them through libufs's indirect-block codec.
[[nodiscard]] int ufs_bmap(uufsd_t *fs, ufs_vnode *vnode, blk_t fbn, ufs2_daddr_t *pbno);
// Bytes of one block read or written at `offset` (the extent rule).
int64_t ufs_inode_io_size(struct inode *inode, uint64_t offset, int write);
// Size of a buffer that holds one indirect block as 64-bit entries.
inline size_t ufs_indir_bufsize(const fs *f) { return (size_t)f->fs_nindir * sizeof(ufs2_daddr_t); }
// Whether `frags` fragments at addr overlap the filesystem's own metadata
// (boot area and primary superblock, a group's superblock copy, group block
// and inode table, the summary area), where no file block ever lies.
bool ufs_hits_metadata(const fs *f, ufs2_daddr_t addr, int64_t frags);
// Read the indirect block at fragment address `addr` into `entries`
// (fs_nindir host-order entries). Returns 0 or -EIO (read failed or a
// damaged address).
[[nodiscard]] int ufs_read_indirect(uufsd_t *ufs, ufs2_daddr_t addr, ufs2_daddr_t *entries);
// Write `entries` as the indirect block at `addr`. Returns 0 or -EIO.
[[nodiscard]] int ufs_write_indirect(uufsd_t *ufs, ufs2_daddr_t addr, const ufs2_daddr_t *entries);
// The same through the request's batch (buf_stage) at `rank`: written at
// once outside a batch.
[[nodiscard]] int ufs_stage_indirect(uufsd_t *ufs, ufs2_daddr_t addr, const ufs2_daddr_t *entries, int rank);
// Entry i of the indirect block at addr alone, read (host order) or
// replaced (staged at `rank`, as ufs_stage_indirect). 0, -EIO (a damaged
// address or a failed transfer), -ENOMEM, -EROFS.
[[nodiscard]] int ufs_indirect_entry(uufsd_t *ufs, ufs2_daddr_t addr, uint64_t i, ufs2_daddr_t *value);
[[nodiscard]] int ufs_indirect_set_entry(uufsd_t *ufs, ufs2_daddr_t addr, uint64_t i, ufs2_daddr_t value, int rank);
// Allocated size in bytes of logical block b of a file of `size` bytes.
int64_t ufs_blksize(const fs *f, uint64_t size, uint64_t b);

// setblock.cpp
[[nodiscard]] int ufs_set_block(uufsd_t *fs, struct inode *inode, blk_t fbn, ufs2_daddr_t blockno);

// truncate.cpp
struct ufs_run;
[[nodiscard]] int ufs_truncate(uufsd_t *ufs, ufs_vnode *vnode, uint64_t newsize);
// The first half of a truncation: pointers past the new end cleared in
// core (partly cleared indirect blocks written), their runs collected in
// *runs and taken off i_blocks, nothing released yet.
[[nodiscard]] int ufs_truncate_prepare(uufsd_t *ufs, ufs_vnode *vnode, uint64_t newsize, std::vector<ufs_run> *runs);
[[nodiscard]] int ufs_clear_indirect(uufsd_t *fs, struct inode *inode, blk_t fbn);

// ---------------------------------------------------------------------------
// Open files: the open-file object (fileio.cpp reading, fileio_write.cpp
// writing, fileio_buf.cpp its block buffer).
constexpr long UFS_FILE_MAGIC = 0x0BADB00B;
constexpr int UFS_FILE_WRITE = 0x0001;
constexpr int UFS_FILE_SYNC = 0x0010;   // opened O_SYNC/O_DSYNC: every write is synced
constexpr int UFS_FILE_BUF_VALID = 0x2000;
constexpr int UFS_FILE_BUF_DIRTY = 0x4000;
constexpr int UFS_FILE_CALLER_INODE = 0x8000;
// Within one write request (do_write): a flush of a block that did not move
// an old run leaves the inode write to the request's last flush
// (UFS_FILE_INODE_PENDING says one is owed), so that a request filling
// several blocks writes its inode once, after all their data.
constexpr int UFS_FILE_DEFER_INODE = 0x10000;
constexpr int UFS_FILE_INODE_PENDING = 0x20000;

struct ufs_file {
    long magic;                 // UFS_FILE_MAGIC while valid
    uufsd *fs;                  // disk handle
    ino_t ino;                  // inode written back at flush; 0 = none
    ufs_vnode *inode;           // the file's cached inode (one reference)
    int flags;                  // UFS_FILE_* bits
    uint64_t pos;               // current byte position
    blk_t blockno;              // logical block held by buf
    ufs2_daddr_t physblock;     // its fragment address; 0 = none
    char *buf;                  // fs_bsize bytes while a call uses it or it is dirty, else null
    size_t lread;               // byte position where the last read ended (sequential access)
};
using ufs_file_t = ufs_file *;
using ufs_close_callback = int (*)(ufs_vnode *, int);

// fileio.cpp
[[nodiscard]] int ufs_file_open2(uufsd_t *fs, ino_t ino, ufs_vnode *vnode, int flags, ufs_file_t *ret);
int ufs_file_close2(ufs_file_t file, ufs_close_callback callback);
int ufs_file_close(ufs_file_t file);
uufsd_t *ufs_file_get_fs(ufs_file_t file);
[[nodiscard]] int ufs_file_read(ufs_file_t file, void *buf, unsigned int wanted, unsigned int *got);
[[nodiscard]] int ufs_file_lseek(ufs_file_t file, uint64_t offset, int whence, uint64_t *ret_pos);
[[nodiscard]] int ufs_file_get_size(ufs_file_t file, uint64_t *ret_size);
// fileio_buf.cpp
int load_buffer(ufs_file_t file, int dontfill);
// The object's block buffer from the pool (0 or -ENOMEM), and back to it
// unless it is dirty; the pool's own buffers freed (at unmount).
[[nodiscard]] int ufs_file_buf_get(ufs_file_t file);
void ufs_file_buf_put(ufs_file_t file);
void ufs_file_pool_clear();

// fileio_write.cpp
[[nodiscard]] int ufs_file_write(ufs_file_t file, const void *buf, unsigned int nbytes, unsigned int *written);
[[nodiscard]] int ufs_file_flush(ufs_file_t file);
// ufs_file_flush when the buffer is valid and dirty, else 0.
[[nodiscard]] int ufs_file_flush_if_dirty(ufs_file_t file);
// Moves the buffer to the block of the position, flushing it first when
// it holds another block's changes: 0 or the flush's status.
int sync_buffer_position(ufs_file_t file);
// The inode write that flushes within a request put off, if one is owed
// and the request no longer defers it: 0 or the write's status.
[[nodiscard]] int ufs_file_write_owed_inode(ufs_file_t file);
[[nodiscard]] int ufs_file_set_size(ufs_file_t file, uint64_t size);

// ---------------------------------------------------------------------------
// Allocation and release: fragment maps and their tables (tables.cpp,
// fragmap.cpp), group I/O (cgio.cpp), blocks, inodes and file deletion.
extern const unsigned char fragtbl8[256];
extern const unsigned char fragtbl124[256];
extern const unsigned char *const fragtbl[9];
extern const int inside[9];
extern const int around[9];
void ffs_fragacct(const fs *f, int fragmap, int32_t fraglist[], int cnt);
int scanc(unsigned int size, const uint8_t *cp, const unsigned char table[], int mask);
int32_t ffs_mapsearch(fs *f, cg *cgp, ufs2_daddr_t bpref, int allocsiz);
void ffs_clusteracct(const fs *f, cg *cgp, int32_t blkno, int cnt);

// Cylinder-group block I/O for the allocators (cgio.cpp): read group c into
// `buf` (fs_bsize bytes), convert to host order and check the magic; write it
// back in the filesystem's byte order with its check-hash. Read returns 0
// or -EIO (read failed, bad magic or header); write returns 0, -EIO or
// -ENOMEM.
[[nodiscard]] int ufs_cg_load(uufsd_t *ufs, int c, char *buf);
[[nodiscard]] int ufs_cg_store(uufsd_t *ufs, int c, char *buf);
// The store of a group block whose change only marks space in use: staged
// in the request's batch (written once, before the metadata that names the
// space), written at once outside a batch. Same statuses.
[[nodiscard]] int ufs_cg_stage(uufsd_t *ufs, int c, char *buf);

// Block allocation (balloc.cpp) and release (bfree.cpp).
using allocfunc_t = ufs2_daddr_t (*)(struct inode *ip, int cg, ufs2_daddr_t pref, int size);
[[nodiscard]] int ufs_block_alloc(uufsd_t *ufs, struct inode *inode, int size, ufs2_daddr_t *blkno);
// The fragment run at bprev grown in place from osize to nsize bytes: 0,
// 1 (not possible there; nothing changed) or a negative errno.
[[nodiscard]] int ufs_frag_extend(uufsd_t *ufs, struct inode *inode, ufs2_daddr_t bprev, int64_t osize,
                                  int64_t nsize);
ufs2_daddr_t ufs_hashalloc(struct inode *ip, int cg, ufs2_daddr_t pref, int size, allocfunc_t allocator);
ufs2_daddr_t ufs_alloccg(struct inode *ip, int cg, ufs2_daddr_t bpref, int size);
ufs2_daddr_t ufs_alloccgblk(struct inode *ip, char *blockbuf, ufs2_daddr_t bpref);
[[nodiscard]] int ufs_block_free(uufsd_t *ufs, ufs_vnode *vnode, ufs2_daddr_t bno, long size, ino_t inum);
// A run of fragments to give back: its address and its size in bytes.
struct ufs_run {
    ufs2_daddr_t addr;
    long size;
};
// Release n runs of inode inum, one group write per group; *freed gets the
// bytes given back (the caller settles i_blocks). 0 or the first failure,
// as ufs_block_free.
[[nodiscard]] int ufs_runs_free(uufsd_t *ufs, const ufs_run *runs, size_t n, ino_t inum, uint64_t *freed);

// Inode allocation (fuse-inodealloc.cpp) and release (ifree.cpp).
[[nodiscard]] int ufs_valloc(ufs_vnode *pvp, int mode, ufs_vnode **vnodepp);
ino_t ufs_dirpref(struct inode *pip);
ufs2_daddr_t ufs_inode_alloc(struct inode *ip, int cg, ufs2_daddr_t ipref, int mode);
[[nodiscard]] int ufs_free_inode(uufsd_t *ufs, ufs_vnode *vnode, ino_t ino, int mode);

// do_killfilebyinode.cpp
[[nodiscard]] int do_killfilebyinode(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode);
void ufs_clear_inode(ufs_vnode *vnode);

// ---------------------------------------------------------------------------
// Directory entries (direntry.cpp) and the directory index (dirhash.cpp):
// names added, pointed elsewhere and removed.
struct link_struct {
    uufsd_t *ufs;
    const char *name;
    int namelen;
    ino_t inode;
    int flags;
    int done;
};
struct unlink_struct {
    const char *name;
    int namelen;
    ino_t inode;
    direct *prev_dirent;
    int done;
};
[[nodiscard]] int ufs_link(uufsd_t *ufs, ino_t dir_ino, const char *r_dest, ufs_vnode *vnode, int mode);
// The entry alone, no count changed: first fit, else a new chunk.
[[nodiscard]] int ufs_addnamedir(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t ino, int mode);
// Point the existing entry `name` of dir_ino at ino (of mode's type) in
// place: one block write. -ENOENT when there is no such entry.
[[nodiscard]] int ufs_dir_rewrite(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t ino, int mode);
[[nodiscard]] int ufs_unlink(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t file_ino, int flags);
[[nodiscard]] int ufs_dir_append(uufsd_t *ufs, ino_t d_ino, ino_t f_ino, int f_flags, const char *f_name);
int ufs_set_rec_len(uufsd_t *ufs, unsigned int len, direct *dirent);
int link_proc(direct *dirent, int offset, char *buf, void *priv_data);
int unlink_proc(direct *dirent, int offset, char *buf, void *priv_data);

// dirhash.cpp: the directory index of large directories (names to record
// offsets, room per chunk), in memory only, for the one mounted disk. Each
// call either answers exactly as the plain walk would, or returns
// DIRHASH_NONE (positive) when no index serves the directory and the caller
// walks it.
constexpr int DIRHASH_NONE = 1;
constexpr int DIRHASH_FULL = 2;  // dirhash_add: no chunk has room; append one
// Directories of at least min_bytes get an index; all indexes together stay
// within max_mem bytes (the least recently used go first; 0 disables).
constexpr uint64_t DIRHASH_MIN_BYTES = 5 * DIRBLKSIZ;
constexpr size_t DIRHASH_MAX_MEM = 16u << 20;
struct dirhash_limits {
    uint64_t min_bytes;
    size_t max_mem;
};
struct dirhash_stats {
    uint64_t builds, drops, pressure_drops, lookups, adds;
    size_t indexes, mem;  // held now
};
// ufs_lookup's answer or DIRHASH_NONE: walks with func (lookup_proc, which
// sets *found) the chunks that may hold `name`; 0 when found, -ENOENT, or a
// negative error. The walks are the callers', so the index stays below the
// directory units.
[[nodiscard]] int dirhash_lookup(uufsd_t *ufs, ino_t dir, const char *name, int namelen, dir_iterate_fn func,
                                 void *priv, const int *found);
// Walk with func only the chunks of dir that may hold `name`, in directory
// order, until *done is non-zero (ufs_unlink's and ufs_dir_rewrite's walks):
// 0, a negative error, or DIRHASH_NONE.
[[nodiscard]] int dirhash_named(uufsd_t *ufs, ino_t dir, const char *name, int namelen, dir_iterate_fn func,
                                void *priv, const int *done);
// ufs_addnamedir's walk with func (link_proc) over the first chunk with
// room: 0, DIRHASH_FULL, a negative error, or DIRHASH_NONE.
[[nodiscard]] int dirhash_add(uufsd_t *ufs, ino_t dir, dir_iterate_fn func, link_struct *ls);
// ufs_dir_append put the chunk at chunk_pos holding only `name`.
void dirhash_appended(uufsd_t *ufs, ufs_vnode *vnode, uint64_t chunk_pos, const char *name);
// Forget the index of inode ino (its directory changed behind it, was
// truncated or freed).
void dirhash_drop(uufsd_t *ufs, ino_t ino);
// Forget every index (mount and unmount).
void dirhash_clear();
// Tests and tuning: the limits (returns the old ones), the counters.
dirhash_limits dirhash_set_limits(dirhash_limits limits);
dirhash_stats dirhash_get_stats();
bool dirhash_present(uufsd_t *ufs, ino_t ino);

// ---------------------------------------------------------------------------
// Permissions (permission.cpp): who may search, read, write, create, delete
// and link, decided by the driver on a filesystem with ACLs.
// The access decisions of a mount whose filesystem has ACLs,
// made as ext4 makes them. On every other mount the kernel decides
// (default_permissions) and the perm_ checks say yes; inode_access answers
// access() and the attribute calls on both.
// Whether the handlers decide (ufs_data's acl_checks).
bool perm_driver_decides();
// 0 when the caller holds every right of `mask` (R_OK, W_OK, X_OK) on the
// inode, -EACCES when not, -EIO for a damaged ACL, -ENOMEM. Owner bits for
// the owner; where the driver decides, the access ACL's named users, owning
// group and named groups under the mask; the group bits for the group; the
// other bits. Root may do anything on a directory, and anything on a file
// but execute one without an execute bit.
int inode_access(struct inode *inode, int mask);
// inode_access where the driver decides, else 0.
int perm_check(struct inode *inode, int mask);
// Search permission on every directory that leads to the last component of
// `path` (none for "/"), from the root down: 0, -EACCES, -ENOENT or
// -ENOTDIR for a directory of the path that is missing or not one, -EIO,
// -ENOMEM. 0 where the driver does not decide.
int perm_search(uufsd_t *ufs, const char *path);
// Adding a name to directory `dir`: write and search permission on it.
int perm_may_create(struct inode *dir);
// Removing the name of `victim` from `dir`: write and search permission
// on the directory, and where it is sticky (-EPERM) only by the owner of
// the victim or of the directory, or root.
int perm_may_delete(struct inode *dir, const struct inode *victim);
// A new name for another user's file, where fs.protected_hardlinks asks it:
// a plain regular file (not set-user-id, not set-group-id and
// group-executable) that the caller may read and write, else -EPERM.
int perm_may_link(const struct inode *inode);
// The owner of the inode, or root.
bool perm_owner_or_root(const struct inode *inode);
// The rights open(2) asks for with these flags: read, write or both, write
// for O_TRUNC, execute only for the kernel's open for execve.
int perm_open_mask(int flags);

// ---------------------------------------------------------------------------
// Extended attributes (extattr.cpp, xattr_prepare.cpp; UFS2 only): an
// inode's attribute area, the names Linux sees, and POSIX.1e ACLs.
// extattr.cpp
enum class XattrKind : uint8_t { USER, SYSTEM, NFS4, ACL_ACCESS, ACL_DEFAULT };
struct xattr_name {
    uint8_t ns;        // FreeBSD namespace
    std::string bsd;   // FreeBSD name
    XattrKind kind;
};
bool ext_supported(const uufsd_t *ufs);
[[nodiscard]] int ext_area_load(uufsd_t *ufs, struct inode *ip, std::vector<ufs_extattr> *attrs);
// Writes the records as the inode's new area: -E2BIG beyond two blocks,
// -ENOSPC when no block can be had; the inode is written.
[[nodiscard]] int ext_area_store(uufsd_t *ufs, ufs_vnode *vnode, const std::vector<ufs_extattr> &attrs);
// 0, -EOPNOTSUPP (a namespace FreeBSD has no place for), -ERANGE (name too
// long) or -EINVAL (empty name).
int xattr_name_parse(const char *linux_name, xattr_name *out);
std::string xattr_linux_name(const ufs_extattr &a);
// Linux's ACL form to FreeBSD's: the permission bits it implies, and whether
// it says no more than a mode does. -EINVAL for a malformed ACL.
int acl_from_linux(const void *value, size_t size, bool swap, std::vector<uint8_t> *bsd, mode_t *perm_bits,
                   bool *minimal);
// FreeBSD's form to Linux's (empty when damaged); an access ACL takes its
// owner, group-class and other permissions from `mode`.
std::vector<uint8_t> acl_to_linux(const std::vector<uint8_t> &bsd, bool swap, mode_t mode, bool access);
// The entries of the inode's access ACL as stored, permissions masked to
// rwx; none when it has no ACL (or no attribute area: UFS1). -EIO for a
// damaged area or ACL.
constexpr uint32_t ACL_TAG_USER_OBJ = 0x1, ACL_TAG_USER = 0x2, ACL_TAG_GROUP_OBJ = 0x4, ACL_TAG_GROUP = 0x8,
                   ACL_TAG_MASK = 0x10, ACL_TAG_OTHER = 0x20;
[[nodiscard]] int acl_access_entries(uufsd_t *ufs, struct inode *ip, std::vector<ufs_acl_entry> *out);
// A new inode's first area (it has none yet): its blocks allocated and
// written, the inode's pointers set in core only, so that the inode write
// that follows names blocks already on the device. -E2BIG, -ENOSPC, -EIO;
// on failure nothing stays allocated.
[[nodiscard]] int ext_area_init(uufsd_t *ufs, ufs_vnode *vnode, const std::vector<ufs_extattr> &attrs);
// A stored ACL's entries: -EIO unless it is a whole ACL (one owner, owning
// group and other entry, a mask where there are named entries) or empty.
[[nodiscard]] int acl_decode(const std::vector<uint8_t> &bsd, bool swap, std::vector<ufs_acl_entry> *out);
std::vector<uint8_t> acl_encode(const std::vector<ufs_acl_entry> &entries, bool swap);
// The access ACL a new inode gets from its directory's default ACL (*acl on
// entry) for a create asking the permission bits of *mode: the owner, other
// and group-class entries (the mask where there is one, else the owning
// group) keep only what *mode grants, and *mode's permission bits become
// theirs. True when the ACL says more than the mode (a mask or named
// entries): only then is it stored.
bool acl_inherit_access(std::vector<ufs_acl_entry> *acl, mode_t *mode);
// What a new inode takes from directory `dir` where ACLs are on: the
// records of its first area (the access ACL, and for a directory the
// default ACL as its own) and its permission bits (*mode narrowed).
// *inherited says whether the directory has a default ACL, which then
// replaces the caller's umask. -EIO for a damaged area or default ACL.
[[nodiscard]] int acl_inherit(uufsd_t *ufs, struct inode *dir, bool is_dir, mode_t *mode,
                              std::vector<ufs_extattr> *attrs, bool *inherited);
// xattr_prepare.cpp
// The path's vnode for an xattr request; -EOPNOTSUPP on UFS1.
int xattr_open(const char *path, VnodeRef *ref);
int xattr_may_read(struct inode *ip, const xattr_name &name);
int xattr_may_write(uufsd_t *ufs, struct inode *ip, const xattr_name &name);
// The common start of a request on one attribute: the path's vnode, the
// name, the caller's right to read (write) it, and the inode's records.
int xattr_prepare(const char *path, const char *name, bool write, VnodeRef *ref, xattr_name *xn,
                  std::vector<ufs_extattr> *attrs);
std::vector<ufs_extattr>::iterator xattr_find(std::vector<ufs_extattr> &attrs, const xattr_name &xn);

// ---------------------------------------------------------------------------
// Requests on files below the handlers: open and close by path, a write
// request, creation, directories made and removed, stat's view of an inode.
// do_open.cpp
// Open `path` with open(2) `flags`: 0 with the new object in *ret, or
// -ENOENT, -EIO, -EPERM (the file's flags refuse the access), -EROFS
// (writing on a read-only mount), -ENOMEM. The object owns the inode
// reference taken here; on failure it is given back and *ret is untouched.
[[nodiscard]] int do_open2(uufsd_t *ufs, const char *path, int flags, ufs_file_t *ret);
// do_open2 for the file a create has just made: its maker gets the access
// asked for, whatever the new mode grants (as open(2) with O_CREAT).
[[nodiscard]] int do_open_created(uufsd_t *ufs, const char *path, int flags, ufs_file_t *ret);
// Same, null on every failure.
ufs_file_t do_open(uufsd_t *ufs, const char *path, int flags);
int do_release(ufs_file_t file);
int release_callback(ufs_vnode *vnode, int flags);

// do_write.cpp
ssize_t do_write(ufs_file_t efile, const char *buf, size_t size, off_t offset);

// do_create.cpp
[[nodiscard]] int do_create(uufsd_t *ufs, const char *path, mode_t mode, dev_t dev, const char *target);
size_t max_symlinklen(const fs *f);
void do_init_new_inode(uufsd_t *ufs, struct inode *inode, time_t now);  // fresh inode: no pointers, times = now, nlink 0
// The permissions of a new inode whose type and asked mode are in i_mode,
// before anything writes it: where ACLs are on and directory `dir` has a
// default ACL, the permission bits and the first attribute area (written
// here) that ACL gives; else the caller's umask (current_umask) applied.
// Symbolic links are left as they are. 0, or the area's -EIO, -ENOSPC,
// -ENOMEM; on failure nothing is written or kept.
[[nodiscard]] int do_new_inode_perms(uufsd_t *ufs, struct inode *dir, ufs_vnode *vnode);

// do_mkdir.cpp
// The new directory gets `mode` and the caller's ids before anything names it.
[[nodiscard]] int ufs_mkdir(uufsd_t *ufs, ino_t parent, ino_t inum, const char *name, mode_t mode = 0777);
[[nodiscard]] int ufs_new_dir_block(uufsd_t *ufs, ino_t dir_ino, ufs_vnode *parent, char **block);

// do_check_empty_dir.cpp (shared by rmdir and rename)
int rmdir_proc(direct *dirent, int offset, char *buf, void *priv_data);
[[nodiscard]] int do_check_empty_dir(uufsd_t *ufs, ino_t ino);
// do_unlink.cpp: the removal core of op_unlink and of rename's hiding.
[[nodiscard]] int do_unlink(const char *path);
// op_rename.cpp: ".." of a moved directory pointed at its new parent.
int fix_dotdot_proc(direct *dirent, int offset, char *buf, void *priv_data);
[[nodiscard]] int do_fix_dotdot(uufsd_t *ufs, ino_t ino, ino_t dotdot);

// do_fillstatbuf.cpp
// A device number as the inode keeps it: (major << 8) | minor while both fit
// a byte, the form every BSD reads; larger ones in the 32-bit form that
// splits the minor around the major (minor bits 0-7, major bits 8-19, minor
// bits 20-31). ufs_dev_decode gives Linux's dev_t back.
uint32_t ufs_dev_encode(dev_t dev);
dev_t ufs_dev_decode(uint64_t raw);
inline long ufs_nsec(int32_t nsec) { return nsec >= 0 && nsec < 1000000000 ? nsec : 0; }
void do_fillstatbuf(uufsd_t *ufs, ino_t ino, struct inode *inode, struct stat *st);

// ---------------------------------------------------------------------------
// Mount and start-up: the filesystem opened for a mount (op_init.cpp), the
// device (device_open.cpp) and the start-up sequence (startup.cpp).
// op_init.cpp: 0 when the superblock geometry the mount relies on is sound, else -1 with *why set.
int ufs_check_geometry(const fs *f, const char **why);
// Open the filesystem for the mount: the disk handle, the superblock and its
// geometry checked, the summary information loaded (rebuilt from the groups
// for a read-write mount of a filesystem that was not clean). 0, or -1 with
// *why set and nothing left open. The start-up runs it before the daemon
// detaches; op_init only when it has not run.
int ufs_mount_open(ufs_data *data, const char **why);
// The statuses the start-up steps return, which become the program's exit
// status: the errno number of the cause, or 1 for an option refused.
constexpr int STARTUP_BADOPT = 1;
constexpr int STARTUP_NXIO = ENXIO;    // 6: no usable device or superblock
constexpr int STARTUP_NOMEM = ENOMEM;  // 12
constexpr int STARTUP_BUSY = EBUSY;    // 16: in use by another mount
constexpr int STARTUP_ROFS = EROFS;    // 30: cannot be mounted for writing
// startup.cpp
int parse_options(int argc, char *argv[], ufs_data *opts);
char *parse_mount_options(const char *orig_opts, ufs_data *opts, int *err);
int strappend(char **dest, const char *append);
void usage();
// Open the device once for the whole mount (read-write unless readonly):
// 0; 30 (EROFS) when it cannot be opened for writing, 16 (EBUSY) for a block
// device claimed elsewhere, 6 (ENXIO) when it cannot be opened at all. One
// line on standard error says why. (device_open.cpp, with device_lock and
// device_unlock.)
int device_open(ufs_data *opts);
// The cause of device_open's last failure (strerror text) for start-up's
// failure line; empty when it gave none.
const char *device_cause();
// 0 when the device carries a usable UFS superblock, -1 after one line that
// says why. Reads through opts->dev (opened here first, read-only, when
// start-up has not).
int do_probe(ufs_data *opts);
// Which part of the opened device the mount uses (offset=, part=, or the
// one UFS partition of a whole disk): 0, with opts->dev limited to it;
// 6 (ENXIO) after the lines that say why (the candidates listed when there
// are several). (device_open.cpp)
int device_select(ufs_data *opts);
// What -l prints: 0, or 6 when the device cannot be opened.
int device_list(ufs_data *opts);
// Take the mount's locks on the opened device: 0, or 16 (EBUSY: in use by
// another mount, whatever name it reached the bytes by); one line says why.
int device_lock(ufs_data *opts);
// Give the locks and the descriptor up (nothing when none is held).
void device_unlock(ufs_data *opts);
// Whether the probed superblock may be mounted as asked: 0, or 30 (EROFS)
// for a read-write mount of a filesystem that cannot be written safely
// (rw+ overrides with a warning); one line on standard error says why.
int check_sb_state(const ufs_data *opts);
// What start-up says of the opened filesystem's format: a line naming
// NetBSD's FFSv2ea. noxattr is dropped, with a note, where the filesystem
// is marked for attributes (FFSv2ea, or ACLs enabled): there every system
// that reads the disk knows them.
void startup_format_notes(ufs_data *opts);
// Whether libfuse (or mount(8)) knows the mount option `name` (the text
// before any "="): 1 pass it on, 2 an option only mount(8) uses (auto,
// noauto, user, nofail, x-..., ...), dropped here, 0 unknown.
int startup_option_kind(const char *name);
// The cause the failure line names for the start-up step that failed last
// ("" when that step set none: the exit status's own text then).
const char *startup_cause();
// The whole start-up sequence; main() only calls this.
int tarvik_main(int argc, char *argv[]);
