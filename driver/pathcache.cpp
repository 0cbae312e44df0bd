// The path cache: the full paths of the path-based requests mapped to the
// inode numbers they name, forgotten by the requests that remove or move a
// name, bounded in bytes.
#include "tarvik.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <string_view>

// A request for /a/b/c then looks up neither a nor b nor c again, and a new
// name is resolved from its cached parent. Only paths in the form libfuse
// hands over are kept (absolute, no empty, "." or ".." component, no
// trailing '/'), and only names that were found: a name only appears by
// being added, which no cached path can name, and goes only by unlink, rmdir
// and rename, which forget the path and every path below it. Over the bound,
// the older half of the entries goes.

namespace {

// Bytes counted per entry besides its key: the tree node and the value.
constexpr size_t PC_OVERHEAD = 80;

struct PcEntry {
    ino_t ino;
    uint64_t used;  // last use, for the choice of what goes
};

struct PcState {
    uufsd_t *ufs = nullptr;  // the disk every entry describes
    std::map<std::string, PcEntry, std::less<>> map;
    size_t bytes = 0;
    uint64_t clock = 0;
    pathcache_stats stats{};
};
PcState pc_state;
size_t pc_limit = PATHCACHE_MAX_BYTES;

void pc_clear_entries() {
    pc_state.map.clear();
    pc_state.bytes = 0;
}

// One pass over the bytes, whatever the depth: a component starts after
// each '/' and may be neither empty nor "." nor "..".
bool pc_canonical(std::string_view p) {
    const size_t n = p.size();
    if (n < 2 || p[0] != '/' || p[n - 1] == '/')
        return false;
    const char *c = p.data();
    for (size_t i = 0; i < n; i++) {
        if (c[i] != '/')
            continue;
        // c[i + 1] exists: the path does not end in '/'.
        if (c[i + 1] == '/')
            return false;
        if (c[i + 1] == '.') {
            const char a = i + 2 < n ? c[i + 2] : '/';
            if (a == '/')
                return false;
            if (a == '.' && (i + 3 >= n || c[i + 3] == '/'))
                return false;
        }
    }
    return true;
}

void pc_erase(std::map<std::string, PcEntry, std::less<>>::iterator it) {
    pc_state.bytes -= it->first.size() + PC_OVERHEAD;
    pc_state.map.erase(it);
}

// Over the bound: the entries used longest ago go, half of them at a time.
void pc_trim() {
    if (pc_state.bytes <= pc_limit)
        return;
    if (pc_limit == 0 || pc_state.map.size() < 2) {
        pc_clear_entries();
        return;
    }
    std::vector<uint64_t> used;
    used.reserve(pc_state.map.size());
    for (const auto &e : pc_state.map)
        used.push_back(e.second.used);
    auto mid = used.begin() + (long)(used.size() / 2);
    std::nth_element(used.begin(), mid, used.end());
    const uint64_t cut = *mid;
    for (auto it = pc_state.map.begin(); it != pc_state.map.end();)
        if (it->second.used < cut)
            pc_erase(it++);
        else
            ++it;
    pc_state.stats.trims++;
}

void pc_insert(std::string_view key, ino_t ino) {
    if (pc_limit == 0)
        return;
    auto [it, added] = pc_state.map.try_emplace(std::string(key), PcEntry{ino, ++pc_state.clock});
    if (!added) {
        it->second = PcEntry{ino, pc_state.clock};
        return;
    }
    pc_state.bytes += key.size() + PC_OVERHEAD;
    pc_trim();
}

// ufs_namei's lookups from directory `dir` for the components of p from
// byte `start` on, each resolved prefix entered.
int pc_walk(uufsd_t *ufs, std::string_view p, size_t start, ino_t dir, ino_t *ino) {
    for (size_t s = start;;) {
        size_t e = p.find('/', s);
        const bool last = e == std::string_view::npos;
        if (last)
            e = p.size();
        const size_t len = e - s;
        ino_t found = 0;
        pc_state.stats.lookups++;
        int ret = ufs_lookup(ufs, dir, p.data() + s, len > (size_t)UFS_MAXNAMLEN ? UFS_MAXNAMLEN + 1 : (int)len,
                             &found);
        if (ret != 0) {
            if (last)
                *ino = 0;
            return ret;
        }
        pc_insert(p.substr(0, e), found);
        if (last) {
            *ino = found;
            return 0;
        }
        dir = found;
        s = e + 1;
    }
}

}  // namespace

int pathcache_namei(uufsd_t *ufs, const char *path, ino_t *ino) {
    if (ufs != pc_state.ufs) {
        pathcache_clear();
        pc_state.ufs = ufs;
    }
    const std::string_view p(path ? path : "");
    if (!pc_canonical(p))
        return ufs_namei(ufs, ROOTINO, ROOTINO, path, ino);
    try {
        // The longest prefix that is cached; the rest is looked up.
        size_t k = p.size();
        for (;;) {
            auto it = pc_state.map.find(p.substr(0, k));
            if (it != pc_state.map.end()) {
                it->second.used = ++pc_state.clock;
                if (k == p.size()) {
                    pc_state.stats.hits++;
                    *ino = it->second.ino;
                    return 0;
                }
                pc_state.stats.misses++;
                return pc_walk(ufs, p, k + 1, it->second.ino, ino);
            }
            const size_t slash = p.rfind('/', k - 1);
            if (slash == 0 || slash == std::string_view::npos)
                break;
            k = slash;
        }
        pc_state.stats.misses++;
        return pc_walk(ufs, p, 1, ROOTINO, ino);
    } catch (const std::bad_alloc &) {
        pc_clear_entries();
        return ufs_namei(ufs, ROOTINO, ROOTINO, path, ino);
    }
}

void pathcache_forget(const char *path) {
    if (pc_state.map.empty())
        return;
    std::string_view p(path ? path : "");
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    // A path in another form could name a cached one some other way.
    if (!pc_canonical(p)) {
        pc_clear_entries();
        return;
    }
    try {
        if (auto it = pc_state.map.find(p); it != pc_state.map.end())
            pc_erase(it);
        // Everything below: the keys from "p/" up to, not including, "p0"
        // ('0' follows '/').
        std::string lo(p), hi(p);
        lo += '/';
        hi += '0';
        auto it = pc_state.map.lower_bound(lo);
        const auto end = pc_state.map.lower_bound(hi);
        while (it != end)
            pc_erase(it++);
    } catch (const std::bad_alloc &) {
        pc_clear_entries();
    }
}

void pathcache_clear() {
    pc_clear_entries();
    pc_state.ufs = nullptr;
}

size_t pathcache_set_limit(size_t bytes) {
    const size_t old = pc_limit;
    pc_limit = bytes;
    try {
        pc_trim();
    } catch (const std::bad_alloc &) {
        pc_clear_entries();
    }
    return old;
}

pathcache_stats pathcache_get_stats() {
    pathcache_stats s = pc_state.stats;
    s.entries = pc_state.map.size();
    s.bytes = pc_state.bytes;
    return s;
}
