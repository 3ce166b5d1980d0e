// gauge_host info: the header, the element chain, the mouse areas and the bitmap resources of a module.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "element_kinds.h"
#include "gauge_host.h"

namespace gauge_host {

namespace {

namespace l = layout;

// An icon's frames looked at for bitmaps: more than any panel draws.
constexpr std::int32_t MAX_DESCRIBED_FRAMES = 1024;

// The result holds at most 255 characters, since snprintf cuts a longer text to fit and still ends
// it with a NUL. The values pass through C varargs, so each must match its conversion exactly, and
// a std::string has to go in as c_str().
std::string format(const char* pattern, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

struct flag_name {
    // This should be one single bit. flag_names tests for any overlap and then clears the whole
    // mask, so an entry of two bits would be named when just one of them is set.
    std::uint32_t bit;
    const char* name;
};

constexpr flag_name IMAGE_FLAG_NAMES[] = {
    {IMAGE_USE_TRANSPARENCY, "IMAGE_USE_TRANSPARENCY"},
    {IMAGE_USE_ERASE, "IMAGE_USE_ERASE"},
    {IMAGE_USE_BRIGHT, "IMAGE_USE_BRIGHT"},
    {IMAGE_DRAW_OPTION_80, "IMAGE_DRAW_OPTION_80"},
    {IMAGE_DRAW_OPTION_4000, "IMAGE_DRAW_OPTION_4000"},
    {IMAGE_HIDDEN, "IMAGE_HIDDEN"},
};

// The host's bit that rides along with the left button on some click areas; it changes nothing here.
constexpr std::uint32_t MOUSE_OPTION_200000 = 0x00200000;

constexpr flag_name MOUSE_FLAG_NAMES[] = {
    {MOUSE_LEFTSINGLE, "MOUSE_LEFTSINGLE"},
    {MOUSE_RIGHTSINGLE, "MOUSE_RIGHTSINGLE"},
    {MOUSE_MIDDLESINGLE, "MOUSE_MIDDLESINGLE"},
    {MOUSE_LEFTDRAG, "MOUSE_LEFTDRAG"},
    {MOUSE_LEFTRELEASE, "MOUSE_LEFTRELEASE"},
    {MOUSE_MOVE, "MOUSE_MOVE"},
    {MOUSE_OPTION_200000, "MOUSE_OPTION_200000"},
};

// Every set bit by its name; bits the host has no name for, together in hex.
std::string flag_names(std::uint32_t flags, std::span<const flag_name> names)
{
    // Names come out in table order, not in order of bit value, and no set bit is dropped. With
    // the image names, 0x45 gives "IMAGE_USE_TRANSPARENCY|IMAGE_USE_BRIGHT|0x40": 0x1 and 0x4 are
    // named and cleared from the remainder, and 0x40 stays over for the hex part. Flags of 0 give
    // an empty text.
    std::string text;
    std::uint32_t unnamed = flags;
    for (const flag_name& f : names) {
        if ((flags & f.bit) == 0)
            continue;
        text += text.empty() ? f.name : std::string("|") + f.name;
        unnamed &= ~f.bit;
    }
    if (unnamed != 0)
        text += (text.empty() ? "" : "|") + hex(unnamed);
    return text;
}

// The second argument is the byte offset of a MODULE_VAR inside the element's record. The offset
// of the id within that structure is added to it, so one function serves the variables of every
// kind.
std::uint32_t var_id(const std::byte* e, std::size_t var)
{
    return peek<std::uint32_t>(e, var + l::module_var::ID);
}

std::string element_line(std::size_t index, const std::byte* e)
{
    namespace h = l::element_header;
    const auto type = peek<std::uint32_t>(e, h::ELEMENT_TYPE);
    // The chain index counts from 0 and the printed number from 1. A type without a descriptor
    // still gets its line, with the name "unknown" and the header fields that all kinds share.
    std::string line = format("  %2zu  %-12s id 0x%-6X at (%d, %d)", index + 1, element_kind_name(type),
                              peek<std::uint32_t>(e, h::RESOURCE_ID), peek<std::int32_t>(e, h::POSITION + l::pixpoint::X),
                              peek<std::int32_t>(e, h::POSITION + l::pixpoint::Y));
    const int ofs_x = peek<std::int32_t>(e, h::OFS + l::pixpoint::X);
    const int ofs_y = peek<std::int32_t>(e, h::OFS + l::pixpoint::Y);
    if (ofs_x != 0 || ofs_y != 0)
        line += format(" ofs (%d, %d)", ofs_x, ofs_y);
    const auto flags = peek<std::uint32_t>(e, h::IMAGE_FLAGS);
    // The string from flag_names is a temporary that lives until the end of this statement, so its
    // c_str() stays valid throughout the call. Flags of 0 print empty brackets here, whereas
    // rect_line leaves the brackets out.
    line += format(" flags 0x%X (%s)", flags, flag_names(flags, IMAGE_FLAG_NAMES).c_str());
    // Only a type found in the table has a describe function to read the fields behind the header.
    // For any other type the layout past the header is unknown, so the line ends with the flags.
    if (const element_kind* kind = find_element_kind(type))
        line += kind->describe(e);
    return line;
}

const char* rect_kind(std::uint32_t type)
{
    switch (type) {
    case l::mouse_rect::END: return "end of list";
    case l::mouse_rect::PARENT: return "parent";
    case l::mouse_rect::CHILD: return "click area";
    case l::mouse_rect::END_PARENT: return "end of parent";
    // The type is read from the module's own data and can hold any number, so a value outside the
    // four cases must still give a printable text.
    default: return "unknown";
    }
}

std::string rect_line(const std::byte* r)
{
    namespace m = l::mouse_rect;
    const auto flags = peek<std::uint32_t>(r, m::MOUSE_FLAGS);
    std::string line = format("  %-13s box (%d, %d, %d, %d) cursor %d flags 0x%08X", rect_kind(peek<std::uint32_t>(r, m::RECT_TYPE)),
                              peek<std::int32_t>(r, m::BOX_X), peek<std::int32_t>(r, m::BOX_Y),
                              peek<std::int32_t>(r, m::BOX_WIDTH), peek<std::int32_t>(r, m::BOX_HEIGHT),
                              peek<std::int32_t>(r, m::CURSOR), flags);
    if (flags != 0)
        line += " (" + flag_names(flags, MOUSE_FLAG_NAMES) + ")";
    // Only the presence of a mouse function is told; the function is not called.
    if (peek<std::uint32_t>(r, m::MOUSE_FUNCTION) != 0)
        line += " callback";
    return line;
}

// The frames of an icon that have no bitmap: each frame k is bitmap id + k.
std::vector<std::uint32_t> frames_without_bitmaps(const module& m, const std::byte* e)
{
    std::vector<std::uint32_t> missing;
    const auto id = peek<std::uint32_t>(e, l::element_header::RESOURCE_ID);
    const auto frames = peek<std::int32_t>(e, l::icon::FRAME_COUNT);
    // The count comes unchecked from the record: zero or less gives an empty list, and the cap
    // bounds the lookups for a huge one. install_icon is stricter and refuses more than 256
    // frames. For id 0x100 with 4 frames and no bitmap 0x102, the result is {2}.
    for (std::int32_t k = 0; k < frames && k < MAX_DESCRIBED_FRAMES; ++k)
        if (m.find_bitmap(id + static_cast<std::uint32_t>(k)) == nullptr)
            missing.push_back(static_cast<std::uint32_t>(k));
    return missing;
}

// An icon whose frames all have bitmaps gives an empty text, so nothing appears under its element
// line.
std::string icon_frame_lines(const module& m, const std::byte* e)
{
    const auto id = peek<std::uint32_t>(e, l::element_header::RESOURCE_ID);
    std::string lines;
    for (std::uint32_t k : frames_without_bitmaps(m, e))
        lines += format("        frame %u has no bitmap (0x%X): the gauge fails if the icon ever shows it\n", k, id + k);
    return lines;
}

// Each entry of a needle's table: its value, its point and the direction the needle shows it at.
std::string needle_table_lines(const module& m, const std::byte* e)
{
    std::vector<needle_point> points;
    // A table that cannot be read becomes a remark under its needle instead of ending the
    // description, so the rest of the module is still listed.
    try {
        points = read_needle_table(m, e);
    } catch (const host_failure& failure) {
        return std::string("        (") + failure.what() + ")\n";
    }
    // The entries are read again for their raw points, which needle_point does not keep. No range
    // check is needed at this place, because read_needle_table has already thrown for a table that
    // does not lie in the module.
    const std::byte* table = address(peek<std::uint32_t>(e, l::needle::NONLINEARITY_TABLE));
    std::string lines;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::byte* entry = table + i * l::nonlinearity::SIZE;
        // The table's directions can be negative or run past 360, and fmod keeps the sign. Adding
        // 360 to a negative remainder brings the printed direction into one turn: -135 becomes
        // 225, and 405 becomes 45.
        double degrees = std::fmod(points[i].degrees, 360.0);
        degrees += degrees < 0.0 ? 360.0 : 0.0;
        lines += format("        value %-12.10g at (%d, %d), %.1f degrees clockwise from 12 o'clock", points[i].value,
                        peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::X),
                        peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::Y), degrees);
        // The difference uses the unwrapped directions, so it shows the real sweep. Entries at
        // -135, 0 and 135 print as 225.0, 0.0 and 135.0 degrees, with the later two 135.0 and
        // 270.0 on from the first.
        if (i > 0)
            lines += format(", %.1f on from the first", points[i].degrees - points[0].degrees);
        lines += "\n";
    }
    return lines;
}

}  // namespace

