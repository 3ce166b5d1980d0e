// Loading a module, the checks of its linkage and records, and its bitmap resources.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <set>

#include "gauge_host.h"
#include "host_internal.h"

namespace gauge_host {

namespace {

namespace l = layout;

constexpr std::uint16_t RESOURCE_LANGUAGE = 0x0409;
// The limit counts the end record too, so a list may hold 255 records before its end.
constexpr std::size_t MAX_MOUSE_RECTS = 256;
constexpr std::size_t MAX_GAUGE_NAME = 64;
// The limit keeps the size arithmetic far from overflow even in 32 bits: 4096 rows of 4096 pixels
// at three bytes each come to 50331648 bytes.
constexpr int MAX_BITMAP_SIDE = 4096;

// The loaded image's extent, from its PE headers.
std::size_t image_size(void* handle)
{
    const auto* base = static_cast<const std::byte*>(handle);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfImage;
}

// Turns the resource into rows from the top down with one 0x00RRGGBB word per pixel. On false,
// problem holds the reason and out may be partly filled, so the caller must drop it.
bool decode_bitmap(const std::byte* data, std::size_t size, bitmap& out, std::string& problem)
{
    BITMAPINFOHEADER info;
    // The size is tested first, so the header field is not read from data too short to hold it.
    if (size < sizeof info || peek<std::uint32_t>(data, offsetof(BITMAPINFOHEADER, biSize)) != sizeof info) {
        problem = "not a 40-byte BITMAPINFOHEADER";
        return false;
    }
    std::memcpy(&info, data, sizeof info);
    const std::int32_t width = info.biWidth;
    const std::int32_t height = info.biHeight;
    const int depth = info.biBitCount;
    // The lower bound on a negative height also matters for the negation below, since the lowest
    // 32-bit integer has no positive counterpart.
    if (width <= 0 || height == 0 || width > MAX_BITMAP_SIDE || height > MAX_BITMAP_SIDE || height < -MAX_BITMAP_SIDE) {
        problem = "implausible size";
        return false;
    }
    if (info.biCompression != BI_RGB || (depth != 8 && depth != 24)) {
        problem = "not an uncompressed 8- or 24-bit bitmap";
        return false;
    }
    constexpr std::size_t PALETTE_ENTRY = sizeof(RGBQUAD);
    const int rows = height < 0 ? -height : height;
    // A colour count of zero in an 8-bit bitmap means the full 256 entries. A 24-bit bitmap is
    // taken to have no palette, so its pixels start right after the header.
    const std::size_t palette_entries = depth == 8 ? (info.biClrUsed ? info.biClrUsed : 256) : 0;
    // Stored rows are padded to a multiple of four bytes: five pixels at 24 bits take 15 bytes and
    // a stride of 16, at 8 bits 5 bytes and a stride of 8.
    const std::size_t stride = (static_cast<std::size_t>(width) * depth / 8 + 3) & ~std::size_t{3};
    const std::size_t bits = sizeof info + palette_entries * PALETTE_ENTRY;
    // The palette limit is tested before the size, so a huge colour count is refused whatever the
    // sum above came to.
    if (palette_entries > 256 || size < bits + stride * rows) {
        problem = "pixel data shorter than the header says";
        return false;
    }
    out.width = width;
    out.height = rows;
    out.depth = depth;
    out.pixels.assign(static_cast<std::size_t>(width) * rows, 0);
    for (int y = 0; y < rows; ++y) {
        // A positive height stores the rows bottom up.
        const int stored_row = height < 0 ? y : rows - 1 - y;
        const std::byte* row = data + bits + stride * stored_row;
        for (int x = 0; x < width; ++x) {
            const std::byte* bgr = row + x * 3;
            if (depth == 8) {
                const auto index = static_cast<std::size_t>(row[x]);
                // A palette may have fewer than 256 entries, and an index beyond it would take
                // pixel data for a colour. With 16 entries, index 16 is already refused.
                if (index >= palette_entries) {
                    problem = "palette index out of range";
                    return false;
                }
                bgr = data + sizeof info + index * PALETTE_ENTRY;
            }
            // Colours are stored blue first, so the bytes 0x10, 0x20, 0x30 become 0x302010. A
            // palette entry has the same order in its first three bytes, which lets both depths
            // share this step.
            out.pixels[static_cast<std::size_t>(y) * width + x] =
                (std::to_integer<std::uint32_t>(bgr[2]) << 16) | (std::to_integer<std::uint32_t>(bgr[1]) << 8) |
                std::to_integer<std::uint32_t>(bgr[0]);
        }
    }
    return true;
}

BOOL CALLBACK on_bitmap_language(HMODULE h, LPCSTR type, LPCSTR name, WORD language, LONG_PTR list)
{
    // Names given as strings are listed with id 0, which no element can name.
    const std::uint32_t id = IS_INTRESOURCE(name) ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name)) : 0;
    // The sizes start at zero and stay so when the data cannot be read or is too short, so such a
    // resource is still listed.
    resource_info info{id, language, 0, 0, 0};
    if (HRSRC found = FindResourceExA(h, type, name, language)) {
        const auto* data = static_cast<const std::byte*>(LockResource(LoadResource(h, found)));
        if (data != nullptr && SizeofResource(h, found) >= sizeof(BITMAPINFOHEADER)) {
            info.width = peek<std::int32_t>(data, offsetof(BITMAPINFOHEADER, biWidth));
            // The sign of the height only tells the row order, so the list gives its magnitude.
            info.height = std::abs(peek<std::int32_t>(data, offsetof(BITMAPINFOHEADER, biHeight)));
            info.depth = peek<std::uint16_t>(data, offsetof(BITMAPINFOHEADER, biBitCount));
        }
    }
    reinterpret_cast<std::vector<resource_info>*>(list)->push_back(info);
    return TRUE;
}

