// The raster and its sampler: the canvas the renderer draws on, how a bitmap goes onto it unturned or turned,
// and the colours in the fixed point they are composed in. Knows bitmaps, not elements.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "gauge_host.h"
#include "render.h"

namespace gauge_host {

// The picture being drawn, premultiplied by alpha while the layers go on (so that bilinear sampling and
// composing need no special cases at transparent edges) and made straight when the last layer is on.
struct canvas {
    int width;
    int height;
    std::uint8_t* rgba;
    // Canvas pixels per gauge pixel, across and down: 1 for a gauge drawn at its own size.
    double scale_x = 1.0;
    double scale_y = 1.0;
    // The rows where some pixel may be neither empty nor opaque: only they need making straight.
    int translucent_top = std::numeric_limits<int>::max();
    int translucent_bottom = 0;

    std::uint8_t* at(int x, int y) const { return rgba + (static_cast<std::size_t>(y) * width + x) * 4; }
    bool scaled() const { return scale_x != 1.0 || scale_y != 1.0; }
    // Canvas and gauge coordinates of pixel centres, one from the other; at scale 1 the same number, exactly.
    double canvas_x(double gauge_x) const { return scale_x == 1.0 ? gauge_x : (gauge_x + 0.5) * scale_x - 0.5; }
    double canvas_y(double gauge_y) const { return scale_y == 1.0 ? gauge_y : (gauge_y + 0.5) * scale_y - 0.5; }
    double gauge_x(double canvas_x) const { return scale_x == 1.0 ? canvas_x : (canvas_x + 0.5) / scale_x - 0.5; }
    double gauge_y(double canvas_y) const { return scale_y == 1.0 ? canvas_y : (canvas_y + 0.5) / scale_y - 0.5; }
    // The canvas pixel edge at the edge left of (above) gauge pixel `gauge`: the first canvas pixel whose centre
    // lies right of (below) it.
    int edge_x(int gauge) const { return edge(gauge, scale_x); }
    int edge_y(int gauge) const { return edge(gauge, scale_y); }
    static int edge(int gauge, double scale)
    {
        return scale == 1.0 ? gauge : static_cast<int>(std::ceil(gauge * scale - 0.5));
    }
    void mark_translucent(const std::uint8_t* pixel)
    {
        const int y = static_cast<int>((pixel - rgba) / (static_cast<std::ptrdiff_t>(width) * 4));
        translucent_top = std::min(translucent_top, y);
        translucent_bottom = std::max(translucent_bottom, y + 1);
    }
};

// Fixed point with 16 fractional bits: alpha ONE is opaque, a channel of 255 * ONE is full.
constexpr std::uint32_t FRACTION_BITS = 16;
constexpr std::uint32_t ONE = 1u << FRACTION_BITS;
constexpr std::uint32_t HALF = ONE / 2;

// A premultiplied colour in that fixed point.
struct fixed_colour {
    std::uint32_t r = 0;
    std::uint32_t g = 0;
    std::uint32_t b = 0;
    std::uint32_t a = 0;
};

// How one element goes onto the canvas: its night tint and whether its pure black is transparent.
struct layer {
    canvas& target;
    double tint;
    std::uint32_t fixed_tint;
    bool keyed;
    const render_options& options;
};

// The nearest whole number to v, which is not negative.
inline std::uint32_t rounded(double v)
{
    return static_cast<std::uint32_t>(v + 0.5);
}

// Composes a premultiplied colour over one canvas pixel.
void blend(canvas& target, std::uint8_t* pixel, const fixed_colour& c);

// Where a bitmap goes: its point (bitmap_x, bitmap_y) lands on gauge point (gauge_x, gauge_y) and it is turned
// clockwise about that point. Coordinates are pixel centres.
struct placement {
    double gauge_x;
    double gauge_y;
    double bitmap_x;
    double bitmap_y;
    double clockwise_degrees = 0.0;
};

// A sprite shows only where its clip picture, placed at the element's position, is not black.
struct clip_picture {
    const bitmap* mask = nullptr;
    int x = 0;
    int y = 0;
};

// Draws a bitmap by one of two paths: an unturned bitmap at a whole-pixel position is copied pixel for pixel;
// anything else is sampled, each canvas pixel taking the bilinear mean of the bitmap around where it lands. On a
// canvas larger than the gauge every bitmap is sampled at the canvas's scale; an unturned one at a whole gauge
// pixel is sampled once for that scale and kept (scaled_copies), then copied like the first path.
void draw_bitmap(const layer& into, const bitmap& b, const placement& at, const clip_picture& clip = {});

// Where a sample can find a pixel of a bitmap that is not pure black: the box of those pixels, and blocks of 4 x 4
// sample footprints (a footprint being the pixels x to x + 1 and y to y + 1, for x and y from -1) that hold one.
// Worked out once, when the bitmap is decoded, and kept with it.
struct opacity_map {
    static constexpr int BLOCK_BITS = 2;

