// Partition tables and disk labels of a whole disk: GPT, MBR with its
// extended partitions, the BSD disk label and the Sun VTOC label, read into
// one list of named partitions, every one of which lies on the device.
// Every sector read here is untrusted: counts are bounded, chains are
// walked a bounded number of steps, and an entry that reaches past the
// device is set aside with a note, never listed.
#include "libufs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <unistd.h>

namespace {

constexpr uint64_t SECTOR = 512;
// Logical partitions of one extended partition walked at most.
constexpr int PART_MAX_LOGICAL = 128;
// GPT entry arrays larger than this are refused (the usual one is 16 KiB).
constexpr uint64_t PART_GPT_MAX_ARRAY = (uint64_t)1 << 20;
constexpr uint32_t PART_GPT_MAX_ENTRIES = 1024;
constexpr uint32_t DISKMAGIC = 0x82564557;
// A label's partitions that fit one 512-byte read from byte 64 or 512.
constexpr int PART_LABEL_MAX = 22;
constexpr uint16_t SUN_MAGIC = 0xDABE;
constexpr uint32_t SUN_VTOC_SANE = 0x600DDEEE;

// Text joined by appending (no temporary prepends).
template <typename... A> std::string part_cat(const A &...a) {
    std::string s;
    ((s += a), ...);
    return s;
}

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }
uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }

struct PartReader {
    const ufs_part_read_fn &rd;
    uint64_t devsize;
    ufs_ptable *out;

    // `len` bytes at `off`, all of them on the device; false otherwise.
    bool read(uint64_t off, void *buf, size_t len) const {
        if (off > devsize || len > devsize - off)
            return false;
        return rd(off, buf, len);
    }
    void note(const std::string &text) const { out->notes.push_back(text); }
    // Adds the entry when all of it lies on the device; a note otherwise.
    bool add(ufs_part p) const {
        if (p.len == 0)
            return false;
        if (p.off > devsize || p.len > devsize - p.off) {
            std::string n = "partition ";
            n += p.name;
            n += " lies past the end of the device: left out";
            note(n);
            return false;
        }
        out->parts.push_back(std::move(p));
        return true;
    }
};

// Sector counts to bytes, false when that overflows.
bool part_bytes(uint64_t sectors, uint64_t secsize, uint64_t *bytes) {
    return !__builtin_mul_overflow(sectors, secsize, bytes);
}

// ---------------------------------------------------------------------------
// BSD disk label.

std::string part_fstype_name(uint8_t t) {
    switch (t) {
    case 0: return "unused";
    case 1: return "swap";
    case 7: return "4.2BSD";
    case 8: return "MSDOS";
    default: {
        std::string s = "fstype ";
        s += std::to_string(t);
        return s;
    }
    }
}

