// An outside source of the simulator's variables: a recorded flight, a link to a running simulator. Every command
// that runs a panel uses the same interface: before each frame the source sets the variables it drives; a key
// event it maps goes to it alone, and every other event to the answers table.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gauge_host.h"

namespace gauge_host {

class panel_window;

// A source's state and the requests it takes, as named fields ("linked", "text", "time", ...): the workbench
// carries them to its page as they are, a command prints what it needs.
using source_value = std::variant<bool, double, std::string>;
using source_fields = std::vector<std::pair<std::string, source_value>>;

const source_value* find_field(const source_fields& fields, const std::string& name);

class variable_source {
public:
    virtual ~variable_source() = default;
    virtual std::string name() const = 0;

    // Before each frame, with the seconds since the previous one (0 to apply the values of now again). A source
    // may also click the panel here: the clicks made in its simulator's own screen.
    virtual void before_frame(panel_window& panel, double seconds) = 0;
    // False while a link's simulator is not answering; a source that is no link is always live.
    virtual bool live() const { return true; }
    // What happened since the last call ("lost", "back", a write given up), one line each.
    virtual std::vector<std::string> take_news() { return {}; }
    // Before the source is dropped: work still under way finished, for a while; what came of it is news.
    virtual void finish() {}
    // Its state: a link's is "linked" (bool) and "text" (one line); a recording's says what plays.
    virtual source_fields status() const = 0;

    // A key event a gauge sent: the log's text when the source maps it, or nullopt to leave it to the table.
    virtual std::optional<std::string> key_event(const gauge_host::key_event& event)
    {
        (void)event;
        return std::nullopt;
    }
    // A request ("action" and its operands): false with the reason in problem when the source does not take it.
    virtual bool handle(const source_fields& request, std::string& problem)
    {
        (void)request;
        problem = "the source takes no requests";
        return false;
    }
};

}  // namespace gauge_host
