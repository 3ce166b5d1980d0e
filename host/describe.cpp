// gauge_host info: the header, the element chain, the mouse areas and the bitmap resources of a module.
#include <cstdio>
#include <sstream>

#include "gauge_host.h"

namespace gauge_host {

namespace {

// Prints a loaded module as text by reading fields at fixed byte offsets from its header, elements
// and mouse rectangles. describe walks the module's lists and builds the report; element_line,
// flag_names and rect_kind turn single records into words. The values go straight to snprintf, so
// each must match its pattern's conversion, and a std::string has to be passed as c_str().
std::string format(const char* pattern, auto... values)
{
    // Holds 255 characters and the terminator; snprintf cuts off anything longer. element_line
    // therefore formats its line in pieces and joins them in a std::string, which has no such
    // limit.
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Joins the names of the set bits with "|", for example "IMAGE_USE_ERASE|IMAGE_USE_BRIGHT". Bits
// without a name here are left out and flags of 0 give an empty string, which is why the caller
// prints the hex number as well.
std::string flag_names(std::uint32_t flags)
{
    std::string names;
    auto add = [&](std::uint32_t bit, const char* name) {
        if (flags & bit)
            names += names.empty() ? name : std::string("|") + name;
    };
    add(IMAGE_USE_TRANSPARENCY, "IMAGE_USE_TRANSPARENCY");
    add(IMAGE_USE_ERASE, "IMAGE_USE_ERASE");
    add(IMAGE_USE_BRIGHT, "IMAGE_USE_BRIGHT");
    add(IMAGE_HIDDEN, "IMAGE_HIDDEN");
    return names;
}

// Writes the fields common to all elements first, then those of the element's own type. The index
// counts from 0 and is printed from 1.
std::string element_line(std::size_t index, const std::byte* e)
{
    const auto type = peek<std::uint32_t>(e, 0);
    std::string line = format("  %2zu  %-12s id 0x%-6X at (%d, %d)", index + 1, element_kind_name(type),
                              peek<std::uint32_t>(e, 4), peek<std::int32_t>(e, 8), peek<std::int32_t>(e, 12));
    const int ofs_x = peek<std::int32_t>(e, 24);
    const int ofs_y = peek<std::int32_t>(e, 28);
    // The offset is printed only when at least one of its parts is not zero, which keeps the usual
    // line short.
    if (ofs_x != 0 || ofs_y != 0)
        line += format(" ofs (%d, %d)", ofs_x, ofs_y);
    const auto flags = peek<std::uint32_t>(e, 48);
    line += format(" flags 0x%X (%s)", flags, flag_names(flags).c_str());
    // Past the common part the layout depends on the type: offset 100 is read as a variable in a
    // sprite, while a slider has its second variable at 104. A new case needs the offsets of its
    // own structure.
    switch (type) {
    case ELEMENT_TYPE_NEEDLE:
        line += format(" var 0x%X table of %d", peek<std::uint32_t>(e, 60), peek<std::int32_t>(e, 116));
        break;
    case ELEMENT_TYPE_STRING:
        // The precision in %.32s stops the read after 32 characters, even if the font name has no
        // terminator by then.
        line += format(" var 0x%X box %dx%d font \"%.32s\" colour 0x%06X", peek<std::uint32_t>(e, 60),
                       peek<std::int32_t>(e, 192), peek<std::int32_t>(e, 196),
                       reinterpret_cast<const char*>(e + 248), peek<std::uint32_t>(e, 208));
        break;
    case ELEMENT_TYPE_SLIDER:
        line += format(" var x 0x%X y 0x%X scale y %.15g", peek<std::uint32_t>(e, 60), peek<std::uint32_t>(e, 104),
                       peek<double>(e, 136));
        break;
    case ELEMENT_TYPE_ICON:
        line += format(" var 0x%X frames %d", peek<std::uint32_t>(e, 60), peek<std::int32_t>(e, 112));
        break;
    case ELEMENT_TYPE_SPRITE:
        line += format(" vars 0x%X 0x%X 0x%X scales %.14g %.14g %.14g", peek<std::uint32_t>(e, 60),
                       peek<std::uint32_t>(e, 100), peek<std::uint32_t>(e, 140), peek<double>(e, 92),
                       peek<double>(e, 132), peek<double>(e, 172));
        break;
    // Other types are still listed, with the common fields alone.
    default:
        break;
    }
    return line;
}

const char* rect_kind(std::uint32_t type)
{
    switch (type) {
    case 0: return "end of list";
    case 1: return "parent";
    case 2: return "click area";
    case 3: return "end of parent";
    // A type outside 0 to 3 is named rather than refused, so a module with odd data can still be
    // described.
    default: return "unknown";
    }
}

}  // namespace

std::string describe(const module& m)
{
    std::ostringstream out;
    const std::byte* h = m.header();
    out << "module " << m.path() << "\n";
    out << format("gauge \"%s\", header version %u, size_x_mm %u, size_y_mm %u, %s\n", m.gauge_name().c_str(),
                  peek<std::uint32_t>(h, 0), peek<std::uint32_t>(h, 44), peek<std::uint32_t>(h, 48),
                  m.has_header_routines() ? "header routines" : "no header routines");
    const auto chain = m.chain();
    out << "elements (" << chain.size() << ", drawing order):\n";
    // The number shown for an element is its place in the drawing order.
    for (std::size_t i = 0; i < chain.size(); ++i)
        out << element_line(i, chain[i]) << "\n";
    out << "mouse rectangles:\n";
    for (const std::byte* r : m.mouse_rects()) {
        // The width of 13 fits "end of parent", the longest name rect_kind returns, so the boxes
        // line up. The field at offset 36 is only tested for zero; its value is not printed.
        out << format("  %-13s box (%d, %d, %d, %d) cursor %d flags 0x%08X%s\n", rect_kind(peek<std::uint32_t>(r, 0)),
                      peek<std::int32_t>(r, 4), peek<std::int32_t>(r, 8), peek<std::int32_t>(r, 12),
                      peek<std::int32_t>(r, 16), peek<std::int32_t>(r, 20), peek<std::uint32_t>(r, 28),
                      peek<std::uint32_t>(r, 36) ? " callback" : "");
    }
    out << "bitmap resources:\n";
    for (const resource_info& r : m.resources())
        out << format("  0x%-6X language 0x%04X %dx%d %d-bit\n", r.id, r.language, r.width, r.height, r.depth);
    return out.str();
}

}  // namespace gauge_host
