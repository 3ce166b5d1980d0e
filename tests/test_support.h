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

// The hidden bit of each of the instance's elements, in chain order.
std::vector<bool> hidden_bits(const gauge_host::instance& gauge);

}  // namespace test_support