// Goes through the languages of one name, so a bitmap held in two languages is listed twice.
// Returning TRUE keeps the enumeration going.
BOOL CALLBACK on_bitmap_name(HMODULE h, LPCSTR type, LPSTR name, LONG_PTR list)
{
    EnumResourceLanguagesA(h, type, name, on_bitmap_language, list);
    return TRUE;
}

}  // namespace

module::module(const std::string& path) : path_(path)
{
    {
        const loader_watch watch;
        handle_ = LoadLibraryW(windows_path(path).c_str());
        if (handle_ == nullptr) {
            // Taken at once, before another system call can replace the thread's last error.
            const DWORD error = GetLastError();
            if (const auto fault = watch.fault())
                throw host_failure("load", "the module's start-up code (its DLL entry point) faulted: " + *fault);
            throw host_failure("load", "not a loadable module (" + windows_error(error) + ")");
        }
    }
    // contains measures against this extent, so it has to be set before the first check below.
    image_size_ = image_size(handle_);
    // A constructor that throws gets no destructor call, so the handler at the end must free the
    // library itself.
    try {
        auto* hmodule = static_cast<HMODULE>(handle_);
        linkage_ = reinterpret_cast<std::byte*>(GetProcAddress(hmodule, "Linkage"));
        import_table_ = reinterpret_cast<std::byte*>(GetProcAddress(hmodule, "ImportTable"));
        if (linkage_ == nullptr || import_table_ == nullptr)
            throw host_failure("exports", "the module does not export Linkage and ImportTable");
        if (!contains(linkage_, l::linkage::SIZE) || !contains(import_table_, l::import_table::SIZE))
            throw host_failure("exports", "Linkage or ImportTable lies outside the module");

        if (peek<std::uint32_t>(import_table_, l::import_table::ENTRY_ID) != l::import_table::PANELS_ENTRY_ID ||
            peek<std::uint32_t>(import_table_, l::import_table::END_ID) != 0)
            throw host_failure("import table", "entry 0 is not the PANELS entry or the table is not ended");
        // The module's import entry is pointed at the host's table before ModuleInit runs, so it
        // is already in place for that call.
        poke<std::uint32_t>(import_table_, l::import_table::ENTRY_POINTER, word(panels_address()));

        const auto module_id = peek<std::uint32_t>(linkage_, l::linkage::MODULE_ID);
        if (module_id != l::linkage::MODULE_ID_VALUE)
            throw host_failure("linkage", "ModuleID is " + hex(module_id));
        const auto version = peek<std::uint32_t>(linkage_, l::linkage::MODULE_VERSION);
        if (version != l::linkage::MODULE_VERSION_VALUE)
            throw host_failure("linkage", "ModuleVersion is " + hex(version));
        header_ = address(peek<std::uint32_t>(linkage_, l::linkage::GAUGE_HEADER));
        // The word after the first header pointer must be zero, which ends the list there: one
        // module carries one gauge.
        if (!contains(header_, l::gauge_header::SIZE) || peek<std::uint32_t>(linkage_, l::linkage::GAUGE_HEADER_END) != 0)
            throw host_failure("linkage", "the gauge header list does not hold exactly one header of the module");
        // ModuleDeinit is checked here as well, although it is called only in unload, which relies
        // on this check.
        for (std::size_t offset : {l::linkage::MODULE_INIT, l::linkage::MODULE_DEINIT})
            if (!contains(address(peek<std::uint32_t>(linkage_, offset))))
                throw host_failure("linkage", "ModuleInit or ModuleDeinit lies outside the module");

        const auto header_version = peek<std::uint32_t>(header_, l::gauge_header::VERSION);
        if (header_version != l::gauge_header::VERSION_VALUE)
            throw host_failure("gauge header", "version is " + std::to_string(header_version));
        const std::byte* name = address(peek<std::uint32_t>(header_, l::gauge_header::GAUGE_NAME));
        if (!contains(name, 1))
            throw host_failure("gauge header", "gauge_name lies outside the module");
        const std::byte* elements_list = address(peek<std::uint32_t>(header_, l::gauge_header::ELEMENTS_LIST));
        // The order matters: root() reads through elements_list, so the list itself must be known
        // to lie in the module first. A null first entry fails the second test.
        if (!contains(elements_list, sizeof(std::uint32_t)) || !contains(root(), l::element_header::SIZE))
            throw host_failure("gauge header", "elements_list does not hold an element of the module");
        std::size_t routines = 0;
        for (std::size_t i = 0; i < l::gauge_header::ROUTINE_COUNT; ++i) {
            const auto routine =
                peek<std::uint32_t>(header_, l::gauge_header::QUERY_ROUTINE + i * l::gauge_header::ROUTINE_SIZE);
            routines += routine != 0;
            if (routine != 0 && !contains(address(routine)))
                throw host_failure("gauge header", "a header routine lies outside the module");
        }
        // All or none may be filled, because has_header_routines looks at the query routine alone
        // and the instance then expects the rest. Three filled routines, for example, are refused.
        if (routines != 0 && routines != l::gauge_header::ROUTINE_COUNT)
            throw host_failure("gauge header", "fills " + std::to_string(routines) + " of the seven header routines");
        const auto callback = peek<std::uint32_t>(header_, l::gauge_header::GAUGE_CALLBACK);
        if (callback != 0 && !contains(address(callback)))
            throw host_failure("gauge header", "gauge_callback lies outside the module");
        const auto mouse = peek<std::uint32_t>(header_, l::gauge_header::MOUSE_RECT);
        // Only the first record is covered here; mouse_rects checks the others as it walks to the
        // end.
        if (mouse != 0 && !contains(address(mouse), l::mouse_rect::SIZE))
            throw host_failure("gauge header", "mouse_rect lies outside the module");

        // Both walks are made for their checks and the results are dropped. They come before
        // ModuleInit, so that it is not called in a module whose records are malformed.
        chain();
        mouse_rects();
        checked_call("ModuleInit", address(peek<std::uint32_t>(linkage_, l::linkage::MODULE_INIT)), {});
    } catch (...) {
        // What the module's shut-down code does now is beside the point: the load has failed already.
        const loader_watch watch;
        FreeLibrary(static_cast<HMODULE>(handle_));
        (void)watch.fault();
        throw;
    }
}

