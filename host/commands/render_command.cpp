// gauge_host render: one gauge instance set, clicked, run and drawn into a PNG file.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "one_gauge.h"

namespace gauge_host {

namespace {

// Turns the arguments into one fixed sequence of scenario steps and hands it to
// run_scenario_steps, the same runner the scenario command uses. render_steps sorts the options by
// kind while reading them, so their order on the command line matters only among options of the
// same kind. All arguments are checked before the module file is looked at, and no step runs until
// both have passed.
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

// Collects sets and clicks in separate lists and joins them at the end. For "--click 10,20
// --frames 3 --set 0x51=1" the result is: set 0x51, one frame, click at 10,20, three frames, draw.
// The module's path goes back through module_path, which must come in empty for the check below to
// notice a missing module.
std::vector<scenario_step> render_steps(const std::vector<std::string>& args, std::string& module_path)
{
    std::vector<scenario_step> sets;
    std::vector<scenario_step> clicks;
    scenario_step frames{scenario_step::frame};
    scenario_step draw{scenario_step::render};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--set") {
            const std::string_view assignment = operand(args, i, "TOKEN=VALUE");
            // The first '=' splits the operand, so in "0x51=-inf" the token is "0x51" and the
            // value "-inf"; a second '=' would become part of the value's text.
            const auto equals = assignment.find('=');
            if (equals == std::string_view::npos)
                throw argument_error("--set " + in_quotes(assignment) + " is not TOKEN=VALUE");
            const std::string_view token = assignment.substr(0, equals);
            sets.push_back({.kind = scenario_step::set, .token = token_or_throw(token),
                            .value = scenario_value(assignment.substr(equals + 1), token)});
        } else if (arg == "--click") {
            const std::string_view point = operand(args, i, "X,Y");
            const auto comma = point.find(',');
            if (comma == std::string_view::npos)
                throw argument_error("--click " + in_quotes(point) + " is not X,Y");
            clicks.push_back({.kind = scenario_step::click, .x = scenario_coordinate(point.substr(0, comma)),
                              .y = scenario_coordinate(point.substr(comma + 1))});
        } else if (arg == "--frames") {
            // A repeated --frames replaces the earlier count, unlike --set and --click, which add
            // a step each time. 0 is accepted and leaves no frames between the clicks and the
            // drawing.
            frames.frames = whole_or_throw(operand(args, i, "a frame count"), 0, COMMAND_MAX_FRAMES, "frame count");
        } else if (arg == "--night") {
            draw.options.night = true;
        } else if (arg == "--scale") {
            draw.options.scale = whole_or_throw(operand(args, i, "a scale"), 1, COMMAND_MAX_SCALE, "scale");
        } else if (arg == "-o" || arg == "--output") {
            draw.output = operand(args, i, "an output file");
        } else {
            take_file_argument(module_path, arg, "render", "module");
        }
    }
    // Checked after the loop because the module and -o may stand anywhere among the arguments.
    if (module_path.empty())
        throw argument_error("render needs a module");
    if (draw.output.empty())
        throw argument_error("render needs an output file: -o OUT.png");
    std::vector<scenario_step> steps = sets;
    // This frame has to come before the clicks: a module's first draw resets its state and would
    // undo a click made earlier. It is separate from --frames, so even "--frames 0" runs one
    // frame.
    steps.push_back({.kind = scenario_step::frame, .frames = 1});
    steps.insert(steps.end(), clicks.begin(), clicks.end());
    steps.push_back(frames);
    steps.push_back(draw);
    return steps;
}

}  // namespace

int render_command(const std::vector<std::string>& args)
{
    return run_command(args, " render", RENDER_USAGE, [&] {
        std::string module_path;
        // render_steps fills module_path as a side effect, so it has to run before the path is
        // used below.
        const std::vector<scenario_step> steps = render_steps(args, module_path);
        require_module_file(module_path);
        return run_scenario_steps(module_path, steps);
    });
}

}  // namespace gauge_host
