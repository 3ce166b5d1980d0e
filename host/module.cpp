// Loading a module, the checks of its linkage and records, and its bitmap resources.
#include <windows.h>

#include <cstdio>
#include <set>

#include "gauge_host.h"
#include "panel_services.h"

namespace gauge_host {

namespace {

constexpr std::uint32_t LINKAGE_MODULE_ID = 0x13;
constexpr std::uint32_t LINKAGE_VERSION = 0x0800;
constexpr std::uint32_t GAUGE_HEADER_VERSION = 800;
// The constructor expects this id in entry 0 of the module's ImportTable, and the address of the
// host's panels table is written beside it.
constexpr std::uint32_t PANELS_ENTRY_ID = 0x0F;
// find_bitmap asks for bitmaps in this language only, whereas resources lists those of every
// language.
constexpr std::uint16_t RESOURCE_LANGUAGE = 0x0409;
// Bounds the walk in mouse_rects. The end record counts too, so a list can hold at most 255
// rectangles before it.
constexpr std::size_t MAX_MOUSE_RECTS = 256;

// A module handle is the address where the image is mapped, so the PE headers can be read from it.
// The word at 0x3C gives the offset of the PE signature, 24 bytes of signature and file header
// follow, and at 56 in the optional header stands SizeOfImage.
std::size_t image_size(void* handle)
{
    const auto* base = static_cast<const std::byte*>(handle);
    const auto pe = peek<std::uint32_t>(base, 0x3C);
    return peek<std::uint32_t>(base, pe + 24 + 56);
}

// Decodes a bitmap resource, which starts at the info header without a file header, into rows from
// top to bottom with one 0x00RRGGBB word a pixel. On failure it returns false with the reason in
// problem, and out may already be partly filled.
bool decode_bitmap(const std::byte* data, std::size_t size, bitmap& out, std::string& problem)
{
    if (size < 40 || peek<std::uint32_t>(data, 0) != 40) {
        problem = "not a 40-byte BITMAPINFOHEADER";
        return false;
    }
    const auto width = peek<std::int32_t>(data, 4);
    const auto height = peek<std::int32_t>(data, 8);
    const auto depth = peek<std::uint16_t>(data, 14);
    const auto compression = peek<std::uint32_t>(data, 16);
    const auto colours_used = peek<std::uint32_t>(data, 32);
    // A negative height is valid and means that the rows are stored top to bottom. Limiting both
    // dimensions to 4096 also keeps the negation and the size products below within range.
    if (width <= 0 || height == 0 || width > 4096 || height > 4096 || height < -4096) {
        problem = "implausible size";
        return false;
    }
    if (compression != 0 || (depth != 8 && depth != 24)) {
        problem = "not an uncompressed 8- or 24-bit bitmap";
        return false;
    }
    const int rows = height < 0 ? -height : height;
    // A colour count of 0 means the full 256 entries for an 8-bit bitmap. A 24-bit bitmap is taken
    // to have no palette.
    const std::size_t palette_entries = depth == 8 ? (colours_used ? colours_used : 256) : 0;
    // Stored rows are padded to a multiple of 4 bytes. With 5 pixels at 24 bits, 15 bytes of
    // colour become a stride of 16.
    const std::size_t stride = (static_cast<std::size_t>(width) * depth / 8 + 3) & ~std::size_t{3};
    const std::size_t bits = 40 + palette_entries * 4;
    // The palette limit is tested first, because a huge colour count could make the sum in bits
    // wrap. Once both tests pass, each row and palette entry read below lies inside the resource.
    if (palette_entries > 256 || size < bits + stride * rows) {
        problem = "pixel data shorter than the header says";
        return false;
    }
    out.width = width;
    out.height = rows;
    out.depth = depth;
    out.pixels.assign(static_cast<std::size_t>(width) * rows, 0);
    for (int y = 0; y < rows; ++y) {
        // With a positive height the bottom row is stored first: of 3 rows, y = 0 reads stored row
        // 2.
        const int stored_row = height < 0 ? y : rows - 1 - y;
        const std::byte* row = data + bits + stride * stored_row;
        for (int x = 0; x < width; ++x) {
            // For 8-bit pixels this pointer is replaced by that of the palette entry before
            // anything is read through it. Both start with blue, green and red, so the packing
            // below serves either depth.
            const std::byte* bgr = row + x * 3;
            if (depth == 8) {
                const auto index = static_cast<std::size_t>(row[x]);
                // A palette may have fewer than 256 entries: with 16 of them, index 16 is refused,
                // as it would read pixel data as a colour.
                if (index >= palette_entries) {
                    problem = "palette index out of range";
                    return false;
                }
                bgr = data + 40 + index * 4;
            }
            // The bytes 0x10, 0x20, 0x30 in stored order give 0x302010.
            out.pixels[static_cast<std::size_t>(y) * width + x] =
                (std::to_integer<std::uint32_t>(bgr[2]) << 16) | (std::to_integer<std::uint32_t>(bgr[1]) << 8) |
                std::to_integer<std::uint32_t>(bgr[0]);
        }
    }
    return true;
}

// Called by Windows for each language of a bitmap. The list argument carries the address of the
// vector in module::resources. Returning TRUE keeps the enumeration going.
BOOL CALLBACK on_bitmap_language(HMODULE h, LPCSTR type, LPCSTR name, WORD language, LONG_PTR list)
{
    // Names given as strings are listed with id 0, which no element can name.
    const std::uint32_t id = IS_INTRESOURCE(name) ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name)) : 0;
    // The sizes stay 0 if the resource cannot be read or is shorter than an info header. The entry
    // is listed even so, and also when decode_bitmap would refuse the bitmap.
    resource_info info{id, language, 0, 0, 0};
    if (HRSRC found = FindResourceExA(h, type, name, language)) {
        const auto* data = static_cast<const std::byte*>(LockResource(LoadResource(h, found)));
        if (data != nullptr && SizeofResource(h, found) >= 40) {
            info.width = peek<std::int32_t>(data, 4);
            info.height = std::abs(peek<std::int32_t>(data, 8));
            info.depth = peek<std::uint16_t>(data, 14);
        }
    }
    reinterpret_cast<std::vector<resource_info>*>(list)->push_back(info);
    return TRUE;
}

