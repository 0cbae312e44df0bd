// Path resolution in a deep tree costs the directory lookups of the part of
// the path not yet cached, not one per level: a tree 1,500 directories deep
// is made through the handlers, and every name then costs what is shown
// here. The image is checked clean afterwards.
#include <fcntl.h>

#include "fixture.h"

namespace {

constexpr int DEPTH = 1500;

std::string chain(int levels) {
    std::string p;
    for (int i = 0; i < levels; i++)
        p += "/d";
    return p;
}

uint64_t lookups() { return pathcache_get_stats().lookups; }

TEST(PathDepth, LookupsFollowTheUncachedPartOnly) {
    std::string img = fixture::make_image([](const std::string &d) { fixture::write_pattern_file(d + "/g", 10, 1); },
                                          "-s 32m -f 4000 -o version=2,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *ufs = m.ufs();
        pathcache_clear();
        // Each mkdir one level further down: the parent is cached from the
        // level before, so the whole descent costs a bounded number of
        // lookups per level, however deep.
        const uint64_t l0 = lookups();
        for (int i = 1; i <= DEPTH; i++)
            ASSERT_EQ(op_mkdir(chain(i).c_str(), 0755), 0) << i;
        EXPECT_LE(lookups() - l0, (uint64_t)DEPTH * 2);

        const std::string deep = chain(DEPTH);
        ino_t ino = 0, again = 0;
        // The last one made: its parent is cached, so one lookup; then
        // it is cached itself, and costs none.
        uint64_t l = lookups();
        ASSERT_EQ(pathcache_namei(ufs, deep.c_str(), &ino), 0);
        EXPECT_EQ(lookups(), l + 1);
        l = lookups();
        ASSERT_EQ(pathcache_namei(ufs, deep.c_str(), &again), 0);
        EXPECT_EQ(again, ino);
        EXPECT_EQ(lookups(), l);
        // A new name below it: one lookup (which fails), for any depth.
        l = lookups();
        EXPECT_EQ(pathcache_namei(ufs, (deep + "/nothing").c_str(), &again), -ENOENT);
        EXPECT_EQ(lookups(), l + 1);
        // After the cache is emptied, the first resolution walks every
        // level once, and the next costs nothing.
        pathcache_clear();
        l = lookups();
        ASSERT_EQ(pathcache_namei(ufs, deep.c_str(), &again), 0);
        EXPECT_EQ(again, ino);
        EXPECT_EQ(lookups(), l + DEPTH);
        l = lookups();
        ASSERT_EQ(pathcache_namei(ufs, (deep.substr(0, deep.size() - 2)).c_str(), &again), 0);
        EXPECT_EQ(lookups(), l);
        // A rename of a directory half way down forgets what lies below
        // it: the next resolution under the new name looks up only the
        // levels below the renamed one.
        const std::string half = chain(DEPTH / 2);
        const std::string moved = chain(DEPTH / 2 - 1) + "/m";
        ASSERT_EQ(op_rename(half.c_str(), moved.c_str()), 0);
        const std::string deep_moved = moved + chain(DEPTH - DEPTH / 2);
        l = lookups();
        ASSERT_EQ(pathcache_namei(ufs, deep_moved.c_str(), &again), 0);
        EXPECT_EQ(again, ino);
        EXPECT_EQ(lookups(), l + 1 + (uint64_t)(DEPTH - DEPTH / 2));
        EXPECT_EQ(pathcache_namei(ufs, deep.c_str(), &again), -ENOENT);
        m.unmount();
    }
    fixture::expect_fsck_clean(img);
}

}  // namespace
