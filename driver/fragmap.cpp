// Fragment-map primitives.
#include "tarvik.h"

// TODO: placeholders.
int ffs_isblock(const fs *, const uint8_t *, int32_t) { return 0; }
int ffs_isfreeblock(const fs *, const uint8_t *, int32_t) { return 0; }
void ffs_clrblock(const fs *, uint8_t *, int32_t) {}
void ffs_setblock(const fs *, uint8_t *, int32_t) {}
void ffs_fragacct(const fs *, int, int32_t[], int) {}
int scanc(unsigned int, const uint8_t *, const unsigned char[], int) { return 0; }
int32_t ffs_mapsearch(fs *, cg *, ufs2_daddr_t, int) { return -1; }
void ffs_clusteracct(const fs *, cg *, int32_t, int) {}
