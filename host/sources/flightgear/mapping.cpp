// The mapping file: which FlightGear property feeds which token, through which conversion, and which properties
// the gauges' key events write.
#include "flightgear.h"
#include "panel_runtime.h"
#include "text_lines.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace gauge_host::flightgear {

namespace {

// The top of the scale gear_units produces; a position of 1.0 or more maps to exactly this value.
constexpr double GEAR_DOWN_AND_LOCKED = 16383.0;
constexpr double GEAR_TRANSIT_LOW = 101.0;  // the lowest value the gear lights read as in transit
// One below GEAR_DOWN_AND_LOCKED, so a leg that is still moving can never round up to the locked
// value.
constexpr double GEAR_TRANSIT_HIGH = 16382.0;

// Gives the "file:12: " prefix for error messages. Checks made after the whole file is read
// rebuild it from the line number kept in the rule.
std::string at(const std::string& file, int line)
{
    return file + ":" + std::to_string(line) + ": ";
}

// Scales and offsets are finite: a mapping that turns a reading into nan or inf is a mistake in the file.
std::optional<double> parse_number(std::string_view text)
{
    const auto value = parse_number_text(text);
    // The finite check also protects range tests elsewhere: nan fails every comparison, so it
    // would slip past tests such as x < 0 or x >= 1 in parse_window_click.
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

// The words of a line up to its comment; a "quoted text" is one word, quotes kept.
std::vector<std::string> words(std::string_view line, const std::string& where)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        // A carriage return counts as a blank, so a CRLF line ending never sticks to the last
        // word.
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
        } else if (line[i] == '#') {
            break;
        } else if (line[i] == '"') {
            // A quoted text is taken whole before any search for a comment, so a # or a space
            // between quotes belongs to the text. There is no escape: the next quote mark always
            // closes it.
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos)
                throw input_error(where + "a quoted text has no closing quote");
            out.emplace_back(line.substr(i, close + 1 - i));
            i = close + 1;
        } else {
            std::size_t end = i;
            // A # ends a word even without a blank before it: "5#note" yields the word 5, and the
            // next pass of the loop stops at the comment.
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '#')
                ++end;
            out.emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Accepts an absolute path of letters, digits and / - _ [ ] . only. A lone "/" is refused. As = is
// not allowed, a PATH=VALUE word can be split at its first equals sign.
bool is_path(const std::string& word)
{
    if (word.size() < 2 || word[0] != '/')
        return false;
    for (char c : word)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '[' ||
              c == ']' || c == '.'))
            return false;
    return true;
}

// A cursor over one line's words. Each call takes the next word or throws an input_error that
// names what was expected, so read_line can take fields in order without checking for the end
// itself. It holds references only: the words and the prefix must outlive it.
struct reader {
    const std::vector<std::string>& w;
    const std::string& where;
    std::size_t next = 0;

    bool more() const { return next < w.size(); }
    // Does not check for the end, so call more() first.
    const std::string& peek() const { return w[next]; }
    const std::string& word(const char* what)
    {
        if (!more())
            throw input_error(where + "missing " + what);
        return w[next++];
    }
    std::string path(const char* what)
    {
        const std::string& p = word(what);
        if (!is_path(p))
            throw input_error(where + in_quotes(p) + " is not a property path (/instrumentation/dme/in-range)");
        return p;
    }
    double number(const char* what)
    {
        const std::string& text = word(what);
        const auto value = parse_number(text);
        if (!value)
            throw input_error(where + std::string(what) + " " + in_quotes(text) + " is not a number");
        return *value;
    }
    // Takes two numbers and requires low < high, equal ends included in the refusal. convert
    // depends on this, because std::clamp is undefined when its low bound is above its high one.
    std::pair<double, double> range(const char* what)
    {
        const double low = number(what);
        const double high = number(what);
        if (!(low < high))
            throw input_error(where + std::string(what) + " runs from a low end to a higher one");
        return {low, high};
    }
};

