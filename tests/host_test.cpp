// The host's own checks fire on modules that break the panel system's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

using namespace gauge_host;

namespace {

std::string probe(const std::string& variant)
{
    return test_support::fixture("probe_" + variant + ".gau");
}

// Runs what, and returns the name of the host check that failed, or "" when none did.
template <typename F>
std::string failed_check(F&& what)
{
    try {
        what();
    } catch (const host_failure& failure) {
        return failure.check;
    }
    return "";
}

// The trivial probe, and one that says something through the system's debug channel (an exception that only
// informs), pass every check.
TEST(Host, ProbesThatBreakNoRulePassEveryCheck)
{
    for (const char* variant : {"trivial", "debug_string"}) {
        SCOPED_TRACE(variant);
        simulator::current().clear_logs();
        module m(probe(variant));
        instance gauge(m);
        for (int i = 0; i < 8; ++i)
            gauge.frame();
        EXPECT_EQ(gauge.click(3, 3), 1);
        EXPECT_FALSE(gauge.stopped());
        ASSERT_EQ(gauge.elements().size(), 3u);
        EXPECT_EQ(gauge[2].text, "probe");
        EXPECT_EQ(simulator::current().key_events(), (std::vector<key_event>{{0x10001, 0}}));
    }
}

// The host's failure as it says it ("check: what is wrong"), or "" when every check held.
template <typename F>
std::string failure_message(F&& what)
{
    try {
        what();
    } catch (const host_failure& failure) {
        return failure.what();
    }
    return "";
}

// One probe a rule: loaded, installed and run for two frames, it must fail the check that the rule is, saying what
// it broke. The message is given as the part before and after the record's address, which changes from build to
// build.
TEST(Host, ModulesThatBreakARuleFailTheCheckThatNamesIt)
{
    namespace e = offsets::element;
    struct fault {
        const char* variant;
        std::string message;
        std::string ending;
    };
    const fault faults[] = {
        // the checked call's stack pointer: arguments left on it, or more taken off than were pushed
        {"wrong_convention",    "calling convention: icon callback left the stack pointer -4 bytes off (4 bytes of arguments)", ""},
        {"stack_overpop",       "calling convention: icon callback left the stack pointer 4 bytes off (4 bytes of arguments)", ""},
        // the guard band after a text buffer, from the string's callback or later from any other call; its NUL
        {"text_overrun",        "text overrun: a string element's text ran 37 or more bytes past its 64-byte buffer", ""},
        {"text_one_past",       "text overrun: a string element's text ran 1 or more bytes past its 64-byte buffer", ""},
        {"text_late",           "text overrun: a string element's text ran 1 or more bytes past its 64-byte buffer", ""},
        {"text_unterminated",   "text buffer: the text of a string element is not NUL-terminated in its buffer", ""},
        // what a callback may change in its record, and where it may lie
        {"record_write",        "element record: icon callback of element 0x200 wrote byte +" + std::to_string(e::POSITION_X) + " of its record", ""},
        {"flags_write",         "image flags: icon callback of element 0x200 changed image_flags from 0x83 to 0x81", ""},
        {"callback_outside",    "element chain: icon callback lies outside the module", ""},
        // what a service is handed: a record of the module, the gauge's root, the module's resource handle
        {"foreign_var",         "lookup_var: MODULE_VAR 0x",                            " is not a record of the module"},
        {"list_not_root",       "element_list_update: root element 0x",                 " is not the gauge's root"},
        {"list_foreign_handle", "element_list_install: resource handle 0x0 is not the module's", ""},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.variant);
        const std::string message = failure_message([&] {
            module m(probe(f.variant));
            instance gauge(m);
            gauge.frame();
            gauge.frame();
        });
        if (f.ending.empty()) {
            EXPECT_EQ(message, f.message);
        } else {
            EXPECT_EQ(message.rfind(f.message, 0), 0u) << message;
            EXPECT_TRUE(message.size() > f.message.size() + f.ending.size() &&
                        message.ends_with(f.ending)) << message;
        }
    }
}

// The host enters the module at each of the four alignments a 4-byte promise allows, one call after another, so a
// module that trusts a 16-byte aligned stack faults within four calls instead of only on another host.
TEST(Host, CallsEnterAtEveryStackAlignmentSoAModuleTrustingMoreFaults)
{
    simulator sim;
    module m(probe("aligned_stack"));
    instance gauge(m);
    gauge.frame();
    constexpr int CLICKS = 8;
    for (int i = 0; i < CLICKS; ++i)
        gauge.click(3, 3);
    const std::vector<key_event>& events = sim.key_events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(CLICKS));
    for (int first = 0; first + 4 <= CLICKS; ++first) {
        std::set<std::uint32_t> alignments;
        for (int i = first; i < first + 4; ++i)
            alignments.insert(events[i].value);
        EXPECT_EQ(alignments, (std::set<std::uint32_t>{0, 4, 8, 12})) << "calls " << first << " to " << first + 3;
    }

    std::string message;
    for (int i = 0; i < 4 && message.empty(); ++i)
        message = failure_message([&] { gauge.click(3, 3, MOUSE_RIGHTSINGLE); });
    EXPECT_EQ(message.rfind("fault: gauge \"probe\": mouse_function faulted: access violation", 0), 0u) << message;
}