// The label in the container [coff, coff + clen) of the device, looked for
// in its sector 1 and at byte 64 of its sector 0; its partitions named
// prefix + letter. OpenBSD's label keeps the high 16 bits of offset and
// size where the others keep the fragment size. Returns whether a label
// was found.
bool part_label(const PartReader &r, uint64_t coff, uint64_t clen, const std::string &prefix, bool openbsd) {
    static const uint64_t places[] = {SECTOR, 64};
    for (uint64_t at : places) {
        if (clen < at + SECTOR)
            continue;
        uint8_t b[SECTOR];
        if (!r.read(coff + at, b, sizeof b))
            continue;
        bool swap;
        if (le32(b) == DISKMAGIC && le32(b + 132) == DISKMAGIC)
            swap = false;
        else if (be32(b) == DISKMAGIC && be32(b + 132) == DISKMAGIC)
            swap = true;
        else
            continue;
        auto u16 = [&](size_t o) { return swap ? be16(b + o) : le16(b + o); };
        auto u32 = [&](size_t o) { return swap ? be32(b + o) : le32(b + o); };
        const std::string where = prefix.empty() ? std::string("the disk") : part_cat("partition ", prefix);
        const unsigned npart = u16(138);
        if (npart == 0 || npart > PART_LABEL_MAX) {
            r.note(part_cat("the disk label of ", where, " claims ", std::to_string(npart), " partitions: left out"));
            return true;
        }
        uint16_t x = 0;
        for (size_t o = 0; o < 148 + 16 * (size_t)npart; o += 2)
            x ^= le16(b + o);
        if (x != 0) {
            r.note(part_cat("the disk label of ", where, " has a wrong checksum: left out"));
            return true;
        }
        uint64_t secsize = u32(40);
        if (secsize == 0)
            secsize = SECTOR;
        if (secsize % SECTOR != 0 || secsize > 65536) {
            r.note(part_cat("the disk label of ", where, " names a sector size of ", std::to_string(secsize),
                            " bytes: left out"));
            return true;
        }
        struct Ent {
            uint64_t off, size;
            uint8_t fstype;
        };
        std::vector<Ent> ents;
        for (unsigned i = 0; i < npart; i++) {
            const size_t e = 148 + 16 * (size_t)i;
            uint64_t size = u32(e), off = u32(e + 4);
            if (openbsd) {
                off |= (uint64_t)u16(e + 8) << 32;
                size |= (uint64_t)u16(e + 10) << 32;
            }
            ents.push_back({off, size, b[e + 12]});
        }
        // Offsets are the disk's (NetBSD, OpenBSD) or the slice's (FreeBSD);
        // the raw partition c tells which, as the systems that write them
        // read it: at the slice's start it counts from the disk; at 0 and no
        // larger than the slice, from the slice. Without it, a partition
        // that starts before the slice shows offsets from the slice.
        bool relative = false;
        const uint64_t cs = coff / secsize;
        if (coff != 0) {
            if (npart > 2 && ents[2].size != 0 && ents[2].off == cs) {
                relative = false;
            } else if (npart > 2 && ents[2].size != 0 && ents[2].off == 0) {
                uint64_t rawbytes = 0;
                relative = part_bytes(ents[2].size, secsize, &rawbytes) && rawbytes <= clen;
            } else {
                for (unsigned i = 0; i < npart; i++)
                    if (i != 2 && ents[i].size != 0 && ents[i].off < cs)
                        relative = true;
            }
        }
        for (unsigned i = 0; i < npart; i++) {
            if (ents[i].size == 0)
                continue;
            ufs_part p;
            p.name = prefix;
            p.name += (char)('a' + i);
            p.scheme = "bsd";
            p.type = part_fstype_name(ents[i].fstype);
            p.ufs = ents[i].fstype == 7;
            uint64_t off, len;
            if (!part_bytes(ents[i].off, secsize, &off) || !part_bytes(ents[i].size, secsize, &len) ||
                (relative && __builtin_add_overflow(off, coff, &off))) {
                r.note(part_cat("partition ", p.name, " lies past the end of the device: left out"));
                continue;
            }
            p.off = off;
            p.len = len;
            (void)r.add(std::move(p));
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// MBR.

std::string part_mbr_type(uint8_t t) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02x", t);
    std::string s = hex;
    switch (t) {
    case 0xa5: s += " FreeBSD"; break;
    case 0xa6: s += " OpenBSD"; break;
    case 0xa9: s += " NetBSD"; break;
    case 0x05: case 0x0f: case 0x85: s += " extended"; break;
    case 0x82: s += " Linux swap"; break;
    case 0x83: s += " Linux"; break;
    case 0xee: s += " GPT"; break;
    case 0xef: s += " EFI"; break;
    default: break;
    }
    return s;
}

bool part_is_extended(uint8_t t) { return t == 0x05 || t == 0x0f || t == 0x85; }
bool part_is_bsd_slice(uint8_t t) { return t == 0xa5 || t == 0xa6 || t == 0xa9; }

// Whether the sector is an MBR: the boot signature, and four entries each
// empty or with a status byte of 0 or 0x80.
bool part_mbr_valid(const uint8_t *b) {
    if (b[510] != 0x55 || b[511] != 0xaa)
        return false;
    bool any = false;
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = b + 446 + 16 * i;
        if (e[0] != 0 && e[0] != 0x80)
            return false;
        any |= e[4] != 0 && le32(e + 12) != 0;
    }
    return any;
}

// A slice of a BSD type: its label's partitions, or the slice itself when
// it holds no label (a filesystem made straight on the slice).
void part_slice(const PartReader &r, ufs_part p, uint8_t type) {
    const std::string prefix = p.name;
    if (!r.add(p))
        return;
    const size_t at = r.out->parts.size() - 1;
    if (part_label(r, p.off, p.len, prefix, type == 0xa6)) {
        r.out->parts[at].container = true;
        return;
    }
    r.out->parts[at].ufs = true;
}

void part_mbr(const PartReader &r, const uint8_t *b) {
    r.out->scheme = "mbr";
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = b + 446 + 16 * i;
        const uint8_t type = e[4];
        const uint64_t start = le32(e + 8), count = le32(e + 12);
        if (type == 0 || count == 0)
            continue;
        ufs_part p;
        p.name = std::to_string(i + 1);
        p.scheme = "mbr";
        p.type = part_mbr_type(type);
        p.off = start * SECTOR;
        p.len = count * SECTOR;
        if (part_is_bsd_slice(type)) {
            part_slice(r, p, type);
            continue;
        }
        if (!part_is_extended(type)) {
            (void)r.add(p);
            continue;
        }
        p.container = true;
        if (!r.add(p))
            continue;
        // The chain of extended boot records: each names one logical
        // partition (from itself) and the next record (from the extended
        // partition's start). It is walked a bounded number of steps, each
        // record once, and never outside the extended partition.
        std::set<uint64_t> seen;
        uint64_t ebr = start;
        int logical = 5;
        for (int step = 0;; step++) {
            if (step == PART_MAX_LOGICAL) {
                r.note(part_cat("the extended partition ", p.name, " holds more than ", std::to_string(PART_MAX_LOGICAL),
                                " logical partitions: the rest left out"));
                break;
            }
            if (!seen.insert(ebr).second) {
                r.note(part_cat("the extended partition ", p.name, " chains back to a record already read: the rest left out"));
                break;
            }
            if (ebr < start || ebr >= start + count) {
                r.note(part_cat("the extended partition ", p.name, " chains outside itself: the rest left out"));
                break;
            }
            uint8_t eb[SECTOR];
            if (!r.read(ebr * SECTOR, eb, sizeof eb) || eb[510] != 0x55 || eb[511] != 0xaa) {
                r.note(part_cat("the extended partition ", p.name,
                                " holds an unreadable or unsigned boot record: the rest left out"));
                break;
            }
            const uint8_t *l = eb + 446;
            const uint8_t ltype = l[4];
            if (ltype != 0 && le32(l + 12) != 0) {
                ufs_part q;
                q.name = std::to_string(logical++);
                q.scheme = "mbr";
                q.type = part_mbr_type(ltype);
                q.off = (ebr + le32(l + 8)) * SECTOR;
                q.len = (uint64_t)le32(l + 12) * SECTOR;
                if (q.off + q.len > (start + count) * SECTOR) {
                    r.note(part_cat("partition ", q.name, " reaches outside its extended partition: left out"));
                } else if (part_is_bsd_slice(ltype)) {
                    part_slice(r, q, ltype);
                } else {
                    (void)r.add(q);
                }
            }
            const uint8_t *n = eb + 446 + 16;
            if (!part_is_extended(n[4]) || le32(n + 12) == 0)
                break;
            ebr = start + le32(n + 8);
        }
    }
}

