// The workbench's session without a browser: the variables it finds each gauge reading, the token table, the
// messages of a page and the answers they get, clicks, failing gauges and the reload of rebuilt modules.
// winsock2.h, for the system's address table, must come before windows.h.
#include <winsock2.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "access.h"
#include "display.h"
#include "workbench_panel.h"
#include "picture_stream.h"
#include "test_support.h"
#include "sources.h"
#include "workbench.h"

namespace {

namespace fs = std::filesystem;
using gauge_host::hex;
using gauge_host::workbench::json;
using gauge_host::workbench::session;

// Where the panel of the tests puts each gauge, in window pixels.
struct placed {
    const char* module;
    int x;
    int y;
};
constexpr placed PANEL[] = {
    {"compasscard", 10, 10},
    {"rangereadout", 330, 20},
    {"wheelstatus", 340, 120},
    {"tankvalve", 460, 120},
};
constexpr const char* ANSWERS = GAUGE_SOURCE_DIR "/panels/answers.txt";
constexpr int PANEL_WIDTH = 640;
constexpr int PANEL_HEIGHT = 320;

// A folder of the running test's own, with copies of the modules, since the tests replace module files.
std::string work_dir()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '.');
    const std::string dir = std::string(GAUGE_FIXTURE_DIR) + "/../workbench_work/" + name;
    fs::remove_all(gauge_host::host_file_path(dir));
    fs::create_directories(gauge_host::host_file_path(dir));
    return dir;
}

// Writes the module file over the old one in place, as a build's copy step does; a length cuts it short, as a
// build that broke off leaves it.
void copy_module(const std::string& from, const std::string& to, std::size_t length = SIZE_MAX)
{
    {
        std::ifstream in(gauge_host::host_file_path(from), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(gauge_host::host_file_path(to), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(std::min(length, bytes.size())));
        ASSERT_TRUE(in.is_open() && out) << from << " to " << to;
    }
}

// A gauge beyond the four: the module file to copy into the panel's folder and the gauge line that places it.
struct extra_gauge {
    std::string module;
    std::string line;
};

// Writes the panel's configuration and the modules it names into dir.
std::string write_panel(const std::string& dir, const std::vector<extra_gauge>& extra = {})
{
    std::ofstream cfg(gauge_host::host_file_path(dir + "/panel.cfg"));
    cfg << "[Window Titles]\nWindow00=Workbench test\n\n[Window00]\nsize_mm=" << PANEL_WIDTH << "," << PANEL_HEIGHT
        << "\n";
    int n = 0;
    for (const placed& p : PANEL) {
        copy_module(test_support::dist_module(p.module), dir + "/" + p.module + ".gau");
        // Each module with what the build puts beside it: its declaration and its line map.
        for (const char* ending : {".variables.txt", ".lines.txt"})
            copy_module(gauge_host::beside_module(test_support::dist_module(p.module), ending),
                        gauge_host::beside_module(dir + "/" + p.module + ".gau", ending));
        cfg << "gauge0" << n++ << "=" << p.module << "!" << p.module << ", " << p.x << ", " << p.y << "\n";
    }
    for (const extra_gauge& g : extra) {
        copy_module(g.module, dir + "/" + fs::path(g.module).filename().string());
        cfg << "gauge0" << n++ << "=" << g.line << "\n";
    }
    return dir + "/panel.cfg";
}

class WorkbenchSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        gauge_host::simulator::current().clear_variables();
        gauge_host::simulator::current().clear_logs();
    }

    void open(const std::vector<extra_gauge>& extra = {})
    {
        dir = work_dir();
        bench = std::make_unique<session>(gauge_host::workbench::session_options{
            .panel_file = write_panel(dir, extra), .gauges_dir = dir, .answers_file = ANSWERS});
        bench->set_watch_interval(0.0);
        // As gauge_host serve plugs it in.
        bench->add_source(gauge_host::make_recording_source());
        for (const json& m : bench->greeting())
            if (m["type"] == "panel")
                panel = m;
        bench->take_broadcasts();
    }

    std::vector<json> send(const json& message) { return send_text(message.dump()); }
    std::vector<json> send_text(const std::string& text)
    {
        std::vector<json> reply;
        bench->handle(text, reply);
        return reply;
    }

    const json& gauge(const std::string& name) const
    {
        for (const json& g : panel["gauges"])
            if (g["name"] == name)
                return g;
        throw std::runtime_error("no gauge " + name);
    }

    // The picture's pixels inside a gauge's box.
    std::vector<std::uint8_t> box_pixels(const std::string& name) const
    {
        const json& box = gauge(name)["box"];
        const auto& shown = bench->current_picture();
        std::vector<std::uint8_t> pixels;
        for (int y = box[1]; y < box[1].get<int>() + box[3].get<int>(); ++y)
            pixels.insert(pixels.end(), shown.at(box[0], y), shown.at(box[0], y) + box[2].get<int>() * 4);
        return pixels;
    }

    // The log entries of one kind among the broadcasts since the last call.
    std::vector<json> logged(const std::string& kind)
    {
        std::vector<json> found;
        for (const json& m : bench->take_broadcasts())
            if (m["type"] == "log")
                for (const json& e : m["entries"])
                    if (e["kind"] == kind)
                        found.push_back(e);
        return found;
    }

    std::string dir;
    std::unique_ptr<session> bench;
    json panel;
};

TEST_F(WorkbenchSession, FindsTheVariablesEachGaugeReadsFromItsLookupsAndElements)
{
    open();
    for (const placed& p : PANEL) {
        // Each token once, however often the gauge reads it.
        std::vector<std::string> expected;
        for (std::uint32_t token : test_support::registered(p.module).reads)
            if (std::find(expected.begin(), expected.end(), hex(token)) == expected.end())
                expected.push_back(hex(token));
        std::vector<std::string> found;
        for (const json& t : gauge(p.module)["tokens"])
            found.push_back(t.get<std::string>());
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << p.module;
        for (const std::string& t : found)
            EXPECT_TRUE(panel["tokens"].contains(t)) << p.module << " reads " << t << ", which the panel does not describe";
        // The page maps its pointer to gauge pixels through the gauge's own size.
        EXPECT_EQ(gauge(p.module)["own"], json::array({test_support::registered(p.module).width,
                                                       test_support::registered(p.module).height}))
            << p.module;
    }
    // The module variables come first, in the order the gauge looks them up.
    const json& dme = gauge("rangereadout")["tokens"];
    EXPECT_EQ((std::vector<std::string>{dme[0], dme[1], dme[2], dme[3]}),
              (std::vector<std::string>{"0x31", "0x0", "0xA", "0x305"}));
}

// The page labels each variable from the declarations beside the modules (read here apart from the host): name,
// unit and range, what it means to each gauge, and which gauges read it, so that one read by two shows once.
TEST_F(WorkbenchSession, LabelsEachVariableFromTheGaugesDeclarations)
{
    open();
    std::map<std::string, std::vector<std::string>> readers;
    for (const placed& p : PANEL) {
        for (const test_support::declared_variable& v : test_support::registered(p.module).variables) {
            SCOPED_TRACE(p.module + std::string(" ") + hex(v.token));
            const json& label = panel["tokens"][hex(v.token)];
            EXPECT_EQ(label["name"], v.name);
            EXPECT_EQ(label["unit"], v.unit);
            EXPECT_EQ(label["low"], v.low);
            EXPECT_EQ(label["high"], v.high);
            EXPECT_EQ(label["step"], v.step);
            EXPECT_EQ(label["meanings"][p.module], v.meaning);
            readers[hex(v.token)].push_back(p.module);
        }
    }
    for (const auto& [token, names] : readers) {
        std::vector<std::string> found;
        for (const json& index : panel["tokens"][token]["readers"])
            found.push_back(panel["gauges"][index.get<std::size_t>()]["name"]);
        EXPECT_EQ(found, names) << token;
    }
    EXPECT_EQ(readers["0x305"], (std::vector<std::string>{"compasscard", "rangereadout"}));
}

// A module without its declaration beside it still runs; its variables get a wide control that says where to
// name them.
TEST_F(WorkbenchSession, AVariableNoGaugeDeclaresGetsAPlainControlThatSaysWhereToDeclareIt)
{
    dir = work_dir();
    const std::string cfg = write_panel(dir);
    fs::remove(gauge_host::host_file_path(gauge_host::beside_module(dir + "/wheelstatus.gau", ".variables.txt")));
    bench = std::make_unique<session>(gauge_host::workbench::session_options{
        .panel_file = cfg, .gauges_dir = dir, .answers_file = ANSWERS});
    for (const json& m : bench->greeting())
        if (m["type"] == "panel")
            panel = m;
    const json& gear = panel["tokens"][hex(tokens::GEAR_UPPER)];
    EXPECT_EQ(gear["name"], "");
    EXPECT_NE(gear["meaning"].get<std::string>().find("variables.txt"), std::string::npos) << gear.dump();
    EXPECT_LT(gear["low"], gear["high"]);
    EXPECT_EQ(panel["tokens"][hex(tokens::HSI_HEADING)]["name"], "heading");
}

TEST(WorkbenchValues, TravelAsJsonNumbersOrTheNamesOfTheValuesJsonLacks)
{
    using gauge_host::workbench::value_from_json;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        json wire;
        std::optional<double> value;  // nullopt: refused
    } cases[] = {
        {90, 90.0},           {-0.5, -0.5},          {"inf", inf},   {"-inf", -inf},  {"1e-310", 1e-310},
        {"16383", 16383.0},   {"abc", std::nullopt}, {true, std::nullopt},           {nullptr, std::nullopt},
        {"", std::nullopt},   {"1e999", std::nullopt}, {json::array({1}), std::nullopt},
        {"+inf", inf},        {"Infinity", inf},     {"-Infinity", -inf},            {"1.5x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = value_from_json(c.wire);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << c.wire.dump();
        if (got) {
            EXPECT_EQ(*got, *c.value) << c.wire.dump();
        }
    }
    EXPECT_TRUE(std::isnan(*value_from_json("nan")));
    EXPECT_TRUE(std::isnan(*value_from_json("NaN")));
    EXPECT_TRUE(std::isnan(*value_from_json("-nan")) && std::signbit(*value_from_json("-nan")));
    EXPECT_FALSE(std::signbit(*value_from_json("nan")));
    for (double v : {90.0, -inf, inf, std::nan("")}) {
        const auto back = value_from_json(gauge_host::workbench::value_to_json(v));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(std::isnan(v) ? std::isnan(*back) : *back == v) << v;
    }
}

// A scenario_load message of the text's lines, repeated.
std::string scenario_of(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return json{{"type", "scenario_load"}, {"gauge", 0}, {"text", text}}.dump();
}

