// make_broken: writes the registry of broken input files under a directory,
// one folder per format (fits, ser, pgm, tiff, targets, log, caption), to
// try a tool on them by hand or to seed a fuzzer.
// Usage: make_broken <directory>
#include <cstdio>

#include "broken/broken_files.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: make_broken directory\n");
        return 1;
    }
    int written = pktest::write_broken(argv[1]);
    if (written < 0) {
        fprintf(stderr, "Could not write the broken files under %s\n", argv[1]);
        return 1;
    }
    printf("%d broken files written under %s\n", written, argv[1]);
    return 0;
}
