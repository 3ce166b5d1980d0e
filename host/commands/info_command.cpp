// gauge_host info: what a module holds, as the host reads it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "declaration.h"
#include "commands.h"
#include "one_gauge.h"
#include "gauge_host.h"

namespace gauge_host {

namespace {

const char* INFO_USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "Loads the module, checks its linkage and records, and prints the gauge header, the element chain in drawing\n"
    "order (with every flag bit named and every needle's table), the mouse rectangles, the bitmap resources and\n"
    "what the gauge declares it reads and sends (NAME.variables.txt beside the module).\n";

// The declaration's lines, as the registry's form has them.
std::string declaration_text(const gauge_declaration& declared, const std::string& module_path)
{
    // An empty file name stands for a module without a declaration beside it. That is an answer of
    // its own, not a failure, so the text says which file was looked for.
    if (declared.file.empty())
        return "declared: nothing (no " + beside_module(module_path, ".variables.txt") + ")\n";
    std::string text = "declared in " + declared.file + ":\n";
    char line[512];
    for (const declared_variable& v : declared.variables) {
        // A variable without a unit gets "-", which keeps the columns in step. %g drops needless
        // zeros, so a range reads "0 to 100, step 0.5". snprintf keeps each line within the
        // buffer.
        std::snprintf(line, sizeof line, "  var   %-8s %-22s %-5s %g to %g, step %g: %s\n", hex(v.token).c_str(),
                      v.name.c_str(), v.unit.empty() ? "-" : v.unit.c_str(), v.low, v.high, v.step, v.meaning.c_str());
        text += line;
    }
    for (const declared_event& e : declared.events) {
        std::snprintf(line, sizeof line, "  event %-8s %-22s %s\n", hex(e.id).c_str(), e.name.c_str(), e.meaning.c_str());
        text += line;
    }
    return text;
}

}  // namespace

int info_command(const std::vector<std::string>& args)
{
    return run_command(args, " info", INFO_USAGE, [&] {
        // Comes before the count, so that a mistyped option is named as such and not taken for a
        // second module.
        refuse_options(args);
        if (args.size() != 1)
            throw argument_error("info takes exactly one module");
        const std::string& path = args[0];
        // A missing file is refused here as a bad argument, which run_command turns into status 2;
        // once loading begins, a host_failure gives status 1.
        require_module_file(path);
        try {
            module m(path);
            std::fputs(describe(m).c_str(), stdout);
            std::fputs(declaration_text(read_declaration(path), path).c_str(), stdout);
            // Flushed before the unload, so that the description is already out whatever unloading
            // the module does, and stands ahead of a failure line on stderr.
            std::fflush(stdout);
            m.unload();
            return EXIT_DONE;
        } catch (const host_failure& failure) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
            return EXIT_CHECK_FAILED;
        }
    });
}

}  // namespace gauge_host
