// Values and tokens on the wire, and a source's fields: JSON numbers cannot hold every value a variable may take.
#include <cmath>
#include <cstdio>
#include <limits>

#include "workbench.h"

namespace gauge_host::workbench {

std::string message_text(const json& message)
{
    // The default strict handler would throw on text that is not UTF-8. The -1 keeps the message
    // on one line, and false leaves other characters unescaped.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

json value_to_json(double value)
{
    // The JSON library writes a NaN or an infinity as null, so each goes out as a string instead.
    // The sign of a NaN is dropped.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return value;
}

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
    int used = 0;
    // %n stores how many characters were read, so trailing text is refused: "1.5x" reads 3 of 4.
    // Leading blanks pass. The finite check refuses spellings not listed above, such as
    // "infinity".
    if (std::sscanf(text.c_str(), "%lf%n", &parsed, &used) == 1 && used == static_cast<int>(text.size()) &&
        std::isfinite(parsed))
        return parsed;
    return std::nullopt;
}

std::optional<std::uint32_t> token_from_json(const json& token)
{
    // Negative numbers and fractions are refused, and so is 81.0, which is held as a
    // floating-point number.
    if (token.is_number_unsigned() && token.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(token.get<std::uint64_t>());
    if (!token.is_string())
        return std::nullopt;
    const std::string text = token.get<std::string>();
    // "0x" and one to eight digits, so the sum below cannot overflow 32 bits.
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
        // "0x51" gives 5, then 5 * 16 + 1 = 81.
        parsed = parsed * 16 + static_cast<std::uint32_t>(digit);
    }
    return parsed;
}

}  // namespace gauge_host::workbench

namespace gauge_host::workbench {

json fields_to_json(const source_fields& fields)
{
    // Starts as an object so that no fields give {} and not null. A repeated key keeps its last
    // value.
    json out = json::object();
    for (const auto& [key, value] : fields)
        std::visit([&](const auto& v) { out[key] = v; }, value);
    return out;
}

source_fields fields_from_json(const json& message)
{
    source_fields out;
    if (!message.is_object())
        return out;
    // Nulls, arrays and nested objects are skipped; integers become doubles, exact up to 2^53.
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
