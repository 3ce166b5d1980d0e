// A gauge's declaration of its variables and events, one line each:
//   var   TOKEN NAME UNIT LOW HIGH STEP MEANING...
//   event EVENT NAME MEANING...
#include "declaration.h"

#include <algorithm>
#include <cmath>

#include "panel_runtime.h"
#include "text_lines.h"

namespace gauge_host {

namespace {

// Reads a gauge's declaration into lists of variables and events, from a file beside the module or
// from text in memory. Both entry points open a text_lines and hand it to read_declaration_from,
// which strips comments, splits each line into words and dispatches on the first. Helpers turn
// words into checked values, and a line that breaks the form throws an input_error carrying its
// position, so no partly read declaration is returned.
bool is_name(std::string_view word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The words from the given one to the end of the line, as written: the meaning.
std::string rest_of(std::string_view line, const std::vector<std::string_view>& words, std::size_t from)
{
    if (from >= words.size())
        return "";
    // The words must be views into this same line, since the offset comes from subtracting their
    // data pointers. Ending at the last word drops trailing blanks but keeps the spacing between
    // words.
    const std::size_t start = static_cast<std::size_t>(words[from].data() - line.data());
    const std::string_view& last = words.back();
    return std::string(line.substr(start, static_cast<std::size_t>(last.data() + last.size() - line.data()) - start));
}

double finite_or_throw(const source_position& at, std::string_view text, const char* what)
{
    const auto value = parse_number_text(text);
    // The number parser also accepts inf and nan, which would make no usable range or step.
    if (!value || !std::isfinite(*value))
        throw input_error(at, std::string("bad ") + what + " " + in_quotes(text) + ": give a number");
    return *value;
}

std::uint32_t token_or_throw(const source_position& at, std::string_view text, const char* what)
{
    const auto token = parse_token_text(text);
    if (!token)
        throw input_error(at, std::string("bad ") + what + " " + in_quotes(text) + ": " + TOKEN_FORMS);
    return *token;
}

}  // namespace

// The pointer leads into the vector, so adding a variable afterwards can leave it dangling.
const declared_variable* gauge_declaration::variable(std::uint32_t token) const
{
    for (const declared_variable& v : variables)
        if (v.token == token)
            return &v;
    return nullptr;
}

const declared_event* gauge_declaration::event(std::uint32_t id) const
{
    for (const declared_event& e : events)
        if (e.id == id)
            return &e;
    return nullptr;
}

namespace {

gauge_declaration read_declaration_from(text_lines& in, const std::string& file)
{
    gauge_declaration declared;
    declared.file = file;
    for (std::string text; in.next(text);) {
        const source_position at = in.at();
        std::string_view line = text;
        // Without a '#' find gives npos and the whole line stays. A '#' inside a meaning cuts it
        // there.
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> w = words_of(line);
        if (w.empty())
            continue;
        if (w[0] == "var") {
            // Eight words are 'var', the six fixed fields and at least one word of meaning.
            if (w.size() < 8 || !is_name(w[2]))
                throw input_error(at, "the line is 'var TOKEN NAME UNIT LOW HIGH STEP MEANING'");
            declared_variable v;
            v.token = token_or_throw(at, w[1], "token");
            v.name = std::string(w[2]);
            v.unit = w[3] == "-" ? "" : std::string(w[3]);
            v.low = finite_or_throw(at, w[4], "low end");
            v.high = finite_or_throw(at, w[5], "high end");
            v.step = finite_or_throw(at, w[6], "step");
            // Equal ends are refused too, so 5 to 5 fails just as 5 to 4 does.
            if (!(v.low < v.high) || !(v.step > 0.0))
                throw input_error(at, v.name + ": a range runs from low to a higher high, in steps above 0");
            // Compares values, not spelling: 0x10 and 16 are the same token. It runs before the
            // push, so v cannot match itself.
            if (declared.variable(v.token) != nullptr)
                throw input_error(at, "token " + hex(v.token) + " is declared twice");
            // Word 0 is 'var' and word 6 the step, so the meaning starts at word 7.
            v.meaning = rest_of(line, w, 7);
            declared.variables.push_back(std::move(v));
        } else if (w[0] == "event") {
            if (w.size() < 4 || !is_name(w[2]))
                throw input_error(at, "the line is 'event EVENT NAME MEANING'");
            declared_event e;
            e.id = token_or_throw(at, w[1], "event");
            if (declared.event(e.id) != nullptr)
                throw input_error(at, "event " + hex(e.id) + " is declared twice");
            e.name = std::string(w[2]);
            e.meaning = rest_of(line, w, 3);
            declared.events.push_back(std::move(e));
        } else {
            throw input_error(at, in_quotes(w[0]) + " begins no line: a line is 'var ...' or 'event ...'");
        }
    }
    return declared;
}

}  // namespace

gauge_declaration read_declaration(const std::string& module_path)
{
    const std::string file = beside_module(module_path, ".variables.txt");
    // A module without a declaration is no error: the result is empty, and so is its file name.
    if (!file_exists(file))
        return {};
    text_lines in(file, "declaration");
    return read_declaration_from(in, file);
}

gauge_declaration parse_declaration(std::string_view text, const std::string& file)
{
    // Here the file name only labels messages and the result; nothing is opened under it.
    text_lines in(text, file);
    return read_declaration_from(in, file);
}

}  // namespace gauge_host