TEST_F(WorkbenchSession, AnswersBadInputWithAClearErrorAndKeepsServing)
{
    open();
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"{\"type\": \"set\", ", "not JSON"},
        {"[1, 2]", "JSON object with a \"type\""},
        {"{\"token\": \"0x51\"}", "JSON object with a \"type\""},
        {R"({"type": "fly"})", "unknown message type 'fly'"},
        {R"({"type": "set", "token": "51", "value": 1})", "token in hex"},
        {R"({"type": "set", "token": "0x51g", "value": 1})", "token in hex"},
        {R"({"type": "set", "token": "0x9999", "value": 1})", "unknown token 0x9999"},
        {R"({"type": "set", "token": "0x09F", "value": 1})", "unknown token 0x9F:"},
        {R"({"type": "set", "token": "0xaf", "value": 1})", "unknown token 0xAF:"},
        {R"({"type": "set", "token": "0XAF", "value": 1})", "unknown token 0xAF:"},
        {R"({"type": "set", "token": "0x00F0", "value": 1})", "unknown token 0xF0:"},
        {R"({"type": "set", "token": "0x1", "value": 1})", "unknown token 0x1:"},
        {R"({"type": "set", "token": "0xFFFFFFFF", "value": 1})", "unknown token 0xFFFFFFFF:"},
        {R"({"type": "set", "token": 4294967295, "value": 1})", "unknown token 0xFFFFFFFF:"},
        {R"({"type": "set", "token": 4660, "value": 1})", "unknown token 0x1234:"},
        {R"({"type": "set", "token": "0x100000000", "value": 1})", "token in hex"},
        {R"({"type": "set", "token": 4294967296, "value": 1})", "token in hex"},
        {R"({"type": "set", "token": -81, "value": 1})", "token in hex"},
        {R"({"type": "set", "token": "0x", "value": 1})", "token in hex"},
        {R"({"type": "set", "token": "1x51", "value": 1})", "token in hex"},
        {R"({"type": "set", "token": "0y51", "value": 1})", "token in hex"},
        {R"({"type": "set", "token": "0x51", "value": "fast"})", "\"value\" is a number"},
        {R"({"type": "set", "token": "0x51"})", "\"value\" is a number"},
        {R"({"type": "set", "name": "flaps", "value": 1})", "unknown variable 'flaps'"},
        {R"({"type": "set", "name": 7, "value": 1})", "its \"name\" and a \"value\""},
        {R"({"type": "click", "x": -1, "y": 5})", "outside the panel"},
        {R"({"type": "click", "x": 640, "y": 5})", "outside the panel"},
        {R"({"type": "click", "x": 5, "y": 320})", "outside the panel"},
        {R"({"type": "click", "x": 5, "y": -1})", "outside the panel"},
        {R"({"type": "click", "x": "5", "y": 5})", "numbers \"x\" and \"y\""},
        {R"({"type": "click", "x": 5, "y": 5, "button": "middle"})", "\"left\" or \"right\""},
        {R"({"type": "night"})", "true or false"},
        {R"({"type": "step", "frames": 0})", "whole number from 1"},
        {R"({"type": "scenario_save", "gauge": 9})", "index of a gauge"},
        {R"({"type": "scenario_load", "gauge": 0, "text": "fly 3\n"})", "line 1: unknown step 'fly'"},
        {R"({"type": "scenario_load", "gauge": 0, "text": "set 0x51 90\nset 0x51\n"})", "line 2: the step is 'set TOKEN VALUE'"},
        {R"({"type": "scenario_load", "gauge": 0, "text": "frame\nrender\n"})", "line 2: the step is 'render OUT.png"},
        {R"({"type": "scenario_load", "gauge": 0, "text": "frame 10001\n"})", "line 1: bad frame count '10001': give a whole number from 0 to 10000"},
        {R"({"type": "source", "source": "nowhere"})", "no source of that name"},
        {R"({"type": "source", "source": "recording", "action": "play"})", "no recording is loaded"},
        {R"({"type": "source", "source": "recording", "action": "load", "file": "a.csv"})", "has its \"text\""},
        {R"({"type": "source", "action": "play"})", "no source of that name"},
        {R"({"type": "set", "token": "0x51", "value": true})", "\"value\" is a number"},
        {R"({"type": "click", "x": 5})", "numbers \"x\" and \"y\""},
        {R"({"type": "click", "x": 1000001, "y": 5})", "numbers \"x\" and \"y\""},
        {R"({"type": "click", "x": 5, "y": -1000001})", "numbers \"x\" and \"y\""},
        {R"({"type": "click", "x": -1000001, "y": 5})", "numbers \"x\" and \"y\""},
        {R"({"type": "click", "x": 5, "y": 1000001})", "numbers \"x\" and \"y\""},
        {R"({"type": "click", "x": 1000000, "y": 5})", "the click at 1000000,5 lies outside the panel (640 x 320)"},
        {R"({"type": "click", "x": 5, "y": -1000000})", "the click at 5,-1000000 lies outside the panel"},
        {R"({"type": "night", "on": 1})", "true or false"},
        {R"({"type": "step", "frames": 10001})", "\"frames\" is a whole number from 1 to 10000"},
        {R"({"type": "step", "frames": "2"})", "\"frames\" is a whole number"},
        {R"({"type": "scenario_save", "gauge": -1})", "\"gauge\" is the index of a gauge of the panel, 0 to 3"},
        {R"({"type": "scenario_save", "gauge": 4})", "0 to 3"},
        {R"({"type": "scenario_save"})", "0 to 3"},
        {R"({"type": "scenario_load", "gauge": 4, "text": "frame\n"})", "has \"gauge\", the index of a gauge, and \"text\""},
        {R"({"type": "scenario_load", "gauge": 0})", "has \"gauge\", the index of a gauge, and \"text\""},
        // Work one message may ask of the one thread every page shares.
        {scenario_of("frame 10000\n", 1000), "the scenario runs 10000000 frames; a page's scenario runs at most 10000 at once"},
        {scenario_of("set 0x51 1\n", 10001), "line 10001: a scenario has at most 10000 steps"},
        {scenario_of("click 1 1\n", 10001), "line 10001: a scenario has at most 10000 steps"},
    };
    gauge_host::simulator::current().set_variable(0x51, 33.0);
    for (const auto& c : cases) {
        const std::vector<json> reply = send_text(c.text);
        ASSERT_EQ(reply.size(), 1u) << c.text;
        EXPECT_EQ(reply[0]["type"], "error") << c.text;
        EXPECT_NE(reply[0]["message"].get<std::string>().find(c.says), std::string::npos)
            << c.text << " got: " << reply[0]["message"];
        // The page names the request an error answers, when the message has a type.
        const json sent = json::parse(c.text, nullptr, false);
        const bool typed = sent.is_object() && sent.contains("type") && sent["type"].is_string();
        EXPECT_EQ(reply[0].value("request", json()), typed ? sent["type"] : json()) << c.text;
    }
    // Nothing of it changed the panel: the scenario with a bad second line set nothing either.
    EXPECT_EQ(gauge_host::simulator::current().variable(0x51), 33.0);
    const auto frames = bench->frames();
    EXPECT_TRUE(send({{"type", "set"}, {"token", "0x51"}, {"value", 90}}).empty());
    bench->tick(1.0 / 60);
    EXPECT_EQ(bench->frames(), frames + 1);
    EXPECT_EQ(gauge_host::simulator::current().variable(0x51), 90.0);
}

// Pause stops the frames; a step runs its frames one a turn and says when they are done; run goes on again.
TEST_F(WorkbenchSession, StepsRunTheirFramesOneATurnAndSayWhenTheyAreDone)
{
    open();
    const auto states = [&] {
        std::vector<json> found;
        for (const json& m : bench->take_broadcasts())
            if (m["type"] == "state")
                found.push_back(m);
        return found;
    };
    EXPECT_TRUE(send({{"type", "pause"}}).empty());
    ASSERT_EQ(states().size(), 1u);
    const auto frames = bench->frames();
    bench->tick(1.0 / 60);
    EXPECT_EQ(bench->frames(), frames) << "a frame ran while paused";
    EXPECT_TRUE(send({{"type", "step"}, {"frames", 3}}).empty());
    EXPECT_EQ(states().back()["running"], false);
    for (int turn = 1; turn <= 4; ++turn) {
        bench->tick(1.0 / 60);
        EXPECT_EQ(bench->frames(), frames + std::min(turn, 3)) << "turn " << turn;
        const auto said = states();
        EXPECT_EQ(said.size(), turn == 3 ? 1u : 0u) << "turn " << turn;
        if (turn == 3 && !said.empty())
            EXPECT_EQ(said[0]["frame"], frames + 3);
    }
    EXPECT_TRUE(send({{"type", "step"}}).empty());
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    EXPECT_EQ(bench->frames(), frames + 4) << "a step without frames is one";
    EXPECT_TRUE(send({{"type", "step"}, {"frames", 10000}}).empty()) << "the most frames a step takes";
    EXPECT_TRUE(send({{"type", "run"}}).empty());
    EXPECT_EQ(states().back()["running"], true);
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    EXPECT_EQ(bench->frames(), frames + 6) << "run left steps behind";
    EXPECT_TRUE(bench->running());
}

// The page is sent the part of the picture that changed: exactly the pixels that differ, and nothing when none do;
// and the values that changed since it last heard, a page that opens later all of them.
TEST_F(WorkbenchSession, SendsWhatChangedAndNoMore)
{
    open();
    bench->tick(1.0 / 60);
    bench->take_broadcasts();
    for (const json& value : {json(45), json(46), json(46)}) {
        const gauge_host::picture before = bench->current_picture();
        const auto number = bench->picture_number();
        send({{"type", "set"}, {"token", "0x51"}, {"value", value}});
        const bool changed = bench->tick(1.0 / 60);
        const gauge_host::picture& after = bench->current_picture();
        int left = after.width, top = after.height, right = -1, bottom = -1;
        for (int y = 0; y < after.height; ++y)
            for (int x = 0; x < after.width; ++x)
                if (std::memcmp(before.at(x, y), after.at(x, y), 4) != 0) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        const gauge_host::gauge_box area = bench->changed_area();
        std::vector<json> values;
        for (const json& m : bench->take_broadcasts())
            if (m["type"] == "values")
                values.push_back(m["values"]);
        if (right < 0) {
            EXPECT_FALSE(changed) << value;
            EXPECT_EQ(bench->picture_number(), number) << value;
            EXPECT_TRUE(values.empty()) << value << ": sent " << json(values);
            continue;
        }
        EXPECT_TRUE(changed) << value;
        EXPECT_EQ(bench->picture_number(), number + 1) << value;
        EXPECT_EQ((std::vector<int>{area.x, area.y, area.width, area.height}),
                  (std::vector<int>{left, top, right - left + 1, bottom - top + 1}))
            << value;
        ASSERT_EQ(values.size(), 1u) << value;
        EXPECT_EQ(values[0], json({{"0x51", value}})) << "only what changed";
    }
    // A source's state is told once, and not again while it stays the same.
    int told = 0;
    for (int turn = 0; turn < 4; ++turn) {
        bench->tick(0.2);
        for (const json& m : bench->take_broadcasts())
            told += m["type"] == "source";
    }
    EXPECT_EQ(told, 1);
    // A page that opens now hears every value, and the host's own.
    for (const json& m : bench->greeting())
        if (m["type"] == "values") {
            EXPECT_EQ(m["values"]["0x51"], 46);
            EXPECT_EQ(m["values"]["0x356"], 0);
            EXPECT_EQ(m["values"]["fuel_selector"], 0);
            EXPECT_EQ(m["values"]["dme_selected"], 1);
        }
    // Night changes every pixel the panel draws.
    send({{"type", "night"}, {"on", true}});
    EXPECT_TRUE(bench->tick(1.0 / 60));
    const gauge_host::gauge_box night = bench->changed_area();
    EXPECT_LE(night.x, 10);
    EXPECT_GE(night.x + night.width, 460 + 25);
}

