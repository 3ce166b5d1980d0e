// The instrument registry (instruments.txt) against what the build makes and what the modules are: every module
// the build makes is registered, every folder that makes a module is, and each entry's facts hold for its module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

using namespace gauge_host;

namespace {

// Takes its argument by value, so the caller's list keeps its order. Duplicates survive, which
// lets the comparison below notice a name listed twice on one side only.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Registry, ListsEveryModuleTheBuildMakes)
{
    EXPECT_EQ(sorted(test_support::BUILT_MODULES), sorted(test_support::instrument_names()));
    // Agreement between the two lists says nothing about the disk, so each registered module's
    // file is looked up as well.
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
    // A folder counts as making a module when its CMakeLists.txt contains the call's text,
    // wherever it stands, even in a comment. An entry without that file gives a stream that fails
    // to open, an empty text and no match. Sets are compared, so a folder with several modules
    // counts once.
    for (const auto& entry : std::filesystem::directory_iterator(host_file_path(test_support::REGISTRY_DIR))) {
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
        // Declared before the module and the instance, so it is destroyed after both of them.
        test_support::test_simulator sim;
        module m(test_support::dist_module(entry.name));
        EXPECT_EQ(m.gauge_name(), entry.name);
        // The face is the bitmap whose id the module's root element carries in its header.
        const bitmap* face = m.find_bitmap(peek<std::uint32_t>(m.root(), offsets::element::RESOURCE_ID));
        // This check is fatal, as face is dereferenced next. A failure leaves the whole test, so
        // the entries after this one are not examined.
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->width, entry.width);
        EXPECT_EQ(face->height, entry.height);
        instance gauge(m);
        gauge.frame();
        const std::set<std::uint32_t> reads(entry.reads.begin(), entry.reads.end());
        // Checks one direction only: every variable looked up by now, after one frame, must be in
        // the entry's reads. A listed variable that is never looked up does not fail.
        for (const service_call& call : simulator::current().service_calls()) {
            if (call.service == "lookup_var") {
                EXPECT_TRUE(reads.contains(call.token)) << "looks up " << hex(call.token) << ", not in its reads";
            }
        }
    }
}

TEST(Registry, EachDeclarationReadsAndNamesEachVariableAndEventOnce)
{
    for (const test_support::instrument& entry : test_support::INSTRUMENTS) {
        SCOPED_TRACE(entry.name);
        for (const std::string& error : entry.declaration_errors)
            ADD_FAILURE() << error;
        // The sets start empty for each instrument, so two instruments may share names and tokens.
        // Within one instrument, names is shared by variables and events, so an event may not take
        // a variable's name, while tokens and event ids are kept apart and may coincide.
        std::set<std::string> names;
        std::set<std::uint32_t> tokens;
        for (const test_support::declared_variable& v : entry.variables) {
            // insert reports false in second when the value was already there, which is how a
            // repeat shows.
            EXPECT_TRUE(tokens.insert(v.token).second) << hex(v.token) << " declared twice";
            EXPECT_TRUE(names.insert(v.name).second) << v.name << " names two lines";
            EXPECT_LT(v.low, v.high) << v.name;
            EXPECT_GT(v.step, 0.0) << v.name;
            EXPECT_FALSE(v.meaning.empty()) << v.name;
        }
        std::set<std::uint32_t> ids;
        for (const test_support::declared_event& e : entry.events) {
            EXPECT_TRUE(ids.insert(e.id).second) << hex(e.id) << " declared twice";
            EXPECT_TRUE(names.insert(e.name).second) << e.name << " names two lines";
            EXPECT_FALSE(e.meaning.empty()) << e.name;
        }
    }
}

// One variable is one control on a panel: every instrument that reads it gives it the same name, unit and range
// (what it means to each may differ).
TEST(Registry, AVariableSeveralInstrumentsReadHasOneNameUnitAndRange)
{
    // Maps each token to the first instrument that declares it and that declaration. Later ones
    // are compared with the first, not with each other, which is enough because equality carries
    // over.
    std::map<std::uint32_t, std::pair<std::string, test_support::declared_variable>> first;
    for (const test_support::instrument& entry : test_support::INSTRUMENTS) {
        for (const test_support::declared_variable& v : entry.variables) {
            // try_emplace leaves an existing entry untouched, so seen refers to the first
            // declaration whether or not this one was added.
            const auto [seen, added] = first.try_emplace(v.token, entry.name, v);
            const test_support::declared_variable& w = seen->second.second;
            if (added)
                continue;
            EXPECT_TRUE(v.name == w.name && v.unit == w.unit && v.low == w.low && v.high == w.high && v.step == w.step)
                << hex(v.token) << ": " << entry.name << " declares " << v.name << " [" << v.unit << "] " << v.low
                << ".." << v.high << " step " << v.step << ", " << seen->second.first << " " << w.name << " ["
                << w.unit << "] " << w.low << ".." << w.high << " step " << w.step;
        }
    }
}

}  // namespace
