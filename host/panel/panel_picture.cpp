// Pictures of a panel: the resampling filter that puts a gauge into its box, and BMP files for backgrounds.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "panel_picture.h"
#include "raster.h"

namespace gauge_host {

namespace {

// A background that large (a 4096 x 4096 24-bit face is 48 MiB) is no panel's: refused before it is held.
constexpr std::uint64_t MAX_BITMAP_FILE_BYTES = std::uint64_t{64} << 20;

// The filter's taps for one axis, from `from` source pixels to `to` picture pixels.
filter_axis axis_taps(int from, int to)
{
    // Each output pixel's taps are worked out as doubles in `w`, trimmed of zeros, and appended to
    // one packed `weights` list. Both sizes must be above zero, since `to` divides and `from - 1`
    // is a clamp limit.
    filter_axis axis;
    axis.first.resize(to);
    axis.count.resize(to);
    // The ratio is in source pixels per output pixel. Going from 100 to 40 gives 2.5, and the
    // triangle then reaches 2.5 pixels either way; going from 40 to 100 gives 0.4, and the reach
    // stays at 1, which is plain bilinear.
    const double ratio = static_cast<double>(from) / to;
    // Making smaller, the triangle widens to the reduction so that it averages every source pixel it covers.
    const double widen = std::max(1.0, ratio);
    std::vector<double> w;
    for (int i = 0; i < to; ++i) {
        // Pixel centres lie at halves, hence both 0.5s. From 4 to 2 pixels, output 0 has its
        // centre at 1.0 and a reach of 2: source pixels 0 to 3 weigh 0.75, 0.75, 0.25 and 0, so
        // three taps remain, 3/7, 3/7 and 1/7.
        const double centre = (i + 0.5) * ratio;
        // The window is cut at the picture's edges, so no tap reads outside the source row or
        // column.
        int low = std::max(0, static_cast<int>(std::floor(centre - widen)));
        int high = std::min(from, static_cast<int>(std::ceil(centre + widen)) + 1);
        w.clear();
        double sum = 0.0;
        for (int j = low; j < high; ++j) {
            const double weight = std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / widen));
            w.push_back(weight);
            sum += weight;
        }
        // Trim the taps that weigh nothing at either end.
        std::size_t begin = 0;
        std::size_t end = w.size();
        while (begin < end && w[begin] == 0.0)
            ++begin;
        while (end > begin && w[end - 1] == 0.0)
            --end;
        if (begin == end) {  // cannot happen for a sane ratio; the nearest pixel then stands in
            axis.first[i] = std::clamp(static_cast<int>(centre), 0, from - 1);
            axis.count[i] = 1;
            axis.weights.push_back(1.0f);
            continue;
        }
        axis.first[i] = low + static_cast<int>(begin);
        axis.count[i] = static_cast<int>(end - begin);
        // Dividing by the sum makes the weights add up to 1, so a flat colour stays as it is, also
        // at an edge where part of the triangle was cut off.
        for (std::size_t k = begin; k < end; ++k)
            axis.weights.push_back(static_cast<float>(w[k] / sum));
    }
    // The weights lie end to end with a varying number per pixel, so each offset is the sum of the
    // counts before it. Counts of 3, 2 and 3 give offsets 0, 3 and 5.
    axis.offsets.resize(to);
    std::size_t offset = 0;
    for (int i = 0; i < to; ++i) {
        axis.offsets[i] = offset;
        offset += axis.count[i];
    }
    return axis;
}

}  // namespace

