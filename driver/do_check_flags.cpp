// The BSD file flags of an inode (immutable, append-only, no-unlink, each
// as a user and a system flag): the one place that says what they forbid.
// They bind every caller, root included; only the flag request of ioctl
// (op_ioctl.cpp) changes them.
#include <fcntl.h>

#include "tarvik.h"

namespace {

constexpr uint32_t FLAGS_IMMUTABLE = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t FLAGS_APPEND = UF_APPEND | SF_APPEND;
constexpr uint32_t FLAGS_NOUNLINK = UF_NOUNLINK | SF_NOUNLINK;

int flags_refuse(const struct inode *ip, uint32_t mask, const char *what) {
    if (!(ip->i_flags & mask))
        return 0;
    debug_printf("inode %lu (flags 0x%x): %s refused", (unsigned long)ip->i_number, (unsigned)ip->i_flags, what);
    return -EPERM;
}

}  // namespace

int do_check_change(const struct inode *ip) { return flags_refuse(ip, FLAGS_IMMUTABLE, "change"); }

int do_check_unlink(const struct inode *ip) {
    return flags_refuse(ip, FLAGS_IMMUTABLE | FLAGS_APPEND | FLAGS_NOUNLINK, "removal of a name");
}

int do_check_truncate(const struct inode *ip) {
    return flags_refuse(ip, FLAGS_IMMUTABLE | FLAGS_APPEND, "size change");
}

// An append-only file takes data only at its current end.
int do_check_write(const struct inode *ip, uint64_t offset) {
    if (int ret = flags_refuse(ip, FLAGS_IMMUTABLE, "write"))
        return ret;
    if (offset == ip->i_size)
        return 0;
    return flags_refuse(ip, FLAGS_APPEND, "write before or past the end");
}

// Reading is always allowed. Writing needs a mutable file; an append-only
// one only with O_APPEND and without O_TRUNC.
int do_check_open(const struct inode *ip, int flags) {
    if (!(flags & O_ACCMODE) && !(flags & O_TRUNC))
        return 0;
    if (int ret = flags_refuse(ip, FLAGS_IMMUTABLE, "open for writing"))
        return ret;
    if ((flags & O_APPEND) && !(flags & O_TRUNC))
        return 0;
    return flags_refuse(ip, FLAGS_APPEND, "open for writing other than appending");
}

int do_check_dir_add(const struct inode *dp) { return flags_refuse(dp, FLAGS_IMMUTABLE, "new entry"); }

int do_check_dir_remove(const struct inode *dp) {
    return flags_refuse(dp, FLAGS_IMMUTABLE | FLAGS_APPEND, "removal of an entry");
}