// Passes the same list on to the enumeration of languages, so a bitmap present in two languages
// appears twice.
BOOL CALLBACK on_bitmap_name(HMODULE h, LPCSTR type, LPSTR name, LONG_PTR list)
{
    EnumResourceLanguagesA(h, type, name, on_bitmap_language, list);
    return TRUE;
}

}  // namespace

// Checks the module's records step by step, each pointer before it is followed, and calls
// ModuleInit last. The later methods read the records on the strength of these checks.
module::module(const std::string& path) : path_(path)
{
    handle_ = LoadLibraryA(host_file_path(path).c_str());
    if (handle_ == nullptr)
        throw host_failure("load", "not a loadable module (error " + std::to_string(GetLastError()) + ")");
    try {
        auto* hmodule = static_cast<HMODULE>(handle_);
        linkage_ = reinterpret_cast<std::byte*>(GetProcAddress(hmodule, "Linkage"));
        import_table_ = reinterpret_cast<std::byte*>(GetProcAddress(hmodule, "ImportTable"));
        if (linkage_ == nullptr || import_table_ == nullptr)
            throw host_failure("exports", "the module does not export Linkage and ImportTable");
        // These sizes cover all the fixed offsets read from the two tables below.
        if (!contains(linkage_, 32) || !contains(import_table_, 16))
            throw host_failure("exports", "Linkage or ImportTable lies outside the module");

        // Entries are 8 bytes, an id and an address, so a zero id at offset 8 means the table ends
        // after its one entry.
        if (peek<std::uint32_t>(import_table_, 0) != PANELS_ENTRY_ID || peek<std::uint32_t>(import_table_, 8) != 0)
            throw host_failure("import table", "entry 0 is not the PANELS entry or the table is not ended");
        // Must be done before ModuleInit, the first module routine called here, so that the module
        // finds the host's services in its table. Addresses in these records are 32 bits wide.
        poke<std::uint32_t>(import_table_, 4, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(panels_address())));

        if (peek<std::uint32_t>(linkage_, 0) != LINKAGE_MODULE_ID)
            throw host_failure("linkage", "ModuleID is " + hex(peek<std::uint32_t>(linkage_, 0)));
        if (peek<std::uint32_t>(linkage_, 20) != LINKAGE_VERSION)
            throw host_failure("linkage", "ModuleVersion is " + hex(peek<std::uint32_t>(linkage_, 20)));
        // The header pointer stands at offset 24, and the zero required at 28 ends the list after
        // it.
        header_ = address(peek<std::uint32_t>(linkage_, 24));
        if (!contains(header_, 196) || peek<std::uint32_t>(linkage_, 28) != 0)
            throw host_failure("linkage", "the gauge header list does not hold exactly one header of the module");
        for (std::size_t offset : {4u, 8u})
            if (!contains(address(peek<std::uint32_t>(linkage_, offset))))
                throw host_failure("linkage", "ModuleInit or ModuleDeinit lies outside the module");

        if (peek<std::uint32_t>(header_, 0) != GAUGE_HEADER_VERSION)
            throw host_failure("gauge header", "version is " + std::to_string(peek<std::uint32_t>(header_, 0)));
        const std::byte* name = address(peek<std::uint32_t>(header_, 4));
        if (!contains(name, 1))
            throw host_failure("gauge header", "gauge_name lies outside the module");
        const std::byte* elements_list = address(peek<std::uint32_t>(header_, 8));
        // The order counts: root reads through elements_list, so the list itself has to be checked
        // first.
        if (!contains(elements_list, 4) || !contains(root(), 60))
            throw host_failure("gauge header", "elements_list does not hold an element of the module");
        int routines = 0;
        // Offsets 12 to 36 are seven routine pointers. All or none must be filled, which lets
        // has_header_routines look at the first one alone.
        for (std::size_t offset = 12; offset <= 36; offset += 4) {
            const std::uint32_t routine = peek<std::uint32_t>(header_, offset);
            routines += routine != 0;
            if (routine != 0 && !contains(address(routine)))
                throw host_failure("gauge header", "a header routine lies outside the module");
        }
        if (routines != 0 && routines != 7)
            throw host_failure("gauge header", "fills " + std::to_string(routines) + " of the seven header routines");
        const std::uint32_t callback = peek<std::uint32_t>(header_, 84);
        if (callback != 0 && !contains(address(callback)))
            throw host_failure("gauge header", "gauge_callback lies outside the module");
        const std::uint32_t mouse = peek<std::uint32_t>(header_, 80);
        if (mouse != 0 && !contains(address(mouse), 44))
            throw host_failure("gauge header", "mouse_rect lies outside the module");

        // Both walks are made for their checks, and their results are dropped. A broken chain or
        // mouse list is thus reported before ModuleInit runs.
        chain();
        mouse_rects();
        checked_call("ModuleInit", address(peek<std::uint32_t>(linkage_, 4)), {});
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the library has
        // to be released here. ModuleDeinit is not called in that case.
        FreeLibrary(static_cast<HMODULE>(handle_));
        throw;
    }
}

