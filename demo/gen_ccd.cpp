// Writes a synthetic night of a cooled CCD camera into a directory: every
// 16-bit frame 1056 x 768 pixels, the image in columns 1 .. 1024 and an
// overscan strip in columns 1025 .. 1056 (BIASSEC, TRIMSEC and DATASEC say
// so), on a bias level that drifts from frame to frame and down the rows.
//   bias_01 .. bias_10           zero-second frames
//   dark_060s_m10_01 .. _05      darks of 60 s at -10 C, and of 300 s, and
//   dark_300s_m10_01 .. _05      both exposures again at -5 C, where the
//   dark_060s_m05_01 .. _05      dark current is about 1.8 times as high
//   dark_300s_m05_01 .. _05
//   flat_01 .. flat_08           twilight flats of 3 s, growing fainter
//   light_1 .. light_6           star fields: 1 .. 3 of 300 s at -10 C,
//                                4 and 5 of 120 s at -10 C (no dark of that
//                                exposure), 6 of 300 s at -5.3 C
//   planted.fit                  the defects planted in the sensor, 8-bit:
//                                1 hot, 2 dead or cold, to compare a
//                                defect map with
// Hot pixels (0.6 % of the image, 1 to 40 ADU/s) and dead or cold ones
// (0.4 %, a response of 0 to 0.35) sit in every frame, as they do on a
// real sensor; cosmic rays hit the long exposures.
#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "imgcore/fitsio.h"

namespace {

const long image_w = 1024, height = 768, overscan = 32, width = image_w + overscan;

std::mt19937 rng(20261216);

double uniform(double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

double gauss(double sigma)
{
    return std::normal_distribution<double>(0.0, sigma)(rng);
}

// The sensor, fixed for the night: per image pixel its bias structure
// (ADU), dark current at -10 C (ADU per second) and response.
struct SENSOR {
    std::vector<double> structure, current, response;
    std::vector<float> planted;
};

const double read_noise = 6.0;  // ADU

// Dark current doubles every 6 degrees: the factor at temperature t.
double thermal_factor(double t)
{
    return std::pow(2.0, (t + 10.0) / 6.0);
}

double vignetting(long x, long y)
{
    double dx = (x - image_w / 2.0) / (image_w / 2.0), dy = (y - height / 2.0) / (image_w / 2.0);
    return 1.0 - 0.25 * (dx * dx + dy * dy) / 1.5625;
}

SENSOR make_sensor()
{
    SENSOR s;
    long n = image_w * height;
    s.structure.resize(n);
    s.current.resize(n);
    s.response.resize(n);
    s.planted.assign(n, 0.0f);
    for (long i = 0; i < n; i++) {
        long x = i % image_w, y = i / image_w;
        s.structure[i] = 3.0 * std::sin(x / 37.0) + gauss(1.0);
        s.current[i] = 0.02 * (1.0 + 0.2 * gauss(1.0));
        s.response[i] = vignetting(x, y) * (1.0 + gauss(0.01));
        double u = uniform(0, 1);
        if (u < 0.006) {
            s.current[i] = std::exp(uniform(std::log(1.0), std::log(40.0)));
            s.planted[i] = 1;
        } else if (u < 0.010) {
            s.response[i] *= uniform(0.0, 0.35);
            s.planted[i] = 2;
        }
    }
    return s;
}

struct STAR {
    double x, y, peak;
};

// The sky of a light frame in ADU per second before the optics: a
// background and Gaussian stars.
std::vector<double> make_sky(const std::vector<STAR> &stars, double shift)
{
    std::vector<double> sky(image_w * height, 2.0);
    for (STAR s : stars) {
        s.x += shift;
        s.y += 0.5 * shift;
        for (long y = (long)s.y - 9; y <= (long)s.y + 9; y++)
            for (long x = (long)s.x - 9; x <= (long)s.x + 9; x++)
                if (x >= 0 && x < image_w && y >= 0 && y < height) {
                    double r2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
                    sky[x + y * image_w] += s.peak * std::exp(-r2 / (2 * 2.0 * 2.0));
                }
    }
    return sky;
}

// One raw frame: the bias level (its own drift, a slope down the rows),
// the image area with its bias structure, dark current and light, the
// overscan with the level and read noise only.
std::vector<float> expose(const SENSOR &s, double seconds, double temperature,
                          const std::vector<double> *light, double light_scale, int hits)
{
    std::vector<float> raw(width * height);
    double level = 1000.0 + gauss(3.0);
    double factor = thermal_factor(temperature);
    for (long y = 0; y < height; y++) {
        double row_level = level + 0.012 * y;
        for (long x = 0; x < width; x++) {
            double v = row_level + gauss(read_noise);
            if (x < image_w) {
                long i = x + y * image_w;
                double signal = s.current[i] * factor * seconds;
                if (light != nullptr)
                    signal += (*light)[i] * light_scale * s.response[i];
                v += s.structure[i] + signal + gauss(std::sqrt(std::max(signal, 0.0)));
            }
            raw[x + y * width] = (float)v;
        }
    }
    // Cosmic-ray hits of one to three pixels, in a row or an L.
    for (int k = 0; k < hits; k++) {
        long x = (long)uniform(0, image_w - 1), y = (long)uniform(0, height - 1);
        int pixels = 1 + (int)uniform(0, 3);
        const long dx[3] = {0, 1, 0}, dy[3] = {0, 0, 1};
        for (int j = 0; j < pixels && j < 3; j++)
            raw[x + dx[j] + (y + dy[j]) * width] += (float)uniform(2000, 30000);
    }
    for (float &v : raw)
        v = (float)std::lround(std::min(std::max(v, 0.0f), 65535.0f));
    return raw;
}

void put_string(fitsfile *f, const char *key, const std::string &value, int *status)
{
    ffpky(f, TSTRING, key, (void *)value.c_str(), nullptr, status);
}

void write_frame(const std::string &name, const std::vector<float> &pixels, const char *type,
                 double seconds, double temperature, const std::string &date)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {width, height};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, USHORT_IMG, 2, naxes, &status);
    put_string(f, "INSTRUME", "Demo CCD 1024 cooled", &status);
    put_string(f, "TELESCOP", "Demo 200/1000 Newtonian", &status);
    put_string(f, "IMAGETYP", type, &status);
    put_string(f, "DATE-OBS", date, &status);
    ffpky(f, TDOUBLE, "EXPTIME", &seconds, "exposure time in seconds", &status);
    double measured = temperature + gauss(0.05);
    ffpky(f, TDOUBLE, "CCD-TEMP", &measured, "sensor temperature, C", &status);
    ffpky(f, TDOUBLE, "SET-TEMP", &temperature, "set point of the cooler, C", &status);
    put_string(f, "BIASSEC", "[1025:1056,1:768]", &status);
    put_string(f, "TRIMSEC", "[1:1024,1:768]", &status);
    put_string(f, "DATASEC", "[1:1024,1:768]", &status);
    if (std::string(type) == "Light Frame")
        put_string(f, "OBJECT", "NGC 2244", &status);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, width * height, (void *)pixels.data(), &status);
    ffclos(f, &status);
    handle_status(&status, 0, "Output image close");
    printf("  %s\n", name.c_str());
}

