// Drawing an instance's element tree into a picture, and PNG files in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gauge_host.h"

namespace gauge_host {

// 8-bit RGBA, rows top to bottom, straight alpha. Where nothing was drawn (the root's black) alpha is 0.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

struct render_options {
    bool night = false;
    int scale = 1;  // whole-number upscale, nearest neighbour: one gauge pixel becomes scale x scale pixels
    // When set, only the elements (index in chain order) for which it returns true are drawn.
    std::function<bool(std::size_t index, const element&)> include;
    // The TrueType file string elements are drawn in; empty: the seven-segment face the host was built with.
    std::string string_face;
};

// What night mode leaves of an element that is not drawn bright.
constexpr double NIGHT_DIMMING = 0.3;

// Draws the elements as the last update left them. Throws host_failure when a record cannot be drawn and
// std::runtime_error when the string face cannot be read.
picture render(const instance& gauge, const render_options& options = {});
// The same at scale 1 into a picture whose storage is reused, as a panel redraws one surface frame after frame.
void render_into(picture& drawn, const instance& gauge, const render_options& options = {});
// The gauge drawn at width x height pixels in one pass, for a size larger than its own: every element placed at
// that scale, its bitmap sampled there (bilinear), text set at that height; at its own size the same as
// render_into. options.scale is not used. Throws std::invalid_argument for a size of 0 or over RENDER_MAX_SIZE.
constexpr int RENDER_MAX_SIZE = 16384;
void render_at_size(picture& drawn, const instance& gauge, int width, int height, const render_options& options = {});
picture upscale(const picture& source, int factor);

// The part of a picture inside the box (x, y, width, height), held within the picture.
picture crop(const picture& source, int x, int y, int width, int height);

// Throw std::runtime_error naming the file.
void write_png(const std::string& path, const picture& image);
picture read_png(const std::string& path);
// A PNG file's bytes, made fast rather than small, for pictures served many times a second.
std::string encode_png(const picture& image);

}  // namespace gauge_host