// An exception leaving a destructor would end the program, so a host_failure from ModuleDeinit is
// only printed, and the library is still freed.
module::~module()
{
    try {
        checked_call("ModuleDeinit", address(peek<std::uint32_t>(linkage_, 8)), {});
    } catch (const host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", path_.c_str(), failure.what());
    }
    FreeLibrary(static_cast<HMODULE>(handle_));
}

// True if all size bytes from where on lie inside the mapped image. Null lies below the base and
// is refused.
bool module::contains(const void* where, std::size_t size) const
{
    const auto base = reinterpret_cast<std::uintptr_t>(handle_);
    const auto at = reinterpret_cast<std::uintptr_t>(where);
    const std::size_t extent = image_size(handle_);
    // Comparing with extent - size avoids adding to an address, which could wrap; the test of size
    // before it keeps that subtraction from wrapping. For an extent of 0x5000 and a size of 44,
    // the last offset accepted is 20436.
    return at >= base && size <= extent && at - base <= extent - size;
}

// Two steps: the header points to the elements list, and the list's first entry points to the root
// element. The list must have been checked before, and the result may still lie outside the
// module.
std::byte* module::root() const
{
    return address(peek<std::uint32_t>(address(peek<std::uint32_t>(header_, 8)), 0));
}

bool module::has_header_routines() const
{
    return peek<std::uint32_t>(header_, 12) != 0;
}

