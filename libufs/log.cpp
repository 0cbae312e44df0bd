// The layer's lines on standard error: the traces that open each main
// operation, the error lines, and the program's log (standard error, and
// syslog for a daemon) with its rate-limited device write failures.
#include "libufs.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Whether the trace lines can be seen: not when standard error is
// /dev/null (a daemon's), where formatting and writing a line per block
// transfer would cost the daemon time for nothing. Probed at the first line
// and again after libufs_trace_probe (the daemon redirects standard error
// after the filesystem is opened). -1: not probed yet.
static int log_trace_visible = -1;

void libufs_trace_probe() { log_trace_visible = -1; }

// Whether the program wants trace lines at all (tarvik: only with -v or
// debug); error lines are not affected.
static bool log_trace_wanted = true;
void libufs_trace_show(bool on) { log_trace_wanted = on; }

// Probes that expect to fail (a partition that may hold no filesystem)
// make no error lines while this is above 0.
static int log_errors_hushed = 0;
void libufs_errors_hush(bool on) { log_errors_hushed += on ? 1 : -1; }

static bool log_trace_on() {
    if (!log_trace_wanted || log_errors_hushed > 0)
        return false;
    if (log_trace_visible < 0) {
        struct stat err, null;
        const bool to_null = fstat(STDERR_FILENO, &err) == 0 && stat("/dev/null", &null) == 0 &&
                             err.st_dev == null.st_dev && err.st_ino == null.st_ino;
        log_trace_visible = to_null ? 0 : 1;
    }
    return log_trace_visible != 0;
}

// The trace line opens a main operation: it names no errno (nothing has
// failed yet) and clears errno, so that an error line later in the same
// operation names an errno only when one of its own calls failed.
void libufs_trace(const char *op) {
    if (log_trace_on())
        fprintf(stderr, "libufs in %s\n", op);
    errno = 0;
}

// Keeps errno as it found it: callers report it afterwards.
void libufs_error(uufsd *disk, const char *op, const char *text) {
    int saved = errno;
    if (disk != nullptr)
        disk->d_error = text;
    if (log_errors_hushed > 0) {
        errno = saved;
        return;
    }
    if (saved != 0)
        fprintf(stderr, "libufs in %s: %s: %s\n", op, text, strerror(saved));
    else
        fprintf(stderr, "libufs in %s: %s\n", op, text);
    errno = saved;
}

namespace {
bool log_syslog = false;
bool log_opened = false;
time_t log_fail_last = 0;       // second of the last logged write failure
uint64_t log_fail_omitted = 0;  // failures since, not logged
}  // namespace

void libufs_log_to_syslog(bool on) {
    if (on && !log_opened) {
        openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
        log_opened = true;
    }
    log_syslog = on;
}

void libufs_log(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fflush(stdout);
    dprintf(STDERR_FILENO, "%s: %s\n", program_invocation_short_name, line);
    if (log_syslog)
        syslog(LOG_ERR, "%s", line);
}

void libufs_log_write_failure(const uufsd *disk, int64_t offset, size_t len, int err) {
    const time_t now = time(nullptr);
    if (log_fail_last != 0 && now == log_fail_last) {
        log_fail_omitted++;
        return;
    }
    log_fail_last = now;
    char omitted[80] = "";
    if (log_fail_omitted != 0)
        snprintf(omitted, sizeof omitted, " (%" PRIu64 " more failed write%s not logged before this one)",
                 log_fail_omitted, log_fail_omitted == 1 ? "" : "s");
    log_fail_omitted = 0;
    libufs_log("%s: write of %zu bytes at byte %" PRId64 " failed: %s%s", disk->d_name ? disk->d_name : "the device",
               len, offset, err ? strerror(err) : "short write", omitted);
}

void libufs_log_flush() {
    if (log_fail_omitted != 0)
        libufs_log("%" PRIu64 " more failed device write%s not logged", log_fail_omitted,
                   log_fail_omitted == 1 ? "" : "s");
    log_fail_omitted = 0;
    log_fail_last = 0;
}

