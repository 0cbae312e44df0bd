#!/usr/bin/env python3
"""Randomized model run for test_model.sh: the same operations on a tarvik
mount and on a shadow directory of the local disk, which must agree in
names, types, sizes, modes, owners, link counts, contents, explicitly set
mtimes and in the errno of every operation.

The script talks to its shell over a pipe: it writes one command line
("remount rw", "remount ro", "reset") to stdout and reads one reply line
("ok", or anything else for a failure) from stdin. Everything for humans
goes to stderr. Exit status 0: all agreed; 1: a mismatch (with a reproducer
printed); 2: the shell failed a request.
"""

import argparse
import errno
import hashlib
import json
import os
import random
import shutil
import stat
import sys
import time

# Errors POSIX lets a filesystem choose between: a non-empty directory as
# the target of rmdir or rename gives ENOTEMPTY or EEXIST.
EQUIV = {"rmdir": {errno.ENOTEMPTY, errno.EEXIST}, "rename": {errno.ENOTEMPTY, errno.EEXIST}}
# Operations that may allocate on the mount: ENOSPC is the mount's answer
# and the shadow follows the mount.
ALLOCATING = {"create", "mkdir", "link", "rename", "write", "trunc", "ftrunc"}

# Long names fill directory blocks quickly; reproducers write them "L*200".
LONG = "L" * 200
FILE_NAMES = ["f0", "f1", "f2", "f3", "f4", "g0", "g1"] + [LONG + c for c in "abc"]
DIR_NAMES = ["d0", "d1", "d2", "d3"]
MAX_DIRS = 12
MAX_FILES = 36
MAX_DEPTH = 3
FULL_HASH_LIMIT = 1 << 20      # files up to this size are compared whole


class Mismatch(Exception):
    pass


class ShellFailed(Exception):
    pass


def ename(e):
    return "ok" if e == 0 else errno.errorcode.get(e, str(e))


def data_for(dseed, length):
    return random.Random(dseed).randbytes(length)


