// What the workbench needs of a running panel, over the host's panel runtime: the window, its gauges in their
// boxes, frames, clicks in window pixels, the picture, the key events with their answers, and the reload of a
// module whose file was rebuilt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "declaration.h"
#include "gauge_host.h"
#include "panel_runtime.h"
#include "render.h"

namespace gauge_host::workbench {

// A click area of a gauge, in window pixels.
struct panel_click_area {
    gauge_box box;
    std::int32_t cursor = -1;
    std::uint32_t flags = 0;
};

struct shown_gauge {
    std::string name;     // the gauge's name on its line
    std::string file;     // the module file, in the gauges folder
    int window = 0;       // the [WindowNN] it sits in
    gauge_box box;         // where its window draws it
    int own_width = 0;    // the gauge's own size in pixels, which the box scales
    int own_height = 0;
    bool failed = false;
    std::string failure;  // the check it failed, while it is stopped
};

struct gauge_failure {
    int gauge = -1;
    std::string what;
};

// Where a click landed: the gauge (or -1) and the gauge pixel.
struct window_click {
    int gauge = -1;
    int x = 0;
    int y = 0;
};

// When a file was last written and how long it is, to tell a new build from the one loaded.
struct file_stamp {
    std::uint64_t written = 0;  // 100-nanosecond ticks
    std::uint64_t size = 0;
    bool operator==(const file_stamp&) const = default;
};
std::optional<file_stamp> stamp_file(const std::string& file);

class workbench_panel {
public:
    // Reads the configuration and the answers table (none: the events are only logged) and runs the window, with
    // every other window of the panel on the same simulator, their gauges after its own. Throws input_error for
    // bad input.
    workbench_panel(const std::string& panel_file, const std::string& gauges_dir, int window,
               const std::optional<std::string>& answers_file);
    ~workbench_panel();

    std::string title() const;
    // A window of the panel (the one run first, or another), nullptr for a window the panel lacks.
    const panel_window::window_face* face(int window) const { return window_->face(window); }
    const std::vector<panel_window::window_face>& faces() const { return window_->faces(); }
    panel_window& window() { return *window_; }
    const panel_window& window() const { return *window_; }
    int width() const { return window_->width(); }
    int height() const { return window_->height(); }
    std::size_t size() const { return gauges_.size(); }
    const shown_gauge& gauge(std::size_t index) const { return gauges_.at(index); }
    const std::vector<std::string>& warnings() const { return warnings_; }
    // What the modules loaded since the last call hold that is worth knowing but no fault, one line each (an icon
    // frame without a bitmap).
    std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

    // The tokens a gauge reads, its lookups and its elements' variables, each once, in the order first read.
    const std::vector<std::uint32_t>& tokens(std::size_t index) const { return tokens_.at(index); }
    // What the gauge's module declares it reads and sends (empty when it has no declaration, or a bad one: that
    // is among the warnings, or told by the reload).
    const gauge_declaration& declaration(std::size_t index) const { return declarations_.at(index); }
    std::vector<panel_click_area> areas(std::size_t index) const;
    // Counts the changes to what tokens(), areas() and the gauges' states say, so that the pages are told.
    std::uint64_t changes() const { return changes_; }

    // The host's own variables of the answers table.
    const std::vector<std::pair<std::string, double>>& host_variables() const { return window_->host_variables(); }
    bool set_host_variable(const std::string& name, double value);

    // One frame of every running gauge. A gauge that fails a check is stopped; the rest run on.
    std::vector<gauge_failure> frame();
    void draw(picture& out, bool night);
    // A click at window pixel (x, y), given to the topmost gauge there; its failures as in frame.
    window_click click(int x, int y, std::uint32_t flags, std::vector<gauge_failure>& failures);
    // The same at a point of a window of the panel in units, fractions kept (a display's pixel centre).
    window_click click_at(int window, double x, double y, std::uint32_t flags, std::vector<gauge_failure>& failures);
    // The same at a gauge's own pixel, as a scenario gives it.
    window_click click_gauge(std::size_t index, int x, int y, std::uint32_t flags, std::vector<gauge_failure>& failures);
    // The key events sent since the last call, with the answers table's answers.
    std::vector<panel_event> take_events();

    // The module files of the window, in the gauges folder, each once.
    const std::vector<std::string>& module_files() const { return files_; }
    // Takes the module file's new build and runs its gauges from it, keeping every variable, and reads its
    // declaration again (a bad one goes into notes). False when the build fails the host's checks; its gauges stay
    // stopped, greyed, each with its failure, until a good one loads. The old build's fault on its way out, if it
    // faulted, goes to unload_failure.
    bool reload(const std::string& file, std::string& unload_failure, std::vector<std::string>& notes);
    // Unloads every module; the failures of those that faulted on the way out, as panel_window::unload gives them.
    std::vector<std::string> unload();
    // Runs the gauge's module afresh from the build loaded (every gauge of the module starts anew; the variables
    // stay), as reload does.
    bool restart(std::size_t index, std::string& unload_failure);
    const std::string& panel_file() const { return config_.path; }

private:
    void refresh(std::vector<gauge_failure>* failures);
    std::string shadow_path(const std::string& file) const;
    // Loads the loaded copy of the module file again and tells how it went, as reload and restart do.
    bool load_again(const std::string& name, std::string& unload_failure);
    // Reads the declaration of every gauge of the module file (every gauge when empty); a bad one is told; what the
    // module holds that is worth a note goes to the notes.
    void declare(const std::string& file, std::vector<std::string>& told);

    panel_config config_;
    std::optional<answers_table> answers_;
    std::string gauges_dir_;
    std::string shadow_dir_;
    std::unique_ptr<panel_window> window_;
    std::vector<std::string> warnings_;
    std::vector<std::string> notes_;
    std::vector<std::string> files_;
    std::vector<shown_gauge> gauges_;
    std::vector<std::vector<std::uint32_t>> tokens_;
    std::vector<gauge_declaration> declarations_;
    std::uint64_t changes_ = 0;
    int serial_ = 0;
};

}  // namespace gauge_host::workbench