// Parses one line that has at least one word and appends the resulting rule to m, or throws at the
// first word that does not fit. A rule is pushed only after its whole line has been accepted.
// Since duplicates are checked against what m already holds, lines must arrive in file order.
void read_line(mapping& m, const std::vector<std::string>& w, int line)
{
    const std::string where = at(m.path, line);
    reader r{w, where};
    const std::string kind = r.word("read or event");
    if (kind == "read") {
        read_rule rule;
        rule.line = line;
        const std::string token = r.word("token");
        const auto id = parse_token_text(token);
        if (!id)
            throw input_error(where + "token " + in_quotes(token) + " is not a number (0x51 or 81)");
        rule.token = *id;
        // A token may have one read line only, so its value never depends on which rule is applied
        // last. The message points to the earlier line.
        for (const read_rule& other : m.reads)
            if (other.token == rule.token)
                throw input_error(where + "token " + token + " is read already, at line " + std::to_string(other.line));
        const std::string how = r.word("conversion (linear, tofrom, all, atleast, gear)");
        if (how == "linear") {
            rule.how = conversion::linear;
            rule.paths.push_back(r.path("property path"));
            rule.scale = r.number("scale");
            rule.offset = r.number("offset");
        } else if (how == "tofrom") {
            rule.how = conversion::tofrom;
            rule.paths.push_back(r.path("TO flag's path"));
            rule.paths.push_back(r.path("FROM flag's path"));
        } else if (how == "all") {
            rule.how = conversion::all;
            rule.paths.push_back(r.path("property path"));
            // Paths are told from the keywords that may follow by their leading slash: in "all /a
            // /b when /c else 0" the list stops at when.
            while (r.more() && r.peek().starts_with("/"))
                rule.paths.push_back(r.path("property path"));
        } else if (how == "atleast") {
            rule.how = conversion::atleast;
            rule.paths.push_back(r.path("property path"));
            rule.minimum = r.number("minimum");
        } else if (how == "gear") {
            rule.how = conversion::gear;
            rule.paths.push_back(r.path("property path"));
        } else {
            throw input_error(where + "conversion " + in_quotes(how) + " is none of linear, tofrom, all, atleast, gear");
        }
        // The optional parts have a fixed order, clamp before when. A full line could be "read
        // 0x51 linear /a 2 0 clamp 0 100 when /b else -1"; with the two swapped, the line is
        // refused.
        if (r.more() && r.peek() == "clamp") {
            r.word("clamp");
            rule.clamp = r.range("clamp");
        }
        if (r.more() && r.peek() == "when") {
            r.word("when");
            rule.when = r.path("gate's path");
            if (r.more() && r.peek() == "atleast") {
                r.word("atleast");
                rule.when_minimum = r.number("gate's minimum");
            }
            // A gate must come with an else value, so a closed gate still gives the token a
            // defined reading. If the line ends here, word() throws first.
            if (r.word("else") != "else")
                throw input_error(where + "when PATH [atleast MIN] is followed by else VALUE");
            rule.otherwise = r.number("else value");
        }
        if (r.more())
            throw input_error(where + "unexpected " + in_quotes(r.peek()) + " at the end of the line");
        m.reads.push_back(rule);
    } else if (kind == "event") {
        write_rule rule;
        rule.line = line;
        // Unlike tokens, event ids are not checked for duplicates, so one key event may have
        // several write lines.
        const std::string event = r.word("event id");
        const auto id = parse_token_text(event);
        if (!id)
            throw input_error(where + "event " + in_quotes(event) + " is not a number (0x1007E or 65662)");
        rule.event = *id;
        const std::string action = r.word("add or set");
        if (action == "add") {
            rule.what = write_rule::action::add;
            rule.path = r.path("property path");
            rule.step = r.number("step");
            if (r.more() && r.peek() == "wrap") {
                r.word("wrap");
                rule.wrap = r.range("wrap");
            }
        } else if (action == "set") {
            rule.what = write_rule::action::set;
            rule.path = r.path("property path");
            const std::string value = r.word("value");
            // The order decides the type: bare true and false are booleans, anything in quotes is
            // text, and the rest must be a number. So 5 is written as a number but "5" as text,
            // and an unquoted word is an error.
            if (value == "true" || value == "false") {
                rule.value.type = property_value::kind::boolean;
                rule.value.boolean = value == "true";
            } else if (value.size() >= 2 && value.front() == '"') {
                rule.value.type = property_value::kind::text;
                // Drops the two quote marks; a value of "" becomes an empty text.
                rule.value.text = value.substr(1, value.size() - 2);
            } else if (const auto number = parse_number(value)) {
                rule.value.type = property_value::kind::number;
                rule.value.number = *number;
            } else {
                throw input_error(where + "value " + in_quotes(value) + " is none of a number, true, false, \"text\"");
            }
        } else {
            throw input_error(where + "action " + in_quotes(action) + " is neither add nor set");
        }
        if (r.more())
            throw input_error(where + "unexpected " + in_quotes(r.peek()) + " at the end of the line");
        m.writes.push_back(rule);
    } else if (kind == "agree") {
        agree_rule rule;
        rule.line = line;
        rule.gauge = r.word("gauge name");
        const std::string icon = r.word("icon's resource id");
        const auto id = parse_token_text(icon);
        if (!id)
            throw input_error(where + "icon " + in_quotes(icon) + " is not a resource id (0x1100)");
        rule.icon = *id;
        const std::string frame = r.word("frame");
        const auto number = parse_token_text(frame);
        if (!number || *number > 255)
            throw input_error(where + "frame " + in_quotes(frame) + " is not a frame number (0 to 255)");
        rule.frame = *number;
        if (!r.more())
            throw input_error(where + "missing PATH=VALUE: the FlightGear state of that frame");
        // Takes all remaining words as conditions that must hold together, so this entry has no
        // optional parts after them.
        while (r.more()) {
            const std::string& pair = r.word("PATH=VALUE");
            const std::size_t equals = pair.find('=');
            const std::string path = pair.substr(0, equals);
            // Without an equals sign, the path is the whole word and the value is empty.
            const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
            if (!is_path(path))
                throw input_error(where + in_quotes(pair) + " is not PATH=VALUE (/consumables/fuel/tank[0]/selected=true)");
            // Booleans are stored as 1 and 0, the same way number_of reads them, so "=true"
            // matches a boolean true as well as a number 1.
            const std::optional<double> v = value == "true" ? 1.0 : value == "false" ? 0.0 : parse_number(value);
            if (!v)
                throw input_error(where + "value " + in_quotes(value) + " is none of a number, true, false");
            rule.state.emplace_back(path, *v);
        }
        m.agreements.push_back(rule);
    } else if (kind == "click") {
        // An empty clicks string means no click line has been seen. This works as a marker because
        // path() never returns an empty string.
        if (!m.clicks.empty())
            throw input_error(where + "the clicks' property is named already");
        m.clicks = r.path("the clicks' property path");
        if (r.more())
            throw input_error(where + "unexpected " + in_quotes(r.peek()) + " at the end of the line");
    } else {
        throw input_error(where + in_quotes(kind) + " begins no entry: a line is read, event, agree or click");
    }
}