// A static image has no fields to show beyond the shared header. The function must exist all the
// same, because element_line calls describe without testing it for null.
std::string describe_static_image(const std::byte*)
{
    return {};
}

// Only the table's declared length is shown, taken as it stands in the record; describe checks and
// prints the entries through needle_table_lines.
std::string describe_needle(const std::byte* e)
{
    return format(" var 0x%X table of %d", var_id(e, l::needle::SOURCE_VAR),
                  peek<std::int32_t>(e, l::needle::NONLINEARITY_COUNT));
}

std::string describe_string(const std::byte* e)
{
    namespace s = l::string;
    // The font name is a field of fixed size that may fill its space without a NUL. The %.*s
    // precision stops the read at the field's end, and it must be passed as an int.
    return format(" var 0x%X box %dx%d font \"%.*s\" colour 0x%06X", var_id(e, s::SOURCE_VAR_0),
                  peek<std::int32_t>(e, s::BOX_SIZE + l::pixpoint::X), peek<std::int32_t>(e, s::BOX_SIZE + l::pixpoint::Y),
                  static_cast<int>(s::FONT_NAME_SIZE), reinterpret_cast<const char*>(e + s::FONT_NAME),
                  peek<std::uint32_t>(e, s::TEXT_COLOR));
}

std::string describe_slider(const std::byte* e)
{
    namespace s = l::slider;
    return format(" var x 0x%X y 0x%X scale y %.15g", var_id(e, s::SOURCE_VAR_X), var_id(e, s::SOURCE_VAR_Y),
                  peek<double>(e, s::SCALE_Y));
}

