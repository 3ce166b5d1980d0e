// The workbench session: one panel, its variables, the frame loop's turn, and the messages of the pages.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <utility>

#include "workbench_panel.h"
#include "scenario.h"
#include "workbench.h"

namespace gauge_host::workbench {

namespace {

// Once the log grows past this many entries the oldest one goes; a page that joins gets the kept
// ones in its greeting.
constexpr std::size_t LOG_KEPT = 200;
// The limit of one step message, of the steps that may wait in all, and of what parse_scenario is
// given to accept.
constexpr int MAX_STEPS = 10000;
// The frame loop runs every page's messages on one thread: one message may not hold it long. A scenario runs at
// most this many frames and steps at once (a frame of the demo panel takes some microseconds).
constexpr int MAX_SCENARIO_FRAMES = 10000;
constexpr std::size_t MAX_SCENARIO_STEPS = 10000;
// The clicks a gauge's saved scenario replays: the latest ones; the save says how many earlier ones it left out.
constexpr std::size_t MAX_KEPT_CLICKS = 1000;
constexpr double SOURCE_REPORT_INTERVAL = 0.1;  // how often the pages hear of a source whose status changed
// A variable no gauge of the panel declares: a wide control, and where to name it.
constexpr const char* UNDECLARED_MEANING = "declared by no gauge: give it a var line in its folder's variables.txt";
constexpr double UNDECLARED_LOW = -1000.0;
constexpr double UNDECLARED_HIGH = 1000.0;

// The reply names the type of the request it answers, but only if the request has a readable one,
// so a malformed message can be passed in as it came.
json error(const std::string& message, const json& request = nullptr)
{
    json reply = {{"type", "error"}, {"message", message}};
    if (request.is_object() && request.contains("type") && request["type"].is_string())
        reply["request"] = request["type"];
    return reply;
}

// Compares the bits and not with ==, under which a NaN differs from itself and would be sent to
// the pages again on each tick. The price is that 0.0 and -0.0 count as different.
bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A whole number from a message field, within limits.
std::optional<int> whole(const json& message, const char* field, int low, int high)
{
    // A missing field and one that is no number both give nullopt, which the caller turns into its
    // own error text.
    if (!message.contains(field) || !message[field].is_number())
        return std::nullopt;
    // The limits are checked on the double, before the cast, since converting a double that an int
    // cannot hold is undefined. A fraction is rounded down after the check: 3.7 gives 3, but 0.5
    // with a low of 1 is refused. Where high is below low, as for an index into a panel without
    // gauges, no value passes.
    const double value = message[field].get<double>();
    if (!std::isfinite(value) || value < low || value > high)
        return std::nullopt;
    return static_cast<int>(std::floor(value));
}

}  // namespace

// What the session keeps of each gauge beyond the panel: the latest left clicks made on it since it was loaded, in
// its own pixels.
struct gauge_memory {
    // Oldest first, the order in which a saved scenario replays them.
    std::deque<std::pair<int, int>> clicks;
    std::uint64_t left_out = 0;  // earlier clicks no longer kept