// ---------------------------------------------------------------------------
// GPT.

uint32_t part_crc32(const uint8_t *p, size_t n, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// A GUID as it is written (the first three fields are little-endian on the
// disk).
std::string part_guid(const uint8_t *g) {
    char s[40];
    snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(g), le16(g + 4), le16(g + 6), g[8],
             g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return s;
}

struct GptType {
    const char *guid, *name;
    int kind;  // 0 other, 1 UFS, 2 holds a disk label
};
constexpr GptType part_gpt_types[] = {
    {"516e7cb6-6ecf-11d6-8ff8-00022d09712b", "freebsd-ufs", 1},
    {"49f48d5a-b10e-11dc-b99b-0019d1879648", "netbsd-ffs", 1},
    {"824cc7a0-36a8-11e3-890a-952519ad3f61", "openbsd-data", 2},
    {"516e7cb5-6ecf-11d6-8ff8-00022d09712b", "freebsd-swap", 0},
    {"83bd6b9d-7f41-11dc-be0b-001560b84f0f", "freebsd-boot", 0},
    {"516e7cb8-6ecf-11d6-8ff8-00022d09712b", "freebsd-zfs", 0},
    {"49f48d32-b10e-11dc-b99b-0019d1879648", "netbsd-swap", 0},
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "efi", 0},
    {"0fc63daf-8483-4772-8e79-3d69d8477de4", "linux-data", 0},
    {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "linux-swap", 0},
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "microsoft-data", 0},
};

