// Shared helpers of the test suites: where the modules are, and small readers over the host's records.
#pragma once

#include <string>
#include <vector>

#include "gauge_host.h"
#include "instruments.h"

namespace test_support {

// dist/NAME.gau, as built by the project.
std::string dist_module(const std::string& name);
// A fixture module or library built for the tests: build/tests/fixtures/FILE.
std::string fixture(const std::string& file);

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
