// Values written as text, as command lines, scenario lines and pages give them, each read the same way with the
// same messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input_error.h"

namespace gauge_host {

// The largest scale and frame count a command takes.
constexpr int COMMAND_MAX_SCALE = 16;
constexpr int COMMAND_MAX_FRAMES = 100000;

// How a token is given on a command line, after "bad token 'TEXT': ".
constexpr const char* TOKEN_FORMS = "give it in hex (0x51) or decimal (81)";

// A text in single quotes for a message: at most its first MAX_QUOTED_CHARACTERS characters, "..." marking a cut.
constexpr std::size_t MAX_QUOTED_CHARACTERS = 200;
std::string in_quotes(std::string_view text);

// An argument that looks like an option (-x, --name) rather than a file.
bool is_option(std::string_view arg);
input_error unknown_option(std::string_view arg);

// A token or event id in hex (0x356) or decimal (854); a number, nan and inf included.
std::optional<std::uint32_t> parse_token_text(std::string_view text);
std::optional<double> parse_number_text(std::string_view text);

// A whole number from low to high (5, +5 and 5.0 alike), or nothing.
std::optional<int> parse_whole_text(std::string_view text, int low, int high);
// The same or "bad WHAT 'TEXT': give a whole number from LOW to HIGH".
int whole_or_throw(std::string_view text, int low, int high, const std::string& what);

// A token in hex or decimal, or "bad WHAT 'TEXT': FORMS".
std::uint32_t token_or_throw(std::string_view text, const std::string& what = "token",
                             std::string_view forms = TOKEN_FORMS);
// Any number, nan and inf included, or "bad value 'TEXT' for WHOSE: give a number, nan, inf or -inf".
double value_or_throw(std::string_view text, std::string_view whose);

}  // namespace gauge_host
