// gauge_host flightgear: the FlightGear link on its own: one look at the mapped state, or a recording of it.
#include "command_line.h"
#include "commands.h"
#include "flightgear.h"
#include "panel_runtime.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

namespace gauge_host::flightgear {

namespace {

constexpr const char* DEFAULT_ADDRESS = "127.0.0.1:5480";
// With MAX_RATE this bounds the row count record computes in an int: 86400 s at 100 rows a second
// comes to 8640001 rows.
constexpr double MAX_SECONDS = 24 * 3600.0;
constexpr double MAX_RATE = 100.0;
constexpr double CHECK_WAIT = 10.0;   // seconds for every property to answer
constexpr double RECORD_WAIT = 30.0;

const char* USAGE =
    "usage: gauge_host flightgear check [--flightgear HOST:PORT] [--map FILE] [--event ID]... [--wait SECONDS]\n"
    "       gauge_host flightgear record [--flightgear HOST:PORT] [--map FILE] [--seconds S] [--rate HZ]\n"
    "                                    [--wait SECONDS] -o FILE.csv\n"
    "Connects to FlightGear's web server (fgfs --httpd=PORT; default 127.0.0.1:5480) and reads the properties\n"
    "the mapping file names (default panels/flightgear.map).\n"
    "  check   waits until every property has answered (--wait, default 10 s), sends the key events given\n"
    "          (their property writes, as a click on the gauge would), and prints the link's state and every\n"
    "          token's value. Exit status 1 when FlightGear did not answer.\n"
    "  record  writes the tokens' values S seconds long (default 120), HZ rows a second (default 4), in the\n"
    "          panel recording form: time in seconds, one column per token in hex, gates and flags as step\n"
    "          columns; a moment while FlightGear is lost gets empty cells, and a token whose property holds no\n"
    "          value at the start no column. It starts once every property has answered (--wait, default 30 s)\n"
    "          and FILE.csv takes the recording only once it is whole: when FlightGear does not answer or a\n"
    "          write fails, a file already there is left as it was.\n";

// Both ends of the range are allowed. The range test is written as a negated "inside", so that a
// NaN, for which every comparison is false, is refused as well. std::to_string puts six decimals
// into the message, so the rate's lower end reads 0.010000.
double number_or_throw(const std::string& text, const char* what, double low, double high)
{
    const auto value = parse_number_text(text);
    if (!value || !(*value >= low && *value <= high))
        throw argument_error(std::string("bad ") + what + " " + in_quotes(text) + ": give a number from " +
                          std::to_string(low) + " to " + std::to_string(high));
    return *value;
}

// Events are read in the same number forms as tokens: 0x1007F and 65663 name the same event.
std::uint32_t event_or_throw(const std::string& text)
{
    return token_or_throw(text, "event", "give it in hex (0x1007F) or decimal (65663)");
}

// Goes to stderr, so that stdout keeps only the state, the values and the closing summary. Each
// snapshot taken in these commands is handed here once, right after it is taken.
void print_messages(const link_snapshot& s)
{
    for (const std::string& m : s.messages)
        std::fprintf(stderr, "flightgear: %s\n", m.c_str());
}

// The defaults stand in the members, so parse only overwrites what the arguments name. wait stays
// empty when not given because its default depends on the verb, and an empty out means no -o was
// given.
struct options {
    std::string verb;
    std::string address = DEFAULT_ADDRESS;
    std::string map = default_mapping_file();
    std::vector<std::uint32_t> events;
    std::optional<double> wait;  // default: CHECK_WAIT or RECORD_WAIT
    double seconds = 120.0;
    double rate = 4.0;
    std::string out;
};

// The verb has to come first, since it decides which options are taken: --event belongs to check,
// --seconds, --rate and -o to record, and with the other verb each ends in the unknown option
// message. A repeated option replaces its earlier value, except --event, which collects its events
// in the order given.
options parse(const std::vector<std::string>& args)
{
    options o;
    if (args.empty())
        throw argument_error("give check or record");
    o.verb = args[0];
    if (o.verb != "check" && o.verb != "record")
        throw argument_error("unknown flightgear command '" + o.verb + "': give check or record");
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Captures i by reference: operand moves it onto the value, and the loop's own step then
        // goes past it. With "check --wait 5", i goes from 1 to 2 here and the next round starts
        // at 3. Call it once per option, as each call uses up an argument.
        auto value = [&]() -> const std::string& { return operand(args, i, "a value"); };
        if (a == "--flightgear")
            o.address = value();
        else if (a == "--map")
            o.map = value();
        else if (a == "--event" && o.verb == "check")
            o.events.push_back(event_or_throw(value()));
        else if (a == "--wait")
            o.wait = number_or_throw(value(), "wait", 0.0, 600.0);
        else if (a == "--seconds" && o.verb == "record")
            o.seconds = number_or_throw(value(), "length", 0.0, MAX_SECONDS);
        else if (a == "--rate" && o.verb == "record")
            o.rate = number_or_throw(value(), "rate", 0.01, MAX_RATE);
        else if (a == "-o" && o.verb == "record")
            o.out = value();
        else
            throw argument_error("unknown option '" + a + "' for flightgear " + o.verb);
    }
    // Checked after the loop, since -o may stand anywhere among the options. An empty operand
    // counts as none.
    if (o.verb == "record" && o.out.empty())
        throw argument_error("record needs -o FILE.csv");
    return o;
}

// Cut down to whole milliseconds: a third of a second becomes 333 ms.
std::chrono::milliseconds seconds(double s)
{
    return std::chrono::milliseconds(static_cast<long long>(s * 1000.0));
}

// Events are sent even when the wait ran out, and one snapshot taken afterwards supplies the
// messages, the status line and the values, so that they all belong to the same moment.
int check(const options& o, link& fg)
{
    const bool complete = fg.wait_complete(seconds(o.wait.value_or(CHECK_WAIT)));
    // An event without a line in the mapping is reported and passed over; it does not change the
    // exit status.
    for (std::uint32_t event : o.events)
        if (!fg.send(event))
            std::fprintf(stderr, "flightgear: event %s has no line in %s\n", hex(event).c_str(), o.map.c_str());
    // The writes go out on the link's thread; their outcome is among the messages.
    if (!o.events.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const link_snapshot s = fg.take();
    print_messages(s);
    std::printf("flightgear: %s\n", s.status.c_str());
    // Goes by the mapping's rules and not by the values received, so that a token without a value
    // still gets its line and the order is the mapping file's. front() relies on every rule having
    // at least one path.
    for (const read_rule& rule : fg.map().reads) {
        std::string value = "(no value)";
        for (const auto& [token, v] : s.values)
            if (token == rule.token) {
                char text[40];
                std::snprintf(text, sizeof text, "%.9g", v);
                value = text;
            }
        std::printf("%-6s = %-14s %s\n", hex(rule.token).c_str(), value.c_str(), rule.paths.front().c_str());
    }
    // Both conditions are needed: complete says every property answered within the wait, the state
    // says the link was still up when the snapshot was taken, after the events.
    return s.state == link_state::live && complete ? EXIT_DONE : EXIT_NOT_ANSWERING;
}

// The rows go to a temporary file beside the output, which takes its place only once the recording is whole: a
// recording that fails leaves an earlier file at that path as it was.
// Returns the number of columns: a token whose property holds no value at the start has none, since the recording's
// reader takes no column without values.
std::size_t record_rows(const options& o, link& fg, file_replacement& out, int rows)
{
    // Points at rules inside the link's own mapping, which therefore has to stay unchanged until
    // the last row is written.
    std::vector<const read_rule*> columns;
    // This first snapshot settles the columns for the whole recording, as the header is written
    // before any row. A token that gets its first value later stays out.
    const link_snapshot first = fg.take();
    print_messages(first);
    for (const read_rule& rule : fg.map().reads) {
        if (std::any_of(first.values.begin(), first.values.end(), [&](const auto& v) { return v.first == rule.token; }))
            columns.push_back(&rule);
        else
            std::fprintf(stderr, "flightgear: %s has no value from FlightGear (%s); the recording leaves it out\n",
                         hex(rule.token).c_str(), rule.paths.front().c_str());
    }
    // The header is one comment line and the column names: a linear token stands as its hex number
    // alone, one with any other conversion gets ":step" after it, as in "time,TOKEN,TOKEN:step".
    std::ostringstream head;
    head << "# Recorded from FlightGear at " << o.address << " through " << o.map << ", " << o.rate
         << " rows a second; flags, gates and gear as step columns.\ntime";
    for (const read_rule* rule : columns)
        head << ',' << hex(rule->token) << (rule->how == conversion::linear ? "" : ":step");
    head << '\n';
    out.write(head.str());
    // Every row's moment is counted from this start and not from the row before, so neither a late
    // row nor the cut to milliseconds adds up: at 4 rows a second row 10 is due at 2.5 s. Rows
    // already overdue follow without a pause.
    const auto start = std::chrono::steady_clock::now();
    for (int row = 0; row < rows; ++row) {
        std::this_thread::sleep_until(start + seconds(row / o.rate));
        const link_snapshot s = fg.take();
        print_messages(s);
        char cell[40];
        // The time written is the planned one, row / rate, not the moment the snapshot was really
        // taken. Two decimals are enough to tell rows apart, as MAX_RATE keeps them at least 0.01
        // s from each other.
        std::snprintf(cell, sizeof cell, "%.2f", row / o.rate);
        std::string line = cell;
        for (const read_rule* rule : columns) {
            // The comma comes before the test for stale values, so that each row keeps its full
            // number of cells: with three columns a row at 2.5 s without FlightGear reads
            // "2.50,,,". A token missing from a live snapshot leaves its cell empty in the same
            // way.
            line += ',';
            if (s.stale)
                continue;
            for (const auto& [token, v] : s.values)
                if (token == rule->token) {
                    std::snprintf(cell, sizeof cell, "%.7g", v);
                    line += cell;
                }
        }
        out.write(line + '\n');
    }
    out.commit();
    return columns.size();
}

int record(const options& o, link& fg)
{
    // One more than the intervals, as the first row stands at time 0: 120 s at 4 rows a second
    // gives 481 rows, the last at 120.00. A length of 0 still gives one row, and a part of an
    // interval at the end is dropped.
    const int rows = static_cast<int>(o.seconds * o.rate) + 1;
    std::size_t columns = 0;
    try {
        file_replacement out(o.out);
        // Returning from inside this block destroys out without a commit, which is what leaves an
        // earlier file in place.
        if (!fg.wait_complete(seconds(o.wait.value_or(RECORD_WAIT)))) {
            print_messages(fg.take());
            std::fprintf(stderr, "gauge_host flightgear: FlightGear did not answer for every property at %s; %s is "
                                 "not written\n",
                         o.address.c_str(), o.out.c_str());
            return EXIT_NOT_ANSWERING;
        }
        columns = record_rows(o, fg, out, rows);
    } catch (const std::runtime_error& failed) {
        // Handled here and not in flightgear_command, so that a failure while recording ends with
        // status 1, apart from the 2 of bad input.
        std::fprintf(stderr, "gauge_host flightgear: %s\n", failed.what());
        return EXIT_CHECK_FAILED;
    }
    std::printf("flightgear: %d rows of %zu tokens into %s\n", rows, columns, o.out.c_str());
    return EXIT_DONE;
}

}  // namespace

}  // namespace gauge_host::flightgear

namespace gauge_host {

// Does its own handling of help and errors in place of run_command: a bad argument is followed by
// the whole usage text, while an error in the mapping file gets its message alone. Help is
// recognised only as the first argument.
int flightgear_command(const std::vector<std::string>& args)
{
    using namespace flightgear;
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    try {
        const options o = parse(args);
        // Read before the link is made, so that a mapping file with an error is reported without
        // any connection being tried.
        mapping map = read_mapping(o.map);
        link fg(std::move(map), parse_endpoint(o.address));
        return o.verb == "check" ? check(o, fg) : record(o, fg);
    } catch (const input_error& e) {
        const bool about_arguments = e.of == input_error::kind::argument;
        std::fprintf(stderr, "gauge_host flightgear: %s\n%s", e.what(), about_arguments ? USAGE : "");
        return EXIT_USAGE;
    }
}

}  // namespace gauge_host
