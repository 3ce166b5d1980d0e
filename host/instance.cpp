// A gauge instance: the service codes and phases of its life, element update and clicks.
#include <windows.h>

#include <algorithm>
#include <array>
#include <span>
#include <cmath>
#include <cstdio>

#include "gauge_host.h"
#include "panel_services.h"

namespace gauge_host {

namespace {

// Fills the zone behind each text buffer. A byte there with another value shows that something
// wrote past the buffer.
constexpr std::byte GUARD_BYTE{0xA5};
constexpr std::size_t MODULE_VAR_SIZE = 28;
constexpr std::size_t MODULE_VAR_VALUE = 12;
// The bits of image_flags a callback may change, 0x40000000 | 0x4 = 0x40000004.
// call_element_callback masks them out of its comparison.
constexpr std::uint32_t CALLBACK_FLAGS = IMAGE_HIDDEN | IMAGE_USE_BRIGHT;

// Header routine offsets, in the order of a gauge's life.
constexpr std::size_t QUERY_ROUTINE = 12;
constexpr std::size_t INSTALL_ROUTINE = 16;
constexpr std::size_t INITIALIZE_ROUTINE = 20;
constexpr std::size_t UPDATE_ROUTINE = 24;
constexpr std::size_t GENERATE_ROUTINE = 28;
constexpr std::size_t DRAW_ROUTINE = 32;
constexpr std::size_t KILL_ROUTINE = 36;

// The reverse of address(): records and call arguments hold 32-bit words. The cast loses nothing
// only while the host's own pointers are 32 bits wide.
std::uint32_t word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The MODULE_VARs inside each kind of element record, and the callbacks with the value slot each one fills.
struct callback_slot {
    // In the slider's second row, {172, 1, 104}, the callback's address is at +172 and its result
    // goes to value[1]. Without a callback, the value comes from the variable at +104, whose value
    // field is at 104 + 12 = 116.
    std::size_t offset;
    int value_index;
    std::size_t source_var;  // the variable whose value stands in when there is no callback
    const char* what;
};

struct element_layout {
    // Both spans view the constant arrays below, which live as long as the process, so a layout
    // can be returned and copied freely.
    std::span<const std::size_t> vars;
    std::span<const callback_slot> callbacks;
};

constexpr std::size_t NEEDLE_VARS[] = {60};
constexpr std::size_t STRING_VARS[] = {60, 88, 116};
constexpr std::size_t SLIDER_VARS[] = {60, 104};
constexpr std::size_t ICON_VARS[] = {60};
constexpr std::size_t SPRITE_VARS[] = {60, 100, 140};

constexpr callback_slot NEEDLE_CALLBACKS[] = {{224, 0, 60, "needle callback"}};
constexpr callback_slot STRING_CALLBACKS[] = {{312, 0, 60, "string callback"}};
constexpr callback_slot SLIDER_CALLBACKS[] = {{168, 0, 60, "slider x callback"}, {172, 1, 104, "slider y callback"}};
constexpr callback_slot ICON_CALLBACKS[] = {{132, 0, 60, "icon callback"}};
constexpr callback_slot SPRITE_CALLBACKS[] = {
    {316, 0, 60, "sprite x callback"}, {320, 1, 100, "sprite y callback"}, {324, 2, 140, "sprite rotation callback"}};

// Static images and unknown kinds get empty spans, so loops over their variables and callbacks do
// nothing. A new kind with variables or callbacks needs a case here.
element_layout layout(std::uint32_t type)
{
    switch (type) {
    case ELEMENT_TYPE_NEEDLE: return {NEEDLE_VARS, NEEDLE_CALLBACKS};
    case ELEMENT_TYPE_STRING: return {STRING_VARS, STRING_CALLBACKS};
    case ELEMENT_TYPE_SLIDER: return {SLIDER_VARS, SLIDER_CALLBACKS};
    case ELEMENT_TYPE_ICON: return {ICON_VARS, ICON_CALLBACKS};
    case ELEMENT_TYPE_SPRITE: return {SPRITE_VARS, SPRITE_CALLBACKS};
    default: return {};
    }
}

// Size of the snapshot buffer in call_element_callback. It must be at least the record size of
// each kind that has callbacks, or the copy there would overrun the stack.
constexpr std::size_t LARGEST_RECORD = 352;

// Built at compile time, so a whole guard zone can be compared with a single memcmp.
constexpr auto INTACT_GUARD = [] {
    std::array<std::byte, TEXT_GUARD_SIZE> guard;
    guard.fill(GUARD_BYTE);
    return guard;
}();

}  // namespace

// The chain is built first because install and the later phases work on elements_. alive_ is set
// before the first service code goes out. With start::created the instance stops after code 3, and
// the caller must call initialize() itself.
instance::instance(module& owner, start upto) : owner_(owner)
{
    build_chain();
    alive_ = true;
    service(PANEL_SERVICE_PRE_QUERY);
    call_header_routine(QUERY_ROUTINE, "query_routine", {});
    service(PANEL_SERVICE_POST_QUERY);
    service(PANEL_SERVICE_PRE_INSTALL);
    // A module with header routines is expected to call element_list_install from its own routine,
    // which leads back to list_install. Without them the host does that work directly; update and
    // draw make the same choice.
    if (owner_.has_header_routines())
        call_header_routine(INSTALL_ROUTINE, "install_routine", {word(owner_.handle())});
    else
        list_install(owner_.handle());
    service(PANEL_SERVICE_POST_INSTALL);
    if (upto == start::initialized)
        initialize();
}

instance::~instance()
{
    if (!alive_)
        return;
    // A destructor must not let an exception out, as that would end the process, so a failure in
    // the kill phase is only printed.
    try {
        kill();
    } catch (const host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", owner_.path().c_str(), failure.what());
    }
}

void instance::initialize()
{
    service(PANEL_SERVICE_PRE_INITIALIZE);
    call_header_routine(INITIALIZE_ROUTINE, "initialize_routine", {});
    service(PANEL_SERVICE_POST_INITIALIZE);
    initialized_ = true;
}

void instance::frame()
{
    update();
    draw();
}

void instance::update()
{
    service(PANEL_SERVICE_PRE_UPDATE);
    if (owner_.has_header_routines())
        call_header_routine(UPDATE_ROUTINE, "update_routine", {});
    else
        list_update();
    service(PANEL_SERVICE_POST_UPDATE);
}

void instance::draw(std::uint32_t generate_phase)
{
    service(PANEL_SERVICE_PRE_GENERATE);
    // Generate has no host fallback: call_header_routine returns at once when the routine is null,
    // and only the service codes go out.
    call_header_routine(GENERATE_ROUTINE, "generate_routine", {generate_phase});
    service(PANEL_SERVICE_POST_GENERATE);
    service(PANEL_SERVICE_PRE_DRAW);
    if (owner_.has_header_routines())
        call_header_routine(DRAW_ROUTINE, "draw_routine", {});
    else
        list_plot();
    service(PANEL_SERVICE_POST_DRAW);
}

void instance::kill()
{
    service(PANEL_SERVICE_PRE_KILL);
    call_header_routine(KILL_ROUTINE, "kill_routine", {});
    service(PANEL_SERVICE_POST_KILL);
    // Cleared only after the whole sequence has succeeded. The destructor kills an instance whose
    // flag is still set, so after an explicit kill() it does nothing.
    alive_ = false;
}

void instance::service(std::int32_t code)
{
    service(code, service_extra_data());
}

void instance::service(std::int32_t code, std::uint32_t extra)
{
    // The callback is optional. When it is null the code is dropped and the phases go on without
    // it.
    const void* callback = address(peek<std::uint32_t>(owner_.header(), 84));
    if (callback == nullptr)
        return;
    // Services the module calls from inside this callback find their instance through this scope,
    // so it must be open before the call.
    serving_scope scope(this);
    checked_call("gauge_callback", callback,
                 {word(owner_.header()), static_cast<std::uint32_t>(code), extra});
    // Guards are checked after each call into the module, so an overrun is caught close to the
    // code that caused it.
    check_text_guards();
}

void instance::call_header_routine(std::size_t offset, const char* what, std::initializer_list<std::uint32_t> arguments)
{
    const void* routine = address(peek<std::uint32_t>(owner_.header(), offset));
    if (routine == nullptr)
        return;
    serving_scope scope(this);
    checked_call(what, routine, arguments);
    check_text_guards();
}

int instance::click(int x, int y, std::uint32_t flags)
{
    int called = 0;
    int parent_x = 0;
    int parent_y = 0;
    for (std::byte* rect : owner_.mouse_rects()) {
        const auto type = peek<std::uint32_t>(rect, 0);
        const int box_x = peek<std::int32_t>(rect, 4);
        const int box_y = peek<std::int32_t>(rect, 8);
        // A parent only sets the origin for the children that follow it; its own size and flags
        // are not consulted.
        if (type == 1) {
            parent_x = box_x;
            parent_y = box_y;
            continue;
        }
        if (type != 2)
            continue;
        const int left = parent_x + box_x;
        const int top = parent_y + box_y;
        const int width = peek<std::int32_t>(rect, 12);
        const int height = peek<std::int32_t>(rect, 16);
        const auto accepts = peek<std::uint32_t>(rect, 28);
        const void* function = address(peek<std::uint32_t>(rect, 36));
        // The right and bottom edges are exclusive. With a parent at (10, 20) and a child at (5,
        // 5) of 30 by 10, the area covers x 15 to 44 and y 25 to 34.
        if (x < left || y < top || x >= left + width || y >= top + height)
            continue;
        // One shared bit is enough for the area to accept the click. An area without a function is
        // skipped and not counted.
        if ((accepts & flags) == 0 || function == nullptr)
            continue;
        // The module gets the point relative to the area's corner: a click at (17, 28) on an area
        // at (15, 25) arrives as (2, 3). The array lives on this stack frame, so the address is
        // good only during the call.
        std::int32_t point[2] = {x - left, y - top};
        serving_scope scope(this);
        checked_call("mouse_function", function, {word(point), flags});
        check_text_guards();
        ++called;
    }
    return called;
}

// Returns the first match in drawing order, or null. The pointer refers into elements_ and must
// not outlive the instance.
const element* instance::find(std::uint32_t resource_id, std::uint32_t type) const
{
    for (const element& e : elements_)
        if (e.resource_id == resource_id && e.type == type)
            return &e;
    return nullptr;
}

void instance::build_chain()
{
    elements_.clear();
    for (std::byte* record : owner_.chain()) {
        element e;
        e.record = record;
        e.type = peek<std::uint32_t>(record, 0);
        e.resource_id = peek<std::uint32_t>(record, 4);
        // Checked once here, before any of these callbacks is called, so a bad address stops
        // construction instead of being jumped to. A zero address is allowed and means there is no
        // callback.
        for (const callback_slot& slot : layout(e.type).callbacks) {
            const std::uint32_t callback = peek<std::uint32_t>(record, slot.offset);
            if (callback != 0 && !owner_.contains(address(callback)))
                throw host_failure("element chain", std::string(slot.what) + " lies outside the module");
        }
        elements_.push_back(std::move(e));
    }
}

void instance::list_install(void* resource_handle)
{
    // Reported rather than thrown, since this can run inside a service with the module's frames on
    // the stack. The failures thrown further down are caught by the service wrapper when the call
    // came from the module.
    if (resource_handle != owner_.handle()) {
        report_failure("element_list_install", "resource handle " + hex(word(resource_handle)) +
                                                   " is not the module's");
        return;
    }
    // Frees the buffers of an earlier install. The elements hold only raw pointers into this
    // storage, so each string element must get a new one below.
    text_storage_.clear();
    for (element& e : elements_) {
        e.bitmaps.clear();
        auto required = [&](std::uint32_t id) {
            const bitmap* found = owner_.find_bitmap(id);
            if (found == nullptr)
                throw host_failure("missing bitmap", "element " + std::string(element_kind_name(e.type)) + " " +
                                                         hex(e.resource_id) + " names bitmap " + hex(id) +
                                                         ", which the module does not hold");
            e.bitmaps.push_back(found);
        };
        switch (e.type) {
        case ELEMENT_TYPE_STATIC_IMAGE:
        case ELEMENT_TYPE_NEEDLE:
        case ELEMENT_TYPE_SLIDER:
            required(e.resource_id);
            break;
        case ELEMENT_TYPE_SPRITE:
            required(e.resource_id);
            // A sprite needs two bitmaps: resource 0x100 takes its texture from 0x100 and its clip
            // picture from 0x101. The order they are pushed in fixes their indices in bitmaps.
            required(e.resource_id + 1);
            break;
        case ELEMENT_TYPE_ICON: {
            const auto frames = peek<std::int32_t>(e.record, 112);
            // The count comes from the module's record, so it is bounded before it drives the
            // loop. At least one frame is also what the frame selection in update_element depends
            // on.
            if (frames <= 0 || frames > 256)
                throw host_failure("element chain", "icon " + hex(e.resource_id) + " declares " +
                                                        std::to_string(frames) + " frames");
            // A frame without a bitmap is a failure only when the module selects it.
            for (std::int32_t k = 0; k < frames; ++k)
                e.bitmaps.push_back(owner_.find_bitmap(e.resource_id + k));
            break;
        }
        case ELEMENT_TYPE_STRING: {
            // One allocation holds 64 text bytes followed by 64 guard bytes, so text that runs a
            // little too far lands in the guard and not in foreign memory.
            auto storage = std::make_unique<char[]>(TEXT_BUFFER_CAPACITY + TEXT_GUARD_SIZE);
            std::fill_n(storage.get(), TEXT_BUFFER_CAPACITY, '\0');
            std::fill_n(reinterpret_cast<std::byte*>(storage.get()) + TEXT_BUFFER_CAPACITY, TEXT_GUARD_SIZE,
                        GUARD_BYTE);
            e.text_buffer = storage.get();
            text_storage_.push_back(std::move(storage));
            break;
        }
        default:
            break;
        }
    }
}

void instance::list_update()
{
    for (element& e : elements_)
        update_element(e);
}

void instance::list_plot()
{
    // Nothing is painted; drawing the element tree only raises the count that plots() returns.
    ++plots_;
}

double instance::call_element_callback(element& e, std::size_t offset, const char* what)
{
    const void* callback = address(peek<std::uint32_t>(e.record, offset));
    const std::size_t size = element_record_size(e.type);
    std::array<std::byte, LARGEST_RECORD> before;
    // Taken after update_element has stored the variables and the text address, so the host's own
    // writes do not count as changes made by the callback.
    std::memcpy(before.data(), e.record, size);
    const double value = checked_call_float(what, callback, {word(e.record)});
    check_text_guards();
    // A callback may rewrite its element's hidden and bright bits and nothing else of its record.
    if (std::memcmp(before.data(), e.record, 48) != 0 || std::memcmp(before.data() + 52, e.record + 52, size - 52) != 0) {
        // The comparison above has already found a difference outside bytes 48 to 51, the image
        // flags, so this search is sure to stop within the record. It names the first changed
        // byte.
        std::size_t i = 0;
        while ((i >= 48 && i < 52) || before[i] == e.record[i])
            ++i;
        throw host_failure("element record", std::string(what) + " of element " + hex(e.resource_id) +
                                                 " wrote byte +" + std::to_string(i) + " of its record");
    }
    // XOR leaves just the bits that changed. Going from 0x1 to 0x40000001 gives 0x40000000, which
    // is allowed; going from 0x1 to 0x3 gives 0x2, which is not and throws.
    const std::uint32_t old_flags = peek<std::uint32_t>(before.data(), 48);
    if (((old_flags ^ e.image_flags()) & ~CALLBACK_FLAGS) != 0)
        throw host_failure("image flags", std::string(what) + " of element " + hex(e.resource_id) +
                                              " changed image_flags from " + hex(old_flags) + " to " +
                                              hex(e.image_flags()));
    return value;
}

// Order matters: variables are stored first because callbacks read them from the record, then the
// callbacks run, and only then are the text and the selected icon frame checked.
void instance::update_element(element& e)
{
    const element_layout kind = layout(e.type);
    for (std::size_t var : kind.vars) {
        const auto token = peek<std::uint32_t>(e.record, var);
        // A variable with token 0 is not bound to the simulator, so the value already in the
        // record stays.
        if (token != 0)
            poke<double>(e.record, var + MODULE_VAR_VALUE, variable(token));
    }
    if (e.type == ELEMENT_TYPE_STRING) {
        if (e.text_buffer == nullptr)
            throw host_failure("element chain", "string element updated before install");
        poke<std::uint32_t>(e.record, 184, word(e.text_buffer));
        // Clearing the buffer keeps the previous update's text from showing behind a shorter one,
        // and leaves an empty string when there is no callback.
        std::fill_n(e.text_buffer, TEXT_BUFFER_CAPACITY, '\0');
    }
    // Needed when the host runs the update itself. Under a header routine the same instance is
    // already being served, and this scope simply nests.
    serving_scope scope(this);
    for (const callback_slot& slot : kind.callbacks) {
        if (peek<std::uint32_t>(e.record, slot.offset) == 0) {
            e.value[slot.value_index] = peek<double>(e.record, slot.source_var + MODULE_VAR_VALUE);
            continue;
        }
        e.value[slot.value_index] = call_element_callback(e, slot.offset, slot.what);
    }
    if (e.type == ELEMENT_TYPE_STRING) {
        const char* end = std::find(e.text_buffer, e.text_buffer + TEXT_BUFFER_CAPACITY, '\0');
        // The terminator must fall within the 64 bytes, so the longest text accepted is 63
        // characters. The search stops at the end of the buffer and does not read the guard.
        if (end == e.text_buffer + TEXT_BUFFER_CAPACITY)
            throw host_failure("text buffer", "the text of a string element is not NUL-terminated in its buffer");
        e.text.assign(e.text_buffer, static_cast<std::size_t>(end - e.text_buffer));
    }
    // A hidden icon may select a frame without a bitmap. The test reads the flags after the
    // callback, which may just have hidden the icon.
    if (e.type == ELEMENT_TYPE_ICON && !e.hidden()) {
        const double value = e.value[0];
        const auto frames = static_cast<int>(e.bitmaps.size());
        // Rounded, then held to the valid frames: with 3 frames, 1.5 gives 2, 7.0 gives 2 and -1.0
        // gives 0. NaN must be handled first and the clamp must precede the cast, because
        // converting NaN or an out-of-range double to int is undefined.
        const int selected = std::isnan(value) ? 0 : static_cast<int>(std::clamp(std::round(value), 0.0, frames - 1.0));
        if (e.bitmaps[selected] == nullptr)
            throw host_failure("missing bitmap", "icon " + hex(e.resource_id) + " selects frame " +
                                                     std::to_string(selected) + ", which has no bitmap");
    }
}

void instance::check_text_guards() const
{
    for (const element& e : elements_) {
        // Only string elements get a buffer, and only at install, so the check is harmless in the
        // phases before that.
        if (e.text_buffer == nullptr)
            continue;
        const auto* guard = reinterpret_cast<const std::byte*>(e.text_buffer) + TEXT_BUFFER_CAPACITY;
        if (std::memcmp(guard, INTACT_GUARD.data(), TEXT_GUARD_SIZE) == 0)
            continue;
        // Finds the first damaged byte for the message: index 0 reads as "1 or more bytes", index
        // 3 as "4 or more bytes".
        for (std::size_t i = 0; i < TEXT_GUARD_SIZE; ++i)
            if (guard[i] != GUARD_BYTE)
                throw host_failure("text overrun", "a string element's text ran " + std::to_string(i + 1) +
                                                       " or more bytes past its " +
                                                       std::to_string(TEXT_BUFFER_CAPACITY) + "-byte buffer");
    }
}

}  // namespace gauge_host