std::string module::gauge_name() const
{
    const char* name = reinterpret_cast<const char*>(address(peek<std::uint32_t>(header_, 4)));
    std::string text;
    // Each character is checked before it is read, so a name without a terminator stops at 64
    // characters or at the end of the module.
    for (std::size_t i = 0; i < 64 && contains(name + i) && name[i] != '\0'; ++i)
        text += name[i];
    return text;
}

// Collects the elements in drawing order and checks each on the way. If the root lists A and B,
// and A lists C, the result is root, A, C, B.
std::vector<std::byte*> module::chain() const
{
    std::vector<std::byte*> order;
    std::set<std::byte*> seen;
    // Depth first: an element is drawn before the elements it lists.
    auto walk = [&](auto&& self, std::byte* e) -> void {
        // The record's length depends on its type, so this smaller part is checked first to allow
        // reading the type; the full size follows below.
        if (!contains(e, 60))
            throw host_failure("element chain", "element " + hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(e))) + " lies outside the module");
        // Refuses loops, which would make the recursion endless, and also an element listed by two
        // parents.
        if (!seen.insert(e).second)
            throw host_failure("element chain", "an element occurs twice in the chain");
        const auto type = peek<std::uint32_t>(e, 0);
        const std::size_t size = element_record_size(type);
        if (size == 0)
            throw host_failure("element chain", "element type " + std::to_string(type) + " is not known");
        if (!contains(e, size))
            throw host_failure("element chain", "an element record runs past the module");
        if (!contains(address(peek<std::uint32_t>(e, 44)), 12))
            throw host_failure("element chain", "an element's failure list lies outside the module");
        order.push_back(e);
        std::byte* list = address(peek<std::uint32_t>(e, 40));
        if (list == nullptr)
            return;
        for (std::size_t i = 0;; ++i) {
            // Checked anew for each slot, so a list without its closing null ends in a failure at
            // the edge of the module instead of a read beyond it.
            if (!contains(list + 4 * i, 4))
                throw host_failure("element chain", "a next_element list is not NULL-terminated inside the module");
            std::byte* next = address(peek<std::uint32_t>(list, 4 * i));
            if (next == nullptr)
                break;
            self(self, next);
        }
    };
    // A lambda cannot name itself, so it is handed to itself as its first argument.
    walk(walk, root());
    return order;
}