// Colour is multiplied by alpha / 255 and rounded to nearest by the 127: 200 at alpha 128 becomes
// (25600 + 127) / 255 = 100. The source must hold whole pixels, four bytes each, because the loop
// reads the alpha at i + 3.
void premultiply_into(std::vector<std::uint8_t>& out, const picture& source)
{
    out.resize(source.rgba.size());
    for (std::size_t i = 0; i < source.rgba.size(); i += 4) {
        const unsigned a = source.rgba[i + 3];
        // The two ends need no division. A fully transparent pixel has its colour cleared, so
        // whatever was stored under it cannot reach its neighbours in the filter.
        if (a == 255 || a == 0) {
            const bool shown = a == 255;
            for (int c = 0; c < 3; ++c)
                out[i + c] = shown ? source.rgba[i + c] : 0;
            out[i + 3] = static_cast<std::uint8_t>(a);
            continue;
        }
        for (int c = 0; c < 3; ++c)
            out[i + c] = static_cast<std::uint8_t>((source.rgba[i + c] * a + 127) / 255);
        out[i + 3] = static_cast<std::uint8_t>(a);
    }
}

void compose_over(std::uint8_t* below, const std::uint8_t* above, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i, below += 4, above += 4) {
        const unsigned a = above[3];
        if (a == 0)
            continue;
        if (a == 255) {
            std::copy_n(above, 4, below);
            continue;
        }
        // Alpha goes through the same formula as colour. The sum fits a byte as long as `above` is
        // truly premultiplied: its channel is at most a, and the part kept from below is at most
        // 255 - a. With 100 at alpha 128 over 200, 100 + (200 * 127 + 127) / 255 gives 200.
        const unsigned keep = 255 - a;
        for (int c = 0; c < 4; ++c)
            below[c] = static_cast<std::uint8_t>(above[c] + (below[c] * keep + 127) / 255);
    }
}

void compose_straight_over(std::uint8_t* below, const std::uint8_t* above, std::size_t pixels)
{
    std::size_t i = 0;
    // Most of a gauge is opaque: whole runs of opaque pixels go over as one copy, found four pixels at a time.
    constexpr std::uint32_t OPAQUE = 0xFF000000u;
    // The fourth byte in memory, the alpha, is the top byte of a word on a little-endian machine.
    // The AND keeps 0xFF there when all four alphas are 255. memcpy is used because the bytes need
    // not be aligned for 32-bit reads.
    auto opaque_four = [&](std::size_t at) {
        std::uint32_t words[4];
        std::memcpy(words, above + 4 * at, sizeof words);
        return (words[0] & words[1] & words[2] & words[3] & OPAQUE) == OPAQUE;
    };
    while (i < pixels) {
        std::size_t run = i;
        while (run + 4 <= pixels && opaque_four(run))
            run += 4;
        // Single steps pick up what the blocks of four left: opaque pixels before the first one
        // that is not, and the last few of the row. If `run` is still at `i` afterwards, pixel `i`
        // is not opaque and is blended below.
        while (run < pixels && above[4 * run + 3] == 255)
            ++run;
        if (run > i) {
            std::memcpy(below + 4 * i, above + 4 * i, 4 * (run - i));
            i = run;
            continue;
        }
        const unsigned a = above[4 * i + 3];
        if (a != 0) {
            std::uint8_t* p = below + 4 * i;
            const std::uint8_t* q = above + 4 * i;
            const unsigned keep = 255 - a;
            // The two terms are rounded separately, which gives the same bytes as
            // premultiply_into() followed by compose_over(). They are at most a and 255 - a, so
            // the sum cannot overflow.
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>((q[c] * a + 127) / 255 + (p[c] * keep + 127) / 255);
            p[3] = static_cast<std::uint8_t>(a + (p[3] * keep + 127) / 255);
        }
        ++i;
    }
}

// The taps depend on the sizes alone, so one scaler can run over many pictures of the same size.
// The sizes must be positive; resample() checks that before it builds one.
scaler::scaler(int from_width, int from_height, int to_width, int to_height)
    : from_width_(from_width), from_height_(from_height), to_width_(to_width), to_height_(to_height),
      across_(axis_taps(from_width, to_width)), down_(axis_taps(from_height, to_height))
{
}

