// A headless panel host: loads gauge modules, serves their panel services, drives instances frame by frame and
// checks every call that crosses into a module. What a gauge author testing their own gauge includes: the
// simulator the gauges run on, modules, instances with their elements as drawn, and (render.h) pictures.
// Records are read and written by the byte offsets of record_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record_layout.h"

namespace gauge_host {

// A check of the host failed: a module broke the panel system's rules, or faulted. what() is "check: detail".
struct host_failure : std::runtime_error {
    host_failure(const std::string& check, const std::string& detail);
    std::string check;
};

// For a program built on the host: a fault that neither a checked call nor the loader stopped (a module's code
// reached some other way, or a fault of the program's own) ends the program with one line on stderr, "PROGRAM:
// fault outside every checked call: ...", and exit status 1, never by a signal or with a debugger waiting for a
// person; Windows' error boxes are turned off.
void end_uncaught_faults_quietly(const char* program);

// Service codes, as the panel system sends them.
enum service_code : std::int32_t {
    PANEL_SERVICE_PRE_QUERY = 0,
    PANEL_SERVICE_POST_QUERY = 1,
    PANEL_SERVICE_PRE_INSTALL = 2,
    PANEL_SERVICE_POST_INSTALL = 3,
    PANEL_SERVICE_PRE_INITIALIZE = 4,
    PANEL_SERVICE_POST_INITIALIZE = 5,
    PANEL_SERVICE_PRE_UPDATE = 6,
    PANEL_SERVICE_POST_UPDATE = 7,
    PANEL_SERVICE_PRE_GENERATE = 8,
    PANEL_SERVICE_POST_GENERATE = 9,
    PANEL_SERVICE_PRE_DRAW = 10,
    PANEL_SERVICE_POST_DRAW = 11,
    PANEL_SERVICE_PRE_KILL = 12,
    PANEL_SERVICE_POST_KILL = 13,
};

constexpr std::uint32_t MOUSE_LEFTSINGLE = 0x20000000;
constexpr std::uint32_t MOUSE_RIGHTSINGLE = 0x80000000;
constexpr std::uint32_t MOUSE_MIDDLESINGLE = 0x40000000;
constexpr std::uint32_t MOUSE_LEFTDRAG = 0x02000000;
constexpr std::uint32_t MOUSE_LEFTRELEASE = 0x00020000;
constexpr std::uint32_t MOUSE_MOVE = 0x00001000;

// Image flags. The two drawing options have no effect on this host's pictures; a module may carry them at load.
constexpr std::uint32_t IMAGE_USE_TRANSPARENCY = 0x1;
constexpr std::uint32_t IMAGE_USE_ERASE = 0x2;
constexpr std::uint32_t IMAGE_USE_BRIGHT = 0x4;
constexpr std::uint32_t IMAGE_DRAW_OPTION_80 = 0x80;
constexpr std::uint32_t IMAGE_DRAW_OPTION_4000 = 0x4000;
constexpr std::uint32_t IMAGE_HIDDEN = 0x40000000;

enum element_type : std::uint32_t {
    ELEMENT_TYPE_STATIC_IMAGE = 0,
    ELEMENT_TYPE_NEEDLE = 1,
    ELEMENT_TYPE_STRING = 2,
    ELEMENT_TYPE_SLIDER = 3,
    ELEMENT_TYPE_ICON = 4,
    ELEMENT_TYPE_SPRITE = 6,
};

const char* element_kind_name(std::uint32_t type);    // "unknown" for a kind the host does not know
std::size_t element_record_size(std::uint32_t type);  // 0 for a kind the host does not know

// Reading and writing records by byte offset, the way the panel system does.
template <typename T>
T peek(const void* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const std::byte*>(record) + offset, sizeof value);
    return value;
}

template <typename T>
void poke(void* record, std::size_t offset, T value)
{
    std::memcpy(static_cast<std::byte*>(record) + offset, &value, sizeof value);
}

// Converts a 32-bit address read from a record into a host pointer.
inline std::byte* address(std::uint32_t value)
{
    return reinterpret_cast<std::byte*>(static_cast<std::uintptr_t>(value));
}

struct key_event {
    std::uint32_t id;
    std::uint32_t value;
    bool operator==(const key_event&) const = default;
};

// One call a module made into the panel services.
struct service_call {
    std::string_view service;       // "lookup_var", "trigger_key_event", "element_list_install", ...
    std::uint32_t argument0 = 0;    // record address, event id, root element
    std::uint32_t argument1 = 0;    // value, resource handle, phase
    std::uint32_t token = 0;        // lookup_var: the record's id
};