// Without a minimum, any value other than zero opens the gate, negative ones included. With one,
// the minimum itself is enough: "atleast 20" opens at 20.
bool gate_open(const read_rule& rule, double gate)
{
    return rule.when_minimum ? gate >= *rule.when_minimum : gate != 0.0;
}

// A value as a number: booleans read 1 and 0.
double number_of(const property_value& v, const std::string& path)
{
    // Callers test for absent before calling, because the default branch reports whatever it gets
    // as text.
    switch (v.type) {
    case property_value::kind::number:
        return v.number;
    case property_value::kind::boolean:
        return v.boolean ? 1.0 : 0.0;
    default:
        throw input_error(path + " holds text ('" + v.text.substr(0, 40) + "'), not a number");
    }
}

}  // namespace

// Gives every spelling of a property one form, so paths can be compared as plain strings. It adds
// a missing leading slash, drops the index [0] and strips trailing slashes:
// "consumables/fuel/tank[0]/selected/" becomes "/consumables/fuel/tank/selected". Lookups use this
// form too, so keys stored by other means must match it.
std::string canonical_path(std::string_view path)
{
    std::string out;
    if (path.empty() || path[0] != '/')
        out += '/';
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Only a [0] that ends a path segment is dropped; tank[1] and tank[10] stay as they are.
        if (path.substr(i, 3) == "[0]" && (i + 3 == path.size() || path[i + 3] == '/')) {
            // Skips two characters here and the third through the loop's own increment.
            i += 2;
            continue;
        }
        out += path[i];
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Lists each property that convert and agreements look up, gates included, once and in order of
// first use. Paths that are only written, and the clicks' property, are not in it.
std::vector<std::string> mapping::read_paths() const
{
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        const std::string c = canonical_path(p);
        for (const std::string& have : out)
            if (have == c)
                return;
        out.push_back(c);
    };
    for (const read_rule& rule : reads) {
        for (const std::string& p : rule.paths)
            add(p);
        if (!rule.when.empty())
            add(rule.when);
    }
    for (const agree_rule& rule : agreements)
        for (const auto& [p, value] : rule.state)
            add(p);
    return out;
}

