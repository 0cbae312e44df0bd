// tarvik-fsck: read-only consistency checker for UFS1/UFS2 filesystems.
#include <cstdio>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    // TODO: the checker is being written; until then every run fails.
    fprintf(stderr, "tarvik-fsck: not implemented yet\n");
    return 2;
}
