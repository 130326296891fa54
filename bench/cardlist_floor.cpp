// cardlist against its floor and its peer. The floor is this program run as
// "--walk file": a plain CFITSIO header walk in a process of its own, so
// both pay the same start-up. The peer is astropy's fitsheader. Times a
// 500-card header and 200 small files, one process per file.
#include <fitsio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int small_files = 200;
const int peer_files = 5;  // fitsheader takes about half a second a call

int walk(const char *name)
{
    fitsfile *f = nullptr;
    int status = 0, count = 0;
    ffopen(&f, name, READONLY, &status);
    ffghsp(f, &count, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= count && ffgrec(f, k, card, &status) == 0; k++)
        puts(card);
    ffclos(f, &status);
    return status;
}

void write_header(const std::string &name, int cards)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {4, 4};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    for (int i = 0; i < cards; i++) {
        char key[16];
        snprintf(key, sizeof key, "KEY%05d", i);
        double v = i * 0.5;
        ffpky(f, TDOUBLE, key, &v, "a bench keyword", &status);
    }
    float pixels[16] = {0};
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, 16, pixels, &status);
    ffclos(f, &status);
    if (status) {
        fprintf(stderr, "cannot write %s (status %d)\n", name.c_str(), status);
        exit(1);
    }
}

// Seconds for running command once per file (output discarded), best of 3.
double seconds_for(const std::string &command, const std::vector<std::string> &files)
{
    double best = 1e30;
    for (int round = 0; round < 3; round++) {
        auto start = std::chrono::steady_clock::now();
        for (const std::string &file : files)
            if (system((command + " " + file + " > /dev/null 2>&1").c_str()) != 0) {
                fprintf(stderr, "failed: %s %s\n", command.c_str(), file.c_str());
                exit(1);
            }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void compare(const char *what, const std::vector<std::string> &files, const std::string &self)
{
    std::string cardlist = std::string(PK_BIN_DIR) + "/cardlist";
    double floor = seconds_for(self + " --walk", files);
    double ours = seconds_for(cardlist, files);
    printf("cardlist %s: %.4f s, CFITSIO walk %.4f s, ratio %.2f (target <= 1.1)\n", what, ours,
           floor, ours / floor);
    if (system("command -v fitsheader > /dev/null 2>&1") != 0) {
        printf("cardlist %s: fitsheader not installed, peer skipped\n", what);
        return;
    }
    std::vector<std::string> some(files.begin(), files.begin() + std::min<size_t>(peer_files, files.size()));
    double peer = seconds_for("fitsheader", some) / some.size();
    double per_call = ours / files.size();
    printf("cardlist %s: fitsheader %.3f s per file, cardlist %.4f s, %.0fx faster (target >= 10x)\n",
           what, peer, per_call, peer / per_call);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--walk")
        return walk(argv[2]);
    write_header("big.fit", 500);
    std::vector<std::string> small;
    for (int i = 0; i < small_files; i++) {
        small.push_back("small_" + std::to_string(i) + ".fit");
        write_header(small.back(), 10);
    }
    compare("500-card header", std::vector<std::string>(20, "big.fit"), argv[0]);
    compare("200 small files", small, argv[0]);
    return 0;
}
