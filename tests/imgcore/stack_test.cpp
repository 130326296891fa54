#include "imgcore/stack.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using PIXELS = std::vector<float>;
using OWNED = std::unique_ptr<float, decltype(&free)>;

// Exactly sized malloc'ed planes, so that the address sanitizer sees any read
// past a frame's last pixel or before its first.
struct FRAMES {
    std::vector<OWNED> owned;
    std::vector<float *> planes;

    void add(const PIXELS &v)
    {
        auto *p = static_cast<float *>(malloc(v.size() * sizeof(float)));
        memcpy(p, v.data(), v.size() * sizeof(float));
        owned.emplace_back(p, &free);
        planes.push_back(p);
    }
};

float *plane_of(const PIXELS &v)
{
    auto *p = static_cast<float *>(malloc(v.size() * sizeof(float)));
    memcpy(p, v.data(), v.size() * sizeof(float));
    return p;
}

// Pixel value 10 * y + x + base: every pixel tells where it came from.
PIXELS labelled(long w, long h, float base)
{
    PIXELS v(w * h);
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++)
            v[y * w + x] = base + 10.0f * y + x;
    return v;
}

COORD shifted(double xshift, double yshift, int type = 0)
{
    COORD c{};
    c.type = type;
    c.xshift = xshift;
    c.yshift = yshift;
    return c;
}

PIXELS stacked(FRAMES &f, long naxes[2], int scale, const COORD *coords, COMBINE_TYPE method,
               long out_pixels)
{
    float *out = stack_images(0, (int)f.planes.size(), f.planes.data(), naxes, scale, coords,
                              method, -1.0f, 0);
    EXPECT_NE(out, nullptr);
    PIXELS v(out, out + out_pixels);
    free(out);
    return v;
}

constexpr float FILL = -1.0f;

TEST(stack_test, shifts_pick_the_frame_pixels_they_point_at)
{
    long naxes[2] = {4, 2};
    FRAMES f;
    f.add(labelled(4, 2, 0));
    f.add(labelled(4, 2, 100));
    struct CASE {
        COORD second;
        PIXELS expected;
        const char *why;
    } cases[] = {
        {shifted(0, 0), {50, 51, 52, 53, 60, 61, 62, 63}, "no shift: the mean of both"},
        {shifted(1, 0), {50.5f, 51.5f, 52.5f, 3, 60.5f, 61.5f, 62.5f, 13},
         "column i takes column i + 1; the last only the first frame"},
        {shifted(0, 1), {55, 56, 57, 58, 10, 11, 12, 13}, "row 0 takes row 1"},
        {shifted(0.4, 0.4), {50, 51, 52, 53, 60, 61, 62, 63}, "rounded to the nearest pixel"},
        {shifted(0, 0, 1), {0, 1, 2, 3, 10, 11, 12, 13}, "type 1 contributes nothing"},
    };
    for (auto &c : cases) {
        COORD coords[2] = {shifted(0, 0), c.second};
        EXPECT_EQ(stacked(f, naxes, 1, coords, COMBINE_MEAN, 8), c.expected) << c.why;
    }

    COORD none[2] = {shifted(0, 0, 1), shifted(0, 0, 2)};
    EXPECT_EQ(stacked(f, naxes, 1, none, COMBINE_MEAN, 8), PIXELS(8, FILL)) << "all left out";
    EXPECT_EQ(stacked(f, naxes, -1, nullptr, COMBINE_MAX, 8), labelled(4, 2, 100))
        << "no list: every frame counts, unshifted; scale -1 keeps the size";
}

TEST(stack_test, start_and_count_choose_the_frames_and_their_records)
{
    long naxes[2] = {2, 1};
    FRAMES f;
    for (float base : {1, 2, 4, 8})
        f.add(PIXELS{base, base});
    COORD coords[4] = {shifted(0, 0), shifted(0, 0), shifted(0, 0, 1), shifted(0, 0)};
    float *out = stack_images(1, 3, f.planes.data(), naxes, 1, coords, COMBINE_MEAN, FILL, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 5.0f) << "frames 1 and 3; frame 2 is marked";
    free(out);
}

