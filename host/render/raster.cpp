// The raster and its sampler: straight copies of unturned bitmaps and bilinear sampling of turned ones, on an
// 8-bit premultiplied canvas.
#include "raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>

#include "bands.h"

namespace gauge_host {

namespace {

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
}  // namespace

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
        target.mark_translucent(pixel);
}

namespace {

// A premultiplied 8-bit pixel (canvas bytes as a little-endian word) over one canvas pixel.
void compose_word(canvas& target, std::uint8_t* pixel, std::uint32_t word)
{
    const std::uint32_t alpha = word >> 24;
    if (alpha == 0)
        return;
    if (alpha == 255) {
        std::memcpy(pixel, &word, sizeof word);
        return;
    }
    const std::uint32_t keep = 255 - alpha;
    for (int c = 0; c < 4; ++c)
        pixel[c] = static_cast<std::uint8_t>(((word >> (8 * c)) & 0xFF) + (pixel[c] * keep + 127) / 255);
    if (pixel[3] != 255)
        target.mark_translucent(pixel);
}

}  // namespace


namespace {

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
// The canvas pixels a clip picture can show.
box reach(const clip_picture& clip, const canvas& target)
{
    const box all{0, 0, target.width, target.height};
    const bitmap* mask = clip.mask;
    if (mask == nullptr)
        return all;
    return intersection(all, {target.edge_x(clip.x), target.edge_y(clip.y), target.edge_x(clip.x + mask->width),
                              target.edge_y(clip.y + mask->height)});
}

// The clip picture from gauge pixel (gauge_x, gauge_y) on, which must lie within reach; nullptr when all shows.
const std::uint32_t* mask_from(const clip_picture& clip, int gauge_x, int gauge_y)
{
    if (clip.mask == nullptr)
        return nullptr;
    return &clip.mask->pixels[static_cast<std::size_t>(gauge_y - clip.y) * clip.mask->width + (gauge_x - clip.x)];
}

// On a larger canvas, the clip picture along canvas row y over the whole width of its reach, each canvas pixel
// taking the clip picture's pixel under it; nullptr when all shows. Canvas rows over one row of the clip picture
// share it: row_of says which row it was made for.
const std::uint32_t* scaled_mask(const clip_picture& clip, const canvas& target, const box& area, int y,
                                 std::vector<std::uint32_t>& row, int& row_of)
{
    if (clip.mask == nullptr)
        return nullptr;
    // Canvas pixels within reach lie right of (below) the picture's first edge: their gauge pixel is a truncation.
    const int gauge_y = static_cast<int>((y + 0.5) / target.scale_y);
    if (gauge_y == row_of)
        return row.data();
    row_of = gauge_y;
    const std::uint32_t* from = mask_from(clip, clip.x, gauge_y);
    row.resize(static_cast<std::size_t>(area.right - area.left));
    const double across = 1.0 / target.scale_x;
    for (int x = area.left; x < area.right; ++x)
        row[x - area.left] = from[static_cast<int>((x + 0.5) * across) - clip.x];
    return row.data();
}

// The first path. An unturned bitmap at a whole-pixel position: each of its pixels covers one gauge pixel or none,
// so a row is a straight copy of the shown pixels, four at a time, with no sampling and no blending (a bitmap
// pixel is opaque or, pure black under transparency, absent). Only the rows and columns inside both the canvas
// and the clip picture are visited.
void copy_bitmap(const layer& into, const bitmap& b, int left, int top, const clip_picture& clip)
{
    const box area = intersection(reach(clip, into.target), {left, top, left + b.width, top + b.height});
    if (area.empty())
        return;
    // Under transparency only the span of each row that holds a shown pixel is visited.
    const opacity_map* map = into.keyed ? &opacity_of(b) : nullptr;
    for (int y = area.top; y < area.bottom; ++y) {
        int from = area.left;
        int to = area.right;
        if (map != nullptr) {
            const opacity_map::span& shown = map->spans[y - top];
            from = std::max(from, left + shown.left);
            to = std::min(to, left + shown.right);
            if (from >= to)
                continue;
        }
        const std::uint32_t* source = &b.pixels[static_cast<std::size_t>(y - top) * b.width + (from - left)];
        copy_row(into.target.at(from, y), source, mask_from(clip, from, y), to - from, into.keyed, into.fixed_tint);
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

// The bilinear mean of four texels (above left, above right, below left, below right) at (u, v) in subpixels.
fixed_colour weigh(const std::array<std::uint32_t, 4>& texels, int u, int v)
{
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

// Bilinear at (u, v) in subpixels, with pixel centres at whole pixels: there it returns the pixel itself.
fixed_colour sample(const bitmap_view& t, int u, int v)
{
    const int x = u >> SUBPIXEL_BITS;
    const int y = v >> SUBPIXEL_BITS;
    if (x >= 0 && y >= 0 && x + 1 < t.width && y + 1 < t.height) {
        const std::uint32_t* above = t.pixels + static_cast<std::size_t>(y) * t.width + x;
        const std::uint32_t* below = above + t.width;
        if (t.keyed && (above[0] | above[1] | below[0] | below[1]) == 0)
            return {};
        return weigh({texel(above[0], t.keyed), texel(above[1], t.keyed), texel(below[0], t.keyed),
                      texel(below[1], t.keyed)},
                     u, v);
    }
    return weigh({texel(t, x, y), texel(t, x + 1, y), texel(t, x, y + 1), texel(t, x + 1, y + 1)}, u, v);
}

// The opacity map's blocks along a side of a bitmap `pixels` long: its footprints start from -1 to pixels - 1,
// each in block (start + 1) >> BLOCK_BITS.
int blocks_along(int pixels)
{
    return (pixels >> opacity_map::BLOCK_BITS) + 1;
}

// An unkeyed layer shows every pixel of its bitmap: every footprint reaches one.
opacity_map map_everything(const bitmap_view& t)
{
    opacity_map map;
    map.columns = blocks_along(t.width);
    map.rows = blocks_along(t.height);
    map.blocks.assign(static_cast<std::size_t>(map.columns) * map.rows, 1);
    map.left = 0;
    map.top = 0;
    map.right = t.width;
    map.bottom = t.height;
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
        if (const int x = u >> SUBPIXEL_BITS, y = v >> SUBPIXEL_BITS;
            x >= 0 && y >= 0 && x + 1 < source.width && y + 1 < source.height) {
            // Most samples fall between four shown pixels: their weights add up to a whole pixel, so the result
            // covers what lies below, the same bytes blend() would write without reading them.
            const std::uint32_t* above = source.pixels + static_cast<std::size_t>(y) * source.width + x;
            const std::uint32_t* below = above + source.width;
            const std::uint32_t t0 = above[0];
            const std::uint32_t t1 = above[1];
            const std::uint32_t t2 = below[0];
            const std::uint32_t t3 = below[1];
            if (!source.keyed || (t0 != 0 && t1 != 0 && t2 != 0 && t3 != 0)) {
                const std::uint32_t tu = u & (SUBPIXELS - 1);
                const std::uint32_t tv = v & (SUBPIXELS - 1);
                const std::uint32_t w0 = (SUBPIXELS - tu) * (SUBPIXELS - tv);
                const std::uint32_t w1 = tu * (SUBPIXELS - tv);
                const std::uint32_t w2 = (SUBPIXELS - tu) * tv;
                const std::uint32_t w3 = tu * tv;
                auto channel = [&](int shift) {
                    std::uint32_t c = w0 * ((t0 >> shift) & 0xFF) + w1 * ((t1 >> shift) & 0xFF) +
                                      w2 * ((t2 >> shift) & 0xFF) + w3 * ((t3 >> shift) & 0xFF);
                    if (tint != ONE)
                        c = tinted(c, tint);
                    return static_cast<std::uint8_t>((c + HALF) >> FRACTION_BITS);
                };
                std::uint8_t* to = pixel + 4 * i;
                to[0] = channel(16);
                to[1] = channel(8);
                to[2] = channel(0);
                to[3] = 255;
                continue;
            }
            // Where all four are transparent nothing shows; at the edges the four already read are weighed.
            if ((t0 | t1 | t2 | t3) == 0)
                continue;
            const fixed_colour colour = weigh({texel(t0, true), texel(t1, true), texel(t2, true), texel(t3, true)}, u, v);
            if (colour.a != 0)
                blend(into.target, pixel + 4 * i, tinted(colour, tint));
            continue;
        }
        const fixed_colour colour = sample(source, u, v);
        if (colour.a != 0)
            blend(into.target, pixel + 4 * i, tinted(colour, tint));
    }
}

// Rows [first, end) of the canvas drawn by draw(band, band_first, band_end) in bands side by side: each band
// marks its translucent rows on a canvas record of its own, and they are added to the canvas's when it is done.
template <typename rows_drawer>
void in_canvas_bands(canvas& target, int first, int end, std::size_t pixels, const rows_drawer& draw)
{
    const canvas before = target;
    std::mutex merging;
    in_bands(first, end, pixels, [&](int band_first, int band_end) {
        canvas band = before;
        draw(band, band_first, band_end);
        const std::lock_guard<std::mutex> held_merge(merging);
        target.translucent_top = std::min(target.translucent_top, band.translucent_top);
        target.translucent_bottom = std::max(target.translucent_bottom, band.translucent_bottom);
    });
}

// Bitmap points strictly inside these bounds reach an opaque pixel of the map.
struct reaching_bounds {
    double low_u;
    double high_u;
    double low_v;
    double high_v;
};

reaching_bounds reaching(const opacity_map& map)
{
    return {map.left - 1.0, static_cast<double>(map.right), map.top - 1.0, static_cast<double>(map.bottom)};
}

void draw_turned_rows(const layer& into, const bitmap_view& source, const opacity_map& map, const placement& at,
                      const clip_picture& clip, const box& area, double c, double s, int y_first, int y_end);

// The second path. Turned or at a fraction of a pixel: each gauge pixel samples the bitmap where its centre lands,
// inverse-mapped through the turn, bilinearly over the four bitmap pixels around that point, and is blended over
// what lies below by the coverage the sample found. The work is kept to where a sample can find an opaque pixel:
// the rows the opaque box reaches once turned, in each row the span whose samples fall inside that box, and in
// the span the blocks of the opacity map that hold one.
void draw_turned(const layer& into, const bitmap& b, const placement& at, const clip_picture& clip)
{
    const bitmap_view source{b.pixels.data(), b.width, b.height, into.keyed};
    opacity_map everything;
    if (!into.keyed)
        everything = map_everything(source);
    const opacity_map& map = into.keyed ? opacity_of(b) : everything;
    if (map.right <= map.left || map.bottom <= map.top)
        return;
    const reaching_bounds bounds = reaching(map);
    const double radians = std::fmod(at.clockwise_degrees, 360.0) * std::numbers::pi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    double top = std::numeric_limits<double>::max();
    double bottom = std::numeric_limits<double>::lowest();
    for (const double u : {bounds.low_u, bounds.high_u}) {
        for (const double v : {bounds.low_v, bounds.high_v}) {
            const double y = at.gauge_y + (u - at.bitmap_x) * s + (v - at.bitmap_y) * c;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // On a larger canvas each canvas pixel steps 1 / scale gauge pixels; every coordinate below is a gauge one
    // but the rows and columns visited, which are the canvas's (at scale 1 both are the same numbers).
    canvas& target = into.target;
    const box area = reach(clip, target);
    const int y_first = held(std::floor(target.canvas_y(top)), area.top, area.bottom);
    const int y_end = held(std::ceil(target.canvas_y(bottom)) + 1.0, area.top, area.bottom);
    const std::size_t samples = static_cast<std::size_t>(std::max(0, y_end - y_first)) * (area.right - area.left);
    in_canvas_bands(target, y_first, y_end, samples, [&](canvas& band, int band_first, int band_end) {
        const layer band_into{band, into.tint, into.fixed_tint, into.keyed, into.options};
        draw_turned_rows(band_into, source, map, at, clip, area, c, s, band_first, band_end);
    });
}

// Rows [y_first, y_end) of a turned bitmap's reach, as draw_turned has bounded them.
void draw_turned_rows(const layer& into, const bitmap_view& source, const opacity_map& map, const placement& at,
                      const clip_picture& clip, const box& area, double c, double s, int y_first, int y_end)
{
    const canvas& target = into.target;
    const double step = 1.0 / target.scale_x;
    const reaching_bounds bounds = reaching(map);
    std::vector<std::uint32_t> mask_row;
    int mask_row_of = -1;
    for (int y = y_first; y < y_end; ++y) {
        // Along the row, gauge point x shows bitmap point (u + dx c, v - dx s) with dx = x - gauge_x.
        const double dy = target.gauge_y(y) - at.gauge_y;
        const double u = at.bitmap_x + dy * s;
        const double v = at.bitmap_y + dy * c;
        double from = target.gauge_x(area.left) - at.gauge_x;
        double to = target.gauge_x(area.right - 1) - at.gauge_x;
        keep_between(from, to, u, c, bounds.low_u, bounds.high_u);
        keep_between(from, to, v, -s, bounds.low_v, bounds.high_v);
        if (from > to)
            continue;
        const int x0 = held(std::ceil(target.canvas_x(from + at.gauge_x)), area.left, area.right);
        const int x_end = held(std::floor(target.canvas_x(to + at.gauge_x)) + 1.0, area.left, area.right);
        if (x0 >= x_end)
            continue;
        const double dx = target.gauge_x(x0) - at.gauge_x;
        const std::uint32_t* mask = nullptr;
        if (!target.scaled())
            mask = mask_from(clip, x0, y);
        else if (const std::uint32_t* row = scaled_mask(clip, target, area, y, mask_row, mask_row_of))
            mask = row + (x0 - area.left);
        draw_run(into, target.at(x0, y), x_end - x0, mask, source, map, stepping(u + dx * c, c * step),
                 stepping(v - dx * s, -s * step));
    }
}

bool whole(double v)
{
    return v == std::floor(v) && std::abs(v) < (1 << 24);
}

// Where the centre of gauge pixel `gauge` falls on the canvas: the canvas pixel holding it, and how far into that
// pixel, in 1/256.
struct canvas_place {
    int pixel;
    int phase;
};

canvas_place place_of(int gauge, double scale)
{
    const double at = (gauge + 0.5) * scale;  // in canvas edges: pixel X spans [X, X + 1)
    const double pixel = std::floor(at);
    const int phase = std::min(SUBPIXELS - 1, static_cast<int>((at - pixel) * SUBPIXELS + 0.5));
    return {static_cast<int>(pixel), phase};
}

// The bitmap sampled at the canvas's scale with its first pixel centre at the phase given, by the bilinear rule of
// the second path. It covers the canvas pixels whose centres lie on the bitmap, and no others: samples near its
// edges take the edge pixels, so that a bitmap made larger keeps its edges where they were, sharp.
scaled_copy sample_copy(const bitmap& b, const layer& into, const canvas_place& across, const canvas_place& down)
{
    const canvas& target = into.target;
    scaled_copy copy;
    copy.scale_x = target.scale_x;
    copy.scale_y = target.scale_y;
    copy.phase_x = across.phase;
    copy.phase_y = down.phase;
    copy.keyed = into.keyed;
    copy.tint = into.fixed_tint;
    // Canvas pixel (across.pixel + i) has its centre (i + 0.5 - phase / 256) / scale bitmap pixels from the
    // bitmap's first centre; the bitmap spans -0.5 to width - 0.5.
    const double first_x = static_cast<double>(across.phase) / SUBPIXELS;
    const double first_y = static_cast<double>(down.phase) / SUBPIXELS;
    copy.left = static_cast<int>(std::ceil(first_x - 0.5 * target.scale_x - 0.5));
    copy.top = static_cast<int>(std::ceil(first_y - 0.5 * target.scale_y - 0.5));
    const int right = static_cast<int>(std::ceil(first_x + (b.width - 0.5) * target.scale_x - 0.5));
    const int bottom = static_cast<int>(std::ceil(first_y + (b.height - 0.5) * target.scale_y - 0.5));
    copy.width = std::max(0, right - copy.left);
    copy.height = std::max(0, bottom - copy.top);
    copy.pixels.assign(static_cast<std::size_t>(copy.width) * copy.height, 0);
    copy.row_runs.assign(copy.height + 1, 0);
    const bitmap_view source{b.pixels.data(), b.width, b.height, into.keyed};
    auto subpixel = [](double at, int size) {
        return std::clamp(static_cast<int>(std::floor(at * SUBPIXELS + 0.5)), 0, (size - 1) * SUBPIXELS);
    };
    for (int j = 0; j < copy.height; ++j) {
        const int v = subpixel((copy.top + j + 0.5 - first_y) / target.scale_y, b.height);
        std::uint32_t* row = &copy.pixels[static_cast<std::size_t>(j) * copy.width];
        for (int i = 0; i < copy.width; ++i) {
            const int u = subpixel((copy.left + i + 0.5 - first_x) / target.scale_x, b.width);
            const fixed_colour c = tinted(sample(source, u, v), into.fixed_tint);
            auto byte = [](std::uint32_t value) { return std::min<std::uint32_t>(255, (value + HALF) >> FRACTION_BITS); };
            if (c.a != 0)
                row[i] = byte(c.r) | byte(c.g) << 8 | byte(c.b) << 16 | byte(c.a * 255) << 24;
        }
        for (int i = 0; i < copy.width;) {
            const std::uint32_t alpha = row[i] >> 24;
            int end = i + 1;
            while (end < copy.width && ((row[end] >> 24) == 255) == (alpha == 255) && (row[end] >> 24 != 0) == (alpha != 0))
                ++end;
            if (alpha != 0)
                copy.runs.push_back({i, end - i, alpha == 255});
            i = end;
        }
        copy.row_runs[j + 1] = copy.runs.size();
    }
    return copy;
}

// The copy of the bitmap for this canvas's scale, phase, key and tint: kept, or sampled now and kept.
const scaled_copy& scaled_copy_of(const bitmap& b, const layer& into, const canvas_place& across,
                                  const canvas_place& down)
{
    if (b.scaled == nullptr)
        b.scaled = std::make_shared<scaled_copies>();
    scaled_copies& kept = *b.scaled;
    ++kept.uses;
    const canvas& target = into.target;
    for (scaled_copy& copy : kept.copies)
        if (copy.scale_x == target.scale_x && copy.scale_y == target.scale_y && copy.phase_x == across.phase &&
            copy.phase_y == down.phase && copy.keyed == into.keyed && copy.tint == into.fixed_tint) {
            copy.used = kept.uses;
            return copy;
        }
    if (kept.copies.size() >= scaled_copies::KEPT)
        kept.copies.erase(std::min_element(kept.copies.begin(), kept.copies.end(),
                                           [](const auto& a, const auto& b) { return a.used < b.used; }));
    kept.copies.push_back(sample_copy(b, into, across, down));
    kept.copies.back().used = kept.uses;
    return kept.copies.back();
}

// An unturned bitmap at a whole gauge pixel on a larger canvas: its copy sampled at that scale goes on, opaque
// runs copied straight as in the first path, the edges' partly covered pixels composed over what lies below.
void copy_scaled(const layer& into, const bitmap& b, int left, int top)
{
    canvas& target = into.target;
    const canvas_place across = place_of(left, target.scale_x);
    const canvas_place down = place_of(top, target.scale_y);
    const scaled_copy& copy = scaled_copy_of(b, into, across, down);
    const int x_origin = across.pixel + copy.left;
    const int y_origin = down.pixel + copy.top;
    const int y_from = std::max(0, y_origin);
    const int y_to = std::min(target.height, y_origin + copy.height);
    const std::size_t pixels = static_cast<std::size_t>(std::max(0, y_to - y_from)) * copy.width;
    in_canvas_bands(target, y_from, y_to, pixels, [&](canvas& band, int first, int end) {
        for (int y = first; y < end; ++y) {
            const int j = y - y_origin;
            const std::uint32_t* row = &copy.pixels[static_cast<std::size_t>(j) * copy.width];
            for (std::size_t r = copy.row_runs[j]; r < copy.row_runs[j + 1]; ++r) {
                const scaled_copy::run& run = copy.runs[r];
                const int from = std::max(0, x_origin + run.start);
                const int to = std::min(band.width, x_origin + run.start + run.count);
                if (from >= to)
                    continue;
                std::uint8_t* pixel = band.at(from, y);
                const std::uint32_t* source = row + (from - x_origin);
                if (run.opaque) {
                    std::memcpy(pixel, source, static_cast<std::size_t>(to - from) * 4);
                    continue;
                }
                for (int i = 0; i < to - from; ++i)
                    compose_word(band, pixel + 4 * i, source[i]);
            }
        }
    });
}

}  // namespace

const opacity_map& opacity_of(const bitmap& b)
{
    if (b.opacity == nullptr)
        b.opacity = map_opacity(b);
    return *b.opacity;
}

std::shared_ptr<const opacity_map> map_opacity(const bitmap& b)
{
    auto map = std::make_shared<opacity_map>();
    map->columns = blocks_along(b.width);
    map->rows = blocks_along(b.height);
    map->blocks.assign(static_cast<std::size_t>(map->columns) * map->rows, 0);
    map->left = b.width;
    map->top = b.height;
    map->spans.assign(b.height, {});
    for (int y = 0; y < b.height; ++y) {
        const std::uint32_t* row = b.pixels.data() + static_cast<std::size_t>(y) * b.width;
        opacity_map::span& shown = map->spans[y];
        for (int x = 0; x < b.width; ++x)
            if (row[x] != 0) {
                shown.left = shown.left < shown.right ? shown.left : x;
                shown.right = x + 1;
            }
        for (int x = 0; x < b.width; x += 4) {
            const int end = std::min(x + 4, b.width);
            // Needles and cards are mostly transparent: most runs of four pixels hold nothing.
            if (end == x + 4 && (row[x] | row[x + 1] | row[x + 2] | row[x + 3]) == 0)
                continue;
            for (int i = x; i < end; ++i)
                if (row[i] != 0)
                    map->mark(i, y);
        }
    }
    if (map->right <= map->left)
        map->left = map->top = map->right = map->bottom = 0;
    return map;
}

void draw_bitmap(const layer& into, const bitmap& b, const placement& at, const clip_picture& clip)
{
    const double left = at.gauge_x - at.bitmap_x;
    const double top = at.gauge_y - at.bitmap_y;
    const bool unturned = std::fmod(at.clockwise_degrees, 360.0) == 0.0 && whole(left) && whole(top);
    if (unturned && !into.target.scaled())
        copy_bitmap(into, b, static_cast<int>(left), static_cast<int>(top), clip);
    else if (unturned && clip.mask == nullptr)
        copy_scaled(into, b, static_cast<int>(left), static_cast<int>(top));
    else
        draw_turned(into, b, at, clip);
}

void unpremultiply(picture& p)
{
    unpremultiply(p, 0, p.height);
}

void unpremultiply(picture& p, int top, int bottom)
{
    const std::size_t row = static_cast<std::size_t>(p.width) * 4;
    in_bands(top, bottom, static_cast<std::size_t>(std::max(0, bottom - top)) * p.width, [&](int first, int end) {
        for (std::size_t i = first * row; i < end * row; i += 4) {
            std::uint8_t* pixel = &p.rgba[i];
            const unsigned alpha = pixel[3];
            if (alpha == 0 || alpha == 255)
                continue;
            for (int c = 0; c < 3; ++c)
                pixel[c] = static_cast<std::uint8_t>(std::min(255u, (pixel[c] * 255u + alpha / 2) / alpha));
        }
    });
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

picture crop(const picture& source, int x, int y, int width, int height)
{
    const int left = std::clamp(x, 0, source.width);
    const int top = std::clamp(y, 0, source.height);
    const int right = std::clamp(x + std::max(width, 0), left, source.width);
    const int bottom = std::clamp(y + std::max(height, 0), top, source.height);
    picture out{right - left, bottom - top, {}};
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int row = 0; out.width > 0 && row < out.height; ++row)
        std::copy_n(source.at(left, top + row), static_cast<std::size_t>(out.width) * 4,
                    &out.rgba[static_cast<std::size_t>(row) * out.width * 4]);
    return out;
}

}  // namespace gauge_host
