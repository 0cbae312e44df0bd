// The program's entry point; the start-up sequence lives in startup.cpp.
#include "tarvik.h"

int main(int argc, char *argv[]) { return tarvik_main(argc, argv); }