void write_planted(const std::string &name, const SENSOR &s)
{
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {image_w, height};
    ffinit(&f, ("!" + name).c_str(), &status);
    ffcrim(f, BYTE_IMG, 2, naxes, &status);
    ffphis(f, "Defects planted by demo_gen_ccd: 1 hot, 2 dead or cold", &status);
    long first[2] = {1, 1};
    ffppx(f, TFLOAT, first, image_w * height, (void *)s.planted.data(), &status);
    ffclos(f, &status);
    handle_status(&status, 0, "Output image close");
    printf("  %s\n", name.c_str());
}

std::string two(int v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "ccd";
    mkdir(dir.c_str(), 0755);
    SENSOR s = make_sensor();
    write_planted(dir + "/planted.fit", s);

    for (int k = 1; k <= 10; k++)
        write_frame(dir + "/bias_" + two(k) + ".fit", expose(s, 0.0, -10.0, nullptr, 0, 0),
                    "Bias Frame", 0.0, -10.0, std::string("2026-12-16T17:") + two(k) + ":00");
    const struct {
        double seconds, temperature;
        const char *group;
    } darks[] = {{60, -10, "060s_m10"}, {300, -10, "300s_m10"}, {60, -5, "060s_m05"}, {300, -5, "300s_m05"}};
    int minute = 0;
    for (const auto &d : darks)
        for (int k = 1; k <= 5; k++)
            write_frame(dir + "/dark_" + d.group + "_" + two(k) + ".fit",
                        expose(s, d.seconds, d.temperature, nullptr, 0, (int)(d.seconds / 30)),
                        "Dark Frame", d.seconds, d.temperature,
                        std::string("2026-12-16T18:") + two(minute++ * 2) + ":00");
    std::vector<double> twilight(image_w * height, 1.0);
    for (int k = 1; k <= 8; k++)
        write_frame(dir + "/flat_" + two(k) + ".fit",
                    expose(s, 3.0, -10.0, &twilight, 7000.0 * (1.0 - 0.07 * k), 0), "Flat Field",
                    3.0, -10.0, std::string("2026-12-16T16:") + two(40 + k) + ":00");

    std::vector<STAR> stars(300);
    for (STAR &st : stars)
        st = {uniform(10, image_w - 30), uniform(10, height - 20), 2.0 * std::pow(100.0, uniform(0, 1))};
    const struct {
        double seconds, temperature;
    } lights[] = {{300, -10}, {300, -10}, {300, -10}, {120, -10}, {120, -10}, {300, -5.3}};
    for (int k = 0; k < 6; k++) {
        std::vector<double> sky = make_sky(stars, 2.0 * k);
        write_frame(dir + "/light_" + std::to_string(k + 1) + ".fit",
                    expose(s, lights[k].seconds, lights[k].temperature, &sky, lights[k].seconds,
                           (int)lights[k].seconds),
                    "Light Frame", lights[k].seconds, lights[k].temperature,
                    std::string("2026-12-16T20:") + two(10 * k) + ":00");
    }
    return 0;
}
