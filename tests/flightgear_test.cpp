// The FlightGear link: the mapping file and its conversions, and the link against a stand-in for FlightGear's web
// server (tests/flightgear/standin.py, started beside this program by standin_run, at FLIGHTGEAR_STANDIN) that
// answers with what a real FlightGear answered: the real modules show the captured flight, their knob clicks
// come out as property writes, FlightGear going away and coming back, and hostile answers.
// Asio includes winsock2.h, which must come before windows.h; Boost 1.74's coroutine support uses std::exchange
// without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flightgear.h"
#include "panel_runtime.h"
#include "variable_source.h"
#include "test_support.h"
#include "workbench.h"

using namespace gauge_host;
namespace fg = gauge_host::flightgear;
using namespace std::chrono_literals;

namespace {

// Record offsets, as the host's element records lay them out.
constexpr std::size_t IMAGE_FLAGS = 48;
constexpr std::size_t STRING_TEXT = 184;     // the text buffer's address
constexpr std::size_t SPRITE_X_VALUE = 72;   // var_value of source_var_x (+60, value at +12)
constexpr std::size_t SLIDER_Y_VALUE = 116;  // var_value of source_var_y (+104, value at +12)
constexpr std::size_t ICON_VALUE = 72;       // var_value of source_var (+60, value at +12)

// Chain positions used here.
constexpr std::size_t HSI_GS_LEFT = 5, HSI_GS_RIGHT = 6, HSI_TO = 8, HSI_FROM = 9, HSI_DEVIATION = 11, HSI_NAV_FLAG = 13,
                      HSI_HDG_FLAG = 14;
constexpr std::size_t DME1_DISTANCE = 1, DME1_SPEED = 2, DME1_TIME = 3, DME_LEGEND = 8;

constexpr std::uint32_t DISTANCE = 0x1F;
constexpr const char* DISTANCE_PATH = "/instrumentation/dme/indicated-distance-nm";
constexpr const char* COURSE_PATH = "/instrumentation/nav/radials/selected-deg";

const fg::link_options QUICK{.timeout = 800ms, .retry = 200ms, .poll_period = 50ms, .heartbeat = 200ms};

// One HTTP request with a time limit, the tests' control of the stand-in: its status and body.
std::pair<int, std::string> http_request(const fg::endpoint& where, const std::string& method, const std::string& target,
                                         const std::string& body, std::chrono::milliseconds timeout)
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    net::io_context io;
    std::pair<int, std::string> out{0, {}};
    std::exception_ptr failure;
    auto exchange = [&]() -> net::awaitable<void> {
        tcp::resolver resolver(co_await net::this_coro::executor);
        beast::tcp_stream stream(co_await net::this_coro::executor);
        stream.expires_after(timeout);
        co_await stream.async_connect(co_await resolver.async_resolve(where.host, std::to_string(where.port),
                                                                      net::use_awaitable),
                                      net::use_awaitable);
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, where.text());
        req.body() = body;
        req.prepare_payload();
        co_await http::async_write(stream, req, net::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, net::use_awaitable);
        out = {res.result_int(), res.body()};
    };
    net::co_spawn(io, exchange(), [&](std::exception_ptr e) { failure = e; });
    io.run_for(timeout + std::chrono::milliseconds(500));
    if (failure)
        std::rethrow_exception(failure);
    if (out.first == 0)
        throw std::runtime_error("no answer from " + where.text() + " within " + std::to_string(timeout.count()) + " ms");
    return out;
}

fg::endpoint standin()
{
    const char* address = std::getenv("FLIGHTGEAR_STANDIN");
    if (!address)
        throw std::runtime_error("FLIGHTGEAR_STANDIN is not set: run this program through tests/flightgear/standin_run");
    return fg::parse_endpoint(address);
}

std::string order(const std::string& what, const std::string& body)
{
    const auto [status, answer] = http_request(standin(), "POST", "/_standin/" + what, body, 3000ms);
    EXPECT_EQ(status, 200) << what << " " << body << ": " << answer;
    return answer;
}

void set_property(const std::string& path, const std::string& value_json)
{
    order("set", "{\"path\":\"" + path + "\",\"value\":" + value_json + "}");
}

// The properties the stand-in answers: those tests/flightgear/capture.json holds a value or a node for, canonical.
std::set<std::string> captured_paths()
{
    const auto capture = workbench::json::parse(
        test_support::read_text(std::string(GAUGE_SOURCE_DIR) + "/tests/flightgear/capture.json"));
    std::set<std::string> paths;
    for (const auto& [path, answer] : capture["get"].items())
        if (answer["status"] == 200)
            paths.insert(fg::canonical_path(path));
    return paths;
}

// The shipped map as the link's tests use it, written into the running test's folder. A read line for a property
// the capture holds no answer for (a new gauge's, say) is commented out there, and said once, rather than stalling
// every test of the link: the link waits for every property it reads, as it must. scripts/flightgear_capture
// records the answers from a real FlightGear.
std::string tested_map_file()
{
    static const std::string file = [] {
        const std::string source = std::string(GAUGE_SOURCE_DIR) + "/" + fg::DEFAULT_MAPPING_FILE;
        const std::set<std::string> captured = captured_paths();
        std::set<int> left_out;
        for (const fg::read_rule& rule : fg::read_mapping(source).reads) {
            std::vector<std::string> needs = rule.paths;
            if (!rule.when.empty())
                needs.push_back(rule.when);
            for (const std::string& path : needs) {
                if (captured.contains(fg::canonical_path(path)) || !left_out.insert(rule.line).second)
                    continue;
                std::printf("flightgear_test: %s:%d reads %s for token %s, which tests/flightgear/capture.json holds "
                            "no answer for: the link's tests leave the line out (scripts/flightgear_capture records "
                            "it)\n", fg::DEFAULT_MAPPING_FILE, rule.line, path.c_str(), hex(rule.token).c_str());
            }
        }
        std::istringstream lines(test_support::read_text(source));
        std::string text;
        int number = 0;
        for (std::string line; std::getline(lines, line);)
            text += (left_out.contains(++number) ? "# no captured answer: " : "") + line + "\n";
        const std::string path = test_support::test_work_dir() + "/flightgear.map";
        std::ofstream(gauge_host::host_file_path(path), std::ios::binary) << text;
        return path;
    }();
    return file;
}

fg::mapping shipped_mapping()
{
    return fg::read_mapping(tested_map_file());
}

// The map as it ships, every line, for the checks of the file itself.
fg::mapping whole_shipped_mapping()
{
    return fg::read_mapping(std::string(GAUGE_SOURCE_DIR) + "/" + fg::DEFAULT_MAPPING_FILE);
}

std::optional<double> token_value(const fg::link_snapshot& s, std::uint32_t token)
{
    for (const auto& [t, v] : s.values)
        if (t == token)
            return v;
    return std::nullopt;
}

// Takes snapshots until one satisfies the condition or the time is up; every message seen is kept.
struct watcher {
    explicit watcher(fg::link& l) : link(l) {}
    fg::link& link;
    std::vector<std::string> messages;
    fg::link_snapshot last;

    bool until(const std::function<bool(const fg::link_snapshot&)>& condition, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            last = link.take();
            messages.insert(messages.end(), last.messages.begin(), last.messages.end());
            if (condition(last))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool heard(const std::string& part) const { return times_heard(part) > 0; }
    int times_heard(const std::string& part) const
    {
        int times = 0;
        for (const std::string& m : messages)
            times += m.find(part) != std::string::npos;
        return times;
    }
    std::string all() const
    {
        std::string out;
        for (const std::string& m : messages)
            out += "\n  " + m;
        return out;
    }
};

bool has_value(const fg::link_snapshot& s, std::uint32_t token, double value)
{
    const auto v = token_value(s, token);
    return v && *v == value;
}

// The four modules on one simulator, fed from the link's snapshots.
struct panel {
    module hsi{test_support::dist_module("compasscard")};
    module dme{test_support::dist_module("rangereadout")};
    module gear{test_support::dist_module("wheelstatus")};
    module fuel{test_support::dist_module("tankvalve")};
    instance hsi_gauge{hsi};
    instance dme_gauge{dme};
    instance gear_gauge{gear};
    instance fuel_gauge{fuel};