// The log a page that opens later is sent holds the 200 latest entries.
TEST_F(WorkbenchSession, KeepsTheLatestLogEntriesForPagesThatOpenLater)
{
    open();
    const json& area = gauge("tankvalve")["areas"][0];
    const int x = area["box"][0].get<int>() + 1;
    const int y = area["box"][1].get<int>() + 1;
    const auto first = bench->frames();
    for (int click = 0; click < 205; ++click) {
        send({{"type", "click"}, {"x", x}, {"y", y}});
        bench->tick(1.0 / 60);
    }
    for (const json& m : bench->greeting())
        if (m["type"] == "log") {
            ASSERT_EQ(m["entries"].size(), 200u);
            EXPECT_EQ(m["entries"].back()["kind"], "event");
            EXPECT_EQ(m["entries"].back()["frame"], first + 204) << "the last click's";
            EXPECT_EQ(m["entries"].front()["frame"], first + 5) << "the sixth click's";
        }
}

TEST_F(WorkbenchSession, SetsAnyValueAndShowsItToEveryPage)
{
    open();
    const auto before = box_pixels("compasscard");
    const struct {
        json value;
        const char* shown;
    } cases[] = {{90, "90.0"}, {"nan", "\"nan\""}, {"-inf", "\"-inf\""}, {"1e-310", "1e-310"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(send({{"type", "set"}, {"token", "0x51"}, {"value", c.value}}).empty());
        bench->tick(1.0 / 60);
        std::string sent;
        for (const json& m : bench->take_broadcasts())
            if (m["type"] == "values" && m["values"].contains("0x51"))
                sent = m["values"]["0x51"].dump();
        EXPECT_EQ(sent, c.shown) << c.value.dump();
    }
    send({{"type", "set"}, {"token", "0x51"}, {"value", 90}});
    bench->tick(1.0 / 60);
    EXPECT_NE(box_pixels("compasscard"), before) << "the card did not turn";
}

TEST_F(WorkbenchSession, ClickOnTheFuelLeverFlipsItAndLogsItsEvent)
{
    open();
    const json& area = gauge("tankvalve")["areas"][0];
    EXPECT_EQ(area["cursor"], 5);
    const int x = area["box"][0].get<int>() + area["box"][2].get<int>() / 2;
    const int y = area["box"][1].get<int>() + area["box"][3].get<int>() / 2;
    std::vector<std::vector<std::uint8_t>> pictures{box_pixels("tankvalve")};
    std::vector<std::string> events;
    for (int click = 0; click < 2; ++click) {
        const auto reply = send({{"type", "click"}, {"x", x}, {"y", y}});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0]["gauge"], "tankvalve");
        for (const json& e : logged("event")) {
            EXPECT_EQ(e["gauge"], "tankvalve");
            events.push_back(e["id"]);
        }
        bench->tick(1.0 / 60);
        pictures.push_back(box_pixels("tankvalve"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"0x101A6", "0x101A5"}));
    EXPECT_NE(pictures[1], pictures[0]) << "the lever did not flip";
    EXPECT_EQ(pictures[2], pictures[0]) << "the lever did not flip back";
    // A click on the panel where no gauge is, out to its first and last pixels, reaches nothing and is no error.
    for (const auto& [cx, cy] : {std::pair{0, 0}, std::pair{PANEL_WIDTH - 1, PANEL_HEIGHT - 1}}) {
        const auto reply = send({{"type", "click"}, {"x", cx}, {"y", cy}});
        ASSERT_EQ(reply.size(), 1u) << cx << "," << cy;
        EXPECT_EQ(reply[0]["type"], "clicked") << cx << "," << cy << ": " << reply[0];
        EXPECT_TRUE(reply[0]["gauge"].is_null()) << cx << "," << cy;
    }
}

TEST_F(WorkbenchSession, KnobClicksAreAnsweredFromTheAnswersTable)
{
    open();
    gauge_host::simulator::current().set_variable(0x356, 359);
    gauge_host::simulator::current().set_variable(0x6B, 0);
    const struct {
        const char* gauge;
        int area;  // in the gauge's mouse list
        const char* event;
        const char* variable;  // a token or an answers-table variable
        double after;
    } cases[] = {
        {"compasscard", 1, "0x1007F", "0x356", 0},    // course up, wrapping past 359
        {"compasscard", 0, "0x1007E", "0x356", 359},  // course down
        {"compasscard", 2, "0x10158", "0x6B", 359},   // heading bug down
        {"rangereadout", 0, "0x100FC", "dme_selected", 2},
        {"tankvalve", 0, "0x101A6", "fuel_selector", 1},
    };
    for (const auto& c : cases) {
        const json& box = gauge(c.gauge)["areas"][c.area]["box"];
        send({{"type", "click"}, {"x", box[0].get<int>() + 1}, {"y", box[1].get<int>() + 1}});
        const auto events = logged("event");
        ASSERT_EQ(events.size(), 1u) << c.event;
        EXPECT_EQ(events[0]["id"], c.event);
        EXPECT_NE(events[0]["answer"].get<std::string>().find(c.variable), std::string::npos) << events[0]["answer"];
        bench->tick(1.0 / 60);
        json shown;
        for (const json& m : bench->take_broadcasts())
            if (m["type"] == "values" && m["values"].contains(c.variable))
                shown = m["values"][c.variable];
        EXPECT_EQ(shown, json(c.after)) << c.event << " left " << c.variable << " at " << shown;
    }
}

TEST_F(WorkbenchSession, AFailingGaugeIsStoppedAndTheRestRunsOn)
{
    open({{test_support::fixture("probe_text_overrun.gau"), "probe_text_overrun!probe, 560, 200"}});
    const json& failed = panel["gauges"][4];
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_NE(failed["failure"].get<std::string>().find("text overrun"), std::string::npos) << failed["failure"];
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(panel["gauges"][i]["state"], "running") << panel["gauges"][i]["name"];
    const auto before = box_pixels("compasscard");
    send({{"type", "set"}, {"token", "0x51"}, {"value", 45}});
    bench->tick(1.0 / 60);
    EXPECT_NE(box_pixels("compasscard"), before) << "the rest of the panel stopped with the failing gauge";
    // A click on it reaches a stopped gauge, and says so.
    const auto reply = send({{"type", "click"}, {"x", 565}, {"y", 205}});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["gauge"], "probe");
    EXPECT_EQ(reply[0].value("stopped", false), true) << reply[0];
}

// The panel's first gauge failing as it loads: the pages that open later are told in the log, as for any other.
TEST_F(WorkbenchSession, AGaugeThatFailsAsThePanelLoadsIsLoggedForThePagesThatOpenLater)
{
    dir = work_dir();
    copy_module(test_support::dist_module("wheelstatus"), dir + "/wheelstatus.gau", 4096);  // a build cut short
    copy_module(test_support::dist_module("tankvalve"), dir + "/tankvalve.gau");
    {
        std::ofstream cfg(gauge_host::host_file_path(dir + "/panel.cfg"));
        cfg << "[Window00]\nsize_mm=200,120\ngauge00=wheelstatus!wheelstatus, 0, 0\n"
               "gauge01=tankvalve!tankvalve, 100, 10\n";
    }
    bench = std::make_unique<session>(
        gauge_host::workbench::session_options{.panel_file = dir + "/panel.cfg", .gauges_dir = dir});
    std::vector<json> failures;
    for (const json& m : bench->greeting())
        if (m["type"] == "log")
            for (const json& e : m["entries"])
                if (e["kind"] == "failure")
                    failures.push_back(e);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["gauge"], "wheelstatus");
    EXPECT_NE(failures[0]["text"].get<std::string>().find("not a loadable module"), std::string::npos)
        << failures[0]["text"];
}

TEST_F(WorkbenchSession, AGaugeThatCrashesOnAClickIsStoppedAndTheRestRunsOn)
{
    const struct {
        const char* fixture;
        const char* says;
    } cases[] = {
        {"probe_fault_access", "access violation"},
        {"probe_fault_stack", "stack overflow"},
        {"probe_fault_illegal", "illegal instruction"},
    };
    for (const auto& c : cases) {
        open({{test_support::fixture(std::string(c.fixture) + ".gau"), std::string(c.fixture) + "!probe, 560, 200"}});
        const auto reply = send({{"type", "click"}, {"x", 565}, {"y", 205}});
        ASSERT_EQ(reply.size(), 1u) << c.fixture;
        EXPECT_EQ(reply[0]["gauge"], "probe") << c.fixture;
        const auto failures = logged("failure");
        ASSERT_EQ(failures.size(), 1u) << c.fixture;
        EXPECT_EQ(failures[0]["gauge"], "probe");
        EXPECT_NE(failures[0]["text"].get<std::string>().find(c.says), std::string::npos) << failures[0]["text"];
        for (const json& m : bench->greeting())
            if (m["type"] == "panel")
                panel = m;
        EXPECT_EQ(panel["gauges"][4]["state"], "failed") << c.fixture;
        const auto before = box_pixels("compasscard");
        send({{"type", "set"}, {"token", "0x51"}, {"value", 45}});
        bench->tick(1.0 / 60);
        EXPECT_NE(box_pixels("compasscard"), before) << c.fixture << ": the rest of the panel stopped";
        bench.reset();
        gauge_host::simulator::current().clear_variables();
    }
}