std::string describe_icon(const std::byte* e)
{
    return format(" var 0x%X frames %d", var_id(e, l::icon::SOURCE_VAR), peek<std::int32_t>(e, l::icon::FRAME_COUNT));
}

std::string describe_sprite(const std::byte* e)
{
    namespace s = l::sprite;
    return format(" vars 0x%X 0x%X 0x%X scales %.14g %.14g %.14g", var_id(e, s::SOURCE_VAR_X),
                  var_id(e, s::SOURCE_VAR_Y), var_id(e, s::SOURCE_VAR_ROTATION), peek<double>(e, s::SCALE_X),
                  peek<double>(e, s::SCALE_Y), peek<double>(e, s::SCALE_ROTATION));
}

// Each icon in the chain is looked at on its own, so two icons that share a resource id each
// report the same missing frames.
std::vector<std::string> icon_frames_without_bitmaps(const module& m)
{
    std::vector<std::string> found;
    for (const std::byte* e : m.chain()) {
        if (peek<std::uint32_t>(e, l::element_header::ELEMENT_TYPE) != ELEMENT_TYPE_ICON)
            continue;
        const auto id = peek<std::uint32_t>(e, l::element_header::RESOURCE_ID);
        for (std::uint32_t k : frames_without_bitmaps(m, e))
            found.push_back("icon " + hex(id) + " frame " + std::to_string(k) + " has no bitmap (" + hex(id + k) +
                            "): the gauge fails if the icon ever shows it");
    }
    return found;
}

// The text is built from the module's records and resources without creating an instance, so it
// shows what the records hold and no values computed by an element update.
std::string describe(const module& m)
{
    namespace g = l::gauge_header;
    std::ostringstream out;
    const std::byte* h = m.header();
    out << "module " << m.path() << "\n";
    out << format("gauge \"%s\", header version %u, size_x_mm %u, size_y_mm %u, %s\n", m.gauge_name().c_str(),
                  peek<std::uint32_t>(h, g::VERSION), peek<std::uint32_t>(h, g::SIZE_X_MM),
                  peek<std::uint32_t>(h, g::SIZE_Y_MM),
                  m.has_header_routines() ? "header routines" : "no header routines");
    // The chain is walked once and kept, so the count in the heading and the numbered lines below
    // it come from the same list.
    const auto chain = m.chain();
    out << "elements (" << chain.size() << ", drawing order):\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        out << element_line(i, chain[i]) << "\n";
        // Needles and icons get extra lines that need the module, for its address range or its
        // bitmaps. A kind's describe function receives the record alone, so these lines are added
        // at this point.
        const auto type = peek<std::uint32_t>(chain[i], l::element_header::ELEMENT_TYPE);
        if (type == ELEMENT_TYPE_NEEDLE)
            out << needle_table_lines(m, chain[i]);
        else if (type == ELEMENT_TYPE_ICON)
            out << icon_frame_lines(m, chain[i]);
    }
    out << "mouse rectangles:\n";
    // The list includes its end record, so a complete list closes with an "end of list" line.
    for (const std::byte* r : m.mouse_rects())
        out << rect_line(r) << "\n";
    out << "bitmap resources:\n";
    for (const resource_info& r : m.resources())
        out << format("  0x%-6X language 0x%04X %dx%d %d-bit\n", r.id, r.language, r.width, r.height, r.depth);
    return out.str();
}

}  // namespace gauge_host