    panel()
    {
        simulator::current().clear_variables();
        simulator::current().clear_logs();
        frame();
    }
    void apply(const fg::link_snapshot& s)
    {
        for (const auto& [token, value] : s.values)
            simulator::current().set_variable(token, value);
    }
    void frame()
    {
        for (instance* g : {&hsi_gauge, &dme_gauge, &gear_gauge, &fuel_gauge})
            g->frame();
    }
};

std::string text_of(const instance& g, std::size_t element)
{
    return reinterpret_cast<const char*>(address(peek<std::uint32_t>(g[element].record, STRING_TEXT)));
}

bool hidden(const instance& g, std::size_t element)
{
    return (peek<std::uint32_t>(g[element].record, IMAGE_FLAGS) & IMAGE_HIDDEN) != 0;
}

// ---- the mapping file --------------------------------------------------------------------------------------

// The demo panel's instruments follow FlightGear: every variable they show is read, and every knob turns a control.
TEST(FlightgearMapping, ShippedFileFollowsWhatTheFourInstrumentsShowAndAnswersTheirEvents)
{
    namespace t = tokens;
    namespace e = events;
    const fg::mapping m = whole_shipped_mapping();
    for (std::uint32_t event : {e::HSI_COURSE_LEFT, e::HSI_COURSE_RIGHT, e::HSI_HEADING_LEFT, e::HSI_HEADING_RIGHT,
                                e::DME_TO_DME_1, e::DME_TO_DME_2, e::FUEL_TO_POSITION_0, e::FUEL_TO_POSITION_1})
        EXPECT_TRUE(m.handles(event)) << hex(event) << " is not written";
    for (std::uint32_t token : {t::HSI_HEADING, t::HSI_COURSE, t::HSI_BUG, t::HSI_DEVIATION, t::HSI_GLIDESLOPE,
                                t::HSI_TO_FROM, t::HSI_GS_GATE, t::HSI_NAV_GATE, t::HSI_HDG_GATE, t::HSI_POWER,
                                t::DME1_DISTANCE, t::DME1_SPEED, t::DME_TIME, t::DME2_DISTANCE, t::DME2_SPEED,
                                t::GEAR_UPPER, t::GEAR_LOWER_LEFT, t::GEAR_LOWER_RIGHT}) {
        bool read = false;
        for (const fg::read_rule& r : m.reads)
            read = read || r.token == token;
        EXPECT_TRUE(read) << "token " << hex(token) << " is not read";
    }
}

// The map names only what some instrument declares (FOLDER/variables.txt), so a slip of the pen in a token shows;
// what it leaves out stays the panel's own (a variable keeps the value set, an event goes to the answers table).
TEST(FlightgearMapping, ShippedFileNamesOnlyDeclaredVariablesAndEvents)
{
    std::set<std::uint32_t> variables, sent;
    for (const test_support::instrument& i : test_support::INSTRUMENTS) {
        variables.insert(i.reads.begin(), i.reads.end());
        sent.insert(i.sends.begin(), i.sends.end());
    }
    const fg::mapping m = whole_shipped_mapping();
    for (const fg::read_rule& r : m.reads)
        EXPECT_TRUE(variables.contains(r.token)) << "reads " << hex(r.token) << ", which no instrument declares";
    for (const fg::write_rule& w : m.writes)
        EXPECT_TRUE(sent.contains(w.event)) << "writes for " << hex(w.event) << ", which no instrument declares";
}

TEST(FlightgearMapping, BadLinesAreNamedWithTheirLine)
{
    struct row {
        const char* text;
        const char* message;
    };
    const row rows[] = {
        {"reed 0x51 linear /a 1 0", "m:1: 'reed' begins no entry"},
        {"read 0xZZ linear /a 1 0", "m:1: token '0xZZ' is not a number"},
        {"read 0x51 linear a/b 1 0", "m:1: 'a/b' is not a property path"},
        {"read 0x51 linear /a one 0", "m:1: scale 'one' is not a number"},
        {"read 0x51 linear /a 1", "m:1: missing offset"},
        {"read 0x51 spline /a", "m:1: conversion 'spline' is none of"},
        {"read 0x51 tofrom /a", "m:1: missing FROM flag's path"},
        {"read 0x51 linear /a 1 0 clamp 5 -5", "m:1: clamp runs from a low end to a higher one"},
        {"read 0x51 linear /a 1 0 when /b -1", "m:1: when PATH [atleast MIN] is followed by else VALUE"},
        {"read 0x51 linear /a 1 0 when /b atleast x else 0", "m:1: gate's minimum 'x' is not a number"},
        {"read 0x51 linear /a 1 0 extra", "m:1: unexpected 'extra'"},
        {"read 0x51 linear /a 1 0\nread 81 gear /b", "m:2: token 81 is read already, at line 1"},
        {"read 0x51 linear /a 1 nan", "m:1: offset 'nan' is not a number"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E turn /a 1", "m:2: action 'turn' is neither add nor set"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E set /a maybe", "m:2: value 'maybe' is none of"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E set /a \"open", "m:2: a quoted text has no closing quote"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E add /b 1", "m:2: add turns /b from its value now"},
        {"# nothing but a comment", "m: reads no property"},
        {"read 0x51 linear / 1 0", "m:1: '/' is not a property path"},
        {"read 0x51 linear /a$b 1 0", "m:1: '/a$b' is not a property path"},
        {"read 0x51 linear /a 1 0 clamp 5 5", "m:1: clamp runs from a low end to a higher one"},
        {"read 0x51 linear /a 1 0 when /b else", "m:1: missing else value"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E add /a 1 wrap 0 0", "m:2: wrap runs from a low end to a higher one"},
        {"read 0x51 linear /a 1 0\nevent 0xZZ set /a 1", "m:2: event '0xZZ' is not a number"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E set /a 1 extra", "m:2: unexpected 'extra'"},
        {"read 0x51 linear /a 1 0\nevent 0x1007E set /a \"on\"off", "m:2: unexpected 'off'"},
        {"read 1 linear /a 1 0\nagree tankvalve 0xQ 0 /a=1", "m:2: icon '0xQ' is not a resource id"},
        {"read 1 linear /a 1 0\nagree tankvalve 0x1100 two /a=1", "m:2: frame 'two' is not a frame number"},
        {"read 1 linear /a 1 0\nagree tankvalve 0x1100 256 /a=1", "m:2: frame '256' is not a frame number (0 to 255)"},
        {"read 1 linear /a 1 0\nagree tankvalve 0x1100 0", "m:2: missing PATH=VALUE"},
        {"read 1 linear /a 1 0\nagree tankvalve 0x1100 0 /a", "m:2: value '' is none of"},
        {"read 1 linear /a 1 0\nagree tankvalve 0x1100 0 a=1", "m:2: 'a=1' is not PATH=VALUE"},
        {"read 1 linear /a 1 0\nagree tankvalve 0x1100 0 /a=yes", "m:2: value 'yes' is none of"},
        {"read 1 linear /a 1 0\nclick /c\nclick /d", "m:3: the clicks' property is named already"},
        {"read 1 linear /a 1 0\nclick c", "m:2: 'c' is not a property path"},
        {"read 1 linear /a 1 0\nclick /c extra", "m:2: unexpected 'extra'"},
    };
    for (const row& r : rows) {
        try {
            fg::parse_mapping(r.text, "m");
            ADD_FAILURE() << r.text << ": accepted";
        } catch (const gauge_host::input_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << r.text << ": " << e.what();
        }
    }
}

// One read line and the properties it sees, and the token's value (nullopt: no value yet; NaN: refused).
TEST(FlightgearMapping, ConversionsTurnPropertiesIntoTokenValues)
{
    using kind = fg::property_value::kind;
    const fg::property_value yes{kind::boolean, 0.0, true, {}}, no{kind::boolean, 0.0, false, {}}, none{};
    auto n = [](double x) { return fg::property_value{kind::number, x, false, {}}; };
    const fg::property_value text{kind::text, 0.0, false, "IGWQ"};
    const fg::property_value long_text{kind::text, 0.0, false, std::string(40, 'x') + "CUT"};  // told in its first 40
    constexpr double REFUSED = NAN;
    struct row {
        const char* line;
        std::vector<std::pair<const char*, fg::property_value>> properties;
        std::optional<double> expected;
    };
    const std::vector<row> rows = {
        {"read 1 linear /n -127 0", {{"/n", n(0.5)}}, -63.5},                     // needle right of centre
        {"read 1 linear /n -127 0", {{"/n", n(-1.0)}}, 127.0},                    // needle at its left stop
        {"read 1 linear /n -127 0 clamp -127 127", {{"/n", n(-3.0)}}, 127.0},     // beyond its stop
        {"read 1 linear /n 2 10", {{"/n", n(3.0)}}, 16.0},
        {"read\t1\tlinear /n 2 10\r", {{"/n", n(3.0)}}, 16.0},                  // tabs, a CRLF line end
        {"read 1 linear /n 2 10# a comment", {{"/n", n(3.0)}}, 16.0},
        {"read 1 linear /a-b_c[1]/d.e 2 10", {{"/a-b_c[1]/d.e", n(3.0)}}, 16.0}, // every sign a path may hold
        {"read 1 linear /n 1 0", {{"/n", yes}}, 1.0},                             // a boolean reads 1
        {"read 1 linear /n 1 0", {{"/n", none}}, std::nullopt},                   // a node without a value
        {"read 1 linear /n 1 0", {}, std::nullopt},                               // not answered yet
        {"read 1 linear /n 1 0", {{"/n", text}}, REFUSED},
        {"read 1 linear /n 1 0", {{"/n", long_text}}, REFUSED},
        {"read 1 tofrom /t /f", {{"/t", yes}, {"/f", no}}, 1.0},
        {"read 1 tofrom /t /f", {{"/t", no}, {"/f", yes}}, -1.0},
        {"read 1 tofrom /t /f", {{"/t", no}, {"/f", no}}, 0.0},
        {"read 1 all /a /b", {{"/a", yes}, {"/b", yes}}, 1.0},
        {"read 1 all /a /b", {{"/a", yes}, {"/b", no}}, 0.0},
        {"read 1 all /a /b", {{"/a", n(2.0)}, {"/b", n(0.0)}}, 0.0},
        {"read 1 atleast /v 20", {{"/v", n(28.0)}}, 1.0},
        {"read 1 atleast /v 20", {{"/v", n(20.0)}}, 1.0},
        {"read 1 atleast /v 20", {{"/v", n(19.9)}}, 0.0},
        {"read 1 gear /g", {{"/g", n(0.0)}}, 0.0},                                // up: unlit
        {"read 1 gear /g", {{"/g", n(1.0)}}, 16383.0},                            // down and locked: green
        {"read 1 gear /g", {{"/g", n(0.5)}}, 8191.5},                             // in transit: red
        {"read 1 gear /g", {{"/g", n(0.001)}}, 101.0},                            // just left up: red, not unlit
        {"read 1 gear /g", {{"/g", n(0.99999)}}, 16382.0},                        // not yet locked: red
        {"read 1 gear /g", {{"/g", n(-0.2)}}, 0.0},
        {"read 1 linear /d 1 0 when /r else -1", {{"/d", n(7.5)}, {"/r", yes}}, 7.5},
        {"read 1 linear /d 1 0 when /r else -1", {{"/d", n(7.5)}, {"/r", no}}, -1.0},  // receiver out of range
        {"read 1 linear /d 1 0 when /r else -1", {{"/d", n(7.5)}}, std::nullopt},       // the gate not answered yet
        {"read 1 linear /d 1 0 when /r else -1", {{"/d", n(7.5)}, {"/r", none}}, std::nullopt},
        {"read 1 linear /nav[0]/x 1 0", {{"/nav/x", n(4.0)}}, 4.0},               // FlightGear leaves out [0]
        // Gear lights on their circuit: lit by the gear's position while it has power, unlit (up) without.
        {"read 1 gear /g when /v atleast 20 else 0", {{"/g", n(1.0)}, {"/v", n(28.0)}}, 16383.0},
        {"read 1 gear /g when /v atleast 20 else 0", {{"/g", n(0.5)}, {"/v", n(20.0)}}, 8191.5},
        {"read 1 gear /g when /v atleast 20 else 0", {{"/g", n(1.0)}, {"/v", n(19.9)}}, 0.0},  // a flat battery
        {"read 1 gear /g when /v atleast 20 else 0", {{"/g", n(0.5)}, {"/v", n(0.0)}}, 0.0},   // master off
        {"read 1 gear /g when /v atleast 20 else 0", {{"/g", n(1.0)}}, std::nullopt},          // no voltage yet
        {"read 1 gear /g when /v else 0", {{"/g", n(1.0)}, {"/v", n(5.0)}}, 16383.0},          // any voltage
    };
    for (const row& r : rows) {
        const fg::mapping m = fg::parse_mapping(r.line, "m");
        const fg::property_lookup lookup = [&](const std::string& path) -> const fg::property_value* {
            for (const auto& [p, v] : r.properties)
                if (fg::canonical_path(p) == path)
                    return &v;
            return nullptr;
        };
        std::string inputs;
        for (const auto& [p, v] : r.properties)
            inputs += std::string(" ") + p;
        try {
            const std::optional<double> got = fg::convert(m.reads.at(0), lookup);
            if (r.expected && std::isnan(*r.expected))
                ADD_FAILURE() << r.line << " with" << inputs << ": gave a value, expected a refusal";
            else if (r.expected)
                EXPECT_TRUE(got && *got == *r.expected) << r.line << " with" << inputs << ": expected " << *r.expected
                                                        << ", got " << (got ? std::to_string(*got) : "no value");
            else
                EXPECT_FALSE(got) << r.line << " with" << inputs << ": expected no value, got " << *got;
        } catch (const gauge_host::input_error& e) {
            EXPECT_TRUE(r.expected && std::isnan(*r.expected)) << r.line << " with" << inputs << ": " << e.what();
            const std::string& held = r.properties.at(0).second.text;
            EXPECT_EQ(std::string(e.what()), "/n holds text ('" + held.substr(0, 40) + "'), not a number") << r.line;
        }
    }
}

// Each form of an event line and what it writes: a number, a flag, a text (quoted, spaces kept), a step.
TEST(FlightgearMapping, EventLinesWriteWhatTheySay)
{
    using kind = fg::property_value::kind;
    using action = fg::write_rule::action;
    struct row {
        const char* line;
        action what;
        fg::property_value value;  // set
        double step;               // add
        std::optional<std::pair<double, double>> wrap;
    };
    const row rows[] = {
        {"event 1 set /w 5", action::set, {kind::number, 5.0, false, {}}, 0.0, {}},
        {"event 1 set /w 10", action::set, {kind::number, 10.0, false, {}}, 0.0, {}},
        {"event 1 set /w true", action::set, {kind::boolean, 0.0, true, {}}, 0.0, {}},
        {"event 1 set /w false", action::set, {kind::boolean, 0.0, false, {}}, 0.0, {}},
        {"event 1 set /w \"nav 1\"  # a comment", action::set, {kind::text, 0.0, false, "nav 1"}, 0.0, {}},
        {"event 1 set /w \"\"", action::set, {kind::text, 0.0, false, ""}, 0.0, {}},
        {"event 1 add /r +2", action::add, {}, 2.0, {}},
        {"event 1 add /r -1 wrap 0 360", action::add, {}, -1.0, std::pair{0.0, 360.0}},
    };
    for (const row& r : rows) {
        const fg::mapping m = fg::parse_mapping(std::string("read 2 linear /r 1 0\n") + r.line, "m");
        ASSERT_EQ(m.writes.size(), 1u) << r.line;
        const fg::write_rule& w = m.writes[0];
        EXPECT_EQ(w.event, 1u) << r.line;
        EXPECT_EQ(w.line, 2) << r.line;
        EXPECT_EQ(w.what, r.what) << r.line;
        EXPECT_EQ(w.path, r.what == action::set ? "/w" : "/r") << r.line;
        EXPECT_TRUE(w.value == r.value) << r.line << ": the value is of kind " << static_cast<int>(w.value.type) << ", "
                                        << w.value.number << " " << w.value.boolean << " '" << w.value.text << "'";
        EXPECT_EQ(w.step, r.step) << r.line;
        EXPECT_EQ(w.wrap, r.wrap) << r.line;
    }
}

// The paths a mapping names and FlightGear answers meet in one form: a leading slash, no index [0], no slash last.
TEST(FlightgearMapping, PathsMeetInFlightgearsForm)
{
    const std::pair<const char*, const char*> rows[] = {
        {"instrumentation/nav[0]/radials/selected-deg", "/instrumentation/nav/radials/selected-deg"},
        {"/gear/gear[0]/position-norm", "/gear/gear/position-norm"},
        {"/gear/gear[1]/position-norm", "/gear/gear[1]/position-norm"},
        {"/gear/gear[10]/position-norm", "/gear/gear[10]/position-norm"},
        {"/consumables/fuel/tank[0]", "/consumables/fuel/tank"},
        {"/instrumentation/dme/", "/instrumentation/dme"},
        {"/", "/"},
    };
    for (const auto& [written, canonical] : rows)
        EXPECT_EQ(fg::canonical_path(written), canonical) << written;
}

// --flightgear HOST:PORT: a host name or an IPv4 address, a port from 1 to 65535.
TEST(FlightgearLink, AddressesAreHostAndPort)
{
    struct row {
        const char* text;
        const char* host;  // nullptr: refused with the message
        int port;
        const char* message;
    };
    const row rows[] = {
        {"127.0.0.1:5480", "127.0.0.1", 5480, ""},
        {"fg-box.local:1", "fg-box.local", 1, ""},
        {"localhost:65535", "localhost", 65535, ""},
        {"localhost", nullptr, 0, "'localhost' is not HOST:PORT (127.0.0.1:5480)"},
        {":5480", nullptr, 0, "':5480' is not HOST:PORT (127.0.0.1:5480)"},
        {"localhost:0", nullptr, 0, "port '0' is not 1 to 65535"},
        {"localhost:65536", nullptr, 0, "port '65536' is not 1 to 65535"},
        {"localhost:", nullptr, 0, "port '' is not 1 to 65535"},
        {"fg box:5480", nullptr, 0, "'fg box' is not a host name or an IPv4 address"},
        {"fg_box:5480", nullptr, 0, "'fg_box' is not a host name or an IPv4 address"},
        {"http://fg:5480", nullptr, 0, "'http://fg' is not a host name or an IPv4 address"},
    };
    for (const row& r : rows) {
        try {
            const fg::endpoint at = fg::parse_endpoint(r.text);
            EXPECT_TRUE(r.host != nullptr) << r.text << ": accepted";
            if (r.host != nullptr) {
                EXPECT_EQ(at.host, r.host) << r.text;
                EXPECT_EQ(at.port, r.port) << r.text;
            }
        } catch (const gauge_host::input_error& e) {
            EXPECT_TRUE(r.host == nullptr) << r.text << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), r.message) << r.text;
        }
    }
    // The panel's and the workbench's source names the option it came from.
    try {
        fg::make_flightgear_source("fg box:5480", tested_map_file(), 0ms);
        ADD_FAILURE() << "fg box:5480: accepted";
    } catch (const gauge_host::input_error& e) {
        EXPECT_EQ(std::string(e.what()), "--flightgear: 'fg box' is not a host name or an IPv4 address");
    }
}

// The shipped agreements: FlightGear's tank selection and DME source switch to the frame the lever's and the
// selector's icons belong at; a state that is none of their positions leaves them alone.
TEST(FlightgearMapping, AgreementsPickTheFrameFlightgearHolds)
{
    using kind = fg::property_value::kind;
    const fg::property_value yes{kind::boolean, 0.0, true, {}}, no{kind::boolean, 0.0, false, {}};
    auto n = [](double x) { return fg::property_value{kind::number, x, false, {}}; };
    constexpr const char* LEFT = "/consumables/fuel/tank[0]/selected";
    constexpr const char* RIGHT = "/consumables/fuel/tank[1]/selected";
    constexpr const char* SOURCE = "/instrumentation/dme/switch-position";
    struct row {
        const char* what;
        std::vector<std::pair<const char*, fg::property_value>> properties;
        std::optional<std::size_t> lever;     // tankvalve's frame: 0 R, 1 L
        std::optional<std::size_t> selector;  // rangereadout's: 0 DME 1, 1 DME 2
    };
    const std::vector<row> rows = {
        {"right tank, NAV 1", {{LEFT, no}, {RIGHT, yes}, {SOURCE, n(1)}}, 0, 0},
        {"left tank, NAV 2", {{LEFT, yes}, {RIGHT, no}, {SOURCE, n(3)}}, 1, 1},
        {"both tanks, HOLD", {{LEFT, yes}, {RIGHT, yes}, {SOURCE, n(2)}}, std::nullopt, std::nullopt},
        {"no tank", {{LEFT, no}, {RIGHT, no}}, std::nullopt, std::nullopt},
        {"a tank as a number", {{LEFT, n(0)}, {RIGHT, n(1)}}, 0, std::nullopt},
        {"not answered yet", {{RIGHT, yes}}, std::nullopt, std::nullopt},
    };
    const fg::mapping m = shipped_mapping();
    for (const row& r : rows) {
        const fg::property_lookup lookup = [&](const std::string& path) -> const fg::property_value* {
            for (const auto& [p, v] : r.properties)
                if (fg::canonical_path(p) == path)
                    return &v;
            return nullptr;
        };
        const std::vector<fg::agreement> found = fg::agreements(m, lookup);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].gauge, "tankvalve");
        EXPECT_EQ(found[0].icon, 0x1100u);
        EXPECT_EQ(found[0].frame, r.lever) << r.what;
        EXPECT_EQ(found[1].gauge, "rangereadout");
        EXPECT_EQ(found[1].icon, 0x1300u);
        EXPECT_EQ(found[1].frame, r.selector) << r.what;
    }
}

