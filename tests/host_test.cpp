// The host's own checks fire on modules that break the panel system's rules.
#include <gtest/gtest.h>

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

TEST(Host, TheTrivialProbePassesEveryCheck)
{
    simulator::current().clear_logs();
    module m(probe("trivial"));
    instance gauge(m);
    for (int i = 0; i < 8; ++i)
        gauge.frame();
    EXPECT_EQ(gauge.click(3, 3), 1);
    ASSERT_EQ(gauge.elements().size(), 3u);
    EXPECT_EQ(gauge[2].text, "probe");
    EXPECT_EQ(simulator::current().key_events(), (std::vector<key_event>{{0x10001, 0}}));
}

TEST(Host, ModulesThatBreakARuleFailTheCheckThatNamesIt)
{
    struct fault {
        const char* variant;
        const char* check;
    };
    const fault faults[] = {
        {"wrong_convention", "calling convention"},
        {"text_overrun", "text overrun"},
        {"foreign_var", "lookup_var"},
    };
    for (const fault& f : faults) {
        module m(probe(f.variant));
        instance gauge(m);
        EXPECT_EQ(failed_check([&] { gauge.frame(); }), f.check) << f.variant;
    }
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

// A gauge that faults inside one of its callbacks is stopped, named with the callback and the address; the host
// and the other gauges run on. Each fault twice, so that whatever it used up (the stack's guard) is back.
TEST(Host, AGaugeThatFaultsIsStoppedAndTheHostRunsOn)
{
    struct fault_case {
        const char* variant;
        const char* fault;
    };
    const fault_case cases[] = {
        {"fault_access", "mouse_function faulted: access violation writing 0x10 at "},
        {"fault_stack", "mouse_function faulted: stack overflow at "},
        {"fault_illegal", "mouse_function faulted: illegal instruction at "},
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
            EXPECT_TRUE(gauge.stopped());
            EXPECT_EQ(failed_check([&] { gauge.frame(); }), "stopped");
            healthy.frame();
            EXPECT_EQ(healthy.click(3, 3), 1);
        }
    }
}

}  // namespace
