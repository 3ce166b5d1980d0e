// Rendering: each element kind drawn by the panel system's rules, composed in chain order, bottom layer first.
#include "render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace gauge_host {

namespace {

constexpr std::size_t NONLINEARITY_SIZE = 24;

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
};

// The nearest whole number to v, which is not negative.
std::uint32_t rounded(double v)
{
    return static_cast<std::uint32_t>(v + 0.5);
}

std::uint32_t tinted(std::uint32_t channel, std::uint32_t tint)
{
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(channel) * tint + HALF) >> FRACTION_BITS);
}

fixed_colour tinted(const fixed_colour& c, std::uint32_t tint)
{
    if (tint == ONE)
        return c;
    return {tinted(c.r, tint), tinted(c.g, tint), tinted(c.b, tint), c.a};
}

void blend(canvas& target, std::uint8_t* pixel, const fixed_colour& c)
{
    const std::uint32_t keep = ONE - c.a;
    auto over = [&](std::uint32_t source, std::uint8_t below) {
        return static_cast<std::uint8_t>((source + below * keep + HALF) >> FRACTION_BITS);
    };
    pixel[0] = over(c.r, pixel[0]);
    pixel[1] = over(c.g, pixel[1]);
    pixel[2] = over(c.b, pixel[2]);
    pixel[3] = over(c.a * 255, pixel[3]);
    if (pixel[3] != 255)
        target.translucent = true;
}

// Four pixels' words at once (GCC's vector extension, four lanes of SSE2) for the layers drawn straight.
using four_words = std::uint32_t __attribute__((vector_size(16)));

four_words load_four(const void* from)
{
    four_words words;
    std::memcpy(&words, from, sizeof words);
    return words;
}

void store_four(void* to, const four_words& words)
{
    std::memcpy(to, &words, sizeof words);
}

// The canvas bytes R, G, B, A of opaque bitmap pixels 0x00RRGGBB, tinted, as little-endian words: of one pixel
// (std::uint32_t) or of four (four_words).
template <typename words>
words opaque_words(const words& rgb, std::uint32_t tint)
{
    if (tint == ONE)
        return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16) | 0xFF000000u;
    auto dimmed = [tint](const words& channel) { return (channel * tint + HALF) >> FRACTION_BITS; };
    return dimmed((rgb >> 16) & 0xFF) | dimmed((rgb >> 8) & 0xFF) << 8 | dimmed(rgb & 0xFF) << 16 | 0xFF000000u;
}

// One row of an unturned bitmap: each shown pixel covers what lies below.
void copy_row(std::uint8_t* pixel, const std::uint32_t* source, const std::uint32_t* mask, int count, bool keyed,
              std::uint32_t tint)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const four_words rgb = load_four(source + i);
        four_words shows = keyed ? four_words(rgb != 0) : ~four_words{};
        if (mask != nullptr)
            shows &= four_words(load_four(mask + i) != 0);
        const four_words below = load_four(pixel + 4 * i);
        store_four(pixel + 4 * i, (opaque_words(rgb, tint) & shows) | (below & ~shows));
    }
    for (; i < count; ++i) {
        if ((keyed && source[i] == 0) || (mask != nullptr && mask[i] == 0))
            continue;
        const std::uint32_t word = opaque_words(source[i], tint);
        std::memcpy(pixel + 4 * i, &word, sizeof word);
    }
}

// Where a bitmap goes: its point (bitmap_x, bitmap_y) lands on gauge point (gauge_x, gauge_y) and it is turned
// clockwise about that point. Coordinates are pixel centres.
struct placement {
    double gauge_x;
    double gauge_y;
    double bitmap_x;
    double bitmap_y;
    double clockwise_degrees = 0.0;
};

// A rectangle of pixels, right and bottom exclusive.
struct box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool empty() const { return left >= right || top >= bottom; }
};

