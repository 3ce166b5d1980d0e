// Recorded flights: a CSV of token values over time, interpolated between its rows.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "panel_runtime.h"
#include "text_lines.h"

namespace gauge_host {

namespace {

constexpr std::string_view STEP_SUFFIX = ":step";

// The result is a view into the caller's text, so it lives no longer than that text. Carriage
// returns count as blanks, so lines ending in CR LF read the same.
std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// There is at least one cell, even for an empty row, so callers may read the first without a test.
// Empty cells are kept: "1,,2," gives four, the second and the last empty.
std::vector<std::string_view> cells(std::string_view row)
{
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t comma = row.find(',', start);
        out.push_back(trimmed(row.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos)
            return out;
        start = comma + 1;
    }
}

std::optional<std::uint32_t> hex_token(std::string_view text)
{
    // Three characters at least, so that a bare "0x" without digits is refused.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops at the first character that is no hex digit, so the end is compared too:
    // "0x51z" is refused. A value beyond 32 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Needs at least one point and times that strictly increase; read_recording_from() sees to both.
// Between (0, 10) and (4, 30), time 1 gives 10 + 20 * 1 / 4 = 15.
double value_at(const recording_column& c, double t)
{
    const auto& p = c.points;
    // The first point after t.
    const auto after = std::upper_bound(p.begin(), p.end(), t, [](double time, const auto& q) { return time < q.first; });
    // Before its first point a column holds that point's value, a step column too.
    if (after == p.begin())
        return p.front().second;
    // upper_bound passes over a point exactly at t, so a step column takes its new value at that
    // very moment.
    if (after == p.end() || c.step)
        return std::prev(after)->second;
    const auto& [t0, v0] = *std::prev(after);
    const auto& [t1, v1] = *after;
    return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
}

}  // namespace

std::vector<std::pair<std::uint32_t, double>> recording::values_at(double t) const
{
    std::vector<std::pair<std::uint32_t, double>> out;
    out.reserve(columns.size());
    for (const recording_column& c : columns)
        out.emplace_back(c.token, value_at(c, t));
    return out;
}

int recording::frame_count(double fps, int most) const
{
    // A little slack, so that a length that is a whole number of frames is not lost to rounding. Counted in a
    // double: a recording from 0 to 1e300 s makes a count no integer holds.
    const double frames = std::floor((end - start) * fps + 1e-9) + 1.0;
    // Written as a negation so that a count that is not a number is refused as well. Whatever
    // passes is no larger than an int, so the cast at the end holds.
    if (!(frames <= most)) {
        char count[40];
        std::snprintf(count, sizeof count, frames < 1e15 ? "%.0f" : "%.4g", frames);
        char text[200];
        std::snprintf(text, sizeof text, "runs from %.9g s to %.9g s: at %.9g frames a second that is %s frames, "
                                         "more than %d", start, end, fps, count, most);
        throw input_error(source_position{path, 0}, text);
    }
    return static_cast<int>(frames);
}

namespace {

// Shared by both readers: one pass in which the first line that is neither blank nor a comment
// must be the header, and every later one a row. The first bad line throws, so no half-read
// recording is returned.
recording read_recording_from(text_lines& in, const std::string& path)
{
    recording r;
    r.path = path;
    bool header = false;
    bool any_row = false;
    double last_time = 0.0;
    for (std::string raw; in.next(raw);) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const source_position at = in.at();
        // The cells are views into `raw`, good until the next line is read into it; what is kept
        // of them is converted to numbers first.
        const std::vector<std::string_view> c = cells(line);
        if (!header) {
            if (c[0] != "time")
                throw input_error(at, "the header row begins with 'time', then one token column each (0x51)");
            if (c.size() < 2)
                throw input_error(at, "the header row names no token column");
            for (std::size_t i = 1; i < c.size(); ++i) {
                std::string_view name = c[i];
                recording_column column;
                // The name must be longer than the suffix, so ":step" alone is not taken for a
                // step column and fails as a token instead.
                if (name.size() > STEP_SUFFIX.size() && name.substr(name.size() - STEP_SUFFIX.size()) == STEP_SUFFIX) {
                    column.step = true;
                    name.remove_suffix(STEP_SUFFIX.size());
                }
                const auto token = hex_token(name);
                if (!token)
                    throw input_error(at, "column " + std::to_string(i + 1) + " " + in_quotes(c[i]) +
                                              " is not a token in hex (0x51), with ':step' for a step column");
                // Tokens are compared as numbers, so 0x51 and 0x051 count as the same column.
                for (const recording_column& other : r.columns)
                    if (other.token == *token)
                        throw input_error(at, "token " + hex(*token) + " has two columns");
                column.token = *token;
                r.columns.push_back(column);
            }
            header = true;
            continue;
        }
        // Cell i belongs to column i - 1, which holds when every row is as long as the header. A
        // comma at the end of a row makes one more, empty cell and is refused.
        if (c.size() != r.columns.size() + 1)
            throw input_error(at, "the row has " + std::to_string(c.size()) + " cells; the header has " +
                                            std::to_string(r.columns.size() + 1));
        const auto time = parse_number_text(c[0]);
        if (!time || !std::isfinite(*time))
            throw input_error(at, "time " + in_quotes(c[0]) + " is not a number of seconds");
        // Strictly later times keep each column's points sorted for the search in value_at() and
        // its division by t1 - t0 away from zero.
        if (any_row && !(*time > last_time))
            throw input_error(at, "time " + std::string(c[0]) + " does not come after the row before");
        if (!any_row)
            r.start = *time;
        any_row = true;
        last_time = *time;
        // Start and end follow the rows, not the values: a row whose value cells are all empty
        // still lengthens the recording.
        r.end = *time;
        for (std::size_t i = 1; i < c.size(); ++i) {
            // An empty cell adds no point, so the column runs straight across the gap: 10 at 0 s,
            // empty at 2 s and 30 at 4 s give 20 at 2 s.
            if (c[i].empty())
                continue;
            const auto value = parse_number_text(c[i]);
            if (!value)
                throw input_error(at, "value " + in_quotes(c[i]) + " for " + hex(r.columns[i - 1].token) +
                                                " is not a number");
            r.columns[i - 1].points.emplace_back(*time, *value);
        }
    }
    if (!header)
        throw input_error(source_position{path, 0}, "has no header row");
    if (!any_row)
        throw input_error(source_position{path, 0}, "has no rows after its header");
    // value_at() reads the first point without a test, so a column that never got one is refused
    // here.
    for (const recording_column& column : r.columns)
        if (column.points.empty())
            throw input_error(source_position{path, 0}, "column " + hex(column.token) + " has no value in any row");
    return r;
}

}  // namespace

recording read_recording(const std::string& path)
{
    text_lines in(path, "recording");
    return read_recording_from(in, path);
}

// The path is also stored in the recording, where frame_count() takes it to name the recording in
// its error.
recording parse_recording(std::string_view text, const std::string& path)
{
    text_lines in(text, path);
    return read_recording_from(in, path);
}

}  // namespace gauge_host
