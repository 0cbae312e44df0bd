// Open files whose last name was removed. libfuse keeps such a file under a
// new name, ".fuse_hidden" and a number, in the same directory, and removes
// that name when the last handle is closed; a directory holding one could
// not be removed meanwhile (rm -rf fails with "Directory not empty"). The
// driver defers the deletion of an unlinked inode to its last reference
// itself, so the rename that hides a file removes the real name at once and
// keeps the hidden name in memory only: a table from the hidden path to the
// inode, which holds one reference until libfuse removes the name.
#include <map>
#include <string>

#include "tarvik.h"

namespace {

constexpr const char HIDDEN_PREFIX[] = ".fuse_hidden";

std::map<std::string, ufs_vnode *> &hidden_table() {
    static std::map<std::string, ufs_vnode *> table;
    return table;
}

}  // namespace

bool hidden_is_name(const char *base) {
    return base && std::strncmp(base, HIDDEN_PREFIX, sizeof HIDDEN_PREFIX - 1) == 0;
}

int hidden_add(const char *path, ufs_vnode *vnode) {
    auto [it, added] = hidden_table().emplace(path, vnode);
    if (!added)
        return -EEXIST;
    return 0;
}

ufs_vnode *hidden_get(const char *path) {
    if (!path || hidden_table().empty())
        return nullptr;
    auto it = hidden_table().find(path);
    if (it == hidden_table().end())
        return nullptr;
    it->second->count++;
    return it->second;
}

int hidden_remove(const char *path, bool *found) {
    *found = false;
    auto it = path ? hidden_table().find(path) : hidden_table().end();
    if (it == hidden_table().end())
        return 0;
    *found = true;
    ufs_vnode *v = it->second;
    hidden_table().erase(it);
    return vnode_put(v, 1);
}

int hidden_clear() {
    int ret = 0;
    while (!hidden_table().empty()) {
        bool found;
        const std::string path = hidden_table().begin()->first;
        if (int r = hidden_remove(path.c_str(), &found); ret == 0)
            ret = r;
    }
    return ret;
}