// The simulator the gauges run on: its variables, the key events the gauges sent, and what answers them.
// Constructing one opens it: instances created while it is open run on it. Destroying it closes it (the one
// open before it serves again) and its state goes with it, so a test fixture that holds one starts clean.
// Where none is open, a process-wide one serves. An instance must not outlive the simulator it runs on.
class simulator {
public:
    simulator();
    ~simulator();
    simulator(const simulator&) = delete;
    simulator& operator=(const simulator&) = delete;

    // The innermost open simulator, or the process-wide one.
    static simulator& current();

    void set_variable(std::uint32_t token, double value);
    double variable(std::uint32_t token) const;  // 0.0 for a token never set
    void clear_variables();                      // every variable back to 0.0
    // Where a variable's value lives, made at 0.0 when first asked for. It stays there for as long as the
    // simulator lives, so that an element can find its variables once, when it is installed.
    const double* variable_slot(std::uint32_t token);

    // What trigger_key_event does: the event is logged, then answered (when an answer is set).
    void trigger_key_event(std::uint32_t id, std::uint32_t value);
    const std::vector<key_event>& key_events() const { return events_; }
    // Called on every key event after it is logged, e.g. to move the variables the event stands for.
    using key_event_answer = std::function<void(simulator&, const key_event&)>;
    void answer_key_events(key_event_answer answer) { answer_ = std::move(answer); }

    // Every service call the gauges make, kept only while asked for: a host that runs for hours keeps none.
    void log_service_calls(bool on) { logging_calls_ = on; }
    const std::vector<service_call>& service_calls() const { return calls_; }
    void log_call(const service_call& call)
    {
        if (logging_calls_)
            calls_.push_back(call);
    }
    void clear_logs();  // key events and service calls

    // The extra data word the host passes with every service code (0 unless set).
    void set_service_extra_data(std::uint32_t extra) { extra_data_ = extra; }
    std::uint32_t service_extra_data() const { return extra_data_; }

private:
    struct process_wide {};
    explicit simulator(process_wide);
    double& place(std::uint32_t token);

    std::unordered_map<std::uint32_t, std::size_t> variable_index_;  // token: its place in variables_
    std::deque<double> variables_;
    std::vector<key_event> events_;
    std::vector<service_call> calls_;
    key_event_answer answer_;
    bool logging_calls_ = false;
    std::uint32_t extra_data_ = 0;
    simulator* previous_ = nullptr;
};

struct opacity_map;  // the renderer's: where a bitmap has pixels that are not pure black
struct scaled_copies;
struct drawn_layers;

struct bitmap {
    std::uint32_t id = 0;
    int width = 0;
    int height = 0;
    int depth = 0;                       // 8 or 24, as stored
    std::vector<std::uint32_t> pixels;   // 0x00RRGGBB, rows top to bottom
    // Worked out by the renderer the first time it draws the bitmap keyed, then kept with it.
    mutable std::shared_ptr<const opacity_map> opacity;
    // The renderer's copies of it sampled at larger sizes than its own, made when first drawn at one.
    mutable std::shared_ptr<scaled_copies> scaled;
    // For a gauge's root bitmap: the renderer's canvases holding the chain's bottom layers of plain pictures.
    mutable std::shared_ptr<drawn_layers> bottom_layers;
    std::uint32_t pixel(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct resource_info {
    std::uint32_t id;
    std::uint16_t language;
    int width;
    int height;
    int depth;
};

// A point or shift in gauge pixels, and a box of them.
struct gauge_point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const gauge_point&) const = default;
};

struct gauge_box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const gauge_box&) const = default;
};

// A needle's calibration entry as the host reads it: the value and the direction it points at, clockwise from
// 12 o'clock: the first entry's from -180 to 180, each later one taken clockwise after the one before it, so that a
// table sweeping most of a turn runs past 180.
struct needle_point {
    double value;
    double degrees;
};

struct element_kind;  // the host's descriptor of each element type

// One element of an instance's chain, in drawing order, with what the host keeps for it. The accessors answer
// what the picture shows without drawing it.
struct element {
    std::byte* record = nullptr;
    std::uint32_t type = 0;
    std::uint32_t resource_id = 0;
    const element_kind* kind = nullptr;
    std::vector<const bitmap*> bitmaps;  // static/needle/slider: [0]; icon: one per frame (nullptr where absent);
                                         // sprite: [0] texture, [1] clip picture; string: none
    double value[3] = {0.0, 0.0, 0.0};   // results of the callbacks: [0] value or x, [1] y, [2] rotation
    std::string text;                    // strings: the text the last callback call wrote
    char* text_buffer = nullptr;         // strings: the buffer whose address the host stores in the record
    std::vector<needle_point> needle_table;  // needles: the calibration table, read at install

