// Registration: the shift and rotation between two frames recovered from
// their WCSs, the interpolated grid against WCSLIB itself (SIP included),
// the finer grid's WCS, the kernels, the rigid move against stack_images,
// and frames placed by matching their stars.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "imgcore/stack.h"
#include "register/grid.h"
#include "register/match.h"
#include "register/resample.h"
#include "support/fits_fixture.h"
#include "support/tool_runner.h"

namespace {

using pktest::TempDir;

const double PI = 3.14159265358979323846;

std::string card(const std::string &key, double v)
{
    char text[96];
    snprintf(text, sizeof text, "%-8s= %.15G", key.c_str(), v);
    return text;
}

// A TAN header of 1"/pixel at (150, 30), rotated by rot (degrees), with
// the reference pixel at crpix (FITS pixels) and optional extra cards.
std::vector<std::string> tan_cards(double crpix1, double crpix2, double rot,
                                   const std::vector<std::string> &extra = {}, bool sip = false)
{
    double s = 1.0 / 3600, c = std::cos(rot * PI / 180), n = std::sin(rot * PI / 180);
    std::vector<std::string> cards = {
        sip ? "CTYPE1  = 'RA---TAN-SIP'" : "CTYPE1  = 'RA---TAN'",
        sip ? "CTYPE2  = 'DEC--TAN-SIP'" : "CTYPE2  = 'DEC--TAN'",
        card("CRVAL1", 150), card("CRVAL2", 30), card("CRPIX1", crpix1), card("CRPIX2", crpix2),
        card("CD1_1", -s * c), card("CD1_2", s * n), card("CD2_1", s * n), card("CD2_2", s * c)};
    cards.insert(cards.end(), extra.begin(), extra.end());
    return cards;
}

struct OPENWCS {
    fitsfile *f = nullptr;
    FRAMEWCS w;
    OPENWCS(const std::string &path, long width, long height, const std::vector<std::string> &cards)
    {
        pktest::write_fits(path, -32, width, height, std::vector<float>((size_t)(width * height), 0.0f), cards);
        int status = 0;
        ffopen(&f, path.c_str(), READONLY, &status);
        std::string why;
        EXPECT_EQ(read_frame_wcs(f, &w, &why), 0) << why;
    }
    ~OPENWCS()
    {
        free_frame_wcs(&w);
        int status = 0;
        ffclos(f, &status);
    }
};

// Frame pixel q of reference pixel p is R(rot) (p - c) + c + shift when the
// frame's CD is the reference's turned back by rot and its reference pixel
// moved by the shift: the rigid fit must find exactly that.
TEST(register_test, shift_and_rotation_recovered_from_two_wcs)
{
    TempDir dir;
    const long w = 120, h = 90;
    double cx = (w + 1) / 2.0, cy = (h + 1) / 2.0;
    struct CASE {
        double dx, dy, rot;
    } cases[] = {{0, 0, 0}, {3.25, -7.5, 0}, {-11.0, 4.0, 30}, {2.0, 1.0, -150}};
    for (const CASE &c : cases) {
        OPENWCS ref(dir.file("ref.fit"), w, h, tan_cards(cx, cy, 0));
        OPENWCS frame(dir.file("frame.fit"), w, h, tan_cards(cx + c.dx, cy + c.dy, -c.rot));
        long naxes[2] = {w, h};
        PIXMAP map;
        ASSERT_EQ(map_through_wcs(&ref.w, &frame.w, 1, naxes, 16, &map), 0);
        COORD r = rigid_from_map(&map);
        EXPECT_EQ(r.type, 0);
        EXPECT_NEAR(r.rot, c.rot * PI / 180, 1e-6) << c.rot;
        EXPECT_NEAR(r.xshift, c.dx, 1e-4) << c.rot;
        EXPECT_NEAR(r.yshift, c.dy, 1e-4) << c.rot;
        // and the interpolated mapping itself, at a pixel between nodes
        std::vector<double> x(w), y(w);
        map_row(&map, 37, x.data(), y.data());
        double a = c.rot * PI / 180, px = 53 - r.xcentre, py = 37 - r.ycentre;
        EXPECT_NEAR(x[53], r.xcentre + std::cos(a) * px - std::sin(a) * py + c.dx, 1e-4);
        EXPECT_NEAR(y[53], r.ycentre + std::sin(a) * px + std::cos(a) * py + c.dy, 1e-4);
    }
}

// With SIP terms the grid between its nodes must stay within a hundredth
// of a pixel of WCSLIB's own pixel -> sky -> pixel at every pixel.
TEST(register_test, grid_follows_wcslib_with_sip_between_nodes)
{
    TempDir dir;
    const long w = 200, h = 150;
    std::vector<std::string> sip = {"A_ORDER = 2", card("A_2_0", 2e-5), card("A_1_1", -1e-5),
                                    card("A_0_2", 3e-6), "B_ORDER = 2", card("B_2_0", -4e-6),
                                    card("B_1_1", 2e-5), card("B_0_2", 1e-5)};
    OPENWCS ref(dir.file("ref.fit"), w, h, tan_cards(100.5, 75.5, 0));
    OPENWCS frame(dir.file("frame.fit"), w, h, tan_cards(90.0, 80.0, 12, sip, true));
    long naxes[2] = {w, h};
    PIXMAP map;
    ASSERT_EQ(map_through_wcs(&ref.w, &frame.w, 1, naxes, 16, &map), 0);
    std::vector<double> x(w), y(w);
    double worst = 0;
    for (long j : {0L, 7L, 75L, 149L}) {
        map_row(&map, j, x.data(), y.data());
        for (long i = 0; i < w; i++) {
            double p[2] = {(double)i, (double)j}, sky[2], q[2];
            frame_pixel_to_sky(&ref.w, 1, p, sky);
            frame_sky_to_pixel(&frame.w, 1, sky, q);
            worst = std::max(worst, std::hypot(x[i] - q[0], y[i] - q[1]));
        }
    }
    EXPECT_LT(worst, 0.01);
}

// Output pixel i of a grid twice as fine sits at reference pixel
// (i + 0.5) / 2 - 0.5: the rewritten WCS must give it that pixel's sky.
TEST(register_test, finer_grid_wcs_keeps_every_pixel_on_its_sky)
{
    TempDir dir;
    std::vector<std::string> sip = {"A_ORDER = 2", card("A_2_0", 2e-5), "B_ORDER = 2",
                                    card("B_0_2", 1e-5)};
    std::vector<std::string> cards = tan_cards(60.5, 40.5, 20, sip, true);
    OPENWCS ref(dir.file("ref.fit"), 120, 80, cards);
    std::vector<std::string> fine = scale_wcs_cards(ref.f, 2, true);
    ASSERT_FALSE(fine.empty());
    std::vector<std::string> rewritten;
    for (const std::string &c : cards) {
        std::string key = c.substr(0, 8);
        bool replaced = false;
        for (const std::string &f : fine)
            replaced |= f.substr(0, 8) == key;
        if (!replaced)
            rewritten.push_back(c);
    }
    rewritten.insert(rewritten.end(), fine.begin(), fine.end());
    OPENWCS finer(dir.file("fine.fit"), 240, 160, rewritten);
    for (double i : {0.0, 17.0, 239.0})
        for (double j : {0.0, 101.0}) {
            double p[2] = {i, j}, r[2] = {(i + 0.5) / 2 - 0.5, (j + 0.5) / 2 - 0.5}, a[2], b[2];
            frame_pixel_to_sky(&finer.w, 1, p, a);
            frame_pixel_to_sky(&ref.w, 1, r, b);
            EXPECT_NEAR(a[0], b[0], 1e-9);
            EXPECT_NEAR(a[1], b[1], 1e-9);
        }
}

// The rigid move sampled with the nearest kernel is stack_images' own
// sampling: one frame stacked by its mean gives the same pixels.
TEST(register_test, rigid_nearest_samples_as_stack_images)
{
    const long w = 40, h = 30;
    std::vector<float> frame((size_t)(w * h));
    for (long k = 0; k < w * h; k++)
        frame[(size_t)k] = (float)(k % 97) + 0.25f * (float)(k % 13);
    long naxes[2] = {w, h};
    for (int scale : {1, 2}) {
        COORD c{};
        c.xshift = 2.6;
        c.yshift = -1.4;
        c.xcentre = 19.5;
        c.ycentre = 14.5;
        c.rot = 0.3;
        float *planes[1] = {frame.data()};
        float *stack = stack_images(0, 1, planes, naxes, scale, &c, COMBINE_MEAN, -7.0f, 0);
        ASSERT_NE(stack, nullptr);
        long out[2] = {w * scale, h * scale};
        PIXMAP map;
        map_rigid(c, scale, out, &map);
        std::vector<double> x((size_t)out[0]), y((size_t)out[0]);
        std::vector<float> row((size_t)out[0]);
        long differ = 0;
        for (long j = 0; j < out[1]; j++) {
            map_row(&map, j, x.data(), y.data());
            sample_row(frame.data(), naxes, x.data(), y.data(), out[0], KERNEL_NEAREST, row.data());
            for (long i = 0; i < out[0]; i++) {
                float mine = std::isnan(row[(size_t)i]) ? -7.0f : row[(size_t)i];
                differ += mine != stack[j * out[0] + i];
            }
        }
        free(stack);
        EXPECT_EQ(differ, 0) << "scale " << scale;
    }
}

// Kernels: a flat field stays flat and a plane ramp exact (bilinear; the
// windowed Lanczos-3 within a hundredth of a pixel's step); Lanczos-3 on a lone hot pixel rings below
// the sky without its clamp, never with it; outside the frame is NaN.
TEST(register_test, kernels_on_flat_ramp_and_hot_pixel)
{
    const long w = 20, h = 16;
    long naxes[2] = {w, h};
    std::vector<float> flat((size_t)(w * h), 100.0f), ramp((size_t)(w * h)), hot(flat);
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++)
            ramp[(size_t)(y * w + x)] = (float)(3 * x + 2 * y);
    hot[(size_t)(8 * w + 10)] = 10000.0f;
    double xs[4] = {5.3, 10.5, 11.5, -0.6}, ys[4] = {7.75, 8.0, 8.5, 3.0};
    float out[4];
    for (KERNEL k : {KERNEL_BILINEAR, KERNEL_LANCZOS3}) {
        sample_row(flat.data(), naxes, xs, ys, 4, k, out);
        EXPECT_NEAR(out[0], 100.0f, 1e-3);
        EXPECT_TRUE(std::isnan(out[3]));
        sample_row(ramp.data(), naxes, xs, ys, 3, k, out);
        EXPECT_NEAR(out[0], 3 * 5.3 + 2 * 7.75, k == KERNEL_BILINEAR ? 1e-4 : 0.05);
        sample_row(hot.data(), naxes, xs, ys, 3, k, out);
        for (int i = 0; i < 3; i++)
            EXPECT_GE(out[i], 100.0f) << kernel_name(k) << " " << i;
    }
    // Half a pixel off the hot pixel both kernels split it between two.
    sample_row(hot.data(), naxes, xs + 1, ys + 1, 1, KERNEL_BILINEAR, out);
    EXPECT_NEAR(out[0], 5050.0f, 0.5f);
}

