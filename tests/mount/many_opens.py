#!/usr/bin/env python3
"""Holds many handles open on a mount at once and reports the resident
memory of the daemon serving it: before, while they are open, and once the
kernel's releases of all of them have been served.

    many_opens.py PID MARKER GROUP...

GROUP is COUNT:UID:KIND:PATH[,PATH...]: COUNT handles opened by processes
running as UID, as many as the open-file limit lets one process hold,
round-robin over the paths; all groups hold theirs at the same time. KIND r opens read-only and reads one byte through each handle; w
opens read-write, reads one byte through each, and writes one byte ('w' at
offset 1) through the first handle of each path; d opens directories and
lists each through its handle. MARKER is a file name on the mount that does
not exist yet: it is created, held open and unlinked, and closed after
every other handle; its inode coming free shows that the daemon has served
all the releases before it (the kernel sends them in order).

Prints "base KiB", "open KiB", "closed KiB" (VmRSS of PID), one a line.
"""
import os
import resource
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def hold(uid, kind, paths, count, ready, go):
    """Child: open `count` handles, report, wait, close them all."""
    if uid:
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    fds = []
    for i in range(count):
        p = paths[i % len(paths)]
        if kind == "d":
            fd = os.open(p, os.O_RDONLY | os.O_DIRECTORY)
            if not os.listdir(fd):
                raise RuntimeError(f"{p}: empty listing")
        else:
            fd = os.open(p, os.O_RDWR if kind == "w" else os.O_RDONLY)
            if len(os.pread(fd, 1, 0)) != 1:
                raise RuntimeError(f"{p}: no byte read")
            if kind == "w" and i < len(paths):
                if os.pwrite(fd, b"w", 1) != 1:
                    raise RuntimeError(f"{p}: short write")
        fds.append(fd)
    os.write(ready, b"o")
    os.read(go, 1)
    for fd in fds:
        os.close(fd)


def main():
    pid, marker = int(sys.argv[1]), sys.argv[2]
    groups = [g.split(":", 3) for g in sys.argv[3:]]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    per_process = hard - 64
    if per_process < 100:
        sys.exit(f"open-file limit {hard} is too low")

    mfd = os.open(marker, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    os.unlink(marker)
    ffree_held = os.statvfs(os.path.dirname(marker)).f_ffree
    print("base", rss_kib(pid), flush=True)

    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    kids = []
    for count, uid, kind, paths in groups:
        share = int(count)
        while share > 0:
            n = min(share, per_process)
            share -= n
            child = os.fork()
            if child == 0:
                code = 0
                try:
                    os.close(mfd)
                    hold(int(uid), kind, paths.split(","), n, ready_w, go_r)
                except Exception as e:  # reported, and the child fails
                    print(f"many_opens: uid {uid} {kind}: {e}", file=sys.stderr, flush=True)
                    os.write(ready_w, b"x")
                    code = 1
                os._exit(code)
            kids.append(child)
    failed = False
    for _ in kids:
        failed |= os.read(ready_r, 1) != b"o"
    if failed:
        os.write(go_w, b"c" * len(kids))
        for k in kids:
            os.waitpid(k, 0)
        sys.exit("many_opens: a process could not hold its handles")
    print("open", rss_kib(pid), flush=True)

    os.write(go_w, b"c" * len(kids))
    for k in kids:
        _, status = os.waitpid(k, 0)
        failed |= status != 0
    os.close(mfd)
    # The releases are served in the background; wait (bounded) for the
    # marker's, the last one sent.
    for _ in range(1200):
        if os.statvfs(os.path.dirname(marker)).f_ffree > ffree_held:
            break
        time.sleep(0.05)
    else:
        sys.exit("many_opens: the marker's inode never came free")
    print("closed", rss_kib(pid), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