class Runner:
    """Executes concrete operations on both sides and checks them."""

    def __init__(self, a):
        self.a = a
        self.mnt = a.mnt
        self.shadow = a.shadow
        self.bsize = a.bsize
        self.fsize = a.fsize
        self.nindir = a.bsize // (4 if a.ufs == 1 else 8)
        self.ro = False
        # The largest file size: what the block map (and 32-bit logical
        # block numbers) can hold, capped by fs_maxfilesize when set (a size
        # beyond it is one the BSD checkers clear the inode for).
        n = self.nindir
        self.max_size = min(12 + n + n * n + n ** 3, 1 << 32) * a.bsize
        if a.maxfilesize:
            self.max_size = min(self.max_size, a.maxfilesize)
        self.exact_mtime = set()     # shadow inode numbers whose mtime was set
        self.points = {}             # shadow inode -> offsets worth reading
        self.stats = {"ops": 0, "enospc": 0, "efbig": 0, "errors": 0, "remounts": 0, "compares": 0}

    # --- talking to the shell ---
    def shell(self, cmd):
        sys.stdout.write(cmd + "\n")
        sys.stdout.flush()
        reply = sys.stdin.readline().strip()
        if reply == "fsck":
            raise Mismatch(f"checker found problems after unmount ({cmd})")
        if reply != "ok":
            raise ShellFailed(f"shell answered '{reply}' to '{cmd}'")

    def reset(self):
        self.shell("reset")
        shutil.rmtree(self.shadow)
        shutil.copytree(self.a.tree, self.shadow, symlinks=True)
        self.ro = False
        self.exact_mtime.clear()
        self.points.clear()

    # --- one side ---
    def do(self, root, op):
        """Run op below root; returns (errno or 0, bytes written)."""
        kind = op[0]
        p = lambda s: os.path.join(root, s)
        try:
            if kind == "create":
                os.close(os.open(p(op[1]), os.O_CREAT | os.O_EXCL | os.O_WRONLY, op[2]))
            elif kind == "write":
                _, path, off, length, dseed = op
                data = data_for(dseed, length)
                fd = os.open(p(path), os.O_WRONLY)
                done = 0
                try:
                    while done < length:
                        n = os.pwrite(fd, data[done:], off + done)
                        if n <= 0:
                            break
                        done += n
                except OSError as e:
                    os.close(fd)
                    return e.errno, done
                os.close(fd)
                return 0, done
            elif kind == "trunc":
                os.truncate(p(op[1]), op[2])
            elif kind == "ftrunc":
                fd = os.open(p(op[1]), os.O_WRONLY)
                try:
                    os.ftruncate(fd, op[2])
                finally:
                    os.close(fd)
            elif kind == "rename":
                os.rename(p(op[1]), p(op[2]))
            elif kind == "link":
                os.link(p(op[1]), p(op[2]))
            elif kind == "unlink":
                os.unlink(p(op[1]))
            elif kind == "mkdir":
                os.mkdir(p(op[1]), op[2])
            elif kind == "rmdir":
                os.rmdir(p(op[1]))
            elif kind == "chmod":
                os.chmod(p(op[1]), op[2])
            elif kind == "utime":
                os.utime(p(op[1]), ns=(op[2], op[3]), follow_symlinks=False)
            else:
                raise ValueError(kind)
        except OSError as e:
            return e.errno, 0
        return 0, 0

    def shadow_ino(self, path):
        try:
            return os.lstat(os.path.join(self.shadow, path)).st_ino
        except OSError:
            return None

    def forget_mtime(self, path):
        ino = self.shadow_ino(path)
        if ino is not None:
            self.exact_mtime.discard(ino)

    def note_point(self, path, *offs):
        ino = self.shadow_ino(path)
        if ino is not None:
            s = self.points.setdefault(ino, set())
            s.update(offs)

    # --- one operation on both sides ---
    def step(self, op):
        self.stats["ops"] += 1
        kind = op[0]
        if kind == "remount":
            self.stats["remounts"] += 1
            self.compare_all("before remount")
            self.shell(f"remount {op[1]}")
            self.ro = op[1] == "ro"
            self.compare_all(f"after remount {op[1]}")
            return
        if kind == "roprobe":
            # Everything that changes the filesystem is refused (a probe
            # left without its read-only mount by shrinking does nothing).
            if not self.ro:
                return
            target = op[1][1] if op[1][0] != "mkdir" else os.path.dirname(op[1][1])
            if self.lstat(self.shadow, target) is None:
                return
            e, _ = self.do(self.mnt, op[1])
            if e != errno.EROFS:
                raise Mismatch(f"{op[1]} on a read-only mount gave {ename(e)}, expected EROFS")
            return

        # What the times and contents checks must forget or look at.
        paths = [x for x in op[1:] if isinstance(x, str)]
        if kind in ("write", "trunc", "ftrunc"):
            self.forget_mtime(op[1])
        for x in paths:
            self.forget_mtime(os.path.dirname(x))
        if kind == "rename":
            st = self.lstat(self.shadow, op[1])
            if st and stat.S_ISDIR(st.st_mode):
                self.forget_mtime(op[1])

        em, nm = self.do(self.mnt, op)
        end = op[2] + op[3] if kind == "write" else op[2] if kind in ("trunc", "ftrunc") else 0
        if end > self.max_size and em in (0, errno.EFBIG):
            # Past the largest file the block map holds: the mount refuses
            # (a write may first fill the bytes up to the limit); other
            # errors come first and are compared as usual.
            if em != errno.EFBIG:
                raise Mismatch(f"size {end} is past the limit {self.max_size}, mount gave {ename(em)}")
            self.stats["efbig"] += 1
            self.follow_mount(op, nm)
            self.check_paths(op, paths)
            return
        if em == errno.ENOSPC and kind in ALLOCATING:
            self.stats["enospc"] += 1
            self.follow_mount(op, nm)
            self.check_paths(op, paths)
            return
        es, ns = self.do(self.shadow, op)
        if em != es and not (em in EQUIV.get(kind, ()) and es in EQUIV.get(kind, ())):
            raise Mismatch(f"errno differs: mount {ename(em)}, shadow {ename(es)}")
        if em:
            self.stats["errors"] += 1
        if nm != ns:
            raise Mismatch(f"bytes written differ: mount {nm}, shadow {ns}")
        if em == 0:
            if kind in ("create", "mkdir"):
                # A new inode may reuse the shadow's number of a removed one.
                ino = self.shadow_ino(op[1])
                self.exact_mtime.discard(ino)
                self.points.pop(ino, None)
            elif kind == "utime":
                ino = self.shadow_ino(op[1])
                if ino is not None:
                    self.exact_mtime.add(ino)
            elif kind == "write":
                self.note_point(op[1], op[2], op[2] + op[3])
            elif kind in ("trunc", "ftrunc"):
                self.note_point(op[1], op[2])
        self.check_paths(op, paths)

    def follow_mount(self, op, written):
        """The mount ran out of space: make the shadow what the mount made of
        the operation. Namespace operations must have left nothing behind
        (the comparisons check that); for data, the mount's bytes of the
        range and its size are the truth for that one file."""
        kind = op[0]
        if kind not in ("write", "trunc", "ftrunc"):
            return
        path = op[1]
        try:
            size = os.stat(os.path.join(self.mnt, path)).st_size
        except OSError as e:
            raise Mismatch(f"after ENOSPC, stat on the mount fails: {ename(e.errno)}")
        sp = os.path.join(self.shadow, path)
        os.truncate(sp, size)
        if kind == "write":
            lo, hi = op[2], min(op[2] + op[3], size)
            if hi > lo:
                with open(os.path.join(self.mnt, path), "rb") as f:
                    f.seek(lo)
                    buf = f.read(hi - lo)
                with open(sp, "r+b") as f:
                    f.seek(lo)
                    f.write(buf)
            self.note_point(path, op[2], op[2] + op[3], size)
        else:
            self.note_point(path, size, op[2])

    # --- comparing ---
    @staticmethod
    def lstat(root, path):
        try:
            return os.lstat(os.path.join(root, path))
        except OSError:
            return None

    def attrs(self, st, sst):
        """The attributes both sides must agree on; sst is the shadow's stat
        (for the set of inodes whose mtime was set explicitly)."""
        t = stat.S_IFMT(st.st_mode)
        r = {"type": t, "mode": stat.S_IMODE(st.st_mode), "nlink": st.st_nlink,
             "uid": st.st_uid, "gid": st.st_gid}
        if t == stat.S_IFREG:
            r["size"] = st.st_size
        if sst is not None and sst.st_ino in self.exact_mtime:
            # TODO: tarvik keeps whole seconds only; --mtime-ns compares
            # the nanoseconds too.
            r["mtime"] = st.st_mtime_ns if self.a.mtime_ns else st.st_mtime_ns // 10**9
        return r

    def check_paths(self, op, paths):
        """Attributes of the entries an operation named (and their parents)."""
        todo = set()
        for x in paths:
            todo.add(x)
            d = os.path.dirname(x)
            if d:
                todo.add(d)
        for x in sorted(todo):
            ms, ss = self.lstat(self.mnt, x), self.lstat(self.shadow, x)
            if (ms is None) != (ss is None):
                raise Mismatch(f"{x}: {'missing' if ms is None else 'present'} on the mount, "
                               f"{'missing' if ss is None else 'present'} in the shadow")
            if ms is None:
                continue
            am, ash = self.attrs(ms, ss), self.attrs(ss, ss)
            if am != ash:
                raise Mismatch(f"{x}: mount {am} != shadow {ash}")

    def tree(self, root):
        out = {}
        stack = [""]
        while stack:
            d = stack.pop()
            for ent in os.scandir(os.path.join(root, d) if d else root):
                rel = os.path.join(d, ent.name) if d else ent.name
                st = ent.stat(follow_symlinks=False)
                out[rel] = st
                if stat.S_ISDIR(st.st_mode):
                    stack.append(rel)
        return out

    def windows(self, path, size, ino):
        """Byte ranges to compare for a file too large to read whole: around
        every offset written or cut at, both ends, and a few taken at
        random (the same ones on both sides)."""
        w = 2 * self.bsize
        pts = set(self.points.get(ino, ())) | {0, size}
        rng = random.Random(f"{path}:{size}:{self.stats['compares']}")
        pts.update(rng.randrange(size) for _ in range(4))
        for k in (12, 12 + self.nindir):
            pts.add(k * self.bsize)
        ranges = sorted((max(0, q - w), min(size, q + w)) for q in pts if q <= size)
        merged = []
        for lo, hi in ranges:
            if merged and lo <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], hi)
            elif hi > lo:
                merged.append([lo, hi])
        return merged

    def content(self, root, path, ranges):
        h = hashlib.sha256()
        with open(os.path.join(root, path), "rb") as f:
            if ranges is None:
                while True:
                    b = f.read(1 << 20)
                    if not b:
                        break
                    h.update(b)
            else:
                for lo, hi in ranges:
                    f.seek(lo)
                    b = f.read(hi - lo)
                    if len(b) != hi - lo:
                        return f"short read at {lo}: {len(b)} of {hi - lo}"
                    h.update(b)
        return h.hexdigest()

    def compare_all(self, when):
        self.stats["compares"] += 1
        tm, ts = self.tree(self.mnt), self.tree(self.shadow)
        if set(tm) != set(ts):
            only_m = sorted(set(tm) - set(ts))
            only_s = sorted(set(ts) - set(tm))
            raise Mismatch(f"{when}: names differ: only on the mount {only_m}, only in the shadow {only_s}")
        seen = {}
        for path in sorted(ts):
            ss, ms = ts[path], tm[path]
            am, ash = self.attrs(ms, ss), self.attrs(ss, ss)
            if am != ash:
                raise Mismatch(f"{when}: {path}: mount {am} != shadow {ash}")
            if not stat.S_ISREG(ss.st_mode):
                continue
            if ss.st_ino in seen:
                # A hard link: the same inode on both sides, not read again.
                if seen[ss.st_ino] != ms.st_ino:
                    raise Mismatch(f"{when}: {path}: the mount's names of one file are different inodes")
                continue
            seen[ss.st_ino] = ms.st_ino
            ranges = None if ss.st_size <= FULL_HASH_LIMIT else self.windows(path, ss.st_size, ss.st_ino)
            cm, cs = self.content(self.mnt, path, ranges), self.content(self.shadow, path, ranges)
            if cm != cs:
                where = "whole file" if ranges is None else f"ranges {ranges}"
                raise Mismatch(f"{when}: {path}: contents differ ({where})")
        # Hard links: names that share an inode in the shadow share one on the mount.
        mino = {}
        for path in ts:
            mino.setdefault(ts[path].st_ino, set()).add(tm[path].st_ino)
        for ino, s in mino.items():
            if len(s) != 1:
                raise Mismatch(f"{when}: names of one shadow file are {len(s)} files on the mount")


