// Rendering: each element kind drawn by the panel system's rules, composed in chain order, bottom layer first.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
constexpr double ALPHA_TRACE = 1e-9;

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Premultiplied by alpha, so that bilinear sampling and composing need no special cases at transparent edges.
struct colour {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 0.0;
};

struct canvas {
    canvas(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
    int width;
    int height;
    std::vector<colour> pixels;

    void blend(int x, int y, const colour& c)
    {
        colour& d = pixels[static_cast<std::size_t>(y) * width + x];
        const double keep = 1.0 - c.a;
        d = {c.r + d.r * keep, c.g + d.g * keep, c.b + d.b * keep, c.a + d.a * keep};
    }
};

// How one element goes onto the canvas: its night tint and whether its pure black is transparent.
struct layer {
    canvas& target;
    double tint;
    bool keyed;

    void blend(int x, int y, colour c) const
    {
        c.r *= tint;
        c.g *= tint;
        c.b *= tint;
        target.blend(x, y, c);
    }
};

colour texel(const bitmap& b, int x, int y, bool keyed)
{
    if (x < 0 || y < 0 || x >= b.width || y >= b.height)
        return {};
    const std::uint32_t p = b.pixel(x, y);
    if (keyed && p == 0)
        return {};
    return {((p >> 16) & 0xFF) / 255.0, ((p >> 8) & 0xFF) / 255.0, (p & 0xFF) / 255.0, 1.0};
}

// Bilinear, with pixel centres at whole coordinates: at whole coordinates it returns the pixel itself.
colour sample(const bitmap& b, double u, double v, bool keyed)
{
    const double fu = std::floor(u);
    const double fv = std::floor(v);
    const int x = static_cast<int>(fu);
    const int y = static_cast<int>(fv);
    const double tu = u - fu;
    const double tv = v - fv;
    const colour c00 = texel(b, x, y, keyed);
    const colour c10 = texel(b, x + 1, y, keyed);
    const colour c01 = texel(b, x, y + 1, keyed);
    const colour c11 = texel(b, x + 1, y + 1, keyed);
    auto mix = [&](double colour::*channel) {
        return (c00.*channel * (1.0 - tu) + c10.*channel * tu) * (1.0 - tv) +
               (c01.*channel * (1.0 - tu) + c11.*channel * tu) * tv;
    };
    return {mix(&colour::r), mix(&colour::g), mix(&colour::b), mix(&colour::a)};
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

// A sprite shows only where its clip picture, placed at the element's position, is not black.
struct clip_picture {
    const bitmap* mask = nullptr;
    int x = 0;
    int y = 0;

    bool shows(int gauge_x, int gauge_y) const
    {
        if (mask == nullptr)
            return true;
        const int u = gauge_x - x;
        const int v = gauge_y - y;
        return u >= 0 && v >= 0 && u < mask->width && v < mask->height && mask->pixel(u, v) != 0;
    }
};

void draw_bitmap(const layer& into, const bitmap& b, const placement& at, const clip_picture& clip = {})
{
    const double radians = std::fmod(at.clockwise_degrees, 360.0) * std::numbers::pi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    // The gauge area the turned bitmap can touch, one pixel of bilinear reach included.
    double left = into.target.width;
    double top = into.target.height;
    double right = -1.0;
    double bottom = -1.0;
    for (double u : {-1.0, static_cast<double>(b.width)}) {
        for (double v : {-1.0, static_cast<double>(b.height)}) {
            const double du = u - at.bitmap_x;
            const double dv = v - at.bitmap_y;
            const double x = at.gauge_x + du * c - dv * s;
            const double y = at.gauge_y + du * s + dv * c;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    const int x0 = static_cast<int>(std::max(0.0, std::floor(left)));
    const int y0 = static_cast<int>(std::max(0.0, std::floor(top)));
    const int x1 = static_cast<int>(std::min(into.target.width - 1.0, std::ceil(right)));
    const int y1 = static_cast<int>(std::min(into.target.height - 1.0, std::ceil(bottom)));
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            if (!clip.shows(x, y))
                continue;
            const double dx = x - at.gauge_x;
            const double dy = y - at.gauge_y;
            const colour texture = sample(b, at.bitmap_x + dx * c + dy * s, at.bitmap_y - dx * s + dy * c, into.keyed);
            // Turned sampling leaves traces of a neighbour's weight where the bitmap is transparent.
            if (texture.a > ALPHA_TRACE)
                into.blend(x, y, texture);
        }
    }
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

void draw_string(const layer& into, const element& e)
{
    const int box_x = e.x();
    const int box_y = e.y();
    const int box_right = std::min(into.target.width, box_x + peek<std::int32_t>(e.record, 192));
    const int box_bottom = std::min(into.target.height, box_y + peek<std::int32_t>(e.record, 196));
    if (e.text.empty() || box_right <= box_x || box_bottom <= box_y)
        return;
    const auto colorref = peek<std::uint32_t>(e.record, 208);
    const double red = (colorref & 0xFF) / 255.0;
    const double green = ((colorref >> 8) & 0xFF) / 255.0;
    const double blue = ((colorref >> 16) & 0xFF) / 255.0;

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
                const double a = coverage[v * w + u] / 255.0;
                if (a > 0.0)
                    into.blend(x, y, {red * a, green * a, blue * a, a});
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

picture to_picture(const canvas& source)
{
    picture out{source.width, source.height, std::vector<std::uint8_t>(source.pixels.size() * 4)};
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
        const colour& c = source.pixels[i];
        const std::uint8_t alpha = byte(c.a);
        if (alpha == 0)
            continue;
        out.rgba[i * 4 + 0] = byte(c.r / c.a);
        out.rgba[i * 4 + 1] = byte(c.g / c.a);
        out.rgba[i * 4 + 2] = byte(c.b / c.a);
        out.rgba[i * 4 + 3] = alpha;
    }
    return out;
}

void write_chunk(void* file, void* data, int size)
{
    std::fwrite(data, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(file));
}

}  // namespace

picture render(const instance& gauge, const render_options& options)
{
    const std::vector<element>& elements = gauge.elements();
    if (elements.empty() || elements[0].bitmaps.empty() || elements[0].bitmaps[0] == nullptr)
        throw host_failure("render", "the root element has no bitmap to give the gauge its size");
    const bitmap& root = *elements[0].bitmaps[0];
    canvas target(root.width, root.height);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const element& e = elements[i];
        if (e.hidden() || (options.include && !options.include(i, e)))
            continue;
        const std::uint32_t flags = e.image_flags();
        const layer into{target, options.night && (flags & IMAGE_USE_BRIGHT) == 0 ? NIGHT_DIMMING : 1.0,
                         (flags & IMAGE_USE_TRANSPARENCY) != 0};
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
    picture drawn = to_picture(target);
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
