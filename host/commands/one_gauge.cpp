// A scenario's steps on one gauge instance, for the render and scenario commands.
#include <cstdio>
#include <stdexcept>

#include "command_line.h"
#include "one_gauge.h"
#include "render.h"

namespace gauge_host {

namespace {

// All steps share one simulator, one module and one instance, so what a step changes stays for
// those after it, and a set reaches only the frames and pictures that follow. Failures pass
// through to run_scenario_steps.
void run_steps(const std::string& path, const std::vector<scenario_step>& steps)
{
    simulator sim;
    module m(path);
    {
        // The inner block ends the instance before the module it came from is unloaded. When a
        // step throws, the unload below is skipped and the destructors do the clearing up.
        instance gauge(m, sim);
        for (const scenario_step& s : steps) {
            switch (s.kind) {
            case scenario_step::set: sim.set_variable(s.token, s.value); break;
            case scenario_step::click: gauge.click(s.x, s.y); break;
            case scenario_step::frame:
                for (int i = 0; i < s.frames; ++i)
                    gauge.frame();
                break;
            case scenario_step::render: write_png(s.output, render(gauge, s.options)); break;
            }
        }
    }
    m.unload();
}

}  // namespace

void require_module_file(const std::string& path)
{
    if (!file_exists(path))
        throw argument_error("no module file " + in_quotes(path));
}

// Runs the steps, turning the host's failures into messages and exit codes.
int run_scenario_steps(const std::string& path, const std::vector<scenario_step>& steps)
{
    try {
        run_steps(path, steps);
        return EXIT_DONE;
    } catch (const host_failure& failure) {
        // The module's failures are told under its path; other runtime errors get the program's
        // name below. Both end in EXIT_CHECK_FAILED.
        std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
    } catch (const std::runtime_error& failure) {
        std::fprintf(stderr, "gauge_host: %s\n", failure.what());
    }
    return EXIT_CHECK_FAILED;
}

void refuse_options(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
        if (is_option(arg))
            throw unknown_option(arg);
}

}  // namespace gauge_host
