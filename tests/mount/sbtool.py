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
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ufsimage import Image, SB_OFFSETS, UFS2_MAGIC  # noqa: E402

FIELDS = {  # name: (offset, struct format)
    "clean": (209, "B"),
    "flags": (1312, "I"),
    "metackhash": (1308, "I"),
    "ckhash": (1304, "I"),
    "mtime": (1208, "q"),
    "time": (1072, "q"),
    "snapinum0": (1116, "i"),
}


def crc32c_stored(data):
    """CRC-32C started at all ones, without the final inversion."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc


def keeps(img, bit):
    return bool(img.get(img.sb + 1312, "I") & 0x200) and bool(img.get(img.sb + 1308, "I") & bit)


def hashed_inodes(img):
    """(ino, byte offset) of every initialised inode in use."""
    for c in range(img.ncg):
        inited = img.i32(img.cg_off(c) + 120)
        base = img.ino_off(c * img.ipg)
        for i in range(min(inited, img.ipg)):
            off = base + 256 * i
            if img.get(off, "H") != 0:
                yield c * img.ipg + i, off


def hash_of(img, off, length, at):
    rec = bytearray(img.d[off:off + length])
    rec[at:at + 4] = b"\0\0\0\0"
    return crc32c_stored(rec)


def checks(img):
    """(what, offset of the hash word, stored, computed) for each hash kept."""
    if keeps(img, 1):
        for off in [img.sb] + img.sb_copies():
            yield "superblock at %d" % off, off + 1304, img.get(off + 1304, "I"), hash_of(img, off, img.sbsize, 1304)
    if keeps(img, 2):
        for c in range(img.ncg):
            off = img.cg_off(c)
            yield "group %d" % c, off + 132, img.get(off + 132, "I"), hash_of(img, off, img.cgsize, 132)
    if keeps(img, 4):
        for ino, off in hashed_inodes(img):
            yield "inode %d" % ino, off + 244, img.get(off + 244, "I"), hash_of(img, off, 256, 244)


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
    if cmd == "magic":
        with open(path, "rb") as f:
            return magic_cmd(bytearray(f.read()), path, argv)
    img = Image.load(path)
    if not img.ufs2 or img.e != "<":
        sys.exit("no little-endian UFS2 superblock")
    sb = img.sb
    if cmd == "get":
        if argv[3] == "wapbl":
            print(img.d[sb + 864] * 256 + img.d[sb + 865])
        else:
            off, fmt = FIELDS[argv[3]]
            print(img.get(sb + off, fmt))
        return 0
    if cmd in ("set", "or"):
        value = int(argv[4], 0)
        if argv[3] == "wapbl":
            img.d[sb + 864], img.d[sb + 865] = value >> 8, value & 0xFF
        else:
            off, fmt = FIELDS[argv[3]]
            if cmd == "or":
                value |= img.get(sb + off, fmt)
            img.put(sb + off, fmt, value)
    elif cmd == "stamp":
        for _, at, _, computed in list(checks(img)):
            img.put(at, "I", computed)
    elif cmd == "verify":
        bad = [what for what, _, stored, computed in checks(img) if stored != computed]
        for what in bad:
            print("wrong check-hash: " + what)
        return 1 if bad else 0
    else:
        sys.exit("unknown command " + cmd)
    img.save(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