TEST(Host, AnElementNamingAMissingBitmapFailsAtInstall)
{
    module m(probe("missing_bitmap"));
    std::string message;
    try {
        instance gauge(m);
    } catch (const host_failure& failure) {
        message = failure.what();
    }
    EXPECT_EQ(message.rfind("missing bitmap", 0), 0u) << message;
    EXPECT_NE(message.find("0x300"), std::string::npos) << message;
}

TEST(Host, FilesThatAreNotGaugeModulesFailToLoad)
{
    EXPECT_EQ(failed_check([] { module m(std::string(GAUGE_SOURCE_DIR) + "/README.md"); }), "load");
    EXPECT_EQ(failed_check([] { module m(test_support::fixture("no_such_file.gau")); }), "load");
    EXPECT_EQ(failed_check([] { module m(test_support::fixture("GaugeSound.dll")); }), "exports");
}

TEST(Host, ChecksHoldAfterAFailureSoTheModuleCanStillBeServed)
{
    module m(probe("wrong_convention"));
    instance gauge(m);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(failed_check([&] { gauge.update(); }), "calling convention");
    EXPECT_EQ(gauge.click(1, 1), 1);
}

// "tests/fixtures/probe/probe.cpp:N", N the line of the probe's source that holds the text.
std::string probe_source_line(const std::string& text)
{
    std::istringstream lines(test_support::read_text(std::string(GAUGE_SOURCE_DIR) + "/tests/fixtures/probe/probe.cpp"));
    int number = 0;
    for (std::string line; std::getline(lines, line);)
        if (++number, line.find(text) != std::string::npos)
            return "tests/fixtures/probe/probe.cpp:" + std::to_string(number);
    return "no line of probe.cpp holds " + text;
}

// A gauge that faults inside one of its callbacks is stopped, named with the callback, the address and, from the
// line map beside the module, the source line; the host and the other gauges run on. Each fault twice, so that whatever it used up (the stack's guard) is back.
TEST(Host, AGaugeThatFaultsIsStoppedAndTheHostRunsOn)
{
    struct fault_case {
        const char* variant;
        const char* fault;
        std::string source;  // the line map's name for the faulting instruction
    };
    const fault_case cases[] = {
        {"fault_access", "mouse_function faulted: access violation writing 0x10 at ",
         probe_source_line("*nowhere = 1;") + " (probe_click)"},
        {"fault_stack", "mouse_function faulted: stack overflow at ", "__chkstk_ms"},  // the stack probe
        {"fault_illegal", "mouse_function faulted: illegal instruction at ",
         probe_source_line("__builtin_trap();") + " (probe_click)"},
        {"fault_read", "mouse_function faulted: access violation reading 0x10 at ",
         probe_source_line("trigger_key_event(PROBE_EVENT, *nowhere);") + " (probe_click)"},
        {"fault_privileged", "mouse_function faulted: privileged instruction at ",
         probe_source_line("asm volatile(\"hlt\");") + " (probe_click)"},
        {"fault_divide", "mouse_function faulted: integer division by zero at ",
         probe_source_line("100 / probe_divisor") + " (probe_click)"},
        {"fault_overflow", "mouse_function faulted: integer overflow at ",
         probe_source_line("\\tinto") + " (probe_click)"},
        {"fault_bounds", "mouse_function faulted: array bounds exceeded at ",
         probe_source_line("boundl") + " (probe_click)"},
    };
    module healthy_module(probe("trivial"));
    instance healthy(healthy_module);
    for (int round = 0; round < 2; ++round) {
        for (const fault_case& c : cases) {
            SCOPED_TRACE(std::string(c.variant) + ", round " + std::to_string(round + 1));
            module m(probe(c.variant));
            instance gauge(m);
            gauge.frame();
            std::string check;
            std::string message;
            try {
                gauge.click(3, 3);
            } catch (const host_failure& failure) {
                check = failure.check;
                message = failure.what();
            }
            EXPECT_EQ(check, "fault");
            EXPECT_EQ(message.rfind(std::string("fault: gauge \"probe\": ") + c.fault, 0), 0u) << message;
            EXPECT_NE(message.find("(probe_" + std::string(c.variant) + ".gau+0x"), std::string::npos) << message;
            EXPECT_NE(message.find(") in " + c.source), std::string::npos) << message;
            EXPECT_TRUE(gauge.stopped());
            EXPECT_EQ(failed_check([&] { gauge.frame(); }), "stopped");
            healthy.frame();
            EXPECT_EQ(healthy.click(3, 3), 1);
        }
    }
}