    void add(int x, int y)
    {
        // With 1000 kept, click 1001 pushes out the first and left_out becomes 1, which the saved
        // scenario then reports.
        clicks.push_back({x, y});
        if (clicks.size() > MAX_KEPT_CLICKS) {
            clicks.pop_front();
            ++left_out;
        }
    }
    void clear()
    {
        clicks.clear();
        left_out = 0;
    }
};

// A module file of the panel, watched for a new build: the stamp of the build loaded, and of the last look.
struct watched_file {
    std::string path;
    // Empty when the file gave no stamp; an empty stamp does not count as a new build.
    std::optional<file_stamp> loaded;
    std::optional<file_stamp> seen;
};

session::session(const session_options& options)
    : options_(options),
      panel_(std::make_unique<workbench_panel>(options.panel_file, options.gauges_dir, options.window,
                                               options.answers_file))
{
    // One frame is run and drawn here, so there is a picture before the first tick. watch_panel
    // comes first because it gives each gauge its entry in memories_, which clicks index.
    watch_panel();
    log_panel_state();
    run_frame();
    redraw();
    // The panel as it stands counts as told, since a page gets it in its greeting; without this
    // the first tick could send it once more.
    panel_changes_ = panel_->changes();
}

// The sources' work still under way (writes to a simulator) is let finish before the panel goes.
session::~session()
{
    // No tick comes after this to fetch the news, so what the last work of a source had to tell is
    // printed here.
    for (const auto& source : sources_) {
        source->finish();
        for (const std::string& news : source->take_news())
            std::printf("%s: %s\n", source->name().c_str(), news.c_str());
    }
}

std::vector<std::string> session::unload()
{
    return panel_->unload();
}

// Takes ownership of the source, gives the window the new list, lets the source act once and then
// tells the pages the whole list.
void session::add_source(std::unique_ptr<variable_source> source)
{
    // A source takes the place of one of the same name.
    std::erase_if(sources_, [&](const auto& s) { return s->name() == source->name(); });
    // Entries of reported_ go by the index of a source, which the erase may have shifted, so they
    // are dropped and report_sources builds them anew.
    reported_.clear();
    sources_.push_back(std::move(source));
    // The window gets plain pointers while sources_ owns the objects, so the list has to be handed
    // over again whenever sources_ changes, before anything else calls on the window.
    std::vector<variable_source*> in_use;
    for (const auto& s : sources_)
        in_use.push_back(s.get());
    panel_->window().set_sources(std::move(in_use));
    // A turn of zero seconds lets the source act at once, even while the panel is paused; the
    // status sent just below is read after it.
    sources_.back()->before_frame(panel_->window(), 0.0);
    broadcasts_.push_back({{"type", "sources"}, {"sources", json::array()}});
    for (const auto& s : sources_)
        broadcasts_.back()["sources"].push_back({{"name", s->name()}, {"status", fields_to_json(s->status())}});
}

// Null when no source has the name. The session keeps ownership, and add_source may destroy the
// object, so the pointer is for use at once.
variable_source* session::find_source(const std::string& name) const
{
    for (const auto& s : sources_)
        if (s->name() == name)
            return s.get();
    return nullptr;
}

// Describes the panel as it is laid out and declared, without the current values of the tokens,
// which travel in their own message. It has to be sent again whenever a gauge fails, restarts or
// is replaced.
json session::panel_message() const
{
    json gauges = json::array();
    json tokens = json::object();
    for (std::size_t i = 0; i < panel_->size(); ++i) {
        const shown_gauge& g = panel_->gauge(i);
        json areas = json::array();
        for (const panel_click_area& a : panel_->areas(i))
            areas.push_back({{"box", {a.box.x, a.box.y, a.box.width, a.box.height}},
                             {"cursor", a.cursor},
                             {"flags", hex(a.flags)}});
        json read = json::array();
        for (std::uint32_t token : panel_->tokens(i)) {
            read.push_back(hex(token));
            // Keyed by the token, so a variable that several gauges read appears once; the label
            // depends on the token alone, and writing it twice changes nothing.
            tokens[hex(token)] = token_label(token);
        }
        gauges.push_back({{"index", i},
                          {"name", g.name},
                          {"file", g.file},
                          {"window", g.window},
                          {"box", {g.box.x, g.box.y, g.box.width, g.box.height}},
                          {"own", {g.own_width, g.own_height}},
                          {"state", g.failed ? "failed" : "running"},
                          {"failure", g.failure},
                          {"tokens", read},
                          {"areas", areas}});
    }
    // The answers table gives no range, so the control runs from 0 to at least 2 and stretches to
    // hold the current value: 0.5 gives 0 to 2, and 7 gives 0 to 7.
    json host = json::array();
    for (const auto& [name, value] : panel_->host_variables())
        host.push_back({{"name", name}, {"value", value_to_json(value)}, {"low", 0}, {"high", std::max(2.0, value)}});
    return {{"type", "panel"},          {"title", panel_->title()}, {"window", panel_->window().config().number},
            {"width", panel_->width()},   {"height", panel_->height()}, {"gauges", gauges},
            {"tokens", tokens},           {"host", host}};
}

// Gathers the values to send and notes them as sent. With all false only those whose bits differ
// from the last ones sent are included, so the result may be empty, which tick checks before it
// broadcasts.
json session::values_message(bool all)
{
    json values = json::object();
    // Each token once, in the order the gauges list them, so a shared variable is neither compared
    // nor sent twice.
    std::vector<std::uint32_t> wanted;
    for (std::size_t i = 0; i < panel_->size(); ++i)
        for (std::uint32_t token : panel_->tokens(i))
            if (std::find(wanted.begin(), wanted.end(), token) == wanted.end())
                wanted.push_back(token);
    for (std::uint32_t token : wanted) {
        const double now = simulator::current().variable(token);
        auto sent = std::find_if(sent_values_.begin(), sent_values_.end(),
                                 [&](const auto& entry) { return entry.first == token; });
        // Three cases: a token not sent before goes out and is remembered; one with the same bits
        // is skipped unless all is asked for; any other goes out and replaces the remembered
        // value.
        if (sent == sent_values_.end())
            sent_values_.push_back({token, now});
        else if (!all && same_bits(sent->second, now))
            continue;
        else
            sent->second = now;
        values[hex(token)] = value_to_json(now);
    }
    // These share the object with the tokens, keyed by name where a token is keyed by its hex
    // text.
    for (const auto& [name, now] : panel_->host_variables()) {
        auto sent = sent_host_values_.find(name);
        if (sent != sent_host_values_.end() && !all && same_bits(sent->second, now))
            continue;
        sent_host_values_[name] = now;
        values[name] = value_to_json(now);
    }
    return {{"type", "values"}, {"values", values}};
}

json session::state_message() const
{
    return {{"type", "state"}, {"running", running_}, {"night", night_}, {"frame", frames_}};
}

// What a page needs to catch up: the panel, the state, all values, the sources and the kept log.
// It reads the values directly and leaves the record of sent values alone, so the differences
// meant for pages already open stay right.
std::vector<json> session::greeting() const
{
    std::vector<json> hello{panel_message(), state_message()};
    json values = json::object();
    for (std::size_t i = 0; i < panel_->size(); ++i)
        for (std::uint32_t token : panel_->tokens(i))
            values[hex(token)] = value_to_json(simulator::current().variable(token));
    for (const auto& [name, value] : panel_->host_variables())
        values[name] = value_to_json(value);
    hello.push_back({{"type", "values"}, {"values", values}});
    json sources = json::array();
    for (const auto& s : sources_)
        sources.push_back({{"name", s->name()}, {"status", fields_to_json(s->status())}});
    hello.push_back({{"type", "sources"}, {"sources", sources}});
    hello.push_back({{"type", "log"}, {"entries", log_}});
    return hello;
}

// Hands the waiting messages over and leaves the list empty, so each is given out once.
std::vector<json> session::take_broadcasts()
{
    return std::exchange(broadcasts_, {});
}

// Adds an entry to the kept log and to the broadcasts. A gauge below 0 means the entry belongs to
// none; otherwise it must be a valid index, as the name is looked up in the panel.
void session::log(const std::string& kind, const std::string& text, int gauge, json extra)
{
    json entry = {{"kind", kind}, {"text", text}, {"frame", frames_}};
    if (gauge >= 0)
        entry["gauge"] = panel_->gauge(static_cast<std::size_t>(gauge)).name;
    // The fields of extra are merged last, so one with the same key as a standard field would
    // replace it. Anything but an object is ignored.
    if (extra.is_object())
        entry.update(extra);
    log_.push_back(entry);
    if (log_.size() > LOG_KEPT)
        log_.erase(log_.begin());
    broadcasts_.push_back({{"type", "log"}, {"entries", json::array({entry})}});
}

void session::handle(std::string_view text, std::vector<json>& reply)
{
    // Parsed with exceptions off: bad text gives a discarded value, which is tested before
    // anything reads from it.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        reply.push_back(error("the message is not JSON"));
        return;
    }
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        reply.push_back(error("a message is a JSON object with a \"type\" string"));
        return;
    }
    try {
        // A field of the wrong type makes the JSON library throw somewhere in the handlers. Caught
        // here, it costs the sender an error reply and does not end the frame loop; what the
        // handler did before the throw stays done.
        handle_message(message, reply);
    } catch (const json::exception& bad) {
        reply.push_back(error(std::string("a field of the message has the wrong form: ") + bad.what(), message));
    }
}

