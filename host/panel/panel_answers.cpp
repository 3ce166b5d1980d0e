// The answers table: what the host's simulator does when a gauge sends a key event, read from a text file.
#include <cmath>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "panel_runtime.h"
#include "text_lines.h"

namespace gauge_host {

namespace {

// Reads the table that says how each key event changes a variable, and holds the word, token and
// number parsers it is built on. find_answers picks the file, and read_answers and parse_answers
// feed file or memory text to read_answers_from. That works line by line and in order: a host
// variable must be declared before an answer targets it, and an event may be answered once. The
// first line that breaks a rule throws an input_error with its position.
bool is_name(std::string_view text)
{
    return !text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_') &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

double number_or_throw(const source_position& at, std::string_view text, const char* what)
{
    const auto value = parse_number_text(text);
    if (!value)
        throw input_error(at, std::string(what) + " " + in_quotes(text) + " is not a number");
    return *value;
}

}  // namespace

// Splits at runs of blanks without copying: the words are views into the caller's line and last
// only as long as its text.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Counting '\r' as blank lets files with CRLF line ends read the same as others.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        std::size_t end = i;
        while (end < line.size() && !blank(line[end]))
            ++end;
        // Trailing blanks leave i at the end with nothing after it; this test keeps an empty word
        // out.
        if (end > i)
            out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// Takes hex with 0x or plain decimal: 0x1007E and 65662 give the same value. Empty text, signs,
// trailing characters and values beyond 32 bits give nullopt.
std::optional<std::uint32_t> parse_token_text(std::string_view text)
{
    int base = 10;
    // from_chars does not accept the 0x prefix in base 16, so it is removed here. A bare "0x" is
    // too short for this branch and then fails as decimal at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_number_text(std::string_view text)
{
    // from_chars refuses a leading plus, so one is dropped. "+-5" keeps its plus and is therefore
    // refused instead of being read as -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-')
        text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checking the end makes the whole text count: "12x" parses as 12 but stops before the 'x', so
    // it is refused.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string sim_variable::text() const
{
    return name.empty() ? hex(token) : name;
}

const key_answer* answers_table::find(std::uint32_t event) const
{
    for (const key_answer& a : answers)
        if (a.event == event)
            return &a;
    return nullptr;
}

// Brings a value into low up to but not including high, which must be above low. For 0 to 360, 370
// gives 10 and 360 gives 0.
double wrapped(double value, double low, double high)
{
    double inside = std::fmod(value - low, high - low);
    // fmod keeps the sign of its first argument: -10 in 0 to 360 leaves -10, and adding the width
    // makes it 350.
    if (inside < 0.0)
        inside += high - low;
    return low + inside;
}

std::optional<answers_table> find_answers(const std::optional<std::string>& asked, std::vector<std::string>& warnings)
{
    // A file asked for by name is the only one tried. Otherwise the default name is looked for as
    // it stands, then beside the program, and finding neither is only a warning.
    if (asked)
        return read_answers(*asked);
    if (file_exists(DEFAULT_ANSWERS_FILE))
        return read_answers(DEFAULT_ANSWERS_FILE);
    if (const std::string beside = beside_program(DEFAULT_ANSWERS_FILE); file_exists(beside))
        return read_answers(beside);
    warnings.push_back(std::string("no ") + DEFAULT_ANSWERS_FILE + ": key events are only logged");
    return std::nullopt;
}

namespace {

answers_table read_answers_from(text_lines& in, const std::string& path)
{
    answers_table table;
    table.path = path;
    for (std::string text; in.next(text);) {
        std::string_view line = text;
        std::string note;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            // The comment's words become the answer's note, joined by single blanks. They are
            // copied into a string, since the views end with this line's text.
            const std::vector<std::string_view> comment = words_of(line.substr(hash + 1));
            for (std::string_view w : comment)
                note += (note.empty() ? "" : " ") + std::string(w);
            line = line.substr(0, hash);
        }
        const std::vector<std::string_view> w = words_of(line);
        if (w.empty())
            continue;
        const source_position at = in.at();

        if (w[0] == "variable") {
            if (w.size() != 3 || !is_name(w[1]))
                throw input_error(at, "the line is 'variable NAME START'");
            // A linear search keeps the variables in a list in the order of their lines.
            for (const auto& [name, value] : table.host_variables)
                if (name == w[1])
                    throw input_error(at, "variable " + name + " is declared twice");
            table.host_variables.emplace_back(std::string(w[1]), number_or_throw(at, w[2], "start value"));
            continue;
        }

        const auto event = parse_token_text(w[0]);
        if (!event)
            throw input_error(at, in_quotes(w[0]) + " is neither 'variable' nor an event id (hex 0x1007E or decimal)");
        // find returns the first match, so a second answer for an event could never take effect;
        // it is refused with the earlier line named.
        if (const key_answer* earlier = table.find(*event))
            throw input_error(at, "event " + hex(*event) + " is answered twice (first at line " +
                                            std::to_string(earlier->at.line) + ")");
        key_answer a;
        a.at = at;
        a.event = *event;
        a.note = note;
        // Four words is the shortest valid form of either action, so w[1] to w[3] can be read
        // below without further checks.
        if (w.size() < 4)
            throw input_error(at, "the line is 'EVENT add TARGET STEP [wrap LOW HIGH]' or 'EVENT set TARGET VALUE'");
        // A token starts with a digit and a name cannot, so no word fits both forms.
        if (const auto token = parse_token_text(w[2])) {
            a.target.token = *token;
        } else if (is_name(w[2])) {
            const bool declared = std::any_of(table.host_variables.begin(), table.host_variables.end(),
                                              [&](const auto& v) { return v.first == w[2]; });
            if (!declared)
                throw input_error(at, "variable " + std::string(w[2]) + " is not declared by a 'variable' line above");
            a.target.name = std::string(w[2]);
        } else {
            throw input_error(at, in_quotes(w[2]) + " is neither a token nor a variable name");
        }
        if (w[1] == "set") {
            if (w.size() != 4)
                throw input_error(at, "the line is 'EVENT set TARGET VALUE'");
            a.action = key_answer::kind::set;
            a.amount = number_or_throw(at, w[3], "value");
        } else if (w[1] == "add") {
            a.action = key_answer::kind::add;
            a.amount = number_or_throw(at, w[3], "step");
            // The seven words are EVENT add TARGET STEP wrap LOW HIGH; with add, any count other
            // than 4 or 7 is refused.
            if (w.size() == 7 && w[4] == "wrap") {
                const double low = number_or_throw(at, w[5], "wrap low");
                const double high = number_or_throw(at, w[6], "wrap high");
                // Equal ends would leave a range of width 0, and wrapped takes a remainder by that
                // width.
                if (!(low < high))
                    throw input_error(at, "wrap needs LOW below HIGH");
                a.wrap = std::pair{low, high};
            } else if (w.size() != 4) {
                throw input_error(at, "the line is 'EVENT add TARGET STEP [wrap LOW HIGH]'");
            }
        } else {
            throw input_error(at, "unknown action " + in_quotes(w[1]) + ": give add or set");
        }
        table.answers.push_back(a);
    }
    return table;
}

}  // namespace

answers_table read_answers(const std::string& path)
{
    text_lines in(path, "answers file");
    return read_answers_from(in, path);
}

answers_table parse_answers(std::string_view text, const std::string& path)
{
    // The path is only a label here, for messages and the table's path field.
    text_lines in(text, path);
    return read_answers_from(in, path);
}

}  // namespace gauge_host
