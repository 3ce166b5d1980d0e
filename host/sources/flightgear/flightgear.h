// The FlightGear link: the host's simulator variables follow a running FlightGear through its built-in web server
// (--httpd), and the gauges' key events turn FlightGear's controls. A mapping file says which property feeds
// which token and how, and which property each key event writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input_error.h"

namespace gauge_host {
class variable_source;
}  // namespace gauge_host

namespace gauge_host::flightgear {

// A property's value as FlightGear answered it. Absent: FlightGear knows the node but it holds no value.
struct property_value {
    enum class kind { absent, number, boolean, text } type = kind::absent;
    double number = 0.0;
    bool boolean = false;
    std::string text;
    bool operator==(const property_value&) const = default;
};

// The largest number taken from FlightGear; anything bigger (or not finite) is refused as a malformed answer.
constexpr double PROPERTY_LIMIT = 1e9;

// "/instrumentation/nav/radials/selected-deg" for "instrumentation/nav[0]/radials/selected-deg": FlightGear
// answers with index [0] left out, and the link matches answers to the paths it asked for in this form.
std::string canonical_path(std::string_view path);

// ---- The mapping file --------------------------------------------------------------------------------------

enum class conversion { linear, tofrom, all, atleast, gear };

struct read_rule {
    int line = 0;
    std::uint32_t token = 0;
    conversion how = conversion::linear;
    std::vector<std::string> paths;  // as written
    double scale = 1.0;              // linear
    double offset = 0.0;             // linear
    double minimum = 0.0;            // atleast
    std::optional<std::pair<double, double>> clamp;
    std::string when;                // the gate's path, empty for none
    std::optional<double> when_minimum;  // the gate is open at this value or more; none: while not false (or 0)
    double otherwise = 0.0;          // the token's value while the gate is shut
};

struct write_rule {
    int line = 0;
    std::uint32_t event = 0;
    enum class action { add, set } what = action::set;
    std::string path;
    double step = 0.0;                                  // add
    std::optional<std::pair<double, double>> wrap;      // add: kept within [low, high)
    property_value value;                               // set
};

// A gauge that keeps its own position (reading no variable) shows FRAME of its icon while FlightGear's properties
// hold these values: the host clicks the gauge until it does.
struct agree_rule {
    int line = 0;
    std::string gauge;       // the gauge's name on its panel line
    std::uint32_t icon = 0;  // the icon element's resource id
    std::size_t frame = 0;
    std::vector<std::pair<std::string, double>> state;  // path as written, value (booleans as 1 and 0)
};

struct mapping {
    std::string path;
    std::vector<read_rule> reads;    // at most one per token
    std::vector<write_rule> writes;  // in file order; an event may have several
    std::vector<agree_rule> agreements;  // in file order
    std::string clicks;              // the property the add-on writes its clicks to; empty for none

    std::vector<std::string> read_paths() const;  // every property the reads and agreements need, canonical, once
    bool handles(std::uint32_t event) const;
};

// The mapping the host ships: panels/flightgear.map in the folder the host runs in, else beside the host program
// (the build puts it there), so that a host run from any folder finds it.
constexpr const char* DEFAULT_MAPPING_FILE = "panels/flightgear.map";
std::string default_mapping_file();

mapping read_mapping(const std::string& path);
mapping parse_mapping(std::string_view text, const std::string& path);

// The properties a conversion sees: canonical path to the last good value. nullptr for one never received.
using property_lookup = std::function<const property_value*(const std::string& canonical)>;

// The token's value from the properties, or nullopt while a property it needs has not come (or holds no value).
// A property of a type the conversion cannot read throws input_error naming the path.
std::optional<double> convert(const read_rule& rule, const property_lookup& lookup);

// The gear units of a position 0..1: 0 up, 16383 down and locked, 101..16382 in transit.
double gear_units(double position);

// The frame FlightGear's properties put each agreeing gauge's icon at: the first rule of the gauge whose every
// property holds its value. nullopt while a property has not come, or when FlightGear's state is none of the
// gauge's positions (a selector at BOTH).
struct agreement {
    std::string gauge;
    std::uint32_t icon = 0;
    std::optional<std::size_t> frame;
};
std::vector<agreement> agreements(const mapping& map, const property_lookup& lookup);

// A click the add-on made in FlightGear's window: "SERIAL VIEW X Y BUTTON", VIEW "panel" or a gauge's name, X and Y
// from 0 to 1 across that view's picture, BUTTON left or right. nullopt for any other text.
struct window_click {
    std::string view;
    double x = 0.0;
    double y = 0.0;
    bool right = false;
};
std::optional<window_click> parse_window_click(std::string_view text);

// ---- The link ----------------------------------------------------------------------------------------------

struct endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const { return host + ":" + std::to_string(port); }
};
// HOST:PORT, the host a name or an IPv4 address. Throws input_error.
endpoint parse_endpoint(std::string_view text);

