// tarvik-fsck -y against a table of random damage, each to one structure
// (an inode, a directory block, a group header or its maps, an indirect
// block; made by tests/mount/corrupt.py from a seed) on UFS1, UFS2 and
// big-endian UFS2: afterwards the checker finds nothing, and every file the
// damaged structure does not own has exactly its bytes, at its path or
// under /lost+found.
//
// TARVIK_REPAIR_RANDOM_COUNT damages (default 330), seeds from
// TARVIK_REPAIR_RANDOM_SEED (default 1) on; TARVIK_REPAIR_RANDOM_SEED=N
// TARVIK_REPAIR_RANDOM_COUNT=1 repeats the case of seed N.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace {

using fixture::Format;

constexpr Format FORMATS[] = {
    {"ufs1", "-s 3m -f 96 -o version=1,bsize=8192,fsize=1024"},
    {"ufs2", "-s 3m -f 96 -o version=2,bsize=4096,fsize=512"},
    {"ufs2be", "-s 3m -f 96 -B be -o version=2,bsize=8192,fsize=1024"},
};

// Sizes either side of a fragment, a block and the direct blocks' reach;
// links either side of the in-inode limit; hard links; a directory of
// many names; nested directories.
void tree(const std::string &d) {
    const uint64_t sizes[] = {1, 511, 513, 1024, 1025, 4095, 4097, 8192, 8193, 12 * 4096 + 7, 12 * 8192 + 1, 140000};
    unsigned seed = 1;
    for (uint64_t n : sizes)
        fixture::write_pattern_file(d + "/f" + std::to_string(n), n, seed++);
    fixture::write_pattern_file(d + "/empty", 0, seed++);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/sub/deeper").c_str(), 0700), 0);
    fixture::write_pattern_file(d + "/sub/small", 300, seed++);
    fixture::write_pattern_file(d + "/sub/deeper/f", 20000, seed++);
    ASSERT_EQ(link((d + "/f8193").c_str(), (d + "/sub/hard").c_str()), 0);
    ASSERT_EQ(symlink("sub/small", (d + "/short-link").c_str()), 0);
    ASSERT_EQ(symlink(std::string(150, 'x').c_str(), (d + "/long-link").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mkdir((d + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 40; i++)
        fixture::write_pattern_file(d + "/many/entry-with-a-longer-name-" + std::to_string(i), (uint64_t)i * 37,
                                    seed++);
}

// What a file is, apart from its names: type and permissions, owners, size,
// time and bytes.
bool same_file(const fixture::Node &a, const fixture::Node &b) {
    return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.size == b.size && a.mtime == b.mtime &&
           a.data == b.data;
}

std::vector<std::string> words_after(const std::string &line, const std::string &label) {
    std::vector<std::string> w;
    if (line.rfind(label, 0) != 0)
        return w;
    std::istringstream in(line.substr(label.size()));
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

bool under(const std::string &path, const std::string &dir) {
    return dir == "/" || path == dir || path.rfind(dir + "/", 0) == 0;
}

TEST(FsckRandomRepair, EveryDamageRepairedAndInnocentFilesKept) {
    std::vector<std::string> bases;
    std::vector<fixture::Tree> hosts;
    for (const Format &f : FORMATS) {
        bases.push_back(fixture::make_image(tree, f.makefs_args));
        ASSERT_FALSE(bases.back().empty());
        hosts.push_back(fixture::host_tree(fixture::tree_of(bases.back())));
    }
    const int count = getenv("TARVIK_REPAIR_RANDOM_COUNT") ? atoi(getenv("TARVIK_REPAIR_RANDOM_COUNT")) : 330;
    const int seed0 = getenv("TARVIK_REPAIR_RANDOM_SEED") ? atoi(getenv("TARVIK_REPAIR_RANDOM_SEED")) : 1;
    const std::string corrupt = std::string(TARVIK_SOURCE_DIR) + "/tests/mount/corrupt.py";
    int failed = 0;
    for (int seed = seed0; seed < seed0 + count && failed < 10; seed++) {
        const size_t fi = (size_t)seed % bases.size();
        std::string img = fixture::copy_file(bases[fi]);
        std::string what;
        ASSERT_EQ(fixture::run("python3 '" + corrupt + "' repair '" + bases[fi] + "' '" + img + "' " +
                                   std::to_string(seed),
                               &what),
                  0)
            << what;
        const std::vector<std::string> lines = fixture::lines_of(what);
        ASSERT_GE(lines.size(), 3u) << what;
        const std::vector<std::string> owned = words_after(lines[1], "owned:");
        const std::vector<std::string> names_in = words_after(lines[2], "names-in:");
        const std::string label = std::string(FORMATS[fi].name) + " seed " + std::to_string(seed) + ": " + lines[0];
        std::string why;
        std::string out, again;
        int rc = fixture::fsck(img, &out, "-y");
        if (rc != 0 && rc != 1)
            why += "-y ended with status " + std::to_string(rc) + "\n";
        int rc2 = fixture::fsck(img, &again, "-f");
        if (rc2 != 0)
            why += "the check after -y found:\n" + again;
        const fixture::Tree got = rc2 == 0 ? fixture::image_tree(img) : fixture::Tree{};
        for (const auto &[path, node] : hosts[fi]) {
            if (rc2 != 0 || (node.mode & S_IFMT) == S_IFDIR)
                continue;
            bool mine = false;
            for (const std::string &o : owned)
                mine = mine || path == o;
            if (mine)
                continue;
            auto it = got.find(path);
            if (it != got.end() && same_file(it->second, node))
                continue;
            // Moved: under /lost+found, or anywhere when the damage held its name.
            bool renamable = false;
            for (const std::string &d : names_in)
                renamable = renamable || under(path, d);
            bool found = false;
            for (const auto &[p, n] : got)
                if ((renamable || p.rfind("/lost+found/", 0) == 0) && same_file(n, node)) {
                    found = true;
                    break;
                }
            // A file of no bytes that lost its name is cleared, not
            // reconnected, as BSD checkers and e2fsck do.
            if (found || (renamable && node.size == 0 && (node.mode & S_IFMT) != S_IFLNK))
                continue;
            std::ostringstream o;
            o << path << " lost or changed: was " << node;
            if (it != got.end())
                o << ", is " << it->second;
            why += o.str() + "\n";
        }
        if (!why.empty()) {
            failed++;
            ADD_FAILURE() << label << "\n" << why << "-y said:\n" << out;
        }
    }
    EXPECT_EQ(failed, 0);
}

}  // namespace
