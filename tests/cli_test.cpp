// The gauge_host command run as its own process: usage errors and failing modules give a one-line message and
// their exit codes; render and scenario write the pictures they are asked for.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "render.h"
#include "test_support.h"

namespace {

// Exit 1 means the arguments were accepted but the module itself failed: it faulted, or it did not
// pass the host's checks.
constexpr int EXIT_CHECK_FAILED = 1;
// Exit 2 means the request was refused: bad arguments, a module or panel file that does not exist,
// or a scenario file with a bad step. Keeping it apart from 1 lets a test tell a mistyped command
// from a broken gauge.
constexpr int EXIT_USAGE = 2;

using test_support::host_run;
using test_support::read_text;
using test_support::run_host;

std::string work_dir()
{
    return test_support::test_work_dir();
}

// The small gauge most of these tests load. Its picture is 25 by 40 pixels at scale 1, which the
// size checks below rely on, and a click at 5,5 lands on its lever.
std::string tankvalve()
{
    return test_support::dist_module("tankvalve");
}

// Writes the text to a file in the work directory and returns the path in the form the command
// line takes; only the fopen call goes through host_file_path. A second call with the same name
// replaces the first file, so a test must run the host before it reuses a name. Panel
// configurations are written with it too.
std::string scenario_file(const std::string& name, const std::string& text)
{
    const std::string path = work_dir() + "/" + name;
    // Binary mode keeps each \n a single byte, so the file holds exactly the text the test spelled
    // out.
    std::FILE* f = std::fopen(gauge_host::host_file_path(path).c_str(), "wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

// Counts line ends, not stretches of text: a message without a closing newline gives 0. An
// expected count of 1 therefore also demands that the message ends its line.
std::size_t lines(const std::string& text)
{
    std::size_t count = 0;
    for (char c : text)
        count += c == '\n';
    return count;
}

// One refused command line. The name becomes the last part of the test's name, so it has to be
// unique in the table and made of letters and digits.
struct usage_case {
    const char* name;
    // The arguments after the program name, the command first. An empty list stands for running
    // the host with nothing at all.
    std::vector<std::string> args;
    const char* message;  // what the one line of stderr must say
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// failure reports; without it the struct would be shown as raw bytes. It has to stay in the same
// namespace as usage_case.
void PrintTo(const usage_case& c, std::ostream* out)
{
    *out << c.name;
}

// Carries no state of its own; it exists so that TEST_P and the table below can be joined by name.
class UsageErrors : public ::testing::TestWithParam<usage_case> {};

// Runs once for each row of the table. The message is matched as a substring, so a row may give
// just the telling part, while the line count still catches extra output such as a usage text
// printed after the error.
TEST_P(UsageErrors, GiveOneLineAndExitCode2)
{
    const usage_case& c = GetParam();
    const host_run result = run_host(c.args);
    EXPECT_EQ(result.exit_code, EXIT_USAGE) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "stderr: " << result.err;
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    // Errors belong on stderr alone, so that a caller who redirects stdout does not get them mixed
    // into the results.
    EXPECT_TRUE(result.out.empty()) << result.out;
}

// A well-formed output path for rows that test something else: without it a render row could be
// refused for its missing output file instead. These rows expect a refusal, so no picture is due
// here.
const std::string PNG = "/tmp/never_written.png";

// Rows that expect a bad value use a module or panel path next to it, so the message shows which
// check spoke first. Rows ending in Taken turn this round: the value is at its limit, the file
// does not exist, and the complaint must be about the file. Several of them repeat an option to
// put both limits in one command, such as --port 0 and --port 65535, with 65536 and -1 refused in
// rows of their own. The lambda at the end turns a row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrors,
    ::testing::Values(
        usage_case{"NoCommand", {}, "no command given"},
        usage_case{"UnknownCommand", {"draw"}, "unknown command 'draw'"},
        usage_case{"MissingModule", {"render", "/nowhere/missing.gau", "-o", PNG}, "no module file '/nowhere/missing.gau'"},
        usage_case{"NoModule", {"render", "-o", PNG}, "render needs a module"},
        usage_case{"NoOutput", {"render", tankvalve()}, "render needs an output file"},
        usage_case{"UnknownOption", {"render", tankvalve(), "--colour", "-o", PNG}, "unknown option '--colour'"},
        usage_case{"ShortUnknownOption", {"render", tankvalve(), "-q", "-o", PNG}, "unknown option '-q'"},
        usage_case{"DashAloneIsAFile", {"render", "-", "-o", PNG}, "no module file '-'"},
        usage_case{"BadHexToken", {"render", tankvalve(), "--set", "0x5G=1", "-o", PNG}, "bad token '0x5G'"},
        usage_case{"NegativeToken", {"render", tankvalve(), "--set", "-81=1", "-o", PNG}, "bad token '-81'"},
        usage_case{"BadValue", {"render", tankvalve(), "--set", "0x51=north", "-o", PNG}, "bad value 'north' for token 0x51"},
        usage_case{"ValueWithTrailingText", {"render", tankvalve(), "--set", "81=1.5x", "-o", PNG}, "bad value '1.5x'"},
        usage_case{"SetWithoutEquals", {"render", tankvalve(), "--set", "0x51", "-o", PNG}, "is not TOKEN=VALUE"},
        usage_case{"ClickWithoutComma", {"render", tankvalve(), "--click", "5", "-o", PNG}, "is not X,Y"},
        usage_case{"OptionWithoutOperand", {"render", tankvalve(), "-o"}, "-o needs an output file"},
        usage_case{"ScaleZero", {"render", tankvalve(), "--scale", "0", "-o", PNG}, "bad scale '0'"},
        usage_case{"TwoModules", {"render", tankvalve(), tankvalve(), "-o", PNG}, "one too many"},
        usage_case{"ScenarioWithoutFile", {"scenario", tankvalve()}, "scenario takes a module and a scenario file"},
        usage_case{"ScenarioFileMissing", {"scenario", tankvalve(), "/nowhere/steps.txt"}, "no scenario file"},
        usage_case{"InfoWithoutModule", {"info"}, "info takes exactly one module"},
        usage_case{"InfoMissingModule", {"info", "/nowhere/missing.gau"}, "no module file '/nowhere/missing.gau'"},
        usage_case{"InfoUnknownOption", {"info", "--verbose"}, "unknown option '--verbose'"},
        usage_case{"ScenarioUnknownOption", {"scenario", "--fast", tankvalve(), "/nowhere/steps.txt"}, "unknown option '--fast'"},
        usage_case{"ScenarioTooManyFiles", {"scenario", tankvalve(), "a.txt", "b.txt"}, "scenario takes a module and a scenario file"},
        // Each limit from both sides: a value taken passes on to the next check, here the missing module.
        usage_case{"ScaleOneTaken", {"render", "/nowhere/m.gau", "--scale", "1", "-o", PNG}, "no module file"},
        usage_case{"ScaleSixteenTaken", {"render", "/nowhere/m.gau", "--scale", "16", "-o", PNG}, "no module file"},
        usage_case{"ScaleOverSixteen", {"render", tankvalve(), "--scale", "17", "-o", PNG},
                   "bad scale '17': give a whole number from 1 to 16"},
        usage_case{"FramesZeroAndTheMostTaken", {"render", "/nowhere/m.gau", "--frames", "0", "--frames", "100000", "-o", PNG},
                   "no module file"},
        usage_case{"FramesOverTheMost", {"render", tankvalve(), "--frames", "100001", "-o", PNG},
                   "bad frame count '100001': give a whole number from 0 to 100000"},
        usage_case{"FramesNegative", {"render", tankvalve(), "--frames", "-1", "-o", PNG}, "bad frame count '-1'"},
        usage_case{"FramesNotWhole", {"render", tankvalve(), "--frames", "2.5", "-o", PNG}, "bad frame count '2.5'"},
        usage_case{"ClickAtTheFarthestTaken", {"render", "/nowhere/m.gau", "--click", "1000000,-1000000", "-o", PNG},
                   "no module file"},
        usage_case{"ClickBeyondTheFarthest", {"render", tankvalve(), "--click", "1000001,0", "-o", PNG},
                   "bad click coordinate '1000001'"},
        usage_case{"ClickBeyondTheFarthestBelow", {"render", tankvalve(), "--click", "0,-1000001", "-o", PNG},
                   "bad click coordinate '-1000001'"},
        usage_case{"ClickNotWhole", {"render", tankvalve(), "--click", "1.5,2", "-o", PNG}, "bad click coordinate '1.5'"},
        usage_case{"UpperCaseHexTokenTaken", {"render", "/nowhere/m.gau", "--set", "0X51=1", "-o", PNG}, "no module file"},
        usage_case{"HexWithoutDigits", {"render", tankvalve(), "--set", "0x=1", "-o", PNG}, "bad token '0x'"},
        usage_case{"TokenOverThirtyTwoBits", {"render", tankvalve(), "--set", "0x100000000=1", "-o", PNG},
                   "bad token '0x100000000'"},
        usage_case{"ServeWithoutPanel", {"serve", "--port", "0"}, "serve needs a panel configuration"},
        usage_case{"ServePortsZeroAndTheLastTaken", {"serve", "/nowhere/panel.cfg", "--port", "0", "--port", "65535"},
                   "no panel configuration '/nowhere/panel.cfg'"},
        usage_case{"ServePortOverTheLast", {"serve", "/nowhere/panel.cfg", "--port", "65536"},
                   "bad port '65536': give a whole number from 0 to 65535"},
        usage_case{"ServePortNegative", {"serve", "/nowhere/panel.cfg", "--port", "-1"}, "bad port '-1'"},
        usage_case{"ServeWindowsZeroAnd9999Taken", {"serve", "/nowhere/panel.cfg", "--window", "0", "--window", "9999"},
                   "no panel configuration '/nowhere/panel.cfg'"},
        usage_case{"ServeWindowOver9999", {"serve", "/nowhere/panel.cfg", "--window", "10000"},
                   "bad window number '10000': give a whole number from 0 to 9999"},
        usage_case{"ServeUnknownOption", {"serve", "/nowhere/panel.cfg", "--listen-everywhere"},
                   "unknown option '--listen-everywhere'"},
        usage_case{"ServeOptionWithoutOperand", {"serve", "/nowhere/panel.cfg", "--gauges"}, "--gauges needs a folder"},
        usage_case{"ServePageTimeoutsFiveAndADayTaken",
                   {"serve", "/nowhere/panel.cfg", "--page-timeout", "5", "--page-timeout", "86400"},
                   "no panel configuration '/nowhere/panel.cfg'"},
        usage_case{"ServePageTimeoutUnderFive", {"serve", "/nowhere/panel.cfg", "--page-timeout", "4"},
                   "bad page timeout '4': give a whole number from 5 to 86400"},
        usage_case{"ServePageTimeoutOverADay", {"serve", "/nowhere/panel.cfg", "--page-timeout", "86401"},
                   "bad page timeout '86401'"},
        usage_case{"ServeListenAddressesTaken", {"serve", "/nowhere/panel.cfg", "--listen", "::1", "--listen", "0.0.0.0"},
                   "no panel configuration '/nowhere/panel.cfg'"},
        usage_case{"ServeListenNotAnAddress", {"serve", "/nowhere/panel.cfg", "--listen", "my-tablet"},
                   "bad listen address 'my-tablet': an IPv4 or IPv6 address such as 0.0.0.0 or 192.168.1.20"}),
    [](const auto& info) { return std::string(info.param.name); });

// A scenario is checked as a whole before its first step runs. The valid render step stands ahead
// of the bad one on purpose: a host that checked step by step would have drawn the picture by the
// time it reached the error.
TEST(Scenario, ABadStepNamesItsLineAndRunsNothing)
{
    const std::string out = work_dir() + "/not_drawn.png";
    // A picture left by an earlier run would look like one drawn now, so it goes first.
    std::remove(gauge_host::host_file_path(out).c_str());
    // The comment counts as a line: frame is 1, render 2, the comment 3 and jump 4, which is the
    // number the message must carry.
    const std::string file = scenario_file("bad_step.txt", "frame\nrender " + out + "\n# a comment\njump 3\n");
    const host_run result = run_host({"scenario", tankvalve(), file});
    EXPECT_EQ(result.exit_code, EXIT_USAGE);
    EXPECT_NE(result.err.find("bad_step.txt:4: unknown step 'jump'"), std::string::npos) << result.err;
    // Relies on read_text giving an empty string for a file that is not there.
    EXPECT_EQ(read_text(out), "") << "a scenario with a bad step drew before it was checked";
}

// Steps go through the same limits as the command line options, such as 100000 frames and scale
// 16, but the message must also begin with the file and line.
TEST(Scenario, BadOperandsNameTheirLine)
{
    // Each message is compared as a substring and may stop early, as the one for a bare render
    // does before the step's options are listed.
    const struct {
        const char* step;
        const char* message;
    } cases[] = {
        {"set 0x51", "the step is 'set TOKEN VALUE'"},
        {"set 0x51 fast", "bad value 'fast'"},
        {"click 1,2", "the step is 'click X Y'"},
        {"frame many", "bad frame count 'many'"},
        {"render", "the step is 'render OUT.png"},
        {"render a.png --dim", "unknown option '--dim'"},
        {"set 0x51 90 extra", "the step is 'set TOKEN VALUE'"},
        {"click 1 2 3", "the step is 'click X Y'"},
        {"click 1000001 0", "bad click coordinate '1000001'"},
        {"frame 1 2", "the step is 'frame [N]'"},
        {"frame -1", "bad frame count '-1'"},
        {"frame 100001", "bad frame count '100001': give a whole number from 0 to 100000"},
        {"render a.png b.png", "render writes one file; 'b.png' is one too many"},
        {"render a.png --scale", "--scale needs a scale"},
        {"render a.png --scale 17", "bad scale '17': give a whole number from 1 to 16"},
    };
    for (const auto& c : cases) {
        const std::string file = scenario_file("operands.txt", std::string("frame\n") + c.step + "\n");
        const host_run result = run_host({"scenario", tankvalve(), file});
        EXPECT_EQ(result.exit_code, EXIT_USAGE) << c.step;
        // Joining the position and the message in one search makes sure they stand side by side,
        // not merely somewhere in the same output.
        EXPECT_NE(result.err.find(std::string("operands.txt:2: ") + c.message), std::string::npos)
            << c.step << ": " << result.err;
    }
}

// The click is what sets off the fault: it reaches the probe's mouse callback, which writes to
// address 0x10. The host has to survive that, name the gauge and the callback, and leave with its
// own exit code instead of crashing.
TEST(Commands, AGaugeThatFaultsIsReportedInOneLineAndExitsWith1)
{
    const std::string faulting = test_support::fixture("probe_fault_access.gau");
    const host_run result = run_host({"render", faulting, "--click", "3,3", "-o", work_dir() + "/fault.png"});
    EXPECT_EQ(result.exit_code, EXIT_CHECK_FAILED) << result.err;
    // The expected text stops after "at " because the code address that follows depends on where
    // the module was built and loaded.
    EXPECT_NE(result.err.find("fault: gauge \"probe\": mouse_function faulted: access violation writing 0x10 at "),
              std::string::npos) << result.err;
    EXPECT_EQ(lines(result.err), 1u) << result.err;
}

// A module that faults outside its callbacks, in each phase of its life: one line naming the module and the
// phase, exit 1, whatever the command.
TEST(Commands, AModuleThatFaultsLoadingOrUnloadingIsReportedInOneLineAndExitsWith1)
{
    // The first word of each message tells the phase: load and unload for the DLL entry point,
    // fault for ModuleInit and ModuleDeinit. The last row stops on a breakpoint instead of a bad
    // write, so the kind of exception has to be reported as well, not assumed.
    const struct {
        const char* fixture;
        const char* command;
        const char* says;
    } cases[] = {
        {"module_fault_dll_attach", "info", "load: the module's start-up code (its DLL entry point) faulted: access violation writing 0x10 at "},
        {"module_fault_module_init", "render", "fault: ModuleInit faulted: access violation writing 0x10 at "},
        {"module_fault_module_deinit", "render", "fault: ModuleDeinit faulted: access violation writing 0x10 at "},
        {"module_fault_dll_detach", "info", "unload: the module's shut-down code (its DLL entry point) faulted: access violation writing 0x10 at "},
        {"module_fault_module_init_breakpoint", "info", "fault: ModuleInit faulted: breakpoint at "},
    };
    for (const auto& c : cases) {
        const std::string module = test_support::fixture(std::string(c.fixture) + ".gau");
        std::vector<std::string> args = {c.command, module};
        // render without an output file would be refused with exit 2 before the module had a
        // chance to fault; info needs nothing more.
        if (std::string(c.command) == "render")
            args.insert(args.end(), {"-o", work_dir() + "/" + c.fixture + ".png"});
        const host_run result = run_host(args);
        EXPECT_EQ(result.exit_code, EXIT_CHECK_FAILED) << c.fixture << ": " << result.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the line must open with the module's path as it was given.
        EXPECT_EQ(result.err.rfind(module + ": " + c.says, 0), 0u) << c.fixture << ": " << result.err;
        // The fault's place is also given as the module's file name plus an offset, which stays
        // useful when the load address changes. The offset itself is left open, since rebuilding
        // the fixture moves it.
        EXPECT_NE(result.err.find("(" + std::string(c.fixture) + ".gau+0x"), std::string::npos) << result.err;
        EXPECT_EQ(lines(result.err), 1u) << result.err;
    }
}

TEST(Commands, AModuleThatFailsTheHostsChecksExitsWith1)
{
    // A DLL that is no gauge: it exports neither Linkage nor ImportTable.
    const std::string not_a_gauge = test_support::fixture("GaugeSound.dll");
    // Both commands have to load the module, so both must refuse it in the same way. This is exit
    // 1 and not 2, because the file exists and the arguments are in order.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", not_a_gauge},
          std::vector<std::string>{"render", not_a_gauge, "-o", work_dir() + "/x.png"}}) {
        const host_run result = run_host(args);
        EXPECT_EQ(result.exit_code, EXIT_CHECK_FAILED) << args[0] << ": " << result.err;
        EXPECT_NE(result.err.find("exports: the module does not export Linkage and ImportTable"), std::string::npos)
            << args[0] << ": " << result.err;
        EXPECT_EQ(lines(result.err), 1u) << result.err;
    }
}

// serve --listen takes its access token from GAUGE_HOST_TOKEN when it is set: 16 characters or more, each one a URL
// keeps as it is; a shorter or other one is refused before anything listens.
TEST(Commands, ServeListeningTakesOnlyASoundTokenSetting)
{
    // The rows sit on both sides of each rule. The first token has 15 characters, one too few; the
    // second has 16 but contains a slash; the third has 16 permitted ones, so the command moves on
    // and stops at the missing panel file.
    const struct {
        const char* token;
        const char* message;
    } rows[] = {
        {"fifteen-chars-x", "gauge_host serve: GAUGE_HOST_TOKEN must be at least 16 characters of letters, digits and - _ . ~"},
        {"sixteen/chars-xx", "gauge_host serve: GAUGE_HOST_TOKEN must be at least 16"},
        {"sixteen-chars-xx", "no panel configuration '/nowhere/panel.cfg'"},
    };
    for (const auto& r : rows) {
        // Set in this process, because the host started on the next line takes over its
        // environment. That makes the setting shared state: it stays in place for later runs until
        // it is changed again.
        ASSERT_EQ(_putenv_s("GAUGE_HOST_TOKEN", r.token), 0);
        const host_run result = run_host({"serve", "/nowhere/panel.cfg", "--listen", "127.0.0.1"});
        EXPECT_EQ(result.exit_code, EXIT_USAGE) << r.token << ": " << result.err;
        EXPECT_NE(result.err.find(r.message), std::string::npos) << r.token << ": " << result.err;
    }
    // Takes the last row's token away, so that later tests in this process do not pass it on to
    // the hosts they start.
    _putenv_s("GAUGE_HOST_TOKEN", "");
}

// Asking for help is a success: exit 0 and the text on stdout, unlike the usage errors above. The
// last row asks after naming a panel file that does not exist, so help has to win over the check
// for that file.
TEST(Commands, HelpPrintsTheUsageOfEachCommand)
{
    const struct {
        std::vector<std::string> args;
        const char* mentions;
    } cases[] = {
        {{"--help"}, "gauge_host scenario MODULE.gau FILE"},
        {{"render", "--help"}, "--set TOKEN=VALUE"},
        {{"scenario", "--help"}, "render OUT.png [--night] [--scale K]"},
        {{"info", "--help"}, "every flag bit named"},
        {{"render", "-h"}, "--set TOKEN=VALUE"},
        {{"-h"}, "gauge_host scenario MODULE.gau FILE"},
        {{"help"}, "gauge_host scenario MODULE.gau FILE"},
        {{"serve", "-h"}, "  --recording FILE.csv a recorded flight, loaded and ready to play"},
        {{"serve", "/nowhere/panel.cfg", "--help"}, "  --port P          the port to listen on"},
    };
    for (const auto& c : cases) {
        const host_run result = run_host(c.args);
        EXPECT_EQ(result.exit_code, 0) << c.args.back();
        EXPECT_NE(result.out.find(c.mentions), std::string::npos) << c.args.back() << ": " << result.out;
    }
}

// info prints what a gauge author looks for: each needle's table with the direction of every entry, an icon frame
// that has no bitmap, and the declaration beside the module, or where it would be.
TEST(Commands, InfoPrintsNeedleTablesIconFramesWithoutBitmapsAndTheDeclaration)
{
    // A copy of the gauge in the work directory, without its variables file, gives the case in
    // which info has to say where a declaration would be.
    const std::string alone = work_dir() + "/tankvalve.gau";
    // copy_file refuses to overwrite, so a copy left by an earlier run has to go first.
    std::filesystem::remove(gauge_host::host_file_path(alone));
    std::filesystem::copy_file(gauge_host::host_file_path(tankvalve()), gauge_host::host_file_path(alone));
    // The needle is the HSI's heading bug, fifth in the chain and turning about (151, 149). Its
    // first entry, (150, 50), lies 1 left and 99 up, which is 0.6 degrees short of 12 o'clock, or
    // 359.4. The second, (147, 49), lies 4 left and 100 up, or 357.7. Going clockwise from the
    // first to the second takes 358.3 degrees. Moving that pivot or table, or adding an element
    // below the bug, changes these lines.
    const struct {
        std::string module;
        std::vector<std::string> lines;
    } cases[] = {
        {test_support::dist_module("compasscard"),
         {"   5  needle       id 0x2500   at (151, 149)",
          "\n        value 0            at (150, 50), 359.4 degrees clockwise from 12 o'clock\n"
          "        value 359          at (147, 49), 357.7 degrees clockwise from 12 o'clock, 358.3 on from the first\n",
          "compasscard.variables.txt:\n",
          "\n  var   0x51     heading                deg   0 to 360, step 1: heading, the compass card\n",
          "\n  event 0x1007F  course_up              course knob, right half: the course a degree up\n"}},
        {tankvalve(),
         {"\n        frame 2 has no bitmap (0x1102): the gauge fails if the icon ever shows it\n",
          "\n  event 0x101A5  fuel_to_position_0     fuel selector lever to position 0 (the R mark)\n"}},
        {alone, {"\ndeclared: nothing (no " + work_dir() + "/tankvalve.variables.txt)\n"}},
    };
    for (const auto& c : cases) {
        const host_run result = run_host({"info", c.module});
        EXPECT_EQ(result.exit_code, 0) << c.module << ": " << result.err;
        std::string out = result.out;
        std::erase(out, '\r');  // the console's line ends
        // Most expected texts carry their own line breaks, so they match whole lines with their
        // exact column spacing, and the two needle entries must follow one another directly.
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << c.module << " lacks\n" << line << "\nin\n" << out;
    }
}

TEST(Commands, RenderWritesThePictureAtTheAskedScale)
{
    const std::string out = work_dir() + "/lever.png";
    const host_run result =
        run_host({"render", tankvalve(), "--click", "5,5", "--frames", "2", "--night", "--scale", "2", "-o", out});
    // Stops the test here on failure, since a picture that was not written, or an old one, would
    // only add misleading size errors.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const gauge_host::picture drawn = gauge_host::read_png(out);
    // 25 by 40 pixels doubled by --scale 2.
    EXPECT_EQ(drawn.width, 50);
    EXPECT_EQ(drawn.height, 80);
}

// The largest window the panel command draws, 8192 x 8192 pixels, is drawn (one more column of the configuration is
// refused, in panel_test's table of command errors).
TEST(Commands, PanelDrawsAWindowOfTheMostPixels)
{
    // The window's 4096 units come out as 4096 pixels at scale 1, and --scale 2 brings them to the
    // limit of 8192. The limit thus applies to the scaled picture, not to the size in the
    // configuration.
    const std::string cfg = scenario_file("panel.cfg", "[Window Titles]\nWindow00=Test\n[Window00]\nsize_mm=4096,4096\n"
                                                       "gauge00=tankvalve!tankvalve, 0, 0\n");
    const std::string out = work_dir() + "/most.png";
    const host_run result = run_host({"panel", cfg, "--gauges", GAUGE_DIST_DIR, "--scale", "2", "-o", out});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const gauge_host::picture drawn = gauge_host::read_png(out);
    EXPECT_EQ(std::pair(drawn.width, drawn.height), std::pair(8192, 8192));
}

TEST(Commands, ValuesMayBeAnyDoubleAndTokensHexOrDecimal)
{
    // The heading in hex (0x51) and the course in decimal (854 is 0x356): the picture is the one the host draws
    // in this process for the same two values, after the render command's two frames.
    const struct {
        const char* text;
        double value;
    } values[] = {
        {"nan", std::numeric_limits<double>::quiet_NaN()}, {"inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()}, {"+2.5", 2.5}, {"1e300", 1e300}, {"-0", -0.0},
        {"200", 200.0},
    };
    const std::string hsi = test_support::dist_module("compasscard");
    for (const auto& v : values) {
        const std::string out = work_dir() + "/any_value.png";
        const host_run result =
            run_host({"render", hsi, "--set", std::string("0x51=") + v.text, "--set", "854=" + std::string(v.text), "-o", out});
        ASSERT_EQ(result.exit_code, 0) << v.text << ": " << result.err;
        // The simulator is shared by the whole test process, so values set by an earlier pass or
        // test would otherwise show in this picture.
        gauge_host::simulator::current().clear_variables();
        gauge_host::simulator::current().set_variable(tokens::HSI_HEADING, v.value);
        gauge_host::simulator::current().set_variable(tokens::HSI_COURSE, v.value);
        gauge_host::module m(hsi);
        gauge_host::instance gauge(m);
        // Two frames match the command: one it runs ahead of any clicks, and one more when
        // --frames is not given.
        gauge.frame();
        gauge.frame();
        EXPECT_EQ(gauge_host::read_png(out).rgba, gauge_host::render(gauge).rgba) << v.text;
    }
    // The decimal token is read as the course: with the heading alone the picture differs.
    gauge_host::simulator::current().clear_variables();
    // 200 again, to match the last row; the course is left cleared, so it is the one setting that
    // sets this picture apart from the file on disk.
    gauge_host::simulator::current().set_variable(tokens::HSI_HEADING, 200.0);
    gauge_host::module m(hsi);
    gauge_host::instance gauge(m);
    gauge.frame();
    gauge.frame();
    // Guards the loop above: if token 854 were misread or dropped, the command's picture would be
    // the heading-only one and the two would be equal.
    EXPECT_NE(gauge_host::read_png(work_dir() + "/any_value.png").rgba, gauge_host::render(gauge).rgba);
}

// Draws the same states once through a scenario and once through render, and compares the pixels.
// This pins the two commands to one meaning of frame, click, --night and --scale.
TEST(Scenario, StepsRunInOrderAndDrawWhatTheRenderCommandDraws)
{
    const std::string first = work_dir() + "/scenario_0.png";
    const std::string second = work_dir() + "/scenario_1.png";
    const std::string file = scenario_file("lever.txt", "# the lever, before and after a click\n"
                                                        "frame\n"
                                                        "render " + first + "\n"
                                                        "click 5 5   # flips it\n"
                                                        "frame 2\n"
                                                        "render " + second + " --night --scale 3\n");
    ASSERT_EQ(run_host({"scenario", tankvalve(), file}).exit_code, 0);
    // The render command runs a frame, the clicks, then its frames.
    const std::string unclicked = work_dir() + "/render_0.png";
    const std::string clicked = work_dir() + "/render_1.png";
    // With --frames 0 the render command still runs its one opening frame, which corresponds to
    // the scenario's single frame step before its first picture.
    ASSERT_EQ(run_host({"render", tankvalve(), "--frames", "0", "-o", unclicked}).exit_code, 0);
    ASSERT_EQ(run_host({"render", tankvalve(), "--click", "5,5", "--frames", "2", "--night", "--scale", "3", "-o",
                        clicked}).exit_code, 0);
    const gauge_host::picture before = gauge_host::read_png(first);
    const gauge_host::picture after = gauge_host::read_png(second);
    EXPECT_EQ(before.width, 25);
    // 25 pixels wide at scale 3; the scale belongs to that one render step, as the first picture
    // kept its plain 25.
    EXPECT_EQ(after.width, 75);
    EXPECT_EQ(before.rgba, gauge_host::read_png(unclicked).rgba);
    EXPECT_EQ(after.rgba, gauge_host::read_png(clicked).rgba);
    // The earlier picture is enlarged first, because pictures of different sizes would differ
    // whatever they show.
    EXPECT_NE(gauge_host::upscale(before, 3).rgba, after.rgba);
    // frame 0 runs none: the click shows only after a frame; options may come before the file.
    const std::string third = work_dir() + "/scenario_2.png";
    ASSERT_EQ(run_host({"scenario", tankvalve(),
                        scenario_file("none.txt", "frame\nclick 5 5\nframe 0\nrender --scale 1 " + third + "\n")})
                  .exit_code,
              0);
    const std::string framed = work_dir() + "/render_2.png";
    ASSERT_EQ(run_host({"render", tankvalve(), "--click", "5,5", "--frames", "1", "-o", framed}).exit_code, 0);
    // The click has been sent but no frame has run since, so the gauge must still look as it did
    // before it.
    EXPECT_EQ(gauge_host::read_png(third).rgba, before.rgba);
    // One frame after the same click makes the difference, which shows that the click did arrive
    // and was merely waiting to be drawn.
    EXPECT_NE(gauge_host::read_png(third).rgba, gauge_host::read_png(framed).rgba);
}

// The render command's one frame before the clicks, as a scenario's `frame`: a probe that shows how many frames
// it ran says 1 with --frames 0, and 2 after one more.
TEST(Scenario, RenderRunsOneFrameBeforeItsClicks)
{
    const std::string probe = test_support::fixture("probe_frame_count.gau");
    std::vector<gauge_host::picture> drawn;
    // A frame step without a number has to count as 1, so these two scenarios leave the probe at 1
    // and at 2 frames.
    for (const char* frames : {"frame\n", "frame 2\n"}) {
        const std::string out = work_dir() + "/scenario.png";
        ASSERT_EQ(run_host({"scenario", probe, scenario_file("frames.txt", std::string(frames) + "render " + out + "\n")})
                      .exit_code,
                  0);
        drawn.push_back(gauge_host::read_png(out));
    }
    const std::string out = work_dir() + "/render.png";
    ASSERT_EQ(run_host({"render", probe, "--frames", "0", "-o", out}).exit_code, 0);
    // The match is with the one-frame picture, so the opening frame is run even when --frames 0
    // asks for none after the clicks.
    EXPECT_EQ(gauge_host::read_png(out).rgba, drawn[0].rgba);
    // Without this the match above would prove little: a probe that drew the same picture whatever
    // its count would pass it too.
    EXPECT_NE(drawn[0].rgba, drawn[1].rgba);
}

}  // namespace