TEST_F(WorkbenchSession, ReloadsARebuiltModuleKeepingTheVariablesAndGreysABadBuild)
{
    open();
    send({{"type", "set"}, {"token", "0x51"}, {"value", 90}});
    bench->tick(1.0 / 60);
    const auto shown = box_pixels("compasscard");
    const std::string file = dir + "/compasscard.gau";
    const struct {
        std::string build;
        std::size_t length;
        const char* logged;
        const char* state;
        const char* says;
    } steps[] = {
        {test_support::dist_module("compasscard"), SIZE_MAX, "reload", "running", "loaded the new build"},
        {test_support::dist_module("compasscard"), 4096, "failure", "failed", "not a loadable module"},
        {test_support::fixture("probe_trivial.gau"), SIZE_MAX, "failure", "failed", "holds the gauge 'probe'"},
        {test_support::dist_module("compasscard"), SIZE_MAX, "reload", "running", "loaded the new build"},
    };
    for (const auto& step : steps) {
        copy_module(step.build, file, step.length);
        bench->take_broadcasts();
        // The first look sees the change, the next one finds the file settled and loads it.
        bench->tick(1.0 / 60);
        bench->tick(1.0 / 60);
        std::vector<json> panels;
        std::vector<json> entries;
        for (const json& m : bench->take_broadcasts()) {
            if (m["type"] == "panel")
                panels.push_back(m);
            if (m["type"] == "log")
                for (const json& e : m["entries"])
                    if (e["kind"] == step.logged)
                        entries.push_back(e);
        }
        ASSERT_EQ(entries.size(), 1u) << step.build << " cut at " << step.length;
        EXPECT_EQ(entries[0]["gauge"], "compasscard");
        EXPECT_NE(entries[0]["text"].get<std::string>().find(step.says), std::string::npos) << entries[0]["text"];
        ASSERT_FALSE(panels.empty()) << step.build;
        panel = panels.back();
        EXPECT_EQ(gauge("compasscard")["state"], step.state) << step.build;
        EXPECT_EQ(gauge_host::simulator::current().variable(0x51), 90.0) << "the reload lost the variables";
        // A bad build leaves the last good picture in place, greyed; the new good build draws the same state.
        bench->tick(1.0 / 60);
        const auto now = box_pixels("compasscard");
        if (std::string(step.state) == "running") {
            EXPECT_EQ(now, shown) << step.build;
            continue;
        }
        bool grey = true;
        for (std::size_t i = 0; i < now.size(); i += 4)
            grey = grey && now[i] == now[i + 1] && now[i] == now[i + 2];
        EXPECT_TRUE(grey) << "the stopped gauge is not greyed";
    }
}

// Builds that fault outside their callbacks, copied in one after another over the module a gauge runs: each
// fault is logged naming the phase, the gauge greyed where the new build failed, and the workbench runs on.
TEST_F(WorkbenchSession, ABuildThatFaultsLoadingOrUnloadingIsLoggedAndTheWorkbenchRunsOn)
{
    open({{test_support::fixture("module_fault_none.gau"), "module_fault_none!module_fault, 560, 200"}});
    const std::string file = dir + "/module_fault_none.gau";
    const struct {
        const char* build;
        const char* state;
        std::vector<std::string> failures;  // what the log's failure lines say, in order
    } steps[] = {
        {"module_fault_dll_attach", "failed", {"failed: gauge04 module_fault_none!module_fault: load: the module's start-up code"}},
        {"module_fault_none", "running", {}},
        {"module_fault_module_init", "failed", {"failed: gauge04 module_fault_none!module_fault: fault: ModuleInit faulted"}},
        {"module_fault_module_deinit", "running", {}},
        {"module_fault_dll_detach", "running", {"faulted as it was unloaded: fault: ModuleDeinit faulted"}},
        {"module_fault_none", "running", {"faulted as it was unloaded: unload: the module's shut-down code"}},
    };
    for (const auto& step : steps) {
        copy_module(test_support::fixture(std::string(step.build) + ".gau"), file);
        bench->take_broadcasts();
        bench->tick(1.0 / 60);
        bench->tick(1.0 / 60);
        const auto failures = logged("failure");
        ASSERT_EQ(failures.size(), step.failures.size()) << step.build;
        for (std::size_t i = 0; i < failures.size(); ++i)
            EXPECT_NE(failures[i]["text"].get<std::string>().find(step.failures[i]), std::string::npos)
                << step.build << ": " << failures[i]["text"];
        for (const json& m : bench->greeting())
            if (m["type"] == "panel")
                panel = m;
        EXPECT_EQ(gauge("module_fault")["state"], step.state) << step.build;
        EXPECT_EQ(gauge("compasscard")["state"], "running") << step.build;
    }
    // The build running now faults in its shut-down code when the session ends.
    copy_module(test_support::fixture("module_fault_dll_detach.gau"), file);
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    const std::vector<std::string> at_end = bench->unload();
    ASSERT_EQ(at_end.size(), 1u);
    EXPECT_NE(at_end[0].find(":10: gauge04 module_fault_none!module_fault: unload: the module's shut-down code (its DLL "
                             "entry point) faulted: access violation writing 0x10"),
              std::string::npos)
        << at_end[0];
}

// A scenario replays the clicks made on a gauge since its module was loaded: a reload of one module forgets its
// gauges' clicks and no other's.
TEST_F(WorkbenchSession, AReloadForgetsTheClicksOfItsOwnGaugesOnly)
{
    open();
    for (const char* name : {"compasscard", "tankvalve"}) {
        const json& box = gauge(name)["areas"][0]["box"];
        send({{"type", "click"}, {"x", box[0].get<int>() + 1}, {"y", box[1].get<int>() + 1}});
    }
    bench->tick(1.0 / 60);
    const auto clicks_in = [&](const char* name) {
        const auto saved = send({{"type", "scenario_save"}, {"gauge", gauge(name)["index"]}});
        return saved.at(0)["text"].get<std::string>().find("\nclick ") != std::string::npos;
    };
    EXPECT_TRUE(clicks_in("compasscard"));
    EXPECT_TRUE(clicks_in("tankvalve"));
    copy_module(test_support::dist_module("compasscard"), dir + "/compasscard.gau");
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    ASSERT_EQ(logged("reload").size(), 1u);
    EXPECT_FALSE(clicks_in("compasscard"));
    EXPECT_TRUE(clicks_in("tankvalve"));
}

// A module file that is gone for a while (a build removed it) is waited for, not loaded.
TEST_F(WorkbenchSession, AModuleFileThatIsGoneIsWaitedFor)
{
    open();
    const std::string file = dir + "/compasscard.gau";
    std::filesystem::remove(gauge_host::host_file_path(file));
    for (int look = 0; look < 3; ++look)
        bench->tick(1.0 / 60);
    EXPECT_TRUE(logged("failure").empty());
    copy_module(test_support::dist_module("compasscard"), file);
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    EXPECT_EQ(logged("reload").size(), 1u);
}

// A scenario's clicks are in the gauge's own pixels: in a box scaled down, the click lands on the pixel it names
// (the right half of the course knob begins at pixel 30); one beyond the gauge reaches nothing.
TEST_F(WorkbenchSession, AScenariosClicksLandOnTheirGaugePixels)
{
    open({{test_support::dist_module("compasscard"), "compasscard!compasscard, 400, 0, 212, 204"}});
    const struct {
        const char* text;
        std::vector<std::string> events;
    } rows[] = {
        {"frame\nclick 30 235\n", {"0x1007F"}},
        {"frame\nclick 26 235\n", {"0x1007E"}},
        {"frame\nclick 28 235\n", {}},
        {"frame\nclick 5000 5000\nclick -1 5\n", {}},
    };
    for (const auto& r : rows) {
        const auto loaded = send({{"type", "scenario_load"}, {"gauge", 4}, {"text", r.text}});
        ASSERT_EQ(loaded.size(), 1u) << r.text;
        EXPECT_EQ(loaded[0]["type"], "scenario_loaded") << r.text;
        std::vector<std::string> events;
        for (const json& e : logged("event"))
            events.push_back(e["id"]);
        EXPECT_EQ(events, r.events) << r.text;
    }
}

TEST_F(WorkbenchSession, KeepsTheLatestClicksOfAGaugeAndItsSaveSaysHowManyItLeftOut)
{
    open();
    const json& lever = gauge("tankvalve")["areas"][0]["box"];
    const int clicks = 1205;
    for (int i = 0; i < clicks; ++i)
        send({{"type", "click"}, {"x", lever[0].get<int>() + 1}, {"y", lever[1].get<int>() + 1}});
    const auto saved = send({{"type", "scenario_save"}, {"gauge", gauge("tankvalve")["index"]}});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["clicks"], 1000);
    EXPECT_EQ(saved[0]["clicks_left_out"], clicks - 1000);
    const std::string text = saved[0]["text"];
    EXPECT_NE(text.find("# the 205 clicks before the last 1000 are left out (a save keeps the last 1000)"),
              std::string::npos) << text.substr(0, 400);
    std::size_t click_lines = 0;
    for (std::size_t at = text.find("\nclick "); at != std::string::npos; at = text.find("\nclick ", at + 1))
        ++click_lines;
    EXPECT_EQ(click_lines, 1000u);
    // A page's ping keeps its socket open and asks for nothing.
    EXPECT_TRUE(send({{"type", "ping"}}).empty());

    // Started afresh, by a restart or by a new build of it, the gauge has no clicks behind it: none kept, none left out.
    const std::vector<std::function<void()>> afresh = {
        [&] { send({{"type", "restart"}, {"gauge", gauge("tankvalve")["index"]}}); },
        [&] {
            copy_module(test_support::dist_module("tankvalve"), dir + "/tankvalve.gau");
            bench->tick(1.0 / 60);
            bench->tick(1.0 / 60);
        },
    };
    for (std::size_t way = 0; way < afresh.size(); ++way) {
        for (int i = 0; i < clicks; ++i)
            send({{"type", "click"}, {"x", lever[0].get<int>() + 1}, {"y", lever[1].get<int>() + 1}});
        afresh[way]();
        ASSERT_EQ(logged("reload").size(), 1u) << way;
        const auto again = send({{"type", "scenario_save"}, {"gauge", gauge("tankvalve")["index"]}});
        EXPECT_EQ(again.at(0)["clicks"], 0) << way;
        EXPECT_EQ(again.at(0)["clicks_left_out"], 0) << way;
        EXPECT_EQ(again.at(0)["text"].get<std::string>().find("left out"), std::string::npos) << way;
    }
}

