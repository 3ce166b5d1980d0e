// The drawing rule of each element kind, and the composition of an instance's chain, bottom layer first.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "bands.h"
#include "element_kinds.h"
#include "image_files.h"
#include "raster.h"
#include "render.h"

namespace gauge_host {

namespace {

namespace l = layout;

// The string elements' stand-in face: digits are this fraction of the text box's height.
constexpr double STRING_FACE_HEIGHT = 0.62;

// Unturned, a needle's bitmap points to 3 o'clock, which is this many degrees clockwise from 12.
constexpr double NEEDLE_BITMAP_DIRECTION = 90.0;

// The last two zeros put the pivot at the bitmap's own origin, and the turn is left at its
// default, so the picture lands unturned at the element's x and y.
placement at_position(const element& e)
{
    return {static_cast<double>(e.x()), static_cast<double>(e.y()), 0.0, 0.0};
}

// A string's colour at each coverage of its glyphs, tinted.
using ink_colours = std::array<fixed_colour, 256>;

// Works out the 256 possible inks once per string, so drawing a pixel is one table lookup. Colours
// come out premultiplied in fixed point: at tint 1, coverage 51 gives an alpha of 0.2 * ONE, and a
// red of 200 becomes 40 * ONE. The tint darkens the colour but leaves the alpha alone, so a dimmed
// string covers as much as a bright one.
ink_colours string_ink(const layer& into, std::uint32_t colorref)
{
    // A COLORREF holds red in its lowest byte: 0x0000FF is pure red, 0xFF0000 pure blue.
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

// An element's first bitmap, the one a static image, needle or slider shows; nullptr before the chain is installed.
const bitmap* base_bitmap(const element& e)
{
    return e.bitmaps.empty() ? nullptr : e.bitmaps[0];
}

void draw_static_image(const layer& into, const element& e)
{
    if (const bitmap* picture = base_bitmap(e))
        draw_bitmap(into, *picture, at_position(e));
}

void draw_icon(const layer& into, const element& e)
{
    if (e.bitmaps.empty())
        return;
    // A frame can lack its bitmap; the icon is then left out.
    if (const bitmap* picture = e.bitmaps[e.icon_frame()])
        draw_bitmap(into, *picture, at_position(e));
}

void draw_slider(const layer& into, const element& e)
{
    const bitmap* picture = base_bitmap(e);
    if (picture == nullptr)
        return;
    const gauge_point shift = e.slider_shift();
    // A NaN or infinite shift gives no position to draw at, so the slider is left out of this
    // picture.
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y))
        return;
    draw_bitmap(into, *picture, {e.x() + shift.x, e.y() + shift.y, 0.0, 0.0});
}

void draw_needle(const layer& into, const element& e)
{
    const bitmap* picture = base_bitmap(e);
    if (picture == nullptr)
        return;
    // Without a direction the needle is not drawn at all, rather than shown at some default angle.
    const std::optional<double> direction = e.needle_angle();
    if (!direction)
        return;
    // Here the header's point is the pivot within the needle's bitmap, and it is placed on the
    // element's x and y. A sprite adds the same two fields to its position instead.
    const double pivot_x = peek<std::int32_t>(e.record, l::element_header::OFS + l::pixpoint::X);
    const double pivot_y = peek<std::int32_t>(e.record, l::element_header::OFS + l::pixpoint::Y);
    draw_bitmap(into, *picture,
                {static_cast<double>(e.x()), static_cast<double>(e.y()), pivot_x, pivot_y,
                 *direction - NEEDLE_BITMAP_DIRECTION});
}

void draw_sprite(const layer& into, const element& e)
{
    // A sprite needs both bitmaps: the first is the texture that moves and turns, the second is
    // handed to draw_bitmap with the element's own x and y, untouched by pivot, shift or rotation.
    if (e.bitmaps.size() < 2 || e.bitmaps[0] == nullptr || e.bitmaps[1] == nullptr)
        return;
    const bitmap& texture = *e.bitmaps[0];
    // The shift is subtracted from the texture's centre to give the pivot inside it. With a
    // texture 64 wide and a shift of 10, texture column 22 sits on the pivot, so the centre lies
    // 10 pixels further along the turned x axis.
    const gauge_point shift = e.sprite_shift();
    // The placement's angle runs clockwise, so this one is negated when it is passed on.
    const double counter_clockwise = e.sprite_rotation();
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y) || !std::isfinite(counter_clockwise))
        return;
    // The texture's centre pixel sits on the pivot; the shift runs along the texture's own turned axes.
    const placement at{static_cast<double>(e.x() + peek<std::int32_t>(e.record, l::element_header::OFS + l::pixpoint::X)),
                       static_cast<double>(e.y() + peek<std::int32_t>(e.record, l::element_header::OFS + l::pixpoint::Y)),
                       texture.width / 2 - shift.x, texture.height / 2 - shift.y, -counter_clockwise};
    draw_bitmap(into, texture, at, {e.bitmaps[1], e.x(), e.y()});
}

