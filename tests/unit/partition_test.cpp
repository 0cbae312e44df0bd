// Partition tables read from disks held in memory: each well-formed scheme,
// and hostile ones (entries past the end, overlapping, looping chains, wrong
// checksums and CRCs, absurd counts), none of which may yield a partition
// outside the device. Then the disk layer's window on a real image: reads
// and writes confined to the partition, every byte around it unchanged.
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace {

// Sector size for every layout in these tests. The helpers multiply sector numbers by it to reach
// bytes, and names() divides by it to print sectors again.
constexpr uint64_t S = 512;

// A zero-filled disk image whose offsets are in bytes. The writers do no bounds checking, so a
// caller has to size the disk for what it stores. Copying a Disk copies its bytes, which lets the
// random damage test start each round from an undamaged seed.
struct Disk {
    std::vector<uint8_t> b;
    explicit Disk(uint64_t sectors) : b(sectors * S, 0) {}
    // Low byte first; the wider writers are built from this one. le32(0, 0x82564557) stores 57 45
    // 56 82, where be32 stores 82 56 45 57.
    void le16(uint64_t off, uint16_t v) { b[off] = (uint8_t)v, b[off + 1] = (uint8_t)(v >> 8); }
    void le32(uint64_t off, uint32_t v) { le16(off, (uint16_t)v), le16(off + 2, (uint16_t)(v >> 16)); }
    void le64(uint64_t off, uint64_t v) { le32(off, (uint32_t)v), le32(off + 4, (uint32_t)(v >> 32)); }
    void be16(uint64_t off, uint16_t v) { b[off] = (uint8_t)(v >> 8), b[off + 1] = (uint8_t)v; }
    void be32(uint64_t off, uint32_t v) { be16(off, (uint16_t)(v >> 16)), be16(off + 2, (uint16_t)v); }
    // MBR entry i (0-3) of the boot record at sector `at`.
    void mbr(uint64_t at, int i, uint8_t type, uint32_t start, uint32_t count) {
        // The four 16-byte entries begin at byte 446 of the sector. Entry 1 of sector 0 is
        // therefore at 462, with its type at 466, start at 470 and count at 474. The start is
        // stored as given; what it counts from (the disk, the extended partition or the record) is
        // up to the caller.
        const uint64_t e = at * S + 446 + 16 * (uint64_t)i;
        b[e + 4] = type;
        le32(e + 8, start);
        le32(e + 12, count);
        // The boot signature goes in with each entry, so a sector becomes a valid boot record as
        // soon as one entry is set.
        b[at * S + 510] = 0x55;
        b[at * S + 511] = 0xaa;
    }
    // Runs the parser over the image through a read callback, as it would run over a device. The
    // result is 0 even for damaged tables: a refusal shows up as missing partitions and a note in
    // the table, not as an error code.
    ufs_ptable read() const {
        ufs_ptable t;
        const ufs_part_read_fn rd = [this](uint64_t off, void *buf, size_t len) {
            // Testing off first keeps the subtraction from wrapping, and off + len is never
            // formed, since a damaged table could make that sum overflow. On a 4096-sector disk,
            // off 2097152 with len 512 passes the first test and fails the second, 512 > 0.
            if (off > b.size() || len > b.size() - off)
                return false;
            memcpy(buf, b.data() + off, len);
            return true;
        };
        EXPECT_EQ(ufs_ptable_read(rd, b.size(), &t), 0);
        return t;
    }
};

// The bitwise, reflected CRC-32 that GPT uses: it starts from all ones and inverts the result. The
// nine characters 123456789 give 0xCBF43926.
uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = ~0u;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// freebsd-ufs, as the GUID is written on the disk.
const uint8_t UFS_GUID[16] = {0xb6, 0x7c, 0x6e, 0x51, 0xcf, 0x6e, 0xd6, 0x11,
                              0x8f, 0xf8, 0x00, 0x02, 0x2d, 0x09, 0x71, 0x2b};

// Both ends are inclusive sector numbers, so {100, 199} is 100 sectors long.
struct GptPart {
    uint64_t first, last;
};
// A GPT of 128 entries at LBA 2 (and its backup at the end) holding `parts`.
void gpt(Disk &d, const std::vector<GptPart> &parts, uint32_t nentries = 128) {
    const uint64_t total = d.b.size() / S;
    // The protective MBR: one entry of type 0xee from sector 1 to the end of the disk, 4095
    // sectors on a disk of 4096.
    d.mbr(0, 0, 0xee, 1, (uint32_t)(total - 1));
    std::vector<uint8_t> ents((size_t)nentries * 128, 0);
    // Slots past the given parts stay zero, which marks them unused. Slot i becomes partition i +
    // 1.
    for (size_t i = 0; i < parts.size() && i < nentries; i++) {
        memcpy(&ents[i * 128], UFS_GUID, 16);
        // Makes each partition's own GUID nonzero and different from its neighbours' by its first
        // byte alone.
        ents[i * 128 + 16] = (uint8_t)(i + 1);
        for (int k = 0; k < 8; k++) {
            ents[i * 128 + 32 + k] = (uint8_t)(parts[i].first >> (8 * k));
            ents[i * 128 + 40 + k] = (uint8_t)(parts[i].last >> (8 * k));
        }
    }
    // Covers the whole array, unused slots included, so a changed byte anywhere in it breaks the
    // match with both headers.
    const uint32_t ecrc = crc32(ents.data(), ents.size());
    // Writes one header and the entry array it points to. The two copies differ in their own
    // sector, the other header's sector and the array's place, so each needs its own header CRC.
    auto header = [&](uint64_t my, uint64_t alt, uint64_t elba) {
        const uint64_t h = my * S;
        memcpy(&d.b[h], "EFI PART", 8);
        d.le32(h + 8, 0x10000);
        d.le32(h + 12, 92);
        d.le64(h + 24, my);
        d.le64(h + 32, alt);
        // The default 128 entries of 128 bytes fill 32 sectors. With the primary array in sectors
        // 2 to 33, the first usable sector is 34; the backup array starts at total - 33, which
        // leaves total - 34 as the last usable one.
        d.le64(h + 40, 34);
        d.le64(h + 48, total - 34);
        d.le64(h + 72, elba);
        d.le32(h + 80, nentries);
        d.le32(h + 84, 128);
        d.le32(h + 88, ecrc);
        // Has to come after the other fields are set. The CRC is taken over the 92 header bytes
        // while its own field at 16 is still zero, as the format requires, and is stored there
        // afterwards.
        d.le32(h + 16, crc32(&d.b[h], 92));
        // An array too large for the disk is left out while the header still claims it, which is
        // what the absurd count test needs.
        if (elba * S + ents.size() <= d.b.size())
            memcpy(&d.b[elba * S], ents.data(), ents.size());
    };
    header(1, total - 1, 2);
    header(total - 1, 1, total - 33);
}

// A little-endian (or, with `be`, big-endian) disk label at byte `at`.
struct LabelPart {
    // Both in sectors. Whether off counts from the slice or from the disk depends on the label;
    // label() stores it unchanged.
    uint32_t off, size;
    uint8_t fstype;
};
// npart overrides the partition count the label claims, without changing the entries written; -1
// claims as many as there are parts.
void label(Disk &d, uint64_t at, const std::vector<LabelPart> &parts, bool be = false, int npart = -1) {
    auto w32 = [&](uint64_t o, uint32_t v) { be ? d.be32(at + o, v) : d.le32(at + o, v); };
    auto w16 = [&](uint64_t o, uint16_t v) { be ? d.be16(at + o, v) : d.le16(at + o, v); };
    w32(0, 0x82564557);
    w32(40, 512);
    // The magic number appears twice, at the start and again at byte 132, just before the checksum
    // and the count.
    w32(132, 0x82564557);
    const int n = npart >= 0 ? npart : (int)parts.size();
    w16(138, (uint16_t)n);
    for (size_t i = 0; i < parts.size(); i++) {
        w32(148 + 16 * i, parts[i].size);
        w32(152 + 16 * i, parts[i].off);
        d.b[at + 148 + 16 * i + 12] = parts[i].fstype;
    }
    // The checksum field at 136 is still zero here, so storing the XOR of the other words makes
    // the whole label XOR to zero.
    uint16_t x = 0;
    // 22 entries end at 148 + 16 * 22 = 500, still within one sector. Without the limit, a claimed
    // count of 200 would run the sum to byte 3348.
    const size_t len = 148 + 16 * (size_t)std::min(n, 22);
    // Reading and storing the words low byte first works for big-endian labels too. XOR keeps the
    // two byte columns apart, so swapping both on the way in and on the way out leaves the same
    // bytes on the disk.
    for (size_t o = 0; o < len; o += 2)
        x ^= (uint16_t)(d.b[at + o] | d.b[at + o + 1] << 8);
    d.b[at + 136] = (uint8_t)x;
    d.b[at + 137] = (uint8_t)(x >> 8);
}

// Puts a table into one comparable string of name@start+count in sectors, with a star for a UFS
// partition: 1@100+100* is a UFS partition 1 in sectors 100 to 199.
std::string names(const ufs_ptable &t) {
    std::string s;
    for (const ufs_part &p : t.parts) {
        s += s.empty() ? "" : " ";
        s += p.name;
        s += "@";
        s += std::to_string(p.off / S);
        s += "+";
        s += std::to_string(p.len / S);
        if (p.ufs)
            s += "*";
    }
    return s;
}

// Matches part of a note, so the tests fix the telling words and not the full sentence.
bool noted(const ufs_ptable &t, const std::string &text) {
    for (const std::string &n : t.notes)
        if (n.find(text) != std::string::npos)
            return true;
    return false;
}

// Every listed partition lies on the device.
void expect_on_device(const ufs_ptable &t, uint64_t size) {
    for (const ufs_part &p : t.parts) {
        EXPECT_LE(p.off, size) << p.name;
        // Compares the length with the room left after off instead of adding the two, which could
        // wrap. With off beyond the device, min() makes the room 0 instead of a huge unsigned
        // number.
        EXPECT_LE(p.len, size - std::min(size, p.off)) << p.name;
    }
}

// The inclusive end makes 3000 to 3100 a length of 101. A rejected entry leaves its number unused:
// the fourth entry is still named 4, so a name keeps pointing at the same slot.
TEST(PartitionGpt, EntriesAndTheirBounds) {
    Disk d(4096);
    gpt(d, {{100, 199}, {200, 5000}, {300, 299}, {3000, 3100}});
    const ufs_ptable t = d.read();
    EXPECT_EQ(t.scheme, "gpt");
    // 2 reaches past the end; 3 ends before it starts.
    EXPECT_EQ(names(t), "1@100+100* 4@3000+101*");
    EXPECT_TRUE(noted(t, "partition 2 lies past the end of the device"));
    EXPECT_TRUE(noted(t, "partition 3 has an end before its start"));
}

// Each case damages one byte of the primary copy and leaves the backup whole, so the same
// partition must still be found. Byte 60 lies in the header but outside the signature, and byte 40
// of the array lies in the first entry.
TEST(PartitionGpt, DamagedPrimaryFallsBackToTheBackup) {
    struct Case {
        const char *what;
        uint64_t byte;  // flipped
        const char *note;
    } cases[] = {
        {"header CRC", 1 * S + 60, "primary header has a wrong CRC32: the backup header is used"},
        {"signature", 1 * S + 0, "primary header has no GPT signature: the backup header is used"},
        {"entry array", 2 * S + 40, "entry array with a wrong CRC32: the backup header is used"},
    };
    for (const Case &c : cases) {
        Disk d(4096);
        gpt(d, {{100, 199}});
        // XOR with a nonzero value is certain to change the byte, whatever it held.
        d.b[c.byte] ^= 0x5a;
        const ufs_ptable t = d.read();
        EXPECT_EQ(names(t), "1@100+100*") << c.what;
        EXPECT_TRUE(noted(t, c.note)) << c.what;
    }
}

// The scheme stays gpt although nothing could be read, so a damaged table can be told from a disk
// without one.
TEST(PartitionGpt, BothHeadersDamagedReadsNothing) {
    Disk d(4096);
    gpt(d, {{100, 199}});
    d.b[1 * S + 60] ^= 1;
    d.b[4095 * S + 60] ^= 1;
    const ufs_ptable t = d.read();
    EXPECT_EQ(t.scheme, "gpt");
    EXPECT_TRUE(t.parts.empty());
    EXPECT_TRUE(noted(t, "no partitions read"));
}

// 100000 entries of 128 bytes claim 12,800,000 bytes on a disk of 2,097,152. The header CRC is
// correct for that claim, so it is the bounds that must refuse it.
TEST(PartitionGpt, AbsurdEntryCountIsRefused) {
    Disk d(4096);
    gpt(d, {{100, 199}}, 100000);
    const ufs_ptable t = d.read();
    EXPECT_TRUE(t.parts.empty());
    EXPECT_TRUE(noted(t, "describes an entry array out of bounds"));
}

TEST(PartitionMbr, ExtendedChainIsWalkedAndBounded) {
    struct Case {
        const char *what;
        int logicals;      // records in the chain
        int loop_to;       // the last record points back to this one (-1: ends)
        const char *want;  // names of the logical partitions
        const char *note;
    } cases[] = {
        {"three logicals", 3, -1, "5 6 7", nullptr},
        {"loop to the first", 3, 0, "5 6 7", "chains back to a record already read"},
        {"loop to itself", 1, 0, "5", "chains back to a record already read"},
        {"longer than the bound", 140, -1, nullptr, "holds more than 128 logical partitions"},
    };
    for (const Case &c : cases) {
        // Room for 140 records, 8 sectors apart, starting at sector 2048.
        Disk d(2048 + 140 * 8 + 8);
        const uint32_t ext = 2048, esize = 140 * 8 + 8;
        d.mbr(0, 0, 0x05, ext, esize);
        // A logical partition's start counts from its own record, while a link counts from the
        // start of the extended partition. Record 1 is at 2056, so its logical starts at 2057 and
        // its link to record 2 is 16.
        for (int i = 0; i < c.logicals; i++) {
            const uint32_t at = ext + 8 * (uint32_t)i;
            d.mbr(at, 0, 0x83, 1, 4);
            if (i + 1 < c.logicals)
                d.mbr(at, 1, 0x05, 8 * (uint32_t)(i + 1), 8);
            else if (c.loop_to >= 0)
                d.mbr(at, 1, 0x05, 8 * (uint32_t)c.loop_to, 8);
        }
        const ufs_ptable t = d.read();
        std::string got;
        int n = 0;
        // Partition 1 is the extended partition itself; the logical ones are numbered from 5.
        for (const ufs_part &p : t.parts)
            if (p.name != "1") {
                got += got.empty() ? "" : " ";
                got += p.name;
                n++;
            }
        // The 140-record case has no list of names: reading must stop at 128, with a note saying
        // so.
        if (c.want)
            EXPECT_EQ(got, c.want) << c.what;
        else
            EXPECT_EQ(n, 128) << c.what;
        if (c.note)
            EXPECT_TRUE(noted(t, c.note)) << c.what;
        else
            EXPECT_TRUE(t.notes.empty()) << c.what;
    }
}

// The link leads to sector 3048, which is on the disk but outside the extended partition's 2048 to
// 2111. The limit tested is therefore the extended partition and not the device; the logical read
// before the bad link is kept.
TEST(PartitionMbr, ChainOutsideTheExtendedPartitionStops) {
    Disk d(4096);
    d.mbr(0, 0, 0x05, 2048, 64);
    d.mbr(2048, 0, 0x83, 1, 4);
    d.mbr(2048, 1, 0x05, 1000, 8);  // far past the extended partition's 64 sectors
    const ufs_ptable t = d.read();
    EXPECT_EQ(names(t), "1@2048+64 5@2049+4");
    EXPECT_TRUE(noted(t, "chains outside itself"));
}

// Slices 1 and 2 share sectors 600 to 1099. Both stay listed, since each fits on the device, while
// slice 3 would end at 9000 of 8192 and is dropped.
TEST(PartitionMbr, PastTheEndAndOverlappingAreNotMounted) {
    Disk d(8192);
    d.mbr(0, 0, 0xa5, 100, 1000);
    d.mbr(0, 1, 0xa9, 600, 1000);    // overlaps slice 1
    d.mbr(0, 2, 0xa6, 8000, 1000);   // past the end
    const ufs_ptable t = d.read();
    EXPECT_EQ(names(t), "1@100+1000* 2@600+1000*");
    EXPECT_TRUE(noted(t, "partition 3 lies past the end of the device"));
    EXPECT_TRUE(noted(t, "partitions 1 and 2 overlap"));
    // Each overlap is also recorded in the partition by the other's name, not just in the notes.
    EXPECT_EQ(t.parts[0].overlap, "2");
    expect_on_device(t, d.b.size());
}

// The same partitions must come out whichever way the offsets count. In a slice at 1000, the
// relative 16 and the absolute 1016 both mean sector 1016.
TEST(PartitionLabel, InASliceRelativeOrAbsolute) {
    struct Case {
        const char *what;
        std::vector<LabelPart> parts;
        const char *want;
    } cases[] = {
        // FreeBSD: c at 0 covering the slice, offsets from the slice.
        {"relative", {{16, 100, 7}, {116, 50, 1}, {0, 1000, 0}, {200, 300, 7}},
         "1@1000+1000 1a@1016+100* 1b@1116+50 1c@1000+1000 1d@1200+300*"},
        // NetBSD: c at the slice's start, offsets from the disk.
        {"absolute", {{1016, 100, 7}, {1116, 50, 1}, {1000, 1000, 0}, {0, 3000, 0}},
         "1@1000+1000 1a@1016+100* 1b@1116+50 1c@1000+1000 1d@0+3000"},
        // No raw partition: a partition that starts before the slice means
        // offsets from the slice.
        {"no raw, relative", {{16, 100, 7}}, "1@1000+1000 1a@1016+100*"},
        {"no raw, absolute", {{1016, 100, 7}}, "1@1000+1000 1a@1016+100*"},
    };
    for (const Case &c : cases) {
        Disk d(3000);
        d.mbr(0, 0, 0xa5, 1000, 1000);
        // The label sits in the second sector of the slice.
        label(d, 1001 * S, c.parts);
        const ufs_ptable t = d.read();
        EXPECT_EQ(names(t), c.want) << c.what;
        // A slice that holds a label is marked as a container and has no UFS star, although its
        // type 0xa5 earns one when no label is inside, as in the overlap test.
        EXPECT_TRUE(t.parts[0].container) << c.what;
    }
}

TEST(PartitionLabel, PlacesByteOrdersAndDamage) {
    struct Case {
        const char *what;
        // A byte offset, not a sector: one label starts in the middle of the boot sector.
        uint64_t at;
        bool be;
        int npart;
        int flip;  // byte of the label flipped, or -1
        const char *want;
        const char *note;
    } cases[] = {
        {"sector 1", S, false, -1, -1, "a@64+100*", nullptr},
        {"byte 64", 64, false, -1, -1, "a@64+100*", nullptr},
        {"big-endian", S, true, -1, -1, "a@64+100*", nullptr},
        {"wrong checksum", S, false, -1, 150, "", "wrong checksum"},
        {"too many partitions", S, false, 200, -1, "", "claims 200 partitions"},
        {"no partitions", S, false, 0, -1, "", "claims 0 partitions"},
    };
    for (const Case &c : cases) {
        Disk d(3000);
        // Partition b would end at 3090 on a disk of 3000 sectors, so a readable label yields a
        // alone and a note about b.
        label(d, c.at, {{64, 100, 7}, {2990, 100, 7}}, c.be, c.npart);
        // Done after label() has stored the checksum. Byte 150 belongs to the size of partition a,
        // so only the checksum shows the damage.
        if (c.flip >= 0)
            d.b[c.at + (uint64_t)c.flip] ^= 0x10;
        const ufs_ptable t = d.read();
        EXPECT_EQ(names(t), c.want) << c.what;
        // A label that is refused still names the scheme; its partitions are what is withheld.
        EXPECT_EQ(t.scheme, "bsd") << c.what;
        if (c.note)
            EXPECT_TRUE(noted(t, c.note)) << c.what;
        else  // b reaches past the end
            EXPECT_TRUE(noted(t, "partition b lies past the end")) << c.what;
    }
}

TEST(PartitionVtoc, ChecksumGeometryAndBounds) {
    auto vtoc = [](Disk &d, uint16_t heads, uint16_t secs) {
        // Starts are in cylinders and sizes in sectors. 4 heads of 8 sectors make 32 sectors a
        // cylinder, so a starts at 32 and d at 93 * 32 = 2976, ending at 3076 of 3000. Entries are
        // 8 bytes apart from byte 444.
        d.be16(436, heads);
        d.be16(438, secs);
        d.be32(444, 1), d.be32(448, 100);       // a: cylinder 1
        d.be32(444 + 16, 0), d.be32(448 + 16, (uint32_t)(d.b.size() / S));  // c
        d.be32(444 + 24, 93), d.be32(448 + 24, 100);  // d: 2976 + 100, past the end
        d.be16(508, 0xDABE);
        // Taken last, over the 255 words before it, so that the whole sector XORs to zero.
        uint16_t x = 0;
        for (size_t o = 0; o < 510; o += 2)
            x ^= (uint16_t)(d.b[o] << 8 | d.b[o + 1]);
        d.be16(510, x);
    };
    Disk d(3000);
    vtoc(d, 4, 8);
    ufs_ptable t = d.read();
    EXPECT_EQ(t.scheme, "vtoc");
    EXPECT_EQ(names(t), "a@32+100* c@0+3000");
    EXPECT_TRUE(noted(t, "partition d lies past the end"));

    Disk bad(3000);
    vtoc(bad, 4, 8);
    bad.b[300] ^= 1;  // checksum no longer holds: not a Sun label
    EXPECT_EQ(bad.read().scheme, "");

    Disk nogeo(3000);
    // With zero heads a cylinder has no size, so the starts can't be turned into sectors. The
    // checksum is still right, which leaves the geometry as the reason for the refusal.
    vtoc(nogeo, 0, 8);
    t = nogeo.read();
    EXPECT_TRUE(t.parts.empty());
    EXPECT_TRUE(noted(t, "names no geometry"));
}

// Random damage to each well-formed table: no crash, no hang, and nothing
// listed outside the device.
TEST(PartitionHostile, RandomDamageNeverLeavesTheDevice) {
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(25);
    std::vector<Disk> seeds;
    {
        Disk d(4096);
        gpt(d, {{100, 199}, {200, 4000}});
        seeds.push_back(d);
    }
    {
        // Nests the other formats in one disk: a slice with a label, and an extended partition
        // with a chain of two records at 2048 and 2056.
        Disk d(4096);
        d.mbr(0, 0, 0xa5, 1000, 1000);
        label(d, 1001 * S, {{16, 100, 7}, {116, 50, 1}, {0, 1000, 0}});
        d.mbr(0, 1, 0x05, 2048, 512);
        d.mbr(2048, 0, 0x83, 1, 4);
        d.mbr(2048, 1, 0x05, 8, 8);
        d.mbr(2056, 0, 0xa9, 1, 100);
        seeds.push_back(d);
    }
    for (int round = 0; round < 3000; round++) {
        // A fresh copy each round, alternating between the two seeds, so damage doesn't pile up.
        Disk d = seeds[(size_t)round % seeds.size()];
        const int flips = 1 + (int)(rng() % 8);
        for (int i = 0; i < flips; i++) {
            // Mostly the table sectors, sometimes anywhere.
            const uint64_t at = rng() % 4 ? (rng() % (3 * S)) + (rng() % 2 ? 0 : 1001 * S) : rng() % d.b.size();
            // Three times in four the byte falls in sectors 0 to 2 or 1001 to 1003. These hold the
            // MBR, the GPT header and its first entries, or the label of the second seed.
            d.b[at] = (uint8_t)rng();
        }
        const ufs_ptable t = d.read();
        expect_on_device(t, d.b.size());
        // Stops at the first bad round instead of repeating its failure through the remaining
        // ones.
        if (testing::Test::HasFailure())
            break;
    }
}

// The choice both programs make, on disks written to files: the reasons
// are the texts tarvik and tarvik-fsck print.
TEST(PartitionSelect, ChoosesOrSaysWhy) {
    const std::string img = fixture::make_image([](const std::string &dir) {
        fixture::write_pattern_file(dir + "/f", 1000, 5);
    }, "-s 1m -o version=2");
    ASSERT_FALSE(img.empty());
    std::string fsbytes;
    {
        const int in = open(img.c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        fsbytes.resize(1 << 20);
        ASSERT_EQ(pread(in, fsbytes.data(), fsbytes.size(), 0), (ssize_t)fsbytes.size());
        close(in);
    }
    const uint64_t FSS = (1 << 20) / S;  // sectors of the filesystem
    struct Case {
        const char *what;
        std::function<void(Disk &)> make;
        const char *part;
        int status;
        const char *name;  // chosen, or "" for the whole device
        const char *text;  // in the notice (chosen) or the reason
    };
    // Copies the whole 1 MiB image, so the disk needs 2048 sectors from the given one on.
    auto put_fs = [&](Disk &d, uint64_t sector) { memcpy(&d.b[sector * S], fsbytes.data(), fsbytes.size()); };
    // Only the first and third cases store a filesystem. The others show that the choice among
    // partitions follows the table's types, not what the partitions contain. The -1 in the GPT
    // ends is there because the last sector is inclusive.
    const std::vector<Case> cases = {
        {"a filesystem at the start", [&](Disk &d) { put_fs(d, 0); }, nullptr, 0, "", ""},
        {"no table, no filesystem", [](Disk &) {}, nullptr, 0, "", ""},
        {"one UFS partition", [&](Disk &d) { gpt(d, {{2048, 2048 + FSS - 1}}); put_fs(d, 2048); }, nullptr, 0, "1",
         ": no filesystem at its start; using partition 1 of its GPT (freebsd-ufs, 1048576 bytes at byte 1048576)"},
        {"two UFS partitions", [&](Disk &d) { gpt(d, {{2048, 2048 + FSS - 1}, {4096, 4096 + FSS - 1}}); }, nullptr,
         EEXIST, "", ": its GPT holds 2 UFS partitions; name one with -o part=NAME:\n  1 "},
        {"two, one named", [&](Disk &d) { gpt(d, {{2048, 2048 + FSS - 1}, {4096, 4096 + FSS - 1}}); }, "2", 0, "2", ""},
        {"no such name", [&](Disk &d) { gpt(d, {{2048, 2048 + FSS - 1}}); }, "9", ENOENT, "",
         ": no partition 9 in its GPT; its UFS partitions:\n  1 "},
        {"a slice holding a label", [&](Disk &d) {
             // A slice with a label can't be chosen itself: the reason must offer the partitions
             // inside it.
             d.mbr(0, 0, 0xa5, 2048, 4096);
             label(d, 2049 * S, {{16, 2000, 7}});
         }, "1", EINVAL, "", ": partition 1 holds a disk label: name one of its partitions:\n  1a "},
        {"overlapping, named", [&](Disk &d) {
             d.mbr(0, 0, 0xa5, 2048, 3000);
             d.mbr(0, 1, 0xa5, 4000, 3000);
         }, "2", EINVAL, "", ": partition 2 overlaps partition 1: not mounted"},
        {"no UFS partition", [&](Disk &d) { d.mbr(0, 0, 0x83, 2048, 2048); }, nullptr, ENOENT, "",
         ": its MBR holds no UFS partition (tarvik -l lists it)"},
        {"a name without a table", [](Disk &) {}, "1a", ENOENT, "", ": no partition table (so no partition 1a)"},
    };
    const std::string dir = fixture::scratch_dir("select");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Disk d(8192);
        c.make(d);
        const std::string path = dir + "/disk";
        // The cases share one path; O_TRUNC removes the previous disk before the next is written.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, d.b.data(), d.b.size()), (ssize_t)d.b.size());
        ufs_part_choice out;
        std::string why;
        EXPECT_EQ(ufs_part_select(fd, d.b.size(), "D", c.part, &out, &why), c.status);
        close(fd);
        EXPECT_EQ(out.name, c.name);
        // Not chosen covers both using the whole device and failing, so the status is needed to
        // tell them apart.
        EXPECT_EQ(out.chosen, *c.name != '\0');
        const std::string &text = c.status == 0 ? out.notice : why;
        if (*c.text) {
            // rfind from position 0 tests for a prefix. The expected text may thus stop where the
            // list of partitions begins, while an empty expectation requires an empty text.
            EXPECT_EQ(text.rfind(std::string("D") + c.text, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        if (out.chosen) {
            EXPECT_EQ(out.len, (uint64_t)(1 << 20));
        }
    }
}

// The disk layer's window on a real image placed inside a larger disk:
// the filesystem reads as it is, writes stay inside it, and every byte
// before and after it is as it was.
TEST(PartitionWindow, TransfersStayInsideThePartition) {
    const std::string img = fixture::make_image([](const std::string &dir) {
        fixture::write_pattern_file(dir + "/f", 40000, 3);
    }, "-s 4m -o version=2");
    ASSERT_FALSE(img.empty());
    const std::string disk = fixture::scratch_dir("window") + "/disk";
    // 1 MiB before the filesystem, 4 MiB of filesystem and 1 MiB after it, 6 MiB in all.
    constexpr uint64_t OFF = 1 << 20, FS = 4 << 20, AFTER = 1 << 20;
    {
        std::vector<char> fs(FS);
        const int in = open(img.c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        ASSERT_EQ(pread(in, fs.data(), FS, 0), (ssize_t)FS);
        close(in);
        std::vector<char> all(OFF + FS + AFTER);
        // A pattern that can be worked out again from the position alone, so the final check needs
        // no saved copy. Neighbouring bytes differ, and so would bytes shifted by less than 256.
        for (size_t i = 0; i < all.size(); i++)
            all[i] = (char)(i * 7 + 1);
        memcpy(all.data() + OFF, fs.data(), FS);
        const int out = open(disk.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(write(out, all.data(), all.size()), (ssize_t)all.size());
        close(out);
    }
    ufs_device dev;
    ASSERT_EQ(ufs_device_open(&dev, disk.c_str(), UFS_DEV_RW), 0);
    // Not a multiple of 512, past the end: refused.
    {
        auto h = std::make_unique<uufsd>();
        (void)ufs_disk_fillout_blank_fd(h.get(), dev.fd, "disk");
        EXPECT_NE(ufs_disk_window(h.get(), OFF + 100, FS), 0);
        EXPECT_NE(ufs_disk_window(h.get(), OFF + FS + AFTER, 0), 0);
        (void)ufs_disk_close(h.get());
    }
    // Set before the handle is filled in: from here on the handle's positions count from the
    // partition's start, and its size is the partition's.
    ufs_device_window(&dev, OFF, FS);
    auto h = std::make_unique<uufsd>();
    ASSERT_EQ(ufs_disk_fillout_dev(h.get(), &dev, "disk"), 0);
    EXPECT_EQ(h->d_fs.fs_magic, FS_UFS2_MAGIC);
    EXPECT_EQ(h->d_devsize, FS);
    EXPECT_EQ(ufs_disk_end(h.get()), (int64_t)FS);
    std::vector<char> blk(4096, 'Z');
    // Makes a block number mean a 512-byte sector. The partition has 8192 of them, and 4096 bytes
    // at block 8184 end exactly at its edge.
    h->d_bsize = 512;
    // The last 4096 bytes of the partition, and one sector further.
    EXPECT_EQ(bwrite(h.get(), (FS - 4096) / 512, blk.data(), blk.size()), (ssize_t)blk.size());
    // Seven of the eight sectors would still fit, but the transfer is refused as a whole instead
    // of being cut short.
    EXPECT_EQ(bwrite(h.get(), (FS - 4096) / 512 + 1, blk.data(), blk.size()), -1);
    EXPECT_EQ(bread(h.get(), (FS - 4096) / 512 + 1, blk.data(), blk.size()), -1);
    EXPECT_EQ(bread(h.get(), (FS - 4096) / 512, blk.data(), blk.size()), (ssize_t)blk.size());
    EXPECT_EQ(blk[0], 'Z');
    (void)ufs_disk_close(h.get());

    // A window larger than the filesystem (offset= to the device's end) is
    // cut to where the filesystem ends: the bytes after it are not written.
    ufs_device_window(&dev, OFF, 0);
    h = std::make_unique<uufsd>();
    ASSERT_EQ(ufs_disk_fillout_dev(h.get(), &dev, "disk"), 0);
    // A length of 0 stands for the rest of the device, here 5 MiB from the offset.
    EXPECT_EQ(h->d_devsize, FS + AFTER);
    ufs_disk_window_fs(h.get());
    EXPECT_EQ(h->d_devsize, FS);
    h->d_bsize = 512;
    // Block 8192 is the first one after the filesystem. It exists on the device, so only the
    // narrowed window can refuse it.
    EXPECT_EQ(bwrite(h.get(), FS / 512, blk.data(), 512), -1);
    (void)ufs_disk_close(h.get());
    ufs_device_close(&dev);

    // Reads the file directly, past the disk layer, so that a wrong offset there can't hide
    // itself.
    std::vector<char> all(OFF + FS + AFTER);
    const int in = open(disk.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(pread(in, all.data(), all.size(), 0), (ssize_t)all.size());
    close(in);
    size_t changed = 0;
    for (size_t i = 0; i < OFF; i++)
        changed += all[i] != (char)(i * 7 + 1);
    for (size_t i = OFF + FS; i < all.size(); i++)
        changed += all[i] != (char)(i * 7 + 1);
    EXPECT_EQ(changed, 0u);
    // The last byte of the partition holds what was written, which shows that the accepted write
    // landed at the window's offset and wasn't simply lost.
    EXPECT_EQ(all[OFF + FS - 1], 'Z');
}

}  // namespace
