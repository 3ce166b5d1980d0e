#include "test_support.h"

#include <stdexcept>

namespace test_support {

std::vector<std::string> instrument_names()
{
    std::vector<std::string> names;
    for (const instrument& i : INSTRUMENTS)
        names.push_back(i.name);
    return names;
}

const instrument& registered(const std::string& name)
{
    for (const instrument& i : INSTRUMENTS)
        if (i.name == name)
            return i;
    throw std::invalid_argument(name + " is not in instruments.txt");
}

std::string dist_module(const std::string& name)
{
    return std::string(GAUGE_DIST_DIR) + "/" + name + ".gau";
}

std::string fixture(const std::string& file)
{
    return std::string(GAUGE_FIXTURE_DIR) + "/" + file;
}

std::vector<unsigned char> writable_state(const gauge_host::module& m)
{
    using gauge_host::peek;
    const auto* base = static_cast<const unsigned char*>(m.handle());
    const auto pe = peek<std::uint32_t>(base, 0x3C);
    const auto sections = peek<std::uint16_t>(base, pe + 6);
    const auto optional_size = peek<std::uint16_t>(base, pe + 20);
    const unsigned char* table = base + pe + 24 + optional_size;
    std::vector<unsigned char> state;
    for (std::uint16_t i = 0; i < sections; ++i) {
        const unsigned char* section = table + 40 * i;
        const auto characteristics = peek<std::uint32_t>(section, 36);
        constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
        if ((characteristics & IMAGE_SCN_MEM_WRITE) == 0)
            continue;
        const auto size = peek<std::uint32_t>(section, 8);
        const auto rva = peek<std::uint32_t>(section, 12);
        state.insert(state.end(), base + rva, base + rva + size);
    }
    return state;
}

std::vector<bool> hidden_bits(const gauge_host::instance& gauge)
{
    std::vector<bool> bits;
    for (const gauge_host::element& e : gauge.elements())
        bits.push_back(e.hidden());
    return bits;
}

}  // namespace test_support