void draw_string(const layer& into, const element& e)
{
    // On a larger canvas the text is set at the box's canvas height, in one pass.
    const gauge_box text_box = e.text_box();
    const canvas& target = into.target;
    // Only the corner of this box is used. The far edges are mapped from their own gauge
    // coordinates below and cut to the canvas there, so the loops need no further check on the
    // right and bottom.
    const gauge_box box{target.edge_x(text_box.x), target.edge_y(text_box.y), 0, 0};
    const int box_right = std::min(target.width, target.edge_x(text_box.x + text_box.width));
    const int box_bottom = std::min(target.height, target.edge_y(text_box.y + text_box.height));
    if (e.text.empty() || box_right <= box.x || box_bottom <= box.y)
        return;
    const ink_colours ink = string_ink(into, peek<std::uint32_t>(e.record, l::string::TEXT_COLOR));

    const type_face& face = type_face::load(into.options.string_face);
    // A box 50 canvas pixels high gives a face height of 31.
    const float scale = face.scale_for_pixel_height(static_cast<float>((box_bottom - box.y) * STRING_FACE_HEIGHT));
    // The ascent is in face units, so it is scaled before it is added to the box's top; glyph rows
    // are then placed by their offset from this baseline.
    const int baseline = box.y + static_cast<int>(std::lround(face.ascent() * scale));
    // The pen keeps its fraction from glyph to glyph, so rounding does not add up along the text.
    // At 12.75 the glyph is rendered with a shift of 0.75 and placed from pixel 12.
    double pen = box.x;
    for (std::size_t i = 0; i < e.text.size(); ++i) {
        // A space is narrow in DSEG; its blank digit '!' keeps the readout's cells where a display has them.
        auto glyph = [](char c) { return c == ' ' ? int{'!'} : int{static_cast<unsigned char>(c)}; };
        const int codepoint = glyph(e.text[i]);
        const double cell = std::floor(pen);
        const type_face::glyph g = face.render(codepoint, scale, static_cast<float>(pen - cell));
        for (int v = 0; v < g.height; ++v) {
            const int y = baseline + g.y_offset + v;
            // The box may begin above the canvas, so the top limit is the lower of the two edges;
            // without it a row could be written before the canvas's memory.
            if (y < std::max(0, box.y) || y >= box_bottom)
                continue;
            for (int u = 0; u < g.width; ++u) {
                const int x = static_cast<int>(cell) + g.x_offset + u;
                if (x < std::max(0, box.x) || x >= box_right)
                    continue;
                if (const unsigned char a = g.at(u, v); a != 0)
                    blend(into.target, into.target.at(x, y), ink[a]);
            }
        }
        // Advance and kerning use the substituted character too, so a space moves the pen as far
        // as the '!' that stands for it.
        pen += face.advance(codepoint) * scale;
        if (i + 1 < e.text.size())
            pen += scale * face.kerning(codepoint, glyph(e.text[i + 1]));
    }
}

// The drawing rule of each element kind, by the kind's record type.
struct draw_rule {
    std::uint32_t type;
    void (*draw)(const layer&, const element&);
};

constexpr draw_rule DRAW_RULES[] = {
    {ELEMENT_TYPE_STATIC_IMAGE, draw_static_image},
    {ELEMENT_TYPE_NEEDLE,       draw_needle},
    {ELEMENT_TYPE_STRING,       draw_string},
    {ELEMENT_TYPE_SLIDER,       draw_slider},
    {ELEMENT_TYPE_ICON,         draw_icon},
    {ELEMENT_TYPE_SPRITE,       draw_sprite},
};

// A kind with no entry in the table draws nothing and raises no error.
void draw_element(const layer& into, const element& e)
{
    for (const draw_rule& rule : DRAW_RULES)
        if (rule.type == e.kind->type)
            return rule.draw(into, e);
}

// Every drawing needs this bitmap: its size is the gauge's own size, and it also carries the kept
// copies of the bottom layers.
const bitmap& root_bitmap(const instance& gauge)
{
    const std::vector<element>& elements = gauge.elements();
    const bitmap* root = elements.empty() ? nullptr : base_bitmap(elements[0]);
    if (root == nullptr)
        throw host_failure("render", "the root element has no bitmap to give the gauge its size");
    return *root;
}

// By night an element is dimmed unless its flags include IMAGE_USE_BRIGHT; by day the tint is 1
// for every element.
double element_tint(const element& e, const render_options& options)
{
    return options.night && (e.image_flags() & IMAGE_USE_BRIGHT) == 0 ? NIGHT_DIMMING : 1.0;
}

bool keyed(const element& e)
{
    return (e.image_flags() & IMAGE_USE_TRANSPARENCY) != 0;
}

