// The raster and its sampler: the canvas the renderer draws on, how a bitmap goes onto it unturned or turned,
// and the colours in the fixed point they are composed in. Knows bitmaps, not elements.
#pragma once

#include <cstddef>
#include <cstdint>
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
    bool translucent = false;  // some pixel may be neither empty nor opaque

    std::uint8_t* at(int x, int y) const { return rgba + (static_cast<std::size_t>(y) * width + x) * 4; }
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

// Premultiplied to straight colour, in place.
void unpremultiply(picture& p);

}  // namespace gauge_host