// Returns the 44-byte records up to and including the end record of type 0, so a caller must
// expect that one as the last. A header without a mouse list gives an empty vector.
std::vector<std::byte*> module::mouse_rects() const
{
    std::vector<std::byte*> rects;
    std::byte* rect = address(peek<std::uint32_t>(header_, 80));
    if (rect == nullptr)
        return rects;
    for (std::size_t i = 0; i < MAX_MOUSE_RECTS; ++i, rect += 44) {
        if (!contains(rect, 44))
            throw host_failure("mouse rectangles", "the list runs past the module");
        rects.push_back(rect);
        const auto type = peek<std::uint32_t>(rect, 0);
        if (type == 0)
            return rects;
        if (type > 3)
            throw host_failure("mouse rectangles", "record type " + std::to_string(type) + " is not known");
        // A rectangle may have no function; only a nonzero address has to lie in the module.
        const std::uint32_t function = peek<std::uint32_t>(rect, 36);
        if (function != 0 && !contains(address(function)))
            throw host_failure("mouse rectangles", "a mouse function lies outside the module");
    }
    throw host_failure("mouse rectangles", "the list has no end record");
}

std::vector<resource_info> module::resources() const
{
    std::vector<resource_info> found;
    EnumResourceNamesA(static_cast<HMODULE>(handle_), reinterpret_cast<LPCSTR>(RT_BITMAP), on_bitmap_name,
                       reinterpret_cast<LONG_PTR>(&found));
    return found;
}

// Returns null if the module has no such bitmap, and throws if it has one that cannot be decoded.
// The result belongs to the module's cache, so the caller must not delete it.
const bitmap* module::find_bitmap(std::uint32_t id) const
{
    if (const auto cached = bitmaps_.find(id); cached != bitmaps_.end())
        return cached->second.get();
    auto* hmodule = static_cast<HMODULE>(handle_);
    HRSRC found = FindResourceExA(hmodule, reinterpret_cast<LPCSTR>(RT_BITMAP), MAKEINTRESOURCEA(id), RESOURCE_LANGUAGE);
    std::unique_ptr<bitmap> decoded;
    if (found != nullptr) {
        const auto* data = static_cast<const std::byte*>(LockResource(LoadResource(hmodule, found)));
        decoded = std::make_unique<bitmap>();
        decoded->id = id;
        std::string problem;
        if (data == nullptr || !decode_bitmap(data, SizeofResource(hmodule, found), *decoded, problem))
            throw host_failure("bitmap", "bitmap " + hex(id) + ": " + (data ? problem : "cannot be read"));
    }
    // A missing bitmap is cached as null, which saves searching for it again. A failed decoding
    // throws before this line, so the next call tries again.
    return (bitmaps_[id] = std::move(decoded)).get();
}

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Turns a Unix path into one for Windows calls: "/tmp/a.gau" becomes "Z:\tmp\a.gau", Z: being the
// drive where Wine by default shows the Unix root. A relative path only gets its slashes turned.
std::string host_file_path(const std::string& path)
{
    std::string converted = !path.empty() && path[0] == '/' ? "Z:" + path : path;
    for (char& c : converted)
        if (c == '/')
            c = '\\';
    return converted;
}

const char* element_kind_name(std::uint32_t type)
{
    switch (type) {
    case ELEMENT_TYPE_STATIC_IMAGE: return "static image";
    case ELEMENT_TYPE_NEEDLE: return "needle";
    case ELEMENT_TYPE_STRING: return "string";
    case ELEMENT_TYPE_SLIDER: return "slider";
    case ELEMENT_TYPE_ICON: return "icon";
    case ELEMENT_TYPE_SPRITE: return "sprite";
    default: return "unknown";
    }
}

// Gives the record size in bytes, or 0 for an unknown type, which chain reports as a failure. A
// new element type therefore needs a case here before a module using it can load.
std::size_t element_record_size(std::uint32_t type)
{
    switch (type) {
    case ELEMENT_TYPE_STATIC_IMAGE: return 96;
    case ELEMENT_TYPE_NEEDLE: return 236;
    case ELEMENT_TYPE_STRING: return 324;
    case ELEMENT_TYPE_SLIDER: return 192;
    case ELEMENT_TYPE_ICON: return 140;
    case ELEMENT_TYPE_SPRITE: return 352;
    default: return 0;
    }
}

}  // namespace gauge_host
