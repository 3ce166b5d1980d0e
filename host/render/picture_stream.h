// Pictures as the workbench sends them: a header of eight little-endian 32-bit words (the picture's number, its
// width and height, then x, y, width and height of the part the message carries, and the part's form), then the
// part, as RGBA rows or as a QOI image. QOI (Debian's libqoi) is lossless and quick both ways: a turning HSI card
// at 1x is about 22 KB a picture against 156 KB of rows, made in a third of a millisecond.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render.h"

namespace gauge_host {

enum class picture_form : std::uint32_t {
    rgba = 0,
    qoi = 1,
};

constexpr std::size_t PICTURE_HEADER_BYTES = 32;

// A part of a picture, in its pixels: the host's one rectangle; width or height 0 for none.
using picture_area = gauge_box;
inline bool empty_area(const picture_area& a)
{
    return a.width <= 0 || a.height <= 0;
}

// The smallest area holding both.
picture_area united(const picture_area& a, const picture_area& b);
// The area where two pictures differ: all of now when their sizes differ, empty when they are the same.
picture_area changed_area(const picture& was, const picture& now);

// The message for part of a picture. The part must lie inside it.
std::string picture_message(const picture& from, std::uint32_t number, const picture_area& part, picture_form form);

// A message read back: what the header says and the part's RGBA rows. Throws std::runtime_error for a message
// that is not one.
struct picture_part {
    std::uint32_t number = 0;
    int width = 0;
    int height = 0;
    picture_area area;
    picture_form form = picture_form::rgba;
    std::vector<std::uint8_t> rgba;
};
picture_part read_picture_message(std::string_view message);

}  // namespace gauge_host