struct GptHeader {
    uint64_t my_lba, alt_lba, first, last, entries_lba;
    uint32_t nentries, entsize, entries_crc;
};

// The header at `lba`: signature, size, CRC32 and its own place. false
// (with *why) otherwise.
bool part_gpt_header(const PartReader &r, uint64_t lba, GptHeader *h, const char **why) {
    uint8_t b[SECTOR];
    if (!r.read(lba * SECTOR, b, sizeof b)) {
        *why = "cannot be read";
        return false;
    }
    if (memcmp(b, "EFI PART", 8) != 0) {
        *why = "has no GPT signature";
        return false;
    }
    const uint32_t hsize = le32(b + 12);
    if (hsize < 92 || hsize > SECTOR) {
        *why = "has a wrong header size";
        return false;
    }
    const uint32_t crc = le32(b + 16);
    memset(b + 16, 0, 4);
    if (part_crc32(b, hsize) != crc) {
        *why = "has a wrong CRC32";
        return false;
    }
    h->my_lba = le64(b + 24);
    h->alt_lba = le64(b + 32);
    h->first = le64(b + 40);
    h->last = le64(b + 48);
    h->entries_lba = le64(b + 72);
    h->nentries = le32(b + 80);
    h->entsize = le32(b + 84);
    h->entries_crc = le32(b + 88);
    if (h->my_lba != lba) {
        *why = "names another place as its own";
        return false;
    }
    if (h->entsize < 128 || h->entsize % 8 != 0 || h->nentries > PART_GPT_MAX_ENTRIES ||
        (uint64_t)h->entsize * h->nentries > PART_GPT_MAX_ARRAY) {
        *why = "describes an entry array out of bounds";
        return false;
    }
    return true;
}

// The entry array a header names, checked by its CRC32.
bool part_gpt_entries(const PartReader &r, const GptHeader &h, std::vector<uint8_t> *arr, const char **why) {
    const uint64_t bytes = (uint64_t)h.entsize * h.nentries;
    arr->assign((size_t)bytes, 0);
    uint64_t off;
    if (!part_bytes(h.entries_lba, SECTOR, &off) || !r.read(off, arr->data(), arr->size())) {
        *why = "names an entry array that cannot be read";
        return false;
    }
    if (part_crc32(arr->data(), arr->size()) != h.entries_crc) {
        *why = "has an entry array with a wrong CRC32";
        return false;
    }
    return true;
}