class Generator:
    """Picks the next operation from the shadow's current state."""

    def __init__(self, runner, rng):
        self.r = runner
        self.rng = rng
        bs, n = runner.bsize, runner.nindir
        self.bounds = [0, runner.fsize, bs, 2 * bs, 3 * bs, 7 * bs, 11 * bs, 12 * bs, 13 * bs,
                       (12 + n) * bs, (12 + n + 1) * bs]
        # Into the double and triple indirect ranges while the sparse
        # shadow file stays within what the local filesystem takes.
        for far in ((12 + n + n * n) * bs, (12 + n + n * n + n * n * n) * bs):
            if far <= (1 << 40) or far == runner.max_size:
                self.bounds.append(far)
        self.lens = [1, runner.fsize - 1, runner.fsize, runner.fsize + 1, bs - 1, bs, bs + 1,
                     2 * bs + runner.fsize // 2, 3 * bs + 1]

    def listing(self):
        files, dirs = [], [""]
        for path, st in sorted(self.r.tree(self.r.shadow).items()):
            (dirs if stat.S_ISDIR(st.st_mode) else files).append(path)
        return files, dirs

    def new_path(self, dirs, files, names):
        rng = self.rng
        x = rng.random()
        if x < 0.04:
            parent = "nosuch"
        elif x < 0.07 and files:
            parent = rng.choice(files)          # ENOTDIR
        else:
            parent = rng.choice(dirs)
        return os.path.join(parent, rng.choice(names)) if parent else rng.choice(names)

    def any_path(self, files, dirs):
        rng = self.rng
        x = rng.random()
        if x < 0.05 or (not files and len(dirs) == 1):
            return self.new_path(dirs, files, FILE_NAMES)   # often ENOENT
        if x < 0.25 and len(dirs) > 1:
            return rng.choice(dirs[1:])
        return rng.choice(files) if files else rng.choice(dirs[1:])

    def offset(self, size):
        rng = self.rng
        b = size if rng.random() < 0.25 else rng.choice(self.bounds)
        j = rng.choice([0, 0, 1, -1, -self.r.fsize - 1, self.r.fsize + 3,
                        rng.randint(-2 * self.r.bsize, 2 * self.r.bsize)])
        return max(0, b + j)

    def next(self):
        rng, r = self.rng, self.r
        files, dirs = self.listing()
        depth_ok = [d for d in dirs if d.count("/") < MAX_DEPTH - 1 or d == ""]
        kind = rng.choices(
            ["write", "create", "trunc", "rename", "link", "unlink", "mkdir", "rmdir", "chmod", "utime"],
            [26, 10, 10, 12, 5, 7, 5, 5, 5, 6])[0]
        if kind == "create" or (kind in ("write", "trunc", "link") and not files):
            if len(files) >= MAX_FILES:
                kind = "unlink"
            else:
                return ("create", self.new_path(dirs, files, FILE_NAMES),
                        rng.choice([0o644, 0o600, 0o755, 0o000, 0o4755, 0o2644, 0o1644]))
        if kind == "write":
            path = rng.choice(files) if rng.random() > 0.03 else rng.choice(dirs[1:] or [""] )
            size = self.size_of(path)
            return ("write", path, self.offset(size), rng.choice(self.lens + [rng.randint(1, 3 * r.bsize)]),
                    rng.getrandbits(32))
        if kind == "trunc":
            path = rng.choice(files)
            size = self.size_of(path)
            x = rng.random()
            if x < 0.4:
                new = rng.randint(0, size) if size else 0
            elif x < 0.5:
                new = size + rng.randint(1, r.bsize)
            else:
                new = self.offset(size)
            return ("trunc" if rng.random() < 0.6 else "ftrunc", path, new)
        if kind == "rename":
            src = self.any_path(files, dirs)
            x = rng.random()
            if x < 0.03:
                dst = src
            elif x < 0.35 and files:
                dst = rng.choice(files)
            elif x < 0.55 and len(dirs) > 1:
                dst = rng.choice(dirs[1:])
            else:
                dst = self.new_path(depth_ok, files, DIR_NAMES if src in dirs else FILE_NAMES)
            return ("rename", src, dst)
        if kind == "link":
            src = rng.choice(files) if rng.random() > 0.05 or len(dirs) == 1 else rng.choice(dirs[1:])
            dst = rng.choice(files) if rng.random() < 0.15 else self.new_path(dirs, files, FILE_NAMES)
            return ("link", src, dst)
        if kind == "unlink":
            return ("unlink", self.any_path(files, dirs))
        if kind == "mkdir":
            if len(dirs) > MAX_DIRS:
                return ("rmdir", rng.choice(dirs[1:]))
            return ("mkdir", self.new_path(depth_ok, files, DIR_NAMES),
                    rng.choice([0o755, 0o700, 0o777, 0o1777, 0o711]))
        if kind == "rmdir":
            if len(dirs) == 1 or rng.random() < 0.1:
                return ("rmdir", self.any_path(files, dirs))
            return ("rmdir", rng.choice(dirs[1:]))
        if kind == "chmod":
            path = self.any_path(files, dirs)
            if path in dirs:
                return ("chmod", path, 0o700 | rng.choice([0, 0o55, 0o77, 0o1000, 0o1055]))
            return ("chmod", path, rng.randrange(0o10000) & ~0o2000 | rng.choice([0, 0o2010]))
        path = self.any_path(files, dirs)
        sec = rng.choice([0, 1, 86400 * 365 * 30, rng.randint(1, 2**31 - 1)])
        return ("utime", path, sec * 10**9 + rng.randrange(10**9), sec * 10**9 + rng.randrange(10**9))

    def size_of(self, path):
        st = Runner.lstat(self.r.shadow, path)
        return st.st_size if st and stat.S_ISREG(st.st_mode) else 0

    def ro_probe(self):
        files, dirs = self.listing()
        rng = self.rng
        choices = [("mkdir", os.path.join(rng.choice(dirs), "ro-new"), 0o755)]
        if files:
            f = rng.choice(files)
            choices += [("write", f, 0, 10, 1), ("chmod", f, 0o600), ("trunc", f, 0)]
        return ("roprobe", rng.choice(choices))


def run_random(runner, a):
    """The run proper; returns the list of operations done (the last one
    being the failing one when Mismatch propagates)."""
    rng = random.Random(f"{a.seed}:{a.config}")
    gen = Generator(runner, rng)
    ops = []
    next_remount = rng.randint(40, 120)
    runner.ops = ops
    for i in range(a.steps):
        if i == next_remount:
            mode = "ro" if rng.random() < 0.3 else "rw"
            op = ("remount", mode)
            ops.append(op)
            runner.step(op)
            if mode == "ro":
                for _ in range(3):
                    op = gen.ro_probe()
                    ops.append(op)
                    runner.step(op)
                op = ("remount", "rw")
                ops.append(op)
                runner.step(op)
            next_remount = i + rng.randint(40, 120)
            continue
        op = gen.next()
        ops.append(op)
        runner.step(op)
        if (i + 1) % a.check_every == 0:
            runner.compare_all(f"after operation {len(ops)}")
    op = ("remount", "rw")
    ops.append(op)
    runner.step(op)


def replay(runner, ops):
    """A fresh image and shadow, then ops; True when a mismatch shows."""
    runner.reset()
    try:
        for op in ops:
            runner.step(op)
        runner.step(("remount", "rw"))
    except Mismatch:
        return True
    return False


def shrink(runner, ops, budget):
    """Remove chunks of operations while the run still fails, for at most
    budget seconds."""
    end = time.monotonic() + budget
    n = 2
    trials = 0
    while len(ops) >= 2 and time.monotonic() < end:
        chunk = max(1, len(ops) // n)
        removed = False
        i = 0
        while i < len(ops) and time.monotonic() < end:
            cand = ops[:i] + ops[i + chunk:]
            trials += 1
            if cand and replay(runner, cand):
                ops = cand
                removed = True
            else:
                i += chunk
        if not removed:
            if chunk == 1:
                break
            n = min(len(ops), n * 2)
    return ops, trials


def report(a, ops, msg, label, show=40):
    """The failure, how to run it again, the last operations on stderr; all
    of them as a case file next to the shadow (TARVIK_KEEP_SCRATCH=1 keeps
    it)."""
    msg = msg.replace(LONG, "L*200")
    print(f"MODEL MISMATCH ({label}) config={a.config} seed={a.seed}: {msg}", file=sys.stderr)
    print(f"  reproduce: TARVIK_MODEL_SEED={a.seed} TARVIK_MODEL_CONFIGS={a.config} "
          f"TARVIK_MODEL_STEPS={a.steps}", file=sys.stderr)
    case = os.path.join(os.path.dirname(a.shadow), f"model-{a.config}-{label.split()[0]}.json")
    lines = [json.dumps(list(op)).replace(LONG, "L*200") for op in ops]
    with open(case, "w") as f:
        f.write('{"config": "%s", "ops": [\n    %s\n]}\n' % (a.config, ",\n    ".join(lines)))
    print(f"  {len(ops)} operations, all in {case}" +
          (f"; the last {show}:" if len(ops) > show else ":"), file=sys.stderr)
    for line in lines[-show:]:
        print("    " + line, file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mnt", required=True)
    ap.add_argument("--shadow", required=True)
    ap.add_argument("--tree", required=True, help="the tree the image was made from")
    ap.add_argument("--config", required=True)
    ap.add_argument("--ufs", type=int, choices=(1, 2), required=True)
    ap.add_argument("--bsize", type=int, required=True)
    ap.add_argument("--fsize", type=int, required=True)
    ap.add_argument("--maxfilesize", type=int, default=0, help="the superblock's fs_maxfilesize")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=500)
    ap.add_argument("--check-every", type=int, default=10)
    ap.add_argument("--mtime-ns", action="store_true", help="compare mtimes to the nanosecond")
    ap.add_argument("--replay", help="JSON file with a list of operations to run instead")
    ap.add_argument("--shrink-seconds", type=float, default=0)
    a = ap.parse_args()
    os.umask(0)

    runner = Runner(a)
    start = time.monotonic()
    try:
        if a.replay:
            with open(a.replay) as f:
                ops = [tuple(json.loads(json.dumps(x).replace("L*200", LONG))) for x in json.load(f)["ops"]]
            runner.ops = ops
            for op in ops:
                runner.step(op)
            runner.step(("remount", "rw"))
        else:
            run_random(runner, a)
    except Mismatch as m:
        ops = list(runner.ops) if not a.replay else ops
        report(a, ops, str(m), "as run")
        if a.shrink_seconds > 0 and not a.replay:
            small, trials = shrink(runner, ops, a.shrink_seconds)
            if len(small) < len(ops):
                report(a, small, "still fails", f"shrunk in {trials} trials", show=200)
        return 1
    except ShellFailed as e:
        print(f"model: {e}", file=sys.stderr)
        return 2
    s = runner.stats
    print(f"model {a.config} seed {a.seed}: {s['ops']} operations ({s['errors']} refused alike, "
          f"{s['enospc']} ENOSPC, {s['efbig']} EFBIG, {s['remounts']} remounts, {s['compares']} full comparisons) "
          f"in {time.monotonic() - start:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
