// A headless panel host: loads gauge modules, serves their panel services, drives instances frame by frame and
// checks every call that crosses into a module. Records are read and written by their documented byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gauge_host {

// A check of the host failed: a module broke the panel system's rules. what() is "check: detail".
struct host_failure : std::runtime_error {
    host_failure(const std::string& check, const std::string& detail);
    std::string check;
};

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

constexpr std::uint32_t IMAGE_USE_TRANSPARENCY = 0x1;
constexpr std::uint32_t IMAGE_USE_ERASE = 0x2;
constexpr std::uint32_t IMAGE_USE_BRIGHT = 0x4;
constexpr std::uint32_t IMAGE_HIDDEN = 0x40000000;

enum element_kind : std::uint32_t {
    ELEMENT_TYPE_STATIC_IMAGE = 0,
    ELEMENT_TYPE_NEEDLE = 1,
    ELEMENT_TYPE_STRING = 2,
    ELEMENT_TYPE_SLIDER = 3,
    ELEMENT_TYPE_ICON = 4,
    ELEMENT_TYPE_SPRITE = 6,
};

const char* element_kind_name(std::uint32_t type);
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

// The process-wide panel: the services table has no context argument, so its state is global.
struct key_event {
    std::uint32_t id;
    std::uint32_t value;
    bool operator==(const key_event&) const = default;
};

// One call a module made into the panel services, for tests that check what crossed the boundary.
struct service_call {
    std::string_view service;       // "lookup_var", "trigger_key_event", "element_list_install", ...
    std::uint32_t argument0 = 0;    // record address, event id, root element
    std::uint32_t argument1 = 0;    // value, resource handle, phase
    std::uint32_t token = 0;        // lookup_var: the record's id
};

void set_variable(std::uint32_t token, double value);
double variable(std::uint32_t token);  // 0.0 for a token never set
void clear_variables();
const std::vector<key_event>& key_events();
const std::vector<service_call>& service_calls();
void clear_logs();  // key events and service calls
// The extra data word the host passes with every service code (0 unless a test sets another).
void set_service_extra_data(std::uint32_t extra);
std::uint32_t service_extra_data();

struct bitmap {
    std::uint32_t id = 0;
    int width = 0;
    int height = 0;
    int depth = 0;                       // 8 or 24, as stored
    std::vector<std::uint32_t> pixels;   // 0x00RRGGBB, rows top to bottom
    std::uint32_t pixel(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct resource_info {
    std::uint32_t id;
    std::uint16_t language;
    int width;
    int height;
    int depth;
};

class module;

// One element of an instance's chain, in drawing order, with what the host keeps for it.
struct element {
    std::byte* record = nullptr;
    std::uint32_t type = 0;
    std::uint32_t resource_id = 0;
    std::vector<const bitmap*> bitmaps;  // static/needle/slider: [0]; icon: one per frame (nullptr where absent);
                                         // sprite: [0] texture, [1] clip picture; string: none
    double value[3] = {0.0, 0.0, 0.0};   // results of the callbacks: [0] value or x, [1] y, [2] rotation
    std::uint32_t image_flags() const { return peek<std::uint32_t>(record, 48); }
    bool hidden() const { return (image_flags() & IMAGE_HIDDEN) != 0; }
    int x() const { return peek<std::int32_t>(record, 8); }
    int y() const { return peek<std::int32_t>(record, 12); }
    std::string text;                    // strings: the text the last callback call wrote
    char* text_buffer = nullptr;         // strings: the buffer whose address the host stores at +184
};

struct checked_call_stats {
    std::uint64_t calls = 0;
};

// Where a failure found inside a service call waits until the call into the module has returned: it cannot be
// thrown through the module's frames.
void report_failure(const std::string& check, const std::string& detail);
void raise_pending_failure();

class module {
public:
    // Loads NAME.gau (a path with '/' separators; a leading '/' is taken on drive Z:), stores the services table in
    // ImportTable +4, checks the linkage and calls ModuleInit. Throws host_failure naming the check.
    explicit module(const std::string& path);
    ~module();  // ModuleDeinit, then FreeLibrary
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
    bool has_header_routines() const;
    std::string gauge_name() const;
    bool contains(const void* address, std::size_t size = 1) const;  // inside the module's image

    // The module's bitmap resources: every RT_BITMAP, and one decoded by id (nullptr when absent).
    std::vector<resource_info> resources() const;
    const bitmap* find_bitmap(std::uint32_t id) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    std::byte* linkage_ = nullptr;
    std::byte* import_table_ = nullptr;
    std::byte* header_ = nullptr;
    mutable std::map<std::uint32_t, std::unique_ptr<bitmap>> bitmaps_;
};

// One gauge instance on the panel. Construction sends codes 0 to 5 around query, install and initialize;
// frame() sends 6 to 11 around update, generate and draw; kill() sends 12 and 13 around kill.
class instance {
public:
    enum class start { created, initialized };
    explicit instance(module& owner, start upto = start::initialized);
    ~instance();  // kills the instance if it is still alive
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    void initialize();            // codes 4, initialize, 5 (when constructed with start::created)
    void frame();                 // one whole frame
    void update();                // code 6, element update, code 7
    void draw(std::uint32_t generate_phase = 1);  // codes 8, generate, 9, 10, draw, 11
    void service(std::int32_t code);                        // with the host's extra data
    void service(std::int32_t code, std::uint32_t extra);  // one raw call of the gauge service callback
    // A click at gauge point (x, y): calls every click area that contains it and accepts the flags. Returns the
    // number of mouse callbacks called.
    int click(int x, int y, std::uint32_t flags = MOUSE_LEFTSINGLE);
    void kill();
    bool alive() const { return alive_; }

    module& owner() const { return owner_; }
    const std::vector<element>& elements() const { return elements_; }
    const element& operator[](std::size_t index) const { return elements_.at(index); }
    const element* find(std::uint32_t resource_id, std::uint32_t type) const;

    // Work of the element-list services, also used when the host carries out a phase itself.
    void list_install(void* resource_handle);
    void list_update();
    void list_plot();
    int plots() const { return plots_; }  // how often the element tree was drawn

private:
    void build_chain();
    void update_element(element& e);
    void check_text_guards() const;
    void call_header_routine(std::size_t offset, const char* what, std::initializer_list<std::uint32_t> arguments);
    double call_element_callback(element& e, std::size_t offset, const char* what);

    module& owner_;
    std::vector<element> elements_;
    std::vector<std::unique_ptr<char[]>> text_storage_;
    bool alive_ = false;
    bool initialized_ = false;
    int plots_ = 0;
};

constexpr std::size_t TEXT_BUFFER_CAPACITY = 64;  // bytes a string callback may write, NUL included
constexpr std::size_t TEXT_GUARD_SIZE = 64;

// Calls into a module go through one trampoline that checks the stack pointer before and after and enters at
// varying stack alignments. Throws host_failure("calling convention", what) when the callee left the stack off.
std::uint32_t checked_call(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments);
double checked_call_float(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments);
const checked_call_stats& call_stats();

// The instance whose phase is being served; the services find their context through it.
instance* current_instance();

// "0x1A2B": how the host's messages and the tests name ids, tokens and addresses.
std::string hex(std::uint32_t value);

// A Unix path as this Windows program opens it: a leading '/' is taken on drive Z:, where Wine maps the root.
std::string host_file_path(const std::string& path);

// gauge_host info: a readable description of a module.
std::string describe(const module& m);

}  // namespace gauge_host
