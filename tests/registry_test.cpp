// The instrument registry (instruments.txt) against what the build makes and what the modules are: every module
// the build makes is registered, every folder that makes a module is, and each entry's facts hold for its module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

using namespace gauge_host;

namespace {

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Registry, ListsEveryModuleTheBuildMakes)
{
    EXPECT_EQ(sorted(test_support::BUILT_MODULES), sorted(test_support::instrument_names()));
    for (const std::string& name : test_support::instrument_names())
        EXPECT_TRUE(std::filesystem::exists(host_file_path(test_support::dist_module(name))))
            << test_support::dist_module(name);
}

TEST(Registry, ListsEveryFolderThatMakesAModule)
{
    std::set<std::string> registered;
    for (const test_support::instrument& i : test_support::INSTRUMENTS)
        registered.insert(i.folder);
    std::set<std::string> making;
    for (const auto& entry : std::filesystem::directory_iterator(host_file_path(GAUGE_SOURCE_DIR))) {
        std::ifstream list(entry.path() / "CMakeLists.txt");
        const std::string text{std::istreambuf_iterator<char>(list), {}};
        if (text.find("add_gauge_module(") != std::string::npos)
            making.insert(entry.path().filename().string());
    }
    EXPECT_EQ(making, registered);
}

TEST(Registry, EachEntryNamesItsGaugeFaceAndVariables)
{
    for (const test_support::instrument& entry : test_support::INSTRUMENTS) {
        SCOPED_TRACE(entry.name);
        test_support::test_simulator sim;
        module m(test_support::dist_module(entry.name));
        EXPECT_EQ(m.gauge_name(), entry.name);
        const bitmap* face = m.find_bitmap(peek<std::uint32_t>(m.root(), offsets::element::RESOURCE_ID));
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->width, entry.width);
        EXPECT_EQ(face->height, entry.height);
        instance gauge(m);
        gauge.frame();
        const std::set<std::uint32_t> reads(entry.reads.begin(), entry.reads.end());
        for (const service_call& call : simulator::current().service_calls()) {
            if (call.service == "lookup_var") {
                EXPECT_TRUE(reads.contains(call.token)) << "looks up " << hex(call.token) << ", not in its reads";
            }
        }
    }
}

}  // namespace
