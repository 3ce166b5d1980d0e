// Whole panels: the simulator's panel configuration read into windows and gauge lines, one window run as a panel
// (many gauges on one simulator, each drawn into its box), the table that answers the gauges' key events, and
// recorded flights played through a panel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gauge_host.h"
#include "input_error.h"
#include "text_values.h"
#include "render.h"

namespace gauge_host {

class variable_source;

// ---- The configuration ---------------------------------------------------------------------------------------

// Sizes and positions are in the window's own units (size_mm); a window is drawn one picture pixel per unit.
constexpr int PANEL_MAX_SIZE = 8192;       // the largest window or gauge box, each way
constexpr int PANEL_MAX_POSITION = 65536;  // a gauge may sit partly outside its window, not absurdly far

// gaugeNN=FILE!GAUGE, X, Y[, W[, H]][, PARAM]
struct gauge_line {
    source_position at;
    std::string key;        // "gauge00", as written
    std::string file;       // FILE: a plain name in the gauges folder, ".gau" added when it has no extension
    std::string gauge;      // GAUGE: the name the module's header must carry
    int x = 0;
    int y = 0;
    std::optional<int> width;   // absent: the gauge's own width in pixels
    std::optional<int> height;  // absent: the height that keeps the gauge's aspect at that width
    std::string parameter;      // read and kept; these gauges take none
};

// [WindowNN]
struct window_config {
    source_position at;  // the section line
    int number = 0;      // NN
    std::string title;   // from [Window Titles], empty where none is given
    int width = 0;       // size_mm=W[,H]
    std::optional<int> height;  // absent: the background's aspect, or the lowest gauge box without one
    std::string background;     // file=, empty for none
    source_position background_at;
    std::vector<gauge_line> gauges;  // in line order, which is the drawing order
};

struct panel_config {
    std::string path;
    std::string folder;  // where the file lies: backgrounds are looked up here
    std::vector<window_config> windows;  // in file order
    std::vector<std::string> warnings;   // "FILE:LINE: ..." for what is odd but harmless

    // The window [WindowNN]; throws input_error when the file has none.
    const window_config& window(int number) const;
};

// Reads a panel configuration: [Window Titles] (WindowNN=Title), [WindowNN] sections with size_mm, file and
// gaugeNN lines; other sections and other keys are passed over. Comments run from // or ; to the end of the
// line; keys are read in any case. Throws input_error "FILE:LINE: ..." at the first bad line.
panel_config read_panel_config(const std::string& path);
panel_config parse_panel_config(std::string_view text, const std::string& path);

// ---- The answers to key events -------------------------------------------------------------------------------

// One variable of the simulator's: a token, or a name of the host's own (a state the simulator keeps that no
// gauge reads by token, such as which DME receiver is selected).
struct sim_variable {
    std::uint32_t token = 0;
    std::string name;  // set for a host variable, then token is unused
    bool operator==(const sim_variable&) const = default;
    std::string text() const;  // "0x356" or "dme_selected"
};

struct key_answer {
    source_position at;
    std::uint32_t event = 0;
    std::string note;  // the line's comment, shown beside the event in logs
    enum class kind { add, set } action = kind::set;
    sim_variable target;
    double amount = 0.0;  // add: the step; set: the value
    std::optional<std::pair<double, double>> wrap;  // add: kept within [low, high)
};

// A value stepped past either end of [low, high) comes back in from the other: 360 + 1 on a compass is 1.
double wrapped(double value, double low, double high);

struct answers_table {
    std::string path;
    std::vector<key_answer> answers;  // at most one per event
    std::vector<std::pair<std::string, double>> host_variables;  // declared names with their starting values

