#!/usr/bin/env python3
"""Superblock fields and FreeBSD check-hashes of a little-endian UFS2 image,
computed independently of tarvik (a few lines of CRC-32C), for the mount
tests that edit or verify them.

  sbtool.py get IMAGE FIELD           print a superblock field
  sbtool.py set IMAGE FIELD VALUE     set it in the primary superblock
  sbtool.py or IMAGE FIELD BITS       OR bits into it
  sbtool.py stamp IMAGE               recompute every hash the image keeps
  sbtool.py verify IMAGE              exit 1 (naming each) on a wrong hash
  sbtool.py magic IMAGE [ufs2|ea]     print the magic of the primary and of
                                      every group's copy (one line each), or
                                      set it there: UFS2's or NetBSD's FFSv2ea
                                      (UFS2 of either byte order)

FIELD is one of: clean, flags, metackhash, ckhash, mtime, time, snapinum0,
wapbl (the two bytes at 864, as version * 256 + location).
"""
import struct
import sys

SB_OFFSETS = (65536, 8192, 0, 262144)
UFS2_MAGIC = 0x19540119
FIELDS = {  # name: (offset, struct format)
    "clean": (209, "<B"),
    "flags": (1312, "<I"),
    "metackhash": (1308, "<I"),
    "ckhash": (1304, "<I"),
    "mtime": (1208, "<q"),
    "time": (1072, "<q"),
    "snapinum0": (1116, "<i"),
}


def crc32c_stored(data):
    """CRC-32C started at all ones, without the final inversion."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc


def u32(buf, off):
    return struct.unpack_from("<I", buf, off)[0]


def i32(buf, off):
    return struct.unpack_from("<i", buf, off)[0]


def find_sb(img):
    for off in SB_OFFSETS:
        if off + 1376 <= len(img) and u32(img, off + 1372) == UFS2_MAGIC and \
                struct.unpack_from("<q", img, off + 1000)[0] == off:
            return off
    sys.exit("no little-endian UFS2 superblock")


class Geometry:
    def __init__(self, img, sb):
        self.sb = sb
        self.sblkno, self.cblkno, self.iblkno = (i32(img, sb + o) for o in (8, 12, 16))
        self.ncg, self.fsize = i32(img, sb + 44), i32(img, sb + 52)
        self.sbsize, self.cgsize = i32(img, sb + 104), i32(img, sb + 160)
        self.ipg, self.fpg = i32(img, sb + 184), i32(img, sb + 188)
        self.flags, self.kinds = u32(img, sb + 1312), u32(img, sb + 1308)

    def keeps(self, bit):
        return bool(self.flags & 0x200) and bool(self.kinds & bit)

    def sb_copies(self):
        yield self.sb
        for c in range(self.ncg):
            yield (c * self.fpg + self.sblkno) * self.fsize

    def groups(self):
        for c in range(self.ncg):
            yield c, (c * self.fpg + self.cblkno) * self.fsize

    def inodes(self, img):
        """Byte offsets of every initialised inode in use."""
        for c, cgoff in self.groups():
            inited = i32(img, cgoff + 120)
            base = (c * self.fpg + self.iblkno) * self.fsize
            for i in range(min(inited, self.ipg)):
                off = base + 256 * i
                if struct.unpack_from("<H", img, off)[0] != 0:
                    yield c * self.ipg + i, off


def hash_of(img, off, length, at):
    rec = bytearray(img[off:off + length])
    rec[at:at + 4] = b"\0\0\0\0"
    return crc32c_stored(rec)


def checks(img, g):
    """(what, offset of the hash word, stored, computed) for each hash kept."""
    if g.keeps(1):
        for off in g.sb_copies():
            yield "superblock at %d" % off, off + 1304, u32(img, off + 1304), hash_of(img, off, g.sbsize, 1304)
    if g.keeps(2):
        for c, off in g.groups():
            yield "group %d" % c, off + 132, u32(img, off + 132), hash_of(img, off, g.cgsize, 132)
    if g.keeps(4):
        for ino, off in g.inodes(img):
            yield "inode %d" % ino, off + 244, u32(img, off + 244), hash_of(img, off, 256, 244)


EA_MAGIC = 0x19012038
MAGICS = {"ufs2": UFS2_MAGIC, "ea": EA_MAGIC}


def magic_cmd(img, path, argv):
    """The magic of every superblock copy, shown or set, either byte order."""
    for sb in SB_OFFSETS:
        order = next((e for e in "<>" if sb + 1376 <= len(img) and
                      struct.unpack_from(e + "I", img, sb + 1372)[0] in MAGICS.values() and
                      struct.unpack_from(e + "q", img, sb + 1000)[0] == sb), None)
        if order:
            break
    else:
        sys.exit("no UFS2 superblock")
    g = lambda off: struct.unpack_from(order + "i", img, sb + off)[0]
    if g(1312) & 0x200 and g(1308) & 1:
        sys.exit("superblock keeps a check-hash")
    sblkno, ncg, fsize, fpg = g(8), g(44), g(52), g(188)
    copies = [sb] + [(c * fpg + sblkno) * fsize for c in range(ncg)]
    if len(argv) == 3:
        for off in copies:
            print("%d %#x" % (off, struct.unpack_from(order + "I", img, off + 1372)[0]))
        return 0
    for off in copies:
        struct.pack_into(order + "I", img, off + 1372, MAGICS[argv[3]])
    with open(path, "r+b") as f:
        f.write(img)
    return 0


def main(argv):
    cmd, path = argv[1], argv[2]
    with open(path, "rb") as f:
        img = bytearray(f.read())
    if cmd == "magic":
        return magic_cmd(img, path, argv)
    sb = find_sb(img)
    if cmd == "get":
        if argv[3] == "wapbl":
            print(img[sb + 864] * 256 + img[sb + 865])
        else:
            off, fmt = FIELDS[argv[3]]
            print(struct.unpack_from(fmt, img, sb + off)[0])
        return 0
    if cmd in ("set", "or"):
        value = int(argv[4], 0)
        if argv[3] == "wapbl":
            img[sb + 864], img[sb + 865] = value >> 8, value & 0xFF
        else:
            off, fmt = FIELDS[argv[3]]
            if cmd == "or":
                value |= struct.unpack_from(fmt, img, sb + off)[0]
            struct.pack_into(fmt, img, sb + off, value)
    elif cmd == "stamp":
        for _, at, _, computed in list(checks(img, Geometry(img, sb))):
            struct.pack_into("<I", img, at, computed)
    elif cmd == "verify":
        bad = [what for what, _, stored, computed in checks(img, Geometry(img, sb)) if stored != computed]
        for what in bad:
            print("wrong check-hash: " + what)
        return 1 if bad else 0
    else:
        sys.exit("unknown command " + cmd)
    with open(path, "r+b") as f:
        f.write(img)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
