// Shared helpers of the test suites: where the modules are, and small readers over the host's records.
#pragma once

#include <string>

#include "gauge_host.h"

namespace test_support {

// dist/NAME.gau, as built by the project.
std::string dist_module(const std::string& name);
// A fixture module or library built for the tests: build/tests/fixtures/FILE.
std::string fixture(const std::string& file);

// The four instruments, by module name.
inline const char* const INSTRUMENTS[] = {"wheelstatus", "compasscard", "rangereadout", "tankvalve"};

// Every byte of the loaded module's writable sections: the whole of its state, records included.
std::vector<unsigned char> writable_state(const gauge_host::module& m);

// The hidden bit of each of the instance's elements, in chain order.
std::vector<bool> hidden_bits(const gauge_host::instance& gauge);

}  // namespace test_support