std::vector<STAR> random_stars(unsigned seed, int n, double w, double h)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0, w), uy(0, h), uf(0, 1);
    std::vector<STAR> s;
    for (int k = 0; k < n; k++)
        s.push_back({ux(rng), uy(rng), 1000 * std::exp(-4 * uf(rng)), 0, 1, 1, 9});
    std::sort(s.begin(), s.end(), [](const STAR &a, const STAR &b) { return a.flux > b.flux; });
    return s;
}

STARLIST as_list(std::vector<STAR> &s)
{
    STARLIST l{};
    l.stars = s.data();
    l.n = (long)s.size();
    return l;
}

// A frame rolled by 40 degrees and shifted, a fifth of the reference's
// stars beyond its edge, unrelated stars of its own mixed in: the match
// finds the transform to a hundredth of a pixel; a field of other stars
// does not match.
TEST(register_test, stars_matched_through_rotation_and_shift)
{
    std::vector<STAR> ref = random_stars(5, 120, 600, 400);
    double rot = 40 * PI / 180, tx = 85.0, ty = -30.0;
    std::vector<STAR> frame;
    std::mt19937 rng(9);
    std::normal_distribution<double> jitter(0, 0.03);
    for (size_t k = 0; k < ref.size(); k++) {
        if (k % 5 == 2)
            continue;
        STAR s = ref[k];
        s.x = std::cos(rot) * ref[k].x - std::sin(rot) * ref[k].y + tx + jitter(rng);
        s.y = std::sin(rot) * ref[k].x + std::cos(rot) * ref[k].y + ty + jitter(rng);
        frame.push_back(s);
    }
    std::vector<STAR> extra = random_stars(11, 30, 600, 400);
    frame.insert(frame.end(), extra.begin(), extra.end());
    std::sort(frame.begin(), frame.end(), [](const STAR &a, const STAR &b) { return a.flux > b.flux; });
    STARLIST rl = as_list(ref), fl = as_list(frame);
    STARMATCH m{};
    const char *why = "";
    ASSERT_EQ(match_stars(&rl, &fl, 6, &m, &why), 0) << why;
    EXPECT_GT(m.pairs, 80);
    EXPECT_LT(m.rms, 0.1);
    EXPECT_NEAR(m.rotation, rot, 1e-3);
    double px = 300, py = 200;
    EXPECT_NEAR(m.affine[0] + m.affine[1] * px + m.affine[2] * py,
                std::cos(rot) * px - std::sin(rot) * py + tx, 0.02);
    EXPECT_NEAR(m.affine[3] + m.affine[4] * px + m.affine[5] * py,
                std::sin(rot) * px + std::cos(rot) * py + ty, 0.02);

    std::vector<STAR> other = random_stars(77, 120, 600, 400);
    STARLIST ol = as_list(other);
    EXPECT_EQ(match_stars(&rl, &ol, 6, &m, &why), -1);
    EXPECT_STRNE(why, "");
}

}  // namespace
