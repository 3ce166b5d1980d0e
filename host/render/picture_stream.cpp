// The workbench's picture messages, their parts compressed with libqoi.
#include "picture_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace gauge_host {

namespace {

constexpr std::size_t HEADER_WORDS = PICTURE_HEADER_BYTES / 4;

// `index` counts words, not bytes, and the string must already reach past that word. Writing byte
// by byte gives the same order on any machine: 0x01020304 goes out as 04 03 02 01.
void put_word(std::string& out, std::size_t index, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[index * 4 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t word(std::string_view in, std::size_t index)
{
    // Each byte passes through unsigned char, because a signed char of 0xFF would widen to all
    // ones and spoil the higher bytes.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[index * 4 + i])) << (8 * i);
    return value;
}

// Releases what the QOI functions return, which they allocate with malloc.
struct freed {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

picture_area united(const picture_area& a, const picture_area& b)
{
    // An empty area must not take part in the minimum below, or its position, often 0, 0, would
    // stretch the result.
    if (empty_area(a))
        return b;
    if (empty_area(b))
        return a;
    // For {2, 3, 4, 5} and {10, 1, 2, 2} the edges are left 2, top 1, right 12 and bottom 8, which
    // gives {2, 1, 10, 7}.
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.width, b.x + b.width);
    const int bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

picture_area changed_area(const picture& was, const picture& now)
{
    // Also keeps the comparison below in range, as it walks both buffers by the size of `now`.
    if (was.width != now.width || was.height != now.height || was.rgba.size() != now.rgba.size())
        return {0, 0, now.width, now.height};
    // Pixels are compared as whole words, and only for equality, so byte order does not matter.
    const auto* a = reinterpret_cast<const std::uint32_t*>(was.rgba.data());
    const auto* b = reinterpret_cast<const std::uint32_t*>(now.rgba.data());
    // The bounds start inside out, so the first differing row is searched from both ends until a
    // difference is met.
    int left = now.width, top = now.height, right = -1, bottom = -1;
    for (int y = 0; y < now.height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * now.width;
        if (std::memcmp(a + row, b + row, static_cast<std::size_t>(now.width) * 4) == 0)
            continue;
        top = std::min(top, y);
        // Rows are visited downwards, so the last differing one is the bottom.
        bottom = y;
        // Only the columns outside those already known to differ need looking at.
        int x = 0;
        while (x < left && a[row + x] == b[row + x])
            ++x;
        left = std::min(left, x);
        int r = now.width - 1;
        while (r > right && a[row + r] == b[row + r])
            --r;
        right = std::max(right, r);
    }
    if (bottom < 0)
        return {};
    // `right` and `bottom` are the last differing column and row, hence the + 1: differences at
    // (5, 7) and (9, 7) alone give {5, 7, 5, 1}.
    return {left, top, right - left + 1, bottom - top + 1};
}

std::string picture_message(const picture& from, std::uint32_t number, const picture_area& part, picture_form form)
{
    // Checked before the empty case, so even an empty part needs a position within the picture.
    if (part.x < 0 || part.y < 0 || part.x + part.width > from.width || part.y + part.height > from.height)
        throw std::invalid_argument("picture_message: the part lies outside the picture");
    std::string message(PICTURE_HEADER_BYTES, '\0');
    // The order must match the indices in read_picture_message. A negative size goes out as 0,
    // since the reader refuses negative ones.
    const std::uint32_t header[HEADER_WORDS] = {number,
                                                static_cast<std::uint32_t>(from.width),
                                                static_cast<std::uint32_t>(from.height),
                                                static_cast<std::uint32_t>(part.x),
                                                static_cast<std::uint32_t>(part.y),
                                                static_cast<std::uint32_t>(std::max(part.width, 0)),
                                                static_cast<std::uint32_t>(std::max(part.height, 0)),
                                                static_cast<std::uint32_t>(form)};
    for (std::size_t i = 0; i < HEADER_WORDS; ++i)
        put_word(message, i, header[i]);
    // An empty part is the header alone in either form, and the reader accepts it so.
    if (empty_area(part))
        return message;
    const std::size_t row_bytes = static_cast<std::size_t>(part.width) * 4;
    // Packs the part's rows one after another, skipping the rest of each picture row; `out` needs
    // row_bytes * part.height bytes.
    auto copy_rows = [&](char* out) {
        for (int y = 0; y < part.height; ++y)
            std::memcpy(out + y * row_bytes, from.at(part.x, part.y + y), row_bytes);
    };
    if (form == picture_form::rgba) {
        message.resize(PICTURE_HEADER_BYTES + row_bytes * part.height);
        copy_rows(message.data() + PICTURE_HEADER_BYTES);
        return message;
    }
    // The whole width is one run of rows already; a narrower part is gathered first.
    std::vector<char> gathered;
    // Points into the picture itself, so a part of full width is encoded without a copy, even when
    // it holds only some of the rows.
    const char* rows = reinterpret_cast<const char*>(from.at(part.x, part.y));
    if (part.width != from.width) {
        gathered.resize(row_bytes * part.height);
        copy_rows(gathered.data());
        rows = gathered.data();
    }
    const qoi_desc description{static_cast<unsigned>(part.width), static_cast<unsigned>(part.height), 4, QOI_SRGB};
    int length = 0;
    // qoi_encode returns null on failure, and otherwise sets `length` to the size of the encoded
    // image.
    const std::unique_ptr<void, freed> encoded(qoi_encode(rows, &description, &length));
    if (!encoded)
        throw std::runtime_error("picture_message: QOI could not encode the picture");
    message.append(static_cast<const char*>(encoded.get()), static_cast<std::size_t>(length));
    return message;
}

picture_part read_picture_message(std::string_view message)
{
    // Must come before any call of word(), which does not check the length itself.
    if (message.size() < PICTURE_HEADER_BYTES)
        throw std::runtime_error("a picture message is shorter than its header");
    picture_part part;
    part.number = word(message, 0);
    part.width = static_cast<int>(word(message, 1));
    part.height = static_cast<int>(word(message, 2));
    part.area = {static_cast<int>(word(message, 3)), static_cast<int>(word(message, 4)), static_cast<int>(word(message, 5)),
                 static_cast<int>(word(message, 6))};
    part.form = static_cast<picture_form>(word(message, 7));
    // A word of 2^31 or more turns negative in the cast to int and is caught here, before the
    // sizes are multiplied.
    if (part.area.width < 0 || part.area.height < 0)
        throw std::runtime_error("a picture message's part has a negative size");
    const std::string_view body = message.substr(PICTURE_HEADER_BYTES);
    // In 64 bits: in this 32-bit host a part's claimed size could wrap round to the length of the rows sent.
    const std::uint64_t bytes = static_cast<std::uint64_t>(part.area.width) * static_cast<std::uint64_t>(part.area.height) * 4;
    if (part.form == picture_form::rgba) {
        // The match must be exact. A part of 65536 x 16384 needs 4294967296 bytes, which 32 bits
        // would turn into 0, the length of an empty body.
        if (body.size() != bytes)
            throw std::runtime_error("a picture message's rows are not the size its header says");
        part.rgba.assign(body.begin(), body.end());
        return part;
    }
    // The form was cast from a raw word, so it can hold a value the enum does not name.
    if (part.form != picture_form::qoi)
        throw std::runtime_error("a picture message of an unknown form");
    // Such a message has no QOI image to decode, so `rgba` stays empty.
    if (empty_area(part.area))
        return part;
    qoi_desc description{};
    const std::unique_ptr<void, freed> decoded(qoi_decode(body.data(), static_cast<int>(body.size()), &description, 4));
    // The QOI image carries its own size. It has to equal the header's, because the copy below
    // takes `bytes`, computed from the header, out of the decoded buffer.
    if (!decoded || static_cast<int>(description.width) != part.area.width ||
        static_cast<int>(description.height) != part.area.height)
        throw std::runtime_error("a picture message's QOI image is not the part its header says");
    const auto* pixels = static_cast<const std::uint8_t*>(decoded.get());
    part.rgba.assign(pixels, pixels + bytes);
    return part;
}

}  // namespace gauge_host
