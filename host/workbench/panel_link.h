// What the workbench needs of a running panel: its window, its gauges in their boxes, frames, clicks in window
// pixels, the picture, the key events with their answers, and the reload of one module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gauge_host.h"
#include "render.h"

namespace gauge_host::workbench {

struct link_box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// A click area of a gauge, in window pixels.
struct link_area {
    link_box box;
    std::int32_t cursor = -1;
    std::uint32_t flags = 0;
};

struct link_gauge {
    std::string name;   // the gauge's name in its module
    std::string file;   // the module file the configuration names
    link_box box;       // where the window draws it
    bool failed = false;
    std::string failure;  // the check it failed, while it is stopped
};

struct link_event {
    int gauge = -1;
    std::uint32_t id = 0;
    std::uint32_t value = 0;
    std::string answer;  // what the simulator did, or empty when nothing answers the event
};

struct link_failure {
    int gauge = -1;
    std::string what;
};

// When a file was last written and how long it is, to tell a new build from the one loaded.
struct file_stamp {
    std::uint64_t written = 0;  // 100-nanosecond ticks
    std::uint64_t size = 0;
    bool operator==(const file_stamp&) const = default;
};
std::optional<file_stamp> stamp_file(const std::string& file);

class panel_link {
public:
    panel_link(const std::string& panel_file, const std::string& gauges_dir, int window);
    ~panel_link();

    const std::string& title() const { return title_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t size() const { return gauges_.size(); }
    const link_gauge& gauge(std::size_t index) const { return gauges_.at(index); }

    // The tokens a gauge reads, its lookups and its elements' variables, in the order first read.
    const std::vector<std::uint32_t>& tokens(std::size_t index) const { return slots_.at(index).tokens; }
    std::vector<link_area> areas(std::size_t index) const;
    // Counts the changes to what tokens() and areas() return, so that the pages are told of them.
    std::uint64_t changes() const { return changes_; }

    // One frame of every running gauge. A gauge that fails a check is stopped; the rest run on.
    std::vector<link_failure> frame();
    void draw(picture& out, bool night);
    // A click at window pixel (x, y): the gauge whose box holds it, or -1; failures as in frame.
    int click(int x, int y, std::uint32_t flags, std::vector<link_failure>& failures);
    std::vector<link_event> take_events();
    // Unloads the gauge's module and loads the file anew, keeping every variable. False with the failure
    // when the new build fails the host's checks; the gauge stays stopped until a good one loads.
    bool reload(std::size_t index, std::string& failure);

private:
    struct slot;
    void discover(std::size_t index);
    void merge_tokens(slot& s);
    void unload(slot& s);
    void stop(std::size_t index, const std::string& what, std::vector<link_failure>& failures);
    void collect_calls();

    std::string title_;
    int width_ = 0;
    int height_ = 0;
    std::vector<link_gauge> gauges_;
    struct slot {
        std::string copy;  // the private copy of the module file that is loaded
        std::unique_ptr<module> loaded;
        std::unique_ptr<instance> running;
        std::vector<std::uint32_t> looked_up;       // by lookup_var, in the order of the first frame
        std::vector<std::uint32_t> element_tokens;  // the element records' own variables, in chain order
        std::vector<std::uint32_t> tokens;          // both, each once
        picture drawn;
    };
    std::vector<slot> slots_;
    std::vector<link_event> events_;
    std::uint64_t changes_ = 0;
    int serial_ = 0;
};

}  // namespace gauge_host::workbench