TEST_F(WorkbenchSession, SavesAScenarioOfAGaugeAndLoadsOneBack)
{
    open();
    send({{"type", "set"}, {"token", "0x51"}, {"value", 90}});
    send({{"type", "set"}, {"token", "0x305"}, {"value", "nan"}});
    const json& area = gauge("rangereadout")["areas"][0];
    send({{"type", "click"}, {"x", area["box"][0].get<int>() + 1}, {"y", area["box"][1].get<int>() + 1}});
    bench->tick(1.0 / 60);
    const auto index = [&](const char* name) { return gauge(name)["index"].get<int>(); };
    const auto saved = send({{"type", "scenario_save"}, {"gauge", index("rangereadout")}});
    ASSERT_EQ(saved.size(), 1u);
    const std::string text = saved[0]["text"];
    for (const char* line : {"set 0x305 nan", "set 0x1F 0", "frame\nclick 183 15\nframe\n", "render rangereadout.png"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
    EXPECT_EQ(text.find("set 0x51 "), std::string::npos) << "the DME's scenario sets the HSI's heading";
    const std::string render = saved[0]["render"];
    for (const char* part : {"gauge_host render ", "rangereadout.gau ", " --set 0x305=nan", " --click 183,15", " -o rangereadout.png"})
        EXPECT_NE(render.find(part), std::string::npos) << part << " not in " << render;

    gauge_host::simulator::current().set_variable(0x305, 0.0);
    const auto loaded = send({{"type", "scenario_load"}, {"gauge", index("compasscard")},
                              {"text", "set 0x305 1  # power\nset 0x356 45\nframe 2\nrender x.png\n"}});
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["type"], "scenario_loaded");
    EXPECT_EQ(loaded[0]["steps"], 4);
    EXPECT_EQ(gauge_host::simulator::current().variable(0x305), 1.0);
    EXPECT_EQ(gauge_host::simulator::current().variable(0x356), 45.0);
}

// The fuel lever keeps its position in the module: a scenario saved after one click (the lever at 1) and loaded
// back starts the module afresh, so its click sends the move to 1 again and the lever shows 1, as
// gauge_host scenario draws the same file; replayed on top of the lever's state it would flip it back to 0.
TEST_F(WorkbenchSession, LoadingAScenarioDrawsWhatGaugeHostScenarioDrawsOfIt)
{
    open();
    const json& lever = gauge("tankvalve");
    const int x = lever["box"][0].get<int>() + 10;
    const int y = lever["box"][1].get<int>() + 10;
    send({{"type", "click"}, {"x", x}, {"y", y}});
    bench->tick(1.0 / 60);
    const auto saved = send({{"type", "scenario_save"}, {"gauge", lever["index"]}});
    ASSERT_EQ(saved.size(), 1u);
    const std::string text = saved[0]["text"];
    bench->take_broadcasts();

    const auto loaded = send({{"type", "scenario_load"}, {"gauge", lever["index"]}, {"text", text}});
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["type"], "scenario_loaded") << loaded[0].dump();
    bench->tick(1.0 / 60);
    std::vector<std::string> sent;
    for (const json& e : logged("event"))
        sent.push_back(e["text"].get<std::string>().substr(0, 7));
    EXPECT_EQ(sent, std::vector<std::string>{hex(events::FUEL_TO_POSITION_1)}) << "the load's click";

    {
        std::ofstream file(gauge_host::host_file_path(dir + "/lever.scenario"));
        file << text;
    }
    const test_support::host_run run =
        test_support::run_host({"scenario", dir + "/tankvalve.gau", dir + "/lever.scenario"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const gauge_host::picture drawn = gauge_host::read_png(dir + "/tankvalve.png");
    const auto shown = box_pixels("tankvalve");
    ASSERT_EQ(shown.size(), drawn.rgba.size());
    int compared = 0;
    for (std::size_t i = 0; i < shown.size(); i += 4) {
        if (drawn.rgba[i + 3] != 255)
            continue;  // where the lever is transparent the page shows the window behind it
        ++compared;
        ASSERT_TRUE(std::equal(&shown[i], &shown[i + 3], &drawn.rgba[i])) << "pixel " << i / 4;
    }
    EXPECT_GT(compared, 100);
}

// A stopped gauge starts again from the build loaded: its module afresh, every variable as it was.
TEST_F(WorkbenchSession, RestartsAStoppedGaugeWithTheVariablesKept)
{
    open({{test_support::fixture("probe_fault_access.gau"), "probe_fault_access!probe, 560, 200"}});
    send({{"type", "set"}, {"token", "0x51"}, {"value", 33}});
    send({{"type", "click"}, {"x", 565}, {"y", 205}});
    bench->tick(1.0 / 60);
    for (const json& m : bench->greeting())
        if (m["type"] == "panel")
            panel = m;
    ASSERT_EQ(gauge("probe")["state"], "failed");
    bench->take_broadcasts();

    const auto reply = send({{"type", "restart"}, {"gauge", gauge("probe")["index"]}});
    EXPECT_TRUE(reply.empty()) << reply[0].dump();
    const auto restarted = logged("reload");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0]["gauge"], "probe");
    EXPECT_NE(restarted[0]["text"].get<std::string>().find("restarted"), std::string::npos) << restarted[0]["text"];
    for (const json& m : bench->greeting())
        if (m["type"] == "panel")
            panel = m;
    EXPECT_EQ(gauge("probe")["state"], "running");
    EXPECT_EQ(gauge_host::simulator::current().variable(0x51), 33.0);
    bench->tick(1.0 / 60);
    EXPECT_TRUE(logged("failure").empty());
    EXPECT_NE(send({{"type", "restart"}, {"gauge", 9}})[0]["message"].get<std::string>().find("index of a gauge"),
              std::string::npos);
}

// A gauge started afresh looks its variables up again in its first frame: the pages are told of them once it has.
TEST_F(WorkbenchSession, AGaugeStartedAfreshIsListedAgainWithTheVariablesItLooksUp)
{
    open();
    const json before = gauge("rangereadout")["tokens"];
    ASSERT_FALSE(before.empty());
    send({{"type", "restart"}, {"gauge", gauge("rangereadout")["index"]}});
    bench->tick(1.0 / 60);
    json listed;
    for (const json& m : bench->take_broadcasts())
        if (m["type"] == "panel")
            listed = m["gauges"][gauge("rangereadout")["index"].get<int>()]["tokens"];
    EXPECT_EQ(listed, before);
}

// An edit of the configuration while serving is read: the new panel takes the old one's place with the variables
// as they were; an edit that does not read is logged and the panel as it was runs on.
TEST_F(WorkbenchSession, ReadsTheConfigurationAgainWhenItChangesKeepingTheVariables)
{
    open();
    send({{"type", "set"}, {"token", "0x51"}, {"value", 77}});
    send({{"type", "set"}, {"name", "dme_selected"}, {"value", 2}});
    bench->tick(1.0 / 60);
    const std::string cfg = dir + "/panel.cfg";
    const auto edit = [&](const std::string& from, const std::string& to) {
        std::string text = test_support::read_text(cfg);
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), to);
        std::ofstream(gauge_host::host_file_path(cfg), std::ios::trunc) << text;
    };
    edit("tankvalve, 460, 120", "tankvalve, 480, 140, 50");
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    for (const json& m : bench->greeting())
        if (m["type"] == "panel")
            panel = m;
    EXPECT_EQ(gauge("tankvalve")["box"], json::array({480, 140, 50, 80}));
    EXPECT_EQ(gauge_host::simulator::current().variable(0x51), 77.0);
    for (const json& v : panel["host"]) {
        if (v["name"] == "dme_selected") {
            EXPECT_EQ(v["value"], 2);
        }
    }
    EXPECT_EQ(gauge("compasscard")["state"], "running");

    edit("tankvalve, 480, 140, 50", "nosuch, 480, 140, 50");
    bench->take_broadcasts();
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    const auto failures = logged("failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0]["text"].get<std::string>().find("does not read"), std::string::npos) << failures[0]["text"];
    for (const json& m : bench->greeting())
        if (m["type"] == "panel")
            panel = m;
    EXPECT_EQ(gauge("tankvalve")["box"], json::array({480, 140, 50, 80}));
    EXPECT_EQ(gauge("tankvalve")["state"], "running");
}

TEST_F(WorkbenchSession, PlaysARecordingWithItsTimeSlider)
{
    open();
    const std::string csv = "time,0x51,0x14C:step\n0,0,0\n1,90,8000\n2,180,16383\n";
    const auto source = [&](json message) {
        message["type"] = "source";
        message["source"] = "recording";
        return send(message);
    };
    EXPECT_TRUE(source({{"action", "load"}, {"file", "turn.csv"}, {"text", csv}}).empty());
    const struct {
        json action;
        double seconds;  // of frames run after it
        double heading;
        double gear;
    } steps[] = {
        {{{"action", "seek"}, {"time", 0.5}}, 0.0, 45.0, 0.0},
        {{{"action", "seek"}, {"time", 1.5}}, 0.0, 135.0, 8000.0},
        {{{"action", "play"}}, 0.25, 157.5, 8000.0},
        {{{"action", "stop"}}, 0.25, 157.5, 8000.0},
        {{{"action", "seek"}, {"time", 9.0}}, 0.0, 180.0, 16383.0},
        {{{"action", "play"}}, 0.25, 22.5, 0.0},  // played from its end, it starts again
        {{{"action", "play"}}, 5.0, 180.0, 16383.0},  // and stops at its end
    };
    for (const auto& step : steps) {
        EXPECT_TRUE(source(step.action).empty()) << step.action.dump();
        if (step.seconds > 0)
            bench->tick(step.seconds);
        EXPECT_DOUBLE_EQ(gauge_host::simulator::current().variable(0x51), step.heading) << step.action.dump();
        EXPECT_EQ(gauge_host::simulator::current().variable(0x14C), step.gear) << step.action.dump();
    }
    json stopped;
    for (const json& m : bench->take_broadcasts())
        if (m["type"] == "source" && m["name"] == "recording")
            stopped = m["status"];
    EXPECT_EQ(stopped.value("playing", true), false) << stopped;
    EXPECT_EQ(stopped.value("time", 0.0), 2.0) << stopped;
    const struct {
        json action;
        const char* says;
    } bad_steps[] = {
        {{{"action", "load"}, {"text", "time,0x51\n1,0\n0,1\n"}}, "recording.csv:3: time 0 does not come after"},
        {{{"action", "seek"}}, "\"time\" is the seconds"},
        {{{"action", "seek"}, {"time", "soon"}}, "\"time\" is the seconds"},
        {{{"action", "rewind"}}, "a recording takes \"load\", \"play\", \"stop\" and \"seek\""},
    };
    for (const auto& step : bad_steps) {
        const auto bad = source(step.action);
        ASSERT_EQ(bad.size(), 1u) << step.action.dump();
        EXPECT_EQ(bad[0]["type"], "error");
        EXPECT_NE(bad[0]["message"].get<std::string>().find(step.says), std::string::npos) << bad[0]["message"];
    }
    EXPECT_DOUBLE_EQ(gauge_host::simulator::current().variable(0x51), 180.0) << "a refused request moved the recording";

    // gauge_host serve --recording FILE: loaded, named by its file, ready to play from its start.
    std::ofstream(gauge_host::host_file_path(dir + "/climb.csv")) << csv;
    bench->add_source(gauge_host::make_recording_source_from_file(dir + "/climb.csv"));
    json status;
    for (const json& m : bench->take_broadcasts())
        if (m["type"] == "sources")
            for (const json& s : m["sources"])
                if (s["name"] == "recording")
                    status = s["status"];
    EXPECT_EQ(status, json({{"loaded", true}, {"file", "climb.csv"}, {"time", 0.0}, {"length", 2.0}, {"playing", false},
                            {"columns", 2.0}}));
    std::ofstream(gauge_host::host_file_path(dir + "/broken.csv")) << "time,0x51\n1,0\n0,1\n";
    EXPECT_THROW(gauge_host::make_recording_source_from_file(dir + "/broken.csv"), gauge_host::input_error);

    // A value typed while the recording plays gives way to it at the next frame, and the log says so; a value the
    // recording does not drive stays without a word.
    source({{"action", "play"}});
    bench->take_broadcasts();
    send({{"type", "set"}, {"token", "0x51"}, {"value", 300}});
    send({{"type", "set"}, {"token", "0x356"}, {"value", 20}});
    bench->tick(0.25);
    const auto overridden = logged("override");
    ASSERT_EQ(overridden.size(), 1u);
    EXPECT_EQ(overridden[0]["token"], "0x51");
    EXPECT_EQ(overridden[0]["source"], "recording");
    EXPECT_NE(overridden[0]["text"].get<std::string>().find("0x51 set to 300 is driven by the recording"),
              std::string::npos) << overridden[0]["text"];
    EXPECT_EQ(gauge_host::simulator::current().variable(0x356), 20.0);
    bench->tick(0.25);
    EXPECT_TRUE(logged("override").empty()) << "told once";
    source({{"action", "stop"}});
}

}  // namespace