// What the add-on writes for a click, and what the link refuses of it.
TEST(FlightgearMapping, WindowClicksAreReadOrRefused)
{
    struct row {
        const char* text;
        bool read;
        const char* view;
        double x, y;
        bool right;
    };
    const row rows[] = {
        {"1 panel 0.10275 0.78750 left", true, "panel", 0.10275, 0.7875, false},
        {"17 compasscard 0.5 0.25 right", true, "compasscard", 0.5, 0.25, true},
        {"3 my_gauge-2 0.5 0.25 left", true, "my_gauge-2", 0.5, 0.25, false},  // a view named as a gauge may be
        {"1 panel 0 0 left", true, "panel", 0.0, 0.0, false},    // the picture's top left corner
        {"", false},
        {"1 panel 1.0 0.5 left", false},          // past the picture's right edge
        {"1 panel -0.1 0.5 left", false},
        {"1 panel 0.5 1.0 left", false},          // past the bottom edge
        {"1 panel 0.5 -0.1 left", false},
        {"1 panel 0.5 0.5 middle", false},
        {"1 panel 0.5 0.5", false},
        {"x panel 0.5 0.5 left", false},
        {"1 ../panel 0.5 0.5 left", false},
        {"1 panel nan 0.5 left", false},
    };
    for (const row& r : rows) {
        const std::optional<fg::window_click> c = fg::parse_window_click(r.text);
        ASSERT_EQ(c.has_value(), r.read) << "'" << r.text << "'";
        if (!c)
            continue;
        EXPECT_EQ(c->view, r.view) << r.text;
        EXPECT_EQ(c->x, r.x) << r.text;
        EXPECT_EQ(c->y, r.y) << r.text;
        EXPECT_EQ(c->right, r.right) << r.text;
    }
}

