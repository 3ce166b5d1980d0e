// The workbench: a panel run live by the host and shown in a browser page, with every variable at hand.
// The session is the panel and its state, driven by JSON messages; the server carries them over WebSocket.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel_runtime.h"
#include "render.h"
#include "variable_source.h"

namespace gauge_host::workbench {

using json = nlohmann::json;

// A message as the pages get it: JSON text in which any text that is not UTF-8 is replaced (U+FFFD), so that no
// bytes from outside stop a writer.
std::string message_text(const json& message);

// Values on the wire: a JSON number, or "nan", "inf", "-inf", which JSON numbers cannot hold.
json value_to_json(double value);
std::optional<double> value_from_json(const json& value);
// Tokens on the wire: "0x51" (or 81).
std::optional<std::uint32_t> token_from_json(const json& token);

// A source's fields on the wire, and a page's request to a source as fields: strings, numbers and booleans.
json fields_to_json(const source_fields& fields);
source_fields fields_from_json(const json& message);

// The highest window number: a panel configuration's [WindowNNNN] has at most four digits.
constexpr int WINDOW_MAX_NUMBER = 9999;

struct session_options {
    std::string panel_file;
    std::string gauges_dir = default_gauges_folder();
    int window = 0;  // the window of the configuration shown
    std::optional<std::string> answers_file;  // none: the host's own table, if there is one
};

class workbench_panel;
struct gauge_memory;
struct watched_file;
struct window_click;
struct gauge_failure;

// One panel on the workbench. Every page sees the same session; the server calls it from one thread.
class session {
public:
    explicit session(const session_options& options);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // A message from a page. Replies for that page go to reply; what every page must see is queued for
    // take_broadcasts. Bad input gets {"type": "error", ...} and changes nothing.
    void handle(std::string_view text, std::vector<json>& reply);

    // One turn of the frame loop: the outside sources, a frame when running (or stepping), the watch for
    // rebuilt modules, and the picture. Returns true when the picture changed.
    bool tick(double seconds);

    // What a page that has just opened is sent, before the picture.
    std::vector<json> greeting() const;
    std::vector<json> take_broadcasts();

    const picture& current_picture() const { return picture_; }
    // Where the picture shows the gauge of that name, or nullopt for a name on no gauge line of its window.
    std::optional<gauge_box> box_of_gauge(std::string_view name) const;
    std::uint64_t picture_number() const { return picture_number_; }
    // The part of the picture that changed with the last tick: x, y, width, height.
    gauge_box changed_area() const { return changed_; }

    void add_source(std::unique_ptr<variable_source> source);
    // Unloads every module, as the end of the session does; the failures of modules that faulted on the way out.
    std::vector<std::string> unload();
    // How often the session checks the gauges' files for a new build.
    void set_watch_interval(double seconds) { watch_interval_ = seconds; }

    bool running() const { return running_; }
    std::uint64_t frames() const { return frames_; }

    // What display views draw from: the running panel and its lighting.
    const workbench_panel& panel() const { return *panel_; }
    workbench_panel& panel() { return *panel_; }
    bool night() const { return night_; }
    // A click of a display view, answered, logged and remembered as the developer's page's clicks are: at a point of
    // a window of the panel in its units (fractions kept), or at a gauge's own pixel.
    void view_click(int window, double x, double y, const std::string& button, std::vector<json>& reply);
    void view_click_gauge(std::size_t gauge, int x, int y, const std::string& button, std::vector<json>& reply);

private:
    json panel_message() const;
    json values_message(bool all);
    json state_message() const;
    void log(const std::string& kind, const std::string& text, int gauge = -1, json extra = {});
    void handle_message(const json& message, std::vector<json>& reply);
    void set_value(const json& message, std::vector<json>& reply);
    bool knows(std::uint32_t token) const;
    json token_label(std::uint32_t token) const;
    void click(const json& message, std::vector<json>& reply);
    json clicked(const window_click& at, const std::string& button, const std::vector<gauge_failure>& failures);
    void after_calls(const std::vector<gauge_failure>& failures);
    void run_frame();
    void watch_files(double seconds);
    void watch_panel();
    void log_panel_state();
    void run_sources(double seconds);
    void reload_panel();
    bool restart(std::size_t index, const std::string& what);
    void report_sources(double seconds);
    void redraw();
    json scenario_text(const json& message) const;
    void load_scenario(const json& message, std::vector<json>& reply);
    variable_source* find_source(const std::string& name) const;

    session_options options_;
    std::unique_ptr<workbench_panel> panel_;
    std::vector<std::unique_ptr<variable_source>> sources_;
    std::vector<json> broadcasts_;
    std::vector<gauge_memory> memories_;
    std::vector<watched_file> watched_;
    std::vector<json> log_;  // the latest entries, for pages that open later
    std::vector<std::pair<std::uint32_t, double>> sent_values_;
    std::vector<std::pair<std::uint32_t, double>> typed_;  // the values pages set since the last frame
    std::map<std::string, double> sent_host_values_;
    picture picture_;
    picture drawn_;
    gauge_box changed_{};
    std::uint64_t picture_number_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t panel_changes_ = 0;
    bool running_ = true;
    int steps_ = 0;
    bool night_ = false;
    bool redraw_ = true;
    double watch_interval_ = 0.25;
    double since_watch_ = 0.0;
    double since_report_ = 0.0;
    std::vector<std::string> reported_;  // each source's status as the pages last heard it
};

}  // namespace gauge_host::workbench
