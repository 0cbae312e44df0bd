#!/usr/bin/env python3
"""Whole-disk images for the partition tests: filesystem images (made by
makefs) placed in a partition table written here, byte by byte.

    ptable.py KIND DISK FS_A [FS_B]

KIND is one of gpt, gpt-damaged, mbr-label, mbr-ext, label, vtoc,
mbr-linux (a filesystem in a partition typed Linux, so no UFS partition). Each
layout is fixed (the sector numbers below), so a test can name every
partition's start and size; FS_A and FS_B must be 4 MiB (8192 sectors).
"""
import struct
import sys
import uuid
import zlib

S = 512
FS = 8192  # sectors of each filesystem image

GPT_TYPES = {
    "freebsd-ufs": "516e7cb6-6ecf-11d6-8ff8-00022d09712b",
    "freebsd-swap": "516e7cb5-6ecf-11d6-8ff8-00022d09712b",
    "netbsd-ffs": "49f48d5a-b10e-11dc-b99b-0019d1879648",
}


def put(disk, sector, data):
    disk[sector * S:sector * S + len(data)] = data


def fs_bytes(path):
    data = open(path, "rb").read()
    if len(data) != FS * S:
        sys.exit("%s: %d bytes, want %d" % (path, len(data), FS * S))
    return data


def mbr(entries):
    """Sector 0 with up to four (type, start, count) entries."""
    b = bytearray(S)
    for i, (t, start, count) in enumerate(entries):
        b[446 + 16 * i:462 + 16 * i] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", t, b"\xfe\xff\xff", start, count)
    b[510:512] = b"\x55\xaa"
    return b


def gpt(kind, a, b):
    total = 22528
    disk = bytearray(total * S)
    parts = [("freebsd-ufs", 2048, 8192), ("freebsd-swap", 10240, 2048), ("netbsd-ffs", 12288, 8192)]
    ents = bytearray(128 * 128)
    for i, (t, first, count) in enumerate(parts):
        ents[128 * i:128 * i + 128] = (uuid.UUID(GPT_TYPES[t]).bytes_le + uuid.UUID(int=i + 1).bytes_le +
                                       struct.pack("<QQQ", first, first + count - 1, 0) +
                                       ("part%d" % (i + 1)).encode("utf-16-le").ljust(72, b"\0"))
    ecrc = zlib.crc32(ents) & 0xffffffff

    def header(my, alt, entries_lba):
        h = bytearray(struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, my, alt, 34, total - 34,
                                  uuid.UUID(int=99).bytes_le, entries_lba, 128, 128, ecrc))
        h[16:20] = struct.pack("<I", zlib.crc32(h) & 0xffffffff)
        return bytes(h)

    put(disk, 0, mbr([(0xEE, 1, total - 1)]))
    primary = bytearray(header(1, total - 1, 2))
    if kind == "gpt-damaged":
        primary[60] ^= 0xff  # a byte of the disk GUID: the header's CRC32 no longer matches
    put(disk, 1, primary)
    put(disk, 2, ents)
    put(disk, total - 33, ents)
    put(disk, total - 1, header(total - 1, 1, total - 33))
    put(disk, 2048, a)
    put(disk, 12288, b)
    return disk


