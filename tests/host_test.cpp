// The host's own checks fire on modules that break the panel system's rules.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "element_kinds.h"
#include "host_internal.h"
#include "test_support.h"

using namespace gauge_host;

namespace {

using test_support::word;

std::string probe(const std::string& variant)
{
    return test_support::fixture("probe_" + variant + ".gau");
}

// Runs what, and returns the name of the host check that failed, or "" when none did.
template <typename F>
std::string failed_check(F&& what)
{
    try {
        what();
    } catch (const host_failure& failure) {
        return failure.check;
    }
    return "";
}

// The trivial probe, and one that says something through the system's debug channel (an exception that only
// informs), pass every check.
TEST(Host, ProbesThatBreakNoRulePassEveryCheck)
{
    for (const char* variant : {"trivial", "debug_string"}) {
        SCOPED_TRACE(variant);
        simulator::current().clear_logs();
        module m(probe(variant));
        instance gauge(m);
        for (int i = 0; i < 8; ++i)
            gauge.frame();
        EXPECT_EQ(gauge.click(3, 3), 1);
        EXPECT_FALSE(gauge.stopped());
        ASSERT_EQ(gauge.elements().size(), 3u);
        EXPECT_EQ(gauge[1].bitmaps.size(), 1u) << "the icon's one frame";
        EXPECT_EQ(gauge[2].text, "probe");
        EXPECT_EQ(simulator::current().key_events(), (std::vector<key_event>{{0x10001, 0}}));
    }
}

// The host's failure as it says it ("check: what is wrong"), or "" when every check held.
template <typename F>
std::string failure_message(F&& what)
{
    try {
        what();
    } catch (const host_failure& failure) {
        return failure.what();
    }
    return "";
}

// One probe a rule: loaded, installed and run for two frames, it must fail the check that the rule is, saying what
// it broke. The message is given as the part before and after the record's address, which changes from build to
// build.
TEST(Host, ModulesThatBreakARuleFailTheCheckThatNamesIt)
{
    namespace e = offsets::element;
    struct fault {
        const char* variant;
        std::string message;
        std::string ending;
    };
    const fault faults[] = {
        // the checked call's stack pointer: arguments left on it, or more taken off than were pushed
        {"wrong_convention",    "calling convention: icon callback left the stack pointer -4 bytes off (4 bytes of arguments)", ""},
        {"stack_overpop",       "calling convention: icon callback left the stack pointer 4 bytes off (4 bytes of arguments)", ""},
        // the guard band after a text buffer, from the string's callback or later from any other call; its NUL
        {"text_overrun",        "text overrun: a string element's text ran 37 or more bytes past its 64-byte buffer", ""},
        {"text_one_past",       "text overrun: a string element's text ran 1 or more bytes past its 64-byte buffer", ""},
        {"text_late",           "text overrun: a string element's text ran 1 or more bytes past its 64-byte buffer", ""},
        {"text_unterminated",   "text buffer: the text of a string element is not NUL-terminated in its buffer", ""},
        // what a callback may change in its record, and where it may lie
        {"record_write",        "element record: icon callback of element 0x200 wrote byte +" + std::to_string(e::POSITION_X) + " of its record", ""},
        {"flags_write",         "image flags: icon callback of element 0x200 changed image_flags from 0x83 to 0x81", ""},
        {"callback_outside",    "element chain: icon callback lies outside the module", ""},
        // what a service is handed: a record of the module, the gauge's root, the module's resource handle
        {"foreign_var",         "lookup_var: MODULE_VAR 0x",                            " is not a record of the module"},
        {"list_not_root",       "element_list_update: root element 0x",                 " is not the gauge's root"},
        {"list_foreign_handle", "element_list_install: resource handle 0x0 is not the module's", ""},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.variant);
        const std::string message = failure_message([&] {
            module m(probe(f.variant));
            instance gauge(m);
            gauge.frame();
            gauge.frame();
        });
        if (f.ending.empty()) {
            EXPECT_EQ(message, f.message);
        } else {
            EXPECT_EQ(message.rfind(f.message, 0), 0u) << message;
            EXPECT_TRUE(message.size() > f.message.size() + f.ending.size() &&
                        message.ends_with(f.ending)) << message;
        }
    }
}

// The probe loaded by the test before the host loads it, so that the host's load finds the same image with whatever
// the test changed in its records or its face's bitmap. Each is found by the documented offsets.
struct probe_image {
    HMODULE raw = nullptr;
    std::byte* base = nullptr;
    std::size_t size = 0;      // SizeOfImage
    std::byte* linkage = nullptr;
    std::byte* imports = nullptr;
    std::byte* header = nullptr;
    std::byte* root = nullptr;   // face, then icon, then readout
    std::byte* icon = nullptr;
    std::byte* readout = nullptr;
    std::byte* click_area = nullptr;  // the mouse list's second record
    std::byte* bitmap = nullptr;      // the face's, 0x100: 16x16, 24-bit, bottom up
    std::byte* bitmap_entry = nullptr;  // its resource data entry: where it lies, its size

    explicit probe_image(const std::string& path) : raw(LoadLibraryW(windows_path(path).c_str()))
    {
        namespace gh = offsets::gauge_header;
        namespace el = offsets::element;
        if (raw == nullptr)
            throw std::runtime_error("cannot load " + path);
        base = reinterpret_cast<std::byte*>(raw);
        size = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew)
                   ->OptionalHeader.SizeOfImage;
        linkage = reinterpret_cast<std::byte*>(GetProcAddress(raw, "Linkage"));
        imports = reinterpret_cast<std::byte*>(GetProcAddress(raw, "ImportTable"));
        header = at(linkage, offsets::linkage::GAUGE_HEADER);
        root = address(peek<std::uint32_t>(at(header, gh::ELEMENTS_LIST), 0));
        icon = at(at(root, el::NEXT_ELEMENT), offsets::element_list::FIRST);
        readout = at(at(icon, el::NEXT_ELEMENT), offsets::element_list::FIRST);
        click_area = at(header, gh::MOUSE_RECT) + offsets::mouse_rect::SIZE;
        HRSRC found = FindResourceExA(raw, reinterpret_cast<LPCSTR>(RT_BITMAP), MAKEINTRESOURCEA(0x100), 0x0409);
        bitmap = static_cast<std::byte*>(LockResource(LoadResource(raw, found)));
        bitmap_entry = reinterpret_cast<std::byte*>(found);
    }
    ~probe_image() { FreeLibrary(raw); }
    probe_image(const probe_image&) = delete;
    probe_image& operator=(const probe_image&) = delete;

    static std::byte* at(const std::byte* record, std::size_t offset) { return address(peek<std::uint32_t>(record, offset)); }
    std::uint32_t end() const { return word(base) + static_cast<std::uint32_t>(size); }
    std::byte* last(std::size_t bytes) const { return base + size - bytes; }  // the image's last bytes
    // The first place the bytes occur in the image.
    std::byte* find(std::string_view bytes) const
    {
        const std::string_view image(reinterpret_cast<const char*>(base), size);
        const std::size_t at = image.find(bytes);
        if (at == std::string_view::npos)
            throw std::runtime_error("the probe's image does not hold " + std::string(bytes));
        return base + at;
    }

    // Writes into the image wherever the place lies, its read-only sections too.
    void write_bytes(std::byte* place, std::size_t offset, const void* bytes, std::size_t count) const
    {
        DWORD was = 0;
        if (!VirtualProtect(place + offset, count, PAGE_READWRITE, &was))
            throw std::runtime_error("cannot write into the probe's image");
        std::memcpy(place + offset, bytes, count);
        VirtualProtect(place + offset, count, was, &was);
    }
    template <typename T>
    void write(std::byte* place, std::size_t offset, T value) const
    {
        write_bytes(place, offset, &value, sizeof value);
    }
};

// BITMAPINFOHEADER, at the start of a bitmap resource: its pixel rows, or its palette, follow it.
namespace bitmap_info {
constexpr std::size_t SIZE = 0;
constexpr std::size_t WIDTH = 4;
constexpr std::size_t HEIGHT = 8;
constexpr std::size_t BIT_COUNT = 14;
constexpr std::size_t COMPRESSION = 16;
constexpr std::size_t COLORS_USED = 32;
constexpr std::size_t HEADER_SIZE = 40;
}  // namespace bitmap_info

// IMAGE_RESOURCE_DATA_ENTRY, which a found resource's handle points at: the resource's size after its place.
constexpr std::size_t RESOURCE_DATA_SIZE = 4;