// ---- the link against the stand-in -------------------------------------------------------------------------

// The captured flight, through the real modules: 7.78 nm at 80 kt, 5.8 minutes; localizer needle at its left stop,
// on the glideslope, TO, every flag clear, gear down.
TEST(FlightgearLink, GaugesShowTheCapturedFlight)
{
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    const fg::link_snapshot s = link.take();
    EXPECT_EQ(s.state, fg::link_state::live);
    EXPECT_TRUE(s.subscribed) << s.status;
    EXPECT_FALSE(s.stale);
    panel p;
    p.apply(s);
    p.frame();
    EXPECT_EQ(text_of(p.dme_gauge, DME1_DISTANCE), "  7.8");
    EXPECT_EQ(text_of(p.dme_gauge, DME1_SPEED), "080");
    EXPECT_EQ(text_of(p.dme_gauge, DME1_TIME), "06");
    EXPECT_FALSE(hidden(p.dme_gauge, DME_LEGEND)) << "the DME is powered from the bus";
    EXPECT_EQ(peek<double>(p.hsi_gauge[HSI_DEVIATION].record, SPRITE_X_VALUE), 127.0)
        << "FlightGear's needle at its left stop puts the bar at its left stop";
    EXPECT_NEAR(peek<double>(p.hsi_gauge[HSI_GS_LEFT].record, SLIDER_Y_VALUE), -127 * 0.020824, 1e-9);
    EXPECT_FALSE(hidden(p.hsi_gauge, HSI_GS_LEFT));
    EXPECT_FALSE(hidden(p.hsi_gauge, HSI_GS_RIGHT));
    EXPECT_FALSE(hidden(p.hsi_gauge, HSI_TO));
    EXPECT_TRUE(hidden(p.hsi_gauge, HSI_FROM));
    EXPECT_TRUE(hidden(p.hsi_gauge, HSI_NAV_FLAG));
    EXPECT_TRUE(hidden(p.hsi_gauge, HSI_HDG_FLAG));
    for (std::size_t light = 1; light <= 3; ++light)
        EXPECT_EQ(peek<double>(p.gear_gauge[light].record, ICON_VALUE), 16383.0) << "light " << light;
}

// Clicks in order, each with the writes FlightGear must receive. The course starts at 284 and the heading bug
// with no value, as captured.
TEST(FlightgearLink, KnobClicksBecomePropertyWrites)
{
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    panel p;
    struct row {
        const char* what;
        instance panel::*gauge;
        int x, y;
        std::vector<std::pair<const char*, const char*>> writes;  // path, value as JSON
    };
    const std::vector<row> rows = {
        {"course knob, right", &panel::hsi_gauge, 38, 237, {{COURSE_PATH, "285.0"}}},
        {"course knob, left", &panel::hsi_gauge, 17, 235, {{COURSE_PATH, "284.0"}}},
        {"heading knob, right", &panel::hsi_gauge, 283, 235, {{"/autopilot/settings/heading-bug-deg", "1.0"}}},
        {"heading knob, left", &panel::hsi_gauge, 263, 237, {{"/autopilot/settings/heading-bug-deg", "0.0"}}},
        {"heading knob, left again", &panel::hsi_gauge, 263, 237, {{"/autopilot/settings/heading-bug-deg", "359.0"}}},
        {"DME selector to DME 2", &panel::dme_gauge, 195, 22,
         {{"/instrumentation/dme/switch-position", "3.0"},
          {"/instrumentation/dme/frequencies/source", "\"/instrumentation/nav[1]/frequencies/selected-mhz\""}}},
        {"DME selector to DME 1", &panel::dme_gauge, 195, 22,
         {{"/instrumentation/dme/switch-position", "1.0"},
          {"/instrumentation/dme/frequencies/source", "\"/instrumentation/nav[0]/frequencies/selected-mhz\""}}},
        {"fuel lever to the left tank", &panel::fuel_gauge, 10, 20,
         {{"/consumables/fuel/tank/selected", "true"}, {"/consumables/fuel/tank[1]/selected", "false"}}},
        {"fuel lever to the right tank", &panel::fuel_gauge, 10, 20,
         {{"/consumables/fuel/tank/selected", "false"}, {"/consumables/fuel/tank[1]/selected", "true"}}},
    };
    std::string expected = "[";
    for (const row& r : rows) {
        simulator::current().clear_logs();
        (p.*r.gauge).click(r.x, r.y);
        ASSERT_EQ(simulator::current().key_events().size(), 1u) << r.what;
        EXPECT_TRUE(link.send(simulator::current().key_events()[0].id)) << r.what;
        for (const auto& [path, value] : r.writes)
            expected += std::string(expected.size() > 1 ? ", " : "") + "{\"path\": \"" + path + "\", \"value\": " + value + "}";
        std::string writes;
        for (int i = 0; i < 100 && writes != expected + "]"; ++i) {
            std::this_thread::sleep_for(20ms);
            writes = http_request(standin(), "GET", "/_standin/writes", "", 3000ms).second;
        }
        EXPECT_EQ(writes, expected + "]") << r.what;
    }
    // The course the knob set is the panel's at once, before FlightGear's answer comes back.
    simulator::current().clear_logs();
    p.hsi_gauge.click(38, 237);
    link.send(simulator::current().key_events().at(0).id);
    EXPECT_TRUE(has_value(link.take(), 0x356, 285.0));
    EXPECT_TRUE(link.flush(3000ms)) << "a write was never answered";
}

// An add counts from the property's last value, a flag's as 1 or 0.
TEST(FlightgearLink, AnAddCountsFromAFlagAsOneOrZero)
{
    fg::link link(fg::parse_mapping("read 0x355 tofrom /instrumentation/nav[0]/to-flag /instrumentation/nav[0]/from-flag\n"
                                    "event 1 add /instrumentation/nav[0]/to-flag 1\n"
                                    "event 2 add /instrumentation/nav[0]/from-flag 1\n",
                                    "m"),
                  standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    EXPECT_EQ(link.send(1), "written to FlightGear: /instrumentation/nav/to-flag = 2.0");  // TO, as captured
    EXPECT_EQ(link.send(2), "written to FlightGear: /instrumentation/nav/from-flag = 1.0");
    EXPECT_TRUE(link.flush(3000ms));
}

// A flush waits for the write FlightGear is still answering, not only for the queue to empty.
TEST(FlightgearLink, FlushWaitsForTheWriteUnderWay)
{
    fg::link link(fg::parse_mapping("read 0x355 tofrom /instrumentation/nav[0]/to-flag /instrumentation/nav[0]/from-flag\n"
                                    "event 1 set /instrumentation/dme/switch-position 3\n",
                                    "m"),
                  standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    // Values keep coming meanwhile, each waking the flush.
    order("mode", "{\"mode\": \"slow-writes\", \"seconds\": 0.5}");
    link.send(1);
    EXPECT_TRUE(link.flush(3000ms));
    EXPECT_EQ(http_request(standin(), "GET", "/_standin/writes", "", 3000ms).second,
              "[{\"path\": \"/instrumentation/dme/switch-position\", \"value\": 3.0}]");
}

TEST(FlightgearLink, LosingFlightgearKeepsTheLastValuesStaleAndReconnects)
{
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    watcher w(link);
    const fg::link_snapshot before = link.take();
    order("pause", "{\"seconds\": 2}");
    ASSERT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::lost; }, 3000ms)) << w.all();
    EXPECT_TRUE(w.last.stale);
    EXPECT_EQ(w.last.values, before.values) << "the gauges keep the last values";
    EXPECT_NE(w.last.status.find("lost at"), std::string::npos) << w.last.status;
    EXPECT_TRUE(w.heard("FlightGear lost at")) << w.all();
    panel p;
    p.apply(w.last);
    p.frame();
    EXPECT_EQ(text_of(p.dme_gauge, DME1_DISTANCE), "  7.8");
    ASSERT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::live; }, 6000ms)) << w.all();
    EXPECT_FALSE(w.last.stale);
    EXPECT_EQ(w.times_heard("FlightGear lost at"), 1) << w.all();
    EXPECT_EQ(w.times_heard("not answering"), 0) << w.all();
    EXPECT_EQ(w.last.sessions, 2u) << "the one before and the one after";
    set_property(DISTANCE_PATH, "5.25");
    EXPECT_TRUE(w.until([](const fg::link_snapshot& s) { return has_value(s, DISTANCE, 5.25); }, 3000ms)) << w.all();
}

