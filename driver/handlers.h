// The libfuse handlers: one unit per op_ handler, and the operation table
// built from them (ufs_ops.cpp). The only header that includes <fuse.h>;
// everything the handlers share below them is in tarvik.h.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include "tarvik.h"

// op_init.cpp, op_destroy.cpp, op_statfs.cpp
void *op_init(struct fuse_conn_info *conn);
void op_destroy(void *userdata);
int op_statfs(const char *path, struct statvfs *buf);

// op_getattr.cpp
int op_getattr(const char *path, struct stat *st);
int op_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi);
// op_access.cpp
int op_access(const char *path, int mask);

// op_chmod.cpp, op_chown.cpp, op_utimens.cpp
int op_chmod(const char *path, mode_t mode);
int op_chown(const char *path, uid_t uid, gid_t gid);
int op_utimens(const char *path, const struct timespec tv[2]);

int op_getxattr(const char *path, const char *name, char *value, size_t size);
int op_listxattr(const char *path, char *list, size_t size);
int op_setxattr(const char *path, const char *name, const char *value, size_t size, int flags);
int op_removexattr(const char *path, const char *name);

int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi);
// op_readlink.cpp
int op_readlink(const char *path, char *buf, size_t size);

int op_open(const char *path, struct fuse_file_info *fi);
int op_release(const char *path, struct fuse_file_info *fi);
// op_read.cpp, op_flush.cpp, op_fsync.cpp
int op_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi);
int op_flush(const char *path, struct fuse_file_info *fi);
int op_fsync(const char *path, int datasync, struct fuse_file_info *fi);
// op_fallocate.cpp
int op_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi);
int op_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi);
// op_truncate.cpp, op_ftruncate.cpp
int op_truncate(const char *path, off_t length);
int op_ftruncate(const char *path, off_t length, struct fuse_file_info *fi);

// op_create.cpp, op_mknod.cpp, op_symlink.cpp
int op_create(const char *path, mode_t mode, struct fuse_file_info *fi);
int op_mknod(const char *path, mode_t mode, dev_t dev);
int op_symlink(const char *sourcename, const char *destname);

// op_mkdir.cpp
int op_mkdir(const char *path, mode_t mode);

// op_unlink.cpp, op_rmdir.cpp
int op_unlink(const char *path);
int op_rmdir(const char *path);

// op_link.cpp, op_rename.cpp
int op_link(const char *source, const char *dest);
int op_rename(const char *source, const char *dest);

// op_ioctl.cpp: the file flags (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS) of an
// open handle.
int op_ioctl(const char *path, int cmd, void *arg, struct fuse_file_info *fi, unsigned int flags, void *data);

// ufs_ops.cpp: the operation table handed to libfuse.
extern struct fuse_operations ufs_ops;

// op_readdir.cpp
struct dir_walk_data {
    void *buf;
    fuse_fill_dir_t filler;
    uint64_t pos = 0;     // byte position of the record being listed
    bool whole = false;   // the whole directory in this call, entries without positions
    int skipped = 0;      // records not listed: a bad name, or a second "." or ".."
    bool dot = false;     // "." listed
    bool dotdot = false;  // ".." listed
};
// Directories up to this size are listed whole at the first call.
constexpr uint64_t READDIR_WHOLE_BYTES = 8192;
int walk_dir(direct *dirent, int offset, char *buf, void *priv_data);
