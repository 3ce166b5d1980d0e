// Shared helpers of the test suites: where the modules are, and small readers over the host's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "gauge_host.h"
#include "instruments.h"
#include "record_offsets.h"
#include "tokens.h"

namespace test_support {

// dist/NAME.gau, as built by the project.
std::string dist_module(const std::string& name);
// A fixture module or library built for the tests: build/tests/fixtures/FILE.
std::string fixture(const std::string& file);

// A clean panel for one test: a simulator of its own, current for as long as it lives (declare it before the
// modules and instances it serves), that logs the service calls the gauges make unless told not to.
struct test_simulator : gauge_host::simulator {
    explicit test_simulator(bool log_calls = true) { log_service_calls(log_calls); }
};

// The registered instruments' names, in the registry's order.
std::vector<std::string> instrument_names();
// The registry's entry of the instrument; fails the test (and throws) for a name it does not list.
const instrument& registered(const std::string& name);

// Every byte of the loaded module's writable sections: the whole of its state, records included.
std::vector<unsigned char> writable_state(const gauge_host::module& m);

// The instrument's previews.scenario: the states its previews and reference pictures show.
std::string scenario_file(const instrument& which);

// A folder of the running test's own, made on first use (CTest runs the tests in parallel):
// build/tests/work/SUITE.TEST.
std::string test_work_dir();
// The file's bytes, or "" when it cannot be read.
std::string read_text(const std::string& path);

// A run of dist/gauge_host.exe: its exit code (-1 when it could not start) and what it wrote.
struct host_run {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs gauge_host.exe with the arguments (each quoted) in the folder (default: the test's own folder).
host_run run_host(const std::vector<std::string>& args, const std::string& directory = "");

// The hidden bit of each of the instance's elements, in chain order.
std::vector<bool> hidden_bits(const gauge_host::instance& gauge);

// --- Checks of a module's static records, each against a table of rows -----------------------------------------

// One element of a chain as loaded: its header fields.
struct chain_row {
    const char* name;
    std::uint32_t type;
    std::uint32_t resource_id;
    std::int32_t x, y;          // position
    std::int32_t ofs_x, ofs_y;  // pivot
    std::uint32_t image_flags;
};

// Walks the chain from the header's elements_list and checks each element against its row: kind, id,
// position, pivot, image_flags, the module's header, zero previous_position, previous_element and the two words
// after image_flags, a failure list of its own that holds only its end record, a next_element list of exactly one
// element and none after the last. Returns the records it found, in chain order.
std::vector<std::byte*> expect_chain(const gauge_host::module& m, std::span<const chain_row> rows);

// One record of a mouse rectangle list.
struct mouse_row {
    std::uint32_t rect_type;
    std::int32_t x, y, width, height;
    std::int32_t cursor;
    std::uint32_t mouse_flags;
    bool callback;  // a mouse_function inside the module; otherwise NULL
};

// The header's mouse list is exactly these records, help_id, event_id and api_data zero in each.
void expect_mouse_list(const gauge_host::module& m, std::span<const mouse_row> rows);

// One bitmap resource.
struct bitmap_row {
    std::uint32_t id;
    int width, height, depth;
};

// The module holds exactly these bitmaps, in US English, of these sizes and depths.
void expect_bitmaps(const gauge_host::module& m, std::span<const bitmap_row> rows);

// Offset of the first non-zero byte of the record outside the named fields (offset, size), or -1 when none.
struct field {
    std::size_t offset;
    std::size_t size;
};
long first_unnamed_nonzero(const std::byte* record, std::size_t size, std::initializer_list<field> named);

// A 32-bit address as the records hold it.
std::uint32_t word(const void* pointer);

// Replaces one function a loaded module imports by name, in the module's import address table, for as long as it
// lives: the module's calls of it then reach the replacement. Nothing happens when the module does not import it.
class import_patch {
public:
    import_patch(const gauge_host::module& m, const char* dll, const char* function, void* replacement);
    ~import_patch();
    import_patch(const import_patch&) = delete;
    import_patch& operator=(const import_patch&) = delete;
    bool patched() const { return slot_ != nullptr; }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

}  // namespace test_support
