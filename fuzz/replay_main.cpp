// Runs a fuzz harness once over every file of the directories (or files)
// given, in name order: the saved corpus as an ordinary test, without
// libFuzzer. A sanitizer report ends the run with a failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static std::vector<fs::path> inputs_of(const fs::path &arg)
{
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
        for (const auto &entry : fs::directory_iterator(arg))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    } else if (fs::is_regular_file(arg)) {
        files.push_back(arg);
    }
    std::sort(files.begin(), files.end());
    return files;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s corpus-dir-or-file...\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    for (int i = 1; i < argc; i++) {
        if (!fs::exists(argv[i])) {
            fprintf(stderr, "%s: no such corpus %s\n", argv[0], argv[i]);
            return 1;
        }
        for (const fs::path &file : inputs_of(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            count++;
        }
    }
    printf("replayed %zu inputs\n", count);
    return 0;
}
