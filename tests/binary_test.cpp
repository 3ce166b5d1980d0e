// Checks of the built modules as files: what the panel system's loader sees before any code runs (format, exports,
// imports, hardening, version resource, bitmaps). The files are read directly, not through the host.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_image.h"
#include "test_support.h"

namespace {

using gauge_host::hex;

// One expected DIB. Sizes are compared with the signed header fields, so a positive height also
// demands bottom-up rows: a top-down bitmap stores its height as a negative number and fails.
struct expected_bitmap {
    std::uint32_t id;
    int width;
    int height;
    // Bits per pixel; the general bitmap check accepts nothing but 8 and 24, so a row with another
    // depth could not pass.
    int depth;
};

// What is known of one instrument beyond the registry; an instrument without a row gets the generic checks.
struct module_case {
    // Must equal the test parameter exactly, or the row is not found and the instrument gets only
    // the generic checks.
    std::string name;
    std::vector<std::string> description_words;  // the file description names the instrument with one of these
    // The complete list, not a sample: once it has one entry, a bitmap in the module that is not
    // listed here is a failure too.
    std::vector<expected_bitmap> bitmaps;
    std::vector<std::uint32_t> absent;            // frames the gauge never shows, which must not be there
};

// Adding or dropping a picture in a module with a row means changing that row as well. Frames of
// one element need not share a size: wheelstatus has 0x1100 at 43 by 23 but 0x1101 and 0x1102 at
// 42 by 22.
const std::vector<module_case> known_modules = {
    {
        .name = "tankvalve",
        .description_words = {"fuel"},
        .bitmaps = {
            // id     width height depth
            {0x100,   25,   40,    24},
            {0x1100,  25,   40,    24},
            {0x1101,  25,   40,    24},
        },
        .absent = {0x1102},
    },
    {
        .name = "rangereadout",
        .description_words = {"DME", "distance measuring"},
        .bitmaps = {
            {0x100,   110,  7,     24},
            {0x1200,  289,  62,    24},
            {0x1300,  31,   11,    24},
            {0x1301,  31,   11,    24},
        },
        .absent = {0x101},
    },
    {
        .name = "compasscard",
        .description_words = {"HSI", "horizontal situation"},
        .bitmaps = {
            {0x100,   302,  290,   24},
            {0x1100,  302,  290,   24},
            {0x1200,  207,  207,   24},
            {0x1201,  302,  290,   24},
            {0x1400,  302,  290,   24},
            {0x1600,  43,   46,    24},
            {0x1700,  166,  93,    24},
            {0x1800,  70,   29,    24},
            {0x1801,  70,   29,    24},
            {0x1900,  70,   29,    24},
            {0x1901,  70,   29,    24},
            {0x2000,  18,   17,    24},
            {0x2100,  18,   17,    24},
            {0x2200,  256,  256,   24},
            {0x2201,  302,  290,   24},
            {0x2400,  10,   75,    8},
            {0x2500,  118,  22,    24},
            {0x2600,  166,  93,    24},
            {0x2700,  166,  93,    24},
        },
        .absent = {},
    },
    {
        .name = "wheelstatus",
        .description_words = {"gear"},
        .bitmaps = {
            {0x100,   88,   51,    8},
            {0x1100,  43,   23,    8},
            {0x1101,  42,   22,    8},
            {0x1102,  42,   22,    8},
        },
        .absent = {},
    },
};

// The instrument's row, or one that names only the instrument.
module_case case_of(const std::string& name)
{
    // The first row with the name wins, so a second row for the same instrument would have no
    // effect.
    for (const module_case& c : known_modules)
        if (c.name == name)
            return c;
    // The empty lists switch checks off: no bitmap ids or sizes are compared and no particular
    // word is required in the description.
    return {.name = name, .description_words = {}, .bitmaps = {}, .absent = {}};
}

constexpr std::uint16_t LANGUAGE_EN_US = 0x0409;
constexpr const char* PRODUCT_NAME = "Light aircraft panel gauges";

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F can become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Fixture run once for each test and instrument name. googletest builds a new object each time, so
// no test sees what another left in want or pe.
class Binary : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        want = case_of(GetParam());
        // Held by pointer because the image is built here, from the parameter, and not together
        // with the fixture. If this throws, googletest reports the failure and does not run the
        // test body.
        pe = std::make_unique<pe_image::image>(test_support::dist_module(GetParam()));
    }

    module_case want;
    std::unique_ptr<pe_image::image> pe;
};