namespace {

// One premultiplied pixel, its four channels in one SSE register (GCC's vector extension).
using pixel4 = float __attribute__((vector_size(16)));
using whole4 = std::int32_t __attribute__((vector_size(16)));

// Copied by memcpy because the floats come from vectors and pixel offsets that need not meet the
// 16-byte alignment of a pixel4; store_pixel() does the same on the way back.
pixel4 load_pixel(const float* from)
{
    pixel4 p;
    std::memcpy(&p, from, sizeof p);
    return p;
}

void store_pixel(float* to, const pixel4& p)
{
    std::memcpy(to, &p, sizeof p);
}

}  // namespace

// `premultiplied` must hold from_width_ * from_height_ pixels of four bytes. The working buffers
// are members, so later runs reuse their memory, and one scaler must not run on two threads at
// once.
void scaler::run(const std::uint8_t* premultiplied, std::vector<std::uint8_t>& out)
{
    // Across first: each source row, taken to floats once, becomes a row of the picture's width.
    rows_.resize(static_cast<std::size_t>(from_height_) * to_width_ * 4);
    // This one buffer serves both passes, first as a source row and later as the sum of an output
    // row, so it takes the wider of the two widths.
    column_.resize(static_cast<std::size_t>(std::max(from_width_, to_width_)) * 4);
    float* source = column_.data();
    for (int y = 0; y < from_height_; ++y) {
        const std::uint8_t* row = premultiplied + static_cast<std::size_t>(y) * from_width_ * 4;
        for (int i = 0; i < from_width_ * 4; ++i)
            source[i] = row[i];
        float* into = &rows_[static_cast<std::size_t>(y) * to_width_ * 4];
        for (int x = 0; x < to_width_; ++x) {
            const float* w = &across_.weights[across_.offsets[x]];
            const float* p = source + static_cast<std::size_t>(across_.first[x]) * 4;
            pixel4 sum{};
            for (int k = 0; k < across_.count[x]; ++k)
                sum += w[k] * load_pixel(p + 4 * k);
            store_pixel(into + 4 * x, sum);
        }
    }
    // Then down, one whole picture row at a time.
    out.resize(static_cast<std::size_t>(to_height_) * to_width_ * 4);
    float* sum = column_.data();
    for (int y = 0; y < to_height_; ++y) {
        const float* w = &down_.weights[down_.offsets[y]];
        for (int k = 0; k < down_.count[y]; ++k) {
            const float* row = &rows_[static_cast<std::size_t>(down_.first[y] + k) * to_width_ * 4];
            for (int x = 0; x < to_width_; ++x) {
                const pixel4 add = w[k] * load_pixel(row + 4 * x);
                // The first tap overwrites the sum, which still holds the row before; the others
                // add to it. This relies on axis_taps() giving every pixel at least one tap.
                store_pixel(sum + 4 * x, k == 0 ? add : load_pixel(sum + 4 * x) + add);
            }
        }
        std::uint8_t* into = &out[static_cast<std::size_t>(y) * to_width_ * 4];
        for (int x = 0; x < to_width_; ++x) {
            // Adding 0.5 before the conversion, which cuts off the fraction, rounds to nearest:
            // 99.6 becomes 100.1 and then 100.
            pixel4 v = load_pixel(sum + 4 * x) + 0.5f;
            v = v < 0.0f ? pixel4{} : v;
            const whole4 q = __builtin_convertvector(v, whole4);
            const int a = std::min(q[3], 255);
            // Premultiplied colour never exceeds its alpha; rounding must not make it.
            into[4 * x] = static_cast<std::uint8_t>(std::min(q[0], a));
            into[4 * x + 1] = static_cast<std::uint8_t>(std::min(q[1], a));
            into[4 * x + 2] = static_cast<std::uint8_t>(std::min(q[2], a));
            into[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
}

picture resample(const picture& source, int width, int height)
{
    if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0)
        throw std::invalid_argument("resample: an empty picture or size");
    std::vector<std::uint8_t> premultiplied;
    premultiply_into(premultiplied, source);
    picture out{width, height, {}};
    // At the same size each pixel would have a single tap of weight 1, so the filter is skipped
    // without changing the result. Premultiplying and its reverse still happen, as for any other
    // size.
    if (width == source.width && height == source.height) {
        out.rgba = premultiplied;
    } else {
        scaler s(source.width, source.height, width, height);
        s.run(premultiplied.data(), out.rgba);
    }
    unpremultiply(out);
    return out;
}

picture read_bmp(const std::string& path)
{
    std::string data;
    try {
        data = read_whole_file(path, MAX_BITMAP_FILE_BYTES);
    } catch (const file_problem& problem) {
        throw std::runtime_error(path + ": " + problem.what());
    }
    auto u16 = [&](std::size_t at) { return at + 2 <= data.size() ? peek<std::uint16_t>(data.data(), at) : 0u; };
    auto u32 = [&](std::size_t at) { return at + 4 <= data.size() ? peek<std::uint32_t>(data.data(), at) : 0u; };
    auto fail = [&](const char* why) { return std::runtime_error(path + ": " + why); };
    // The file header is 14 bytes and the smallest info header accepted is 40, so with 54 bytes
    // present every field read below lies inside the data.
    if (data.size() < 54 || data[0] != 'B' || data[1] != 'M')
        throw fail("not a BMP file");
    const std::uint32_t bits = u32(10);
    const std::uint32_t info = u32(14);
    const auto width = static_cast<std::int32_t>(u32(18));
    const auto height = static_cast<std::int32_t>(u32(22));
    const unsigned depth = u16(28);
    const std::uint32_t compression = u32(30);
    const std::uint32_t colours = u32(46);
    if (info < 40)
        throw fail("an old bitmap header this host does not read");
    if (width <= 0 || height == 0 || width > PANEL_MAX_SIZE * 4 || height > PANEL_MAX_SIZE * 4 ||
        height < -PANEL_MAX_SIZE * 4)
        throw fail("an implausible size");
    if (compression != 0 || (depth != 8 && depth != 24 && depth != 32))
        throw fail("not an uncompressed 8-, 24- or 32-bit bitmap");
    // The size check above keeps the height at -32768 or more, so abs() cannot meet the one
    // negative number that has no positive counterpart.
    const int rows = std::abs(height);
    // Sizes in 64 bits: in 32, a header's sizes could wrap around and pass.
    const std::uint64_t stride = (std::uint64_t{static_cast<std::uint32_t>(width)} * depth / 8 + 3) & ~std::uint64_t{3};
    const std::uint64_t palette = 14 + std::uint64_t{info};
    // A colour count of 0 in an 8-bit file stands for the full 256 entries; the deeper formats use
    // no palette.
    const std::uint64_t entries = depth == 8 ? (colours != 0 ? colours : 256) : 0;
    // The pixel loop indexes `data` without further bounds tests, so the palette and all the rows
    // must be shown to fit here.
    if (entries > 256 || palette + entries * 4 > data.size() || bits + stride * rows > data.size())
        throw fail("shorter than its header says");
    picture out{width, rows, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * rows * 4)};
    for (int y = 0; y < rows; ++y) {
        // A positive height means the bottom row is stored first, a negative one the top row. Rows
        // are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and a stride
        // of 16.
        const auto row = static_cast<std::size_t>(bits + stride * static_cast<std::uint64_t>(height < 0 ? y : rows - 1 - y));
        for (int x = 0; x < width; ++x) {
            std::size_t bgr = row + static_cast<std::size_t>(x) * depth / 8;
            if (depth == 8) {
                const auto index = static_cast<unsigned char>(data[bgr]);
                if (index >= entries)
                    throw fail("a palette index out of range");
                // From here `bgr` points at the palette entry instead of the pixel, so all three
                // depths share the copy below.
                bgr = static_cast<std::size_t>(palette) + index * 4u;
            }
            std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            // The file stores blue, green, red. The fourth byte of a 32-bit pixel is not read:
            // every pixel comes out opaque.
            p[0] = static_cast<std::uint8_t>(data[bgr + 2]);
            p[1] = static_cast<std::uint8_t>(data[bgr + 1]);
            p[2] = static_cast<std::uint8_t>(data[bgr]);
            p[3] = 255;
        }
    }
    return out;
}

}  // namespace gauge_host
