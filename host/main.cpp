// gauge_host: the panel host's command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "gauge_host.h"

namespace {

constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "  info   print the gauge header, the element chain, the mouse areas and the bitmap resources\n";

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "gauge_host: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

int info(const std::string& path)
{
    try {
        gauge_host::module m(path);
        std::fputs(gauge_host::describe(m).c_str(), stdout);
        return 0;
    } catch (const gauge_host::host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
        return EXIT_CHECK_FAILED;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (command == "info") {
        if (argc != 3)
            return usage_error("info takes exactly one module");
        return info(argv[2]);
    }
    return usage_error("unknown command '" + command + "'");
}
