// Inside the panel: the resampling filter's working parts and premultiplied composing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "panel_runtime.h"

namespace gauge_host {

// The taps of one axis: output pixel i sums count[i] source pixels from first[i] on, with the weights from
// weights[offsets[i]].
struct filter_axis {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::size_t> offsets;
    std::vector<float> weights;
};

// resample()'s filter for one pair of sizes, its taps worked out once, premultiplied 8-bit RGBA in and out.
class scaler {
public:
    scaler(int from_width, int from_height, int to_width, int to_height);
    void run(const std::uint8_t* premultiplied, std::vector<std::uint8_t>& out);
    bool fits(int from_width, int from_height, int to_width, int to_height) const
    {
        return from_width == from_width_ && from_height == from_height_ && to_width == to_width_ &&
               to_height == to_height_;
    }

private:
    int from_width_;
    int from_height_;
    int to_width_;
    int to_height_;
    filter_axis across_;
    filter_axis down_;
    std::vector<float> rows_;
    std::vector<float> column_;
};

void premultiply_into(std::vector<std::uint8_t>& out, const picture& source);
// Premultiplied `above` over premultiplied `below`, pixel for pixel.
void compose_over(std::uint8_t* below, const std::uint8_t* above, std::size_t pixels);
// The same with `above` in straight alpha, as the renderer leaves a gauge's picture.
void compose_straight_over(std::uint8_t* below, const std::uint8_t* above, std::size_t pixels);

}  // namespace gauge_host
