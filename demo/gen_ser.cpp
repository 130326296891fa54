// Synthetic video input for the demo: two short SER videos of a banded
// planet drifting across the field (8-bit and 16-bit samples, each with its
// time stamp trailer, 1/30 s apart) and one 8-bit PGM snapshot.
// Usage: demo_gen_ser <output dir> [frames]   (12 frames unless given)
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int width = 160, height = 120;
int frames = 12;
// 2024-03-09T21:30:00 UTC in SER ticks (100 ns since 0001-01-01).
const int64_t start_ticks = (1710019800LL + 62135596800LL) * 10000000LL;
const int64_t frame_ticks = 10000000LL / 30;

// Brightness 0..1 of the planet at pixel (x, y) of frame f.
double planet(int x, int y, int f)
{
    double cx = 50 + 4.0 * f, cy = 60 + 1.5 * f, r = 30;
    double dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
    if (d2 > r * r)
        return 0.02;
    double limb = std::sqrt(1 - d2 / (r * r));
    double bands = 0.8 + 0.2 * std::cos(dy / r * 9.0);
    return 0.1 + 0.85 * limb * bands;
}

void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; k++)
        out.push_back((char)(value >> (8 * k) & 0xff));
}

void put_text(std::string &out, const char *text, size_t field)
{
    std::string s(text);
    s.resize(field, '\0');
    out += s;
}

std::string ser_video(int depth)
{
    std::string out;
    put_text(out, "LUCAM-RECORDER", 14);
    for (int32_t v : {1, 0, 1, width, height, depth, frames})
        put_le(out, (uint32_t)v, 4);
    put_text(out, "demo observer", 40);
    put_text(out, depth > 8 ? "demo camera 16-bit" : "demo camera 8-bit", 40);
    put_text(out, "demo 200 mm reflector", 40);
    put_le(out, (uint64_t)start_ticks, 8);
    put_le(out, (uint64_t)start_ticks, 8);
    double top = depth > 8 ? 65535.0 : 255.0;
    for (int f = 0; f < frames; f++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                put_le(out, (uint64_t)std::lround(top * planet(x, y, f)), depth > 8 ? 2 : 1);
    for (int f = 0; f < frames; f++)
        put_le(out, (uint64_t)(start_ticks + f * frame_ticks), 8);
    return out;
}

std::string pgm_snapshot()
{
    std::string out = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            out.push_back((char)std::lround(255.0 * planet(x, y, 0)));
    return out;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && fclose(f) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "demo_gen_ser: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && (frames = atoi(argv[2])) < 1)) {
        fprintf(stderr, "Usage: demo_gen_ser <output dir> [frames]\n");
        return 1;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    bool ok = write_file(dir + "/planet8.ser", ser_video(8)) &&
              write_file(dir + "/planet16.ser", ser_video(16)) &&
              write_file(dir + "/snapshot.pgm", pgm_snapshot());
    return ok ? 0 : 1;
}