// Whether a GPT was found (well or damaged: either way no other scheme is
// read in its place).
bool part_gpt(const PartReader &r, bool protective) {
    GptHeader h{};
    std::vector<uint8_t> arr;
    const char *why = nullptr;
    bool ok = part_gpt_header(r, 1, &h, &why) && part_gpt_entries(r, h, &arr, &why);
    if (!ok) {
        const char *pwhy = why;
        const bool sig = strcmp(why, "has no GPT signature") != 0 && strcmp(why, "cannot be read") != 0;
        // The backup header: where a readable primary says, else the last
        // sector.
        const uint64_t last = r.devsize / SECTOR - 1;
        uint64_t alt = last;
        if (h.alt_lba != 0 && h.alt_lba <= last)
            alt = h.alt_lba;
        GptHeader b{};
        ok = r.devsize >= 2 * SECTOR && part_gpt_header(r, alt, &b, &why) && part_gpt_entries(r, b, &arr, &why);
        if (!ok && alt != last) {
            ok = part_gpt_header(r, last, &b, &why) && part_gpt_entries(r, b, &arr, &why);
        }
        if (!ok) {
            if (!sig && !protective)
                return false;
            r.out->scheme = "gpt";
            r.note(part_cat("the GPT's primary header ", pwhy, " and its backup header ", why, ": no partitions read"));
            return true;
        }
        r.note(part_cat("the GPT's primary header ", pwhy, ": the backup header is used"));
        h = b;
    }
    r.out->scheme = "gpt";
    for (uint32_t i = 0; i < h.nentries; i++) {
        const uint8_t *e = arr.data() + (size_t)i * h.entsize;
        static const uint8_t zero[16] = {};
        if (memcmp(e, zero, 16) == 0)
            continue;
        const std::string guid = part_guid(e);
        ufs_part p;
        p.name = std::to_string(i + 1);
        p.scheme = "gpt";
        p.type = guid;
        int kind = 0;
        for (const GptType &t : part_gpt_types)
            if (guid == t.guid) {
                p.type = t.name;
                kind = t.kind;
            }
        const uint64_t first = le64(e + 32), lastlba = le64(e + 40);
        if (lastlba < first || !part_bytes(first, SECTOR, &p.off) || !part_bytes(lastlba - first + 1, SECTOR, &p.len)) {
            r.note(part_cat("partition ", p.name, " has an end before its start: left out"));
            continue;
        }
        p.ufs = kind == 1;
        if (kind != 2) {
            (void)r.add(p);
            continue;
        }
        const std::string prefix = p.name;
        if (!r.add(p))
            continue;
        const size_t at = r.out->parts.size() - 1;
        if (part_label(r, p.off, p.len, prefix, true))
            r.out->parts[at].container = true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sun VTOC label.

std::string part_vtoc_tag(uint16_t tag) {
    static const char *const names[] = {"unassigned", "boot", "root", "swap", "usr", "backup", "stand", "var", "home"};
    if (tag < sizeof names / sizeof names[0])
        return names[tag];
    std::string s = "tag ";
    s += std::to_string(tag);
    return s;
}

bool part_vtoc(const PartReader &r, const uint8_t *b) {
    if (be16(b + 508) != SUN_MAGIC)
        return false;
    uint16_t x = 0;
    for (size_t o = 0; o < SECTOR; o += 2)
        x ^= be16(b + o);
    if (x != 0)
        return false;
    r.out->scheme = "vtoc";
    const uint64_t secpercyl = (uint64_t)be16(b + 436) * be16(b + 438);
    if (secpercyl == 0) {
        r.note("the Sun label names no geometry (tracks or sectors 0): no partitions read");
        return true;
    }
    const bool vtoc = be32(b + 188) == SUN_VTOC_SANE;
    for (int i = 0; i < 8; i++) {
        const uint64_t cyl = be32(b + 444 + 8 * i), count = be32(b + 448 + 8 * i);
        if (count == 0)
            continue;
        const uint16_t tag = vtoc ? be16(b + 142 + 4 * i) : 0;
        ufs_part p;
        p.name = std::string(1, (char)('a' + i));
        p.scheme = "vtoc";
        // Without the VTOC's tags, c is the whole disk by convention.
        p.type = vtoc ? part_vtoc_tag(tag) : i == 2 ? "backup" : "-";
        p.ufs = vtoc ? (tag != 3 && tag != 5 && tag != 1) : i != 2;
        uint64_t sectors;
        if (__builtin_mul_overflow(cyl, secpercyl, &sectors) || !part_bytes(sectors, SECTOR, &p.off)) {
            r.note(part_cat("partition ", p.name, " lies past the end of the device: left out"));
            continue;
        }
        p.len = count * SECTOR;
        (void)r.add(p);
    }
    return true;
}

// Candidates that share bytes with another candidate are not mounted: a
// write to one would land in the other.
void part_overlaps(ufs_ptable *t) {
    for (size_t i = 0; i < t->parts.size(); i++)
        for (size_t j = i + 1; j < t->parts.size(); j++) {
            ufs_part &a = t->parts[i], &b = t->parts[j];
            if (!a.ufs || !b.ufs || a.off >= b.off + b.len || b.off >= a.off + a.len)
                continue;
            if (a.overlap.empty())
                a.overlap = b.name;
            if (b.overlap.empty())
                b.overlap = a.name;
            t->notes.push_back(part_cat("partitions ", a.name, " and ", b.name, " overlap: neither is mounted"));
        }
}

}  // namespace

int ufs_ptable_read(const ufs_part_read_fn &rd, uint64_t devsize, ufs_ptable *out) {
    try {
        out->scheme.clear();
        out->parts.clear();
        out->notes.clear();
        const PartReader r{rd, devsize, out};
        uint8_t b[SECTOR];
        if (!r.read(0, b, sizeof b))
            return 0;
        bool protective = false;
        if (part_mbr_valid(b))
            for (int i = 0; i < 4; i++)
                protective |= b[446 + 16 * i + 4] == 0xee;
        if (part_gpt(r, protective)) {
            part_overlaps(out);
            return 0;
        }
        if (part_vtoc(r, b)) {
            part_overlaps(out);
            return 0;
        }
        if (part_mbr_valid(b)) {
            part_mbr(r, b);
            part_overlaps(out);
            return 0;
        }
        if (part_label(r, 0, devsize, "", false))
            out->scheme = "bsd";
        part_overlaps(out);
        return 0;
    } catch (const std::bad_alloc &) {
        out->parts.clear();
        return ENOMEM;
    }
}

int ufs_ptable_read_fd(int fd, uint64_t devsize, ufs_ptable *out) {
    const ufs_part_read_fn rd = [fd](uint64_t off, void *buf, size_t len) {
        size_t done = 0;
        while (done < len) {
            const ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)(off + done));
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return true;
    };
    return ufs_ptable_read(rd, devsize, out);
}