    const key_answer* find(std::uint32_t event) const;
};

// The table shipped with the host (panels/answers.txt, relative to the working directory).
constexpr const char* DEFAULT_ANSWERS_FILE = "panels/answers.txt";

answers_table read_answers(const std::string& path);
// The table asked for, else the host's own in the working folder, else the one beside the program; none, with
// a warning, when there is no such file.
std::optional<answers_table> find_answers(const std::optional<std::string>& asked, std::vector<std::string>& warnings);
answers_table parse_answers(std::string_view text, const std::string& path);

// ---- Pictures ------------------------------------------------------------------------------------------------

// Scales a picture (straight alpha) to width x height. The filter is a separable triangle (bilinear) filter whose
// support widens with the reduction when a picture is made smaller, so that every source pixel counts (area
// averaging), applied to premultiplied colour so that transparent pixels lend no colour to their neighbours.
picture resample(const picture& source, int width, int height);

// A BMP file (uncompressed, 8, 24 or 32 bits) as an opaque picture. Throws std::runtime_error naming the file.
picture read_bmp(const std::string& path);

// ---- One window run as a panel -------------------------------------------------------------------------------

// Where the gauge files of a panel are looked up without --gauges: dist/ in a build tree, else the program's own
// folder, where the Windows package keeps the modules beside gauge_host.exe.
std::string default_gauges_folder();

struct panel_setup {
    std::string gauges_folder = default_gauges_folder();  // where FILE.gau of each gauge line is looked up
    const answers_table* answers = nullptr;  // what answers key events; none: every event is only logged
    std::vector<variable_source*> sources = {};  // asked before the table for every key event; owned by the caller
    simulator* runs_on = nullptr;  // the simulator of every gauge; none: the one open at construction
    // The panel's other windows run too, as the simulator runs every window of a panel: their gauges follow the
    // window's own in gauges(), on the same simulator, each drawn and clicked only in its own window.
    bool every_window = false;
};

// A token a gauge reads, and how.
struct token_use {
    std::uint32_t token = 0;
    std::size_t gauge = 0;  // index into panel_window::gauges()
    enum class source { module_variable, element_variable } how = source::module_variable;
    bool operator==(const token_use&) const = default;
};

// A key event a gauge sent, with what the answers table did about it.
struct panel_event {
    std::size_t gauge = 0;
    key_event event;
    std::string answer;  // "0x356 = 76 (course knob, right)", or "no answer: logged only"
};

struct panel_click {
    std::optional<std::size_t> gauge;  // the topmost gauge whose box holds the point; none outside every box
    int x = 0;                         // the point in that gauge's own pixels
    int y = 0;
    int callbacks = 0;                 // mouse callbacks the click reached
};

// One gauge of the window.
struct panel_gauge {
    gauge_line line;
    int window = 0;  // the NN of its [WindowNN]
    int width = 0;   // the box in window units, resolved from the gauge's own size where the line leaves it open
    int height = 0;
    int own_width = 0;  // the gauge's own size in pixels (its root bitmap), 0 while it has never loaded
    int own_height = 0;
    bool failed = false;
    std::string failure;  // "gauge03 tankvalve!tankvalve: check: detail"
    instance* gauge = nullptr;  // nullptr while failed or unloaded
};

// One window of a panel: each module loaded once (every instance of a module shares its state, as in the
// simulator), one instance per gauge line, every gauge on the one simulator. A gauge whose module fails a check
// of the host is marked failed and stopped, with every other gauge of that module; the rest run on. The window
// reads the simulator's key-event and service-call logs after each call into a gauge and empties them.
class panel_window {
public:
    // Loads the modules and creates the instances. Throws input_error "FILE:LINE: ..." for a gauge file
    // that is missing or a gauge the module does not hold; a module that fails a check only fails its gauges.
    panel_window(const panel_config& config, int window_number, const panel_setup& setup = {});
    ~panel_window();
    panel_window(const panel_window&) = delete;
    panel_window& operator=(const panel_window&) = delete;

