// The extended-attribute area of a UFS2 inode: di_extsize bytes in up to two
// blocks (di_extb[0..1]), holding a sequence of records, each in the
// filesystem's byte order:
//
//   offset 0             4 bytes  ea_length: bytes of the whole record, a
//                                 multiple of 8
//   offset 4             1 byte   ea_namespace: 1 user, 2 system
//   offset 5             1 byte   ea_contentpadlen: zero bytes after the
//                                 content
//   offset 6             1 byte   ea_namelength (1..255)
//   offset 7             n bytes  the name, not NUL-terminated
//   roundup8(7 + n)               the content, then ea_contentpadlen zeros
//
// The content is ea_length - roundup8(7 + n) - ea_contentpadlen bytes. The
// records fill di_extsize exactly; the next one starts ea_length bytes on.
//
// A POSIX.1e ACL is the content of one system-namespace record, also in the
// filesystem's byte order: a 32-bit entry count, then UFS_ACL_MAX entries of
// three 32-bit words (tag, id, permissions), UFS_ACL_SIZE bytes in all;
// entries past the count are zero.
#include <cstring>

#include "libufs.h"

namespace {

constexpr size_t EXTATTR_HEADER = 7;

size_t roundup8(size_t n) { return (n + 7) & ~(size_t)7; }

uint32_t acl_get32(const uint8_t *p, bool swap) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? bswap32(v) : v;
}

void acl_put32(uint8_t *p, uint32_t v, bool swap) {
    if (swap)
        v = bswap32(v);
    std::memcpy(p, &v, 4);
}

}  // namespace

bool ufs_extattr_parse(const uint8_t *area, size_t len, bool swap, std::vector<ufs_extattr> *out, std::string *why) {
    out->clear();
    size_t off = 0;
    while (off < len) {
        auto fail = [&](const char *what) {
            if (why)
                *why = "record at byte " + std::to_string(off) + ": " + what;
            out->clear();
            return false;
        };
        if (len - off < 8)
            return fail("shorter than a record header");
        uint32_t rlen;
        std::memcpy(&rlen, area + off, 4);
        if (swap)
            rlen = bswap32(rlen);
        const uint8_t ns = area[off + 4], pad = area[off + 5], nlen = area[off + 6];
        if (rlen < 8 || rlen % 8 != 0 || rlen > len - off)
            return fail("length is not a multiple of 8 within the area");
        if (nlen == 0)
            return fail("empty name");
        const size_t content_at = roundup8(EXTATTR_HEADER + nlen);
        if (content_at + pad > rlen)
            return fail("name and padding exceed the record");
        if (ns != EXTATTR_NAMESPACE_USER && ns != EXTATTR_NAMESPACE_SYSTEM)
            return fail("unknown namespace");
        ufs_extattr a;
        a.ns = ns;
        a.name.assign(reinterpret_cast<const char *>(area + off + EXTATTR_HEADER), nlen);
        a.value.assign(area + off + content_at, area + off + rlen - pad);
        out->push_back(std::move(a));
        off += rlen;
    }
    return true;
}

std::vector<uint8_t> ufs_extattr_encode(const std::vector<ufs_extattr> &attrs, bool swap) {
    std::vector<uint8_t> area;
    for (const ufs_extattr &a : attrs) {
        const size_t content_at = roundup8(EXTATTR_HEADER + a.name.size());
        const size_t rlen = roundup8(content_at + a.value.size());
        const size_t at = area.size();
        area.resize(at + rlen, 0);
        uint32_t l = (uint32_t)rlen;
        if (swap)
            l = bswap32(l);
        std::memcpy(&area[at], &l, 4);
        area[at + 4] = a.ns;
        area[at + 5] = (uint8_t)(rlen - content_at - a.value.size());
        area[at + 6] = (uint8_t)a.name.size();
        std::memcpy(&area[at + EXTATTR_HEADER], a.name.data(), a.name.size());
        if (!a.value.empty())
            std::memcpy(&area[at + content_at], a.value.data(), a.value.size());
    }
    return area;
}

size_t ufs_extattr_record_size(size_t namelen, size_t valuelen) {
    return roundup8(roundup8(EXTATTR_HEADER + namelen) + valuelen);
}

bool ufs_acl_decode(const uint8_t *rec, size_t len, bool swap, std::vector<ufs_acl_entry> *out) {
    out->clear();
    if (len < 4)
        return false;
    const uint32_t n = acl_get32(rec, swap);
    if (n > (uint32_t)UFS_ACL_MAX || len < 4 + 12 * (size_t)n)
        return false;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *e = rec + 4 + 12 * i;
        out->push_back(ufs_acl_entry{acl_get32(e, swap), acl_get32(e + 4, swap), acl_get32(e + 8, swap)});
    }
    return true;
}

bool ufs_acl_encode(const std::vector<ufs_acl_entry> &entries, bool swap, std::vector<uint8_t> *rec) {
    if (entries.size() > (size_t)UFS_ACL_MAX)
        return false;
    rec->assign(UFS_ACL_SIZE, 0);
    acl_put32(rec->data(), (uint32_t)entries.size(), swap);
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *e = rec->data() + 4 + 12 * i;
        acl_put32(e, entries[i].tag, swap);
        acl_put32(e + 4, entries[i].id, swap);
        acl_put32(e + 8, entries[i].perm, swap);
    }
    return true;
}