box intersection(const box& a, const box& b)
{
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// A sprite shows only where its clip picture, placed at the element's position, is not black.
struct clip_picture {
    const bitmap* mask = nullptr;
    int x = 0;
    int y = 0;

    // The gauge pixels it can show.
    box reach(const canvas& target) const
    {
        const box all{0, 0, target.width, target.height};
        return mask == nullptr ? all : intersection(all, {x, y, x + mask->width, y + mask->height});
    }

    // The mask from gauge pixel (gauge_x, gauge_y) on, which must lie within reach; nullptr when all shows.
    const std::uint32_t* from(int gauge_x, int gauge_y) const
    {
        if (mask == nullptr)
            return nullptr;
        return &mask->pixels[static_cast<std::size_t>(gauge_y - y) * mask->width + (gauge_x - x)];
    }
};

// An unturned bitmap at a whole-pixel position: each of its pixels covers one gauge pixel or none.
void copy_bitmap(const layer& into, const bitmap& b, int left, int top, const clip_picture& clip)
{
    const box area = intersection(clip.reach(into.target), {left, top, left + b.width, top + b.height});
    if (area.empty())
        return;
    for (int y = area.top; y < area.bottom; ++y) {
        const std::uint32_t* source = &b.pixels[static_cast<std::size_t>(y - top) * b.width + (area.left - left)];
        copy_row(into.target.at(area.left, y), source, clip.from(area.left, y), area.right - area.left, into.keyed,
                 into.fixed_tint);
    }
}

// Sampling positions are in 1/256 pixel.
constexpr int SUBPIXEL_BITS = 8;
constexpr int SUBPIXELS = 1 << SUBPIXEL_BITS;

// A bitmap as the sampler reads it, held by value so that writes to the canvas cannot be taken for changes to it.
struct bitmap_view {
    const std::uint32_t* pixels;
    int width;
    int height;
    bool keyed;
};

// A bitmap pixel as the sampler weighs it: 0 where transparent, else 0xFFRRGGBB.
std::uint32_t texel(std::uint32_t rgb, bool keyed)
{
    return keyed && rgb == 0 ? 0 : rgb | 0xFF000000u;
}

std::uint32_t texel(const bitmap_view& t, int x, int y)
{
    if (x < 0 || y < 0 || x >= t.width || y >= t.height)
        return 0;
    return texel(t.pixels[static_cast<std::size_t>(y) * t.width + x], t.keyed);
}

// Bilinear at (u, v) in subpixels, with pixel centres at whole pixels: there it returns the pixel itself.
fixed_colour sample(const bitmap_view& t, int u, int v)
{
    const int x = u >> SUBPIXEL_BITS;
    const int y = v >> SUBPIXEL_BITS;
    std::array<std::uint32_t, 4> texels;
    if (x >= 0 && y >= 0 && x + 1 < t.width && y + 1 < t.height) {
        const std::uint32_t* above = t.pixels + static_cast<std::size_t>(y) * t.width + x;
        const std::uint32_t* below = above + t.width;
        if (t.keyed && (above[0] | above[1] | below[0] | below[1]) == 0)
            return {};
        texels = {texel(above[0], t.keyed), texel(above[1], t.keyed), texel(below[0], t.keyed),
                  texel(below[1], t.keyed)};
    } else {
        texels = {texel(t, x, y), texel(t, x + 1, y), texel(t, x, y + 1), texel(t, x + 1, y + 1)};
    }
    const std::uint32_t tu = u & (SUBPIXELS - 1);
    const std::uint32_t tv = v & (SUBPIXELS - 1);
    const std::uint32_t weights[4] = {(SUBPIXELS - tu) * (SUBPIXELS - tv), tu * (SUBPIXELS - tv),
                                      (SUBPIXELS - tu) * tv, tu * tv};
    fixed_colour c;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t w = weights[i];
        c.r += w * ((texels[i] >> 16) & 0xFF);
        c.g += w * ((texels[i] >> 8) & 0xFF);
        c.b += w * (texels[i] & 0xFF);
        c.a += texels[i] != 0 ? w : 0;
    }
    return c;
}

// Where a sample can find an opaque pixel of a bitmap: the opaque pixels' box, and blocks of 4 x 4 sample
// footprints (a footprint being the pixels x to x + 1 and y to y + 1, for x and y from -1) that hold one.
struct opacity_map {
    static constexpr int BLOCK_BITS = 2;

    box opaque{};
    int columns = 0;
    int rows = 0;
    std::vector<std::uint8_t> blocks;

