// Synthetic comet night for the demo: 20 frames of 320 x 240 where a comet
// (a Lorentz coma round a star-like nucleus) crosses a field of stars while
// the telescope drifts slowly. The program tracks a reference star and the
// nucleus through the frames, separates comet and stars with comet_stack
// and writes the star stack, the comet stack and their sharp combination
// as FITS and, stretched for the eye, as JPEG.
// Usage: demo_gen_comet <output dir> [frames | pictures]
//   frames: only the input frames and the picture of the first; pictures:
//   the pictures of the three stacks stackframes wrote into <dir>
//   (comet.fit, comet_stars.fit, comet_comet.fit); neither: everything here.
//   <dir>/frames/frame_NN.fit   the input frames
//   <dir>/stages/CS_*.fit       the stacker's intermediate stacks
//   <dir>/star_stack.fit, comet_stack.fit, comet_combined.fit and their .jpg
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imgcore/arith.h"
#include "imgcore/fitsio.h"
#include "imgcore/stack.h"
#include "jpegimg/jpeg.h"
#include "models/coma.h"
#include "models/comet.h"

namespace {

const long width = 320, height = 240;
const int frames = 20, iterations = 3;
const float sky = 200.0f, sky_noise = 6.0f;

// Where the comet's nucleus is in frame f against the stars: it enters on
// the left and moves 2.5 pixels right and 0.6 down per frame.
double comet_x(int f) { return 110.0 + 2.5 * f; }
double comet_y(int f) { return 100.0 + 0.6 * f; }

// The telescope's drift: the whole star field moves by this in frame f.
double drift_x(int f) { return 0.35 * f; }
double drift_y(int f) { return -0.2 * f + (f % 3 == 0 ? 0.3 : 0.0); }

struct STAR {
    double x, y, flux;
};

std::vector<STAR> star_field()
{
    std::mt19937 rng(20261103);
    std::uniform_real_distribution<double> px(8, width - 8), py(8, height - 8), u(0, 1);
    std::vector<STAR> stars = {{60, 60, 60000}};  // the guide star
    for (int k = 0; k < 90; k++)
        stars.push_back({px(rng), py(rng), 1500 + 30000 * u(rng) * u(rng) * u(rng)});
    return stars;
}

using PLANE = std::unique_ptr<float, decltype(&free)>;

float *make_frame(int f, const std::vector<STAR> &stars)
{
    long naxes[2] = {width, height};
    double cx = comet_x(f) + drift_x(f), cy = comet_y(f) + drift_y(f);
    float *plane = lorentz_img(naxes, cx, cy, 1.5, 160.0, 7.0, 2.0);
    if (plane == nullptr)
        return nullptr;
    for (long k = 0; k < width * height; k++)
        plane[k] += sky;
    double nucleus[2] = {cx, cy};
    addstar(plane, naxes, nucleus, 9000, 3.0);
    for (const STAR &s : stars) {
        double pos[2] = {s.x + drift_x(f), s.y + drift_y(f)};
        addstar(plane, naxes, pos, s.flux, 2.6);
    }
    add_noise(plane, naxes, sky_noise * std::sqrt(2.0f));
    return plane;
}

void write_fits(float *plane, const std::string &name, const char *comment)
{
    long naxes[2] = {width, height};
    FITSDESC desc{FLOAT_IMG, comment};
    if (write_as_new_fits(plane, naxes, ("!" + name).c_str(), &desc) != 0) {
        fprintf(stderr, "cannot write %s\n", name.c_str());
        exit(1);
    }
}

// A square-root stretch from just below the sky, so that the faint coma
// and the bright stars both show.
void write_jpeg(const float *plane, const std::string &name, const char *caption)
{
    long naxes[2] = {width, height};
    std::vector<float> shown(plane, plane + width * height);
    for (float &v : shown)
        v = std::sqrt(std::max(0.0f, v - (sky - 3 * sky_noise)));
    JPEGINFO info{};
    info.quality = 92;
    info.min = 0;
    info.max = 45;
    info.caption = caption;
    info.text_colour = 0xFFFFC0;
    info.background = 0x202020;
    info.caption_inside = 0;
    info.font = FONT_SMALL;
    if (save_jpeg(shown.data(), shown.data(), shown.data(), naxes, &info, name.c_str()) != 0)
        exit(1);
}

float *read_plane(const std::string &name)
{
    int status = 0;
    long naxes[2];
    fitsfile *f = open_fits_readonly(name.c_str(), &status);
    float *plane = read_first_plane(f, name.c_str(), naxes, &status);
    ffclos(f, &status);
    handle_status(&status, 0, "Image close");
    return plane;
}

// One track_object run from a start position, with a Gaussian fit per frame.
std::vector<COORD> track(std::vector<float *> &planes, double x, double y, double radius)
{
    long naxes[2] = {width, height};
    std::vector<float> background(frames, sky);
    COORD start{};
    start.xshift = x;
    start.yshift = y;
    start.search_radius = 4;
    GAUSSFIT fit{};
    fit.max_sigma = 4;
    std::vector<COORD> coords(frames);
    track_object(frames, planes.data(), naxes, background.data(), start, radius, coords.data(),
                 &fit);
    return coords;
}

// The pictures of the stacks stackframes made of the frames.
int stack_pictures()
{
    PLANE stars(read_plane("comet_stars.fit"), free);
    PLANE comet(read_plane("comet_comet.fit"), free);
    PLANE both(read_plane("comet.fit"), free);
    if (stars == nullptr || comet == nullptr || both == nullptr)
        return 1;
    write_jpeg(stars.get(), "star_stack.jpg", "Star stack (comet removed)\n");
    write_jpeg(comet.get(), "comet_stack.jpg", "Comet stack (stars removed)\n");
    write_jpeg(both.get(), "comet_combined.jpg", "Stars and comet, both sharp\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: demo_gen_comet <output dir>\n");
        return 1;
    }
    std::string dir = argv[1];
    std::string mode = argc > 2 ? argv[2] : "";
    mkdir(dir.c_str(), 0777);
    if (chdir(dir.c_str()) != 0) {
        fprintf(stderr, "cannot enter %s\n", dir.c_str());
        return 1;
    }
    if (mode == "pictures")
        return stack_pictures();
    mkdir("frames", 0777);