// The probe with one word of its records or its face's bitmap changed: loaded, installed and run for two frames, it
// must fail the check that the rule is, with the message given, or pass every check where the message is empty
// (each limit's side that holds).
TEST(Host, ModulesWhoseRecordsBreakALoadRuleFailTheCheckThatNamesIt)
{
    namespace lk = offsets::linkage;
    namespace it = offsets::import_table;
    namespace gh = offsets::gauge_header;
    namespace el = offsets::element;
    namespace mr = offsets::mouse_rect;
    constexpr std::uint32_t NOWHERE = 0x10;  // an address outside every image
    using u32 = std::uint32_t;
    using i32 = std::int32_t;
    struct change {
        const char* what;
        std::function<void(const probe_image&)> make;
        std::string message;
    };
    const change changes[] = {
        // the exports, the import table and the linkage
        {"no ImportTable export",  [](const probe_image& p) { p.write<char>(p.find(std::string_view("ImportTable\0", 12)), 0, 'X'); },
         "exports: the module does not export Linkage and ImportTable"},
        {"import entry id",        [](const probe_image& p) { p.write<u32>(p.imports, it::PANELS_ID, 0x0E); },
         "import table: entry 0 is not the PANELS entry or the table is not ended"},
        {"import table end",       [](const probe_image& p) { p.write<u32>(p.imports, it::END_ID, 0x0F); },
         "import table: entry 0 is not the PANELS entry or the table is not ended"},
        {"module id",              [](const probe_image& p) { p.write<u32>(p.linkage, lk::MODULE_ID, 0x14); }, "linkage: ModuleID is 0x14"},
        {"module version",         [](const probe_image& p) { p.write<u32>(p.linkage, lk::MODULE_VERSION, 0x0801); },
         "linkage: ModuleVersion is 0x801"},
        {"gauge header outside",   [=](const probe_image& p) { p.write<u32>(p.linkage, lk::GAUGE_HEADER, NOWHERE); },
         "linkage: the gauge header list does not hold exactly one header of the module"},
        {"second gauge header",    [](const probe_image& p) { p.write<u32>(p.linkage, lk::GAUGE_HEADER_END, word(p.header)); },
         "linkage: the gauge header list does not hold exactly one header of the module"},
        {"ModuleInit outside",     [=](const probe_image& p) { p.write<u32>(p.linkage, lk::MODULE_INIT, NOWHERE); },
         "linkage: ModuleInit or ModuleDeinit lies outside the module"},
        {"ModuleDeinit outside",   [=](const probe_image& p) { p.write<u32>(p.linkage, lk::MODULE_DEINIT, NOWHERE); },
         "linkage: ModuleInit or ModuleDeinit lies outside the module"},
        // the gauge header: its version, where its name, elements, routines, callback and mouse list lie
        {"header version",         [](const probe_image& p) { p.write<u32>(p.header, gh::VERSION, 801); }, "gauge header: version is 801"},
        {"name outside",           [=](const probe_image& p) { p.write<u32>(p.header, gh::NAME, NOWHERE); },
         "gauge header: gauge_name lies outside the module"},
        {"name past the image",    [](const probe_image& p) { p.write<u32>(p.header, gh::NAME, p.end()); },
         "gauge header: gauge_name lies outside the module"},
        {"name at its first byte", [](const probe_image& p) { p.write<u32>(p.header, gh::NAME, word(p.base)); }, ""},
        {"name at its last byte",  [](const probe_image& p) { p.write<u32>(p.header, gh::NAME, p.end() - 1); }, ""},
        {"elements list outside",  [=](const probe_image& p) { p.write<u32>(p.header, gh::ELEMENTS_LIST, NOWHERE); },
         "gauge header: elements_list does not hold an element of the module"},
        {"root outside",           [=](const probe_image& p) { p.write<u32>(probe_image::at(p.header, gh::ELEMENTS_LIST), 0, NOWHERE); },
         "gauge header: elements_list does not hold an element of the module"},
        {"one header routine",     [](const probe_image& p) { p.write<u32>(p.header, gh::QUERY_ROUTINE, peek<u32>(p.header, gh::GAUGE_CALLBACK)); },
         "gauge header: fills 1 of the seven header routines"},
        {"last routine outside",   [=](const probe_image& p) { p.write<u32>(p.header, gh::KILL_ROUTINE, NOWHERE); },
         "gauge header: a header routine lies outside the module"},
        {"reserved word after them", [=](const probe_image& p) { p.write<u32>(p.header, gh::RESERVED, NOWHERE); }, ""},
        {"gauge callback outside", [=](const probe_image& p) { p.write<u32>(p.header, gh::GAUGE_CALLBACK, NOWHERE); },
         "gauge header: gauge_callback lies outside the module"},
        {"mouse list outside",     [=](const probe_image& p) { p.write<u32>(p.header, gh::MOUSE_RECT, NOWHERE); },
         "gauge header: mouse_rect lies outside the module"},
        {"no gauge callback",      [](const probe_image& p) { p.write<u32>(p.header, gh::GAUGE_CALLBACK, 0); }, ""},
        {"no mouse list",          [](const probe_image& p) { p.write<u32>(p.header, gh::MOUSE_RECT, 0); }, ""},
        // the element chain
        {"element twice",          [](const probe_image& p) { p.write<u32>(probe_image::at(p.icon, el::NEXT_ELEMENT), 0, word(p.root)); },
         "element chain: an element occurs twice in the chain"},
        {"element outside",        [=](const probe_image& p) { p.write<u32>(probe_image::at(p.icon, el::NEXT_ELEMENT), 0, NOWHERE); },
         "element chain: element 0x10 lies outside the module"},
        {"record past the image",  [](const probe_image& p) {
             p.write<u32>(p.last(el::HEADER_SIZE), el::TYPE, 4);  // an icon's header fits, its record does not
             p.write<u32>(probe_image::at(p.icon, el::NEXT_ELEMENT), 0, word(p.last(el::HEADER_SIZE)));
         }, "element chain: an element record runs past the module"},
        {"unknown element type",   [](const probe_image& p) { p.write<u32>(p.icon, el::TYPE, 5); }, "element chain: element type 5 is not known"},
        {"failure list outside",   [=](const probe_image& p) { p.write<u32>(p.readout, el::FAILURE_SYSTEMS, NOWHERE); },
         "element chain: an element's failure list lies outside the module"},
        {"list past the image",    [](const probe_image& p) { p.write<u32>(p.readout, el::NEXT_ELEMENT, p.end() - 2); },
         "element chain: a next_element list is not NULL-terminated inside the module"},
        {"icon of no frames",      [](const probe_image& p) { p.write<i32>(p.icon, offsets::icon::FRAME_COUNT, 0); },
         "element chain: icon 0x200 declares 0 frames"},
        {"icon of 257 frames",     [](const probe_image& p) { p.write<i32>(p.icon, offsets::icon::FRAME_COUNT, 257); },
         "element chain: icon 0x200 declares 257 frames"},
        {"icon of 256 frames",     [](const probe_image& p) { p.write<i32>(p.icon, offsets::icon::FRAME_COUNT, 256); }, ""},
        {"icon without callback",  [](const probe_image& p) { p.write<u32>(p.icon, offsets::icon::UPDATE_CALLBACK, 0); }, ""},
        // the face's bitmap: its header, its size both sides of each limit, its kind, its length
        {"bitmap header size",     [](const probe_image& p) { p.write<u32>(p.bitmap, bitmap_info::SIZE, 41); },
         "bitmap: bitmap 0x100: not a 40-byte BITMAPINFOHEADER"},
        {"bitmap of no width",     [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::WIDTH, 0); }, "bitmap: bitmap 0x100: implausible size"},
        {"bitmap 4097 wide",       [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::WIDTH, 4097); }, "bitmap: bitmap 0x100: implausible size"},
        {"bitmap 4096 wide",       [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::WIDTH, 4096); },
         "bitmap: bitmap 0x100: pixel data shorter than the header says"},
        {"bitmap of no height",    [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, 0); }, "bitmap: bitmap 0x100: implausible size"},
        {"bitmap 4097 high",       [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, 4097); }, "bitmap: bitmap 0x100: implausible size"},
        {"bitmap 4096 high",       [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, 4096); },
         "bitmap: bitmap 0x100: pixel data shorter than the header says"},
        {"bitmap 4097 high top down", [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, -4097); },
         "bitmap: bitmap 0x100: implausible size"},
        {"bitmap 4096 high top down", [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, -4096); },
         "bitmap: bitmap 0x100: pixel data shorter than the header says"},
        {"bitmap a row too high",  [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, 17); },
         "bitmap: bitmap 0x100: pixel data shorter than the header says"},
        {"bitmap top down",        [](const probe_image& p) { p.write<i32>(p.bitmap, bitmap_info::HEIGHT, -16); }, ""},
        {"bitmap compressed",      [](const probe_image& p) { p.write<u32>(p.bitmap, bitmap_info::COMPRESSION, 1); },
         "bitmap: bitmap 0x100: not an uncompressed 8- or 24-bit bitmap"},
        {"bitmap of 16 bits",      [](const probe_image& p) { p.write<std::uint16_t>(p.bitmap, bitmap_info::BIT_COUNT, 16); },
         "bitmap: bitmap 0x100: not an uncompressed 8- or 24-bit bitmap"},
        {"bitmap of 9 bits",       [](const probe_image& p) { p.write<std::uint16_t>(p.bitmap, bitmap_info::BIT_COUNT, 9); },
         "bitmap: bitmap 0x100: not an uncompressed 8- or 24-bit bitmap"},
        {"bitmap of 39 bytes",     [](const probe_image& p) { p.write<u32>(p.bitmap_entry, RESOURCE_DATA_SIZE, 39); },
         "bitmap: bitmap 0x100: not a 40-byte BITMAPINFOHEADER"},
        {"palette of 256 colours", [](const probe_image& p) { p.write<std::uint16_t>(p.bitmap, bitmap_info::BIT_COUNT, 8); },
         "bitmap: bitmap 0x100: pixel data shorter than the header says"},
        {"palette of 2^30 colours", [](const probe_image& p) {  // its length in bytes wraps to 0
             p.write<std::uint16_t>(p.bitmap, bitmap_info::BIT_COUNT, 8);
             p.write<u32>(p.bitmap, bitmap_info::COLORS_USED, 0x40000000);
         }, "bitmap: bitmap 0x100: pixel data shorter than the header says"},
        // the mouse list
        {"unknown mouse record",   [](const probe_image& p) { p.write<u32>(p.click_area, mr::RECT_TYPE, 4); },
         "mouse rectangles: record type 4 is not known"},
        {"mouse list past the image", [](const probe_image& p) {
             p.write<u32>(p.last(mr::SIZE), mr::RECT_TYPE, 3);  // an end of parent, and nothing after it
             p.write<u32>(p.header, gh::MOUSE_RECT, word(p.last(mr::SIZE)));
         }, "mouse rectangles: the list runs past the module"},
        {"mouse function outside", [=](const probe_image& p) { p.write<u32>(p.click_area, mr::MOUSE_FUNCTION, NOWHERE); },
         "mouse rectangles: a mouse function lies outside the module"},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        simulator sim;
        const probe_image image(probe("trivial"));
        c.make(image);
        EXPECT_EQ(failure_message([&] {
                      module m(probe("trivial"));
                      instance gauge(m);
                      gauge.frame();
                      gauge.frame();
                  }),
                  c.message);
    }

    // A gauge's name is read up to its NUL, and at most 64 characters of it.
    for (const std::size_t length : {64u, 65u}) {
        SCOPED_TRACE(length);
        const probe_image image(probe("trivial"));
        const std::string name(length, 'x');
        image.write_bytes(image.bitmap, bitmap_info::HEADER_SIZE, name.c_str(), name.size() + 1);
        image.write<std::uint32_t>(image.header, gh::NAME, word(image.bitmap + bitmap_info::HEADER_SIZE));
        module m(probe("trivial"));
        EXPECT_EQ(m.gauge_name(), std::string(64, 'x'));
    }

    // A bitmap resource too short for its header is listed without a size.
    {
        const probe_image image(probe("trivial"));
        image.write<u32>(image.bitmap_entry, RESOURCE_DATA_SIZE, 39);
        module m(probe("trivial"));
        const std::vector<resource_info> listed = m.resources();
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(std::make_tuple(listed[0].id, listed[0].width, listed[0].height, listed[0].depth),
                  std::make_tuple(0x100u, 0, 0, 0));
    }

    // A mouse list as long as the host reads, 256 records, loads; its last record made an end of parent, it has no end.
    constexpr std::size_t LONGEST_MOUSE_LIST = 256;
    for (const bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "ended" : "not ended");
        const probe_image image(probe("long_mouse_list"));
        if (!ended)
            image.write<u32>(image.click_area + (LONGEST_MOUSE_LIST - 2) * mr::SIZE, mr::RECT_TYPE, 3);
        EXPECT_EQ(failure_message([&] { module m(probe("long_mouse_list")); }),
                  ended ? "" : "mouse rectangles: the list has no end record");
    }
}

