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
import struct
import sys

SB_OFFSETS = (65536, 8192, 0, 262144)
MAGIC = 0x19540119
NAMESPACES = {"user": 1, "system": 2}


class Image:
    def __init__(self, path):
        self.path = path
        self.e = None
        with open(path, "rb") as f:
            for self.sb in SB_OFFSETS:
                f.seek(self.sb)
                sb = f.read(1376)
                self.e = next((e for e in "<>" if struct.unpack_from(e + "i", sb, 1372)[0] == MAGIC), None)
                if self.e:
                    break
        if not self.e:
            sys.exit("no UFS2 superblock")
        g = lambda off: struct.unpack_from(self.e + "i", sb, off)[0]
        self.iblkno, self.bsize, self.fsize, self.frag = g(16), g(48), g(52), g(56)
        self.inopb, self.ipg, self.fpg = g(120), g(184), g(188)
        self.sblkno, self.ncg = g(8), g(44)
        if g(1308) & 0x4:  # inode check-hashes would need restamping
            sys.exit("filesystem keeps inode check-hashes")

    def inode_off(self, ino):
        cg, i = divmod(ino, self.ipg)
        frag = cg * self.fpg + self.iblkno + (i // self.inopb) * self.frag
        return frag * self.fsize + (i % self.inopb) * 256

    def read(self, off, n):
        with open(self.path, "rb") as f:
            f.seek(off)
            return f.read(n)

    def write(self, off, data):
        with open(self.path, "r+b") as f:
            f.seek(off)
            f.write(data)

    def field(self, ino, off, fmt, value=None):
        at = self.inode_off(ino) + off
        if value is None:
            return struct.unpack(self.e + fmt, self.read(at, struct.calcsize(fmt)))[0]
        self.write(at, struct.pack(self.e + fmt, value))

    def area(self, ino):
        size = self.field(ino, 92, "i")
        data = b""
        for b in range(2):
            left = size - b * self.bsize
            if left > 0:
                blk = self.field(ino, 96 + 8 * b, "q")
                data += self.read(blk * self.fsize, min(left, self.bsize))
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
    cmd, img = argv[1], Image(argv[2])
    if cmd == "plant":
        ino, carrier = int(argv[3]), int(argv[4])
        records = []
        for item in argv[5:]:
            ns, rest = item.split(":", 1)
            name, value = rest.split("=", 1)
            records.append((NAMESPACES[ns], name.encode(), value.encode()))
        area = encode(img.e, records)
        if len(area) > img.fsize or img.field(carrier, 16, "q") > img.fsize:
            sys.exit("area or carrier larger than a fragment")
        blk = img.field(carrier, 112, "q")
        img.write(blk * img.fsize, area + b"\0" * (img.fsize - len(area)))
        sectors = img.fsize // 512
        img.field(carrier, 112, "q", 0)
        img.field(carrier, 16, "q", 0)
        img.field(carrier, 24, "q", img.field(carrier, 24, "q") - sectors)
        img.field(ino, 96, "q", blk)
        img.field(ino, 92, "i", len(area))
        img.field(ino, 24, "q", img.field(ino, 24, "q") + sectors)
    elif cmd == "dump":
        ino = int(argv[3])
        print("extsize", img.field(ino, 92, "i"))
        for ns, name, value in decode(img.e, img.area(ino)):
            print(ns, name.decode(), value.hex())
    elif cmd == "acl":
        ino, want = int(argv[3]), argv[4].encode()
        for ns, name, value in decode(img.e, img.area(ino)):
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
            img.field(ino, 88, "I", int(argv[4], 0))
        else:
            print("0x%x" % img.field(ino, 88, "I"))
    elif cmd == "orflags":
        copies = [(cg * img.fpg + img.sblkno) * img.fsize for cg in range(img.ncg)]
        for sb in [img.sb] + [c for c in copies if c != img.sb]:
            off = sb + 1312
            flags = struct.unpack(img.e + "i", img.read(off, 4))[0]
            img.write(off, struct.pack(img.e + "i", flags | int(argv[3], 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