    std::vector<STAR> stars = star_field();
    std::vector<PLANE> owned;
    std::vector<float *> planes;
    for (int f = 0; f < frames; f++) {
        owned.emplace_back(make_frame(f, stars), free);
        planes.push_back(owned.back().get());
        if (planes.back() == nullptr)
            return 1;
        char name[64];
        snprintf(name, sizeof name, "frames/frame_%02d.fit", f);
        write_fits(planes.back(), name, "Synthetic comet frame");
    }

    if (mode == "frames") {
        write_jpeg(planes[0], "frame_00.jpg", "Frame 0 of 20\n");
        return 0;
    }

    // The star list aligns the field on the guide star; the comet list is
    // the nucleus's motion against the stars, centred on the middle of the
    // run so that the comet stack covers the field on both sides.
    std::vector<COORD> star_list = track(planes, 60, 60, 5);
    std::vector<COORD> nucleus = track(planes, comet_x(0), comet_y(0), 5);
    std::vector<COORD> comet_list(frames);
    int rejected = 0;
    for (int f = 0; f < frames; f++) {
        comet_list[f] = COORD{};
        comet_list[f].xshift = nucleus[f].xshift - star_list[f].xshift;
        comet_list[f].yshift = nucleus[f].yshift - star_list[f].yshift;
        rejected += star_list[f].type != 0;
    }
    COORD mean = centre_alignlist(frames, comet_list.data());
    printf("  guide star drifted %.2f %.2f px, nucleus moved %.2f %.2f px against the stars\n",
           star_list[frames - 1].xshift, star_list[frames - 1].yshift,
           nucleus[frames - 1].xshift - star_list[frames - 1].xshift,
           nucleus[frames - 1].yshift - star_list[frames - 1].yshift);
    printf("  comet list centred on its mean shift %.2f %.2f; %d frames rejected by the fit\n",
           mean.xshift, mean.yshift, rejected);

    // Only the generator's own stacking leaves intermediate stacks.
    mkdir("stages", 0777);
    if (chdir("stages") != 0)
        return 1;
    long naxes[2] = {width, height};
    PLANE combined(comet_stack(0, frames, planes.data(), naxes, 1, star_list.data(),
                               comet_list.data(), iterations, 1),
                   free);
    if (chdir("..") != 0 || combined == nullptr) {
        fprintf(stderr, "comet_stack failed\n");
        return 1;
    }
    char last[32];
    snprintf(last, sizeof last, "%02d", iterations - 1);
    PLANE star_stack(read_plane(std::string("stages/CS_stars_") + last + ".fit"), free);
    PLANE comet_only(read_plane(std::string("stages/CS_comet_") + last + ".fit"), free);
    if (star_stack == nullptr || comet_only == nullptr)
        return 1;

    write_fits(star_stack.get(), "star_stack.fit", "Star stack, comet removed");
    write_fits(comet_only.get(), "comet_stack.fit", "Comet stack, stars removed");
    write_fits(combined.get(), "comet_combined.fit", "Stars and comet stacked apart");
    write_jpeg(planes[0], "frame_00.jpg", "Frame 0 of 20\n");
    write_jpeg(star_stack.get(), "star_stack.jpg", "Star stack (comet removed)\n");
    write_jpeg(comet_only.get(), "comet_stack.jpg", "Comet stack (stars removed)\n");
    write_jpeg(combined.get(), "comet_combined.jpg", "Stars and comet, both sharp\n");
    return 0;
}
