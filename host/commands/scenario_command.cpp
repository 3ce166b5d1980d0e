// gauge_host scenario: the steps of a scenario file on one gauge instance.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "one_gauge.h"
#include "scenario.h"

namespace gauge_host {

namespace {

// Reads a scenario file into steps and runs them on the given module through run_scenario_steps.
// Unlike render, it adds no frame or drawing of its own.
const char* SCENARIO_USAGE =
    "usage: gauge_host scenario MODULE.gau FILE\n"
    "Loads the module, creates one instance and runs the steps of FILE in order, one step a line:\n"
    "  set TOKEN VALUE                      set a simulator variable (TOKEN hex 0x.. or decimal)\n"
    "  click X Y                            a left click at gauge pixel X, Y\n"
    "  frame [N]                            run N frames (default 1)\n"
    "  render OUT.png [--night] [--scale K] draw the gauge as the last frame left it\n"
    "Text after # is a comment. Nothing happens that no step says: a click made before the first frame\n"
    "is undone by a module's first-draw reset. Output paths are taken from the current directory.\n";

// Rethrows an input_error from read_scenario as an argument_error with the same text, so that a
// bad scenario file reaches run_command as the same kind of exception as a wrong argument count.
std::vector<scenario_step> scenario_steps(const std::string& file)
{
    try {
        return read_scenario(file);
    } catch (const input_error& error) {
        throw argument_error(error.what());
    }
}

}  // namespace

int scenario_command(const std::vector<std::string>& args)
{
    return run_command(args, " scenario", SCENARIO_USAGE, [&] {
        refuse_options(args);
        if (args.size() != 2)
            throw argument_error("scenario takes a module and a scenario file");
        // The whole file is read before the module is checked or any step runs, so an error in its
        // last line leaves none of the earlier steps carried out.
        const std::vector<scenario_step> steps = scenario_steps(args[1]);
        require_module_file(args[0]);
        return run_scenario_steps(args[0], steps);
    });
}

}  // namespace gauge_host