// Answers for the sender go into reply, while changes that concern all pages go into broadcasts_.
// The caller has already made sure that the type is a string.
void session::handle_message(const json& message, std::vector<json>& reply)
{
    const std::string type = message["type"];
    if (type == "set") {
        set_value(message, reply);
    } else if (type == "click") {
        click(message, reply);
    } else if (type == "night") {
        if (!message.contains("on") || !message["on"].is_boolean()) {
            reply.push_back(error("\"on\" is true or false", message));
            return;
        }
        night_ = message["on"];
        // Asks for a new picture at the next tick, which a paused panel would otherwise not draw.
        redraw_ = true;
        broadcasts_.push_back(state_message());
    } else if (type == "run" || type == "pause") {
        running_ = type == "run";
        // Drops the steps still waiting, so that a pause also stops a run of steps under way.
        steps_ = 0;
        broadcasts_.push_back(state_message());
    } else if (type == "step") {
        // Without the field one frame is meant; a field that is present but wrong is an error and
        // does not fall back to one.
        const auto count = message.contains("frames") ? whole(message, "frames", 1, MAX_STEPS) : 1;
        if (!count) {
            reply.push_back(error("\"frames\" is a whole number from 1 to " + std::to_string(MAX_STEPS), message));
            return;
        }
        running_ = false;
        // Stepping pauses a running panel and adds to the steps still waiting, up to the limit:
        // 9000 waiting and 2000 more make 10000. No frame runs here, as tick works them off one at
        // a time.
        steps_ = std::min(steps_ + *count, MAX_STEPS);
        broadcasts_.push_back(state_message());
    } else if (type == "ping") {
        // A page's sign of life, which keeps its socket open; nothing to answer.
    } else if (type == "scenario_save") {
        reply.push_back(scenario_text(message));
    } else if (type == "scenario_load") {
        load_scenario(message, reply);
    } else if (type == "restart") {
        const auto index = whole(message, "gauge", 0, static_cast<int>(panel_->size()) - 1);
        if (!index) {
            reply.push_back(error("\"gauge\" is the index of a gauge of the panel, 0 to " +
                                  std::to_string(panel_->size() - 1), message));
            return;
        }
        restart(static_cast<std::size_t>(*index), "restarted");
    } else if (type == "source") {
        variable_source* source =
            message.contains("source") && message["source"].is_string() ? find_source(message["source"]) : nullptr;
        std::string problem;
        // The order matters: the source is used only once it is known to exist, and problem is
        // read only after its handle has returned false.
        if (source == nullptr)
            reply.push_back(error("no source of that name on this panel", message));
        else if (!source->handle(fields_from_json(message), problem))
            reply.push_back(error(problem, message));
        else {
            // A turn of zero seconds, so that the change takes hold while the panel is paused; the
            // new status goes out at once instead of waiting for report_sources.
            source->before_frame(panel_->window(), 0.0);
            broadcasts_.push_back(
                {{"type", "source"}, {"name", source->name()}, {"status", fields_to_json(source->status())}});
        }
    } else {
        reply.push_back(error("unknown message type '" + type + "'", message));
    }
}

// A variable one of the gauges reads or declares.
bool session::knows(std::uint32_t token) const
{
    // Being declared is enough, so a page can set a variable that a gauge names in its declaration
    // but has not read.
    for (std::size_t i = 0; i < panel_->size(); ++i) {
        const auto& read = panel_->tokens(i);
        if (std::find(read.begin(), read.end(), token) != read.end() ||
            panel_->declaration(i).variable(token) != nullptr)
            return true;
    }
    return false;
}