// Instances must be gone before this, as they use the module's header and bitmaps. A second call
// does nothing, which lets the destructor call it after an explicit unload.
void module::unload()
{
    if (handle_ == nullptr)
        return;
    // A failure of ModuleDeinit is held back until the library has been freed, and it takes
    // precedence over a later fault in the shut-down code.
    std::optional<host_failure> failed;
    try {
        checked_call("ModuleDeinit", address(peek<std::uint32_t>(linkage_, l::linkage::MODULE_DEINIT)), {});
    } catch (const host_failure& failure) {
        failed = failure;
    }
    // FreeLibrary succeeds whatever the DLL's entry point does, so a fault there is known only from the watch.
    const loader_watch watch;
    FreeLibrary(static_cast<HMODULE>(handle_));
    // Cleared before anything is thrown, so the destructor does not call ModuleDeinit or free the
    // library a second time.
    handle_ = nullptr;
    // This ends every bitmap pointer that find_bitmap has given out.
    bitmaps_.clear();
    if (const auto fault = watch.fault(); fault && !failed)
        failed = host_failure("unload", "the module's shut-down code (its DLL entry point) faulted: " + *fault);
    if (failed)
        throw *failed;
}

// A failure is printed, since an exception must not leave a destructor. A caller that wants to
// handle it calls unload first.
module::~module()
{
    try {
        unload();
    } catch (const host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", path_.c_str(), failure.what());
    }
}

