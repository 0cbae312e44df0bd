// The operation table handed to libfuse: which handler serves which request.
// The empty slots are answered by libfuse itself. flag_utime_omit_ok says
// that op_utimens understands UTIME_NOW and UTIME_OMIT: without it libfuse
// drops a change of the modification time alone (touch -m, tar x) without a
// word. flag_nullpath_ok says that the handle-based requests (read, write,
// fgetattr, ftruncate, flush, fsync, release, readdir) work without a path.
#include "handlers.h"

namespace {
// Every handler is entered through here, so that each request starts with
// a fresh view of its caller (context_new_request).
template <auto F> struct ufs_request;
template <typename R, typename... A, R (*F)(A...)> struct ufs_request<F> {
    static R call(A... a) {
        context_new_request();
        return F(a...);
    }
};
}  // namespace

struct fuse_operations ufs_ops = {
    .getattr = ufs_request<op_getattr>::call,
    .readlink = ufs_request<op_readlink>::call,
    .getdir = nullptr,
    .mknod = ufs_request<op_mknod>::call,
    .mkdir = ufs_request<op_mkdir>::call,
    .unlink = ufs_request<op_unlink>::call,
    .rmdir = ufs_request<op_rmdir>::call,
    .symlink = ufs_request<op_symlink>::call,
    .rename = ufs_request<op_rename>::call,
    .link = ufs_request<op_link>::call,
    .chmod = ufs_request<op_chmod>::call,
    .chown = ufs_request<op_chown>::call,
    .truncate = ufs_request<op_truncate>::call,
    .utime = nullptr,
    .open = ufs_request<op_open>::call,
    .read = ufs_request<op_read>::call,
    .write = ufs_request<op_write>::call,
    .statfs = ufs_request<op_statfs>::call,
    .flush = ufs_request<op_flush>::call,
    .release = ufs_request<op_release>::call,
    .fsync = ufs_request<op_fsync>::call,
    .setxattr = ufs_request<op_setxattr>::call,
    .getxattr = ufs_request<op_getxattr>::call,
    .listxattr = ufs_request<op_listxattr>::call,
    .removexattr = ufs_request<op_removexattr>::call,
    .opendir = ufs_request<op_open>::call,
    .readdir = ufs_request<op_readdir>::call,
    .releasedir = ufs_request<op_release>::call,
    .fsyncdir = ufs_request<op_fsync>::call,
    .init = ufs_request<op_init>::call,
    .destroy = ufs_request<op_destroy>::call,
    .access = ufs_request<op_access>::call,
    .create = ufs_request<op_create>::call,
    .ftruncate = ufs_request<op_ftruncate>::call,
    .fgetattr = ufs_request<op_fgetattr>::call,
    .lock = nullptr,
    .utimens = ufs_request<op_utimens>::call,
    .bmap = nullptr,
    .flag_nullpath_ok = 1,
    .flag_nopath = 0,
    .flag_utime_omit_ok = 1,
    .flag_reserved = 0,
    .ioctl = ufs_request<op_ioctl>::call,
    .poll = nullptr,
    .write_buf = nullptr,
    .read_buf = nullptr,
    .flock = nullptr,
    .fallocate = ufs_request<op_fallocate>::call,
};