// How the page labels a variable and the range its control covers: the first declaration of it among the panel's
// gauges (every gauge that reads it gives it the same name, unit and range), what it means to each gauge that
// declares it, and which gauges read it, so that the page shows it once.
json session::token_label(std::uint32_t token) const
{
    json readers = json::array();
    json meanings = json::object();
    const declared_variable* first = nullptr;
    for (std::size_t i = 0; i < panel_->size(); ++i) {
        const auto& read = panel_->tokens(i);
        if (std::find(read.begin(), read.end(), token) != read.end())
            readers.push_back(i);
        if (const declared_variable* v = panel_->declaration(i).variable(token)) {
            // The first declaration gives name, unit and range; later ones only add their meaning
            // under the gauge's name.
            first = first != nullptr ? first : v;
            meanings[panel_->gauge(i).name] = v->meaning;
        }
    }
    // A variable that is read but not declared still gets a control, with an empty name and a
    // range of -1000 to 1000 in steps of 1.
    if (first == nullptr)
        return {{"name", ""}, {"meaning", UNDECLARED_MEANING}, {"unit", ""}, {"low", UNDECLARED_LOW},
                {"high", UNDECLARED_HIGH}, {"step", 1}, {"readers", readers}, {"meanings", meanings}};
    return {{"name", first->name}, {"meaning", first->meaning}, {"unit", first->unit}, {"low", first->low},
            {"high", first->high}, {"step", first->step}, {"readers", readers}, {"meanings", meanings}};
}

void session::set_value(const json& message, std::vector<json>& reply)
{
    // A message with a "name" is for the answers table and one with a "token" for the simulator.
    // If both are there the name decides and the token is not looked at.
    if (message.contains("name")) {
        const auto value = message.contains("value") ? value_from_json(message["value"]) : std::nullopt;
        if (!message["name"].is_string() || !value) {
            reply.push_back(error("a variable of the answers table is set with its \"name\" and a \"value\"", message));
            return;
        }
        // The table itself decides whether it has the variable, so there is no check beforehand.
        if (!panel_->set_host_variable(message["name"], *value))
            reply.push_back(error("unknown variable '" + message["name"].get<std::string>() +
                                      "': the answers table declares no such variable",
                                  message));
        return;
    }
    const auto token = message.contains("token") ? token_from_json(message["token"]) : std::nullopt;
    if (!token) {
        reply.push_back(error("\"token\" is a token in hex, such as \"0x51\"", message));
        return;
    }
    // Checked before the value, so an unknown token is reported as such even when the value is
    // wrong too.
    if (!knows(*token)) {
        reply.push_back(error("unknown token " + hex(*token) + ": no gauge of this panel reads or declares it", message));
        return;
    }
    const auto value = message.contains("value") ? value_from_json(message["value"]) : std::nullopt;
    if (!value) {
        reply.push_back(error("\"value\" is a number, or \"nan\", \"inf\" or \"-inf\"", message));
        return;
    }
    simulator::current().set_variable(*token, *value);
    // One entry per token, holding the latest value. run_sources compares against it to find out
    // whether a source has overridden what the page set.
    std::erase_if(typed_, [&](const auto& t) { return t.first == *token; });
    typed_.emplace_back(*token, *value);
}

// Each source sets what it drives before the frame; a value a page set since the last frame that a source then
// changes is told, naming the source, so that nobody wonders where their value went.
void session::run_sources(double seconds)
{
    // The check follows each source's turn in order, and that is how the log can name the one that
    // changed the value.
    for (const auto& source : sources_) {
        source->before_frame(panel_->window(), seconds);
        for (const auto& [token, value] : typed_) {
            const double now = simulator::current().variable(token);
            if (same_bits(now, value))
                continue;
            log("override", hex(token) + " set to " + scenario_value_text(value) + " is driven by the " +
                                source->name() + ", which sets it to " + scenario_value_text(now),
                -1, {{"token", hex(token)}, {"source", source->name()}});
        }
        // A value already told as overridden is struck off, so the next source is not blamed for
        // it. If a page set 5 and the first source made it 7, only the first is named.
        std::erase_if(typed_, [](const auto& t) { return !same_bits(simulator::current().variable(t.first), t.second); });
    }
    // Only the first frame after a value was set is watched; a source that changes it later goes
    // unmentioned.
    typed_.clear();
}

// Looks only among the gauges of the window the panel shows, and takes the first of that name;
// nullopt when there is none.
std::optional<gauge_box> session::box_of_gauge(std::string_view name) const
{
    for (std::size_t i = 0; i < panel_->size(); ++i)
        if (panel_->gauge(i).window == panel_->window().config().number && panel_->gauge(i).name == name)
            return panel_->gauge(i).box;
    return std::nullopt;
}

