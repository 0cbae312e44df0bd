"""A UFS1/UFS2 image (either byte order) held in memory, read and changed
field by field through its own geometry, independently of tarvik: the one
image editor of the mount tests' tools (corrupt.py, sbtool.py, eatool.py).

  img = Image.load(PATH)      the file's bytes, its superblock found
  img.get(OFF, FMT)           a field at a byte offset, in the image's order
  img.put(OFF, FMT, VALUE)
  img.save(PATH)              the bytes written back whole
"""
import os
import struct
import sys

SB_OFFSETS = (65536, 8192, 0, 262144)
UFS1_MAGIC = 0x011954
UFS2_MAGIC = 0x19540119
CG_MAGIC = 0x090255


class Image:
    def __init__(self, data):
        self.d = bytearray(data)
        self.sb, self.e, self.ufs2 = self._find_sb()
        g = self.i32
        s = self.sb
        self.sblkno, self.cblkno, self.iblkno = g(s + 8), g(s + 12), g(s + 16)
        self.cgoffset, self.cgmask = g(s + 24), g(s + 28)
        self.ncg, self.bsize, self.fsize, self.frag = g(s + 44), g(s + 48), g(s + 52), g(s + 56)
        self.sbsize, self.inopb = g(s + 104), g(s + 120)
        self.ipg, self.fpg, self.cgsize = g(s + 184), g(s + 188), g(s + 160)
        self.cssize = g(s + 156)
        self.isize = 256 if self.ufs2 else 128
        if self.ufs2:
            self.size, self.csaddr = self.i64(s + 1080), self.i64(s + 1096)
        else:
            self.size, self.csaddr = g(s + 36), g(s + 152)
        self._inode_list = None

    @classmethod
    def load(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def save(self, path):
        with open(path, "r+b" if os.path.exists(path) else "wb") as f:
            f.write(self.d)

    # --- raw access in the image's byte order
    def _find_sb(self):
        for off in SB_OFFSETS:
            if off + 1376 > len(self.d):
                continue
            for e in "<>":
                m = struct.unpack_from(e + "i", self.d, off + 1372)[0]
                if m == UFS1_MAGIC:
                    return off, e, False
                if m == UFS2_MAGIC and struct.unpack_from(e + "q", self.d, off + 1000)[0] == off:
                    return off, e, True
        sys.exit(os.path.basename(sys.argv[0]) + ": no superblock found")

    def get(self, off, fmt):
        return struct.unpack_from(self.e + fmt, self.d, off)[0]

    def put(self, off, fmt, value):
        struct.pack_into(self.e + fmt, self.d, off, value)

    def i32(self, off):
        return self.get(off, "i")

    def i64(self, off):
        return self.get(off, "q")

    # --- geometry
    def cgstart(self, c):
        base = c * self.fpg
        if not self.ufs2:
            base += self.cgoffset * (c & ~self.cgmask)
        return base

    def cg_off(self, c):
        return (self.cgstart(c) + self.cblkno) * self.fsize

    def sb_copies(self):
        """Byte offsets of every group's superblock copy."""
        return [(self.cgstart(c) + self.sblkno) * self.fsize for c in range(self.ncg)]

    def ino_off(self, ino):
        c, i = divmod(ino, self.ipg)
        return (self.cgstart(c) + self.iblkno) * self.fsize + i * self.isize

    @property
    def inodes(self):
        """(ino, byte offset) of every inode in use, within the image."""
        if self._inode_list is None:
            self._inode_list = list(self._inodes())
        return self._inode_list

    def _inodes(self):
        if not (0 < self.ncg <= 4096 and 0 < self.ipg <= 1 << 20 and 512 <= self.fsize <= 65536):
            return
        for c in range(self.ncg):
            n = self.ipg
            if self.ufs2:
                co = self.cg_off(c)
                if co + 124 > len(self.d):
                    continue
                n = min(n, max(0, self.i32(co + 120)))
            for i in range(n):
                ino = c * self.ipg + i
                off = self.ino_off(ino)
                if off + self.isize > len(self.d):
                    break
                if ino >= 2 and self.get(off, "H") != 0:
                    yield ino, off

    # --- inodes, by the byte offset of the inode
    def di_mode(self, off):
        return self.get(off, "H")

    def di_addr(self, off, field, k):
        """Byte offset of di_db[k] (field 'db') or di_ib[k] (field 'ib')."""
        if self.ufs2:
            return off + (112 if field == "db" else 208) + 8 * k
        return off + (40 if field == "db" else 88) + 4 * k

    def ptr_fmt(self):
        return "q" if self.ufs2 else "i"

    def di_size(self, off):
        return self.get(off + (16 if self.ufs2 else 8), "Q")

    def dir_direct_blocks(self, off):
        """(byte offset, length) of each direct block of the directory whose
        inode is at OFF, up to its size or its first hole."""
        size = self.di_size(off)
        for k in range(12):
            a = self.get(self.di_addr(off, "db", k), self.ptr_fmt())
            if a <= 0 or k * self.bsize >= size:
                return
            yield a * self.fsize, min(self.bsize, size - k * self.bsize)

    def paths(self):
        """ino -> the paths naming it, found from the root through the
        directories' direct blocks (enough for a small test tree)."""
        offs = dict(self.inodes)
        out = {2: ["/"]}
        todo = [(2, "")]
        seen = {2}
        while todo:
            dino, dpath = todo.pop()
            off = offs.get(dino)
            if off is None:
                continue
            for base, length in self.dir_direct_blocks(off):
                end = base + length
                at = base
                while at + 8 <= end:
                    ino, reclen = self.get(at, "I"), self.get(at + 4, "H")
                    namlen = self.d[at + 7]
                    if reclen < 8:
                        break
                    name = bytes(self.d[at + 8:at + 8 + namlen]).decode("latin-1")
                    if ino and name not in (".", ".."):
                        p = dpath + "/" + name
                        out.setdefault(ino, []).append(p)
                        if ino in offs and self.di_mode(offs[ino]) & 0o170000 == 0o040000 and ino not in seen:
                            seen.add(ino)
                            todo.append((ino, p))
                    at += reclen
        return out
