// The panel configuration reader: windows, their sizes and backgrounds, and the gauge lines, each with the line it
// came from.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

#include "panel_runtime.h"
#include "text_lines.h"

namespace gauge_host {

namespace {

// Turns a panel configuration into windows with their gauges, from a file or from text in memory.
// read_config_from strips comments from each line, then treats it as a section header or a
// KEY=VALUE pair whose meaning depends on the current section; read_gauge_line takes apart the
// gauge values. A window is checked for completeness when the next header or the end of the text
// closes it. Titles are collected on the way and attached last. Errors throw with a position,
// while a title without a window only adds a warning.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the same text, so the result must not outlive what was passed in.
std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The line without its comment: from // or ; to the end.
std::string_view uncommented(std::string_view line)
{
    const std::size_t slashes = line.find("//");
    const std::size_t semicolon = line.find(';');
    // A missing mark gives npos, the largest value, so min picks the earlier mark or keeps the
    // whole line. Quotes have no effect: a "//" inside a value starts a comment too.
    return line.substr(0, std::min(slashes, semicolon));
}

std::optional<int> whole_number(std::string_view text)
{
    text = trimmed(text);
    // from_chars takes a minus but not a plus, so the plus is removed first.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over after the digits fails the end test, so "12.5" is refused rather than cut to
    // 12.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "window07" -> 7; "gauge12" -> 12 with the prefix given.
std::optional<int> numbered(std::string_view key, std::string_view prefix)
{
    // The key must be longer than the prefix, so "window" alone has no number.
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view digits = key.substr(prefix.size());
    // Only digits may follow, so "window 7" and "window-7" are refused. At most four of them keeps
    // the number to 9999, well within an int.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 4)
        return std::nullopt;
    return whole_number(digits);
}

// Keeps empty fields, because a gauge line uses them for sizes left open: "a,,b" gives three
// fields. Even an empty value gives one empty field, so callers may read the first without a
// check.
std::vector<std::string_view> fields(std::string_view value)
{
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t comma = value.find(',', start);
        out.push_back(trimmed(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos)
            return out;
        start = comma + 1;
    }
}

int size_or_throw(const source_position& at, std::string_view text, const char* what)
{
    const auto value = whole_number(text);
    if (!value)
        throw input_error(at, std::string(what) + " " + in_quotes(text) + " is not a whole number");
    // Zero is refused along with negatives: a size that is given must be at least 1.
    if (*value <= 0 || *value > PANEL_MAX_SIZE)
        throw input_error(at, std::string(what) + " " + std::to_string(*value) + " is out of range: give 1 to " +
                                        std::to_string(PANEL_MAX_SIZE));
    return *value;
}

// Unlike a size, a position may be zero or negative, within the same limit on both sides.
int position_or_throw(const source_position& at, std::string_view text, const char* what)
{
    const auto value = whole_number(text);
    if (!value)
        throw input_error(at, std::string(what) + " " + in_quotes(text) + " is not a whole number");
    if (*value < -PANEL_MAX_POSITION || *value > PANEL_MAX_POSITION)
        throw input_error(at, std::string(what) + " " + std::to_string(*value) + " is out of range: give -" +
                                        std::to_string(PANEL_MAX_POSITION) + " to " +
                                        std::to_string(PANEL_MAX_POSITION));
    return *value;
}

// A size field is empty (left to the gauge), a number, or not a size at all (the parameter begins there).
bool looks_numeric(std::string_view field)
{
    // Looks at the first character only. "12abc" therefore counts as a size and is then refused by
    // size_or_throw, instead of passing silently as a parameter.
    return !field.empty() && (std::isdigit(static_cast<unsigned char>(field[0])) || field[0] == '-' || field[0] == '+');
}

// The gauge file is loaded as code: it must be a plain name inside the gauges folder, never a path out of it.
void check_gauge_file(const source_position& at, const std::string& file)
{
    if (file.empty())
        throw input_error(at, "the gauge line names no module file before '!'");
    // Either slash or a colon is refused on every platform, and so is a leading dot.
    if (file.find_first_of("/\\:") != std::string::npos || file == "." || file == ".." || file[0] == '.')
        throw input_error(at, "module file " + in_quotes(file) + " must be a plain file name in the gauges folder");
}

// Reads FILE!GAUGE, X, Y, then optionally a width, a height and a parameter. The key is stored as
// given; its number plays no part here.
gauge_line read_gauge_line(const source_position& at, const std::string& key, std::string_view value)
{
    const std::vector<std::string_view> f = fields(value);
    const std::string_view name = f[0];
    // Splits at the first '!', so a later one stays in the gauge name.
    const std::size_t bang = name.find('!');
    if (bang == std::string_view::npos)
        throw input_error(at, in_quotes(name) + " is not FILE!GAUGE");
    gauge_line g;
    g.at = at;
    g.key = key;
    g.file = std::string(trimmed(name.substr(0, bang)));
    g.gauge = std::string(trimmed(name.substr(bang + 1)));
    // Checked before the extension is added: an empty name would otherwise turn into ".gau", and
    // messages quote the name as written.
    check_gauge_file(at, g.file);
    if (g.gauge.empty())
        throw input_error(at, "the gauge line names no gauge after '!'");
    // Only a name without a dot gets the extension: "compass" becomes "compass.gau", while
    // "compass.dll" stays.
    if (g.file.find('.') == std::string::npos)
        g.file += ".gau";
    if (f.size() < 3)
        throw input_error(at, "the gauge line needs FILE!GAUGE, X, Y");
    g.x = position_or_throw(at, f[1], "x");
    g.y = position_or_throw(at, f[2], "y");
    std::size_t next = 3;
    // Fills width, then height, and stops at the first field that is no size. After X and Y,
    // ",,50,abc" leaves the width unset, makes the height 50 and the parameter "abc"; ",abc"
    // leaves both unset.
    for (std::optional<int>* size : {&g.width, &g.height}) {
        if (next >= f.size())
            break;
        if (f[next].empty()) {
            ++next;
            continue;
        }
        if (!looks_numeric(f[next]))
            break;
        *size = size_or_throw(at, f[next], size == &g.width ? "width" : "height");
        ++next;
    }
    // Puts back the commas that fields split at, so a parameter may contain them. Blanks around
    // each comma are lost: "1, 2" becomes "1,2".
    for (std::size_t i = next; i < f.size(); ++i)
        g.parameter += (i > next ? "," : "") + std::string(f[i]);
    return g;
}

}  // namespace

// Returns a reference into `windows`, so it holds only while that vector is left unchanged.
const window_config& panel_config::window(int number) const
{
    for (const window_config& w : windows)
        if (w.number == number)
            return w;
    throw input_error(source_position{path, 0}, "has no [Window" + std::string(number < 10 ? "0" : "") +
                                                          std::to_string(number) + "]");
}

namespace {

panel_config read_config_from(text_lines& lines, const std::string& path)
{
    panel_config config;
    config.path = path;
    const std::size_t slash = path.find_last_of("/\\");
    // "a/b.cfg" gives "a" and a bare name gives ".". A slash at position 0 is kept, so "/b.cfg"
    // gives "/" and not an empty folder.
    config.folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);