// What info prints of a module, here the probe with an icon of three frames (two of them without a bitmap), flags
// the host has no name for beside those it has, and a hidden icon: everything but the module's path, to the letter.
TEST(Host, InfoNamesEveryFlagAndEveryFrameWithoutABitmap)
{
    const probe_image image(probe("trivial"));
    image.write<std::int32_t>(image.icon, offsets::icon::FRAME_COUNT, 3);
    image.write<std::uint32_t>(image.icon, offsets::element::IMAGE_FLAGS, 0x83 | IMAGE_HIDDEN | 0x01000000);
    image.write<std::uint32_t>(image.click_area, offsets::mouse_rect::MOUSE_FLAGS, MOUSE_LEFTSINGLE | 0x00200000 | 0x1);
    module m(probe("trivial"));
    const std::string said = describe(m);
    const std::string flags = "(IMAGE_USE_TRANSPARENCY|IMAGE_USE_ERASE|IMAGE_DRAW_OPTION_80";
    EXPECT_EQ(said.substr(said.find('\n') + 1),
              "gauge \"probe\", header version 800, size_x_mm 100, size_y_mm 0, no header routines\n"
              "elements (3, drawing order):\n"
              "   1  static image id 0x100    at (0, 0) flags 0x83 " + flags + ")\n"
              "   2  icon         id 0x200    at (4, 4) flags 0x41000083 " + flags + "|IMAGE_HIDDEN|0x1000000) var 0x0 frames 3\n"
              "        frame 1 has no bitmap (0x201): the gauge fails if the icon ever shows it\n"
              "        frame 2 has no bitmap (0x202): the gauge fails if the icon ever shows it\n"
              "   3  string       id 0xFFFFFFFF at (0, 8) flags 0x83 " + flags + ") var 0x1F box 16x8 font \"Quartz\" colour 0x0000FF\n"
              "mouse rectangles:\n"
              "  parent        box (0, 0, 0, 0) cursor -1 flags 0x00000000\n"
              "  click area    box (0, 0, 16, 16) cursor 5 flags 0x20200001 (MOUSE_LEFTSINGLE|MOUSE_OPTION_200000|0x1) callback\n"
              "  end of parent box (0, 0, 0, 0) cursor -1 flags 0x00000000\n"
              "  end of list   box (0, 0, 0, 0) cursor -1 flags 0x00000000\n"
              "bitmap resources:\n"
              "  0x100    language 0x0409 16x16 24-bit\n"
              "  0x200    language 0x0409 8x8 24-bit\n");
    EXPECT_EQ(icon_frames_without_bitmaps(m),
              (std::vector<std::string>{"icon 0x200 frame 1 has no bitmap (0x201): the gauge fails if the icon ever shows it",
                                        "icon 0x200 frame 2 has no bitmap (0x202): the gauge fails if the icon ever shows it"}));
    image.write<std::uint32_t>(image.icon, offsets::element::RESOURCE_ID, 0x1FF);
    EXPECT_EQ(icon_frames_without_bitmaps(m),
              (std::vector<std::string>{"icon 0x1FF frame 0 has no bitmap (0x1FF): the gauge fails if the icon ever shows it",
                                        "icon 0x1FF frame 2 has no bitmap (0x201): the gauge fails if the icon ever shows it"}));
    // Of an icon that declares more frames than any panel draws (and fails at install), the first 1024 are looked at.
    image.write<std::int32_t>(image.icon, offsets::icon::FRAME_COUNT, 5000);
    const std::vector<std::string> gaps = icon_frames_without_bitmaps(m);
    ASSERT_EQ(gaps.size(), 1023u);
    EXPECT_EQ(gaps.back(), "icon 0x1FF frame 1023 has no bitmap (0x5FE): the gauge fails if the icon ever shows it");
}

// A bitmap named by a string, which no element can name, is listed as id 0 beside the numbered one.
TEST(Host, ABitmapNamedByAStringIsListedAsIdZero)
{
    module m(test_support::fixture("module_fault_none.gau"));
    const test_support::bitmap_row bitmaps[] = {
        // id    width height depth
        {0x0,    16,   16,    24},
        {0x100,  16,   16,    24},
    };
    test_support::expect_bitmaps(m, bitmaps);
}