// The canvas with the chain's bottom layers of plain pictures on it, from the copy kept for this size and these
// layers, or drawn now and kept; returns the index of the first element still to draw.
std::size_t draw_bottom_layers(canvas& target, picture& drawn, const instance& gauge, const render_options& options)
{
    // This first pass draws nothing. It collects what decides the look of the bottom layers:
    // bitmap, position, tint and keying, which together with the canvas size identify a kept copy.
    const std::vector<element>& elements = gauge.elements();
    std::vector<drawn_layers::layer> bottom;
    std::size_t next = 0;
    for (; next < elements.size(); ++next) {
        const element& e = elements[next];
        // Skipped elements do not end the run: a hidden needle between two static images leaves
        // both in the bottom layers.
        if (e.hidden() || (options.include && !options.include(next, e)))
            continue;
        // The first visible element of another kind ends the run, because static images above it
        // must be drawn over it.
        if (e.kind->type != ELEMENT_TYPE_STATIC_IMAGE)
            break;
        if (const bitmap* picture = base_bitmap(e))
            bottom.push_back({picture, e.x(), e.y(), rounded(element_tint(e, options) * ONE), keyed(e)});
    }
    const bitmap& root = root_bitmap(gauge);
    if (root.bottom_layers == nullptr)
        root.bottom_layers = std::make_shared<drawn_layers>();
    drawn_layers& kept = *root.bottom_layers;
    // The count serves as a clock: a copy stamped with it on each use shows which one has gone
    // unused longest.
    ++kept.uses;
    for (drawn_layers::canvas_copy& copy : kept.copies)
        if (copy.width == drawn.width && copy.height == drawn.height && copy.layers == bottom) {
            copy.used = kept.uses;
            const std::size_t row = static_cast<std::size_t>(drawn.width) * 4;
            in_bands(0, drawn.height, drawn.rgba.size() / 4, [&](int first, int end) {
                std::copy(copy.rgba.begin() + first * row, copy.rgba.begin() + end * row, drawn.rgba.begin() + first * row);
            });
            // The caller decides from these rows what to unpremultiply, so they have to come back
            // with the pixels, which were kept still premultiplied.
            target.translucent_top = copy.translucent_top;
            target.translucent_bottom = copy.translucent_bottom;
            return next;
        }
    // The picture may still hold the previous frame, as resizing to the same size clears nothing.
    std::fill(drawn.rgba.begin(), drawn.rgba.end(), 0);
    // This pass must skip the same elements as the first, so options.include has to answer alike
    // both times; otherwise the copy would be kept under layers it does not show.
    for (std::size_t i = 0; i < next; ++i) {
        const element& e = elements[i];
        if (e.hidden() || (options.include && !options.include(i, e)))
            continue;
        const double tint = element_tint(e, options);
        draw_element({target, tint, rounded(tint * ONE), keyed(e), options}, e);
    }
    if (kept.copies.size() >= drawn_layers::KEPT)
        kept.copies.erase(std::min_element(kept.copies.begin(), kept.copies.end(),
                                           [](const auto& a, const auto& b) { return a.used < b.used; }));
    // The pixels are copied, not moved, since the caller goes on to draw the remaining elements
    // into the same picture.
    kept.copies.push_back({drawn.width, drawn.height, std::move(bottom), drawn.rgba, target.translucent_top,
                           target.translucent_bottom, kept.uses});
    return next;
}

// The chain drawn onto a canvas of width x height pixels, the gauge's own size scaled to it.
void draw_chain(picture& drawn, const instance& gauge, int width, int height, const render_options& options)
{
    const std::vector<element>& elements = gauge.elements();
    const bitmap& root = root_bitmap(gauge);
    drawn.width = width;
    drawn.height = height;
    // Sized before the canvas is made, because the canvas holds a plain pointer to these bytes and
    // a resize may move them.
    drawn.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    canvas target{drawn.width, drawn.height, drawn.rgba.data()};
    if (width != root.width || height != root.height) {
        target.scale_x = static_cast<double>(width) / root.width;
        target.scale_y = static_cast<double>(height) / root.height;
    }
    for (std::size_t i = draw_bottom_layers(target, drawn, gauge, options); i < elements.size(); ++i) {
        const element& e = elements[i];
        if (e.hidden() || (options.include && !options.include(i, e)))
            continue;
        const double tint = element_tint(e, options);
        draw_element({target, tint, rounded(tint * ONE), keyed(e), options}, e);
    }
    // Drawing works on premultiplied colours; only the rows noted as translucent are converted
    // back, and an empty range skips the step.
    if (target.translucent_top < target.translucent_bottom)
        unpremultiply(drawn, target.translucent_top, target.translucent_bottom);
}

}  // namespace

// Passing the same picture again lets its memory be reused from frame to frame.
void render_into(picture& drawn, const instance& gauge, const render_options& options)
{
    const bitmap& root = root_bitmap(gauge);
    draw_chain(drawn, gauge, root.width, root.height, options);
}

void render_at_size(picture& drawn, const instance& gauge, int width, int height, const render_options& options)
{
    // Checked before anything is touched, so a refused size leaves the caller's picture as it was.
    if (width <= 0 || height <= 0 || width > RENDER_MAX_SIZE || height > RENDER_MAX_SIZE)
        throw std::invalid_argument("render_at_size: a size of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels");
    draw_chain(drawn, gauge, width, height, options);
}

picture render(const instance& gauge, const render_options& options)
{
    picture drawn;
    render_into(drawn, gauge, options);
    // This enlarges the finished pixels, whereas render_at_size scales each element as it is
    // drawn.
    return options.scale > 1 ? upscale(drawn, options.scale) : drawn;
}

}  // namespace gauge_host
