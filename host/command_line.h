// What the host's commands share on their command lines: one-line usage errors, exit codes and the readers of
// options' operands, so that each command words a bad argument the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gauge_host {

constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The largest scale and frame count a command takes.
constexpr int COMMAND_MAX_SCALE = 16;
constexpr int COMMAND_MAX_FRAMES = 100000;

// How a token is given on a command line, after "bad token 'TEXT': ".
constexpr const char* TOKEN_FORMS = "give it in hex (0x51) or decimal (81)";

// A usage error: the message is one line, and the command exits with EXIT_USAGE.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string in_quotes(std::string_view text);

// An argument that looks like an option (-x, --name) rather than a file.
bool is_option(std::string_view arg);
usage_error unknown_option(std::string_view arg);

bool asks_for_help(const std::vector<std::string>& args);

// The operand of the option at args[i], moving i onto it; "OPTION needs WHAT" when the line ends first.
const std::string& operand(const std::vector<std::string>& args, std::size_t& i, const char* what);

// An argument no option of the command took: its one file into place, else "unknown option 'ARG'" or
// "COMMAND takes one WHAT; 'ARG' is one too many".
void take_file_argument(std::string& place, const std::string& arg, const char* command, const char* what);

// A whole number from low to high (5, +5 and 5.0 alike), or nothing.
std::optional<int> parse_whole_text(std::string_view text, int low, int high);
// The same or "bad WHAT 'TEXT': give a whole number from LOW to HIGH".
int whole_or_throw(std::string_view text, int low, int high, const std::string& what);

// A token in hex or decimal, or "bad WHAT 'TEXT': FORMS".
std::uint32_t token_or_throw(std::string_view text, const std::string& what = "token",
                             std::string_view forms = TOKEN_FORMS);
// Any number, nan and inf included, or "bad value 'TEXT' for WHOSE: give a number, nan, inf or -inf".
double value_or_throw(std::string_view text, std::string_view whose);

// Prints "gauge_host COMMAND: MESSAGE (see gauge_host COMMAND --help)" and gives EXIT_USAGE; command is "" or
// " name".
int usage_failure(const std::string& command, const std::string& message);

// A command around its body: the usage text on --help or -h, else what body() gives, a usage_error it throws
// put by usage_failure.
int run_command(const std::vector<std::string>& args, const std::string& command, const char* usage,
                const std::function<int()>& body);

}  // namespace gauge_host
