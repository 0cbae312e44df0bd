// Fragment tables.
#include "tarvik.h"

// TODO: placeholder values.
const unsigned char fragtbl8[256] = {};
const unsigned char fragtbl124[256] = {};
const unsigned char *const fragtbl[9] = {};
const int inside[9] = {};
const int around[9] = {};