const ufs_part *ufs_ptable_find(const ufs_ptable &t, const std::string &name) {
    for (const ufs_part &p : t.parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

const char *ufs_ptable_scheme_name(const std::string &scheme) {
    if (scheme == "gpt")
        return "GPT";
    if (scheme == "mbr")
        return "MBR";
    if (scheme == "bsd")
        return "BSD disk label";
    if (scheme == "vtoc")
        return "Sun VTOC label";
    return "no partition table";
}

const char *ufs_sb_byte_order_name(const uufsd *disk) { return disk->d_is_BE ? "big-endian" : "little-endian"; }

int ufs_part_probe(int fd, uint64_t off, uint64_t len, std::string *what) {
    what->clear();
    auto disk = std::unique_ptr<uufsd>(new (std::nothrow) uufsd());
    if (!disk)
        return ENOMEM;
    // What it finds is the answer; no line about it.
    libufs_errors_hush(true);
    (void)ufs_disk_fillout_blank_fd(disk.get(), fd, "partition");
    const bool found = ufs_disk_window(disk.get(), off, len) == 0 && sbread(disk.get()) == 0;
    if (!found) {
        *what = ufs_is_ufs1_be(fd, off) ? "UFS1 big-endian (not supported)" : "no UFS superblock";
        (void)ufs_disk_close(disk.get());
        libufs_errors_hush(false);
        return ENOENT;
    }
    char vol[33] = {};
    memcpy(vol, disk->d_fs.fs_volname, 32);
    *what = ufs_format_name(disk.get());
    *what += ' ';
    *what += ufs_sb_byte_order_name(disk.get());
    *what += ", volume \"";
    *what += vol;
    *what += '"';
    (void)ufs_disk_close(disk.get());
    libufs_errors_hush(false);
    return 0;
}

namespace {

// One line of a listing: name, start and size in bytes, type, and what
// lies there.
std::string part_line(const std::string &name, uint64_t off, uint64_t len, const std::string &type,
                      const std::string &what) {
    char buf[512];
    snprintf(buf, sizeof buf, "%-6s %14llu %14llu  %-18s %s", name.c_str(), (unsigned long long)off,
             (unsigned long long)len, type.c_str(), what.c_str());
    std::string s = buf;
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    s += '\n';
    return s;
}

std::string part_header() {
    char buf[128];
    snprintf(buf, sizeof buf, "%-6s %14s %14s  %-18s %s\n", "name", "start", "size", "type", "filesystem");
    return buf;
}

// What the listing says lies in a partition: a UFS one is probed.
std::string part_what(int fd, const ufs_part &p) {
    if (p.container)
        return std::string(p.type.find("extended") != std::string::npos ? "logical partitions" : "disk label");
    if (!p.ufs)
        return std::string(1, '-');
    if (!p.overlap.empty())
        return part_cat("overlaps ", p.overlap);
    std::string what;
    (void)ufs_part_probe(fd, p.off, p.len, &what);
    return what;
}

bool part_mountable(const ufs_part &p) { return p.ufs && !p.container && p.overlap.empty(); }

}  // namespace

std::string ufs_ptable_listing(int fd, uint64_t devsize, const char *device) {
    ufs_ptable t;
    std::string s = device;
    if (ufs_ptable_read_fd(fd, devsize, &t) != 0) {
        s += ": out of memory\n";
        return s;
    }
    s += ": ";
    s += ufs_ptable_scheme_name(t.scheme);
    s += '\n';
    s += part_header();
    std::string what;
    // A filesystem at the device's start is listed too (it is what a run
    // without part= uses), and so is a device with no table.
    if (ufs_part_probe(fd, 0, 0, &what) == 0 || t.scheme.empty())
        s += part_line("-", 0, devsize, "whole device", what);
    for (const ufs_part &p : t.parts)
        s += part_line(p.name, p.off, p.len, p.type, part_what(fd, p));
    for (const std::string &n : t.notes) {
        s += "note: ";
        s += n;
        s += '\n';
    }
    return s;
}

int ufs_part_select(int fd, uint64_t devsize, const char *device, const char *part, ufs_part_choice *out,
                    std::string *why) {
    *out = ufs_part_choice{};
    why->clear();
    std::string what;
    const bool named = part != nullptr && *part != '\0';
    // A filesystem at the device's start is the device's, table or not.
    if (!named && ufs_part_probe(fd, 0, 0, &what) == 0)
        return 0;
    ufs_ptable t;
    if (ufs_ptable_read_fd(fd, devsize, &t) != 0)
        return ENOMEM;
    std::string list;
    int n = 0;
    const ufs_part *only = nullptr;
    for (const ufs_part &p : t.parts)
        if (part_mountable(p)) {
            list += "  ";
            list += part_line(p.name, p.off, p.len, p.type, "");
            only = &p;
            n++;
        }
    std::string dev = device;
    if (named) {
        const ufs_part *p = ufs_ptable_find(t, part);
        if (p == nullptr) {
            *why = part_cat(dev, ": no partition ", part, " in its ", ufs_ptable_scheme_name(t.scheme));
            if (t.scheme.empty())
                *why = part_cat(dev, ": no partition table (so no partition ", part, ")");
            if (n > 0) {
                *why += "; its UFS partitions:\n";
                *why += list;
            }
            while (!why->empty() && why->back() == '\n')
                why->pop_back();
            return ENOENT;
        }
        if (p->container || !p->overlap.empty()) {
            *why = p->container ? part_cat(dev, ": partition ", part, " holds a disk label: name one of its partitions")
                                : part_cat(dev, ": partition ", part, " overlaps partition ", p->overlap, ": not mounted");
            if (p->container && n > 0) {
                *why += ":\n";
                *why += list;
            }
            while (!why->empty() && why->back() == '\n')
                why->pop_back();
            return EINVAL;
        }
        out->off = p->off;
        out->len = p->len;
        out->name = p->name;
        out->chosen = true;
        return 0;
    }
    if (t.scheme.empty())
        return 0;  // nothing to choose from: the probe says what the device holds
    if (n == 1) {
        out->off = only->off;
        out->len = only->len;
        out->name = only->name;
        out->chosen = true;
        char buf[256];
        snprintf(buf, sizeof buf, ": no filesystem at its start; using partition %s of its %s (%s, %llu bytes at byte %llu)",
                 only->name.c_str(), ufs_ptable_scheme_name(t.scheme), only->type.c_str(),
                 (unsigned long long)only->len, (unsigned long long)only->off);
        out->notice = dev + buf;
        return 0;
    }
    if (n == 0) {
        *why = part_cat(dev, ": its ", ufs_ptable_scheme_name(t.scheme), " holds no UFS partition (tarvik -l lists it)");
        return ENOENT;
    }
    *why = part_cat(dev, ": its ", ufs_ptable_scheme_name(t.scheme), " holds ", std::to_string(n),
                    " UFS partitions; name one with -o part=NAME:\n", list);
    while (!why->empty() && why->back() == '\n')
        why->pop_back();
    return EEXIST;
}
