// gauge_host: the panel host's command line.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flightgear.h"
#include "gauge_host.h"
#include "panel_runtime.h"
#include "render.h"
#include "scenario.h"
#include "workbench/serve_command.h"

namespace {

using gauge_host::COMMAND_MAX_FRAMES;
using gauge_host::COMMAND_MAX_SCALE;
using gauge_host::EXIT_CHECK_FAILED;
using gauge_host::in_quotes;
using gauge_host::is_option;
using gauge_host::operand;
using gauge_host::run_command;
using gauge_host::take_file_argument;
using gauge_host::token_or_throw;
using gauge_host::unknown_option;
using gauge_host::usage_error;
using gauge_host::usage_failure;
using gauge_host::whole_or_throw;

// Printed to stdout by main when help is asked for in place of a command. The exit statuses in the
// last line are a promise to scripts: run and info_command return EXIT_CHECK_FAILED for failures
// of the module, so a change there has to be matched here.
const char* USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "       gauge_host render MODULE.gau [--set TOKEN=VALUE]... [--click X,Y]... [--frames N] [--night]\n"
    "                         [--scale K] -o OUT.png\n"
    "       gauge_host scenario MODULE.gau FILE\n"
    "       gauge_host panel PANEL.cfg [options] -o OUT.png   (gauge_host panel --help tells more)\n"
    "       gauge_host serve PANEL.cfg [--gauges DIR] [--port P] [--window N] [--flightgear HOST:PORT]\n"
    "       gauge_host flightgear check|record [--flightgear HOST:PORT] ...   (gauge_host flightgear --help)\n"
    "  info      print the gauge header, the element chain, the mouse areas and the bitmap resources\n"
    "  render    set variables, click, run frames and draw one gauge instance into a PNG file\n"
    "  scenario  run the steps of FILE on one gauge instance, drawing where it says\n"
    "  serve     the workbench: the panel live in a browser page on 127.0.0.1\n"
    "  flightgear  the link to a running FlightGear on its own: its state, or a recording of it\n"
    "gauge_host info --help, render --help, scenario --help and serve --help tell more.\n"
    "exit status: 0 done, 1 the module failed a check of the host (or a file could not be written), 2 usage error\n";

const char* RENDER_USAGE =
    "usage: gauge_host render MODULE.gau [--set TOKEN=VALUE]... [--click X,Y]... [--frames N] [--night]\n"
    "                         [--scale K] -o OUT.png\n"
    "Loads the module, creates one instance, sets the variables, runs one frame, makes the left clicks at\n"
    "the gauge points in order, runs N more frames (default 1) and draws the gauge into OUT.png.\n"
    "  --set TOKEN=VALUE  a simulator variable: TOKEN in hex (0x51) or decimal (81), VALUE any number,\n"
    "                     nan, inf and -inf included; repeat for more variables\n"
    "  --click X,Y        a left click at gauge pixel X,Y; repeat for more clicks\n"
    "  --frames N         frames after the clicks, 0 to 100000 (default 1)\n"
    "  --night            night lighting: every element not drawn bright is dimmed\n"
    "  --scale K          enlarge the picture K times (1 to 16), each gauge pixel a K x K block\n"
    "  -o OUT.png         the PNG file to write (RGBA; where the gauge is transparent, alpha is 0)\n";

const char* INFO_USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "Loads the module, checks its linkage and records, and prints the gauge header, the element chain in drawing\n"
    "order (with every flag bit named), the mouse rectangles and the bitmap resources.\n";

// The steps run exactly as written, unlike those of render, where render_steps inserts a first
// frame on its own. A scenario that clicks therefore needs its own frame step first.
const char* SCENARIO_USAGE =
    "usage: gauge_host scenario MODULE.gau FILE\n"
    "Loads the module, creates one instance and runs the steps of FILE in order, one step a line:\n"
    "  set TOKEN VALUE                      set a simulator variable (TOKEN hex 0x.. or decimal)\n"
    "  click X Y                            a left click at gauge pixel X, Y\n"
    "  frame [N]                            run N frames (default 1)\n"
    "  render OUT.png [--night] [--scale K] draw the gauge as the last frame left it\n"
    "Text after # is a comment. Nothing happens that no step says: a click made before the first frame\n"
    "is undone by a module's first-draw reset. Output paths are taken from the current directory.\n";

// Opens the file for reading and closes it again, just to find out whether it is there. A missing
// module then ends as a usage error instead of the load failure that the module constructor would
// raise. The message quotes the path as the user typed it, not the converted one.
void require_module_file(const std::string& path)
{
    std::FILE* file = std::fopen(gauge_host::host_file_path(path).c_str(), "rb");
    if (file == nullptr)
        throw usage_error("no module file " + in_quotes(path));
    std::fclose(file);
}

using gauge_host::scenario_step;

void run_steps(const std::string& path, const std::vector<scenario_step>& steps)
{
    // The order of these three locals matters: they are destroyed in reverse, so the instance goes
    // first, then the module calls ModuleDeinit and unloads its library, and the simulator
    // outlives both.
    gauge_host::simulator sim;
    gauge_host::module m(path);
    gauge_host::instance gauge(m, sim);
    for (const scenario_step& s : steps) {
        switch (s.kind) {
        case scenario_step::set: sim.set_variable(s.token, s.value); break;
        case scenario_step::click: gauge.click(s.x, s.y); break;
        case scenario_step::frame:
            // A count of 0 is valid and runs no frame.
            for (int i = 0; i < s.frames; ++i)
                gauge.frame();
            break;
        case scenario_step::render: gauge_host::write_png(s.output, gauge_host::render(gauge, s.options)); break;
        }
    }
}

// Runs the steps, turning the host's failures into messages and exit codes.
int run(const std::string& path, const std::vector<scenario_step>& steps)
{
    // A host_failure is reported under the module's path and other runtime errors under the
    // program's name, and both lead to EXIT_CHECK_FAILED. Exceptions of other types pass through
    // to the caller. Steps before the failing one have already taken effect, so pictures they
    // wrote are not removed.
    try {
        run_steps(path, steps);
        return 0;
    } catch (const gauge_host::host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
    } catch (const std::runtime_error& failure) {
        std::fprintf(stderr, "gauge_host: %s\n", failure.what());
    }
    return EXIT_CHECK_FAILED;
}

// Turns the options into the same kind of step list that a scenario file gives, in a fixed order
// whatever the order on the command line. For example, "--click 5,6 --frames 3 --set 0x51=1"
// becomes: set, one frame, click, three frames, render. Sets keep their order among themselves,
// and so do clicks. The module path is handed back through module_path.
std::vector<scenario_step> render_steps(const std::vector<std::string>& args, std::string& module_path)
{
    std::vector<scenario_step> sets;
    std::vector<scenario_step> clicks;
    // There is one frame step and one render step, so a repeated --frames, --scale or -o replaces
    // the earlier value, while --set and --click add up.
    scenario_step frames{scenario_step::frame};
    scenario_step draw{scenario_step::render};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--set") {
            // The loop itself moves on by one argument only, so stepping past the option's value
            // is left to operand, which is given i.
            const std::string_view assignment = operand(args, i, "TOKEN=VALUE");
            // The first equals sign splits the text: "0x51=2.5" gives the token "0x51" and the
            // value "2.5". Any further equals sign stays in the value text for scenario_value to
            // judge.
            const auto equals = assignment.find('=');
            if (equals == std::string_view::npos)
                throw usage_error("--set " + in_quotes(assignment) + " is not TOKEN=VALUE");
            const std::string_view token = assignment.substr(0, equals);
            sets.push_back({.kind = scenario_step::set, .token = token_or_throw(token),
                            .value = gauge_host::scenario_value(assignment.substr(equals + 1), token)});
        } else if (arg == "--click") {
            const std::string_view point = operand(args, i, "X,Y");
            // Split at the first comma, so "10,20" gives x from "10" and y from "20", and "1,2,3"
            // would leave "2,3" to be read as y.
            const auto comma = point.find(',');
            if (comma == std::string_view::npos)
                throw usage_error("--click " + in_quotes(point) + " is not X,Y");
            clicks.push_back({.kind = scenario_step::click, .x = gauge_host::scenario_coordinate(point.substr(0, comma)),
                              .y = gauge_host::scenario_coordinate(point.substr(comma + 1))});
        } else if (arg == "--frames") {
            // Zero is allowed here: the picture then shows the gauge with the clicks made but no
            // frame run after them.
            frames.frames = whole_or_throw(operand(args, i, "a frame count"), 0, COMMAND_MAX_FRAMES, "frame count");
        } else if (arg == "--night") {
            draw.options.night = true;
        } else if (arg == "--scale") {
            draw.options.scale = whole_or_throw(operand(args, i, "a scale"), 1, COMMAND_MAX_SCALE, "scale");
        } else if (arg == "-o" || arg == "--output") {
            draw.output = operand(args, i, "an output file");
        } else {
            // Whatever is no known option ends up here, and this is the only place where
            // module_path can be filled.
            take_file_argument(module_path, arg, "render", "module");
        }
    }
    // Checked only after the loop, because the module and the output file may stand anywhere among
    // the options.
    if (module_path.empty())
        throw usage_error("render needs a module");
    if (draw.output.empty())
        throw usage_error("render needs an output file: -o OUT.png");
    std::vector<scenario_step> steps = sets;
    // This frame has to stand between the sets and the clicks: the variables are in place when it
    // runs, and a module's first-draw reset is over before the first click, which it would
    // otherwise undo. It comes on top of --frames, so "--frames 3" runs four frames in all.
    steps.push_back({.kind = scenario_step::frame, .frames = 1});
    steps.insert(steps.end(), clicks.begin(), clicks.end());
    steps.push_back(frames);
    steps.push_back(draw);
    return steps;
}