TEST(FlightgearLink, NotStartedYetIsReportedUntilItComes)
{
    order("pause", "{\"seconds\": 2}");
    fg::link link(shipped_mapping(), standin(), QUICK);
    watcher w(link);
    ASSERT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::lost; }, 3000ms)) << w.all();
    EXPECT_TRUE(w.last.values.empty());
    EXPECT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::live && s.complete; },
                        8000ms))
        << w.all();
    // Said once, however many times the link tried meanwhile; one session, which agreements start afresh from.
    EXPECT_EQ(w.times_heard("FlightGear not answering at"), 1) << w.all();
    EXPECT_EQ(w.times_heard("FlightGear live at"), 1) << w.all();
    EXPECT_EQ(w.last.sessions, 1u);
}

// Polling: a property FlightGear does not have (404) leaves the link live without its value; any other failed
// answer loses FlightGear.
TEST(FlightgearLink, PollingPassesOverAMissingPropertyAndLosesAFailedAnswer)
{
    order("mode", "{\"mode\": \"no-websocket\"}");
    fg::link link(fg::parse_mapping(std::string("read 0x1F linear ") + DISTANCE_PATH + " 1 0\n"
                                    "read 0x51 linear /no/such/property 1 0\n", "m"),
                  standin(), QUICK);
    watcher w(link);
    ASSERT_TRUE(w.until([](const fg::link_snapshot& s) { return has_value(s, DISTANCE, 7.776128); }, 5000ms)) << w.all();
    EXPECT_FALSE(link.wait_complete(300ms));
    ASSERT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::live; }, 1000ms)) << w.all();
    EXPECT_FALSE(token_value(w.last, 0x51)) << "a value for a property FlightGear does not have";
    order("mode", "{\"mode\": \"server-error\"}");
    EXPECT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::lost; }, 3000ms)) << w.all();
    EXPECT_TRUE(w.heard("answered 500")) << w.all();
    EXPECT_TRUE(has_value(w.last, DISTANCE, 7.776128)) << "the last value stays";
}

// The link is live only while values come: a FlightGear that stalls after the handshake is lost until its values
// come again, not live on each reconnection; a server that answers every poll without a value is lost.
TEST(FlightgearLink, IsLiveOnlyWhileValuesCome)
{
    const auto live = [](const fg::link_snapshot& s) { return s.state == fg::link_state::live; };
    const auto lost = [](const fg::link_snapshot& s) { return s.state == fg::link_state::lost; };
    {
        fg::link link(shipped_mapping(), standin(), QUICK);
        ASSERT_TRUE(link.wait_complete(5000ms));
        watcher w(link);
        order("mode", "{\"mode\": \"slow\", \"seconds\": 3}");
        ASSERT_TRUE(w.until(lost, 2000ms)) << w.all();
        // The link connects again and again while the answers stall: never live meanwhile.
        EXPECT_FALSE(w.until(live, 1500ms)) << w.all();
        EXPECT_TRUE(w.until(live, 4000ms)) << w.all();
        EXPECT_EQ(w.times_heard("FlightGear lost at"), 1) << w.all();
    }
    order("mode", "{\"mode\": \"no-websocket\"}");
    fg::link link(fg::parse_mapping("read 0x51 linear /no/such/property 1 0\n", "m"), standin(), QUICK);
    watcher w(link);
    EXPECT_FALSE(w.until(live, 2000ms)) << w.all();
    EXPECT_EQ(w.last.state, fg::link_state::lost) << w.last.status;
    EXPECT_TRUE(w.heard("no value within 800 ms")) << w.all();
}

// A click before FlightGear has told a knob's value writes nothing; a write FlightGear does not answer is reported.
TEST(FlightgearLink, WritesThatCannotBeMadeAreReported)
{
    constexpr std::uint32_t COURSE_UP = 0x1007F;
    order("pause", "{\"seconds\": 1}");
    {
        fg::link link(shipped_mapping(), standin(), QUICK);
        watcher w(link);
        EXPECT_TRUE(link.send(COURSE_UP));
        EXPECT_TRUE(w.until([&](const fg::link_snapshot&) { return w.heard("not written"); }, 1000ms)) << w.all();
        EXPECT_TRUE(w.heard("event 65663 not written: " + std::string(COURSE_PATH) + " has no value from FlightGear yet"))
            << w.all();
    }
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    watcher w(link);
    order("mode", "{\"mode\": \"slow\", \"seconds\": 2}");
    EXPECT_TRUE(link.send(COURSE_UP));
    EXPECT_TRUE(w.until([&](const fg::link_snapshot&) { return w.heard("failed"); }, 4000ms)) << w.all();
    EXPECT_TRUE(w.heard(std::string("writing ") + COURSE_PATH + " = 285.0 failed: no answer")) << w.all();
}

TEST(FlightgearLink, PollsWhenTheWebSocketIsRefused)
{
    order("mode", "{\"mode\": \"no-websocket\"}");
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    watcher w(link);
    ASSERT_TRUE(w.until([](const fg::link_snapshot& s) { return s.state == fg::link_state::live; }, 1000ms));
    EXPECT_FALSE(w.last.subscribed) << w.last.status;
    EXPECT_TRUE(w.heard("(polling)")) << w.all();
    set_property(DISTANCE_PATH, "4.5");
    EXPECT_TRUE(w.until([](const fg::link_snapshot& s) { return has_value(s, DISTANCE, 4.5); }, 3000ms)) << w.all();
}

// The demo panel run with the FlightGear source, frame by frame as the commands run it.
struct live_panel {
    live_panel() = default;
    explicit live_panel(std::string map) : map_file(std::move(map)) {}

    std::string map_file = tested_map_file();
    panel_config config = read_panel_config(std::string(GAUGE_DIST_DIR) + "/panels/demo/panel.cfg");
    std::unique_ptr<variable_source> source = fg::make_flightgear_source(standin().text(), map_file, 5000ms);
    simulator sim;
    panel_window window{config, 0, panel_setup{.gauges_folder = GAUGE_DIST_DIR, .sources = {source.get()}, .runs_on = &sim}};
    std::vector<std::string> news;

    void frame()
    {
        window.run_sources(1.0 / 60);
        window.frame();
        const auto more = source->take_news();
        news.insert(news.end(), more.begin(), more.end());
    }
    // Frames until the condition holds, at most for the time given.
    bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            frame();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    const panel_gauge& gauge(const std::string& name) const
    {
        for (const panel_gauge& g : window.gauges())
            if (g.line.gauge == name)
                return g;
        throw std::runtime_error("no gauge " + name);
    }
    std::size_t frame_of(const std::string& name, std::uint32_t icon) const
    {
        return gauge(name).gauge->find(icon, ELEMENT_TYPE_ICON)->icon_frame();
    }
    std::string all_news() const
    {
        std::string out;
        for (const std::string& n : news)
            out += "\n  " + n;
        return out;
    }
};

std::string standin_writes()
{
    return http_request(standin(), "GET", "/_standin/writes", "", 3000ms).second;
}

constexpr std::uint32_t LEVER = 0x1100, SELECTOR = 0x1300;
constexpr const char* LEFT_TANK = "/consumables/fuel/tank[0]/selected";
constexpr const char* RIGHT_TANK = "/consumables/fuel/tank[1]/selected";
constexpr const char* DME_SOURCE = "/instrumentation/dme/switch-position";