// The face's bitmap rewritten with known pixels: the host reads it by its row order, its rows padded to four bytes
// and, at 8 bits, its palette; an index past the palette is refused.
TEST(Host, BitmapsAreReadByTheirRowOrderRowPaddingAndPalette)
{
    namespace bi = bitmap_info;
    struct pixel {
        int x, y;
        std::uint32_t rgb;
    };
    struct layout_case {
        const char* what;
        std::int32_t width, height;
        std::uint16_t depth;
        std::vector<std::uint8_t> palette;  // blue, green, red, 0 for each colour
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> bytes;  // at an offset into the pixel data
        std::vector<pixel> expected;
        std::string message;
    };
    constexpr std::size_t ROW_15 = 48;  // 15 pixels of 3 bytes, padded to 4
    constexpr std::size_t ROW_16 = 48;
    const layout_case cases[] = {
        {"bottom up, rows padded", 15, 16, 24, {},
         {{0, {1, 2, 3}}, {14 * 3, {7, 8, 9}}, {ROW_15, {4, 5, 6}}},
         {{0, 15, 0x030201}, {14, 15, 0x090807}, {0, 14, 0x060504}}, ""},
        {"top down", 16, -16, 24, {},
         {{0, {1, 2, 3}}, {ROW_16, {4, 5, 6}}, {15 * ROW_16 + 15 * 3, {7, 8, 9}}},
         {{0, 0, 0x030201}, {0, 1, 0x060504}, {15, 15, 0x090807}}, ""},
        {"palette", 16, 16, 8, {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0},
         {{0, std::vector<std::uint8_t>(256, 0)}, {3, {1}}, {16 + 15, {1}}},
         {{0, 0, 0x102030}, {3, 15, 0x405060}, {15, 14, 0x405060}, {4, 15, 0x102030}}, ""},
        {"index past the palette", 16, 16, 8, {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0},
         {{0, std::vector<std::uint8_t>(256, 0)}, {255, {2}}}, {},
         "bitmap: bitmap 0x100: palette index out of range"},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        const probe_image image(probe("trivial"));
        image.write<std::int32_t>(image.bitmap, bi::WIDTH, c.width);
        image.write<std::int32_t>(image.bitmap, bi::HEIGHT, c.height);
        image.write<std::uint16_t>(image.bitmap, bi::BIT_COUNT, c.depth);
        image.write<std::uint32_t>(image.bitmap, bi::COLORS_USED, static_cast<std::uint32_t>(c.palette.size() / 4));
        if (!c.palette.empty())
            image.write_bytes(image.bitmap, bi::HEADER_SIZE, c.palette.data(), c.palette.size());
        const std::size_t pixels = bi::HEADER_SIZE + c.palette.size();
        for (const auto& [offset, bytes] : c.bytes)
            image.write_bytes(image.bitmap, pixels + offset, bytes.data(), bytes.size());
        module m(probe("trivial"));
        const bitmap* read = nullptr;
        EXPECT_EQ(failure_message([&] { read = m.find_bitmap(0x100); }), c.message);
        if (!c.message.empty())
            continue;
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->width, c.width);
        EXPECT_EQ(read->height, std::abs(c.height));
        for (const pixel& p : c.expected)
            EXPECT_EQ(hex(read->pixel(p.x, p.y)), hex(p.rgb)) << "at (" << p.x << ", " << p.y << ")";
    }

    // At 8 bits, no count of colours used is the whole palette of 256: a bitmap one pixel of its last colour, larger
    // with its palette than the face's resource, is put in the image's last bytes and the resource pointed there.
    const probe_image image(probe("trivial"));
    constexpr std::size_t PALETTE = 256 * 4;
    std::vector<std::uint8_t> dib(bi::HEADER_SIZE + PALETTE + 4, 0);
    const auto put = [&](std::size_t at, std::uint32_t value, std::size_t bytes) { std::memcpy(&dib[at], &value, bytes); };
    put(bi::SIZE, bi::HEADER_SIZE, 4);
    put(bi::WIDTH, 1, 4);
    put(bi::HEIGHT, 1, 4);
    put(bi::BIT_COUNT - 2, 1, 2);  // one plane
    put(bi::BIT_COUNT, 8, 2);
    put(bi::HEADER_SIZE + 255 * 4, 0x405060, 4);  // blue, green, red, 0
    dib[bi::HEADER_SIZE + PALETTE] = 255;
    std::byte* place = image.last(dib.size());
    ASSERT_FALSE(image.bitmap_entry >= place) << "the resource's entry lies in the image's last bytes";
    image.write_bytes(place, 0, dib.data(), dib.size());
    image.write<std::uint32_t>(image.bitmap_entry, 0, word(place) - word(image.base));
    image.write<std::uint32_t>(image.bitmap_entry, RESOURCE_DATA_SIZE, static_cast<std::uint32_t>(dib.size()));
    module m(probe("trivial"));
    const bitmap* read = nullptr;
    EXPECT_EQ(failure_message([&] { read = m.find_bitmap(0x100); }), "");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(hex(read->pixel(0, 0)), hex(0x405060));
}

// The icon's callback changes the byte of its record that its variable names: any byte but those of the two flags
// it may change is found, in each word of the record's 16-byte blocks and in its last word, which no block holds.
TEST(Host, ACallbackChangingAnyByteOfItsRecordButTwoFlagsFails)
{
    constexpr std::uint32_t BYTE_TOKEN = 0x10002;
    struct write_case {
        std::size_t byte;
        std::string message;
    };
    const write_case cases[] = {
        {16,  "element record: icon callback of element 0x200 wrote byte +16 of its record"},
        {20,  "element record: icon callback of element 0x200 wrote byte +20 of its record"},
        {31,  "element record: icon callback of element 0x200 wrote byte +31 of its record"},
        {64,  "element record: icon callback of element 0x200 wrote byte +64 of its record"},
        {136, "element record: icon callback of element 0x200 wrote byte +136 of its record"},
        {139, "element record: icon callback of element 0x200 wrote byte +139 of its record"},
        {49,  "image flags: icon callback of element 0x200 changed image_flags from 0x83 to 0x183"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.byte);
        simulator sim;
        sim.set_variable(BYTE_TOKEN, static_cast<double>(c.byte));
        EXPECT_EQ(failure_message([&] {
                      module m(probe("record_write"));
                      instance gauge(m);
                      gauge.frame();
                  }),
                  c.message);
    }
}

// A click calls the areas whose box holds the point, its edges included and the next pixel not, and whose flags
// take the button; an area without a function is passed over.
TEST(Host, AClickCallsTheAreasThatHoldItAndTakeItsButton)
{
    struct click_case {
        int x, y;
        std::uint32_t flags;
        int called;
    };
    const click_case cases[] = {
        {0, 0, MOUSE_LEFTSINGLE, 1},   {15, 15, MOUSE_LEFTSINGLE, 1}, {16, 3, MOUSE_LEFTSINGLE, 0},
        {3, 16, MOUSE_LEFTSINGLE, 0},  {-1, 3, MOUSE_LEFTSINGLE, 0},  {3, -1, MOUSE_LEFTSINGLE, 0},
        {3, 3, MOUSE_RIGHTSINGLE, 0},  {3, 3, MOUSE_LEFTSINGLE | MOUSE_RIGHTSINGLE, 1},
    };
    simulator sim;
    {
        module m(probe("trivial"));
        instance gauge(m);
        for (const click_case& c : cases)
            EXPECT_EQ(gauge.click(c.x, c.y, c.flags), c.called) << "(" << c.x << ", " << c.y << ") flags " << hex(c.flags);
        EXPECT_EQ(sim.key_events().size(), 3u);
    }
    // Each change below is made in an image that no module holds yet, so that it is the only one.
    {
        const probe_image image(probe("trivial"));
        image.write<std::uint32_t>(image.click_area, offsets::mouse_rect::MOUSE_FUNCTION, 0);
        module without(probe("trivial"));
        instance unclickable(without);
        EXPECT_EQ(unclickable.click(3, 3), 0);
    }

    // The area's box is its own moved by its parent's corner; the parent and the records that end the list are no
    // areas.
    const probe_image image(probe("trivial"));
    image.write<std::int32_t>(image.click_area - offsets::mouse_rect::SIZE, offsets::mouse_rect::X, 10);
    image.write<std::int32_t>(image.click_area - offsets::mouse_rect::SIZE, offsets::mouse_rect::Y, 20);
    module moved(probe("trivial"));
    ASSERT_EQ(moved.click_areas().size(), 1u);
    EXPECT_EQ(moved.click_areas()[0].box, (gauge_box{10, 20, 16, 16}));
    instance gauge_moved(moved);
    EXPECT_EQ(gauge_moved.click(10, 20), 1);
    EXPECT_EQ(gauge_moved.click(9, 20), 0);
}