// --- Access beyond this machine, picture messages and display views ---------------------------------------------

namespace {

using gauge_host::workbench::access_rules;

TEST(WorkbenchAccess, TokensAreRandomAndComparedWhole)
{
    const std::string token = gauge_host::workbench::random_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_NE(token, gauge_host::workbench::random_token());
    const struct {
        const char* expected;
        const char* given;
        bool same;
    } cases[] = {
        {"0123456789abcdef", "0123456789abcdef", true},
        {"0123456789abcdef", "0123456789abcdee", false},  // the last character
        {"0123456789abcdef", "1123456789abcdef", false},  // the first
        {"0123456789abcdef", "0123456789abcde", false},   // a prefix
        {"0123456789abcdef", "0123456789abcdef0", false}, // longer
        {"0123456789abcdef", "", false},
        {"", "", false},                                  // no token is no access
    };
    for (const auto& c : cases)
        EXPECT_EQ(gauge_host::workbench::same_token(c.expected, c.given), c.same) << c.expected << " / " << c.given;
    // Every hex digit turns up in both places of a byte: no bits of the 128 are lost.
    std::set<char> high, low;
    for (int i = 0; i < 32; ++i) {
        const std::string t = gauge_host::workbench::random_token();
        for (std::size_t k = 0; k < t.size(); k += 2)
            high.insert(t[k]), low.insert(t[k + 1]);
    }
    EXPECT_EQ(high.size(), 16u);
    EXPECT_EQ(low.size(), 16u);
}

TEST(WorkbenchAccess, TheTokenSettingTakesPlainUrlCharactersOfTheLeastLength)
{
    using gauge_host::workbench::TOKEN_SETTING;
    const struct {
        const char* set;
        bool taken;
    } cases[] = {
        {"AZaz09-_.~AZaz09", true},     // every kind of character, at the least length
        {"AZaz09-_.~AZaz0", false},     // one short
        {"0123456789abcdef@", false},   // the characters just outside each range
        {"0123456789abcdef[", false},
        {"0123456789abcdef`", false},
        {"0123456789abcdef{", false},
        {"0123456789abcdef/", false},
        {"0123456789abcdef:", false},
        {"0123456789abcdef%41", false}, // an escape is not a character of the token
        {"0123456789abcdef ", false},
    };
    for (const auto& c : cases) {
        _putenv_s(TOKEN_SETTING, c.set);
        if (c.taken) {
            EXPECT_EQ(gauge_host::workbench::token_setting(), std::string(c.set));
        } else {
            EXPECT_THROW(gauge_host::workbench::token_setting(), std::invalid_argument) << c.set;
        }
    }
    _putenv_s(TOKEN_SETTING, "");
    EXPECT_EQ(gauge_host::workbench::token_setting(), std::nullopt);

    using gauge_host::workbench::is_address;
    for (const auto& [text, address] : std::vector<std::pair<std::string, bool>>{
             {"192.168.1.20", true}, {"0.0.0.0", true}, {"::", true}, {"fe80::1", true},
             {"localhost", false}, {"192.168.1", false}, {"", false}})
        EXPECT_EQ(is_address(text), address) << text;
}

TEST(WorkbenchAccess, QueryFieldsAreUnescapedAndCookiesFoundByTheirWholeName)
{
    using gauge_host::workbench::cookie_field;
    using gauge_host::workbench::query_field;
    for (const auto& [target, name, value] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"/display?token=abc", "token", "abc"},
             {"/display?gauge=x&token=abc&width=3", "token", "abc"},
             {"/display?token=a%2Db%7e", "token", "a-b~"},
             {"/display?token=%30%39", "token", "09"},
             {"/display?gauge=a%09b", "gauge", "a\tb"},  // an escape whose first digit is 0
             {"/display?token=a%2", "token", "a%2"},    // an escape cut short stays as it is
             {"/display?token=a%zz", "token", "a%zz"},
             {"/display?token=a%z4", "token", "a%z4"},  // either digit not one
             {"/display?token=a%4z", "token", "a%4z"},
             {"/display?gauge=two+words", "gauge", "two words"},
             {"/display?token", "token", ""},
             {"/display?tokens=abc", "token", std::nullopt},
             {"/display?xtoken=abc", "token", std::nullopt},
             {"/display&token=abc", "token", std::nullopt},  // no query without a question mark
             {"/display", "token", std::nullopt}})
        EXPECT_EQ(query_field(target, name), value) << target;
    // An escape cut short by the end of the target stays as it is, whatever lies beyond the end.
    const std::string beyond = "/display?token=a%2F";
    EXPECT_EQ(query_field(std::string_view(beyond).substr(0, beyond.size() - 1), "token"), "a%2");
    for (const auto& [cookies, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"gauge_host_8400=abc", "abc"},
             {"other=1;gauge_host_8400=abc", "abc"},
             {"flag; gauge_host_8400=abc", "abc"},         // a cookie without a value
             {"  gauge_host_8400=abc; other=1", "abc"},
             {"gauge_host_84000=abc", std::nullopt},
             {"xgauge_host_8400=abc", std::nullopt},
             {"gauge_host_8400", std::nullopt},
             {"", std::nullopt}})
        EXPECT_EQ(cookie_field(cookies, "gauge_host_8400"), value) << cookies;
}

// The machine's IPv4 addresses from the system's own table (not the adapter list the workbench reads).
std::vector<std::string> ipv4_addresses()
{
    ULONG size = 0;
    GetIpAddrTable(nullptr, &size, FALSE);
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    std::vector<std::string> out;
    if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR)
        return out;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(&table->table[i].dwAddr);
        out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]));
    }
    return out;
}

TEST(WorkbenchAccess, ListeningAnswersOnlyItsOwnNamesWithTheToken)
{
    const std::string token = "0123456789abcdef0123";
    const access_rules listening = access_rules::listening("127.0.0.2", 8400, token);
    EXPECT_TRUE(listening.needs_token());
    for (const auto& [host, allowed] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.2:8400", true}, {"127.0.0.1:8400", false}, {"localhost:8400", false},
             {"evil.example:8400", false}, {"127.0.0.2:8401", false}, {"127.0.0.2", false}})
        EXPECT_EQ(listening.allowed_host(host), allowed) << host;
    for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"http://127.0.0.2:8400", true}, {"http://evil.example", false},
             {"https://127.0.0.2:8400", false}, {"http://127.0.0.2:8400.evil.example", false}})
        EXPECT_EQ(listening.allowed_origin(origin), allowed) << origin;
    const std::string cookie = "gauge_host_8400=" + token;
    for (const auto& [target, cookies, allowed] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"/display?token=" + token, "", true},
             {"/display?gauge=compasscard&token=" + token, "", true},
             {"/display/socket?token=" + token, "", true},
             {"/display?token=" + token + "0", "", false},
             {"/display?token=", "", false},
             {"/display&token=" + token, "", false},
             {"/display", "", false},
             {"/display.js", cookie, true},
             {"/display.js", "other=1; " + cookie, true},
             {"/display.js", "gauge_host_8401=" + token, false},
             {"/display.js", "gauge_host_8400=wrong", false}})
        EXPECT_EQ(listening.carries_token(target, cookies), allowed) << target << " with cookies " << cookies;
    EXPECT_EQ(listening.cookie().find(cookie + ";"), 0u);
    EXPECT_NE(listening.cookie().find("HttpOnly"), std::string::npos);
    EXPECT_NE(listening.cookie().find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(listening.address(), "http://127.0.0.2:8400/");
    EXPECT_EQ(listening.query(), "?token=" + token);

    // On every interface the machine's own names and addresses are its names; others are not.
    const access_rules everywhere = access_rules::listening("0.0.0.0", 8400, token);
    EXPECT_TRUE(everywhere.allowed_host("127.0.0.1:8400"));
    EXPECT_TRUE(everywhere.allowed_host("localhost:8400"));
    EXPECT_FALSE(everywhere.allowed_host("evil.example:8400"));
    // Each IPv4 address of the machine's interfaces, as the system's address table lists them, is one of its names;
    // the address printed is one of them, not a loopback one where the machine has another.
    const std::vector<std::string> own = ipv4_addresses();
    ASSERT_FALSE(own.empty());
    for (const std::string& a : own)
        EXPECT_TRUE(everywhere.allowed_host(a + ":8400")) << a;
    const bool outward = std::any_of(own.begin(), own.end(), [](const std::string& a) { return a.rfind("127.", 0) != 0; });
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& a) {
        return everywhere.address() == "http://" + a + ":8400/" && (!outward || a.rfind("127.", 0) != 0);
    })) << everywhere.address();

    // Without --listen: this machine at 127.0.0.1 only, no token, as before.
    const access_rules local = access_rules::local(8400);
    EXPECT_FALSE(local.needs_token());
    EXPECT_TRUE(local.carries_token("/display", ""));
    EXPECT_TRUE(local.allowed_host("127.0.0.1:8400"));
    EXPECT_TRUE(local.allowed_host("localhost:8400"));
    EXPECT_FALSE(local.allowed_host("127.0.0.2:8400"));
    EXPECT_FALSE(local.allowed_origin("http://evil.example"));
    EXPECT_EQ(local.query(), "");
}

gauge_host::picture patterned(int width, int height)
{
    gauge_host::picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        p.rgba[i] = static_cast<std::uint8_t>((i * 7919 + i / 97) % 251);
    return p;
}

TEST(WorkbenchPictures, MessagesCarryThePartThatChangedLosslessly)
{
    using gauge_host::picture_area;
    using gauge_host::picture_form;
    const gauge_host::picture p = patterned(40, 30);
    const picture_area part{5, 7, 20, 10};
    for (const picture_form form : {picture_form::rgba, picture_form::qoi}) {
        const gauge_host::picture_part back = gauge_host::read_picture_message(gauge_host::picture_message(p, 9, part, form));
        EXPECT_EQ(back.number, 9u);
        EXPECT_EQ(back.width, 40);
        EXPECT_EQ(back.height, 30);
        EXPECT_EQ(back.area, part);
        EXPECT_EQ(back.form, form);
        std::vector<std::uint8_t> rows;
        for (int y = part.y; y < part.y + part.height; ++y)
            rows.insert(rows.end(), p.at(part.x, y), p.at(part.x + part.width, y));
        EXPECT_EQ(back.rgba, rows) << static_cast<int>(form);
    }
    EXPECT_THROW(gauge_host::picture_message(p, 1, {30, 0, 20, 1}, picture_form::qoi), std::invalid_argument);

    gauge_host::picture changed = p;
    EXPECT_TRUE(gauge_host::empty_area(gauge_host::changed_area(p, changed)));
    changed.rgba[(4 * 40 + 3) * 4 + 1] ^= 1;
    EXPECT_EQ(gauge_host::changed_area(p, changed), (picture_area{3, 4, 1, 1}));
    changed.rgba[(20 * 40 + 30) * 4 + 3] ^= 0x80;
    changed.rgba[(9 * 40 + 1) * 4] ^= 0x10;
    EXPECT_EQ(gauge_host::changed_area(p, changed), (picture_area{1, 4, 30, 17}));
    EXPECT_EQ(gauge_host::changed_area(p, patterned(41, 30)), (picture_area{0, 0, 41, 30}));
}

}  // namespace

