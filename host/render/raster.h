// The raster and its sampler: the canvas the renderer draws on, how a bitmap goes onto it unturned or turned,
// and the colours in the fixed point they are composed in. Knows bitmaps, not elements.
#pragma once

#include <cstddef>
#include <algorithm>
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
    // The rows where some pixel may be neither empty nor opaque: only they need making straight.
    int translucent_top = std::numeric_limits<int>::max();
    int translucent_bottom = 0;

    std::uint8_t* at(int x, int y) const { return rgba + (static_cast<std::size_t>(y) * width + x) * 4; }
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
// anything else is sampled, each gauge pixel taking the bilinear mean of the bitmap around where it lands.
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
// The bitmap's map, worked out once and kept with it.
const opacity_map& opacity_of(const bitmap& b);

// Premultiplied to straight colour, in place: the whole picture, or its rows from top to bottom (exclusive).
void unpremultiply(picture& p);
void unpremultiply(picture& p, int top, int bottom);

}  // namespace gauge_host