// Reads the whole file and has it parsed. A parse error becomes a usage error with file name and
// line in front, in the form "steps.txt:3: message".
std::vector<scenario_step> scenario_steps(const std::string& file)
{
    std::FILE* in = std::fopen(gauge_host::host_file_path(file).c_str(), "rb");
    if (in == nullptr)
        throw usage_error("no scenario file " + in_quotes(file));
    std::string text;
    char chunk[4096];
    // Only the bytes actually read are appended. A file of 10000 bytes comes as 4096, 4096 and
    // 1808 bytes, and the next read returns 0 and ends the loop.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        text.append(chunk, got);
    // Closed before parsing, so that a scenario_error leaves no open file behind.
    std::fclose(in);
    try {
        return gauge_host::parse_scenario(text);
    } catch (const gauge_host::scenario_error& error) {
        throw usage_error(file + ":" + std::to_string(error.line) + ": " + error.what());
    }
}

// The arguments of a command that takes files only.
void refuse_options(const std::vector<std::string>& args)
{
    // Stops at the first argument that is_option accepts, so that an option is reported as unknown
    // instead of being taken for a file name or counted as one.
    for (const std::string& arg : args)
        if (is_option(arg))
            throw unknown_option(arg);
}

int render_command(const std::vector<std::string>& args)
{
    // A usage_error thrown inside the lambda is not caught here but goes out to run_command, while
    // run has already turned the module's failures into an exit status.
    return run_command(args, " render", RENDER_USAGE, [&] {
        std::string module_path;
        const std::vector<scenario_step> steps = render_steps(args, module_path);
        // Comes after the parsing, so a mistake in the options is reported before a missing
        // module.
        require_module_file(module_path);
        return run(module_path, steps);
    });
}

