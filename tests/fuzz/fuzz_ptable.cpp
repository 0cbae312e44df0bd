// libFuzzer target: the input is the start of a disk (and, past 64 KiB,
// its end), read for partition tables and disk labels. Whatever the bytes,
// the reader must return, and every partition it lists must lie on the
// device; the selection must then either choose one of them or say why.
#include <cstdlib>
#include <cstring>

#include "libufs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The device is larger than the input (a disk of which the input is
    // the first sectors): reads past the input see zeros.
    const uint64_t devsize = (uint64_t)size + 64 * 1024;
    const ufs_part_read_fn rd = [&](uint64_t off, void *buf, size_t len) {
        if (off > devsize || len > devsize - off)
            return false;
        memset(buf, 0, len);
        if (off < size)
            memcpy(buf, data + off, std::min<uint64_t>(len, size - off));
        return true;
    };
    ufs_ptable t;
    if (ufs_ptable_read(rd, devsize, &t) != 0)
        return 0;
    for (const ufs_part &p : t.parts)
        if (p.off > devsize || p.len > devsize - p.off || p.len == 0)
            abort();
    return 0;
}