TEST(stack_test, scale_two_samples_every_half_pixel)
{
    long naxes[2] = {3, 2};
    FRAMES f;
    f.add(labelled(3, 2, 0));
    PIXELS got = stacked(f, naxes, 2, nullptr, COMBINE_MEAN, 6 * 4);
    // Position i + 0.5 rounds up to i + 1; the last column and row would
    // round to the pixel beyond the frame's edge, so they stay empty.
    PIXELS expected = {
        0,  1,  1,  2,  2,  FILL,  //
        10, 11, 11, 12, 12, FILL,  //
        10, 11, 11, 12, 12, FILL,  //
        FILL, FILL, FILL, FILL, FILL, FILL,
    };
    EXPECT_EQ(got, expected);

    float *empty = stack_images(0, 1, f.planes.data(), naxes, 0, nullptr, COMBINE_MEAN, FILL, 0);
    EXPECT_NE(empty, nullptr) << "scale 0: an empty plane, still freeable";
    free(empty);
}

TEST(stack_test, integer_mode_rounds_shifts_to_multiples_of_the_factor)
{
    long naxes[2] = {6, 1};
    FRAMES f;
    f.add(labelled(6, 1, 0));
    struct CASE {
        int scale;
        double xshift;
        PIXELS expected;
    } cases[] = {
        {-2, 2.9, {2, 3, 4, 5, FILL, FILL}},
        {-2, 3.1, {4, 5, FILL, FILL, FILL, FILL}},
        {-2, -1.1, {FILL, FILL, 0, 1, 2, 3}},
        {-3, 1.4, {0, 1, 2, 3, 4, 5}},
        {-3, 1.6, {3, 4, 5, FILL, FILL, FILL}},
        {-2, 40, PIXELS(6, FILL)},
    };
    for (auto &c : cases) {
        COORD coords[1] = {shifted(c.xshift, 0)};
        coords[0].rot = 1.0;  // integer mode never rotates
        EXPECT_EQ(stacked(f, naxes, c.scale, coords, COMBINE_MEAN, 6), c.expected)
            << "scale " << c.scale << " xshift " << c.xshift;
    }
}

// Samples past a row's end or a plane's last row would land on another
// row's pixel or outside the plane; they are dropped instead (and the
// sanitizer would report any read beyond the frames).
TEST(stack_test, samples_outside_a_frame_are_dropped)
{
    long naxes[2] = {3, 2};
    FRAMES f;
    f.add(labelled(3, 2, 0));
    struct CASE {
        int scale;
        COORD shift;
        PIXELS expected;
        const char *why;
    } cases[] = {
        {1, shifted(0.6, 0), {1, 2, FILL, 11, 12, FILL}, "x in [w - 0.5, w) rounds to w"},
        {1, shifted(0, 0.6), {10, 11, 12, FILL, FILL, FILL}, "y rounds to the row below"},
        {1, shifted(-0.6, 0), {FILL, 0, 1, FILL, 10, 11}, "x rounds to column -1"},
        {1, shifted(-0.4, 0), {0, 1, 2, 10, 11, 12}, "x = -0.4 rounds to column 0"},
        {-2, shifted(0, -2), PIXELS(6, FILL), "integer mode: the row before the plane"},
        {-2, shifted(0, 1.2), PIXELS(6, FILL), "integer mode: rows past the plane"},
        {-2, shifted(-2, 0), {FILL, FILL, 0, FILL, FILL, 10}, "integer mode: the row before"},
    };
    for (auto &c : cases) {
        COORD coords[1] = {c.shift};
        EXPECT_EQ(stacked(f, naxes, c.scale, coords, COMBINE_MEAN, 6), c.expected) << c.why;
    }
}

TEST(stack_test, rotation_by_pi_mirrors_through_the_centre)
{
    long naxes[2] = {5, 3};
    FRAMES f;
    f.add(labelled(5, 3, 0));
    COORD coords[1] = {shifted(0, 0)};
    coords[0].xcentre = 2;
    coords[0].ycentre = 1;
    coords[0].rot = M_PI;
    PIXELS got = stacked(f, naxes, 1, coords, COMBINE_MEAN, 15);
    // Positions mirrored onto the first row or column come out a rounding
    // error away from 0, on either side; all of them still find their pixel.
    PIXELS expected = {24, 23, 22, 21, 20, 14, 13, 12, 11, 10, 4, 3, 2, 1, 0};
    EXPECT_EQ(got, expected);

    coords[0].rot = M_PI / 2;
    coords[0].xcentre = coords[0].ycentre = 1;
    long square[2] = {3, 3};
    FRAMES g;
    g.add(labelled(3, 3, 0));
    got = stacked(g, square, 1, coords, COMBINE_MEAN, 9);
    EXPECT_EQ(got[1 * 3 + 2], 21.0f) << "(2, 1) turned a quarter lands on (1, 2)";
}

