// The commands' shared argument handling.
#include "command_line.h"

#include <cmath>
#include <cstdio>

#include "panel_runtime.h"

namespace gauge_host {

// Reads the commands' arguments and gives bad ones a common wording. The readers throw
// usage_error; run_command, wrapped around a command's body, catches it and lets usage_failure
// print it to stderr and supply the exit code.
std::string in_quotes(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// A lone dash counts as a file, and the length test keeps arg[0] off an empty text. A negative
// number such as -6 does count as an option.
bool is_option(std::string_view arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

usage_error unknown_option(std::string_view arg)
{
    return usage_error("unknown option " + in_quotes(arg));
}

bool asks_for_help(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h")
            return true;
    return false;
}

// With args {--scale, 2} and i at 0, gives 2 and leaves i at 1. The next argument is taken even
// when it starts with a dash, so -6 can be an operand.
const std::string& operand(const std::vector<std::string>& args, std::size_t& i, const char* what)
{
    if (i + 1 >= args.size())
        throw usage_error(args[i] + " needs " + what);
    return args[++i];
}

void take_file_argument(std::string& place, const std::string& arg, const char* command, const char* what)
{
    if (is_option(arg))
        throw unknown_option(arg);
    if (!place.empty())
        throw usage_error(std::string(command) + " takes one " + what + "; " + in_quotes(arg) + " is one too many");
    place = arg;
}

std::optional<int> parse_whole_text(std::string_view text, int low, int high)
{
    const auto value = parse_number_text(text);
    // The negated range test also turns nan away, as its comparisons are false, and must come
    // before the cast, which is undefined outside int's range. From 1 to 16, 5.0 gives 5 and 2.5
    // nothing.
    if (!value || !(*value >= low && *value <= high) || *value != std::floor(*value))
        return std::nullopt;
    return static_cast<int>(*value);
}

int whole_or_throw(std::string_view text, int low, int high, const std::string& what)
{
    const auto value = parse_whole_text(text, low, high);
    if (!value)
        throw usage_error("bad " + what + " " + in_quotes(text) + ": give a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high));
    return *value;
}

std::uint32_t token_or_throw(std::string_view text, const std::string& what, std::string_view forms)
{
    const auto token = parse_token_text(text);
    if (!token)
        throw usage_error("bad " + what + " " + in_quotes(text) + ": " + std::string(forms));
    return *token;
}

double value_or_throw(std::string_view text, std::string_view whose)
{
    const auto value = parse_number_text(text);
    if (!value)
        throw usage_error("bad value " + in_quotes(text) + " for " + std::string(whose) +
                          ": give a number, nan, inf or -inf");
    return *value;
}

int usage_failure(const std::string& command, const std::string& message)
{
    std::fprintf(stderr, "gauge_host%s: %s (see gauge_host%s --help)\n", command.c_str(), message.c_str(),
                 command.c_str());
    return EXIT_USAGE;
}

// Help wins before body runs, wherever it stands in args. Exceptions other than usage_error pass
// through to the caller.
int run_command(const std::vector<std::string>& args, const std::string& command, const char* usage,
                const std::function<int()>& body)
{
    if (asks_for_help(args)) {
        std::fputs(usage, stdout);
        return 0;
    }
    try {
        return body();
    } catch (const usage_error& error) {
        return usage_failure(command, error.what());
    }
}

}  // namespace gauge_host