    enum class section { none, titles, window, other } in = section::none;
    std::map<int, std::pair<std::string, source_position>> titles;
    std::map<std::string, int> gauge_keys;  // of the window being read: key -> line
    // Points into config.windows, which may move when it grows, so it is set anew after each
    // push_back. It is null outside a window section.
    window_config* window = nullptr;
    bool sized = false;

    // Closes the open window, which must have a size and at least one gauge. With none open it
    // does nothing, so it can be called at every header.
    auto finish_window = [&] {
        if (window == nullptr)
            return;
        if (!sized)
            throw input_error(window->at, "[Window" + std::to_string(window->number) + "] has no size_mm");
        if (window->gauges.empty())
            throw input_error(window->at, "[Window" + std::to_string(window->number) + "] has no gauges");
        window = nullptr;
    };

    for (std::string raw; lines.next(raw);) {
        const std::string_view line = trimmed(uncommented(raw));
        if (line.empty())
            continue;
        const source_position at = lines.at();

        if (line.front() == '[') {
            // A lone "[" fails here as well, so past this test the line has both brackets and the
            // size() - 2 below cannot wrap around.
            if (line.back() != ']')
                throw input_error(at, "section header " + in_quotes(line) + " has no closing ']'");
            // Runs before the new name is looked at, so a header of any kind ends the window
            // before it.
            finish_window();
            const std::string name = lower(trimmed(line.substr(1, line.size() - 2)));
            if (name == "window titles") {
                in = section::titles;
            } else if (const auto n = numbered(name, "window")) {
                // Compares numbers, not spelling, so [Window7] after [Window07] is a repeat.
                for (const window_config& w : config.windows)
                    if (w.number == *n)
                        throw input_error(at, "[" + std::string(trimmed(line.substr(1, line.size() - 2))) +
                                                        "] comes a second time (first at line " +
                                                        std::to_string(w.at.line) + ")");
                in = section::window;
                config.windows.push_back({});
                window = &config.windows.back();
                window->at = at;
                window->number = *n;
                // The size and the gauge keys belong to one window; left over, they would let a
                // window without a size pass or refuse a valid gauge01.
                sized = false;
                gauge_keys.clear();
            } else {
                in = section::other;
            }
            continue;
        }

        // Only the first '=' splits, so a value may contain others.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            throw input_error(at, in_quotes(line) + " is neither KEY=VALUE nor a [SECTION]");
        // Keys are matched in lower case, while the value keeps its case for names, files and
        // titles.
        const std::string key = lower(trimmed(line.substr(0, equals)));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key.empty())
            throw input_error(at, in_quotes(line) + " has no key before '='");