void session::click(const json& message, std::vector<json>& reply)
{
    // Limits far wider than a panel let a click that misses it reach the check below, whose error
    // names the panel's size. Rounding down matters at the edge: -0.5 becomes -1 and is refused as
    // outside, not taken for pixel 0.
    const auto x = whole(message, "x", -1000000, 1000000);
    const auto y = whole(message, "y", -1000000, 1000000);
    if (!x || !y) {
        reply.push_back(error("a click has numbers \"x\" and \"y\" in window pixels", message));
        return;
    }
    std::string button = "left";
    if (message.contains("button")) {
        if (!message["button"].is_string() || (message["button"] != "left" && message["button"] != "right")) {
            reply.push_back(error("\"button\" is \"left\" or \"right\"", message));
            return;
        }
        button = message["button"];
    }
    // Pixels run from 0 to one less than the width or height, so a click at x equal to the width
    // is already outside.
    if (*x < 0 || *y < 0 || *x >= panel_->width() || *y >= panel_->height()) {
        reply.push_back(error("the click at " + std::to_string(*x) + "," + std::to_string(*y) +
                                  " lies outside the panel (" + std::to_string(panel_->width()) + " x " +
                                  std::to_string(panel_->height()) + ")",
                              message));
        return;
    }
    const std::uint32_t flags = button == "left" ? MOUSE_LEFTSINGLE : MOUSE_RIGHTSINGLE;
    std::vector<gauge_failure> failures;
    const window_click at = panel_->click(*x, *y, flags, failures);
    reply.push_back(clicked(at, button, failures));
}

// A click by window number and position. Unlike click it checks neither the position nor the
// button's name: any button but "left" counts as right.
void session::view_click(int window, double x, double y, const std::string& button, std::vector<json>& reply)
{
    std::vector<gauge_failure> failures;
    const window_click at = panel_->click_at(window, x, y, button == "left" ? MOUSE_LEFTSINGLE : MOUSE_RIGHTSINGLE, failures);
    reply.push_back(clicked(at, button, failures));
}

// The same for a gauge picked by its index, with x and y in the gauge's own pixels, the form in
// which clicks are remembered and replayed.
void session::view_click_gauge(std::size_t gauge, int x, int y, const std::string& button, std::vector<json>& reply)
{
    std::vector<gauge_failure> failures;
    const window_click at =
        panel_->click_gauge(gauge, x, y, button == "left" ? MOUSE_LEFTSINGLE : MOUSE_RIGHTSINGLE, failures);
    reply.push_back(clicked(at, button, failures));
}

// The common end of each way to click: it builds the answer, remembers a left click and then logs
// what the call set off. "gauge" is null when the click met no gauge.
json session::clicked(const window_click& at, const std::string& button, const std::vector<gauge_failure>& failures)
{
    json answer = {{"type", "clicked"}, {"button", button}};
    answer["gauge"] = at.gauge >= 0 ? json(panel_->gauge(static_cast<std::size_t>(at.gauge)).name) : json(nullptr);
    if (at.gauge >= 0) {
        answer["at"] = {at.x, at.y};
        // Failed without a failure from this click means the gauge had stopped before, so the
        // click did nothing and is not kept. If this click brought it down, failures is not empty
        // and the click is kept, so a saved scenario can repeat the failure. Right clicks are left
        // out, as a scenario's click is replayed as a left one.
        if (panel_->gauge(static_cast<std::size_t>(at.gauge)).failed && failures.empty())
            answer["stopped"] = true;
        else if (button == "left")
            memories_[static_cast<std::size_t>(at.gauge)].add(at.x, at.y);
    }
    after_calls(failures);
    return answer;
}

// What the calls into the modules left to tell: failed checks and key events with their answers.
void session::after_calls(const std::vector<gauge_failure>& failures)
{
    for (const panel_event& e : panel_->take_events()) {
        log("event", hex(e.event.id) + " value " + std::to_string(e.event.value) + ": " + e.answer,
            static_cast<int>(e.gauge), {{"id", hex(e.event.id)}, {"answer", e.answer}});
    }
    // A gauge that failed in a call sent its events before it failed.
    for (const gauge_failure& f : failures)
        log("failure", f.what, f.gauge);
    // The panel message carries the failed state. Noting the change count right after it keeps
    // tick from sending the same message again.
    if (!failures.empty()) {
        broadcasts_.push_back(panel_message());
        panel_changes_ = panel_->changes();
    }
    // Set even without failures, because a frame or a click may have changed what the gauges show.
    redraw_ = true;
}

void session::run_frame()
{
    const std::vector<gauge_failure> failures = panel_->frame();
    // Counted before the log is written, so events and failures of a frame carry that frame's own
    // number.
    ++frames_;
    after_calls(failures);
}

// One turn of the frame loop, with at most one frame however many seconds have passed. The sources
// go first so that the frame sees their values, and the drawing goes last so that it shows all
// that happened. True means the picture changed, with changed_ telling where.
bool session::tick(double seconds)
{
    const bool stepping = !running_ && steps_ > 0;
    if (running_ || stepping) {
        run_sources(seconds);
        for (const auto& source : sources_)
            for (const std::string& news : source->take_news()) {
                std::printf("%s: %s\n", source->name().c_str(), news.c_str());
                // Flushed at once, since output that goes to a file or a pipe is buffered and the
                // news would show up late.
                std::fflush(stdout);
            }
        run_frame();
        // The pages hear of the state when the last step has run, not after each: with 3 steps
        // waiting, the third tick sends it.
        if (stepping && --steps_ == 0)
            broadcasts_.push_back(state_message());
    }
    // From here on a paused panel is served too: edited files, source reports, values set by a
    // page and a wanted redraw do not wait for a frame.
    watch_files(seconds);
    report_sources(seconds);
    // Catches changes that no other place has announced. It comes before the values, so a page
    // knows a new token before it gets a value for it.
    if (panel_->changes() != panel_changes_) {
        panel_changes_ = panel_->changes();
        broadcasts_.push_back(panel_message());
    }
    const json values = values_message(false);
    if (!values["values"].empty())
        broadcasts_.push_back(values);
    if (!redraw_)
        return false;
    redraw();
    // An empty box means the redraw gave the same picture as before.
    return changed_.width > 0;
}