// FlightGear holds the left tank and NAV 2 before the link comes: once live, the lever and the selector are
// clicked to FlightGear's positions and nothing is written back. FlightGear changing its selection moves them
// again; a click on the lever on the host's side is written and then stays, FlightGear's answer agreeing.
TEST(FlightgearLink, LeverAndSelectorAgreeWithFlightgear)
{
    set_property(LEFT_TANK, "true");
    set_property(RIGHT_TANK, "false");
    set_property(DME_SOURCE, "3");
    live_panel p;
    ASSERT_TRUE(p.until([&] { return p.frame_of("tankvalve", LEVER) == 1 && p.frame_of("rangereadout", SELECTOR) == 1; },
                        5000ms))
        << "lever at frame " << p.frame_of("tankvalve", LEVER) << ", selector at "
        << p.frame_of("rangereadout", SELECTOR) << p.all_news();
    for (int i = 0; i < 10; ++i)
        p.frame();
    EXPECT_EQ(p.frame_of("tankvalve", LEVER), 1u) << "it stays" << p.all_news();
    EXPECT_EQ(standin_writes(), "[]") << "FlightGear has its state already";
    EXPECT_NE(p.all_news().find("tankvalve brought to FlightGear's position (frame 1) with 1 click"), std::string::npos)
        << p.all_news();

    // FlightGear's pilot selects the right tank, then the DME's HOLD, which is no position of the selector.
    set_property(LEFT_TANK, "false");
    set_property(RIGHT_TANK, "true");
    set_property(DME_SOURCE, "2");
    EXPECT_TRUE(p.until([&] { return p.frame_of("tankvalve", LEVER) == 0; }, 5000ms)) << p.all_news();
    for (int i = 0; i < 10; ++i)
        p.frame();
    EXPECT_EQ(p.frame_of("rangereadout", SELECTOR), 1u) << "HOLD leaves the selector where it is";
    EXPECT_EQ(standin_writes(), "[]");

    // The lever clicked on the host's panel: written to FlightGear, and not clicked back meanwhile.
    const panel_gauge& lever = p.gauge("tankvalve");
    p.window.click(lever.line.x + 10, lever.line.y + 20);
    for (int i = 0; i < 30; ++i) {
        p.frame();
        ASSERT_EQ(p.frame_of("tankvalve", LEVER), 1u) << "frame " << i << " after the click" << p.all_news();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(standin_writes(), "[{\"path\": \"/consumables/fuel/tank/selected\", \"value\": true}, "
                                "{\"path\": \"/consumables/fuel/tank[1]/selected\", \"value\": false}]");
}

// A position the gauge cannot show (the lever has two frames) is tried with four clicks, then left and said so.
TEST(FlightgearLink, AGaugeThatCannotReachFlightgearsPositionIsLeftAfterFourClicks)
{
    const std::string map = test_support::test_work_dir() + "/both_tanks.map";
    std::ofstream(gauge_host::host_file_path(map))
        << "read 0x51 linear /instrumentation/heading-indicator/indicated-heading-deg 1 0\n"
        << "agree tankvalve 0x1100 2 " << LEFT_TANK << "=true " << RIGHT_TANK << "=true\n"
        // A gauge the panel does not have and an icon the gauge does not have are passed over.
        << "agree nosuchgauge 0x1100 1 " << LEFT_TANK << "=true\n"
        << "agree rangereadout 0x9999 1 " << LEFT_TANK << "=true\n";
    set_property(LEFT_TANK, "true");
    set_property(RIGHT_TANK, "true");
    live_panel p(map);
    const std::string said = "tankvalve cannot be brought to FlightGear's position (frame 2): it shows frame ";
    EXPECT_TRUE(p.until([&] { return p.all_news().find(said) != std::string::npos; }, 5000ms)) << p.all_news();
    for (int i = 0; i < 10; ++i)
        p.frame();
    int clicks = 0;
    for (const panel_event& e : p.window.take_events())
        clicks += p.window.gauges()[e.gauge].line.gauge == "tankvalve";
    EXPECT_EQ(clicks, 4) << p.all_news();
    EXPECT_EQ(standin_writes(), "[]");
}

// FlightGear holding what the gauges show already: no click and nothing said.
TEST(FlightgearLink, AGaugeAtFlightgearsPositionIsLeftAlone)
{
    set_property(LEFT_TANK, "false");
    set_property(RIGHT_TANK, "true");
    live_panel p;
    ASSERT_TRUE(p.until([&] { return p.source->live(); }, 5000ms));
    for (int i = 0; i < 20; ++i)
        p.frame();
    EXPECT_EQ(p.frame_of("tankvalve", LEVER), 0u);
    EXPECT_EQ(p.all_news().find("tankvalve brought"), std::string::npos) << p.all_news();
    for (const panel_event& e : p.window.take_events())
        EXPECT_NE(p.window.gauges()[e.gauge].line.gauge, "tankvalve") << p.all_news();
}

// A click in FlightGear's window (the add-on's property) on the HSI's course knob turns FlightGear's course
// through the module's own mouse callback and key event. A value found at connect is no click; one that cannot
// be read is refused.
TEST(FlightgearLink, ClicksInFlightgearsWindowReachTheGauges)
{
    constexpr const char* CLICKS = "/addons/by-id/user.gaugehost.Panel/addon-devel/click";
    set_property(CLICKS, "\"4 compasscard 0.1275 0.8190 left\"");  // made before the link came
    live_panel p;
    ASSERT_TRUE(p.until([&] { return p.source->status().size() > 0 && p.source->live(); }, 5000ms));
    for (int i = 0; i < 20; ++i) {
        p.frame();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(standin_writes(), "[]") << "an old click is not made again" << p.all_news();

    struct row {
        const char* click;
        const char* writes;  // what the stand-in has received since the start
        const char* heard;   // in the source's news
    };
    const char* const up = "[{\"path\": \"/instrumentation/nav/radials/selected-deg\", \"value\": 285.0}";
    const std::string up_down = std::string(up) + ", {\"path\": \"/instrumentation/nav/radials/selected-deg\", \"value\": 284.0}]";
    const row rows[] = {
        // The course knob's right half in the HSI's own picture (its gauge pixel 38, 237 of 302 x 290).
        {"5 compasscard 0.1275 0.8190 left", "", "click from FlightGear's window on compasscard"},
        // The same knob's left half, on the whole panel's picture (window pixel 57, 281 of 760 x 360).
        {"6 panel 0.0757 0.7819 left", "", "click from FlightGear's window on panel"},
        {"7 compasscard 0.1275 0.8190 middle", "", "refused a click from FlightGear's window: '7 compasscard"},
        {"8 nosuchgauge 0.5 0.5 left", "", "names no gauge of this panel: nosuchgauge"},
    };
    const std::string expected[] = {std::string(up) + "]", up_down, up_down, up_down};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        set_property(CLICKS, std::string("\"") + r.click + "\"");
        std::string writes;
        p.until([&] { return (writes = standin_writes()) == expected[i] && p.all_news().find(r.heard) != std::string::npos; },
                3000ms);
        EXPECT_EQ(writes, expected[i]) << r.click << p.all_news();
        EXPECT_NE(p.all_news().find(r.heard), std::string::npos) << r.click << p.all_news();
    }
}

// `gauge_host panel --flightgear`: one frame of the live state, its clicks written to FlightGear; without
// FlightGear it says so and exits 1.
// A click made in FlightGear's window while the link was lost is one made before the connection: not made.
TEST(FlightgearLink, AClickMadeWhileFlightgearWasAwayIsNotMade)
{
    constexpr const char* CLICKS = "/addons/by-id/user.gaugehost.Panel/addon-devel/click";
    set_property(CLICKS, "\"1 panel 0.5 0.5 left\"");
    live_panel p;
    ASSERT_TRUE(p.until([&] { return p.source->live(); }, 5000ms));
    order("mode", "{\"mode\": \"slow\", \"seconds\": 4}");
    ASSERT_TRUE(p.until([&] { return !p.source->live(); }, 6000ms)) << p.all_news();
    set_property(CLICKS, "\"2 compasscard 0.1275 0.8190 left\"");  // the course knob's right half
    ASSERT_TRUE(p.until([&] { return p.source->live(); }, 8000ms)) << p.all_news();
    for (int i = 0; i < 20; ++i) {
        p.frame();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(standin_writes(), "[]") << p.all_news();
}

// `gauge_host panel --flightgear` draws the lever at FlightGear's tank in its one picture: as the lever clicked once.
TEST(FlightgearLink, PanelCommandDrawsTheLeverAtFlightgearsTank)
{
    set_property(LEFT_TANK, "true");
    set_property(RIGHT_TANK, "false");
    const std::string dir = test_support::test_work_dir();
    const std::string panel = std::string(GAUGE_DIST_DIR) + "/panels/demo/panel.cfg";
    const std::string map = std::string(GAUGE_SOURCE_DIR) + "/" + fg::DEFAULT_MAPPING_FILE;
    std::vector<gauge_host::picture> drawn;
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{"--flightgear", standin().text(), "--map", map}, {"--click", "601,176"}, {}}) {
        std::vector<std::string> args = {"panel", panel, "--gauges", GAUGE_DIST_DIR, "-o", dir + "/lever.png"};
        args.insert(args.end(), more.begin(), more.end());
        const test_support::host_run run = test_support::run_host(args);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        drawn.push_back(gauge_host::read_png(dir + "/lever.png"));
    }
    const auto lever = [](const gauge_host::picture& p) {
        std::vector<std::uint8_t> out;
        for (int y = 175; y < 175 + 80; ++y)
            out.insert(out.end(), p.at(600, y), p.at(650, y));
        return out;
    };
    EXPECT_EQ(lever(drawn[0]), lever(drawn[1])) << "the lever is not at the left tank";
    EXPECT_NE(lever(drawn[1]), lever(drawn[2]));
}

// `gauge_host panel --flightgear` after its clicks runs one frame by default, as --frames 1: a position the lever
// cannot show is clicked for once a frame, each click a key event the command prints.
TEST(FlightgearLink, PanelCommandRunsOneFrameByDefault)
{
    const std::string dir = test_support::test_work_dir();
    const std::string map = dir + "/both_tanks.map";
    std::ofstream(gauge_host::host_file_path(map))
        << "read 0x51 linear /instrumentation/heading-indicator/indicated-heading-deg 1 0\n"
        << "agree tankvalve 0x1100 2 " << LEFT_TANK << "=true " << RIGHT_TANK << "=true\n";
    set_property(LEFT_TANK, "true");
    set_property(RIGHT_TANK, "true");
    std::vector<std::size_t> clicks;
    for (const std::vector<std::string>& frames : {std::vector<std::string>{}, {"--frames", "1"}, {"--frames", "2"}}) {
        std::vector<std::string> args = {"panel", std::string(GAUGE_DIST_DIR) + "/panels/demo/panel.cfg", "--gauges",
                                         GAUGE_DIST_DIR, "--flightgear", standin().text(), "--map", map, "-o",
                                         dir + "/panel.png"};
        args.insert(args.end(), frames.begin(), frames.end());
        const test_support::host_run run = test_support::run_host(args);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        std::size_t n = 0;
        for (std::size_t at = run.out.find("tankvalve: key event "); at != std::string::npos;
             at = run.out.find("tankvalve: key event ", at + 1))
            ++n;
        clicks.push_back(n);
    }
    EXPECT_EQ(clicks, (std::vector<std::size_t>{1, 1, 2}));
}

TEST(FlightgearLink, PanelCommandDrawsTheLiveStateAndWritesItsClicks)
{
    struct row {
        const char* what;
        bool paused;
        int exit_code;
        const char* heard;          // in the command's output
        const char* writes;         // what the stand-in received
    };
    const row rows[] = {
        {"live, course knob clicked", false, 0, "written to FlightGear: /instrumentation/nav/radials/selected-deg = 285.0",
         "[{\"path\": \"/instrumentation/nav/radials/selected-deg\", \"value\": 285.0}]"},
        {"FlightGear away", true, 1, "not answering at", "[]"},
    };
    const std::string panel = std::string(GAUGE_DIST_DIR) + "/panels/demo/panel.cfg";
    const std::string map = tested_map_file();
    for (const row& r : rows) {
        // Away for longer than the command can take to start on a loaded machine: it is refused, not late.
        if (r.paused)
            order("pause", "{\"seconds\": 30}");
        const test_support::host_run run = test_support::run_host(
            {"panel", panel, "--gauges", GAUGE_DIST_DIR, "--flightgear", standin().text(), "--map", map, "--click",
             "78,283", "-o", "flightgear_panel.png"});
        EXPECT_EQ(run.exit_code, r.exit_code) << r.what << "\n" << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(r.heard), std::string::npos) << r.what << "\n" << run.out << run.err;
        const std::size_t status = run.out.find("flightgear: ");
        EXPECT_NE(status, std::string::npos) << r.what << ": the link's state is not printed\n" << run.out;
        EXPECT_EQ(status, run.out.rfind("flightgear: ")) << r.what << ": the link's state is printed when it changes\n"
                                                        << run.out;
        EXPECT_EQ(run.err.find("given up"), std::string::npos) << r.what << "\n" << run.err;
        if (!r.paused) {
            EXPECT_EQ(http_request(standin(), "GET", "/_standin/writes", "", 3000ms).second, r.writes) << r.what;
        }
    }
}