        switch (in) {
        case section::none: throw input_error(at, in_quotes(key) + " comes before any [SECTION]");
        // Lines in an unknown section are skipped, but only after the checks above: they too must
        // read KEY=VALUE.
        case section::other: break;
        case section::titles:
            // A later title for the same number replaces the earlier one, and other keys here are
            // passed over.
            if (const auto n = numbered(key, "window"))
                titles[*n] = {std::string(value), at};
            break;
        case section::window:
            // A key that is neither size_mm, file nor gaugeNN is passed over without a message.
            if (key == "size_mm") {
                const std::vector<std::string_view> f = fields(value);
                if (f.size() > 2)
                    throw input_error(at, "size_mm is W or W,H, not " + in_quotes(value));
                // The first field always exists. Left empty, as in ",300", it is refused as not a
                // whole number.
                window->width = size_or_throw(at, f[0], "window width");
                if (f.size() == 2)
                    window->height = size_or_throw(at, f[1], "window height");
                sized = true;
            } else if (key == "file") {
                window->background = std::string(value);
                window->background_at = at;
            } else if (numbered(key, "gauge")) {
                if (const auto seen = gauge_keys.find(key); seen != gauge_keys.end())
                    throw input_error(at, key + " comes a second time in this window (first at line " +
                                                    std::to_string(seen->second) + ")");
                gauge_keys[key] = at.line;
                // Gauges are kept in the order of their lines, not by the number in their keys.
                window->gauges.push_back(read_gauge_line(at, key, value));
            }
            break;
        }
    }
    // The last window has no header after it to close it, so it is checked here.
    finish_window();
    if (config.windows.empty())
        throw input_error(source_position{path, 0}, "has no [WindowNN] section");
    // Done after all lines are read, because the titles may come before the windows they name. The
    // map runs by number, so warnings come out in that order.
    for (const auto& [n, title] : titles) {
        // The capture is written n = n because C++17 does not let a lambda capture a structured
        // binding directly.
        auto found = std::find_if(config.windows.begin(), config.windows.end(),
                                  [n = n](const window_config& w) { return w.number == n; });
        if (found == config.windows.end())
            config.warnings.push_back(title.second.text() + ": a title for Window" + std::to_string(n) +
                                      ", which has no section");
        else
            found->title = title.first;
    }
    return config;
}

}  // namespace

panel_config read_panel_config(const std::string& path)
{
    text_lines in(path, "panel configuration");
    return read_config_from(in, path);
}

panel_config parse_panel_config(std::string_view text, const std::string& path)
{
    // Nothing is opened under this path: it labels messages, and the folder is derived from it as
    // for a file.
    text_lines in(text, path);
    return read_config_from(in, path);
}

}  // namespace gauge_host