// Draws into drawn_ and compares it with picture_, the one last given out, to find the smallest
// box around all differences. picture_number_ rises only when the picture changed.
void session::redraw()
{
    redraw_ = false;
    panel_->draw(drawn_, night_);
    // The first picture, or one of a new size, cannot be compared pixel by pixel, so all of it
    // counts as changed. The return also keeps the loop below from reading past the smaller
    // buffer.
    if (drawn_.width != picture_.width || drawn_.height != picture_.height) {
        picture_ = drawn_;
        changed_ = {0, 0, picture_.width, picture_.height};
        ++picture_number_;
        return;
    }
    // Four bytes of a pixel are compared as one number; only equality counts, so the byte order
    // does not matter.
    const auto* now = reinterpret_cast<const std::uint32_t*>(drawn_.rgba.data());
    const auto* was = reinterpret_cast<const std::uint32_t*>(picture_.rgba.data());
    // The box starts inside out, so the first pixel that differs sets all four sides; a bottom
    // still at -1 means that none did.
    int left = drawn_.width, top = drawn_.height, right = -1, bottom = -1;
    for (int y = 0; y < drawn_.height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * drawn_.width;
        // Rows that are the same are skipped as a whole, and only those that differ are searched
        // pixel by pixel for the left and right edges.
        if (std::memcmp(now + row, was + row, static_cast<std::size_t>(drawn_.width) * 4) == 0)
            continue;
        top = std::min(top, y);
        bottom = y;
        for (int x = 0; x < drawn_.width; ++x)
            if (now[row + x] != was[row + x]) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    }
    if (bottom < 0) {
        changed_ = {};
        return;
    }
    // Both edges belong to the box, hence the + 1: differences at (10,5) and (12,8) give a box at
    // 10,5 that is 3 wide and 4 high.
    changed_ = {left, top, right - left + 1, bottom - top + 1};
    // A swap saves copying the pixels; the old picture becomes the buffer for the next draw.
    std::swap(picture_, drawn_);
    ++picture_number_;
}

void session::report_sources(double seconds)
{
    since_report_ += seconds;
    if (since_report_ < SOURCE_REPORT_INTERVAL)
        return;
    // Set to zero and not reduced by the interval, so a long tick leads to one report and not to
    // several in a row.
    since_report_ = 0.0;
    reported_.resize(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const json status = fields_to_json(sources_[i]->status());
        // The status is compared as text, so a source is reported only when something in it reads
        // differently from its last report.
        std::string now = message_text(status);
        if (now == reported_[i])
            continue;
        reported_[i] = now;
        broadcasts_.push_back({{"type", "source"}, {"name", sources_[i]->name()}, {"status", status}});
    }
}

// The files of the panel as loaded now: its configuration and its modules, each with the stamp of what was loaded.
// What a panel just read says of itself: its warnings, its notes and the gauges that failed to load.
void session::log_panel_state()
{
    for (const std::string& warning : panel_->warnings())
        log("warning", warning);
    for (const std::string& note : panel_->take_notes())
        log("info", note);
    for (std::size_t i = 0; i < panel_->size(); ++i)
        if (panel_->gauge(i).failed)
            log("failure", panel_->gauge(i).failure, static_cast<int>(i));
}

void session::watch_panel()
{
    // One empty memory for each gauge, by index. A newly read panel may number its gauges
    // differently, so the old clicks cannot be carried over.
    memories_.assign(panel_->size(), {});
    watched_.clear();
    const auto stamp = stamp_file(options_.panel_file);
    // The configuration has to stay the first entry: watch_files treats the front as the
    // configuration and the rest as modules. Both stamps start equal, so the first look finds
    // nothing new.
    watched_.push_back({options_.panel_file, stamp, stamp});
    for (const std::string& file : panel_->module_files()) {
        const auto now = stamp_file(file);
        watched_.push_back({file, now, now});
    }
}

// The configuration read again after an edit: the new panel is loaded beside the old one and takes its place only
// when it reads; the simulator's variables, the answers table's and the sources stay.
void session::reload_panel()
{
    std::unique_ptr<workbench_panel> fresh;
    try {
        fresh = std::make_unique<workbench_panel>(options_.panel_file, options_.gauges_dir, options_.window,
                                                  options_.answers_file);
    } catch (const input_error& bad) {
        log("failure", std::string("the edited configuration does not read, so the panel as it was runs on: ") +
                           bad.what());
        // Nothing has been touched yet, so the old panel runs on with its clicks and watched
        // files. watch_files has already noted the stamp, so the same bad edit is not read again
        // until the file changes.
        return;
    }
    // The result is ignored on purpose of the reload: a variable that the answers table no longer
    // declares is simply not carried over.
    for (const auto& [name, value] : panel_->host_variables())
        fresh->set_host_variable(name, value);
    std::vector<variable_source*> in_use;
    for (const auto& source : sources_)
        in_use.push_back(source.get());
    // The new window gets the sources before it takes over, so no frame runs without them.
    fresh->window().set_sources(std::move(in_use));
    std::swap(panel_, fresh);
    // After the swap fresh holds the old panel. It is unloaded by an explicit call, because that
    // returns the failures to log, which the destructor alone could not.
    for (const std::string& failure : fresh->unload())
        log("failure", "the panel before the edit, on its way out: " + failure);
    fresh.reset();
    // Must follow the swap, as it reads the gauges and module files from panel_. It also rebuilds
    // watched_, so references into that list are no longer valid afterwards.
    watch_panel();
    log("reload", "read " + options_.panel_file + " again: " + std::to_string(panel_->size()) +
                      " gauges, the variables kept");
    log_panel_state();
    broadcasts_.push_back(panel_message());
    panel_changes_ = panel_->changes();
    redraw_ = true;
}

