#!/usr/bin/env python3
"""Extended-attribute areas of UFS2 inodes (either byte order), read and
written independently of tarvik, for the mount tests.

  eatool.py plant IMAGE INO CARRIER NS:NAME=VALUE...
      build an area holding the records and give it to inode INO, in the
      one fragment that inode CARRIER (a file of one fragment) holds; the
      carrier is left empty. NS is user or system.
  eatool.py dump IMAGE INO
      print "extsize N" and one line "NS NAME HEX-VALUE" per record
  eatool.py acl IMAGE INO NAME
      decode system attribute NAME as a FreeBSD POSIX.1e ACL: one line
      "TAG ID PERM" per entry
  eatool.py diflags IMAGE INO [VALUE]
      print inode INO's BSD file flags (di_flags) in hex, or set them to VALUE
  eatool.py orflags IMAGE BITS
      OR BITS into fs_flags of the primary superblock and of every cylinder
      group's copy, as tunefs does
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ufsimage import Image  # noqa: E402

NAMESPACES = {"user": 1, "system": 2}


def load(path):
    """The UFS2 image of PATH; one that keeps inode check-hashes is refused
    (changed inodes would need them recomputed)."""
    img = Image.load(path)
    if not img.ufs2:
        sys.exit("no UFS2 superblock")
    if img.get(img.sb + 1308, "i") & 0x4:
        sys.exit("filesystem keeps inode check-hashes")
    return img


def field(img, ino, off, fmt, value=None):
    """Inode INO's field at OFF: read, or set to VALUE."""
    at = img.ino_off(ino) + off
    if value is None:
        return img.get(at, fmt)
    img.put(at, fmt, value)


def ext_area(img, ino):
    size = field(img, ino, 92, "i")
    data = b""
    for b in range(2):
        left = size - b * img.bsize
        if left > 0:
            blk = field(img, ino, 96 + 8 * b, "q")
            data += bytes(img.d[blk * img.fsize:blk * img.fsize + min(left, img.bsize)])
    return data


def pad8(n):
    return (n + 7) & ~7


def encode(e, records):
    out = b""
    for ns, name, value in records:
        head = 7 + len(name)
        length = pad8(pad8(head) + len(value))
        rec = struct.pack(e + "IBBB", length, ns, length - pad8(head) - len(value), len(name)) + name
        rec += b"\0" * (pad8(head) - head) + value
        out += rec + b"\0" * (length - len(rec))
    return out


def decode(e, data):
    out, off = [], 0
    while off < len(data):
        length, ns, pad, nlen = struct.unpack_from(e + "IBBB", data, off)
        name = data[off + 7:off + 7 + nlen]
        value = data[off + pad8(7 + nlen):off + length - pad]
        out.append((ns, name, value))
        off += length
    return out


def main(argv):
    cmd, img = argv[1], load(argv[2])
    if cmd == "plant":
        ino, carrier = int(argv[3]), int(argv[4])
        records = []
        for item in argv[5:]:
            ns, rest = item.split(":", 1)
            name, value = rest.split("=", 1)
            records.append((NAMESPACES[ns], name.encode(), value.encode()))
        area = encode(img.e, records)
        if len(area) > img.fsize or field(img, carrier, 16, "q") > img.fsize:
            sys.exit("area or carrier larger than a fragment")
        blk = field(img, carrier, 112, "q")
        img.d[blk * img.fsize:(blk + 1) * img.fsize] = area + b"\0" * (img.fsize - len(area))
        sectors = img.fsize // 512
        field(img, carrier, 112, "q", 0)
        field(img, carrier, 16, "q", 0)
        field(img, carrier, 24, "q", field(img, carrier, 24, "q") - sectors)
        field(img, ino, 96, "q", blk)
        field(img, ino, 92, "i", len(area))
        field(img, ino, 24, "q", field(img, ino, 24, "q") + sectors)
        img.save(argv[2])
    elif cmd == "dump":
        ino = int(argv[3])
        print("extsize", field(img, ino, 92, "i"))
        for ns, name, value in decode(img.e, ext_area(img, ino)):
            print(ns, name.decode(), value.hex())
    elif cmd == "acl":
        ino, want = int(argv[3]), argv[4].encode()
        for ns, name, value in decode(img.e, ext_area(img, ino)):
            if ns == 2 and name == want:
                if len(value) != 388:
                    sys.exit("ACL of %d bytes" % len(value))
                count = struct.unpack_from(img.e + "I", value, 0)[0]
                for i in range(count):
                    print("%d %d %d" % struct.unpack_from(img.e + "IiI", value, 4 + 12 * i))
                return 0
        sys.exit("no such ACL")
    elif cmd == "diflags":
        ino = int(argv[3])
        if len(argv) > 4:
            field(img, ino, 88, "I", int(argv[4], 0))
            img.save(argv[2])
        else:
            print("0x%x" % field(img, ino, 88, "I"))
    elif cmd == "orflags":
        for sb in [img.sb] + [c for c in img.sb_copies() if c != img.sb]:
            img.put(sb + 1312, "i", img.get(sb + 1312, "i") | int(argv[3], 0))
        img.save(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