    std::uint32_t image_flags() const { return peek<std::uint32_t>(record, layout::element_header::IMAGE_FLAGS); }
    bool hidden() const { return (image_flags() & IMAGE_HIDDEN) != 0; }
    bool bright() const { return (image_flags() & IMAGE_USE_BRIGHT) != 0; }
    int x() const;
    int y() const;
    // Needle: the direction it is drawn at for its value, in degrees clockwise from 12 o'clock, 0 up to (not
    // including) 360, interpolated in its table and held at the table's ends; nothing for a value that is not a
    // number. A needle at half past seven is at 225, never -135.
    std::optional<double> needle_angle() const;
    // Slider: how far its bitmap is shifted from its position (value times scale, each axis).
    gauge_point slider_shift() const;
    // Sprite: the shift of its texture along the texture's own axes, and its turn counter-clockwise in degrees.
    gauge_point sprite_shift() const;
    double sprite_rotation() const;
    // Icon: the frame drawn, the value rounded and held within the frames (a value that is not a number: 0).
    std::size_t icon_frame() const;
    // String: the text drawn and the box it is drawn in.
    const std::string& string_text() const { return text; }
    gauge_box text_box() const;
};

// The buffer a string element's callback writes into: this many bytes, NUL included.
constexpr std::size_t TEXT_BUFFER_CAPACITY = 64;

// A click area of a module's mouse list.
struct click_area {
    gauge_box box;             // in gauge pixels
    std::int32_t cursor = -1;
    std::uint32_t flags = 0;   // the clicks it takes
    const void* function = nullptr;
};

class module {
public:
    // Loads NAME.gau (a path with '/' separators; a leading '/' is taken on drive Z:), stores the services table in
    // ImportTable, checks the linkage and calls ModuleInit. Throws host_failure naming the check.
    explicit module(const std::string& path);
    // ModuleDeinit, then FreeLibrary. Throws host_failure when either faults (ModuleDeinit's fault, else the DLL's
    // own shut-down code's), after both have run; the module is unloaded either way. Once unloaded, nothing.
    void unload();
    ~module();  // unload(), a failure printed on stderr
    module(const module&) = delete;
    module& operator=(const module&) = delete;

    const std::string& path() const { return path_; }
    void* handle() const { return handle_; }
    std::byte* linkage() const { return linkage_; }
    std::byte* import_table() const { return import_table_; }
    std::byte* header() const { return header_; }
    std::byte* root() const;                          // the element that elements_list holds now
    std::vector<std::byte*> chain() const;            // the element tree in drawing order
    std::vector<std::byte*> mouse_rects() const;      // the MOUSERECT list up to and including its end record
    // The click areas of that list in order, each in gauge pixels (its parent's corner added).
    std::vector<click_area> click_areas() const;
    bool has_header_routines() const;
    std::string gauge_name() const;
    bool contains(const void* address, std::size_t size = 1) const;  // inside the module's image

    // The module's bitmap resources: every RT_BITMAP, and one decoded by id (nullptr when absent).
    std::vector<resource_info> resources() const;
    const bitmap* find_bitmap(std::uint32_t id) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    std::size_t image_size_ = 0;
    std::byte* linkage_ = nullptr;
    std::byte* import_table_ = nullptr;
    std::byte* header_ = nullptr;
    mutable std::map<std::uint32_t, std::unique_ptr<bitmap>> bitmaps_;
};

// One gauge instance on a simulator. Construction sends codes 0 to 5 around query, install and initialize;
// frame() sends 6 to 11 around update, generate and draw; kill() sends 12 and 13 around kill.
// When a call into the module faults, the call throws host_failure("fault", ...) naming the gauge, the callback
// and the address, and the instance is stopped: every later call on it throws host_failure("stopped", ...).
class instance {
public:
    enum class start { created, initialized };
    explicit instance(module& owner, start upto = start::initialized);
    instance(module& owner, simulator& runs_on, start upto = start::initialized);
    ~instance();  // kills the instance if it is still alive and not stopped
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    void initialize();            // codes 4, initialize, 5 (when constructed with start::created)
    void frame();                 // one whole frame
    void update();                // code 6, element update, code 7
    void draw(std::uint32_t generate_phase = 1);  // codes 8, generate, 9, 10, draw, 11
    void update_elements();       // the element update alone, without the service codes around it
    void service(std::int32_t code);                        // with the simulator's extra data
    void service(std::int32_t code, std::uint32_t extra);  // one raw call of the gauge service callback
    // A click at gauge point (x, y): calls every click area that contains it and accepts the flags. Returns the
    // number of mouse callbacks called.
    int click(int x, int y, std::uint32_t flags = MOUSE_LEFTSINGLE);
    void kill();
    bool stopped() const { return !stopped_because_.empty(); }