    int left = 0;  // the box, right and bottom exclusive; empty for a bitmap that is all black
    int top = 0;
    int right = 0;
    int bottom = 0;
    int columns = 0;
    int rows = 0;
    std::vector<std::uint8_t> blocks;
    // Each row's pixels from the first shown to the last, right exclusive; empty for a row of pure black.
    struct span {
        int left = 0;
        int right = 0;
    };
    std::vector<span> spans;

    void mark(int x, int y)
    {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + 1);
        bottom = y + 1;
        // Pixel (x, y) lies in the footprints that start at x - 1 or x and at y - 1 or y.
        for (const int row : {y >> BLOCK_BITS, (y + 1) >> BLOCK_BITS})
            for (const int column : {x >> BLOCK_BITS, (x + 1) >> BLOCK_BITS})
                blocks[row * columns + column] = 1;
    }

    bool reaches(int x, int y) const
    {
        const auto column = static_cast<unsigned>(x + 1) >> BLOCK_BITS;
        const auto row = static_cast<unsigned>(y + 1) >> BLOCK_BITS;
        return column < static_cast<unsigned>(columns) && row < static_cast<unsigned>(rows) &&
               blocks[row * columns + column] != 0;
    }
};

std::shared_ptr<const opacity_map> map_opacity(const bitmap& b);

// A bitmap sampled at the scales it has been drawn at lately, kept with it: premultiplied canvas pixels, and each
// row's runs of pixels that show.
struct scaled_copy {
    double scale_x = 0.0;
    double scale_y = 0.0;
    int phase_x = 0;  // where the bitmap's first pixel centre falls within a canvas pixel, in 1/256
    int phase_y = 0;
    bool keyed = false;
    std::uint32_t tint = 0;
    int left = 0;  // the copy's first pixel, in canvas pixels from the one holding the bitmap's first centre
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;   // canvas bytes R, G, B, A as little-endian words
    // The runs of pixels that show, row after row: opaque runs are copied, the edges' partly covered ones composed.
    struct run {
        int start;
        int count;
        bool opaque;
    };
    std::vector<run> runs;
    std::vector<std::size_t> row_runs;  // row j's runs are runs[row_runs[j]] to runs[row_runs[j + 1]]
    std::uint64_t used = 0;
};

struct scaled_copies {
    static constexpr std::size_t KEPT = 8;  // sizes kept at once, the least lately drawn given up first
    std::vector<scaled_copy> copies;
    std::uint64_t uses = 0;
};
// A gauge's bottom layers that are plain pictures in place (static images, which no value moves), drawn onto a
// canvas of one size once and kept with the root bitmap: each frame starts from a copy of them.
struct drawn_layers {
    struct layer {
        const bitmap* picture;  // a bitmap of the root's own module, which lives as long as the root
        int x;
        int y;
        std::uint32_t tint;
        bool keyed;
        bool operator==(const layer&) const = default;
    };
    struct canvas_copy {
        int width = 0;
        int height = 0;
        std::vector<layer> layers;
        std::vector<std::uint8_t> rgba;  // premultiplied, as the canvas was after them
        int translucent_top = 0;
        int translucent_bottom = 0;
        std::uint64_t used = 0;
    };
    static constexpr std::size_t KEPT = 4;  // sizes kept at once, the least lately drawn given up first
    std::vector<canvas_copy> copies;
    std::uint64_t uses = 0;
};

// The bitmap's map, worked out once and kept with it.
const opacity_map& opacity_of(const bitmap& b);

// Premultiplied to straight colour, in place: the whole picture, or its rows from top to bottom (exclusive).
void unpremultiply(picture& p);
void unpremultiply(picture& p, int top, int bottom);

}  // namespace gauge_host