bool module::contains(const void* where, std::size_t size) const
{
    const auto base = reinterpret_cast<std::uintptr_t>(handle_);
    const auto at = reinterpret_cast<std::uintptr_t>(where);
    const std::size_t extent = image_size_;
    // The size is held against the extent before the subtraction, so neither side can wrap. With
    // an extent of 0x5000 and a size of 0x10 the last offset accepted is 0x4FF0. Null lies below
    // the base of a loaded module and is refused, so callers need no separate test for it.
    return at >= base && size <= extent && at - base <= extent - size;
}

// Follows the header to the element list and takes its first entry. Neither step is checked here;
// the constructor does that before its first use.
std::byte* module::root() const
{
    return address(peek<std::uint32_t>(address(peek<std::uint32_t>(header_, l::gauge_header::ELEMENTS_LIST)), 0));
}

bool module::has_header_routines() const
{
    return peek<std::uint32_t>(header_, l::gauge_header::QUERY_ROUTINE) != 0;
}

std::string module::gauge_name() const
{
    const char* name = reinterpret_cast<const char*>(address(peek<std::uint32_t>(header_, l::gauge_header::GAUGE_NAME)));
    std::string text;
    // The copy ends at the terminator, at MAX_GAUGE_NAME characters or at the end of the module,
    // whichever comes first. Each address is tested before it is read, so a name without a
    // terminator gives a cut text and not a fault.
    for (std::size_t i = 0; i < MAX_GAUGE_NAME && contains(name + i) && name[i] != '\0'; ++i)
        text += name[i];
    return text;
}

// Walks the records anew at each call and throws on the first bad one, so the checks are repeated
// for whatever the module's code has changed since loading. If A lists B and C, and B lists D, the
// order is A, B, D, C.
std::vector<std::byte*> module::chain() const
{
    std::vector<std::byte*> order;
    std::set<std::byte*> seen;
    // Depth first: an element is drawn before the elements it lists.
    auto walk = [&](auto&& self, std::byte* e) -> void {
        // Checked in two steps: the common header must be in the module before the type can be
        // read, and only the type tells how long the whole record is.
        if (!contains(e, l::element_header::SIZE))
            throw host_failure("element chain", "element " + hex(word(e)) + " lies outside the module");
        // Refusing a record met before is also what ends the recursion, since a list that led back
        // to an earlier element would otherwise go round for ever.
        if (!seen.insert(e).second)
            throw host_failure("element chain", "an element occurs twice in the chain");
        const auto type = peek<std::uint32_t>(e, l::element_header::ELEMENT_TYPE);
        const std::size_t size = element_record_size(type);
        if (size == 0)
            throw host_failure("element chain", "element type " + std::to_string(type) + " is not known");
        if (!contains(e, size))
            throw host_failure("element chain", "an element record runs past the module");
        if (!contains(address(peek<std::uint32_t>(e, l::element_header::FAILURE_SYSTEMS)), l::failure_record::SIZE))
            throw host_failure("element chain", "an element's failure list lies outside the module");
        order.push_back(e);
        std::byte* list = address(peek<std::uint32_t>(e, l::element_header::NEXT_ELEMENT));
        if (list == nullptr)
            return;
        for (std::size_t i = 0;; ++i) {
            const std::size_t at = i * sizeof(std::uint32_t);
            // Each entry is tested before it is read, so a list without its closing null ends in a
            // failure at the module's edge.
            if (!contains(list + at, sizeof(std::uint32_t)))
                throw host_failure("element chain", "a next_element list is not NULL-terminated inside the module");
            std::byte* next = address(peek<std::uint32_t>(list, at));
            if (next == nullptr)
                break;
            self(self, next);
        }
    };
    walk(walk, root());
    return order;
}

