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

#include "input_error.h"
#include "text_values.h"

namespace gauge_host {

// The exit status of every command.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_CHECK_FAILED = 1;   // a module failed a check of the host, or a file could not be written
constexpr int EXIT_NOT_ANSWERING = 1;  // the outside simulator did not answer
constexpr int EXIT_USAGE = 2;          // bad input: an argument, or a file's text




bool asks_for_help(const std::vector<std::string>& args);

// The operand of the option at args[i], moving i onto it; "OPTION needs WHAT" when the line ends first.
const std::string& operand(const std::vector<std::string>& args, std::size_t& i, const char* what);

// An argument no option of the command took: its one file into place, else "unknown option 'ARG'" or
// "COMMAND takes one WHAT; 'ARG' is one too many".
void take_file_argument(std::string& place, const std::string& arg, const char* command, const char* what);

// Prints "gauge_host COMMAND: MESSAGE (see gauge_host COMMAND --help)" and gives EXIT_USAGE; command is "" or
// " name".
int usage_failure(const std::string& command, const std::string& message);

// A command around its body: the usage text on --help or -h, else what body() gives, an input_error it throws put
// by usage_failure.
int run_command(const std::vector<std::string>& args, const std::string& command, const char* usage,
                const std::function<int()>& body);

}  // namespace gauge_host