using gauge_host::workbench::display_pictures;
using gauge_host::workbench::display_subject;

TEST_F(WorkbenchSession, DisplayViewsFitTheirSubjectAndRefuseWhatTheyCannotShow)
{
    // A second HSI of the same name: a view of that name shows the first.
    open({{test_support::dist_module("compasscard"), "compasscard!compasscard, 0, 0"}});
    display_pictures displays(*bench);
    EXPECT_EQ(std::get<display_subject>(displays.subject_for({{"width", 100}, {"height", 100}, {"gauge", "compasscard"}})).gauge, 0);
    const struct {
        json request;
        int width;
        int height;
    } fits[] = {
        {{{"width", 1280}, {"height", 1280}}, 1280, 640},  // the window, 640 x 320, as large as the room allows
        {{{"width", 320}, {"height", 1000}}, 320, 160},
        {{{"width", 2048}, {"height", 970}}, 1940, 970},
        {{{"width", 1}, {"height", 1}}, 1, 1},  // the least room
        {{{"width", 604}, {"height", 604}, {"gauge", "compasscard"}}, 604, 580},  // its own 302 x 290
        {{{"width", 100}, {"height", 100}, {"gauge", "tankvalve"}, {"window", 0}}, 63, 100},
    };
    for (const auto& f : fits) {
        const auto subject = displays.subject_for(f.request);
        ASSERT_TRUE(std::holds_alternative<display_subject>(subject)) << f.request << ": " << std::get<std::string>(subject);
        EXPECT_EQ(std::get<display_subject>(subject).width, f.width) << f.request;
        EXPECT_EQ(std::get<display_subject>(subject).height, f.height) << f.request;
    }
    const struct {
        json request;
        const char* says;
    } refusals[] = {
        {{{"height", 100}}, "\"width\" and \"height\""},
        {{{"width", 0}, {"height", 100}}, "1 to 8192"},
        {{{"width", 100.5}, {"height", 100}}, "\"width\" and \"height\""},
        {{{"width", 9000}, {"height", 100}}, "1 to 8192"},
        {{{"width", 100}, {"height", 100}, {"gauge", "nosuch"}}, "no gauge 'nosuch'"},
        {{{"width", 100}, {"height", 100}, {"gauge", "nosuch"}}, "compasscard, rangereadout, wheelstatus, tankvalve"},
        {{{"width", 100}, {"height", 100}, {"gauge", 3}}, "the name of a gauge"},
        {{{"width", 100}, {"height", 100}, {"window", 1}}, "the panel has no window 1; its windows are 0"},
        {{{"width", 100}, {"height", 100}, {"window", "1"}}, "the panel has no window \"1\""},
    };
    for (const auto& r : refusals) {
        const auto subject = displays.subject_for(r.request);
        ASSERT_TRUE(std::holds_alternative<std::string>(subject)) << r.request;
        EXPECT_NE(std::get<std::string>(subject).find(r.says), std::string::npos)
            << r.request << ": " << std::get<std::string>(subject);
    }
}

TEST_F(WorkbenchSession, DisplayViewClicksReachTheGaugesAtTheirOwnPixels)
{
    open({{test_support::fixture("probe_dot.gau"), "probe_dot!probe, 100, 300"}});
    display_pictures displays(*bench);
    auto centre = [](const json& area) {
        return std::pair{area["box"][0].get<int>() + area["box"][2].get<int>() / 2,
                         area["box"][1].get<int>() + area["box"][3].get<int>() / 2};
    };
    // The HSI alone at three times its size: its course knob's upper half turns the course a degree.
    gauge_host::simulator::current().set_variable(0x356, 100);
    const display_subject hsi = std::get<display_subject>(
        displays.subject_for({{"width", 906}, {"height", 870}, {"gauge", "compasscard"}}));
    const json hsi_view = displays.view_message(hsi);
    EXPECT_EQ(hsi_view["title"], "compasscard");
    EXPECT_EQ(hsi_view["gauge"], "compasscard");
    ASSERT_EQ(hsi_view["areas"].size(), 4u);
    for (const json& a : hsi_view["areas"])  // placed from the gauge's corner, not the window's
        EXPECT_TRUE(a["box"][0] >= 0 && a["box"][1] >= 0 && a["box"][0].get<int>() + a["box"][2].get<int>() <= 906 &&
                    a["box"][1].get<int>() + a["box"][3].get<int>() <= 870) << a;
    const auto [kx, ky] = centre(hsi_view["areas"][1]);
    std::vector<json> reply;
    displays.click(hsi, kx, ky, "left", reply);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["gauge"], "compasscard");
    EXPECT_EQ(gauge_host::simulator::current().variable(0x356), 101);
    EXPECT_EQ(logged("event").at(0)["id"], "0x1007F");

    // The whole window at twice its size: the fuel lever's click area flips it.
    const display_subject window = std::get<display_subject>(displays.subject_for({{"width", 1280}, {"height", 640}}));
    const json window_view = displays.view_message(window);
    EXPECT_TRUE(window_view["gauge"].is_null()) << window_view["gauge"];
    const json* lever = nullptr;
    for (const json& a : window_view["areas"])
        if (a["box"][0].get<int>() >= 2 * 460)
            lever = &a;
    ASSERT_NE(lever, nullptr);
    const auto [lx, ly] = centre(*lever);
    reply.clear();
    displays.click(window, lx, ly, "left", reply);
    EXPECT_EQ(reply.at(0)["gauge"], "tankvalve");
    EXPECT_EQ(logged("event").at(0)["id"], "0x101A6");
    reply.clear();
    displays.click(window, 1280, 10, "left", reply);
    EXPECT_EQ(reply.at(0)["type"], "error");

    // A view pixel is the gauge pixel under its centre: the lever at 63 x 100, 2.52 and 2.5 view pixels to one of its
    // own, where view pixel 5 starts in gauge column 1 and view row 2 in gauge row 0; its last view pixel is its last
    // gauge pixel; and a gauge of a single pixel is clicked as any other.
    const display_subject lever_view = std::get<display_subject>(
        displays.subject_for({{"width", 100}, {"height", 100}, {"gauge", "tankvalve"}}));
    ASSERT_EQ(std::pair(lever_view.width, lever_view.height), std::pair(63, 100));
    const display_subject dot = std::get<display_subject>(
        displays.subject_for({{"width", 32}, {"height", 32}, {"gauge", "probe"}}));
    ASSERT_EQ(std::pair(dot.width, dot.height), std::pair(32, 32));
    const struct {
        const display_subject& view;
        int x, y;
        const char* gauge;
        int gauge_x, gauge_y;
    } view_clicks[] = {
        // view        at        gauge        its pixel
        {lever_view,  5,  2,   "tankvalve", 2,  1},
        {lever_view,  62, 99,  "tankvalve", 24, 39},
        {dot,         11, 30,  "probe",     0,  0},
    };
    for (const auto& c : view_clicks) {
        reply.clear();
        displays.click(c.view, c.x, c.y, "left", reply);
        ASSERT_EQ(reply.size(), 1u) << c.gauge << " at " << c.x << "," << c.y;
        EXPECT_EQ(reply[0]["gauge"], c.gauge) << c.x << "," << c.y;
        EXPECT_EQ(reply[0]["at"], json::array({c.gauge_x, c.gauge_y})) << c.gauge << " at " << c.x << "," << c.y;
    }
}

