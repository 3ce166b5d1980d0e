#include "test_support.h"

namespace test_support {

std::string dist_module(const std::string& name)
{
    return std::string(GAUGE_DIST_DIR) + "/" + name + ".gau";
}

std::string fixture(const std::string& file)
{
    return std::string(GAUGE_FIXTURE_DIR) + "/" + file;
}

std::vector<bool> hidden_bits(const gauge_host::instance& gauge)
{
    std::vector<bool> bits;
    for (const gauge_host::element& e : gauge.elements())
        bits.push_back(e.hidden());
    return bits;
}

}  // namespace test_support