    // A window run: its section and its size in units.
    struct window_face {
        window_config config;
        int width = 0;
        int height = 0;
        std::optional<picture> background;
        struct scaled_background {
            picture picture;
            bool night = false;
            std::uint64_t used = 0;
        };
        std::vector<scaled_background> scaled;  // by size and lighting, the least lately drawn given up
    };

    const window_config& config() const { return faces_.front().config; }
    int width() const { return faces_.front().width; }  // in window units
    int height() const { return faces_.front().height; }
    // The windows run, the window's own first (the others with panel_setup::every_window); nullptr for a window
    // not run.
    const std::vector<window_face>& faces() const { return faces_; }
    const window_face* face(int number) const;
    const std::vector<panel_gauge>& gauges() const { return gauges_; }
    const std::vector<std::string>& warnings() const { return warnings_; }  // e.g. a missing background
    bool any_failed() const;

    // One frame of every live gauge, in line order.
    void frame();
    // A click at a point of the window, in window units (the centre of picture pixel (px, py) at scale K is
    // ((px + 0.5) / K, (py + 0.5) / K)), given to the topmost gauge whose box holds it, at the gauge pixel it
    // covers. The key events it sends are answered before it returns, so the next frame shows their effect.
    panel_click click(double x, double y, std::uint32_t flags = MOUSE_LEFTSINGLE);
    // The gauge pixel a window point covers in the topmost box that holds it, without clicking.
    panel_click locate(double x, double y) const;
    // The same in another window run, by its number: only that window's gauges are clicked.
    panel_click click_in(int window, double x, double y, std::uint32_t flags = MOUSE_LEFTSINGLE);
    panel_click locate_in(int window, double x, double y) const;

    // Draws the window K picture pixels per unit: the background, then each gauge scaled into its box (see
    // resample()) in line order, later lines on top. A failed gauge shows its last picture greyed, if it had one.
    picture draw(int scale = 1, bool night = false);
    void draw_into(picture& out, int scale = 1, bool night = false);
    // The same at any size, width x height pixels for the window's width x height units (a display's own pixels):
    // a gauge whose box is larger than its own size is drawn at the box's size in one pass (render_at_size), a
    // smaller one at its own size and made smaller. Throws std::invalid_argument beyond RENDER_MAX_SIZE.
    void draw_at_size(picture& out, int width, int height, bool night = false);
    // The same for another window run, by its number (std::invalid_argument for a window not run).
    void draw_window(int window, picture& out, int width, int height, bool night = false);
    // One gauge alone at width x height pixels by the same rule, in straight alpha: nothing drawn where it is
    // transparent.
    void draw_gauge(std::size_t index, picture& out, int width, int height, bool night = false);

    // The tokens the gauges read: those they look up and those their elements name, in the order first seen.
    const std::vector<token_use>& tokens() const { return tokens_; }
    // Key events sent since the last call, with their answers.
    std::vector<panel_event> take_events();
    // Whether key events are answered (the default); while not, each is only logged, as one gauge's command
    // (gauge_host scenario) logs them.
    void answer_events(bool on) { answering_ = on; }
    // The host's own variables of the answers table, with their values now.
    const std::vector<std::pair<std::string, double>>& host_variables() const { return host_variables_; }
    double host_variable(const std::string& name) const;  // throws input_error for a name not declared
    // Sets a token or a host variable, as an answer would.
    void set(const sim_variable& target, double value);

    // The outside sources of variables (owned by the caller): run_sources() before a frame lets each set what it
    // drives; a key event a source maps goes to it alone, every other one to the answers table.
    void set_sources(std::vector<variable_source*> sources) { sources_ = std::move(sources); }
    void run_sources(double seconds);

