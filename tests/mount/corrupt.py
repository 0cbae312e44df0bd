#!/usr/bin/env python3
"""Seeded damage to a UFS1/UFS2 image (either byte order) for the corrupted-
image mount test. Every target is found through the image's own geometry, read
from its superblock: superblock fields, the summary area, cylinder-group
headers and maps, inodes in use, directory records and indirect blocks, or a
few random bytes in one of these.

  corrupt.py apply SRC DST SEED   write a damaged copy of SRC to DST; print
                                  one line: what was changed, as pokes
  corrupt.py poke SRC DST POKE... the same with explicit pokes, each
                                  OFFSET:HEXBYTES (as apply prints them), and
                                  "stamp" to recompute the check-hashes after
  corrupt.py repair SRC DST SEED  one damage to one structure (an inode, a
                                  directory block, a group header or its
                                  maps, an indirect block) for the repair's
                                  table; after the line of apply, a line
                                  "owned: PATH..." naming the files that
                                  structure owns (their bytes may go) and a
                                  line "names-in: PATH" naming the directory
                                  whose names it holds (its entries may
                                  change names), "names-in:" when none

The same SRC and SEED always give the same damage. When SRC keeps
metadata check-hashes (fs_flags 0x200), half of the seeds recompute them
after the damage (sbtool.py stamp) so the damage reaches past the hash checks.
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ufsimage import Image  # noqa: E402


def load(path):
    """The image of PATH, with its inodes in use listed before any damage."""
    img = Image.load(path)
    img.inodes
    return img


# Superblock fields: (name, offset, struct format). fs_magic itself is left
# alone: without it there is no filesystem to damage.
SB_FIELDS = [
    ("fs_sblkno", 8, "i"), ("fs_cblkno", 12, "i"), ("fs_iblkno", 16, "i"), ("fs_dblkno", 20, "i"),
    ("fs_old_cgoffset", 24, "i"), ("fs_old_cgmask", 28, "i"), ("fs_old_size", 36, "i"),
    ("fs_old_dsize", 40, "i"), ("fs_ncg", 44, "i"), ("fs_bsize", 48, "i"), ("fs_fsize", 52, "i"),
    ("fs_frag", 56, "i"), ("fs_minfree", 60, "i"), ("fs_bmask", 72, "i"), ("fs_fmask", 76, "i"),
    ("fs_bshift", 80, "i"), ("fs_fshift", 84, "i"), ("fs_maxcontig", 88, "i"), ("fs_maxbpg", 92, "i"),
    ("fs_fragshift", 96, "i"), ("fs_fsbtodb", 100, "i"), ("fs_sbsize", 104, "i"),
    ("fs_nindir", 116, "i"), ("fs_inopb", 120, "i"), ("fs_old_csaddr", 152, "i"),
    ("fs_cssize", 156, "i"), ("fs_cgsize", 160, "i"), ("fs_ipg", 184, "i"), ("fs_fpg", 188, "i"),
    ("fs_old_cstotal.cs_ndir", 192, "i"), ("fs_old_cstotal.cs_nbfree", 196, "i"),
    ("fs_old_cstotal.cs_nifree", 200, "i"), ("fs_old_cstotal.cs_nffree", 204, "i"),
    ("fs_clean", 209, "b"), ("fs_old_flags", 211, "b"), ("fs_maxbsize", 860, "i"),
    ("fs_sblockloc", 1000, "q"), ("fs_cstotal.cs_ndir", 1008, "q"), ("fs_cstotal.cs_nbfree", 1016, "q"),
    ("fs_cstotal.cs_nifree", 1024, "q"), ("fs_cstotal.cs_nffree", 1032, "q"),
    ("fs_size", 1080, "q"), ("fs_dsize", 1088, "q"), ("fs_csaddr", 1096, "q"),
    ("fs_pendingblocks", 1104, "q"), ("fs_pendinginodes", 1112, "i"), ("fs_avgfilesize", 1196, "i"),
    ("fs_avgfpdir", 1200, "i"), ("fs_metackhash", 1308, "i"), ("fs_flags", 1312, "i"),
    ("fs_contigsumsize", 1316, "i"), ("fs_maxsymlinklen", 1320, "i"), ("fs_old_inodefmt", 1324, "i"),
    ("fs_maxfilesize", 1328, "Q"), ("fs_qbmask", 1336, "q"), ("fs_qfmask", 1344, "q"),
]

CG_FIELDS = [
    ("cg_magic", 4, "i"), ("cg_cgx", 12, "i"), ("cg_old_ncyl", 16, "h"), ("cg_old_niblk", 18, "h"),
    ("cg_ndblk", 20, "i"), ("cg_cs.cs_ndir", 24, "i"), ("cg_cs.cs_nbfree", 28, "i"),
    ("cg_cs.cs_nifree", 32, "i"), ("cg_cs.cs_nffree", 36, "i"), ("cg_rotor", 40, "i"),
    ("cg_frotor", 44, "i"), ("cg_irotor", 48, "i"), ("cg_frsum[1]", 56, "i"), ("cg_frsum[7]", 80, "i"),
    ("cg_old_btotoff", 84, "i"), ("cg_old_boff", 88, "i"), ("cg_iusedoff", 92, "i"),
    ("cg_freeoff", 96, "i"), ("cg_nextfreeoff", 100, "i"), ("cg_clustersumoff", 104, "i"),
    ("cg_clusteroff", 108, "i"), ("cg_nclusterblks", 112, "i"), ("cg_niblk", 116, "i"),
    ("cg_initediblk", 120, "i"),
]

LIMITS = {"b": 8, "h": 16, "H": 16, "i": 32, "I": 32, "q": 64, "Q": 64}


def nasty(rng, img, old, fmt):
    """A value for a field holding OLD: zero, all ones, extremes, off by one,
    doubled, something from the geometry, or random."""
    bits = LIMITS[fmt]
    signed = fmt.islower()
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    cands = [0, -1, hi, lo, old + 1, old - 1, old * 2, old // 2, old + img.bsize, img.size, img.size - 1,
             img.ncg * img.ipg, img.ncg * img.ipg - 1, 1 << (bits - 2), rng.randint(lo, hi),
             rng.randint(-4, 4) + old]
    v = rng.choice(cands)
    if v == old:
        v = old ^ 1
    mask = (1 << bits) - 1
    v &= mask
    if signed and v > hi:
        v -= 1 << bits
    return v


def nasty_pointer(rng, img, old):
    """A block address that points where no file's block may be: at the
    superblock, a group header, the inode table, another block in use, the
    last fragment, just past the end, or not at a block boundary."""
    c = rng.randrange(max(1, img.ncg))
    frag = max(1, img.bsize // img.fsize)
    others = [img.get(img.di_addr(o, "db", 0), img.ptr_fmt()) for _, o in img.inodes[:64]]
    cands = [img.sb // img.fsize, img.cgstart(c) + img.cblkno, img.cgstart(c) + img.iblkno,
             img.size - 1, img.size, img.size - frag, img.size + frag, old + 1, old + frag,
             img.csaddr, rng.choice(others or [0])]
    v = rng.choice(cands)
    return v if v != old else old + 1


def nasty_size(rng, img, old):
    nindir = img.bsize // (8 if img.ufs2 else 4)
    b = img.bsize
    cands = [12 * b, 12 * b + 1, 12 * b - 1, (12 + nindir) * b + 1, old + 1, old - 1 if old else 1,
             old + b, 1 << 62, (1 << 63) - 1, 1 << 40, len(img.d), len(img.d) + 1]
    v = rng.choice(cands)
    return v if v != old else old + 1


class Damage:
    def __init__(self, img):
        self.img = img
        self.what = []
        self.pokes = []

    def poke(self, off, raw, what):
        off = int(off)
        if off < 0 or off + len(raw) > len(self.img.d):
            return False
        self.img.d[off:off + len(raw)] = raw
        self.pokes.append("%d:%s" % (off, bytes(raw).hex()))
        self.what.append(what)
        return True

    def field(self, rng, off, fmt, name, special=None):
        """Set the field at OFF to a nasty value; half of the time to one of
        SPECIAL(rng, img, old) when given."""
        img = self.img
        if off < 0 or off + struct.calcsize(fmt) > len(img.d):
            return False
        old = img.get(off, fmt)
        new = nasty(rng, img, old, fmt)
        if special and rng.random() < 0.5:
            bits = LIMITS[fmt]
            new = special(rng, img, old) & ((1 << bits) - 1)
            if fmt.islower() and new >= 1 << (bits - 1):
                new -= 1 << bits
        return self.poke(off, struct.pack(img.e + fmt, new), "%s %d -> %d" % (name, old, new))

    def random_bytes(self, rng, start, length, name):
        start = max(0, start)
        length = min(length, len(self.img.d) - start)
        if length <= 0:
            return False
        n = rng.randint(1, 8)
        done = False
        for _ in range(n):
            off = start + rng.randrange(length)
            done |= self.poke(off, bytes([rng.randrange(256)]), "%s byte +%d" % (name, off - start))
        return done


def t_superblock(rng, dm):
    img = dm.img
    name, off, fmt = rng.choice(SB_FIELDS)
    return dm.field(rng, img.sb + off, fmt, "superblock " + name)


def t_summary(rng, dm):
    img = dm.img
    if not (0 < img.csaddr < img.size) or img.cssize <= 0:
        return False
    c = rng.randrange(max(1, img.ncg))
    k = rng.randrange(4)
    names = ("cs_ndir", "cs_nbfree", "cs_nifree", "cs_nffree")
    return dm.field(rng, img.csaddr * img.fsize + 16 * c + 4 * k, "i", "summary of group %d %s" % (c, names[k]))


def t_cg_header(rng, dm):
    img = dm.img
    c = rng.randrange(max(1, img.ncg))
    name, off, fmt = rng.choice(CG_FIELDS)
    return dm.field(rng, img.cg_off(c) + off, fmt, "group %d %s" % (c, name))


def t_cg_maps(rng, dm):
    img = dm.img
    c = rng.randrange(max(1, img.ncg))
    co = img.cg_off(c)
    if co + 168 > len(img.d):
        return False
    which = rng.choice([("inode map", 92), ("free map", 96), ("cluster sums", 104), ("cluster map", 108)])
    start = img.i32(co + which[1])
    if not (168 <= start < img.cgsize):
        start = 168
    return dm.random_bytes(rng, co + start, min(64, img.cgsize - start), "group %d %s" % (c, which[0]))


def t_inode(rng, dm):
    img = dm.img
    if not img.inodes:
        return False
    # Most inodes of a small image are empty files of one large directory:
    # favour the ones that hold data or are not regular files.
    rich = [(i, o) for i, o in img.inodes if img.di_size(o) > 0 or img.di_mode(o) & 0o170000 != 0o100000]
    ino, off = rng.choice(rich if rich and rng.random() < 0.75 else img.inodes)
    dm.owner = ("ino", ino)
    u2 = img.ufs2
    fields = [("di_mode", 0, "H"), ("di_nlink", 2, "h"), ("di_size", 16 if u2 else 8, "Q"),
              ("di_blocks", 24 if u2 else 104, "Q" if u2 else "i"), ("di_flags", 88 if u2 else 100, "I")]
    fields += [("di_db[%d]" % k, img.di_addr(off, "db", k) - off, img.ptr_fmt()) for k in (0, 1, 2, 11)]
    fields += [("di_ib[%d]" % k, img.di_addr(off, "ib", k) - off, img.ptr_fmt()) for k in range(3)]
    if u2:
        fields += [("di_extsize", 92, "i"), ("di_extb[0]", 96, "q")]
    name, fo, fmt = rng.choice(fields)
    if name == "di_mode" and rng.random() < 0.6:
        old = img.di_mode(off)
        kinds = [k for k in (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15) if k != old >> 12]
        new = (old & 0o7777) | (rng.choice(kinds) << 12)
        return dm.poke(off, struct.pack(img.e + "H", new), "inode %d di_mode %o -> %o" % (ino, old, new))
    special = nasty_pointer if name.startswith(("di_db", "di_ib", "di_extb")) else None
    if name == "di_size":
        special = nasty_size
    return dm.field(rng, off + fo, fmt, "inode %d %s" % (ino, name), special)


def dir_blocks(img):
    """(ino, byte offset, length) of the first data blocks of each directory."""
    out = []
    for ino, off in img.inodes:
        if img.di_mode(off) & 0o170000 != 0o040000:
            continue
        for base, length in img.dir_direct_blocks(off):
            if 0 < base and base + length <= len(img.d):
                out.append((ino, base, length))
    return out


def pick_dir_block(rng, dm):
    """One directory block, chosen by rng and made the damage's owner:
    (ino, byte offset, length), or None when the image has none."""
    blocks = dir_blocks(dm.img)
    if not blocks:
        return None
    ino, boff, length = rng.choice(blocks)
    dm.owner = ("dir", ino)
    return ino, boff, length


def t_dirent(rng, dm):
    img = dm.img
    picked = pick_dir_block(rng, dm)
    if picked is None:
        return False
    ino, boff, length = picked
    chunk = boff + 512 * rng.randrange(max(1, length // 512))
    recs, at = [], chunk
    while at < chunk + 512 and len(recs) < 64:
        reclen = img.get(at + 4, "H")
        recs.append(at)
        if reclen < 8:
            break
        at += reclen
    r = rng.choice(recs)
    name = "directory %d record at +%d" % (ino, r - boff)
    reclen, namlen = img.get(r + 4, "H"), img.d[r + 7]
    kind = rng.choice(["ino", "reclen", "reclen", "namlen", "type", "name"])
    if kind == "ino":
        return dm.field(rng, r, "I", name + " d_ino")
    if kind == "reclen":
        new = rng.choice([0, 1, 4, 8, 12, reclen + 4, reclen - 4, reclen + 1, 512, 513, 0xFFFF, reclen * 2])
        new &= 0xFFFF
        return dm.poke(r + 4, struct.pack(img.e + "H", new), "%s d_reclen %d -> %d" % (name, reclen, new))
    if kind == "namlen":
        new = rng.choice([0, 1, 255, namlen + 1, namlen - 1, reclen - 8, reclen]) & 0xFF
        return dm.poke(r + 7, bytes([new]), "%s d_namlen %d -> %d" % (name, namlen, new))
    if kind == "type":
        new = rng.randrange(256)
        return dm.poke(r + 6, bytes([new]), "%s d_type %d -> %d" % (name, img.d[r + 6], new))
    if namlen == 0:
        return False
    k = rng.randrange(namlen)
    new = rng.choice([0, ord("/"), ord("."), 0xFF])
    return dm.poke(r + 8 + k, bytes([new]), "%s d_name[%d] -> %d" % (name, k, new))


def t_indirect(rng, dm):
    img = dm.img
    cands = []
    for ino, off in img.inodes:
        for k in range(3):
            a = img.get(img.di_addr(off, "ib", k), img.ptr_fmt())
            if 0 < a and a * img.fsize + img.bsize <= len(img.d):
                cands.append((ino, k, a))
    if not cands:
        return False
    ino, k, a = rng.choice(cands)
    dm.owner = ("ino", ino)
    w = 8 if img.ufs2 else 4
    nindir = img.bsize // w
    used = 0
    while used < nindir and img.get(a * img.fsize + used * w, img.ptr_fmt()) != 0:
        used += 1
    j = rng.randrange(used + 1 if used < nindir else nindir)
    if rng.random() < 0.2:
        return dm.random_bytes(rng, a * img.fsize, img.bsize, "inode %d indirect %d" % (ino, k))
    return dm.field(rng, a * img.fsize + j * w, img.ptr_fmt(), "inode %d level-%d indirect entry %d" % (ino, k, j),
                    nasty_pointer)


def t_random(rng, dm):
    img = dm.img
    where = rng.choice(["superblock", "group", "inodes"])
    if where == "superblock":
        return dm.random_bytes(rng, img.sb, 1376, "superblock")
    c = rng.randrange(max(1, img.ncg))
    if where == "group":
        return dm.random_bytes(rng, img.cg_off(c), max(168, min(img.cgsize, img.bsize)), "group %d" % c)
    return dm.random_bytes(rng, img.ino_off(c * img.ipg), img.bsize, "inode block of group %d" % c)


def t_inode_bytes(rng, dm):
    """A few random bytes of one inode in use."""
    img = dm.img
    if not img.inodes:
        return False
    ino, off = rng.choice(img.inodes)
    dm.owner = ("ino", ino)
    return dm.random_bytes(rng, off, img.isize, "inode %d" % ino)


def t_dir_bytes(rng, dm):
    """A few random bytes of one directory block."""
    picked = pick_dir_block(rng, dm)
    if picked is None:
        return False
    ino, boff, length = picked
    return dm.random_bytes(rng, boff, length, "directory %d block at %d" % (ino, boff))


# Every damage, and how often each is drawn: by apply (the mount test's
# damages, any number of structures) and by repair (the repair's table: one
# structure, whose owner is named). 0: never drawn there.
DAMAGES = [  # (target, apply weight, repair weight)
    (t_superblock, 20, 0), (t_summary, 4, 0), (t_cg_header, 14, 10), (t_cg_maps, 8, 8), (t_inode, 24, 20),
    (t_inode_bytes, 0, 10), (t_dirent, 16, 14), (t_dir_bytes, 0, 8), (t_indirect, 9, 10), (t_random, 5, 0),
]


def draw(rng, column):
    """A target drawn by the weights of COLUMN (1 apply, 2 repair)."""
    rows = [d for d in DAMAGES if d[column] > 0]
    return rng.choices([d[0] for d in rows], [d[column] for d in rows])[0]


def restamp(path):
    import sbtool
    try:
        sbtool.main(["sbtool", "stamp", path])
        return True
    except (Exception, SystemExit):
        return False


def repair_case(src, dst, seed):
    img = load(src)
    names = img.paths()
    dirs = {ino for ino, off in img.inodes if img.di_mode(off) & 0o170000 == 0o040000}
    dm = Damage(img)
    rng = random.Random("repair/%s/%d" % (os.path.basename(src), seed))
    for _ in range(50):
        dm.owner = ("none", 0)
        fn = draw(rng, 2)
        if fn(rng, dm):
            break
    with open(dst, "wb") as f:
        f.write(img.d)
    kind, ino = dm.owner
    print("%s | pokes %s" % ("; ".join(dm.what) or "nothing", " ".join(dm.pokes)))
    owned = names.get(ino, []) if kind in ("ino", "dir") else []
    print("owned: " + " ".join(owned))
    # A directory's inode or blocks hold the names of what it lists.
    is_dir = kind == "dir" or (kind == "ino" and ino in dirs)
    print("names-in: " + (" ".join(names.get(ino, [])) if is_dir else ""))
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "repair":
        return repair_case(argv[2], argv[3], int(argv[4]))
    if len(argv) < 4 + (argv[1:2] == ["apply"]) or argv[1] not in ("apply", "poke"):
        sys.exit(__doc__)
    src, dst = argv[2], argv[3]
    img = load(src)
    dm = Damage(img)
    stamp = False
    if argv[1] == "poke":
        for p in argv[4:]:
            if p == "stamp":
                stamp = True
                continue
            off, raw = p.split(":")
            dm.poke(int(off), bytes.fromhex(raw), "poke")
    else:
        seed = int(argv[4])
        rng = random.Random("%s/%d" % (os.path.basename(src), seed))
        # One to three damages; a target that finds nothing to damage draws again.
        want = rng.choice([1, 1, 1, 2, 3])
        for _ in range(50):
            if len(dm.what) >= want:
                break
            fn = draw(rng, 1)
            fn(rng, dm)
        keeps_hashes = img.ufs2 and img.e == "<" and img.i32(img.sb + 1312) & 0x200
        stamp = bool(keeps_hashes) and rng.random() < 0.5
    with open(dst, "wb") as f:
        f.write(img.d)
    if stamp and restamp(dst):
        dm.what.append("hashes recomputed")
        dm.pokes.append("stamp")
    print("%s | pokes %s" % ("; ".join(dm.what) or "nothing", " ".join(dm.pokes)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