// The gauge's module run afresh from the build loaded, every gauge of it starting anew; the variables stay.
bool session::restart(std::size_t index, const std::string& what)
{
    std::string unload_failure;
    // A copy, since it is still needed after the restart to find the other gauges that come from
    // the same module.
    const std::string file = panel_->gauge(index).file;
    const bool good = panel_->restart(index, unload_failure);
    if (!unload_failure.empty())
        log("failure", "the build loaded before, on its way out: " + unload_failure, static_cast<int>(index));
    // The module is shared, so each gauge from this file has started anew. Their clicks go too: a
    // saved scenario must replay only what was clicked since the start.
    for (std::size_t i = 0; i < panel_->size(); ++i) {
        if (panel_->gauge(i).file != file)
            continue;
        memories_[i].clear();
        if (good)
            log("reload", what + " from " + file + ", the variables kept", static_cast<int>(i));
        else
            log("failure", what + " from " + file + ", and it failed again at once: " + panel_->gauge(i).failure,
                static_cast<int>(i));
    }
    broadcasts_.push_back(panel_message());
    panel_changes_ = panel_->changes();
    redraw_ = true;
    return good;
}

void session::watch_files(double seconds)
{
    since_watch_ += seconds;
    if (since_watch_ < watch_interval_)
        return;
    since_watch_ = 0.0;
    // An edited configuration first: it may name other modules.
    {
        // A reference into watched_, which reload_panel rebuilds. That is why loaded is set before
        // the call and the function returns right after it.
        watched_file& cfg = watched_.front();
        const auto now = stamp_file(cfg.path);
        // Takes two looks. With A loaded, the first look that finds B only notes it as seen; the
        // next one takes B if it is still there. Had it become C meanwhile, the wait starts again,
        // and a file that is missing is never settled.
        const bool settled = now && now == cfg.seen && now != cfg.loaded;
        cfg.seen = now;
        if (settled) {
            cfg.loaded = now;
            reload_panel();
            return;
        }
    }
    for (watched_file& w : std::span(watched_).subspan(1)) {
        const auto now = stamp_file(w.path);
        // A build is taken once its file has stayed the same for one whole interval, so a half-written
        // file is never loaded.
        const bool settled = now && now == w.seen && now != w.loaded;
        w.seen = now;
        if (!settled)
            continue;
        // Noted before the attempt and whatever its outcome, so a build that fails is tried once
        // and not at each interval.
        w.loaded = now;
        std::string unload_failure;
        std::vector<std::string> notes;
        const bool good = panel_->reload(w.path, unload_failure, notes);
        for (const std::string& note : notes)
            log("warning", note);
        for (const std::string& note : panel_->take_notes())
            log("info", note);
        // One module may serve several gauges, so each of them loses its clicks and gets its own
        // log entry.
        for (std::size_t i = 0; i < panel_->size(); ++i) {
            if (panel_->gauge(i).file != w.path)
                continue;
            memories_[i].clear();
            if (!unload_failure.empty())
                log("failure", "the old build of " + w.path + " faulted as it was unloaded: " + unload_failure,
                    static_cast<int>(i));
            if (good)
                log("reload", "loaded the new build of " + w.path, static_cast<int>(i));
            else
                log("failure", "the new build of " + w.path + " failed: " + panel_->gauge(i).failure,
                    static_cast<int>(i));
        }
        broadcasts_.push_back(panel_message());
        panel_changes_ = panel_->changes();
        redraw_ = true;
    }
}