// A needle's table of no entries, of more than 1024 or lying outside the module fails when the gauge is installed;
// one of 1 or of 1024 is read. The HSI's first needle, its table changed in the loaded image before the host loads it.
TEST(Host, ANeedleTableOfNoEntriesTooManyOrOutsideTheModuleFailsAtInstall)
{
    namespace nd = offsets::needle;
    struct table_case {
        std::size_t field;
        std::uint32_t value;
        bool refused;
    };
    const table_case cases[] = {
        {nd::NONLINEARITY_COUNT, 0, true},
        {nd::NONLINEARITY_COUNT, 1025, true},
        {nd::NONLINEARITY_COUNT, 1024, false},
        {nd::NONLINEARITY_COUNT, 1, false},
        {nd::NONLINEARITY_TABLE, 0x10, true},
    };
    const std::string path = test_support::dist_module("compasscard");
    for (const table_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " " + std::to_string(c.value));
        simulator sim;
        const HMODULE raw = LoadLibraryW(windows_path(path).c_str());
        ASSERT_NE(raw, nullptr);
        std::byte* needle = nullptr;
        {
            module finder(path);
            for (std::byte* e : finder.chain())
                if (peek<std::uint32_t>(e, offsets::element::TYPE) == ELEMENT_TYPE_NEEDLE && needle == nullptr)
                    needle = e;
        }
        ASSERT_NE(needle, nullptr);
        poke<std::uint32_t>(needle, c.field, c.value);
        const std::int32_t count = peek<std::int32_t>(needle, nd::NONLINEARITY_COUNT);
        const std::string id = hex(peek<std::uint32_t>(needle, offsets::element::RESOURCE_ID));
        module m(path);
        EXPECT_EQ(failure_message([&] { instance gauge(m); }),
                  c.refused ? "needle table: needle " + id + " has a table of " + std::to_string(count) +
                                  " entries that does not lie in the module"
                            : "");
        FreeLibrary(raw);
    }

    // Two entries at one point show one direction, not a whole turn on: the table's second point made its first's.
    module m(path);
    std::byte* needle = nullptr;
    for (std::byte* e : m.chain())
        if (peek<std::uint32_t>(e, offsets::element::TYPE) == ELEMENT_TYPE_NEEDLE && needle == nullptr)
            needle = e;
    ASSERT_NE(needle, nullptr);
    std::byte* table = address(peek<std::uint32_t>(needle, nd::NONLINEARITY_TABLE));
    DWORD was = 0;
    ASSERT_TRUE(VirtualProtect(table, 2 * offsets::nonlinearity::SIZE, PAGE_READWRITE, &was));
    std::memcpy(table + offsets::nonlinearity::SIZE + offsets::nonlinearity::PT_X, table + offsets::nonlinearity::PT_X,
                2 * sizeof(std::int32_t));
    const std::vector<needle_point> points = read_needle_table(m, needle);
    VirtualProtect(table, 2 * offsets::nonlinearity::SIZE, was, &was);
    ASSERT_GE(points.size(), 2u);
    EXPECT_EQ(points[1].degrees, points[0].degrees);
}

// The host enters the module at each of the four alignments a 4-byte promise allows, one call after another, so a
// module that trusts a 16-byte aligned stack faults within four calls instead of only on another host.
TEST(Host, CallsEnterAtEveryStackAlignmentSoAModuleTrustingMoreFaults)
{
    simulator sim;
    module m(probe("aligned_stack"));
    instance gauge(m);
    gauge.frame();
    constexpr int CLICKS = 8;
    for (int i = 0; i < CLICKS; ++i)
        gauge.click(3, 3);
    const std::vector<key_event>& events = sim.key_events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(CLICKS));
    for (int first = 0; first + 4 <= CLICKS; ++first) {
        std::set<std::uint32_t> alignments;
        for (int i = first; i < first + 4; ++i)
            alignments.insert(events[i].value);
        EXPECT_EQ(alignments, (std::set<std::uint32_t>{0, 4, 8, 12})) << "calls " << first << " to " << first + 3;
    }

    std::string message;
    for (int i = 0; i < 4 && message.empty(); ++i)
        message = failure_message([&] { gauge.click(3, 3, MOUSE_RIGHTSINGLE); });
    EXPECT_EQ(message.rfind("fault: gauge \"probe\": mouse_function faulted: access violation", 0), 0u) << message;
}

TEST(Host, AnElementNamingAMissingBitmapFailsAtInstall)
{
    module m(probe("missing_bitmap"));
    std::string message;
    try {
        instance gauge(m);
    } catch (const host_failure& failure) {
        message = failure.what();
    }
    EXPECT_EQ(message.rfind("missing bitmap", 0), 0u) << message;
    EXPECT_NE(message.find("0x300"), std::string::npos) << message;
}

// A module that faults outside its callbacks: in its DLL entry point as it loads or unloads, in ModuleInit or
// ModuleDeinit, or stopping at a breakpoint; each said as the check of that step, with the fault and the place in
// the module's image, but for a stack overflow, which leaves no room to ask where it was. The overflow twice, so
// that the stack's guard is back after the first.
TEST(Host, AModuleThatFaultsLoadingOrUnloadingFailsThatStep)
{
    struct phase_case {
        const char* variant;
        std::string message;
        bool placed = true;
    };
    const std::string stack_overflow = "load: the module's start-up code (its DLL entry point) faulted: stack overflow at 0x";
    const phase_case phases[] = {
        {"dll_attach", "load: the module's start-up code (its DLL entry point) faulted: access violation writing 0x10 at 0x"},
        {"dll_attach_stack", stack_overflow, false},
        {"dll_attach_stack", stack_overflow, false},
        {"module_init", "fault: ModuleInit faulted: access violation writing 0x10 at 0x"},
        {"module_init_breakpoint", "fault: ModuleInit faulted: breakpoint at 0x"},
        {"module_deinit", "fault: ModuleDeinit faulted: access violation writing 0x10 at 0x"},
        {"dll_detach", "unload: the module's shut-down code (its DLL entry point) faulted: access violation writing 0x10 at 0x"},
    };
    for (const phase_case& c : phases) {
        SCOPED_TRACE(c.variant);
        const std::string path = test_support::fixture("module_fault_" + std::string(c.variant) + ".gau");
        const std::string message = failure_message([&] {
            module m(path);
            m.unload();
        });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        if (c.placed)
            EXPECT_NE(message.find("(module_fault_" + std::string(c.variant) + ".gau+0x"), std::string::npos) << message;
    }
    module healthy(test_support::fixture("module_fault_none.gau"));
    EXPECT_EQ(failure_message([&] { healthy.unload(); }), "");
}