// A simulator opened by a test serves the instances made while it is open and takes its state with it; the answer
// set on it runs on every key event; it logs the service calls only when asked.
TEST(Host, ASimulatorServesWhileOpenAnswersKeyEventsAndLogsCallsWhenAsked)
{
    constexpr std::uint32_t TOKEN = 0x305;
    simulator& outer = simulator::current();
    outer.set_variable(TOKEN, 7.0);
    {
        simulator sim;
        EXPECT_EQ(&simulator::current(), &sim);
        EXPECT_EQ(sim.variable(TOKEN), 0.0);
        sim.answer_key_events([](simulator& s, const key_event& e) { s.set_variable(TOKEN, e.id); });
        module m(probe("trivial"));
        instance gauge(m);
        EXPECT_EQ(&gauge.runs_on(), &sim);
        gauge.frame();
        EXPECT_EQ(gauge.click(3, 3), 1);
        EXPECT_EQ(sim.key_events(), (std::vector<key_event>{{0x10001, 0}}));
        EXPECT_EQ(sim.variable(TOKEN), 0x10001);

        module hsi(test_support::dist_module("compasscard"));
        instance unlogged(hsi);
        unlogged.frame();
        EXPECT_TRUE(sim.service_calls().empty()) << sim.service_calls().front().service;
        sim.log_service_calls(true);
        unlogged.frame();
        EXPECT_FALSE(sim.service_calls().empty());
    }
    EXPECT_EQ(&simulator::current(), &outer);
    EXPECT_EQ(outer.variable(TOKEN), 7.0);
    outer.clear_variables();

    // An instance made for a simulator that is not the current one is served by its own.
    simulator own;
    simulator current;
    module m(probe("trivial"));
    instance gauge(m, own);
    gauge.frame();
    EXPECT_EQ(gauge.click(3, 3), 1);
    EXPECT_EQ(own.key_events(), (std::vector<key_event>{{0x10001, 0}}));
    EXPECT_TRUE(current.key_events().empty());
}

// The element accessors answer what the picture shows, read here by the records' documented offsets.
TEST(Host, ElementAccessorsAnswerWhatIsDrawn)
{
    namespace l = layout;
    simulator sim;
    module m(probe("trivial"));
    instance gauge(m);
    gauge.frame();
    EXPECT_EQ(gauge[1].icon_frame(), 0u);
    EXPECT_EQ(gauge[2].string_text(), "probe");
    EXPECT_EQ(gauge[2].text_box(), (gauge_box{0, 8, 16, 8}));

    module hsi(test_support::dist_module("compasscard"));
    sim.set_variable(0x356, 75.0);  // course
    sim.set_variable(0x51, 30.0);   // heading
    sim.set_variable(0x29, -40.0);  // glideslope
    instance card(hsi);
    card.frame();
    int needles = 0;
    for (const element& e : card.elements()) {
        SCOPED_TRACE(hex(e.resource_id));
        if (e.type == ELEMENT_TYPE_SLIDER) {
            EXPECT_EQ(e.slider_shift().y, e.value[1] * peek<double>(e.record, l::slider::SCALE_Y));
        } else if (e.type == ELEMENT_TYPE_NEEDLE) {
            ++needles;
            // Two entries: the direction of each from the needle's position, the second clockwise after the first.
            const std::byte* table = address(peek<std::uint32_t>(e.record, l::needle::NONLINEARITY_TABLE));
            ASSERT_EQ(peek<std::int32_t>(e.record, l::needle::NONLINEARITY_COUNT), 2);
            double degrees[2];
            double values[2];
            for (int i = 0; i < 2; ++i) {
                const std::byte* entry = table + i * l::nonlinearity::SIZE;
                const double dx = peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::X) - e.x();
                const double dy = peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::Y) - e.y();
                degrees[i] = std::atan2(dx, -dy) * 180.0 / std::numbers::pi;
                values[i] = peek<double>(entry, l::nonlinearity::VALUE);
            }
            if (degrees[1] <= degrees[0])
                degrees[1] += 360.0;
            const double t = std::clamp((e.value[0] - values[0]) / (values[1] - values[0]), 0.0, 1.0);
            // Reported from 0 up to 360, whatever side of 12 o'clock the table starts.
            double expected = std::fmod(degrees[0] + t * (degrees[1] - degrees[0]), 360.0);
            expected += expected < 0.0 ? 360.0 : 0.0;
            ASSERT_TRUE(e.needle_angle().has_value());
            EXPECT_NEAR(*e.needle_angle(), expected, 1e-9);
            EXPECT_GE(*e.needle_angle(), 0.0);
            EXPECT_LT(*e.needle_angle(), 360.0);
        } else if (e.type == ELEMENT_TYPE_SPRITE) {
            EXPECT_EQ(e.sprite_rotation(), e.value[2] * peek<double>(e.record, l::sprite::SCALE_ROTATION));
        }
    }
    EXPECT_EQ(needles, 4);
}

}  // namespace