// Writes the gauge's present state as a scenario and as a single render command. The values are
// those of now, not those at the time of each click.
json session::scenario_text(const json& message) const
{
    const auto index = whole(message, "gauge", 0, static_cast<int>(panel_->size()) - 1);
    if (!index)
        return error("\"gauge\" is the index of a gauge of the panel, 0 to " + std::to_string(panel_->size() - 1),
                     message);
    const shown_gauge& g = panel_->gauge(static_cast<std::size_t>(*index));
    const gauge_memory& memory = memories_[static_cast<std::size_t>(*index)];
    const auto& clicks = memory.clicks;
    const std::string picture_file = g.name + (night_ ? ".night.png" : ".png");
    // The same state as one render command, which sets, runs a frame, clicks and runs a frame.
    std::ostringstream render;
    render << "gauge_host render " << g.file;
    for (std::uint32_t token : panel_->tokens(static_cast<std::size_t>(*index)))
        render << " --set " << hex(token) << "=" << scenario_value_text(simulator::current().variable(token));
    for (const auto& [x, y] : clicks)
        render << " --click " << x << "," << y;
    render << (night_ ? " --night" : "") << " -o " << picture_file;
    std::ostringstream text;
    text << "# " << g.name << " as the workbench showed it at frame " << frames_ << "\n";
    text << "# gauge_host scenario " << g.file << " THIS_FILE\n";
    text << "# or: " << render.str() << "\n";
    // When early clicks were dropped the replay may end in another state, so the text says so
    // itself; the reply carries the number as well.
    if (memory.left_out > 0)
        text << "# the " << memory.left_out << " clicks before the last " << clicks.size()
             << " are left out (a save keeps the last " << MAX_KEPT_CLICKS << "): this may not give the state shown\n";
    for (std::uint32_t token : panel_->tokens(static_cast<std::size_t>(*index))) {
        text << "set " << hex(token) << " " << scenario_value_text(simulator::current().variable(token));
        if (const declared_variable* v = panel_->declaration(static_cast<std::size_t>(*index)).variable(token))
            text << "  # " << v->name << (v->unit.empty() ? "" : ", " + v->unit);
        text << "\n";
    }
    // A frame runs before the first click and one after each click, so the gauge can act on one
    // before the next: two clicks make three frames.
    text << "frame\n";
    for (const auto& [x, y] : clicks)
        text << "click " << x << " " << y << "\nframe\n";
    text << "render " << picture_file << (night_ ? " --night" : "") << "\n";
    return {{"type", "scenario"},           {"gauge", *index},          {"name", g.name},
            {"text", text.str()},       {"render", render.str()},   {"clicks", clicks.size()},
            {"clicks_left_out", memory.left_out}};
}

void session::load_scenario(const json& message, std::vector<json>& reply)
{
    const auto index = whole(message, "gauge", 0, static_cast<int>(panel_->size()) - 1);
    if (!index || !message.contains("text") || !message["text"].is_string()) {
        reply.push_back(error("a scenario to load has \"gauge\", the index of a gauge, and \"text\"", message));
        return;
    }
    std::vector<scenario_step> steps;
    try {
        // The parser gets the limits as well, so a text that is too long is refused as it is read,
        // with the line in the error.
        steps = parse_scenario(message["text"].get<std::string>(), MAX_STEPS, MAX_SCENARIO_STEPS);
    } catch (const input_error& bad) {
        reply.push_back(error("line " + std::to_string(bad.line) + ": " + bad.what(), message));
        return;
    }
    // Added up over all steps before anything runs, so a scenario that is refused for its length
    // leaves the gauge as it was.
    long long frames = 0;
    for (const scenario_step& s : steps)
        frames += s.kind == scenario_step::frame ? s.frames : 0;
    if (frames > MAX_SCENARIO_FRAMES) {
        reply.push_back(error("the scenario runs " + std::to_string(frames) + " frames; a page's scenario runs at most " +
                                  std::to_string(MAX_SCENARIO_FRAMES) + " at once",
                              message));
        return;
    }
    // As gauge_host scenario runs it: the module afresh, the gauge's variables from 0, its key events only logged.
    const std::size_t gauge = static_cast<std::size_t>(*index);
    // Also a copy, as the gauge's list may change when its module starts anew.
    const std::vector<std::uint32_t> reads = panel_->tokens(gauge);  // as it read them before it starts again
    if (!restart(gauge, "started afresh for a scenario")) {
        reply.push_back(error("the gauge fails as it starts: " + panel_->gauge(gauge).failure, message));
        return;
    }
    // Variables the scenario does not set must not keep values from before, or the result would
    // depend on them. The simulator's variables are shared, so other gauges that read these see
    // the zeros too.
    for (std::uint32_t token : reads)
        simulator::current().set_variable(token, 0.0);
    // The destructor switches the answers back on however the loop ends, also when a step throws;
    // otherwise the panel's key events would stay unanswered.
    struct unanswered {
        panel_window& window;
        explicit unanswered(panel_window& w) : window(w) { window.answer_events(false); }
        ~unanswered() { window.answer_events(true); }
    } quiet(panel_->window());
    for (const scenario_step& s : steps) {
        switch (s.kind) {
        case scenario_step::set: simulator::current().set_variable(s.token, s.value); break;
        case scenario_step::frame:
            // Runs the frame of the whole panel straight away, without tick, so run_sources gets
            // no turn between the steps to put other values over those the scenario sets.
            for (int i = 0; i < s.frames; ++i)
                run_frame();
            break;
        case scenario_step::click: {
            std::vector<gauge_failure> failures;
            // The answer is dropped, as no page asked for this click. The call is made for the
            // rest: it remembers the click, so a later save includes it, and logs events and
            // failures.
            clicked(panel_->click_gauge(gauge, s.x, s.y, MOUSE_LEFTSINGLE, failures), "left", failures);
            break;
        }
        // No file is written here; the frames and clicks have asked for a redraw, and the next
        // tick shows the result.
        case scenario_step::render: break;
        }
    }
    log("info", "loaded a scenario of " + std::to_string(steps.size()) + " steps", *index);
    reply.push_back({{"type", "scenario_loaded"}, {"gauge", *index}, {"steps", steps.size()}});
}

}  // namespace gauge_host::workbench