// A fault that no checked call holds, here in a thread of the module's own while ModuleInit waits for it, ends the
// program with one line that names the fault and its place, and exit code 1.
TEST(Host, AFaultOutsideEveryCheckedCallEndsTheProgramInOneLine)
{
    const test_support::host_run run = test_support::run_host({"info", test_support::fixture("module_fault_other_thread.gau")});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err.rfind("gauge_host: fault outside every checked call: access violation writing 0x10 at 0x", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find("(module_fault_other_thread.gau+0x"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(Host, ACallOfNoFunctionIsRefusedBeforeItIsMade)
{
    EXPECT_EQ(failure_message([] { checked_call("ModuleInit", nullptr, {}); }), "call: ModuleInit: NULL function");
}

TEST(Host, FilesThatAreNotGaugeModulesFailToLoad)
{
    EXPECT_EQ(failed_check([] { module m(std::string(GAUGE_SOURCE_DIR) + "/README.md"); }), "load");
    EXPECT_EQ(failed_check([] { module m(test_support::fixture("no_such_file.gau")); }), "load");
    EXPECT_EQ(failed_check([] { module m(test_support::fixture("GaugeSound.dll")); }), "exports");
}

TEST(Host, ChecksHoldAfterAFailureSoTheModuleCanStillBeServed)
{
    module m(probe("wrong_convention"));
    instance gauge(m);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(failed_check([&] { gauge.update(); }), "calling convention");
    EXPECT_EQ(gauge.click(1, 1), 1);
}

// "tests/fixtures/probe/probe.cpp:N", N the line of the probe's source that holds the text.
std::string probe_source_line(const std::string& text)
{
    std::istringstream lines(test_support::read_text(std::string(GAUGE_SOURCE_DIR) + "/tests/fixtures/probe/probe.cpp"));
    int number = 0;
    for (std::string line; std::getline(lines, line);)
        if (++number, line.find(text) != std::string::npos)
            return "tests/fixtures/probe/probe.cpp:" + std::to_string(number);
    return "no line of probe.cpp holds " + text;
}

// A gauge that faults inside one of its callbacks is stopped, named with the callback, the address and, from the
// line map beside the module, the source line; the host and the other gauges run on. Each fault twice, so that whatever it used up (the stack's guard) is back.
TEST(Host, AGaugeThatFaultsIsStoppedAndTheHostRunsOn)
{
    struct fault_case {
        const char* variant;
        const char* fault;
        std::string source;  // the line map's name for the faulting instruction
    };
    const fault_case cases[] = {
        {"fault_access", "mouse_function faulted: access violation writing 0x10 at ",
         probe_source_line("*nowhere = 1;") + " (probe_click)"},
        {"fault_stack", "mouse_function faulted: stack overflow at ", "__chkstk_ms"},  // the stack probe
        {"fault_illegal", "mouse_function faulted: illegal instruction at ",
         probe_source_line("__builtin_trap();") + " (probe_click)"},
        {"fault_read", "mouse_function faulted: access violation reading 0x10 at ",
         probe_source_line("trigger_key_event(PROBE_EVENT, *nowhere);") + " (probe_click)"},
        {"fault_privileged", "mouse_function faulted: privileged instruction at ",
         probe_source_line("asm volatile(\"hlt\");") + " (probe_click)"},
        {"fault_divide", "mouse_function faulted: integer division by zero at ",
         probe_source_line("100 / probe_divisor") + " (probe_click)"},
        {"fault_overflow", "mouse_function faulted: integer overflow at ",
         probe_source_line("asm volatile(\"into\");") + " (probe_click)"},
        {"fault_bounds", "mouse_function faulted: array bounds exceeded at ",
         probe_source_line("boundl") + " (probe_click)"},
    };
    module healthy_module(probe("trivial"));
    instance healthy(healthy_module);
    for (int round = 0; round < 2; ++round) {
        for (const fault_case& c : cases) {
            SCOPED_TRACE(std::string(c.variant) + ", round " + std::to_string(round + 1));
            module m(probe(c.variant));
            instance gauge(m);
            gauge.frame();
            std::string check;
            std::string message;
            try {
                gauge.click(3, 3);
            } catch (const host_failure& failure) {
                check = failure.check;
                message = failure.what();
            }
            EXPECT_EQ(check, "fault");
            EXPECT_EQ(message.rfind(std::string("fault: gauge \"probe\": ") + c.fault, 0), 0u) << message;
            EXPECT_NE(message.find("(probe_" + std::string(c.variant) + ".gau+0x"), std::string::npos) << message;
            EXPECT_NE(message.find(") in " + c.source), std::string::npos) << message;
            EXPECT_TRUE(gauge.stopped());
            EXPECT_EQ(failed_check([&] { gauge.frame(); }), "stopped");
            healthy.frame();
            EXPECT_EQ(healthy.click(3, 3), 1);
        }
    }

    // A call to nowhere: the place is the bare address, which no image holds.
    module m(probe("fault_execute"));
    instance gauge(m);
    EXPECT_EQ(failure_message([&] { gauge.click(3, 3); }),
              "fault: gauge \"probe\": mouse_function faulted: access violation executing 0x0 at 0x0");
    EXPECT_TRUE(gauge.stopped());

    // An access violation the module raises itself, with one of the two parameters the system's carry: named
    // without an access it does not wholly say.
    module raising(probe("fault_raised"));
    instance raised(raising);
    const std::string message = failure_message([&] { raised.click(3, 3); });
    EXPECT_EQ(message.rfind("fault: gauge \"probe\": mouse_function faulted: access violation at 0x", 0), 0u) << message;
}

// A simulator opened by a test serves the instances made while it is open and takes its state with it; the answer
// set on it runs on every key event; it logs the service calls only when asked.
TEST(Host, ASimulatorServesWhileOpenAnswersKeyEventsAndLogsCallsWhenAsked)
{
    constexpr std::uint32_t TOKEN = 0x305;
    simulator& outer = simulator::current();
    outer.set_variable(TOKEN, 7.0);
    {
        simulator sim;
        EXPECT_EQ(&simulator::current(), &sim);
        EXPECT_EQ(sim.variable(TOKEN), 0.0);
        sim.answer_key_events([](simulator& s, const key_event& e) { s.set_variable(TOKEN, e.id); });
        module m(probe("trivial"));
        instance gauge(m);
        EXPECT_EQ(&gauge.runs_on(), &sim);
        gauge.frame();
        EXPECT_EQ(gauge.click(3, 3), 1);
        EXPECT_EQ(sim.key_events(), (std::vector<key_event>{{0x10001, 0}}));
        EXPECT_EQ(sim.variable(TOKEN), 0x10001);

        module hsi(test_support::dist_module("compasscard"));
        instance unlogged(hsi);
        unlogged.frame();
        EXPECT_TRUE(sim.service_calls().empty()) << sim.service_calls().front().service;
        sim.log_service_calls(true);
        unlogged.frame();
        EXPECT_FALSE(sim.service_calls().empty());
    }
    EXPECT_EQ(&simulator::current(), &outer);
    EXPECT_EQ(outer.variable(TOKEN), 7.0);
    outer.clear_variables();

    // Closed out of order, the one closed beneath another leaves that one current, and the one before both after it.
    {
        auto lower = std::make_unique<simulator>();
        auto upper = std::make_unique<simulator>();
        lower.reset();
        EXPECT_EQ(&simulator::current(), upper.get());
        upper.reset();
        EXPECT_EQ(&simulator::current(), &outer);
    }

    // An instance made for a simulator that is not the current one is served by its own.
    simulator own;
    simulator current;
    module m(probe("trivial"));
    instance gauge(m, own);
    gauge.frame();
    EXPECT_EQ(gauge.click(3, 3), 1);
    EXPECT_EQ(own.key_events(), (std::vector<key_event>{{0x10001, 0}}));
    EXPECT_TRUE(current.key_events().empty());
}

// What an element shows by its kind's rule, from its values and its record's scales: a slider's and a sprite's
// shift and turn, an icon's frame rounded and held within its frames, a needle's direction interpolated in its
// table, held at its ends, either way up, at a step the first entry of the step's value, from 0 up to 360, and none
// for a value that is not a number.
TEST(Host, AnElementShowsItsValuesByItsKindsRule)
{
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    alignas(8) std::array<std::byte, offsets::sprite::SIZE> record{};
    element e;
    e.record = record.data();
    e.value[0] = 2.0;
    e.value[1] = 3.0;
    e.value[2] = 5.0;
    poke<double>(record.data(), offsets::slider::SCALE_X, 10.0);
    poke<double>(record.data(), offsets::slider::SCALE_Y, 100.0);
    EXPECT_EQ(e.slider_shift(), (gauge_point{20.0, 300.0}));
    record.fill(std::byte{0});
    poke<double>(record.data(), offsets::sprite::SCALE_X, 10.0);
    poke<double>(record.data(), offsets::sprite::SCALE_Y, 100.0);
    poke<double>(record.data(), offsets::sprite::SCALE_ROTATION, 1000.0);
    EXPECT_EQ(e.sprite_shift(), (gauge_point{20.0, 300.0}));
    EXPECT_EQ(e.sprite_rotation(), 5000.0);

    struct frame_case {
        double value;
        std::size_t frame;
    };
    e.bitmaps.assign(3, nullptr);
    for (const frame_case& c : {frame_case{-1.0, 0}, {0.49, 0}, {0.5, 1}, {1.5, 2}, {2.4, 2}, {7.0, 2}, {NaN, 0}}) {
        e.value[0] = c.value;
        EXPECT_EQ(e.icon_frame(), c.frame) << c.value;
    }
    e.bitmaps.clear();
    e.value[0] = 1.0;
    EXPECT_EQ(e.icon_frame(), 0u) << "no frames";

    struct angle_case {
        std::vector<needle_point> table;
        double value;
        std::optional<double> degrees;
    };
    const std::vector<needle_point> rising = {{0.0, -90.0}, {10.0, 90.0}};
    const std::vector<needle_point> falling = {{10.0, 0.0}, {0.0, 180.0}};
    const std::vector<needle_point> three = {{0.0, 170.0}, {1.0, 190.0}, {3.0, 370.0}};
    const std::vector<needle_point> step_up = {{0.0, 0.0}, {10.0, 30.0}, {10.0, 60.0}, {20.0, 90.0}};
    const std::vector<needle_point> step_down = {{20.0, 0.0}, {10.0, 30.0}, {10.0, 60.0}, {0.0, 90.0}};
    const angle_case angles[] = {
        {rising, -5.0, 270.0}, {rising, 0.0, 270.0}, {rising, 5.0, 0.0},  {rising, 7.5, 45.0},
        {rising, 10.0, 90.0},  {rising, 15.0, 90.0}, {rising, NaN, std::nullopt},
        {falling, 11.0, 0.0},  {falling, 10.0, 0.0}, {falling, 5.0, 90.0}, {falling, 0.0, 180.0}, {falling, -1.0, 180.0},
        {three, 0.5, 180.0},   {three, 1.0, 190.0},  {three, 2.0, 280.0},  {three, 3.0, 10.0},    {{}, 1.0, std::nullopt},
        {step_up, 10.0, 30.0}, {step_up, 15.0, 75.0}, {step_down, 10.0, 30.0}, {step_down, 5.0, 75.0},
    };
    for (const angle_case& c : angles) {
        e.needle_table = c.table;
        e.value[0] = c.value;
        EXPECT_EQ(e.needle_angle(), c.degrees) << "value " << c.value << " in a table of " << c.table.size();
    }
}

// The log of the service calls holds each with its arguments: a list service the root and, for install and generate,
// the resource handle and the phase; a look-up its record and the record's token; a key event its id and value.
TEST(Host, TheServiceLogHoldsEachCallWithItsArguments)
{
    constexpr std::uint32_t PHASE = 7;
    test_support::test_simulator sim;
    module wheelstatus(test_support::dist_module("wheelstatus"));
    {
        instance gauge(wheelstatus);
        gauge.update();
        gauge.draw(PHASE);
    }
    const std::uint32_t root = word(wheelstatus.root());
    std::vector<std::string> lists;
    for (const service_call& call : sim.service_calls()) {
        SCOPED_TRACE(call.service);
        if (call.service.starts_with("element_list_")) {
            lists.emplace_back(call.service);
            EXPECT_EQ(call.argument0, root);
            EXPECT_EQ(call.argument1, call.service == "element_list_install"    ? word(wheelstatus.handle())
                                      : call.service == "element_list_generate" ? PHASE
                                                                                : 0u);
            EXPECT_EQ(call.token, 0u);
        } else if (call.service == "lookup_var") {
            EXPECT_EQ(call.argument1, 0u);
            EXPECT_EQ(call.token, peek<std::uint32_t>(address(call.argument0), offsets::module_var::ID));
        }
    }
    EXPECT_EQ(lists, (std::vector<std::string>{"element_list_query", "element_list_install", "element_list_initialize",
                                               "element_list_update", "element_list_generate", "element_list_plot",
                                               "element_list_kill"}));

    sim.clear_logs();
    module clicked(probe("trivial"));
    instance gauge(clicked);
    gauge.click(3, 3);
    module foreign(probe("foreign_var"));
    instance looking(foreign);
    failure_message([&] { looking.update(); });
    ASSERT_EQ(sim.service_calls().size(), 2u);
    const service_call& event = sim.service_calls()[0];
    EXPECT_EQ(event.service, "trigger_key_event");
    EXPECT_EQ(event.argument0, 0x10001u);
    EXPECT_EQ(event.argument1, 0u);
    EXPECT_EQ(event.token, 0u);
    const service_call& refused = sim.service_calls()[1];
    EXPECT_EQ(refused.service, "lookup_var");
    EXPECT_EQ(refused.argument1, 0u);
    EXPECT_EQ(refused.token, 0u) << "a record not of the module is not read";
}

// The list services called straight, as a module's code called outside any phase would call them: with no gauge
// being served each fails, and so does a look-up; with one served, a failure of the phase it runs waits for the
// service's return.
TEST(Host, ServicesCalledWhileNoGaugeIsServedFail)
{
    namespace pn = offsets::panels;
    struct service_case {
        std::size_t entry;
        const char* name;
        int arguments;
    };
    const service_case services[] = {
        {pn::ELEMENT_LIST_QUERY, "element_list_query", 1},       {pn::ELEMENT_LIST_INSTALL, "element_list_install", 2},
        {pn::ELEMENT_LIST_INITIALIZE, "element_list_initialize", 1}, {pn::ELEMENT_LIST_UPDATE, "element_list_update", 1},
        {pn::ELEMENT_LIST_GENERATE, "element_list_generate", 2}, {pn::ELEMENT_LIST_PLOT, "element_list_plot", 1},
        {pn::ELEMENT_LIST_KILL, "element_list_kill", 1},
    };
    simulator sim;
    module m(probe("record_write"));
    const std::byte* table = address(peek<std::uint32_t>(m.import_table(), offsets::import_table::PANELS));
    const std::uint32_t root = word(m.root());
    for (const service_case& s : services) {
        const void* service = address(peek<std::uint32_t>(table, s.entry));
        EXPECT_EQ(failure_message([&] {
                      if (s.arguments == 1)
                          checked_call(s.name, service, {root});
                      else
                          checked_call(s.name, service, {root, word(m.handle())});
                  }),
                  std::string(s.name) + ": called while no gauge is being served");
    }
    std::byte* var = m.root() + offsets::static_image::SIZE;  // somewhere in the module, with no gauge served
    EXPECT_EQ(failure_message([&] { checked_call("lookup_var", address(peek<std::uint32_t>(table, pn::LOOKUP_VAR)), {word(var)}); }),
              "lookup_var: MODULE_VAR " + hex(word(var)) + " is not a record of the module");

    instance gauge(m);
    const serving_scope serving(&gauge);
    EXPECT_EQ(failure_message([&] { checked_call("element_list_update", address(peek<std::uint32_t>(table, pn::ELEMENT_LIST_UPDATE)), {root}); }),
              "element record: icon callback of element 0x200 wrote byte +8 of its record");
}

// The element accessors answer what the picture shows, read here by the records' documented offsets.
TEST(Host, ElementAccessorsAnswerWhatIsDrawn)
{
    namespace l = layout;
    simulator sim;
    module m(probe("trivial"));
    instance gauge(m);
    gauge.frame();
    EXPECT_EQ(gauge[1].icon_frame(), 0u);
    EXPECT_EQ(gauge[2].string_text(), "probe");
    EXPECT_EQ(gauge[2].text_box(), (gauge_box{0, 8, 16, 8}));

    module hsi(test_support::dist_module("compasscard"));
    sim.set_variable(0x356, 75.0);  // course
    sim.set_variable(0x51, 30.0);   // heading
    sim.set_variable(0x29, -40.0);  // glideslope
    instance card(hsi);
    card.frame();
    int needles = 0;
    for (const element& e : card.elements()) {
        SCOPED_TRACE(hex(e.resource_id));
        if (e.type == ELEMENT_TYPE_SLIDER) {
            // The glideslope moves the bars up and down, and only so.
            EXPECT_EQ(e.slider_shift().y, e.value[1] * peek<double>(e.record, l::slider::SCALE_Y));
            EXPECT_NE(e.slider_shift().y, 0.0);
            EXPECT_EQ(e.slider_shift().x, 0.0);
        } else if (e.type == ELEMENT_TYPE_NEEDLE) {
            ++needles;
            // Two entries: the direction of each from the needle's position, the second clockwise after the first.
            const std::byte* table = address(peek<std::uint32_t>(e.record, l::needle::NONLINEARITY_TABLE));
            ASSERT_EQ(peek<std::int32_t>(e.record, l::needle::NONLINEARITY_COUNT), 2);
            double degrees[2];
            double values[2];
            for (int i = 0; i < 2; ++i) {
                const std::byte* entry = table + i * l::nonlinearity::SIZE;
                const double dx = peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::X) - e.x();
                const double dy = peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::Y) - e.y();
                degrees[i] = std::atan2(dx, -dy) * 180.0 / std::numbers::pi;
                values[i] = peek<double>(entry, l::nonlinearity::VALUE);
            }
            if (degrees[1] <= degrees[0])
                degrees[1] += 360.0;
            const double t = std::clamp((e.value[0] - values[0]) / (values[1] - values[0]), 0.0, 1.0);
            // Reported from 0 up to 360, whatever side of 12 o'clock the table starts.
            double expected = std::fmod(degrees[0] + t * (degrees[1] - degrees[0]), 360.0);
            expected += expected < 0.0 ? 360.0 : 0.0;
            ASSERT_TRUE(e.needle_angle().has_value());
            EXPECT_NEAR(*e.needle_angle(), expected, 1e-9);
            EXPECT_GE(*e.needle_angle(), 0.0);
            EXPECT_LT(*e.needle_angle(), 360.0);
        } else if (e.type == ELEMENT_TYPE_SPRITE) {
            EXPECT_EQ(e.sprite_rotation(), e.value[2] * peek<double>(e.record, l::sprite::SCALE_ROTATION));
        }
    }
    EXPECT_EQ(needles, 4);
}

// --- The host's text and file helpers ----------------------------------------------------------------------------

// UTF-8 as the host takes it: each lead byte's range and the range of the byte after it, both sides of each limit,
// so that overlong forms, surrogates, code points past U+10FFFF and cut sequences are refused.
TEST(HostText, Utf8IsTakenWithinEachLimitAndRefusedPastIt)
{
    struct utf8_case {
        std::string bytes;
        bool taken;
    };
    const utf8_case cases[] = {
        {"", true},                    {"A\x7F", true},               {"\x80", false},              {"\xC1\xBF", false},
        {"\xC2\x80", true},            {"\xC2\xBF", true},            {"\xC2\x7F", false},          {"\xC2\xC0", false},
        {"\xDF\xBF", true},            {"\xC2", false},               {"a\xC3\xA9b", true},          {"\xC3\xA9\x80", false},
        {"\xE0\x9F\xBF", false},       {"\xE0\xA0\x80", true},        {"\xE0\xBF\xBF", true},        {"\xE0\xC0\x80", false},
        {"\xE1\x80\x80", true},        {"\xE1\x7F\x80", false},       {"\xE1\xBF\xBF", true},        {"\xE1\xC0\x80", false},
        {"\xE1\x80\x7F", false},       {"\xE1\x80\xC0", false},       {"\xE1\x80", false},           {"\xEC\xBF\xBF", true},
        {"\xED\x9F\xBF", true},        {"\xED\xA0\x80", false},       {"\xEE\xBF\xBF", true},        {"\xEF\xBF\xBF", true},
        {"\xF0\x8F\xBF\xBF", false},   {"\xF0\x90\x80\x80", true},    {"\xF1\x80\x80\x80", true},    {"\xF1\x7F\x80\x80", false},
        {"\xF1\xBF\xBF\xBF", true},    {"\xF1\xC0\x80\x80", false},   {"\xF3\xBF\xBF\xBF", true},    {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false},   {"\xF5\x80\x80\x80", false},   {"\xF1\x80\x80", false},       {"\xFF", false},
    };
    for (const utf8_case& c : cases) {
        std::string shown;
        for (const char b : c.bytes)
            shown += hex(static_cast<unsigned char>(b)) + " ";
        EXPECT_EQ(is_utf8(c.bytes), c.taken) << shown;
    }
    // Text that is not UTF-8 is the system's code page; UTF-8 stays as it is, through wide text and back.
    EXPECT_EQ(decoded_text("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(decoded_text("caf\xC3\xA9"), "caf\xC3\xA9");
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8_text(wide_text(mixed)), mixed);
    EXPECT_EQ(wide_text(mixed).size(), 5u);
    EXPECT_TRUE(wide_text("").empty());
    EXPECT_TRUE(utf8_text(L"").empty());
}

// The short forms of text and names the host's messages and files use.
TEST(HostText, NamesPathsAndQuotesAreSpelledAsTheHostSaysThem)
{
    EXPECT_EQ(std::string(first_characters("abc", 2)), "ab");
    EXPECT_EQ(std::string(first_characters("abc", 3)), "abc");
    EXPECT_EQ(std::string(first_characters("abc", 0)), "");
    EXPECT_EQ(std::string(first_characters("\xC3\xA9\xC3\xA9x", 1)), "\xC3\xA9");
    EXPECT_EQ(std::string(first_characters("\xC3\xA9\xC3\xA9x", 2)), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(hex(0), "0x0");
    EXPECT_EQ(hex(0xABCDEF12), "0xABCDEF12");
    EXPECT_EQ(host_file_path("/work/a b/c.gau"), "Z:\\work\\a b\\c.gau");
    EXPECT_EQ(host_file_path("panels/x.cfg"), "panels\\x.cfg");
    EXPECT_EQ(host_file_path(""), "");
    EXPECT_EQ(beside_module("/d/x.y/tankvalve.gau", ".lines.txt"), "/d/x.y/tankvalve.lines.txt");
    EXPECT_EQ(beside_module("C:\\d.e\\probe.v2.gau", ".lines.txt"), "C:\\d.e\\probe.lines.txt");
    EXPECT_EQ(beside_module("tankvalve.gau", ".lines.txt"), "tankvalve.lines.txt");
    // A system message without its line end, and without an insert nobody fills in.
    const std::string bad_format = windows_error(ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(bad_format.rfind("error 193: ", 0), 0u) << bad_format;
    EXPECT_EQ(bad_format.find("%1"), std::string::npos) << bad_format;
    EXPECT_EQ(bad_format.find_last_not_of("\r\n "), bad_format.size() - 1) << bad_format;
    EXPECT_EQ(windows_error(0xFFFFFFF0), "error 4294967280");
}

// The line map beside a module: each row holds from its offset to the next; a row's function alone where it has no
// line, nothing past the code; a file that is not a line map says nothing.
TEST(HostText, TheLineMapNamesTheRowThatHoldsTheOffset)
{
    const std::string module_path = test_support::test_work_dir() + "/mapped.gau";
    auto map = [&](const std::string& text) {
        std::ofstream(host_file_path(test_support::test_work_dir() + "/mapped.lines.txt"), std::ios::binary) << text;
    };
    map("# offset\tline\tfunction\n\n1000\tprobe.cpp:5\tprobe_click\n1010\t-\tgauge_pre_draw\n1020\t-\t-\n");
    struct row_case {
        std::uint32_t offset;
        std::string source;
    };
    const row_case rows[] = {
        {0xFFF, ""}, {0x1000, "probe.cpp:5 (probe_click)"}, {0x100F, "probe.cpp:5 (probe_click)"},
        {0x1010, "gauge_pre_draw"}, {0x1020, ""}, {0x5000, ""},
    };
    for (const row_case& r : rows)
        EXPECT_EQ(source_line(module_path, r.offset), r.source) << hex(r.offset);
    map("1000\tprobe.cpp:5 probe_click\n");
    EXPECT_EQ(source_line(module_path, 0x1000), "") << "a row of one tab";
    map("1000 \tprobe.cpp:5\tprobe_click\n");
    EXPECT_EQ(source_line(module_path, 0x1000), "") << "an offset that is not hex up to the tab";
    EXPECT_EQ(source_line(test_support::test_work_dir() + "/unmapped.gau", 0x1000), "") << "no map";
}

// A whole file read up to its limit and refused past it, each refusal by its kind; a file replaced whole, or left as
// it was when the replacement is not committed.
TEST(HostFiles, AFileIsReadWithinItsLimitAndReplacedWholeOrNotAtAll)
{
    const std::string dir = test_support::test_work_dir();
    const std::string path = dir + "/ten.txt";
    write_file_whole(path, "0123456789");
    EXPECT_EQ(read_whole_file(path, 10), "0123456789");
    EXPECT_TRUE(file_exists(path));
    EXPECT_FALSE(file_exists(dir + "/absent.txt"));
    struct refusal {
        std::string path;
        std::uint64_t most;
        file_problem::kind_t kind;
        std::string message;
    };
    const refusal refusals[] = {
        {path, 9, file_problem::too_large, "is 10 bytes long, more than 9"},
        {dir + "/absent.txt", 100, file_problem::missing, "does not exist"},
        {dir + "/absent/x.txt", 100, file_problem::missing, "does not exist"},
        {dir, 100, file_problem::folder, "is a folder"},
        {dir + "/a<b.txt", 100, file_problem::missing, "does not exist"},  // a name Windows cannot have
        {"/proc/cpuinfo", 10, file_problem::too_large, "is more than 10 bytes long"},  // said to be 0 bytes long
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.path);
        try {
            read_whole_file(r.path, r.most);
            ADD_FAILURE() << "read";
        } catch (const file_problem& problem) {
            EXPECT_EQ(problem.kind, r.kind);
            EXPECT_EQ(std::string(problem.what()), r.message);
        }
    }

    write_file_whole(dir + "/one.txt", "x");
    EXPECT_EQ(read_whole_file(dir + "/one.txt", 1), "x") << "a last read of one byte";
    {
        // Held open by another, without sharing: unreadable, and said with the system's reason.
        const HANDLE held = CreateFileW(windows_path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        try {
            read_whole_file(path, 100);
            ADD_FAILURE() << "read while held";
        } catch (const file_problem& problem) {
            EXPECT_EQ(problem.kind, file_problem::unreadable);
            EXPECT_EQ(std::string(problem.what()), windows_error(ERROR_SHARING_VIOLATION));
        }
        CloseHandle(held);
    }

    // A file that cannot be written says why; one that cannot take the place of what is there leaves that.
    const auto write_failure = [](const std::string& where) {
        try {
            write_file_whole(where, "bytes");
        } catch (const std::runtime_error& failure) {
            return std::string(failure.what());
        }
        return std::string();
    };
    const std::string nowhere = write_failure(dir + "/absent/x.txt");
    EXPECT_EQ(nowhere.rfind("cannot write " + dir + "/absent/x.txt (error 3", 0), 0u) << nowhere;
    EXPECT_TRUE(nowhere.ends_with(")")) << nowhere;
    std::filesystem::create_directories(host_file_path(dir + "/folder"));
    const std::string over_folder = write_failure(dir + "/folder");
    EXPECT_EQ(over_folder.rfind("cannot write " + dir + "/folder (error ", 0), 0u) << over_folder;
    EXPECT_TRUE(over_folder.ends_with("); the file there is left as it was")) << over_folder;
    EXPECT_FALSE(file_exists(dir + "/folder." + std::to_string(GetCurrentProcessId()) + ".partial"));

    {
        file_replacement left(path);
        left.write("not kept");
    }
    EXPECT_EQ(read_whole_file(path, 100), "0123456789");
    EXPECT_FALSE(file_exists(path + "." + std::to_string(GetCurrentProcessId()) + ".partial"));
    file_replacement replaced(path);
    replaced.write("kept");
    replaced.commit();
    EXPECT_EQ(read_whole_file(path, 100), "kept");
    EXPECT_THROW(replaced.commit(), std::logic_error);
    EXPECT_THROW(replaced.write("more"), std::logic_error);
}

}  // namespace