// Turns the flat record list into areas in gauge coordinates. A child's box is relative to the
// last parent before it: a parent at 100, 50 and a child at 10, 5 give 110, 55. Children before
// the first parent count from 0, 0.
std::vector<click_area> module::click_areas() const
{
    namespace m = layout::mouse_rect;
    std::vector<click_area> areas;
    int parent_x = 0;
    int parent_y = 0;
    for (std::byte* rect : mouse_rects()) {
        const auto type = peek<std::uint32_t>(rect, m::RECT_TYPE);
        const int box_x = peek<std::int32_t>(rect, m::BOX_X);
        const int box_y = peek<std::int32_t>(rect, m::BOX_Y);
        if (type == m::PARENT) {
            parent_x = box_x;
            parent_y = box_y;
            continue;
        }
        if (type != m::CHILD)
            continue;
        // A child without a function is listed too, with a null pointer; click passes over it.
        areas.push_back({{parent_x + box_x, parent_y + box_y, peek<std::int32_t>(rect, m::BOX_WIDTH),
                          peek<std::int32_t>(rect, m::BOX_HEIGHT)},
                         peek<std::int32_t>(rect, m::CURSOR), peek<std::uint32_t>(rect, m::MOUSE_FLAGS),
                         address(peek<std::uint32_t>(rect, m::MOUSE_FUNCTION))});
    }
    return areas;
}

// The records lie one after another and the end record is included in the result. A header without
// a mouse_rect gives an empty list, not a failure.
std::vector<std::byte*> module::mouse_rects() const
{
    std::vector<std::byte*> rects;
    std::byte* rect = address(peek<std::uint32_t>(header_, l::gauge_header::MOUSE_RECT));
    if (rect == nullptr)
        return rects;
    for (std::size_t i = 0; i < MAX_MOUSE_RECTS; ++i, rect += l::mouse_rect::SIZE) {
        if (!contains(rect, l::mouse_rect::SIZE))
            throw host_failure("mouse rectangles", "the list runs past the module");
        rects.push_back(rect);
        const auto type = peek<std::uint32_t>(rect, l::mouse_rect::RECT_TYPE);
        // Tested before the checks below, so nothing but the type of the end record is looked at.
        if (type == l::mouse_rect::END)
            return rects;
        // This rests on END_PARENT having the highest value of the known record types; a new type
        // above it would be refused here.
        if (type > l::mouse_rect::END_PARENT)
            throw host_failure("mouse rectangles", "record type " + std::to_string(type) + " is not known");
        const std::uint32_t function = peek<std::uint32_t>(rect, l::mouse_rect::MOUSE_FUNCTION);
        if (function != 0 && !contains(address(function)))
            throw host_failure("mouse rectangles", "a mouse function lies outside the module");
    }
    throw host_failure("mouse rectangles", "the list has no end record");
}

std::vector<resource_info> module::resources() const
{
    std::vector<resource_info> found;
    // The address of the local vector travels through the callbacks as their LONG_PTR argument.
    // That works because the enumeration is finished when this call returns. A module without
    // bitmaps gives an empty list.
    EnumResourceNamesA(static_cast<HMODULE>(handle_), reinterpret_cast<LPCSTR>(RT_BITMAP), on_bitmap_name,
                       reinterpret_cast<LONG_PTR>(&found));
    return found;
}

const bitmap* module::find_bitmap(std::uint32_t id) const
{
    // A bitmap that was not found is cached as null, so asking for it again costs no resource
    // search.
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
        // A bitmap that is there but cannot be decoded throws before anything is cached, so it
        // does not turn into a missing one at the next call.
        if (data == nullptr || !decode_bitmap(data, SizeofResource(hmodule, found), *decoded, problem))
            throw host_failure("bitmap", "bitmap " + hex(id) + ": " + (data ? problem : "cannot be read"));
    }
    // The map owns the bitmap through a unique_ptr, so the returned pointer stays good while other
    // bitmaps are added, until unload clears the map.
    return (bitmaps_[id] = std::move(decoded)).get();
}

}  // namespace gauge_host