// `gauge_host flightgear check`: the link's state and every token's value, the events' writes, and exit status 1
// while any property has not answered.
TEST(FlightgearCommand, CheckPrintsTheStateAndEveryToken)
{
    const std::string map = tested_map_file();
    const std::string partial = test_support::test_work_dir() + "/partial.map";
    std::ofstream(gauge_host::host_file_path(partial)) << "read 0x1F linear " << DISTANCE_PATH << " 1 0\n"
                                                       << "read 0x51 linear /no/such/property 1 0\n";
    const std::string at = standin().text();
    struct row {
        const char* what;
        std::vector<std::string> args;  // after flightgear check --flightgear STANDIN
        bool paused;
        int exit_code;
        std::vector<std::string> out;  // lines of the output
        std::vector<std::string> err;
    };
    const row rows[] = {
        {"live, with a course click and an event the map leaves out",
         {"--map", map, "--event", "0x1007F", "--event", "0x1234"}, false, 0,
         {"flightgear: live at " + at + " (subscribed)",
          "0x356  = 285            /instrumentation/nav[0]/radials/selected-deg",
          "0x6B   = (no value)     /autopilot/settings/heading-bug-deg",
          "0x1F   = 7.776128       /instrumentation/dme/indicated-distance-nm",
          "0x14C  = 16383          /gear/gear[0]/position-norm"},
         {"flightgear: event 0x1234 has no line in " + map,
          "flightgear: wrote /instrumentation/nav/radials/selected-deg = 285.0"}},
        {"a property FlightGear does not have", {"--map", partial, "--wait", "0.5"}, false, 1,
         {"flightgear: live at " + at + " (subscribed)",
          "0x1F   = 7.776128       /instrumentation/dme/indicated-distance-nm",
          "0x51   = (no value)     /no/such/property"},
         {}},
        {"FlightGear away", {"--map", map, "--wait", "0.5"}, true, 1, {"flightgear: not answering at " + at + ": "}, {}},
    };
    for (const row& r : rows) {
        if (r.paused)
            order("pause", "{\"seconds\": 30}");
        std::vector<std::string> args = {"flightgear", "check", "--flightgear", at};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const test_support::host_run run = test_support::run_host(args);
        EXPECT_EQ(run.exit_code, r.exit_code) << r.what << "\n" << run.out << run.err;
        for (const std::string& line : r.out)
            EXPECT_NE(run.out.find(line), std::string::npos) << r.what << ": " << line << " not in\n" << run.out;
        for (const std::string& line : r.err)
            EXPECT_NE(run.err.find(line), std::string::npos) << r.what << ": " << line << " not in\n" << run.err;
    }
}

// `gauge_host flightgear record`: the tokens S seconds long, HZ rows a second, in the panel recording form (which the
// panel's reader takes back), flags, gates and gear as step columns, empty cells while FlightGear is lost, and no
// column for a property that holds no value (the heading bug, as captured).
TEST(FlightgearCommand, RecordWritesThePanelRecordingFormWithGapsWhileLost)
{
    const std::string map = tested_map_file();
    const std::string csv = test_support::test_work_dir() + "/flight.csv";
    // FlightGear goes away a second into the recording and comes back 1.5 s later.
    order("pause", "{\"seconds\": 1.5, \"after_listening\": 1.0}");
    const test_support::host_run run = test_support::run_host(
        {"flightgear", "record", "--flightgear", standin().text(), "--map", map, "--seconds", "5", "--rate", "4", "-o", csv});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("flightgear: 21 rows of 17 tokens into " + csv), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("flightgear: 0x6B has no value from FlightGear (/autopilot/settings/heading-bug-deg); the "
                           "recording leaves it out"),
              std::string::npos) << run.err;
    const std::string text = test_support::read_text(csv);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 23u) << text;
    EXPECT_EQ(lines[0].rfind("# Recorded from FlightGear at " + standin().text(), 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "time,0x51,0x356,0x28,0x29,0x355:step,0x2C:step,0x31:step,0x6A:step,0x305:step,0x1F,0x20,"
                        "0x176,0x23,0x24,0x14C:step,0x14D:step,0x14E:step");
    const std::string live_row = ",315.0226,284,127,-2.644648,1,1,1,1,1,7.776128,80.17477,5.802577,7.776128,80.17477,"
                                 "16383,16383,16383";
    const std::string lost_row = ",,,,,,,,,,,,,,,,,";
    EXPECT_EQ(lines[2], "0.00" + live_row);
    EXPECT_EQ(lines[22], "5.00" + live_row);
    int lost = 0;
    for (int row = 0; row <= 20; ++row) {
        char time[16];
        std::snprintf(time, sizeof time, "%.2f", row * 0.25);
        const std::string& line = lines[2 + row];
        EXPECT_TRUE(line == time + live_row || line == time + lost_row) << line;
        lost += line == time + lost_row;
    }
    EXPECT_GE(lost, 3) << "no row while FlightGear was away:\n" << text;
    const gauge_host::recording back = gauge_host::parse_recording(text, csv);
    EXPECT_EQ(back.end - back.start, 5.0);
    EXPECT_EQ(back.columns.size(), 17u);
}

struct command_case {
    const char* name;
    std::vector<std::string> args;  // after "flightgear"
    int exit_code;
    const char* message;  // in the first line of stderr, or for exit 0 in the output
    bool usage;           // the usage follows the message
};

void PrintTo(const command_case& c, std::ostream* out)
{
    *out << c.name;
}

const std::string NO_MAP = "/nowhere/fg.map";

const command_case COMMAND_CASES[] = {
    {"Help", {"--help"}, 0, "usage: gauge_host flightgear check", false},
    {"ShortHelp", {"-h"}, 0, "usage: gauge_host flightgear check", false},
    {"NoVerb", {}, 2, "gauge_host flightgear: give check or record", true},
    {"UnknownVerb", {"fly"}, 2, "unknown flightgear command 'fly': give check or record", true},
    {"CheckTakesNoSeconds", {"check", "--seconds", "5"}, 2, "unknown option '--seconds' for flightgear check", true},
    {"CheckTakesNoRate", {"check", "--rate", "5"}, 2, "unknown option '--rate' for flightgear check", true},
    {"CheckWritesNoFile", {"check", "-o", "x.csv"}, 2, "unknown option '-o' for flightgear check", true},
    {"RecordTakesNoEvents", {"record", "--event", "1", "-o", "x.csv"}, 2, "unknown option '--event' for flightgear record", true},
    {"RecordWithoutFile", {"record"}, 2, "record needs -o FILE.csv", true},
    {"OptionWithoutValue", {"check", "--wait"}, 2, "--wait needs a value", true},
    {"WaitNotANumber", {"check", "--wait", "soon"}, 2, "bad wait 'soon': give a number from 0.000000 to 600.000000", true},
    {"WaitOverTheLongest", {"check", "--wait", "600.5"}, 2, "bad wait '600.5'", true},
    {"WaitNegative", {"check", "--wait", "-1"}, 2, "bad wait '-1'", true},
    {"BadEvent", {"check", "--event", "0xZZ"}, 2, "bad event '0xZZ': give it in hex (0x1007F) or decimal (65663)", true},
    {"LengthOverADay", {"record", "--seconds", "86400.5", "-o", "x.csv"}, 2, "bad length '86400.5'", true},
    {"RateZero", {"record", "--rate", "0", "-o", "x.csv"}, 2, "bad rate '0'", true},
    {"RateOverTheHighest", {"record", "--rate", "100.5", "-o", "x.csv"}, 2, "bad rate '100.5'", true},
    // Each limit taken passes on to the next check, the mapping file's, a fault of a file rather than of a usage.
    {"WaitsTaken", {"check", "--wait", "0", "--wait", "600", "--map", NO_MAP}, 2, "no mapping file '/nowhere/fg.map'", false},
    {"LengthsAndRatesTaken",
     {"record", "--seconds", "0", "--seconds", "86400", "--rate", "0.01", "--rate", "100", "--map", NO_MAP, "-o", "x.csv"}, 2,
     "no mapping file '/nowhere/fg.map'", false},
    {"BadAddress", {"check", "--flightgear", "fg box:5480", "--map", GAUGE_SOURCE_DIR "/panels/flightgear.map"}, 2,
     "'fg box' is not a host name or an IPv4 address", false},
};

class FlightgearCommandErrors : public ::testing::TestWithParam<command_case> {};

