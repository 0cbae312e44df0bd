// The request context seam and the debug printers: handlers reach the mount
// through here, from libfuse's request context or from a test's record.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The one unit besides the handlers that meets libfuse: its request context.
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include "tarvik.h"

namespace {
struct test_context {
    ufs_data *data;
    uid_t uid;
    gid_t gid;
};
// Non-null only inside unit tests; the real program never sets it.
test_context *context_override = nullptr;
test_context context_storage;
mode_t context_umask = 0;
std::vector<gid_t> context_groups;
// libfuse's context exists only inside its main loop: asking for it earlier
// touches thread-specific data that libfuse has not created yet.
bool fuse_loop_started = false;

struct fuse_context *fuse_context_if_live() { return fuse_loop_started ? fuse_get_context() : nullptr; }
}  // namespace

void context_use_fuse() { fuse_loop_started = true; }

void set_test_context(ufs_data *data, uid_t uid, gid_t gid) {
    context_groups.clear();
    if (!data) {
        context_umask = 0;
        context_override = nullptr;
        return;
    }
    context_storage = {data, uid, gid};
    context_override = &context_storage;
}

ufs_data *current_ufs_data() {
    if (context_override)
        return context_override->data;
    struct fuse_context *c = fuse_context_if_live();
    return c ? static_cast<ufs_data *>(c->private_data) : nullptr;
}

uufsd_t *current_ufs() {
    ufs_data *d = current_ufs_data();
    return d ? &d->ufs : nullptr;
}

uid_t current_uid() {
    if (context_override)
        return context_override->uid;
    struct fuse_context *c = fuse_context_if_live();
    return c ? c->uid : 0;
}

gid_t current_gid() {
    if (context_override)
        return context_override->gid;
    struct fuse_context *c = fuse_context_if_live();
    return c ? c->gid : 0;
}

mode_t current_umask() {
    if (context_override)
        return context_umask & 0777;
    struct fuse_context *c = fuse_context_if_live();
    if (!c)
        return 0;
    const ufs_data *d = static_cast<const ufs_data *>(c->private_data);
    return d && d->dont_mask ? c->umask & 0777 : 0;
}

void set_test_umask(mode_t mask) { context_umask = mask; }

void set_test_groups(const std::vector<gid_t> &groups) { context_groups = groups; }

namespace {
// The supplementary groups of the request's caller, read at most once per
// request: libfuse reads them from the Groups: line of the caller's
// /proc/PID/task/PID/status, a file a decision may otherwise read once per
// directory of a path and per ACL entry. A process may change its groups
// between two requests, so nothing is kept from one to the next.
gid_t context_group_list[NGROUPS_MAX];
int context_group_count = -1;  // -1: not read in this request (or unreadable)
}  // namespace

void context_new_request() { context_group_count = -1; }

bool current_in_group(gid_t g) {
    if (g == current_gid())
        return true;
    if (context_override)
        return std::find(context_groups.begin(), context_groups.end(), g) != context_groups.end();
    if (!fuse_context_if_live())
        return false;
    if (context_group_count < 0)
        context_group_count = std::min(fuse_getgroups(NGROUPS_MAX, context_group_list), NGROUPS_MAX);
    // A caller whose groups cannot be read (it has gone) is in none.
    if (context_group_count <= 0)
        return false;
    return std::find(context_group_list, context_group_list + context_group_count, g) !=
           context_group_list + context_group_count;
}

void tarvik_debug_print(bool always, const char *func, const char *file, int line, const char *fmt, ...) {
    if (!always) {
        ufs_data *d = current_ufs_data();
        if (d && (d->debug == 0 || d->silent == 1))
            return;
    }
    std::printf("%s: ", TARVIK_PROGNAME);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    // The source file by its base name: the build folder says nothing.
    const char *base = std::strrchr(file, '/');
    std::printf(" [%s (%s:%d)]\n", func, base ? base + 1 : file, line);
    std::fflush(stdout);
}