    // The module files of the window (FILE.gau as the gauge lines name them, each once).
    std::vector<std::string> module_files() const;
    // Kills the instances of one module file, unloads it, loads it again from disk and creates its instances
    // anew; the simulator's variables stay. A build that fails a check leaves its gauges failed (the last
    // pictures greyed) until a reload succeeds. Returns whether every gauge of the module runs again; a fault of
    // the old build on its way out (ModuleDeinit, the DLL's shut-down code) goes to unload_failure.
    bool reload(const std::string& file, std::string* unload_failure = nullptr);
    // Kills every instance and unloads every module, as the destructor does. A module that faults on its way out
    // fails its gauges, so that the failure is reported as every other is; returns those gauges' failures, each
    // "FILE:LINE: gaugeNN FILE!GAUGE: check: detail".
    std::vector<std::string> unload();

private:
    struct loaded_module;
    struct drawn_gauge;
    const picture* gauge_picture(std::size_t index, int width, int height, bool night, picture& grey);
    const std::vector<std::uint8_t>* fitted(drawn_gauge& d, const picture& shown, int width, int height);
    const picture& background_at(window_face& face, int width, int height, bool night);
    void size_face(window_face& face);  // its background read and its size resolved, once the gauges have loaded
    window_face& face_of(int number);

    void load_module(const std::string& file);
    std::string unload_module(const std::string& file);  // the failure, empty when the module unloaded cleanly
    void create_instances(const std::string& file);
    void fail_module(const std::string& file, const std::string& why);
    void collect(std::size_t gauge);  // the tokens and events of the calls just made for a gauge
    void note_token(std::uint32_t token, std::size_t gauge, token_use::source how);
    std::string answer(const key_event& event);

    std::vector<window_face> faces_;
    std::string folder_;
    panel_setup setup_;
    std::vector<std::string> warnings_;
    static constexpr std::size_t BACKGROUNDS_KEPT = 8;  // a window's scaled backgrounds
    std::uint64_t background_uses_ = 0;
    std::map<std::string, std::unique_ptr<loaded_module>> modules_;
    std::vector<panel_gauge> gauges_;
    std::vector<std::unique_ptr<instance>> instances_;  // beside gauges_, nullptr where none runs
    simulator& simulator_;
    std::vector<drawn_gauge> drawn_;
    std::vector<bool> discovering_;  // gauges whose first frame is still to come
    std::vector<token_use> tokens_;
    std::vector<panel_event> events_;
    bool answering_ = true;
    std::vector<std::pair<std::string, double>> host_variables_;
    std::vector<variable_source*> sources_;
};

// ---- Recorded flights ----------------------------------------------------------------------------------------

// A CSV file: a header row "time,TOKEN,TOKEN,..." (tokens in hex, 0x51; a column written "0x14C:step" holds each
// value until the next row instead of interpolating), then one row per moment, time in seconds, strictly
// increasing. An empty cell leaves the column without a value at that moment: it is interpolated between the
// column's own values.
struct recording_column {
    std::uint32_t token = 0;
    bool step = false;
    std::vector<std::pair<double, double>> points;  // (time, value), at least one
};

struct recording {
    std::string path;
    std::vector<recording_column> columns;
    double start = 0.0;  // the first row's time
    double end = 0.0;    // the last row's

    // Each column's value at time t: linear between the column's points (held after the last point and before
    // the first), or the last point at or before t for a step column.
    std::vector<std::pair<std::uint32_t, double>> values_at(double t) const;
    // Frames from start to end at the rate, both ends included: floor((end - start) * fps) + 1. Throws
    // input_error naming the recording when that is more than `most`.
    int frame_count(double fps, int most = COMMAND_MAX_FRAMES) const;
    double frame_time(int frame, double fps) const { return start + frame / fps; }
};

recording read_recording(const std::string& path);
recording parse_recording(std::string_view text, const std::string& path);

// The whole text of a file, read as every reader reads it (text_lines.h), its lines joined with '\n'; throws
// input_error naming the file.
std::string read_text_file(const std::string& path, const char* what);

// The words of a line, split at spaces, tabs and carriage returns.
std::vector<std::string_view> words_of(std::string_view line);


}  // namespace gauge_host