struct link_options {
    std::chrono::milliseconds timeout{3000};    // an answer slower than this counts as FlightGear lost
    std::chrono::milliseconds retry{1000};      // the wait before reconnecting
    std::chrono::milliseconds poll_period{33};  // when FlightGear refuses the WebSocket, one round of GETs this often
    std::chrono::milliseconds heartbeat{1000};  // how often a quiet subscription is asked for a value
};

enum class link_state { connecting, live, lost };

// What the panel thread takes each frame.
struct link_snapshot {
    link_state state = link_state::connecting;
    bool subscribed = false;  // live by WebSocket subscription; false while polling
    bool stale = true;        // the values are the last good ones, not FlightGear's now
    bool complete = false;    // every property read has been answered (a node without a value counts)
    std::string status;       // one line: "live at 127.0.0.1:5480 (subscribed)", "lost: ... (values stale)"
    std::vector<std::pair<std::uint32_t, double>> values;  // every token with a value, in the mapping's order
    std::vector<std::string> messages;  // what happened since the last take: lost, back, refused answers, writes
    std::uint64_t answers = 0;          // property values taken since the start
    std::vector<agreement> agreements;  // the frame FlightGear's state puts each agreeing gauge at
    std::vector<window_click> clicks;   // made in FlightGear's window since the last take
    bool window_heard = false;          // the clicks' property has answered on this connection
    std::uint64_t sessions = 0;         // connections that went live since the start: a new one agrees afresh
};

// The link runs on a thread of its own; its methods may be called from any one other thread.
class link {
public:
    link(mapping map, endpoint where, link_options options = {});
    ~link();
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    link_snapshot take();
    // The writes of the event's lines, queued for FlightGear; an add counts from the property's last value read
    // (0 for a node without a value; nothing is written before FlightGear has answered for it), and a property
    // that is read takes its new value at once. Returns what is written, for the logs ("written to FlightGear:
    // /instrumentation/nav/radials/selected-deg"), or nullopt for an event the mapping does not name.
    std::optional<std::string> send(std::uint32_t event);
    // Waits until every property read has been answered, or the time is up, or (until_lost) an attempt to
    // reach FlightGear has failed; true when every property has been answered.
    bool wait_complete(std::chrono::milliseconds limit, bool until_lost = false);
    // Waits until every write sent has been answered or has failed (or the time is up); true when none is left.
    bool flush(std::chrono::milliseconds limit);
    const mapping& map() const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

// The link as a source of a panel's variables. Reads the mapping and, for a wait above 0, waits up to that long
// for FlightGear to answer for every property, or until it cannot be reached. Throws input_error for a bad
// mapping ("FILE:LINE: ...") or address.
std::unique_ptr<variable_source> make_flightgear_source(const std::string& address, const std::string& map_file,
                                                        std::chrono::milliseconds wait = {});


}  // namespace gauge_host::flightgear
