// The simulator variables the host knows by name: what each token means to this host, its unit and the range a
// control on the page covers. A gauge may read any other token; the page then offers a plain control.
#include <cmath>
#include <cstdio>
#include <limits>

#include "workbench.h"

namespace gauge_host::workbench {

namespace {

// Maps simulator tokens to descriptions and converts values, tokens and field lists to and from
// JSON. A single constant table feeds both the full listing and the single lookup, and nothing
// here changes it. The parsers report bad input with an empty optional or by leaving a field out,
// so callers must check what they get. Non-finite numbers travel as text, because JSON has no
// number for them.
constexpr double GEAR_DOWN = 16383.0;
constexpr double DEVIATION_FULL_SCALE = 127.0;

// clang-format off
constexpr token_info TOKENS[] = {
    //  token   name                    meaning                                          unit        low     high    step
    {0x0000, "unused_0x0",           "read by the DME, shown nowhere",               "",          0.0,    1.0,    1.0},
    {0x000A, "unused_0xa",           "read by the DME, shown nowhere",               "",          0.0,    1.0,    1.0},
    {0x001F, "dme1_distance",        "DME 1 distance",                               "nm",        0.0,  200.0,    0.1},
    {0x0020, "dme1_speed",           "DME 1 ground speed",                           "kt",        0.0,  999.0,    1.0},
    {0x0023, "dme2_distance",        "DME 2 distance",                               "nm",        0.0,  200.0,    0.1},
    {0x0024, "dme2_speed",           "DME 2 ground speed",                           "kt",        0.0,  999.0,    1.0},
    {0x0028, "nav_deviation",        "course deviation, full scale at +-127",        "raw",    -DEVIATION_FULL_SCALE, DEVIATION_FULL_SCALE, 1.0},
    {0x0029, "glideslope_deviation", "glideslope deviation, full scale at +-127",    "raw",    -DEVIATION_FULL_SCALE, DEVIATION_FULL_SCALE, 1.0},
    {0x002C, "glideslope_received",  "glideslope received: 1 shows the pointers",    "flag",      0.0,    1.0,    1.0},
    {0x0031, "nav_received",         "NAV signal received: 1 clears the NAV flag",   "flag",      0.0,    1.0,    1.0},
    {0x0051, "heading",              "heading, the compass card",                    "deg",       0.0,  360.0,    1.0},
    {0x006A, "heading_reference",    "heading reference valid: 1 clears the HDG flag", "flag",    0.0,    1.0,    1.0},
    {0x006B, "heading_bug",          "heading bug setting",                          "deg",       0.0,  360.0,    1.0},
    {0x014C, "gear_nose",            "nose gear position, 16383 down and locked",    "raw",       0.0, GEAR_DOWN, 1.0},
    {0x014D, "gear_left",            "left main gear position, 16383 down and locked", "raw",     0.0, GEAR_DOWN, 1.0},
    {0x014E, "gear_right",           "right main gear position, 16383 down and locked", "raw",    0.0, GEAR_DOWN, 1.0},
    {0x0176, "dme_time",             "DME time to station",                          "min",       0.0,  120.0,    1.0},
    {0x0305, "avionics_power",       "avionics power: 1 on",                         "flag",      0.0,    1.0,    1.0},
    {0x0355, "to_from",              "TO/FROM: 1 TO, -1 FROM, 0 neither",            "",         -1.0,    1.0,    1.0},
    {0x0356, "course",               "selected course",                              "deg",       0.0,  360.0,    1.0},
};
// clang-format on

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and nothing is copied.
std::span<const token_info> token_table()
{
    return TOKENS;
}

// A linear scan of the table by token number. An unlisted token still gets a usable row: its own
// number, an empty name and a range of -1000 to 1000 in steps of 1.
token_info describe_token(std::uint32_t token)
{
    for (const token_info& row : TOKENS)
        if (row.token == token)
            return row;
    return {token, "", "a variable this host has no name for", "", -1000.0, 1000.0, 1.0};
}

std::string message_text(const json& message)
{
    // Indent -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8. The
    // replace handler swaps invalid UTF-8 for a replacement character, where the default handler
    // would throw.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// NaN and infinities become strings that value_from_json reads back; written as JSON numbers they
// would be dumped as null.
json value_to_json(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return value;
}

// Accepts a JSON number or a string. The named non-finite spellings are matched first, since the
// general parse below takes finite results only.
std::optional<double> value_from_json(const json& value)
{
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    if (text == "nan" || text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == "-nan")
        return -std::numeric_limits<double>::quiet_NaN();
    if (text == "inf" || text == "+inf" || text == "Infinity")
        return std::numeric_limits<double>::infinity();
    if (text == "-inf" || text == "-Infinity")
        return -std::numeric_limits<double>::infinity();
    // Any other number the page sends as text, such as 1e-310 that a JSON reader might round.
    double parsed = 0.0;
    // %n stores how many characters were consumed and does not add to sscanf's result. Comparing
    // it with the length rejects trailing text: "12abc" converts 12 but stops at 3 of 5
    // characters. An overflow to infinity fails the finite test.
    int used = 0;
    if (std::sscanf(text.c_str(), "%lf%n", &parsed, &used) == 1 && used == static_cast<int>(text.size()) &&
        std::isfinite(parsed))
        return parsed;
    return std::nullopt;
}

// Takes an unsigned JSON integer that fits 32 bits, or hex text with a 0x prefix. Negative
// numbers, fractions and decimal text give nullopt.
std::optional<std::uint32_t> token_from_json(const json& token)
{
    if (token.is_number_unsigned() && token.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(token.get<std::uint64_t>());
    if (!token.is_string())
        return std::nullopt;
    const std::string text = token.get<std::string>();
    // Length 3 to 10 means the prefix plus one to eight hex digits, so the loop below cannot
    // overflow 32 bits.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    std::uint32_t parsed = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        // Each digit shifts the earlier ones up by four bits: "0x1F" gives 1, then 1 * 16 + 15 =
        // 31.
        parsed = parsed * 16 + static_cast<std::uint32_t>(digit);
    }
    return parsed;
}

}  // namespace gauge_host::workbench

namespace gauge_host::workbench {

json fields_to_json(const source_fields& fields)
{
    // Starting from an object makes an empty list come out as {} and not null. If a key repeats,
    // the later value overwrites the earlier one.
    json out = json::object();
    for (const auto& [key, value] : fields)
        std::visit([&](const auto& v) { out[key] = v; }, value);
    return out;
}

// A message that is not an object yields an empty list. Nulls, arrays and nested objects are
// skipped without an error. Every number becomes a double, so integers beyond 2^53 may lose their
// last digits.
source_fields fields_from_json(const json& message)
{
    source_fields out;
    if (!message.is_object())
        return out;
    for (const auto& [key, value] : message.items()) {
        if (value.is_boolean())
            out.emplace_back(key, value.get<bool>());
        else if (value.is_number())
            out.emplace_back(key, value.get<double>());
        else if (value.is_string())
            out.emplace_back(key, value.get<std::string>());
    }
    return out;
}

}  // namespace gauge_host::workbench