def disklabel(parts, secperunit):
    """A little-endian BSD disk label of (offset, size, fstype) entries."""
    npart = len(parts)
    lab = bytearray(148 + 16 * npart)
    struct.pack_into("<IHH16s16sIIIIII", lab, 0, 0x82564557, 0, 0, b"tarvik-test", b"", 512, 32, 16,
                     secperunit // 512 + 1, 512, secperunit)
    struct.pack_into("<IHHII", lab, 132, 0x82564557, 0, npart, 8192, 0)
    for i, (off, size, fstype) in enumerate(parts):
        struct.pack_into("<IIIBBH", lab, 148 + 16 * i, size, off, 0, fstype, 0, 0)
    x = 0
    for i in range(0, len(lab), 2):
        x ^= struct.unpack_from("<H", lab, i)[0]
    struct.pack_into("<H", lab, 136, x)
    return bytes(lab)


def mbr_label(a, b):
    # A FreeBSD slice at 2048 whose label counts from the slice's start.
    slen = 64 + FS + 2048 + FS
    disk = bytearray((2048 + slen) * S)
    put(disk, 0, mbr([(0xA5, 2048, slen)]))
    put(disk, 2049, disklabel([(64, FS, 7), (64 + FS, 2048, 1), (0, slen, 0), (64 + FS + 2048, FS, 7)], slen))
    put(disk, 2048 + 64, a)
    put(disk, 2048 + 64 + FS + 2048, b)
    return disk


def mbr_ext(a):
    # Primary 1 is Linux; 2 is extended, holding logical 5 (swap) and 6 (a
    # FreeBSD slice with the filesystem made straight on it).
    ext, esize = 4096, 2048 + 64 + FS
    disk = bytearray((ext + esize) * S)
    put(disk, 0, mbr([(0x83, 2048, 2048), (0x05, ext, esize)]))
    put(disk, ext, mbr([(0x82, 63, 1024), (0x05, 2048, 64 + FS)]))
    put(disk, ext + 2048, mbr([(0xA5, 64, FS)]))
    put(disk, ext + 2048 + 64, a)
    return disk


def mbr_linux(a):
    disk = bytearray((2048 + FS) * S)
    put(disk, 0, mbr([(0x83, 2048, FS)]))
    put(disk, 2048, a)
    return disk


def label(a):
    total = 64 + FS + 2048
    disk = bytearray(total * S)
    put(disk, 1, disklabel([(64, FS, 7), (64 + FS, 2048, 1), (0, total, 0)], total))
    put(disk, 64, a)
    return disk


def vtoc(a):
    # 16 tracks of 32 sectors: 512 sectors a cylinder.
    spc = 512
    total = 19 * spc
    disk = bytearray(total * S)
    lab = bytearray(S)
    lab[0:40] = b"tarvik test disk cyl 19 alt 0 hd 16 sec 32".ljust(40, b"\0")[:40]
    struct.pack_into(">I8sH", lab, 128, 1, b"tarvik", 8)
    tags = [2, 3, 5, 0, 0, 0, 0, 0]
    for i, t in enumerate(tags):
        struct.pack_into(">HH", lab, 142 + 4 * i, t, 0)
    struct.pack_into(">I", lab, 188, 0x600DDEEE)
    struct.pack_into(">HHHHH", lab, 430, 1, 19, 0, 16, 32)
    struct.pack_into(">HH", lab, 420, 3600, 19)
    parts = [(1, FS), (17, 1024), (0, total)] + [(0, 0)] * 5
    for i, (cyl, n) in enumerate(parts):
        struct.pack_into(">II", lab, 444 + 8 * i, cyl, n)
    struct.pack_into(">H", lab, 508, 0xDABE)
    x = 0
    for i in range(0, 510, 2):
        x ^= struct.unpack_from(">H", lab, i)[0]
    struct.pack_into(">H", lab, 510, x)
    put(disk, 0, lab)
    put(disk, spc, a)
    return disk


def main():
    kind, out = sys.argv[1], sys.argv[2]
    a = fs_bytes(sys.argv[3])
    b = fs_bytes(sys.argv[4]) if len(sys.argv) > 4 else None
    if kind in ("gpt", "gpt-damaged"):
        disk = gpt(kind, a, b)
    elif kind == "mbr-label":
        disk = mbr_label(a, b)
    elif kind == "mbr-ext":
        disk = mbr_ext(a)
    elif kind == "mbr-linux":
        disk = mbr_linux(a)
    elif kind == "label":
        disk = label(a)
    elif kind == "vtoc":
        disk = vtoc(a)
    else:
        sys.exit("unknown kind " + kind)
    open(out, "wb").write(disk)


if __name__ == "__main__":
    main()