TEST_P(Binary, IsAnI386Pe32DllNamedAfterItsGauge)
{
    // Machine and Magic must match exactly, while the Characteristics are tested bit by bit, so
    // other bits may be set without failing.
    EXPECT_EQ(pe->file_header().Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(pe->optional_header().Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_TRUE(pe->file_header().Characteristics & IMAGE_FILE_DLL) << hex(pe->file_header().Characteristics);
    EXPECT_TRUE(pe->file_header().Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE)
        << hex(pe->file_header().Characteristics);
    // This is the name stored in the export directory, not the name of the file on disk; for
    // compasscard it must read compasscard.gau, in that case.
    EXPECT_EQ(pe->exports().dll_name, GetParam() + ".gau");
}

TEST_P(Binary, ExportsOnlyItsTwoDataRecordsByName)
{
    std::vector<std::string> names;
    for (const pe_image::export_entry& e : pe->exports().entries) {
        // An export without a name is listed by its ordinal, so it still lands in the list and
        // makes the final comparison fail.
        names.push_back(e.name.empty() ? "ordinal " + std::to_string(e.ordinal) : e.name);
        // Unexpected exports skip the placement checks but are already in names, where the
        // comparison at the end reports them.
        if (e.name != "Linkage" && e.name != "ImportTable")
            continue;
        EXPECT_FALSE(e.forwarder) << e.name;
        // ASSERT rather than EXPECT, since the lines below dereference target.
        ASSERT_NE(e.target, nullptr) << e.name << " at RVA " << hex(e.rva) << " lies in no section";
        EXPECT_FALSE(e.target->executable()) << e.name << " lies in code section " << e.target->name;
        // The host writes into both records at load.
        EXPECT_TRUE(e.target->writable()) << e.name << " lies in read-only section " << e.target->name;
    }
    // Sorting makes the order of the export table irrelevant. The whole lists are then compared,
    // so a missing, additional or doubled name fails.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ImportTable", "Linkage"}));
}

TEST_P(Binary, ImportsOnlyKernel32AndMsvcrt)
{
    // Spelled in lower case because each imported name goes through lower() first; an import table
    // may say KERNEL32.dll. An upper-case entry here would never match.
    const std::set<std::string> allowed = {"kernel32.dll", "msvcrt.dll"};
    // Without this an empty import list would pass, as the loop below would have nothing to check.
    EXPECT_FALSE(pe->imported_dlls().empty());
    for (const std::string& dll : pe->imported_dlls())
        EXPECT_TRUE(allowed.contains(lower(dll))) << "imports " << dll;
    // Delay-loaded DLLs have a data directory of their own, apart from the ordinary import table,
    // so it is checked separately.
    EXPECT_EQ(pe->directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "has delay-loaded imports";
    EXPECT_EQ(pe->directory(IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT).Size, 0u) << "has bound imports";
}

TEST_P(Binary, IsRelocatableWithNxAndNoWritableCode)
{
    // Relocations are checked three ways: not marked as stripped, a directory that is not empty,
    // and at least one entry read from it. DYNAMIC_BASE below depends on them, because the loader
    // cannot move an image that has none.
    EXPECT_FALSE(pe->file_header().Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_NE(pe->directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u);
    EXPECT_GT(pe->relocation_count(), 0u);
    const std::uint16_t flags = pe->optional_header().DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << "DllCharacteristics " << hex(flags);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << "DllCharacteristics " << hex(flags);
    for (const pe_image::section& s : pe->sections())
        EXPECT_FALSE(s.executable() && s.writable())
            << "section " << s.name << " is writable and executable: " << hex(s.header.Characteristics);
}

TEST_P(Binary, CarriesItsVersionInfo)
{
    // Exactly one is required: a version resource in a second language would make it two and stop
    // the test here.
    ASSERT_EQ(pe->resources_of_type(pe_image::VERSION_RESOURCE).size(), 1u) << "version resources";
    const pe_image::version_info v = pe_image::read_version(test_support::dist_module(GetParam()));
    EXPECT_EQ(v.fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(pe_image::version_text(v.fixed.dwFileVersionMS, v.fixed.dwFileVersionLS), "1.0.0.0");
    EXPECT_EQ(pe_image::version_text(v.fixed.dwProductVersionMS, v.fixed.dwProductVersionLS), "1.0.0.0");

    // Stops here on an empty set, since the loop below would otherwise check no strings and pass.
    ASSERT_FALSE(v.string_tables.empty()) << "no string table";
    for (const auto& [table, strings] : v.string_tables) {
        SCOPED_TRACE("string table " + table);
        // Looks a key up without inserting it. A missing key comes back as a text such as "(no
        // FileVersion)", which fails the comparison and names the key in the message.
        auto text = [&](const std::string& key) {
            const auto it = strings.find(key);
            return it == strings.end() ? "(no " + key + ")" : it->second;
        };
        EXPECT_EQ(text("FileVersion"), "1.0.0.0");
        EXPECT_EQ(text("ProductVersion"), "1.0.0.0");
        EXPECT_EQ(text("ProductName"), PRODUCT_NAME);
        EXPECT_EQ(text("OriginalFilename"), GetParam() + ".gau");
        const std::string description = lower(text("FileDescription"));
        // One matching word is enough, in either case and anywhere in the text, even inside a
        // longer word. With an empty word list any_of gives false, which is why the check below
        // has a separate branch for that.
        const bool names_instrument =
            std::any_of(want.description_words.begin(), want.description_words.end(),
                        [&](const std::string& word) { return description.find(lower(word)) != std::string::npos; });
        EXPECT_TRUE(want.description_words.empty() ? !description.empty() : names_instrument)
            << "FileDescription \"" << text("FileDescription") << "\"";
    }
}

TEST_P(Binary, HoldsExactlyItsBitmaps)
{
    // Bitmaps and the version block are the only resources allowed, so an icon, dialog or string
    // table left in a module fails here.
    for (const pe_image::resource& r : pe->resources()) {
        EXPECT_FALSE(r.named_type()) << "a resource of a named type";
        EXPECT_TRUE(r.type == pe_image::BITMAP_RESOURCE || r.type == pe_image::VERSION_RESOURCE)
            << "a resource of type " << r.type;
    }
    std::multiset<std::uint32_t> ids;
    for (const pe_image::resource* r : pe->resources_of_type(pe_image::BITMAP_RESOURCE)) {
        EXPECT_FALSE(r->named()) << "a bitmap with a name instead of an integer id";
        EXPECT_EQ(r->language, LANGUAGE_EN_US) << "bitmap " << hex(r->id);
        ids.insert(r->id);
    }
    // Leaves before the absent list as well, so a row's absent ids count only if the row also
    // lists bitmaps.
    if (want.bitmaps.empty())
        return;  // no table of this instrument's bitmaps: their form is checked below
    std::multiset<std::uint32_t> expected;
    for (const expected_bitmap& b : want.bitmaps)
        expected.insert(b.id);
    // Turns ids into one line of hex text so that a failure shows them as the tables write them. A
    // multiset iterates in ascending order, so the order in the file does not matter.
    auto listed = [](const std::multiset<std::uint32_t>& set) {
        std::string text;
        for (const std::uint32_t id : set)
            text += (text.empty() ? "" : " ") + hex(id);
        return text;
    };
    // A repeated id is one bitmap in a second language.
    EXPECT_EQ(listed(ids), listed(expected)) << "bitmap ids";

    // The exact comparison above already rejects these ids; this loop adds a message that says why
    // the frame should not be there.
    for (const std::uint32_t id : want.absent)
        EXPECT_EQ(ids.count(id), 0u) << "bitmap " << hex(id) << " is never shown";
}

TEST_P(Binary, BitmapsAreUncompressedDibsOfTheirSizeAndDepth)
{
    // First pass: every bitmap in the module, whether or not the instrument has a row. The second
    // pass below compares sizes and depths with the row.
    for (const pe_image::resource* r : pe->resources_of_type(pe_image::BITMAP_RESOURCE)) {
        SCOPED_TRACE("bitmap " + hex(r->id));
        const pe_image::bitmap_info b = pe_image::decode_bitmap(*r);
        // Admits only the 40-byte header, not the longer V4 and V5 forms.
        EXPECT_EQ(b.header.biSize, sizeof(BITMAPINFOHEADER));
        EXPECT_EQ(b.header.biPlanes, 1);
        EXPECT_TRUE(b.header.biBitCount == 8 || b.header.biBitCount == 24) << b.header.biBitCount << " bits a pixel";
        EXPECT_EQ(b.header.biCompression, static_cast<DWORD>(BI_RGB));
        // In a DIB a biClrUsed of 0 at 8 bits means the full palette, so the decoded entry count
        // is compared and the raw field only printed.
        if (b.header.biBitCount == 8) {
            EXPECT_EQ(b.palette_entries, 256u) << "colours used " << b.header.biClrUsed;
        } else {
            EXPECT_EQ(b.palette_entries, 0u) << "colours used " << b.header.biClrUsed;
        }
        // Rows are padded to four bytes: a 24-bit bitmap of 25 by 40 has 75 bytes a row, stored as
        // 76, so 3040 for the pixels and 3080 with the header. Spare bytes at the end are
        // tolerated.
        EXPECT_GE(b.data_size, b.required_size) << "header, palette and pixel rows do not fit in the resource";
    }
    for (const expected_bitmap& bitmap : want.bitmaps) {
        SCOPED_TRACE("bitmap " + hex(bitmap.id));
        const pe_image::resource* found = nullptr;
        for (const pe_image::resource* r : pe->resources_of_type(pe_image::BITMAP_RESOURCE))
            if (!r->named() && r->id == bitmap.id)
                found = r;
        // Reports the missing bitmap and goes on, so one gap does not hide faults in the rest and
        // found is never dereferenced as null.
        if (found == nullptr) {
            ADD_FAILURE() << "missing";
            continue;
        }
        const pe_image::bitmap_info b = pe_image::decode_bitmap(*found);
        EXPECT_EQ(b.header.biWidth, bitmap.width);
        EXPECT_EQ(b.header.biHeight, bitmap.height);
        EXPECT_EQ(b.header.biBitCount, bitmap.depth);
    }
}

// The reader's facts in the form tests/pe_dump.py writes those Debian's python3-pefile reads, sorted.
std::vector<std::string> reader_facts(const pe_image::image& pe, const pe_image::version_info& v)
{
    const IMAGE_FILE_HEADER& fh = pe.file_header();
    const IMAGE_OPTIONAL_HEADER32& oh = pe.optional_header();
    // Labels, spacing and number form are part of the comparison: each line must equal the dump's
    // line character for character, so a change here needs the same change in the Python script.
    std::vector<std::string> lines = {
        "machine " + hex(fh.Machine),
        "characteristics " + hex(fh.Characteristics),
        "magic " + hex(oh.Magic),
        "image_base " + hex(oh.ImageBase),
        "dll_characteristics " + hex(oh.DllCharacteristics),
    };
    // The count comes from the file and may be larger than the 16 entries the header has room for,
    // so both limits apply.
    for (std::size_t i = 0; i < oh.NumberOfRvaAndSizes && i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i)
        lines.push_back("directory " + std::to_string(i) + " " + hex(pe.directory(i).VirtualAddress) + " " +
                        hex(pe.directory(i).Size));
    for (const pe_image::section& s : pe.sections())
        lines.push_back("section " + s.name + " " + hex(s.header.VirtualAddress) + " " + hex(s.header.Misc.VirtualSize) +
                        " " + hex(s.header.PointerToRawData) + " " + hex(s.header.SizeOfRawData) + " " +
                        hex(s.header.Characteristics));
    if (!pe.exports().dll_name.empty())
        lines.push_back("export_dll " + pe.exports().dll_name);
    for (const pe_image::export_entry& e : pe.exports().entries)
        lines.push_back("export " + e.name + " " + std::to_string(e.ordinal) + " " + hex(e.rva));
    for (const std::string& dll : pe.imported_dlls())
        lines.push_back("import " + dll);
    lines.push_back("relocations " + std::to_string(pe.relocation_count()));
    for (const pe_image::resource& r : pe.resources())
        lines.push_back("resource " + std::to_string(r.type) + " " + hex(r.id) + " " + hex(r.language) + " " +
                        std::to_string(r.data.size()));
    lines.push_back("version " + hex(v.fixed.dwSignature) + " " + hex(v.fixed.dwFileVersionMS) + " " +
                    hex(v.fixed.dwFileVersionLS) + " " + hex(v.fixed.dwProductVersionMS) + " " +
                    hex(v.fixed.dwProductVersionLS));
    // Tabs separate the parts because version strings may contain spaces.
    for (const auto& [table, strings] : v.string_tables)
        for (const auto& [key, value] : strings)
            lines.push_back("string " + table + "\t" + key + "\t" + value);
    // Sorts by character value, without regard to locale, so the order in which the reader found
    // things does not matter. Duplicates stay and must occur equally often in the dump.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_P(Binary, ReaderAgreesWithPefile)
{
    std::vector<std::string> independent;
    std::istringstream text(test_support::read_text(std::string(GAUGE_PEFILE_DIR) + "/" + GetParam() + ".txt"));
    // A newline at the end of the dump adds no empty line, but a blank line in the middle would
    // count as a fact and fail the comparison.
    for (std::string line; std::getline(text, line);)
        independent.push_back(line);
    ASSERT_FALSE(independent.empty()) << "no dump of " << GetParam() << " by tests/pe_dump.py";
    // The dump is not sorted again here, so it has to be in the same order as reader_facts
    // produces.
    EXPECT_EQ(reader_facts(*pe, pe_image::read_version(test_support::dist_module(GetParam()))), independent);
}

// Uses the instrument name as the test suffix in place of an index, as in
// Instruments/Binary.CarriesItsVersionInfo/compasscard. googletest accepts only letters, digits
// and underscores there and requires each name to be unique.
INSTANTIATE_TEST_SUITE_P(Instruments, Binary, ::testing::ValuesIn(test_support::instrument_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