// A panel whose [Window01] shows the HSI smaller and the fuel lever in a box of another shape, where window 0 has the
// HSI: a click that went to the wrong window would turn the course.
TEST_F(WorkbenchSession, DisplayViewsShowEveryWindowOfThePanelOnTheOneSimulator)
{
    dir = work_dir();
    const std::string cfg = write_panel(dir);
    {
        std::ofstream more(gauge_host::host_file_path(cfg), std::ios::app);
        more << "\n[Window01]\nsize_mm=300,200\n"
                "gauge00=compasscard!compasscard, 0, 0, 200, 192\n"
                "gauge01=tankvalve!tankvalve, 220, 40, 50, 40\n"
                "\n[Window9999]\nsize_mm=100,10\ngauge00=tankvalve!tankvalve, 0, 0, 1, 10\n";  // the highest number
    }
    bench = std::make_unique<session>(
        gauge_host::workbench::session_options{.panel_file = cfg, .gauges_dir = dir, .answers_file = ANSWERS});
    display_pictures displays(*bench);
    gauge_host::simulator::current().set_variable(0x356, 100);
    bench->tick(1.0 / 60);

    // The developer's page still shows window 0; the other window's gauges are listed after its own, marked.
    json page;
    for (const json& m : bench->greeting())
        if (m["type"] == "panel")
            page = m;
    EXPECT_EQ(page["window"], 0);
    ASSERT_EQ(page["gauges"].size(), 7u);
    EXPECT_EQ(page["gauges"][3]["window"], 0);
    EXPECT_EQ(page["gauges"][4]["window"], 1);
    EXPECT_EQ(page["gauges"][5]["name"], "tankvalve");
    EXPECT_EQ(page["gauges"][6]["window"], 9999);

    const struct {
        json request;
        int gauge;
        int width;
        int height;
    } fits[] = {
        {{{"width", 600}, {"height", 600}, {"window", 1}}, -1, 600, 400},
        {{{"width", 1000}, {"height", 1000}, {"window", 1}, {"gauge", "tankvalve"}}, 5, 1000, 800},  // its 50 x 40 box
        {{{"width", 1000}, {"height", 1000}, {"window", 0}, {"gauge", "tankvalve"}}, 3, 625, 1000},  // its own 25 x 40
        {{{"width", 50}, {"height", 100}, {"window", 9999}}, -1, 50, 5},
        {{{"width", 55}, {"height", 100}, {"window", 9999}}, -1, 55, 6},  // 5.5 rounded
        // A side that would round to nothing is a pixel.
        {{{"width", 4}, {"height", 100}, {"window", 9999}}, -1, 4, 1},
        {{{"width", 100}, {"height", 4}, {"window", 9999}, {"gauge", "tankvalve"}}, 6, 1, 4},
    };
    for (const auto& f : fits) {
        const auto subject = displays.subject_for(f.request);
        ASSERT_TRUE(std::holds_alternative<display_subject>(subject)) << f.request << ": " << std::get<std::string>(subject);
        EXPECT_EQ(std::get<display_subject>(subject),
                  (display_subject{f.gauge, f.width, f.height, f.request["window"].get<int>()}))
            << f.request;
    }
    const struct {
        json request;
        const char* says;
    } refusals[] = {
        {{{"width", 100}, {"height", 100}, {"window", 2}}, "the panel has no window 2; its windows are 0, 1, 9999"},
        {{{"width", 100}, {"height", 100}, {"window", 10000}}, "the panel has no window 10000"},
        {{{"width", 100}, {"height", 100}, {"window", 1}, {"gauge", "rangereadout"}},
         "no gauge 'rangereadout' in window 1 of the panel; it has compasscard, tankvalve"},
    };
    for (const auto& r : refusals) {
        const auto subject = displays.subject_for(r.request);
        ASSERT_TRUE(std::holds_alternative<std::string>(subject)) << r.request;
        EXPECT_NE(std::get<std::string>(subject).find(r.says), std::string::npos)
            << r.request << ": " << std::get<std::string>(subject);
    }

    // Window 1 at twice its size: its areas are its own gauges', its clicks reach them.
    const display_subject other = std::get<display_subject>(displays.subject_for({{"width", 600}, {"height", 400}, {"window", 1}}));
    const json view = displays.view_message(other);
    EXPECT_EQ(view["window"], 1);
    ASSERT_EQ(view["areas"].size(), 5u) << view["areas"];
    auto centre = [](const json& area) {
        return std::pair{area["box"][0].get<int>() + area["box"][2].get<int>() / 2,
                         area["box"][1].get<int>() + area["box"][3].get<int>() / 2};
    };
    logged("event");
    std::vector<json> reply;
    const auto [lx, ly] = centre(view["areas"][4]);
    displays.click(other, lx, ly, "left", reply);
    EXPECT_EQ(reply.at(0)["gauge"], "tankvalve");
    EXPECT_EQ(bench->panel().window().host_variable("fuel_selector"), 1.0);
    const auto [kx, ky] = centre(view["areas"][1]);
    reply.clear();
    displays.click(other, kx, ky, "left", reply);
    EXPECT_EQ(reply.at(0)["gauge"], "compasscard");
    EXPECT_EQ(gauge_host::simulator::current().variable(0x356), 101);
    const std::vector<json> events = logged("event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["id"], "0x101A6");
    EXPECT_EQ(events[1]["id"], "0x1007F");
    // The developer's page clicks window 0 alone: where window 1 has its lever, window 0 has the HSI.
    const std::vector<json> mine = send({{"type", "click"}, {"x", 245}, {"y", 60}});
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["gauge"], "compasscard") << mine[0];
    // The picture of window 0 leaves window 1's gauges out: its HSI is all that covers the lever's place.
    std::vector<std::uint8_t> hsi_there(bench->current_picture().at(245, 60), bench->current_picture().at(245, 60) + 4);
    gauge_host::picture hsi_alone;
    gauge_host::render_into(hsi_alone, *bench->panel().window().gauges()[0].gauge);
    EXPECT_EQ(hsi_there, std::vector<std::uint8_t>(hsi_alone.at(235, 50), hsi_alone.at(235, 50) + 4));

    // Its gauges run with window 0's on the one simulator: the heading turns its HSI too.
    bench->tick(1.0 / 60);  // the lever shows its new place
    displays.watch(other);
    gauge_host::simulator::current().set_variable(0x51, 90);
    bench->tick(1.0 / 60);
    const auto changed = displays.update();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].first, other);
    EXPECT_LE(changed[0].second.x + changed[0].second.width, 2 * 200);
    EXPECT_LE(changed[0].second.y + changed[0].second.height, 2 * 192);
    displays.unwatch(other);

    // The panel read again without window 1: its view shows black and its clicks are refused, until it asks anew.
    {
        std::string text = test_support::read_text(cfg);
        text.erase(text.find("\n[Window01]"));
        std::ofstream(gauge_host::host_file_path(cfg), std::ios::trunc) << text;
    }
    bench->set_watch_interval(0.0);
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    ASSERT_EQ(bench->panel().faces().size(), 1u);
    displays.watch(other);
    const gauge_host::picture& black = displays.shown(other);
    ASSERT_EQ(std::pair(black.width, black.height), std::pair(other.width, other.height));
    ASSERT_EQ(black.rgba.size(), std::size_t{4} * black.width * black.height) << "bytes beside the pixels";
    std::vector<std::uint8_t> opaque_black(black.rgba.size(), 0);
    for (std::size_t i = 3; i < opaque_black.size(); i += 4)
        opaque_black[i] = 255;
    EXPECT_TRUE(black.rgba == opaque_black) << "the view of a window the panel lost is not black";
    reply.clear();
    displays.click(other, lx, ly, "left", reply);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["message"], "the panel, read again, no longer has what the view shows");
    displays.unwatch(other);

    // Read again with the lever gone from window 0 and window 9999 back: the lever's view has lost its gauge, whose
    // number is now window 9999's, and so has a view of window 9999 by a number past the panel's last gauge.
    const display_subject lever{3, 25, 40, 0};
    const display_subject past{4, 10, 100, 9999};
    for (const display_subject& v : {lever, past})
        displays.watch(v);
    {
        std::string text = test_support::read_text(cfg);
        const std::size_t line = text.find("gauge03=");
        text.erase(line, text.find('\n', line) + 1 - line);
        text += "\n[Window9999]\nsize_mm=100,10\ngauge00=tankvalve!tankvalve, 0, 0, 1, 10\n";
        std::ofstream(gauge_host::host_file_path(cfg), std::ios::trunc) << text;
    }
    bench->tick(1.0 / 60);
    bench->tick(1.0 / 60);
    ASSERT_EQ(bench->panel().size(), 4u);
    ASSERT_EQ(bench->panel().gauge(3).window, 9999);
    displays.update();
    for (const display_subject& v : {lever, past}) {
        const gauge_host::picture& shown = displays.shown(v);
        EXPECT_TRUE(std::all_of(shown.rgba.begin(), shown.rgba.end(), [&, i = 0](std::uint8_t b) mutable {
            return b == (i++ % 4 == 3 ? 255 : 0);
        })) << "the view of gauge " << v.gauge << " the panel lost is not black";
        reply.clear();
        displays.click(v, 5, 5, "left", reply);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0]["message"], "the panel, read again, no longer has what the view shows") << v.gauge;
        displays.unwatch(v);
    }
}

TEST_F(WorkbenchSession, DisplayPicturesAreDrawnAtTheirSizeAndSharedWhileTheyChange)
{
    open({{test_support::fixture("probe_keyed.gau"), "probe_keyed!probe, 560, 200"}});
    display_pictures displays(*bench);
    const display_subject window{-1, 1280, 640};
    displays.watch(window);
    displays.watch(window);  // a second view of the same subject shares its pictures
    const gauge_host::picture& shown = displays.shown(window);
    ASSERT_EQ(shown.width, 1280);
    ASSERT_EQ(shown.height, 640);
    // What shows through (this window has no background) is the page's black: every pixel is opaque.
    for (std::size_t i = 3; i < shown.rgba.size(); i += 4)
        ASSERT_EQ(shown.rgba[i], 255) << "pixel " << i / 4;
    bench->tick(1.0 / 60);
    EXPECT_TRUE(displays.update().empty()) << "nothing changed, yet a picture was made";

    gauge_host::simulator::current().set_variable(0x51, 90);
    bench->tick(1.0 / 60);
    const auto changed = displays.update();
    ASSERT_EQ(changed.size(), 1u);
    const gauge_host::picture_area part = changed[0].second;
    // The card turns inside the HSI's box, twice its size.
    EXPECT_GE(part.x, 2 * 10);
    EXPECT_GE(part.y, 2 * 10);
    EXPECT_LE(part.x + part.width, 2 * (10 + 302));
    EXPECT_LE(part.y + part.height, 2 * (10 + 290));
    const std::string& message = displays.message(window, part);
    EXPECT_EQ(&displays.message(window, part), &message) << "the views of one subject share its message";
    const gauge_host::picture_part back = gauge_host::read_picture_message(message);
    EXPECT_EQ(back.number, displays.number(window));
    EXPECT_EQ(back.area, part);
    EXPECT_EQ(back.form, gauge_host::picture_form::qoi);
    EXPECT_EQ(back.rgba[0], shown.at(part.x, part.y)[0]);
    // A view that opens meanwhile is owed the whole picture of the same number: a message of its own.
    const gauge_host::picture_area whole{0, 0, 1280, 640};
    EXPECT_EQ(gauge_host::read_picture_message(displays.message(window, whole)).area, whole);
    EXPECT_EQ(gauge_host::read_picture_message(displays.message(window, part)).area, part);
    // The next change is a new message, not the one made before.
    gauge_host::simulator::current().set_variable(0x51, 180);
    bench->tick(1.0 / 60);
    const auto next = displays.update();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(gauge_host::read_picture_message(displays.message(window, part)).number, displays.number(window))
        << "the same part of a newer picture";
    EXPECT_EQ(gauge_host::read_picture_message(displays.message(window, next[0].second)).number, displays.number(window));

    // A gauge alone at another size is that gauge drawn at that size, on black: the HSI at three times its own, and
    // the probe whose black is transparent, partly covered at the edges of its columns and of its text.
    // The pixels of a view that are not its picture on black, each colour to the nearest; and those partly covered.
    const auto on_black = [](const gauge_host::picture& view, const gauge_host::picture& expected) {
        int wrong = 0;
        int partly = 0;
        for (std::size_t i = 0; i < expected.rgba.size(); i += 4) {
            const unsigned a = expected.rgba[i + 3];
            partly += a != 0 && a != 255;
            for (int c = 0; c < 3; ++c)
                wrong += view.rgba[i + c] != (expected.rgba[i + c] * a + 127) / 255;
            wrong += view.rgba[i + 3] != 255;
        }
        return std::pair{wrong, partly};
    };
    // The probe as high as the developer's page's picture is still the probe, not that picture.
    const int page_height = bench->current_picture().height;
    for (const display_subject& subject :
         {display_subject{0, 906, 870}, display_subject{4, 97, 97}, display_subject{4, page_height, page_height}}) {
        displays.watch(subject);
        gauge_host::picture expected;
        gauge_host::render_at_size(expected, *bench->panel().window().gauges()[subject.gauge].gauge, subject.width,
                                   subject.height);
        ASSERT_EQ(std::pair(displays.shown(subject).width, displays.shown(subject).height),
                  std::pair(subject.width, subject.height));
        const auto [wrong, partly] = on_black(displays.shown(subject), expected);
        EXPECT_EQ(wrong, 0) << subject.gauge;
        if (subject.gauge == 4) {
            EXPECT_GT(partly, 1000);
        }
        if (subject.gauge == 0 || subject.height == page_height)
            displays.unwatch(subject);
    }
    // The probe failing (a bad build of it) after it was last drawn for its view: the view keeps that picture, grey,
    // on black.
    const display_subject probe{4, 97, 97};
    copy_module(test_support::dist_module("tankvalve"), dir + "/probe_keyed.gau", 4096);
    bench->tick(1.0 / 60);
    displays.update();
    bench->tick(1.0 / 60);
    ASSERT_TRUE(bench->panel().gauge(4).failed);
    displays.update();
    gauge_host::picture grey;
    bench->panel().window().draw_gauge(4, grey, probe.width, probe.height, false);
    const auto [wrong, partly] = on_black(displays.shown(probe), grey);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(partly, 1000);
    displays.unwatch(probe);
    displays.unwatch(window);
    displays.unwatch(window);
    EXPECT_TRUE(displays.update().empty());
}
