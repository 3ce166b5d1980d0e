// Values written as text.
#include "text_values.h"

#include <cmath>

#include "gauge_host.h"

namespace gauge_host {

// Reads numbers, tokens and options given as text and words the errors for them. parse_whole_text
// returns nothing for bad text; the _or_throw functions call a parser and turn that result into an
// argument_error. Each message quotes the text through in_quotes, which cuts long input, so its
// size stays bounded.
std::string in_quotes(std::string_view text)
{
    const std::string_view shown = first_characters(text, MAX_QUOTED_CHARACTERS);
    return "'" + std::string(shown) + (shown.size() < text.size() ? "...'" : "'");
}

bool is_option(std::string_view arg)
{
    // A lone '-' is no option, but '-5' is one, so this must not be asked about numbers.
    return arg.size() > 1 && arg[0] == '-';
}

input_error unknown_option(std::string_view arg)
{
    return argument_error("unknown option " + in_quotes(arg));
}

std::optional<int> parse_whole_text(std::string_view text, int low, int high)
{
    const auto value = parse_number_text(text);
    // The negated range test also refuses nan, whose comparisons are false, and keeps the cast
    // below within int. 5.0 equals its floor and passes; 5.5 does not.
    if (!value || !(*value >= low && *value <= high) || *value != std::floor(*value))
        return std::nullopt;
    return static_cast<int>(*value);
}

int whole_or_throw(std::string_view text, int low, int high, const std::string& what)
{
    const auto value = parse_whole_text(text, low, high);
    if (!value)
        throw argument_error("bad " + what + " " + in_quotes(text) + ": give a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high));
    return *value;
}

std::uint32_t token_or_throw(std::string_view text, const std::string& what, std::string_view forms)
{
    const auto token = parse_token_text(text);
    if (!token)
        throw argument_error("bad " + what + " " + in_quotes(text) + ": " + std::string(forms));
    return *token;
}

double value_or_throw(std::string_view text, std::string_view whose)
{
    const auto value = parse_number_text(text);
    if (!value)
        throw argument_error("bad value " + in_quotes(text) + " for " + std::string(whose) +
                          ": give a number, nan, inf or -inf");
    return *value;
}

}  // namespace gauge_host