    module& owner() const { return owner_; }
    simulator& runs_on() const { return *simulator_; }
    const std::vector<element>& elements() const { return elements_; }
    const element& operator[](std::size_t index) const { return elements_.at(index); }
    const element* find(std::uint32_t resource_id, std::uint32_t type) const;
    int plots() const { return plots_; }  // how often the element tree was drawn

private:
    friend struct instance_services;

    // Work of the element-list services, also used when the host carries out a phase itself.
    void list_install(void* resource_handle);
    void list_update();
    void list_plot();

    struct element_plan;  // what each element's update works with, found once
    void build_chain();
    void update_element(element& e, element_plan& plan);
    void check_text_guards() const;
    void call_header_routine(std::size_t offset, const char* what, std::initializer_list<std::uint32_t> arguments);
    double call_into(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments,
                     bool returns_float = false, const element* callback_of = nullptr);
    static void check_callback_writes(const element& e, std::byte* before, const char* what);
    void refuse_if_stopped() const;

    module& owner_;
    simulator* simulator_;
    std::vector<element> elements_;
    std::vector<element_plan> plans_;  // one per element, in chain order
    std::vector<std::unique_ptr<char[]>> text_storage_;
    std::vector<const std::byte*> text_guards_;  // the guard band after each string element's buffer
    bool alive_ = false;
    int plots_ = 0;
    std::string stopped_because_;
};

// "0x1A2B": how the host's messages and the tests name ids, tokens and addresses.
std::string hex(std::uint32_t value);

// The host keeps all its text in UTF-8: file names, the text of files and messages alike. Windows gives and takes
// UTF-16 (the W functions); outside bytes of unknown form are UTF-8 when they are valid UTF-8, else the Windows
// code page (as a Windows editor saves them).
std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);
bool is_utf8(std::string_view bytes);
std::string decoded_text(std::string_view bytes);
// At most the first `most` characters of a UTF-8 text, never cut inside one.
std::string_view first_characters(std::string_view text, std::size_t most);

// A Unix path as this Windows program opens it: a leading '/' is taken on drive Z:, where Wine maps the root.
std::string host_file_path(const std::string& path);
// The same in UTF-16, for the W functions that open it.
std::wstring windows_path(const std::string& path);
// Whether the file can be opened for reading.
bool file_exists(const std::string& path);
// The program's arguments, argv[0] first, in UTF-8: Windows hands a program its arguments in the code page, which
// cannot hold every name a folder may have, and in UTF-16, which can.
std::vector<std::string> program_arguments();
// The file beside a module that the build puts there, by its ending: beside_module("dist/tankvalve.gau", ".lines.txt")
// is "dist/tankvalve.lines.txt".
std::string beside_module(const std::string& module_path, const std::string& ending);
// The running program's own file, and a file in its folder (the file as given when that folder cannot be told).
std::string program_path();
std::string beside_program(const std::string& file);

// Why a file could not be read; what() says it after the file's name: "does not exist", "is a folder", ...
struct file_problem : std::runtime_error {
    enum kind_t { missing, folder, not_regular, too_large, unreadable } kind;
    file_problem(kind_t of, const std::string& why) : std::runtime_error(why), kind(of) {}
};

// A regular file opened for reading, read a chunk at a time. A folder, a pipe or a device is refused: each would
// read as empty or without end. Throws file_problem.
class file_reader {
public:
    explicit file_reader(const std::string& path);
    ~file_reader();
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;
    std::uint64_t size() const { return size_; }  // as the file was when opened
    std::size_t read(char* into, std::size_t most);  // 0 at the end

private:
    void* handle_ = nullptr;
    std::uint64_t size_ = 0;
};
// A whole regular file of at most `most` bytes; throws file_problem.
std::string read_whole_file(const std::string& path, std::uint64_t most);

// A file written whole or not at all: the bytes go to a temporary file beside it (PATH.PID.partial), which takes
// the file's place only once every byte is written and flushed. Until then, and whenever a write fails, a file
// already at the path is left as it was. Failures throw std::runtime_error "cannot write PATH (why)".
class file_replacement {
public:
    explicit file_replacement(const std::string& path);
    ~file_replacement();  // without commit(), the temporary file is removed
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;
    void write(std::string_view bytes);
    void commit();

private:
    [[noreturn]] void fail(std::uint32_t error);
    std::string path_;
    std::string temporary_;
    void* handle_ = nullptr;
};
void write_file_whole(const std::string& path, std::string_view bytes);

// A Windows error number with the system's text for it: "error 126: The specified module could not be found."
std::string windows_error(std::uint32_t code);

// gauge_host info: a readable description of a module.
std::string describe(const module& m);
// The frames of the module's icons that have no bitmap, one line each: a gauge that never shows them is sound, one
// that does fails then, so they are told when the module loads.
std::vector<std::string> icon_frames_without_bitmaps(const module& m);

}  // namespace gauge_host