bool mapping::handles(std::uint32_t event) const
{
    for (const write_rule& w : writes)
        if (w.event == event)
            return true;
    return false;
}

namespace {

// Reads the whole file or throws at the first error, so a caller never gets half a mapping. Lines
// that are blank or hold only a comment give no words and are skipped.
mapping read_mapping_from(text_lines& in, const std::string& path)
{
    mapping m;
    m.path = path;
    for (std::string line; in.next(line);) {
        const std::vector<std::string> w = words(line, at(path, in.number()));
        if (!w.empty())
            read_line(m, w, in.number());
    }
    // A mapping with only event, agree or click lines is refused.
    if (m.reads.empty())
        throw input_error(path + ": reads no property");
    // This check waits until all lines are in, so an event line may stand above the read line it
    // depends on. Both sides are compared in canonical form: adding to /a[0]/b is accepted when
    // /a/b is read.
    const std::vector<std::string> read = m.read_paths();
    for (const write_rule& w : m.writes)
        if (w.what == write_rule::action::add &&
            std::find(read.begin(), read.end(), canonical_path(w.path)) == read.end())
            throw input_error(at(path, w.line) + "add turns " + w.path +
                              " from its value now, so a read line must read it");
    return m;
}

}  // namespace

mapping parse_mapping(std::string_view text, const std::string& path)
{
    text_lines in(text, path);
    return read_mapping_from(in, path);
}

mapping read_mapping(const std::string& path)
{
    text_lines in(path, "mapping file");
    return read_mapping_from(in, path);
}

// Turns a gear position from 0 (up) to 1 (down) into the gauges' scale. Half way gives 8191.5.
// Near the ends the clamp keeps a moving leg in the transit band: 0.003 would give about 49 and is
// raised to 101, and 0.99999 would give about 16382.8 and is lowered to 16382.
double gear_units(double position)
{
    if (position <= 0.0)
        return 0.0;
    if (position >= 1.0)
        return GEAR_DOWN_AND_LOCKED;
    return std::clamp(position * GEAR_DOWN_AND_LOCKED, GEAR_TRANSIT_LOW, GEAR_TRANSIT_HIGH);
}

// Computes one token's value in three steps: fetch the inputs, test the gate, then convert and
// clamp. An empty result means a property is absent; a property holding text throws. The
// conversions index into the inputs by position, so a rule must carry as many paths as read_line
// gives it: two for tofrom, at least one for the others.
std::optional<double> convert(const read_rule& rule, const property_lookup& lookup)
{
    std::vector<double> in;
    // Inputs are fetched before the gate is looked at, so an absent input gives no value even when
    // the gate is closed.
    for (const std::string& p : rule.paths) {
        const property_value* v = lookup(canonical_path(p));
        if (!v || v->type == property_value::kind::absent)
            return std::nullopt;
        in.push_back(number_of(*v, p));
    }
    if (!rule.when.empty()) {
        const property_value* gate = lookup(canonical_path(rule.when));
        if (!gate || gate->type == property_value::kind::absent)
            return std::nullopt;
        // The else value is returned as written, past both conversion and clamp, so it may lie
        // outside the clamp range, for example -1 with a clamp of 0 to 100.
        if (!gate_open(rule, number_of(*gate, rule.when)))
            return rule.otherwise;
    }
    double out = 0.0;
    switch (rule.how) {
    case conversion::linear:
        out = in[0] * rule.scale + rule.offset;
        break;
    case conversion::tofrom:
        // TO wins if both flags are set; with neither set the result is 0.
        out = in[0] != 0.0 ? 1.0 : in[1] != 0.0 ? -1.0 : 0.0;
        break;
    case conversion::all:
        // The result is 1 only if no input is zero, so a single path holding 5 also comes out as
        // 1.
        out = 1.0;
        for (double x : in)
            if (x == 0.0)
                out = 0.0;
        break;
    case conversion::atleast:
        out = in[0] >= rule.minimum ? 1.0 : 0.0;
        break;
    case conversion::gear:
        out = gear_units(in[0]);
        break;
    }
    if (rule.clamp)
        out = std::clamp(out, rule.clamp->first, rule.clamp->second);
    return out;
}

