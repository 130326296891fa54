// cardlist: prints every header record of a FITS file, one per line, in
// file order. CFITSIO's extended file names select another header.
#include <fitsio.h>

#include <cstdio>

#include "imgcore/cli.h"

// The shell sees only the low 8 bits of an exit status; a CFITSIO status
// that would read as 0 there becomes 1.
static int exit_status(int status)
{
    return (status & 0xff) == 0 ? 1 : status;
}

static void print_usage(FILE *to)
{
    fprintf(to, "Usage: cardlist fitsfile\n");
}

int main(int argc, char **argv)
{
    int early = start_single_operand(argc, argv, "cardlist", print_usage, 1);
    if (early >= 0)
        return early;
    fitsfile *f = nullptr;
    int status = 0;
    // A file that cannot be opened leaves the status set, so the later
    // calls do nothing and no record is printed.
    fits_open_file(&f, argv[1], READONLY, &status);
    int count = 0;
    ffghsp(f, &count, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= count; k++) {
        if (ffgrec(f, k, card, &status))
            break;
        puts(card);
    }
    if (f != nullptr)
        ffclos(f, &status);
    if (status != 0) {
        ffrprt(stderr, status);
        return exit_status(status);
    }
    return 0;
}
