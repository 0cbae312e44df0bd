#!/usr/bin/env python3
"""Superblock fields and FreeBSD check-hashes of a little-endian UFS2 image,
computed independently of tarvik (a few lines of CRC-32C), for the mount
tests that edit or verify them.

  sbtool.py get IMAGE FIELD           print a superblock field
  sbtool.py set IMAGE FIELD VALUE     set it in the primary superblock
  sbtool.py or IMAGE FIELD BITS       OR bits into it
  sbtool.py stamp IMAGE               recompute every hash the image keeps
  sbtool.py verify IMAGE              exit 1 (naming each) on a wrong hash

FIELD is one of: clean, flags, metackhash, ckhash, mtime, time, snapinum0,
wapbl (the two bytes at 864, as version * 256 + location).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ufsimage import Image  # noqa: E402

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


def main(argv):
    cmd, path = argv[1], argv[2]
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
