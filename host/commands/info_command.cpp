// gauge_host info: what a module holds, as the host reads it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "one_gauge.h"
#include "gauge_host.h"

namespace gauge_host {

namespace {

const char* INFO_USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "Loads the module, checks its linkage and records, and prints the gauge header, the element chain in drawing\n"
    "order (with every flag bit named), the mouse rectangles and the bitmap resources.\n";

}  // namespace

int info_command(const std::vector<std::string>& args)
{
    return run_command(args, " info", INFO_USAGE, [&] {
        refuse_options(args);
        if (args.size() != 1)
            throw argument_error("info takes exactly one module");
        const std::string& path = args[0];
        require_module_file(path);
        try {
            module m(path);
            std::fputs(describe(m).c_str(), stdout);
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