TEST_P(FlightgearCommandErrors, ExitWithTheirCodeAndSayWhy)
{
    const command_case& c = GetParam();
    std::vector<std::string> args = {"flightgear"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test_support::host_run run = test_support::run_host(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    if (c.exit_code == 0) {
        EXPECT_EQ(run.out.rfind(c.message, 0), 0u) << run.out;
        return;
    }
    const std::string first = run.err.substr(0, run.err.find_first_of("\r\n"));
    EXPECT_NE(first.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("usage: gauge_host flightgear") != std::string::npos, c.usage) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Flightgear, FlightgearCommandErrors, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Each hostile way of answering in turn: the value a gauge had stays, the gauge runs on within its record (the
// host checks every text buffer's guard band), the link says what it refused or lost, and values flow again once
// the answers are sound.
TEST(FlightgearLink, HostileAnswersNeverReachTheGauges)
{
    struct row {
        const char* mode;
        std::string heard;
    };
    const row rows[] = {
        {"huge", "is out of range"},                // 1e308
        {"overflow", "refused an answer"},          // 1e999
        {"wrong-type", "where a number belongs"},   // text for a distance
        {"truncated", "not JSON"},
        {"garbage", "not JSON: '???<html> ~}"},  // shown in printable characters only
        {"no-path", "no property path in '{\"name\":"},
        {"path-not-text", "no property path in '{\"name\":"},
        {"not-an-object", "no property path in '[{\"path\":"},
        {"oversized", "FlightGear lost"},           // a megabyte for one property
        {"binary", "FlightGear lost"},
        {"slow", "FlightGear lost at " + standin().text() + ": no answer within 800 ms"},  // the time limit
    };
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    panel p;
    double good = 3.0;
    for (const row& r : rows) {
        good += 1.0;
        order("mode", "{\"mode\": \"normal\"}");
        set_property(DISTANCE_PATH, std::to_string(good));
        watcher w(link);
        ASSERT_TRUE(w.until([&](const fg::link_snapshot& s) { return has_value(s, DISTANCE, good); }, 8000ms))
            << r.mode << ": sound answers do not come before it" << w.all();
        order("mode", std::string("{\"mode\": \"") + r.mode + "\", \"seconds\": 2}");
        set_property(DISTANCE_PATH, "77.0");
        EXPECT_TRUE(w.until([&](const fg::link_snapshot&) { return w.heard(r.heard); }, 4000ms))
            << r.mode << ": expected to hear '" << r.heard << "'" << w.all();
        const fg::link_snapshot s = link.take();
        EXPECT_TRUE(has_value(s, DISTANCE, good)) << r.mode << ": the last good distance stays";
        p.apply(s);
        EXPECT_NO_THROW(p.frame()) << r.mode;
        char shown[16];
        std::snprintf(shown, sizeof shown, "%5.1f", good);
        EXPECT_EQ(text_of(p.dme_gauge, DME1_DISTANCE), shown) << r.mode;
    }
    order("mode", "{\"mode\": \"normal\"}");
    set_property(DISTANCE_PATH, "2.5");
    watcher w(link);
    EXPECT_TRUE(w.until([](const fg::link_snapshot& s) { return has_value(s, DISTANCE, 2.5); }, 8000ms)) << w.all();
}

// The limits of what is taken: a value up to 1e9 in size and an answer up to 64 KiB (a longer one ends the
// connection); a text refused is shown in its first 60 characters.
TEST(FlightgearLink, AnswersAreTakenUpToTheirLimits)
{
    fg::link link(shipped_mapping(), standin(), QUICK);
    ASSERT_TRUE(link.wait_complete(5000ms));
    watcher w(link);
    const struct {
        const char* mode;
        int bytes;
        const char* value;
        double taken;  // the distance after it
        const char* heard;
    } rows[] = {
        {"normal", 0, "1e9", 1e9, nullptr},
        {"normal", 0, "-1e9", -1e9, nullptr},
        {"normal", 0, "1000000001", -1e9, "value 1000000001 is out of range"},
        {"oversized", 64 * 1024, "3.5", 3.5, nullptr},
        {"oversized", 64 * 1024 + 1, "4.5", 3.5, "FlightGear lost"},
    };
    for (const auto& r : rows) {
        order("mode", "{\"mode\": \"" + std::string(r.mode) + "\", \"bytes\": " + std::to_string(r.bytes) + "}");
        set_property(DISTANCE_PATH, r.value);
        if (r.heard) {
            EXPECT_TRUE(w.until([&](const fg::link_snapshot&) { return w.heard(r.heard); }, 4000ms))
                << r.value << ": expected to hear '" << r.heard << "'" << w.all();
            EXPECT_TRUE(has_value(link.take(), DISTANCE, r.taken)) << r.value;
        } else {
            EXPECT_TRUE(w.until([&](const fg::link_snapshot& s) { return has_value(s, DISTANCE, r.taken); }, 4000ms))
                << r.mode << " " << r.bytes << " " << r.value << w.all();
            EXPECT_FALSE(w.heard("lost")) << w.all();
        }
    }
    // What a refused text shows: its first 60 characters, then "..." when there is more. (An answer of the length
    // before may still come: the one of this length is waited for.)
    for (const int bytes : {60, 61}) {
        order("mode", "{\"mode\": \"garbage\", \"bytes\": " + std::to_string(bytes) + "}");
        set_property(DISTANCE_PATH, "5.5");
        const auto shown_as_it_should = [&](const fg::link_snapshot&) {
            for (const std::string& m : w.messages) {
                const std::size_t start = m.find("not JSON: '???<html> ~}");
                if (start == std::string::npos)
                    continue;
                const std::string shown = m.substr(start + 11, m.rfind('\'') - start - 11);
                if (bytes == 60 ? shown.size() == 60 && !shown.ends_with("...")
                                : shown.size() == 63 && shown.ends_with("..."))
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(w.until(shown_as_it_should, 4000ms)) << bytes << " bytes:" << w.all();
    }
}

// Messages wait for a take up to 200 (a paused workbench takes none); the writes are all answered.
TEST(FlightgearLink, MessagesWaitingForATakeAreKeptTo200)
{
    // Refusals are no values: on a loaded machine the 250 would outlast QUICK's time limit and the link go lost.
    fg::link_options patient = QUICK;
    patient.timeout = 5000ms;
    fg::link link(shipped_mapping(), standin(), patient);
    ASSERT_TRUE(link.wait_complete(5000ms));
    link.take();
    order("mode", "{\"mode\": \"huge\"}");
    order("set", std::string("{\"path\": \"") + DISTANCE_PATH + "\", \"value\": 6.5, \"repeat\": 250}");
    std::this_thread::sleep_for(1500ms);
    const fg::link_snapshot s = link.take();
    EXPECT_EQ(s.messages.size(), 200u);
    for (const std::string& m : s.messages)
        EXPECT_NE(m.find("is out of range"), std::string::npos) << m;
}

}  // namespace

// One rule for key events in every command: an event the FlightGear mapping names goes to FlightGear alone, every
// other one to the answers table. The same two clicks (the HSI's course knob, which the map below names, and the
// fuel lever, which it leaves out) through `gauge_host panel` and through the workbench's session give the same
// answers and the same writes.
TEST(FlightgearLink, PanelAndServeSendTheSameClicksTheSameWay)
{
    const std::string dir = test_support::test_work_dir();
    const std::string map = dir + "/course_only.map";
    {
        std::ofstream out(map);
        out << "read 0x356 linear /instrumentation/nav[0]/radials/selected-deg 1 0\n"
               "event 0x1007E add /instrumentation/nav[0]/radials/selected-deg -1 wrap 0 360\n"
               "event 0x1007F add /instrumentation/nav[0]/radials/selected-deg +1 wrap 0 360\n";
    }
    const std::string panel = std::string(GAUGE_DIST_DIR) + "/panels/demo/panel.cfg";
    const std::string answers = std::string(GAUGE_SOURCE_DIR) + "/panels/answers.txt";
    const std::pair<int, int> clicks[] = {{78, 283}, {612, 195}};  // course knob, right; fuel lever
    const auto writes = [] { return http_request(standin(), "GET", "/_standin/writes", "", 3000ms).second; };

    set_property(COURSE_PATH, "284");
    std::vector<std::string> args{"panel", panel, "--gauges", GAUGE_DIST_DIR, "--answers", answers,
                                  "--flightgear", standin().text(), "--map", map, "-o", dir + "/panel.png"};
    for (const auto& [x, y] : clicks)
        args.insert(args.end(), {"--click", std::to_string(x) + "," + std::to_string(y)});
    const test_support::host_run run = test_support::run_host(args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> from_panel;
    for (std::size_t at = run.out.find(": key event "); at != std::string::npos; at = run.out.find(": key event ", at + 1)) {
        const std::size_t answer = run.out.find(": ", at + 2) + 2;
        from_panel.push_back(run.out.substr(answer, run.out.find_first_of("\r\n", answer) - answer));
    }
    const std::string panel_writes = writes();

    set_property(COURSE_PATH, "284");
    std::vector<std::string> from_serve;
    {
        workbench::session live({.panel_file = panel, .gauges_dir = GAUGE_DIST_DIR, .answers_file = answers});
        live.add_source(fg::make_flightgear_source(standin().text(), map, 5000ms));
        live.tick(0.0);
        // The page's FlightGear badge: linked, the values live.
        workbench::json badge;
        for (const workbench::json& b : live.take_broadcasts())
            if (b["type"] == "sources")
                for (const workbench::json& source : b["sources"])
                    if (source["name"] == "flightgear")
                        badge = source["status"];
        EXPECT_EQ(badge["linked"], true) << badge;
        EXPECT_EQ(badge["stale"], false) << badge;
        EXPECT_EQ(badge["text"], "live at " + standin().text() + " (subscribed)") << badge;
        for (const auto& [x, y] : clicks) {
            std::vector<workbench::json> reply;
            live.handle(workbench::json{{"type", "click"}, {"x", x}, {"y", y}}.dump(), reply);
        }
        for (const workbench::json& b : live.take_broadcasts())
            if (b["type"] == "log")
                for (const workbench::json& entry : b["entries"])
                    if (entry["kind"] == "event")
                        from_serve.push_back(entry["answer"]);
    }
    const std::string all_writes = writes();

    ASSERT_EQ(from_panel.size(), 2u) << run.out;
    EXPECT_NE(from_panel[0].find("written to FlightGear: /instrumentation/nav/radials/selected-deg = 285"),
              std::string::npos) << from_panel[0];
    EXPECT_EQ(from_panel[0].find("0x356 ="), std::string::npos) << "the answers table answered too: " << from_panel[0];
    EXPECT_EQ(from_panel[1].find("FlightGear"), std::string::npos) << from_panel[1];
    EXPECT_NE(from_panel[1].find("fuel"), std::string::npos) << from_panel[1];
    EXPECT_EQ(from_serve, from_panel);
    EXPECT_EQ(all_writes.substr(0, panel_writes.size() - 1) + ", " + panel_writes.substr(1), all_writes);
}