int scenario_command(const std::vector<std::string>& args)
{
    return run_command(args, " scenario", SCENARIO_USAGE, [&] {
        refuse_options(args);
        if (args.size() != 2)
            throw usage_error("scenario takes a module and a scenario file");
        // The whole scenario is parsed before the module is loaded, so a mistake in its last line
        // stops the command before any step has run.
        const std::vector<scenario_step> steps = scenario_steps(args[1]);
        require_module_file(args[0]);
        return run(args[0], steps);
    });
}

int info_command(const std::vector<std::string>& args)
{
    return run_command(args, " info", INFO_USAGE, [&] {
        refuse_options(args);
        if (args.size() != 1)
            throw usage_error("info takes exactly one module");
        const std::string& path = args[0];
        require_module_file(path);
        try {
            // The constructor makes all its checks and calls ModuleInit, and the destructor calls
            // ModuleDeinit on leaving the block. No simulator or instance is made here. A
            // host_failure from describe is handled like one from loading.
            gauge_host::module m(path);
            std::fputs(gauge_host::describe(m).c_str(), stdout);
            return 0;
        } catch (const gauge_host::host_failure& failure) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
            return EXIT_CHECK_FAILED;
        }
    });
}

}  // namespace

int main(int argc, char** argv)
{
    // This test must come first: argv[1] is read next, and the range from argv + 2 to argv + argc
    // needs argc to be at least 2. With exactly 2 the argument list is empty.
    if (argc < 2)
        return usage_failure("", "no command given");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (command == "info")
        return info_command(args);
    if (command == "render")
        return render_command(args);
    if (command == "scenario")
        return scenario_command(args);
    if (command == "panel")
        return gauge_host::panel_command(args);
    if (command == "serve")
        return gauge_host::workbench::serve_command(args);
    if (command == "flightgear")
        return gauge_host::flightgear::flightgear_command(args);
    return usage_failure("", "unknown command " + in_quotes(command));
}