// Finds, for each gauge and icon named by the agree lines, the frame that matches FlightGear's
// current state. Lines for the same pair are tried in file order and the first that holds wins, so
// a more specific state must come before a broader one.
std::vector<agreement> agreements(const mapping& map, const property_lookup& lookup)
{
    std::vector<agreement> out;
    for (const agree_rule& rule : map.agreements) {
        auto same = [&](const agreement& a) { return a.gauge == rule.gauge && a.icon == rule.icon; };
        auto found = std::find_if(out.begin(), out.end(), same);
        if (found == out.end()) {
            // The pair is entered before its state is tested, so an icon for which no line holds
            // still appears in the result, without a frame.
            out.push_back({rule.gauge, rule.icon, std::nullopt});
            // push_back may move the vector's storage, so the iterator is taken afresh.
            found = out.end() - 1;
        }
        if (found->frame)
            continue;
        bool holds = true;
        for (const auto& [path, value] : rule.state) {
            const property_value* v = lookup(canonical_path(path));
            // Absent and text values count as not matching. They are tested before number_of,
            // which would throw on text. The comparison is exact, so it suits switches and counts
            // better than measured values.
            if (!v || v->type == property_value::kind::absent || v->type == property_value::kind::text ||
                number_of(*v, path) != value)
                holds = false;
        }
        if (holds)
            found->frame = rule.frame;
    }
    return out;
}

std::optional<window_click> parse_window_click(std::string_view text)
{
    const std::vector<std::string_view> w = words_of(text);
    if (w.size() != 5 || !parse_token_text(w[0]) || (w[4] != "left" && w[4] != "right"))
        return std::nullopt;
    for (char c : w[1])
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return std::nullopt;
    const auto x = parse_number(w[2]);
    const auto y = parse_number(w[3]);
    // Both coordinates are fractions that include 0 but exclude 1, so a fraction multiplied by a
    // size stays inside it.
    if (!x || !y || *x < 0.0 || *x >= 1.0 || *y < 0.0 || *y >= 1.0)
        return std::nullopt;
    return window_click{std::string(w[1]), *x, *y, w[4] == "right"};
}

// The file at DEFAULT_MAPPING_FILE itself goes first. The fallback beside the program is returned
// without a check that it exists, so a missing file shows up only when it is opened.
std::string default_mapping_file()
{
    if (file_exists(DEFAULT_MAPPING_FILE))
        return DEFAULT_MAPPING_FILE;
    return beside_program(DEFAULT_MAPPING_FILE);
}

endpoint parse_endpoint(std::string_view text)
{
    // Splits at the last colon. An earlier colon would remain in the host and be refused there, so
    // IPv6 addresses are not accepted.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        throw input_error(in_quotes(text) + " is not HOST:PORT (127.0.0.1:5480)");
    const std::string_view host = text.substr(0, colon);
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            throw input_error(in_quotes(host) + " is not a host name or an IPv4 address");
    const auto port = parse_token_text(text.substr(colon + 1));
    // This range makes the narrowing to 16 bits below lossless.
    if (!port || *port == 0 || *port > 65535)
        throw input_error("port " + in_quotes(text.substr(colon + 1)) + " is not 1 to 65535");
    return {std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace gauge_host::flightgear
