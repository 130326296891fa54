#include "jpegimg/stamps.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

enum SHAPE { SHAPE_ARC, SHAPE_RECTANGLE };

// A shape relative to its origin: an arc of diameter a (b = a), or a
// rectangle whose far corner is (a, b) from the near one.
struct SHAPEKEY {
    int shape;
    int a, b;
    bool operator==(const SHAPEKEY &o) const
    {
        return shape == o.shape && a == o.a && b == o.b;
    }
};

struct KEYHASH {
    size_t operator()(const SHAPEKEY &k) const
    {
        uint64_t packed = ((uint64_t)(uint32_t)k.a << 32 | (uint32_t)k.b) * 2 + (uint64_t)k.shape;
        return std::hash<uint64_t>{}(packed);
    }
};

// Pixels (dx, dy) to (dx + length - 1, dy) from the origin.
struct RUN {
    int16_t dx, dy, length;
};

// Runs in row order; not usable when libgd drew beyond the extent the
// shape was thought to have (then the libgd call always runs).
struct STAMP {
    bool usable;
    std::vector<RUN> runs;
};

// Inclusive bounds of a shape's pixels relative to its origin.
struct BOX {
    long long x0, y0, x1, y1;
};

// All stamps together hold at most this many runs (6 bytes each) and
// shapes, however many sizes a list asks for.
const size_t cache_max_runs = 1 << 20;
const size_t cache_max_shapes = 1 << 16;

std::unordered_map<SHAPEKEY, STAMP, KEYHASH> stamps;
size_t cached_runs = 0;

// libgd's gdImageSetPixel then writes the colour itself into the pixel:
// replacement does so plainly, alpha blending does so for an opaque colour;
// and an opaque colour written twice is written once.
bool writes_plainly(gdImagePtr image, int colour)
{
    int mode = image->alphaBlendingFlag;
    bool copies = mode == gdEffectReplace || mode == gdEffectAlphaBlend || mode == gdEffectNormal;
    return image->trueColor && image->thick == 1 && colour >= 0 &&
           gdTrueColorGetAlpha(colour) == gdAlphaOpaque && copies;
}

// gdImageArc's points lie within half the diameter of the centre; one
// pixel more for the rounding of the tables.
BOX extent(const SHAPEKEY &k)
{
    if (k.shape == SHAPE_ARC) {
        long long h = std::llabs(k.a) / 2 + 1;
        return {-h, -h, h, h};
    }
    return {std::min(0, k.a), std::min(0, k.b), std::max(0, k.a), std::max(0, k.b)};
}

bool small_enough(long long a, long long b)
{
    return std::llabs(a) <= stamp_max_side && std::llabs(b) <= stamp_max_side;
}

// The box at origin (x, y) with a pixel to spare on every side lies inside
// the clip rectangle (which libgd keeps inside the image): libgd clips
// nothing there, and its integer rasterising is the same at every origin.
bool inside_clip(gdImagePtr image, const BOX &box, int x, int y)
{
    long long left = std::max(0, image->cx1), top = std::max(0, image->cy1);
    long long right = std::min(image->sx - 1, image->cx2);
    long long bottom = std::min(image->sy - 1, image->cy2);
    return x + box.x0 - 1 >= left && x + box.x1 + 1 <= right && y + box.y0 - 1 >= top &&
           y + box.y1 + 1 <= bottom;
}

void draw_with_libgd(gdImagePtr image, const SHAPEKEY &k, int x, int y, int colour)
{
    if (k.shape == SHAPE_ARC)
        gdImageArc(image, x, y, k.a, k.a, 0, 360, colour);
    else
        gdImageRectangle(image, x, y, x + k.a, y + k.b, colour);
}

// The shape drawn by libgd on a black scratch image with a border of one
// pixel around its extent; a pixel drawn on that border means the extent
// was wrong, and the stamp is not used.
STAMP record(const SHAPEKEY &k)
{
    BOX box = extent(k);
    int w = (int)(box.x1 - box.x0 + 3), h = (int)(box.y1 - box.y0 + 3);
    int ox = (int)(1 - box.x0), oy = (int)(1 - box.y0);
    std::unique_ptr<gdImage, decltype(&gdImageDestroy)> scratch(gdImageCreateTrueColor(w, h),
                                                                 gdImageDestroy);
    STAMP s{false, {}};
    if (scratch == nullptr)
        return s;
    gdImageAlphaBlending(scratch.get(), gdEffectReplace);
    gdImageFilledRectangle(scratch.get(), 0, 0, w - 1, h - 1, 0);
    draw_with_libgd(scratch.get(), k, ox, oy, 0xFFFFFF);
    s.usable = true;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (scratch->tpixels[y][x] == 0)
                continue;
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1)
                s.usable = false;
            bool extends = !s.runs.empty() && s.runs.back().dy == y - oy &&
                           s.runs.back().dx + s.runs.back().length == x - ox;
            if (extends)
                s.runs.back().length++;
            else
                s.runs.push_back({(int16_t)(x - ox), (int16_t)(y - oy), 1});
        }
    return s;
}

// The stamp of the shape, recorded on first use; null once the cache is
// full and the shape is new.
const STAMP *stamp_of(const SHAPEKEY &k)
{
    auto found = stamps.find(k);
    if (found != stamps.end())
        return &found->second;
    if (cached_runs >= cache_max_runs || stamps.size() >= cache_max_shapes)
        return nullptr;
    STAMP s = record(k);
    cached_runs += s.runs.size() + 1;
    return &stamps.emplace(k, std::move(s)).first->second;
}

void draw(gdImagePtr image, const SHAPEKEY &k, int x, int y, int colour)
{
    const STAMP *s = nullptr;
    if (writes_plainly(image, colour) && inside_clip(image, extent(k), x, y))
        s = stamp_of(k);
    if (s == nullptr || !s->usable) {
        draw_with_libgd(image, k, x, y, colour);
        return;
    }
    for (RUN r : s->runs)
        std::fill_n(image->tpixels[y + r.dy] + x + r.dx, r.length, colour);
}

}  // namespace

void stamp_arc(gdImagePtr image, int x, int y, int d, int colour)
{
    if (!small_enough(d, d)) {
        gdImageArc(image, x, y, d, d, 0, 360, colour);
        return;
    }
    draw(image, {SHAPE_ARC, d, d}, x, y, colour);
}

void stamp_rectangle(gdImagePtr image, int x1, int y1, int x2, int y2, int colour)
{
    long long a = (long long)x2 - x1, b = (long long)y2 - y1;
    if (!small_enough(a, b)) {
        gdImageRectangle(image, x1, y1, x2, y2, colour);
        return;
    }
    draw(image, {SHAPE_RECTANGLE, (int)a, (int)b}, x1, y1, colour);
}