TEST(stack_test, method_reduces_each_pixel_list)
{
    long naxes[2] = {1, 1};
    FRAMES f;
    for (float v : {5, 1, 9, 3, 7})
        f.add(PIXELS{v});
    struct CASE {
        COMBINE_TYPE method;
        float expected;
    } cases[] = {
        {COMBINE_MEAN, 5}, {COMBINE_MEDIAN, 5}, {COMBINE_MAX, 9}, {COMBINE_MIN, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(stacked(f, naxes, 1, nullptr, c.method, 1), PIXELS{c.expected})
            << "method " << c.method;
}

// The stacker reduces its lists its own way where it can; every result must
// be the one combine_values gives for the same list, bit for bit, including
// lists with NaNs, zeros of both signs and long runs of equal values.
TEST(stack_test, stacked_pixels_equal_combine_values_bit_for_bit)
{
    const long width = 40;
    uint32_t s = 99;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    for (int n : {1, 2, 3, 9, 10, 11, 17, 50, 101}) {
        std::vector<PIXELS> lists(width, PIXELS(n));
        for (long x = 0; x < width; x++)
            for (int k = 0; k < n; k++) {
                uint32_t r = next();
                float v = (float)(r % 1000) - 500.0f;
                switch (x % 5) {
                case 1: v = (float)(r % 4); break;                  // runs of equal values
                case 2: v = r % 7 == 0 ? NAN : v; break;             // some NaNs
                case 3: v = r % 3 == 0 ? -0.0f : (r % 3 == 1 ? 0.0f : v); break;
                case 4: v = r % 3 == 0 ? -0.0f : v; break;           // zeros of one sign
                }
                lists[x][k] = v;
            }
        FRAMES f;
        for (int k = 0; k < n; k++) {
            PIXELS frame(width);
            for (long x = 0; x < width; x++)
                frame[x] = lists[x][k];
            f.add(frame);
        }
        long naxes[2] = {width, 1};
        for (COMBINE_TYPE method : {COMBINE_MEDIAN, COMBINE_MIN, COMBINE_MAX, COMBINE_MEAN,
                                    COMBINE_SIGMACLIP, COMBINE_ROBUST, COMBINE_SUBSTACK}) {
            PIXELS got = stacked(f, naxes, 1, nullptr, method, width);
            for (long x = 0; x < width; x++) {
                PIXELS list = lists[x];
                float expected = combine_values(method, n, list.data(), 0);
                EXPECT_EQ(std::bit_cast<uint32_t>(got[x]), std::bit_cast<uint32_t>(expected))
                    << "method " << method << " n " << n << " column " << x << ": " << got[x]
                    << " vs " << expected;
            }
        }
    }
}

// The median (and the robust and substack means) of the columns that every
// frame covers go through a band combiner, the columns at a row's ends their
// own way; with
// shifts, rows that some frames miss and frames left out it must still be
// the reduction of each pixel's samples in frame order, as a stack worked out
// here pixel by pixel gives it.
TEST(stack_test, shifted_medians_equal_combine_values_of_each_pixels_samples)
{
    uint32_t s = 7;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    // Frame 3 is left out: 257 frames use the network of 256, 258 frames do not.
    for (int n : {1, 2, 5, 50, 257, 258}) {
        // Three chunks of columns per row and a part of one (the stacker
        // takes about 16384 / frames columns at a time).
        const long width = 16384 / n * 3 + 9, height = 4;
        FRAMES f;
        std::vector<COORD> coords;
        for (int k = 0; k < n; k++) {
            PIXELS frame(width * height);
            for (float &v : frame) {
                uint32_t r = next();
                v = (float)(r % 64) - 20.0f;
                if (r % 97 == 0)
                    v = NAN;
                else if (r % 89 == 0)
                    v = -0.0f;
            }
            f.add(frame);
            // Most frames in place, a few shifted by parts of a pixel along
            // the row (the first and last chunks lose them) or by whole
            // rows (some rows lose them), one left out.
            double xs = k % 7 == 1 ? 0.75 : k % 7 == 2 ? -1.25 : 0.0;
            double ys = k % 5 == 4 ? 1.0 : k % 13 == 6 ? -2.0 : 0.0;
            coords.push_back(shifted(xs, ys, k == 3 ? 1 : 0));
        }
        long naxes[2] = {width, height};
        // Nearest pixels, and integer mode's shifts rounded to multiples of 2.
        for (int scale : {1, -2}) {
            for (COMBINE_TYPE method : {COMBINE_MEDIAN, COMBINE_ROBUST, COMBINE_SUBSTACK}) {
                PIXELS got = stacked(f, naxes, scale, coords.data(), method, width * height);
                long wrong = 0;
                for (long j = 0; j < height; j++)
                    for (long i = 0; i < width; i++) {
                        PIXELS list;
                        for (int k = 0; k < n; k++) {
                            double xs = coords[k].xshift, ys = coords[k].yshift;
                            if (scale == -2) {
                                xs = 2 * std::floor(xs / 2 + 0.5);
                                ys = 2 * std::floor(ys / 2 + 0.5);
                            }
                            long cx = (long)std::floor(i + xs + 0.5);
                            long cy = (long)std::floor(j + ys + 0.5);
                            if (coords[k].type == 0 && cx >= 0 && cx < width && cy >= 0 &&
                                cy < height)
                                list.push_back(f.planes[k][cy * width + cx]);
                        }
                        float want = list.empty() ? FILL
                                                  : combine_values(method, (int)list.size(),
                                                                   list.data(), 0);
                        uint32_t bits = std::bit_cast<uint32_t>(got[j * width + i]);
                        wrong += bits != std::bit_cast<uint32_t>(want);
                    }
                EXPECT_EQ(wrong, 0) << n << " frames, scale " << scale << ", method " << method;
            }
        }
    }
}

TEST(stack_test, verbose_listing_shows_each_frame_record)
{
    long naxes[2] = {1, 1};
    FRAMES f;
    f.add(PIXELS{1});
    f.add(PIXELS{2});
    COORD coords[2] = {shifted(1.5, -2.25), shifted(0, 0, 1)};
    coords[0].xguide = 100.125;
    coords[0].yguide = 7;
    coords[0].rot = 0.5;
    testing::internal::CaptureStdout();
    float *out = stack_images(0, 2, f.planes.data(), naxes, 1, coords, COMBINE_MEAN, FILL, 1);
    std::string text = testing::internal::GetCapturedStdout();
    free(out);
    EXPECT_EQ(text,
              "# Frm    Xshft      Yshft     Xguide     Yguide    Rot    Type\n"
              "  0      1.500     -2.250    100.125      7.000      0.500 0\n"
              "  1      0.000      0.000      0.000      0.000      0.000 1\n");
}

TEST(stack_test, get_pixel_val_blends_towards_the_nearest_neighbours)
{
    long naxes[2] = {5, 5};
    PIXELS p = labelled(5, 5, 1);  // pixel (2, 3) is 33, (3, 3) 34, (1, 3) 32, (2, 4) 43
    struct CASE {
        double x, y;
        int interpolate;
        float expected;
        const char *why;
    } cases[] = {
        {2.5, 3.5, 1, 33, "at a pixel centre: that pixel exactly"},
        {2.75, 3.5, 1, 0.75f * 33 + 0.25f * 34, "a quarter towards the right neighbour"},
        {2.25, 3.5, 1, 0.75f * 33 + 0.25f * 32, "a quarter towards the left neighbour"},
        {2.5, 3.75, 1, 0.75f * 33 + 0.25f * 43, "a quarter towards the row below"},
        {0, 0, 1, 0.25f * 1, "corner: the outside neighbours count as 0"},
        {2.9, 3.1, 0, 33, "without interpolation: the pixel containing (x, y)"},
        {-0.1, 2, 0, 0, "outside the plane"},
        {5.0, 2, 0, 0, "one past the last column"},
        {1e300, 2, 1, 0, "far outside"},
        {NAN, 2, 1, 0, "no position"},
    };
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(get_pixel_val(p.data(), naxes, c.x, c.y, c.interpolate), c.expected)
            << c.why;
}

TEST(stack_test, resample2D_returns_the_input_without_factors)
{
    long naxes[2] = {2, 2};
    float *p = plane_of({1, 2, 3, 4});
    EXPECT_EQ(resample2D(p, naxes, 1, 1, 1), p);
    EXPECT_EQ(naxes[0], 2);
    EXPECT_EQ(naxes[1], 2);
    free(p);
}

TEST(stack_test, resample2D_up_and_down_keeps_the_size)
{
    // A ramp in x: each binned pixel averages samples at its own left edge
    // (half the left neighbour) and its centre, so the interior comes back a
    // quarter pixel lower; the top row is halved by the zero row above it.
    long naxes[2] = {4, 3};
    PIXELS ramp = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
    float *p = resample2D(plane_of(ramp), naxes, 2, 2, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(naxes[0], 4);
    EXPECT_EQ(naxes[1], 3);
    for (long y = 1; y < 3; y++)
        for (long x = 1; x < 4; x++)
            EXPECT_FLOAT_EQ(p[y * 4 + x], x + 1 - 0.25f) << x << ", " << y;
    free(p);

    long small[2] = {2, 1};
    p = resample2D(plane_of({1, 2}), small, 3, 1, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(small[0], 6);
    EXPECT_EQ(small[1], 3);
    EXPECT_EQ(PIXELS(p, p + 6), (PIXELS{1, 1, 1, 2, 2, 2})) << "nearest pixel up-sampling";
    free(p);
}

TEST(stack_test, translate_moves_the_content)
{
    long naxes[2] = {3, 2};
    PIXELS v = labelled(3, 2, 1);
    double from[2] = {0, 0}, to[2] = {1, 0};
    PIXELS out(6, -5);
    EXPECT_EQ(translate(v.data(), out.data(), naxes, from, to, 0), 0);
    EXPECT_EQ(out, (PIXELS{0, 1, 2, 0, 11, 12})) << "one column right; column 0 becomes 0";
    EXPECT_EQ(v, labelled(3, 2, 1)) << "input untouched";

    double down[2] = {0.4, 1};
    for (int interpolate : {0, 1}) {
        PIXELS in_place = labelled(3, 2, 1), separate(6);
        translate(in_place.data(), separate.data(), naxes, from, down, interpolate);
        EXPECT_EQ(translate(in_place.data(), nullptr, naxes, from, down, interpolate), 0);
        EXPECT_EQ(in_place, separate) << "in place equals out of place, interpolate "
                                      << interpolate;
        PIXELS aliased = labelled(3, 2, 1);
        translate(aliased.data(), aliased.data(), naxes, from, down, interpolate);
        EXPECT_EQ(aliased, separate) << "output plane given as the input itself";
    }
}

TEST(stack_test, centre_alignlist_subtracts_the_mean_shift)
{
    COORD list[2] = {shifted(0, 0), shifted(2, 4)};
    list[1].sigma = 3;
    COORD mean = centre_alignlist(2, list);
    EXPECT_EQ(mean.xshift, 1);
    EXPECT_EQ(mean.yshift, 2);
    EXPECT_EQ(mean.type, 0);
    EXPECT_EQ(mean.sigma, 0);
    EXPECT_EQ(list[0].xshift, -1);
    EXPECT_EQ(list[0].yshift, -2);
    EXPECT_EQ(list[1].xshift, 1);
    EXPECT_EQ(list[1].yshift, 2);
    EXPECT_EQ(list[1].sigma, 3) << "other fields untouched";

    COORD empty = centre_alignlist(0, list);
    EXPECT_TRUE(std::isnan(empty.xshift)) << "0 / 0";
    EXPECT_EQ(list[1].xshift, 1);
}

TEST(stack_test, shift_and_subtract_gives_the_offset_where_no_partner_exists)
{
    long naxes[2] = {4, 2};
    PIXELS frame = labelled(4, 2, 100), reference = labelled(4, 2, 0);
    struct CASE {
        double xshift, yshift;
        int step;
        PIXELS expected;
        const char *why;
    } cases[] = {
        {1.4, 0, 2, {103, 103, 5, 5, 103, 103, 5, 5}, "1.4 with step 2: two columns"},
        {0.4, 0, 1, {105, 105, 105, 105, 105, 105, 105, 105}, "rounds to no shift"},
        {-1, 1, 1, {5, 96, 96, 96, 5, 5, 5, 5}, "left and down"},
        {0, -7, 1, PIXELS(8, 5), "more than the plane"},
        {1, 0, 0, PIXELS(8, 5), "step 0 leaves no shift defined"},
    };
    for (auto &c : cases) {
        float *out = shift_and_subtract(frame.data(), reference.data(), naxes, 5.0f,
                                        shifted(c.xshift, c.yshift), c.step);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(PIXELS(out, out + 8), c.expected) << c.why;
        free(out);
    }
}

}  // namespace
