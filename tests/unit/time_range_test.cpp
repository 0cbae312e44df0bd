// Times outside what an inode can hold: UFS1 keeps unsigned 32-bit seconds
// (1970 to 2106-02-07 06:28:15 UTC), so a time outside that range is stored
// as the nearest end of it, never wrapped; UFS2 keeps 64-bit seconds as
// given. Read back through a fresh mount.
#include <sys/stat.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

constexpr int64_t UFS1_MAX = 4294967295;  // 2106-02-07 06:28:15 UTC
constexpr int64_t Y1900 = -2208988800;    // 1900-01-01
constexpr int64_t Y2200 = 7258118400;     // 2200-01-01

struct Row {
    const char *format;
    int64_t set, want;
};
const Row ROWS[] = {
    {"ufs1", Y1900, 0},
    {"ufs1", -1, 0},
    {"ufs1", 2147483648, 2147483648},  // past 2038: read as unsigned
    {"ufs1", UFS1_MAX, UFS1_MAX},
    {"ufs1", UFS1_MAX + 1, UFS1_MAX},
    {"ufs1", Y2200, UFS1_MAX},
    {"ufs2", Y1900, Y1900},
    {"ufs2", -1, -1},
    {"ufs2", UFS1_MAX + 1, UFS1_MAX + 1},
    {"ufs2", Y2200, Y2200},
    {"ufs2be", Y2200, Y2200},
};

const fixture::Format &format_named(const char *name) {
    for (const auto &f : fixture::SMALL_FORMATS)
        if (std::strcmp(f.name, name) == 0)
            return f;
    ADD_FAILURE() << "no format " << name;
    return fixture::SMALL_FORMATS[0];
}

// All three times of a file: access and modification by utimens, change
// by a chmod made at that time on the clock.
TEST(TimeRange, StoredClampedOnUfs1AndExactOnUfs2) {
    for (const Row &r : ROWS) {
        SCOPED_TRACE(std::string(r.format) + " " + std::to_string(r.set));
        const std::string image = fixture::make_image(
            [](const std::string &d) { fixture::write_pattern_file(d + "/f", 100, 1); },
            format_named(r.format).makefs_args);
        ASSERT_FALSE(image.empty());
        {
            fixture::Mount m(image, false);
            m.ufs()->now = (time_t)r.set;
            const timespec tv[2] = {{(time_t)r.set, 0}, {(time_t)r.set, 0}};
            ASSERT_EQ(op_utimens("/f", tv), 0);
            ASSERT_EQ(op_chmod("/f", 0640), 0);
            EXPECT_NO_HOLDERS();
        }
        {
            fixture::Mount m(image);
            struct stat st {};
            ASSERT_EQ(op_getattr("/f", &st), 0);
            EXPECT_EQ((int64_t)st.st_atim.tv_sec, r.want);
            EXPECT_EQ((int64_t)st.st_mtim.tv_sec, r.want);
            EXPECT_EQ((int64_t)st.st_ctim.tv_sec, r.want);
        }
        expect_fsck_clean(image);
    }
}

}  // namespace
