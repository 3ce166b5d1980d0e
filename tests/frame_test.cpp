// The frame every module shares, read the way the panel system reads it: by the documented byte offsets.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "host_internal.h"
#include "test_support.h"

using namespace gauge_host;

namespace {

// Each test runs once per module name. SetUp only turns the name into a file path, and every test
// body loads its own module from it. The simulator is a member of the fixture, so it exists before
// a test loads a module and outlives that module when the test body ends.
class Frame : public ::testing::TestWithParam<std::string> {
protected:
    test_support::test_simulator sim;
    void SetUp() override
    {
        path = test_support::dist_module(GetParam());
    }
    std::string path;
};

using test_support::word;
namespace lk = offsets::linkage;
namespace it = offsets::import_table;
namespace gh = offsets::gauge_header;
namespace el = offsets::element;
namespace mr = offsets::mouse_rect;

// Compares byte by byte and stops at the first nonzero one, so a float field holding negative zero
// would count as nonzero. A size of 0 gives true. It reads the range unchecked, so callers need to
// know beforehand that it lies in the module.
bool all_zero(const std::byte* from, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (from[i] != std::byte{0})
            return false;
    return true;
}

TEST_P(Frame, LinkageAndImportTable)
{
    module m(path);
    const std::byte* linkage = m.linkage();
    EXPECT_EQ(peek<std::uint32_t>(linkage, lk::MODULE_ID), 0x13u);
    // Pointer fields are stored as 32-bit values, so each goes through address() before it can be
    // compared with the module's own range.
    EXPECT_TRUE(m.contains(address(peek<std::uint32_t>(linkage, lk::MODULE_INIT))));
    EXPECT_TRUE(m.contains(address(peek<std::uint32_t>(linkage, lk::MODULE_DEINIT))));
    EXPECT_EQ(peek<std::uint32_t>(linkage, lk::MODULE_FLAGS), 0u);
    EXPECT_EQ(peek<std::uint32_t>(linkage, lk::MODULE_PRIORITY), 0u);
    EXPECT_EQ(peek<std::uint32_t>(linkage, lk::MODULE_VERSION), 0x0800u);
    EXPECT_EQ(address(peek<std::uint32_t>(linkage, lk::GAUGE_HEADER)), m.header());
    EXPECT_EQ(peek<std::uint32_t>(linkage, lk::GAUGE_HEADER_END), 0u);

    const std::byte* imports = m.import_table();
    EXPECT_EQ(peek<std::uint32_t>(imports, it::PANELS_ID), 0x0Fu);
    // Nonzero because the module object has already stood in for the host. A plain LoadLibraryA of
    // a module, as in the FrameRaw test, still finds 0 in this table.
    EXPECT_NE(peek<std::uint32_t>(imports, it::PANELS), 0u) << "the host stores its PANELS table here";
    EXPECT_EQ(peek<std::uint32_t>(imports, it::END_ID), 0u);
    EXPECT_EQ(peek<std::uint32_t>(imports, it::END), 0u);
}

TEST_P(Frame, GaugeHeader)
{
    module m(path);
    const std::byte* h = m.header();
    EXPECT_EQ(peek<std::uint32_t>(h, gh::VERSION), 800u);
    EXPECT_EQ(m.gauge_name(), GetParam());
    // Only wheelstatus has header routines of its own. Comparing "is nonzero" with this flag tests
    // both directions: its fields must all be filled, and those of the other instruments must all
    // be empty.
    const bool forwards = GetParam() == "wheelstatus";
    // Both ends are included, in steps of one 4-byte field, which relies on the routine fields
    // lying side by side from QUERY_ROUTINE to KILL_ROUTINE.
    for (std::size_t offset = gh::QUERY_ROUTINE; offset <= gh::KILL_ROUTINE; offset += 4)
        EXPECT_EQ(peek<std::uint32_t>(h, offset) != 0, forwards) << "routine at +" << offset;
    EXPECT_EQ(peek<std::uint32_t>(h, gh::RESERVED), 0u);
    EXPECT_EQ(peek<std::uint32_t>(h, gh::SIZE_X_MM), 100u);
    EXPECT_EQ(peek<std::uint32_t>(h, gh::SIZE_Y_MM), 0u);
    EXPECT_EQ(peek<float>(h, gh::X_ADJUST), 0.0f);
    EXPECT_EQ(peek<float>(h, gh::Y_ADJUST), 0.0f);
    EXPECT_TRUE(all_zero(h + gh::HOST_FIELDS, gh::HOST_FIELDS_SIZE));
    // Asks for room for a whole record, not just a valid first byte, because the list starts with
    // a full mouse rectangle.
    EXPECT_TRUE(m.contains(address(peek<std::uint32_t>(h, gh::MOUSE_RECT)), mr::SIZE));
    EXPECT_TRUE(m.contains(address(peek<std::uint32_t>(h, gh::GAUGE_CALLBACK))));
    EXPECT_EQ(peek<std::uint32_t>(h, gh::USER_DATA), 0u);
    EXPECT_TRUE(all_zero(h + gh::HOST_FIELDS_2, gh::HOST_FIELDS_2_SIZE));
}

TEST_P(Frame, ElementChain)
{
    module m(path);
    // Collects the failure list address of every element passed, so a list shared by two elements
    // shows up as a repeat.
    std::set<std::uint32_t> failure_lists;
    std::byte* e = m.root();
    std::size_t count = 0;
    // Walks the raw offsets instead of using chain(), so that the two can be checked against each
    // other at the end. The walk stops at an element without a next list, or at a list whose first
    // entry is null.
    while (e != nullptr) {
        SCOPED_TRACE("element " + std::to_string(++count));
        // These three checks are ASSERTs in a fixed order: the header must lie in the module
        // before the type is read, and the type must be known before its size is used. Going on
        // after a failure would read through a bad address.
        ASSERT_TRUE(m.contains(e, el::HEADER_SIZE));
        ASSERT_NE(offsets::element_size(peek<std::uint32_t>(e, el::TYPE)), 0u) << "a kind no instrument uses";
        ASSERT_TRUE(m.contains(e, offsets::element_size(peek<std::uint32_t>(e, el::TYPE))));
        EXPECT_EQ(address(peek<std::uint32_t>(e, el::GAUGE_HEADER)), m.header());
        // Read as one 64-bit value, so both 4-byte halves of the position must be zero.
        EXPECT_EQ(peek<std::uint64_t>(e, el::PREVIOUS_POSITION), 0u) << "previous_position";
        EXPECT_EQ(peek<std::uint32_t>(e, el::PREVIOUS_ELEMENT), 0u) << "previous_element";
        const std::uint32_t failures = peek<std::uint32_t>(e, el::FAILURE_SYSTEMS);
        ASSERT_TRUE(m.contains(address(failures), offsets::FAILURE_RECORD_SIZE));
        EXPECT_TRUE(all_zero(address(failures), offsets::FAILURE_RECORD_SIZE)) << "a failure list holding only its end record";
        // insert() reports false in second when the address is already in the set, which is how a
        // shared list fails here.
        EXPECT_TRUE(failure_lists.insert(failures).second) << "each element has a failure list of its own";
        const auto flags = peek<std::uint32_t>(e, el::IMAGE_FLAGS);
        // The two accepted values differ in one bit only: 0x4083 is 0x83 plus 0x4000.
        EXPECT_TRUE(flags == 0x83 || flags == 0x4083) << std::hex << flags;
        EXPECT_EQ(peek<std::uint32_t>(e, el::AIRCRAFT_SPECIAL_INSTRUMENTATION), 0u);
        EXPECT_EQ(peek<std::uint32_t>(e, el::RESERVED), 0u);
        // NEXT_ELEMENT leads to a small list, not straight to an element, so each step takes two
        // reads: the list's address here, then the element's address from its first slot.
        const std::byte* list = address(peek<std::uint32_t>(e, el::NEXT_ELEMENT));
        if (list == nullptr)
            break;
        // Eight bytes cover the list's two 4-byte slots, both of which are read next.
        ASSERT_TRUE(m.contains(list, 8));
        EXPECT_EQ(peek<std::uint32_t>(list, offsets::element_list::SECOND), 0u) << "each list holds exactly one element";
        e = address(peek<std::uint32_t>(list, offsets::element_list::FIRST));
    }
    EXPECT_EQ(count, m.chain().size());
}

TEST_P(Frame, MouseRectangleListFrame)
{
    module m(path);
    const auto rects = m.mouse_rects();
    // The shortest list is the three frame records of type 1, 3 and 0. The ASSERT also protects
    // the size() - 2 index below, which would wrap round for a list of one.
    ASSERT_GE(rects.size(), 3u);
    auto frame_record = [](const std::byte* r, std::uint32_t type) {
        EXPECT_EQ(peek<std::uint32_t>(r, mr::RECT_TYPE), type);
        // The cursor is the one field after the type that is not zero, so the zero check is split
        // into the part before it and the part after it.
        EXPECT_TRUE(all_zero(r + mr::X, mr::CURSOR - mr::X)) << "box";
        EXPECT_EQ(peek<std::int32_t>(r, mr::CURSOR), -1) << "cursor";
        EXPECT_TRUE(all_zero(r + mr::HELP_ID, mr::SIZE - mr::HELP_ID)) << "help, flags, event, function, api data";
    };
    frame_record(rects.front(), 1);
    frame_record(rects[rects.size() - 2], 3);
    frame_record(rects.back(), 0);
    // Visits the records between the opening one and the last two. With three records 1 + 2 < 3 is
    // false and nothing runs; with four only index 1 is checked. Adding to i instead of
    // subtracting from size() keeps the unsigned arithmetic from wrapping.
    for (std::size_t i = 1; i + 2 < rects.size(); ++i) {
        EXPECT_EQ(peek<std::uint32_t>(rects[i], mr::RECT_TYPE), 2u);
        EXPECT_EQ(peek<std::uint32_t>(rects[i], mr::HELP_ID), 0u) << "help_id";
        EXPECT_EQ(peek<std::uint32_t>(rects[i], mr::EVENT_ID), 0u) << "event_id: the callbacks send their events";
        EXPECT_NE(peek<std::uint32_t>(rects[i], mr::MOUSE_FUNCTION), 0u) << "mouse_function";
        EXPECT_EQ(peek<std::uint32_t>(rects[i], mr::API_DATA), 0u) << "api_data";
    }
}

// Codes the modules do not act on, across the whole 32-bit range: low bytes that equal an acted-on code, both
// signs, and a seeded sample.
std::vector<std::uint32_t> idle_codes()
{
    // 0x104, 0x106, 0x10A and 0x10C end in the bytes 4, 6, 10 and 12, so a module that looked only
    // at the low byte would react to them. 0xFFFFFFF4, 0xFFFFFFF6, 0xFFFFFFFA and 0xFFFFFFFC are
    // -12, -10, -6 and -4, which would catch a lost sign.
    std::vector<std::uint32_t> codes = {0, 1, 2, 3, 5, 7, 8, 9, 11, 13, 14, 255, 256, 0x104, 0x106, 0x10A, 0x10C,
                                        0x7FFFFFFF, 0x80000000, 0x80000004, 0x8000000A, 0xFFFFFFFF, 0xFFFFFFF4,
                                        0xFFFFFFFA, 0xFFFFFFFC, 0xFFFFFFF6, 0x10000006};
    // The generator's sequence is fixed by the C++ standard, so a constant seed gives the same
    // codes on every run and a failure can be repeated.
    std::mt19937 random(2026);
    while (codes.size() < 200) {
        const std::uint32_t code = random();
        // The whole 32-bit value is compared, so a drawn code that merely ends in one of these
        // bytes stays in the sample.
        if (code != 4 && code != 6 && code != 10 && code != 12)
            codes.push_back(code);
    }
    return codes;
}

TEST_P(Frame, ServiceCodesOtherThanItsOwnLeaveItsStateAlone)
{
    // Power, a frame and a click come before the snapshot so that the state has had a chance to
    // move off its loaded values. A code that reset the state might otherwise go unnoticed.
    simulator::current().set_variable(tokens::DME_POWER, 1.0);
    module m(path);
    instance gauge(m);
    gauge.frame();
    gauge.click(5, 5);
    gauge.frame();
    // Taken after the last frame; from here on only service calls happen, so any difference comes
    // from a code.
    const auto before = test_support::writable_state(m);
    simulator::current().clear_logs();
    for (std::uint32_t code : idle_codes()) {
        // The extra data changes along with the code, for example 0x5A5A5A5A for code 0, so it is
        // not one constant that a module might happen to ignore.
        gauge.service(static_cast<std::int32_t>(code), code ^ 0x5A5A5A5A);
        // Stops at the first code that changes the state, since every later comparison would be
        // against a snapshot that no longer fits.
        ASSERT_EQ(test_support::writable_state(m), before) << "service code 0x" << std::hex << code;
    }
    // The streamed message is evaluated only when the check fails, that is when the log has an
    // entry, so front() is never called on an empty log.
    EXPECT_TRUE(simulator::current().service_calls().empty()) << simulator::current().service_calls().front().service;
}

// What a gauge shows and sends over a few frames and clicks, for comparing two runs.
std::string observed_run()
{
    std::ostringstream seen;
    // Each round loads the module again and clicks once more than the last: one click in round 0,
    // four in round 3.
    for (int step = 0; step < 4; ++step) {
        simulator::current().clear_logs();
        // GetParam() is static, which lets this free function call it, but it is only valid while
        // a parameterised test is running.
        module m(test_support::dist_module(::testing::TestWithParam<std::string>::GetParam()));
        instance gauge(m);
        for (int i = 0; i <= step; ++i) {
            gauge.frame();
            // The clicks move to the right at x = 2, 62, 122 and 182, so wider instruments are hit
            // in different places.
            gauge.click(2 + 60 * i, 20);
        }
        // One more frame after the last click, so that its effect is in the values written down.
        gauge.frame();
        for (const element& e : gauge.elements())
            seen << std::hex << e.image_flags() << " " << e.value[0] << " " << e.value[1] << " " << e.value[2] << " "
                 << e.text << "\n";
        // A lookup_var call is written with 0 in place of its argument, so two runs are never told
        // apart by that value.
        for (const service_call& call : simulator::current().service_calls())
            seen << call.service << " " << call.token << " " << (call.service == "lookup_var" ? 0 : call.argument0)
                 << "\n";
        for (const key_event& event : simulator::current().key_events())
            seen << event.id << " " << event.value << "\n";
    }
    return seen.str();
}

TEST_P(Frame, ExtraDataHasNoEffect)
{
    // The variables are set once and stay the same for every run below, leaving the extra data as
    // the only thing that changes between them.
    simulator::current().set_variable(tokens::DME_POWER, 1.0);
    simulator::current().set_variable(tokens::HSI_HEADING, 90.0);
    simulator::current().set_variable(tokens::DME1_DISTANCE, 12.5);
    simulator::current().set_variable(tokens::GEAR_UPPER, 16383.0);
    simulator::current().set_service_extra_data(0);
    const std::string plain = observed_run();
    // Small numbers, both sides of the sign bit and all ones, each held against the run with 0.
    for (std::uint32_t extra : {1u, 4u, 10u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        simulator::current().set_service_extra_data(extra);
        EXPECT_EQ(observed_run(), plain) << "extra data 0x" << std::hex << extra;
    }
    simulator::current().set_service_extra_data(0);
}

// What a module asked of the library services while the patches below were in place, in order: its loads and
// releases, and its look-ups in what it loaded (or in nothing). The C runtime's look-ups in itself are its own.
std::vector<std::string> library_calls;
// Decides which look-ups get recorded. Like library_calls it outlives a single test, so both are
// cleared before each use.
std::set<HMODULE> libraries_loaded;

std::string handle_text(HMODULE handle)
{
    return hex(word(handle));
}

HMODULE WINAPI recording_load_library(LPCSTR name)
{
    // The real load still happens and its handle is passed back, so the module behaves as it would
    // without the patch. A failed load is written down too, with a null handle.
    const HMODULE handle = LoadLibraryA(name);
    libraries_loaded.insert(handle);
    library_calls.push_back("LoadLibraryA(" + std::string(name) + ") = " + handle_text(handle));
    return handle;
}

FARPROC WINAPI recording_get_proc_address(HMODULE library, LPCSTR name)
{
    // GetProcAddress takes either a name or an ordinal in the low 16 bits of the pointer. An
    // ordinal is not a string address, so it must be told apart before any text is built from it.
    const bool by_name = (reinterpret_cast<std::uintptr_t>(name) >> 16) != 0;
    // Look-ups in libraries that were not loaded through the patch are passed on unrecorded. A
    // null library is recorded, as it would mean a look-up after a failed load.
    if (library != nullptr && !libraries_loaded.contains(library))
        return GetProcAddress(library, name);
    library_calls.push_back("GetProcAddress(" + handle_text(library) + ", " +
                            (by_name ? std::string(name) : "ordinal " + std::to_string(word(name))) + ")");
    return GetProcAddress(library, name);
}

BOOL WINAPI recording_free_library(HMODULE library)
{
    library_calls.push_back("FreeLibrary(" + handle_text(library) + ")");
    return FreeLibrary(library);
}

// The instruments that bind the outside sound library for the life of each instance.
const std::set<std::string> SOUND_BINDERS = {"compasscard", "rangereadout"};

TEST_P(Frame, SoundLibraryIsBoundByItsNamesOrNotAtAll)
{
    std::string dir = "Z:" + std::string(GAUGE_FIXTURE_DIR);
    std::replace(dir.begin(), dir.end(), '/', '\\');
    // Adds the fixture folder to the process-wide DLL search, so a load by bare name can find the
    // library there. It has to be in place before the instance is created, and is undone with
    // nullptr afterwards so that later tests search as usual.
    SetDllDirectoryA(dir.c_str());
    module m(path);
    library_calls.clear();
    libraries_loaded.clear();
    {
        // The patches are made before the instance and so, in reverse order, removed after it:
        // whatever the gauge calls from creation to destruction is recorded. The block ends before
        // the module goes, so its imports are restored while it is still loaded.
        test_support::import_patch load(m, "KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(recording_load_library));
        test_support::import_patch look_up(m, "KERNEL32.dll", "GetProcAddress",
                                           reinterpret_cast<void*>(recording_get_proc_address));
        test_support::import_patch release(m, "KERNEL32.dll", "FreeLibrary", reinterpret_cast<void*>(recording_free_library));
        instance gauge(m);
        gauge.frame();
        gauge.kill();
    }
    SetDllDirectoryA(nullptr);
    // Stays empty for instruments outside SOUND_BINDERS, so for them a single recorded call is a
    // failure.
    std::vector<std::string> expected;
    if (SOUND_BINDERS.contains(GetParam())) {
        ASSERT_FALSE(library_calls.empty()) << "no library call";
        // The handle differs from run to run, so it is taken from the end of the first entry:
        // "LoadLibraryA(GaugeSound) = 0x1000" would give "0x1000". The expected lines are then
        // built around it.
        const std::string handle = library_calls[0].substr(library_calls[0].rfind(' ') + 1);
        ASSERT_NE(handle, hex(0)) << "GaugeSound did not load from the fixtures";
        // The order counts, and so does the handle: both names are looked up in the library just
        // loaded, and that same library is freed once.
        expected = {
            "LoadLibraryA(GaugeSound) = " + handle,
            "GetProcAddress(" + handle + ", GaugePlaySound)",
            "GetProcAddress(" + handle + ", GaugeStopSound)",
            "FreeLibrary(" + handle + ")",
        };
    }
    EXPECT_EQ(library_calls, expected);
}

TEST(FrameRaw, ServicesCalledBeforeTheHostFillsTheImportTableDoNothing)
{
    const std::string path = test_support::dist_module("tankvalve");
    // Loaded directly instead of through a module object, so nothing has filled the import table
    // when the callbacks are called.
    HMODULE raw = LoadLibraryA(("Z:" + path).c_str());
    ASSERT_NE(raw, nullptr);
    auto* imports = reinterpret_cast<std::byte*>(GetProcAddress(raw, "ImportTable"));
    auto* linkage = reinterpret_cast<std::byte*>(GetProcAddress(raw, "Linkage"));
    ASSERT_NE(imports, nullptr);
    EXPECT_EQ(peek<std::uint32_t>(imports, 4), 0u) << "NULL until the host stores its table";

    const std::byte* header = address(peek<std::uint32_t>(linkage, lk::GAUGE_HEADER));
    // Skips the opening record, so this is the second one, the lever's click area.
    const std::byte* click_area = address(peek<std::uint32_t>(header, gh::MOUSE_RECT)) + mr::SIZE;
    // The header field holds the address of a variable, and that variable holds the root's
    // address, hence two reads.
    const std::byte* root = address(peek<std::uint32_t>(address(peek<std::uint32_t>(header, gh::ELEMENTS_LIST)), 0));
    // The root is the face; the single element in its next list is the lever.
    const std::byte* lever =
        address(peek<std::uint32_t>(address(peek<std::uint32_t>(root, el::NEXT_ELEMENT)), offsets::element_list::FIRST));
    std::int32_t point[2] = {1, 1};
    // Normally this click also sends a key event. With no service table there is nothing to send
    // it through, and the callback has to return all the same.
    checked_call("mouse_function", address(peek<std::uint32_t>(click_area, mr::MOUSE_FUNCTION)), {word(point), MOUSE_LEFTSINGLE});
    // The lever starts at 0, so 1.0 shows that the click changed the position even though no
    // service was available.
    EXPECT_EQ(checked_call_float("icon callback", address(peek<std::uint32_t>(lever, offsets::icon::UPDATE_CALLBACK)),
                                 {word(lever)}),
              1.0)
        << "the lever still flips";
    FreeLibrary(raw);
}

// Every instrument name becomes both the parameter and the end of the test's name. GoogleTest
// needs these endings to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Instruments, Frame, ::testing::ValuesIn(test_support::instrument_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