    void mark(int x, int y)
    {
        opaque = {std::min(opaque.left, x), std::min(opaque.top, y), std::max(opaque.right, x + 1), y + 1};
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

opacity_map map_opacity(const bitmap_view& t)
{
    opacity_map map;
    map.columns = ((t.width + 1) >> opacity_map::BLOCK_BITS) + 1;
    map.rows = ((t.height + 1) >> opacity_map::BLOCK_BITS) + 1;
    map.blocks.assign(static_cast<std::size_t>(map.columns) * map.rows, t.keyed ? 0 : 1);
    if (!t.keyed) {
        map.opaque = {0, 0, t.width, t.height};
        return map;
    }
    map.opaque = {t.width, t.height, 0, 0};
    for (int y = 0; y < t.height; ++y) {
        const std::uint32_t* row = t.pixels + static_cast<std::size_t>(y) * t.width;
        for (int x = 0; x < t.width; x += 4) {
            const int end = std::min(x + 4, t.width);
            // Needles and cards are mostly transparent: most runs of four pixels hold nothing.
            if (end == x + 4 && (row[x] | row[x + 1] | row[x + 2] | row[x + 3]) == 0)
                continue;
            for (int i = x; i < end; ++i)
                if (row[i] != 0)
                    map.mark(i, y);
        }
    }
    return map;
}

// A coordinate stepping along a row, in subpixels. It runs in double so that the steps do not drift, offset so
// that truncation rounds to the nearest subpixel for coordinates down to -1, as far as a sample reaches.
struct stepper {
    double next;
    double step;

    int take()
    {
        const int at = static_cast<int>(next) - SUBPIXELS;
        next += step;
        return at;
    }
};

stepper stepping(double start, double step)
{
    return {start * SUBPIXELS + SUBPIXELS + 0.5, step * SUBPIXELS};
}

// Narrows [from, to] to the x for which start + x * step lies strictly between low and high.
void keep_between(double& from, double& to, double start, double step, double low, double high)
{
    if (step == 0.0) {
        if (!(start > low && start < high))
            to = from - 1.0;
        return;
    }
    const double a = (low - start) / step;
    const double b = (high - start) / step;
    from = std::max(from, std::min(a, b));
    to = std::min(to, std::max(a, b));
}

// A whole number held within [low, high].
int held(double whole_number, int low, int high)
{
    return static_cast<int>(std::clamp<double>(whole_number, low, high));
}

// `count` gauge pixels of a row from `pixel` on, each sampling the bitmap where the steppers say.
void draw_run(const layer& into, std::uint8_t* pixel, int count, const std::uint32_t* mask, const bitmap_view& source,
              const opacity_map& map, stepper along_u, stepper along_v)
{
    const std::uint32_t tint = into.fixed_tint;
    for (int i = 0; i < count; ++i) {
        const int u = along_u.take();
        const int v = along_v.take();
        if ((mask != nullptr && mask[i] == 0) || !map.reaches(u >> SUBPIXEL_BITS, v >> SUBPIXEL_BITS))
            continue;
        const fixed_colour colour = sample(source, u, v);
        if (colour.a != 0)
            blend(into.target, pixel + 4 * i, tinted(colour, tint));
    }
}

// Turned or at a fraction of a pixel: each gauge pixel samples the bitmap where it lands.
void draw_turned(const layer& into, const bitmap& b, const placement& at, const clip_picture& clip)
{
    const bitmap_view source{b.pixels.data(), b.width, b.height, into.keyed};
    const opacity_map map = map_opacity(source);
    if (map.opaque.empty())
        return;
    // Bitmap points strictly inside these bounds reach an opaque pixel.
    const double low_u = map.opaque.left - 1.0;
    const double high_u = map.opaque.right;
    const double low_v = map.opaque.top - 1.0;
    const double high_v = map.opaque.bottom;
    const double radians = std::fmod(at.clockwise_degrees, 360.0) * std::numbers::pi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    double top = std::numeric_limits<double>::max();
    double bottom = std::numeric_limits<double>::lowest();
    for (const double u : {low_u, high_u}) {
        for (const double v : {low_v, high_v}) {
            const double y = at.gauge_y + (u - at.bitmap_x) * s + (v - at.bitmap_y) * c;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    const box area = clip.reach(into.target);
    const int y_end = held(std::ceil(bottom) + 1.0, area.top, area.bottom);
    for (int y = held(std::floor(top), area.top, area.bottom); y < y_end; ++y) {
        // Along the row, gauge pixel x shows bitmap point (u + dx c, v - dx s) with dx = x - gauge_x.
        const double dy = y - at.gauge_y;
        const double u = at.bitmap_x + dy * s;
        const double v = at.bitmap_y + dy * c;
        double from = area.left - at.gauge_x;
        double to = area.right - 1 - at.gauge_x;
        keep_between(from, to, u, c, low_u, high_u);
        keep_between(from, to, v, -s, low_v, high_v);
        if (from > to)
            continue;
        const int x0 = held(std::ceil(from + at.gauge_x), area.left, area.right);
        const int x_end = held(std::floor(to + at.gauge_x) + 1.0, area.left, area.right);
        if (x0 >= x_end)
            continue;
        const double dx = x0 - at.gauge_x;
        draw_run(into, into.target.at(x0, y), x_end - x0, clip.from(x0, y), source, map,
                 stepping(u + dx * c, c), stepping(v - dx * s, -s));
    }
}

bool whole(double v)
{
    return v == std::floor(v) && std::abs(v) < (1 << 24);
}

void draw_bitmap(const layer& into, const bitmap& b, const placement& at, const clip_picture& clip = {})
{
    const double left = at.gauge_x - at.bitmap_x;
    const double top = at.gauge_y - at.bitmap_y;
    if (std::fmod(at.clockwise_degrees, 360.0) == 0.0 && whole(left) && whole(top))
        copy_bitmap(into, b, static_cast<int>(left), static_cast<int>(top), clip);
    else
        draw_turned(into, b, at, clip);
}

void draw_static(const layer& into, const element& e)
{
    if (e.bitmaps.empty() || e.bitmaps[0] == nullptr)
        return;
    draw_bitmap(into, *e.bitmaps[0], {static_cast<double>(e.x()), static_cast<double>(e.y()), 0.0, 0.0});
}

void draw_icon(const layer& into, const element& e)
{
    if (e.bitmaps.empty())
        return;
    // The frame rule of the host's update check: rounded, clamped to the frames, not-a-number taken as frame 0.
    const double value = e.value[0];
    const auto last = static_cast<double>(e.bitmaps.size() - 1);
    const auto frame = std::isnan(value) ? 0u : static_cast<std::size_t>(std::clamp(std::round(value), 0.0, last));
    if (const bitmap* picture = e.bitmaps[frame])
        draw_bitmap(into, *picture, {static_cast<double>(e.x()), static_cast<double>(e.y()), 0.0, 0.0});
}

void draw_slider(const layer& into, const element& e)
{
    if (e.bitmaps.empty() || e.bitmaps[0] == nullptr)
        return;
    // The x axis's scale sits after its variable as the y axis's does.
    const double shift_x = e.value[0] * peek<double>(e.record, 92);
    const double shift_y = e.value[1] * peek<double>(e.record, 136);
    if (!std::isfinite(shift_x) || !std::isfinite(shift_y))
        return;
    draw_bitmap(into, *e.bitmaps[0], {e.x() + shift_x, e.y() + shift_y, 0.0, 0.0});
}

// The needle's direction for its value, clockwise from 12 o'clock, interpolated linearly in its table; nothing
// for a value that is not a number.
std::optional<double> needle_direction(const instance& gauge, const element& e)
{
    const std::byte* table = address(peek<std::uint32_t>(e.record, 112));
    const auto count = peek<std::int32_t>(e.record, 116);
    if (count <= 0 || count > 1024 || !gauge.owner().contains(table, count * NONLINEARITY_SIZE))
        throw host_failure("needle table", "needle " + hex(e.resource_id) + " has a table of " +
                                               std::to_string(count) + " entries that does not lie in the module");
    std::vector<double> values;
    std::vector<double> angles;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::byte* entry = table + i * NONLINEARITY_SIZE;
        const double dx = peek<std::int32_t>(entry, 0) - e.x();
        const double dy = peek<std::int32_t>(entry, 4) - e.y();
        double angle = std::atan2(dx, -dy) * 180.0 / std::numbers::pi;
        // Each entry lies clockwise after the one before it.
        if (!angles.empty()) {
            double turn = std::fmod(angle - angles.back(), 360.0);
            if (turn < 0.0)
                turn += 360.0;
            angle = angles.back() + turn;
        }
        values.push_back(peek<double>(entry, 8));
        angles.push_back(angle);
    }
    const double value = e.value[0];
    if (std::isnan(value))
        return std::nullopt;
    const bool rising = values.back() >= values.front();
    auto before = [&](double a, double b) { return rising ? a <= b : a >= b; };
    if (before(value, values.front()))
        return angles.front();
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        if (!before(value, values[i + 1]))
            continue;
        const double span = values[i + 1] - values[i];
        const double t = span == 0.0 ? 0.0 : (value - values[i]) / span;
        return angles[i] + t * (angles[i + 1] - angles[i]);
    }
    return angles.back();
}

void draw_needle(const layer& into, const instance& gauge, const element& e)
{
    if (e.bitmaps.empty() || e.bitmaps[0] == nullptr)
        return;
    const std::optional<double> direction = needle_direction(gauge, e);
    if (!direction)
        return;
    const double pivot_x = peek<std::int32_t>(e.record, 24);
    const double pivot_y = peek<std::int32_t>(e.record, 28);
    // Unturned, the bitmap points to 3 o'clock, which is 90 degrees clockwise from 12.
    draw_bitmap(into, *e.bitmaps[0],
                {static_cast<double>(e.x()), static_cast<double>(e.y()), pivot_x, pivot_y, *direction - 90.0});
}

void draw_sprite(const layer& into, const element& e)
{
    if (e.bitmaps.size() < 2 || e.bitmaps[0] == nullptr || e.bitmaps[1] == nullptr)
        return;
    const bitmap& texture = *e.bitmaps[0];
    const double shift_x = e.value[0] * peek<double>(e.record, 92);
    const double shift_y = e.value[1] * peek<double>(e.record, 132);
    const double counter_clockwise = e.value[2] * peek<double>(e.record, 172);
    if (!std::isfinite(shift_x) || !std::isfinite(shift_y) || !std::isfinite(counter_clockwise))
        return;
    // The texture's centre pixel sits on the pivot; the shift runs along the texture's own turned axes.
    const placement at{static_cast<double>(e.x() + peek<std::int32_t>(e.record, 24)),
                       static_cast<double>(e.y() + peek<std::int32_t>(e.record, 28)),
                       texture.width / 2 - shift_x, texture.height / 2 - shift_y, -counter_clockwise};
    draw_bitmap(into, texture, at, {e.bitmaps[1], e.x(), e.y()});
}

struct face {
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
};

std::vector<unsigned char> read_file(const std::string& path)
{
    std::FILE* file = std::fopen(host_file_path(path).c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path);
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        data.insert(data.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        throw std::runtime_error("cannot read " + path);
    return data;
}

const face& string_face()
{
    static std::unique_ptr<face> loaded;
    if (!loaded) {
        auto f = std::make_unique<face>();
        f->data = read_file(STRING_FACE_FILE);
        if (stbtt_InitFont(&f->info, f->data.data(), stbtt_GetFontOffsetForIndex(f->data.data(), 0)) == 0)
            throw std::runtime_error(std::string("not a TrueType face: ") + STRING_FACE_FILE);
        loaded = std::move(f);
    }
    return *loaded;
}

// A string's colour at each coverage of its glyphs, tinted.
using ink_colours = std::array<fixed_colour, 256>;

ink_colours string_ink(const layer& into, std::uint32_t colorref)
{
    const double red = (colorref & 0xFF) * into.tint;
    const double green = ((colorref >> 8) & 0xFF) * into.tint;
    const double blue = ((colorref >> 16) & 0xFF) * into.tint;
    ink_colours ink;
    for (std::size_t coverage = 0; coverage < ink.size(); ++coverage) {
        const double a = coverage / 255.0 * ONE;
        ink[coverage] = {rounded(red * a), rounded(green * a), rounded(blue * a), rounded(a)};
    }
    return ink;
}

void draw_string(const layer& into, const element& e)
{
    const int box_x = e.x();
    const int box_y = e.y();
    const int box_right = std::min(into.target.width, box_x + peek<std::int32_t>(e.record, 192));
    const int box_bottom = std::min(into.target.height, box_y + peek<std::int32_t>(e.record, 196));
    if (e.text.empty() || box_right <= box_x || box_bottom <= box_y)
        return;
    const ink_colours ink = string_ink(into, peek<std::uint32_t>(e.record, 208));

    const stbtt_fontinfo& font = string_face().info;
    const float scale = stbtt_ScaleForPixelHeight(&font, static_cast<float>((box_bottom - box_y) * STRING_FACE_HEIGHT));
    int ascent = 0;
    int descent = 0;
    int gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    const int baseline = box_y + static_cast<int>(std::lround(ascent * scale));
    double pen = box_x;
    for (std::size_t i = 0; i < e.text.size(); ++i) {
        // A space is narrow in DSEG; its blank digit '!' keeps the readout's cells where a display has them.
        auto glyph = [](char c) { return c == ' ' ? int{'!'} : int{static_cast<unsigned char>(c)}; };
        const int codepoint = glyph(e.text[i]);
        const double cell = std::floor(pen);
        int w = 0;
        int h = 0;
        int xoff = 0;
        int yoff = 0;
        unsigned char* coverage = stbtt_GetCodepointBitmapSubpixel(&font, scale, scale, static_cast<float>(pen - cell),
                                                                   0.0f, codepoint, &w, &h, &xoff, &yoff);
        for (int v = 0; v < h; ++v) {
            const int y = baseline + yoff + v;
            if (y < std::max(0, box_y) || y >= box_bottom)
                continue;
            for (int u = 0; u < w; ++u) {
                const int x = static_cast<int>(cell) + xoff + u;
                if (x < std::max(0, box_x) || x >= box_right)
                    continue;
                if (const unsigned char a = coverage[v * w + u]; a != 0)
                    blend(into.target, into.target.at(x, y), ink[a]);
            }
        }
        stbtt_FreeBitmap(coverage, nullptr);
        int advance = 0;
        int bearing = 0;
        stbtt_GetCodepointHMetrics(&font, codepoint, &advance, &bearing);
        pen += advance * scale;
        if (i + 1 < e.text.size())
            pen += scale * stbtt_GetCodepointKernAdvance(&font, codepoint, glyph(e.text[i + 1]));
    }
}

// Premultiplied to straight colour, in place.
void unpremultiply(picture& p)
{
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        std::uint8_t* pixel = &p.rgba[i];
        const unsigned alpha = pixel[3];
        if (alpha == 0 || alpha == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            pixel[c] = static_cast<std::uint8_t>(std::min(255u, (pixel[c] * 255u + alpha / 2) / alpha));
    }
}

void write_chunk(void* file, void* data, int size)
{
    std::fwrite(data, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(file));
}

}  // namespace

void render_into(picture& drawn, const instance& gauge, const render_options& options)
{
    const std::vector<element>& elements = gauge.elements();
    if (elements.empty() || elements[0].bitmaps.empty() || elements[0].bitmaps[0] == nullptr)
        throw host_failure("render", "the root element has no bitmap to give the gauge its size");
    const bitmap& root = *elements[0].bitmaps[0];
    const std::size_t size = static_cast<std::size_t>(root.width) * root.height * 4;
    drawn.width = root.width;
    drawn.height = root.height;
    drawn.rgba.assign(size, 0);
    canvas target{drawn.width, drawn.height, drawn.rgba.data()};
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const element& e = elements[i];
        if (e.hidden() || (options.include && !options.include(i, e)))
            continue;
        const std::uint32_t flags = e.image_flags();
        const double tint = options.night && (flags & IMAGE_USE_BRIGHT) == 0 ? NIGHT_DIMMING : 1.0;
        const layer into{target, tint, rounded(tint * ONE), (flags & IMAGE_USE_TRANSPARENCY) != 0};
        switch (e.type) {
        case ELEMENT_TYPE_STATIC_IMAGE: draw_static(into, e); break;
        case ELEMENT_TYPE_NEEDLE: draw_needle(into, gauge, e); break;
        case ELEMENT_TYPE_STRING: draw_string(into, e); break;
        case ELEMENT_TYPE_SLIDER: draw_slider(into, e); break;
        case ELEMENT_TYPE_ICON: draw_icon(into, e); break;
        case ELEMENT_TYPE_SPRITE: draw_sprite(into, e); break;
        default: break;
        }
    }
    if (target.translucent)
        unpremultiply(drawn);
}

picture render(const instance& gauge, const render_options& options)
{
    picture drawn;
    render_into(drawn, gauge, options);
    return options.scale > 1 ? upscale(drawn, options.scale) : drawn;
}

picture upscale(const picture& source, int factor)
{
    if (factor <= 1)
        return source;
    picture out{source.width * factor, source.height * factor, {}};
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            std::copy_n(source.at(x / factor, y / factor), 4, &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4]);
    return out;
}

void write_png(const std::string& path, const picture& image)
{
    std::FILE* file = std::fopen(host_file_path(path).c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);
    const int written = stbi_write_png_to_func(write_chunk, file, image.width, image.height, 4, image.rgba.data(),
                                               image.width * 4);
    const bool failed = written == 0 || std::ferror(file) != 0;
    if (std::fclose(file) != 0 || failed)
        throw std::runtime_error("cannot write " + path);
}

picture read_png(const std::string& path)
{
    const std::vector<unsigned char> data = read_file(path);
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width, &height, &channels, 4);
    if (pixels == nullptr)
        throw std::runtime_error("not a PNG picture: " + path);
    picture out{width, height, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)};
    stbi_image_free(pixels);
    return out;
}

}  // namespace gauge_host
