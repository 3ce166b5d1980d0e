// The commands' shared argument handling.
#include "command_line.h"

#include <cstdio>


namespace gauge_host {

// Finds a help request, operands and a single file among a command's arguments, and wraps the
// command's run. run_command answers help before body starts; otherwise it returns body's code, or
// usage_failure's when an input_error comes out.
bool asks_for_help(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h")
            return true;
    return false;
}

const std::string& operand(const std::vector<std::string>& args, std::size_t& i, const char* what)
{
    if (i + 1 >= args.size())
        throw argument_error(args[i] + " needs " + what);
    // Leaves i on the operand, so a loop that then steps i passes over it.
    return args[++i];
}

void take_file_argument(std::string& place, const std::string& arg, const char* command, const char* what)
{
    // Tested first, so a mistyped option after the file is reported as unknown, not as a second
    // file.
    if (is_option(arg))
        throw unknown_option(arg);
    if (!place.empty())
        throw argument_error(std::string(command) + " takes one " + what + "; " + in_quotes(arg) + " is one too many");
    place = arg;
}

int usage_failure(const std::string& command, const std::string& message)
{
    std::fprintf(stderr, "gauge_host%s: %s (see gauge_host%s --help)\n", command.c_str(), message.c_str(),
                 command.c_str());
    return EXIT_USAGE;
}

int run_command(const std::vector<std::string>& args, const std::string& command, const char* usage,
                const std::function<int()>& body)
{
    if (asks_for_help(args)) {
        std::fputs(usage, stdout);
        return EXIT_DONE;
    }
    try {
        return body();
    } catch (const input_error& error) {
        return usage_failure(command, error.what());
    }
}

}  // namespace gauge_host
