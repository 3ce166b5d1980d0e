// A gauge instance: the service codes and phases of its life, element update and clicks.
#include <algorithm>
#include <array>
#include <cstdio>

#include <emmintrin.h>

#include "element_kinds.h"
#include "gauge_host.h"
#include "host_internal.h"

namespace gauge_host {

namespace {

namespace l = layout;

// The bits of image_flags an element callback may change.
constexpr std::uint32_t CALLBACK_FLAGS = IMAGE_HIDDEN | IMAGE_USE_BRIGHT;

// Records and guard bands are compared and copied sixteen bytes at a time; every record size is a multiple of four.
using chunk = std::uint32_t __attribute__((vector_size(16)));
constexpr std::size_t CHUNK = sizeof(chunk);
constexpr std::size_t WORD = sizeof(std::uint32_t);

// The memcpy lets a record or guard band start at an address that is not aligned for a vector;
// reading it through a chunk pointer would demand that alignment.
chunk load_chunk(const std::byte* from)
{
    chunk c;
    std::memcpy(&c, from, CHUNK);
    return c;
}

// Whole chunks go first and words finish the record: 40 bytes are copied as chunks at 0 and 16,
// then words at 32 and 36. A size that is not a multiple of four would make the last word run past
// the record.
void copy_record(std::byte* to, const std::byte* from, std::size_t size)
{
    std::size_t i = 0;
    for (; i + CHUNK <= size; i += CHUNK)
        std::memcpy(to + i, from + i, CHUNK);
    for (; i < size; i += WORD)
        std::memcpy(to + i, from + i, WORD);
}

// Differences are gathered with XOR and OR instead of leaving at the first one, so the answer is
// only whether the bytes match. check_callback_writes looks for the place itself when they do not.
bool same_bytes(const std::byte* a, const std::byte* b, std::size_t size)
{
    chunk differ{};
    std::size_t i = 0;
    for (; i + CHUNK <= size; i += CHUNK)
        differ |= load_chunk(a + i) ^ load_chunk(b + i);
    std::uint32_t tail = 0;
    for (; i < size; i += WORD)
        tail |= peek<std::uint32_t>(a, i) ^ peek<std::uint32_t>(b, i);
    return (differ[0] | differ[1] | differ[2] | differ[3] | tail) == 0;
}

// guard_intact steps through the band in whole chunks with no tail loop, so a band of another size
// would make its last load read beyond the guard.
static_assert(TEXT_GUARD_SIZE % CHUNK == 0);

// Each comparison gives 0xFF for a byte that still holds GUARD_BYTE and 0 for one that does not,
// and the AND keeps every zero. The mask takes one bit from each of the sixteen byte positions, so
// 0xFFFF means no position differed in any chunk.
bool guard_intact(const std::byte* guard)
{
    const __m128i intact = _mm_set1_epi8(static_cast<char>(GUARD_BYTE));
    __m128i same = _mm_set1_epi8(-1);
    for (std::size_t i = 0; i < TEXT_GUARD_SIZE; i += CHUNK)
        same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(guard + i)), intact));
    return _mm_movemask_epi8(same) == 0xFFFF;
}

// How far the text ran is the last guard byte it changed: "or more", since a byte it wrote with the guard's own value
// cannot be seen, nor anything past the band.
[[noreturn]] void text_overrun(const std::byte* guard)
{
    std::size_t reached = TEXT_GUARD_SIZE;
    // The scan runs from the far end down to the last changed byte. If bytes 0 and 4 of the band
    // were changed, it stops with reached at 5. Callers come here only after guard_intact has
    // failed, so at least one byte is found.
    while (reached > 0 && guard[reached - 1] == GUARD_BYTE)
        --reached;
    throw host_failure("text overrun", "a string element's text ran " + std::to_string(reached) + " or more bytes past its " +
                                           std::to_string(TEXT_BUFFER_CAPACITY) + "-byte buffer");
}

}  // namespace

// Each MODULE_VAR of the record with the place of its variable in the simulator, found at install and again only
// when the record names another token.
struct instance::element_plan {
    struct variable {
        std::size_t offset;
        std::uint32_t token;
        const double* value;
    };
    // Entries are filled from the front and only the first variable_count are in use. There is
    // room for three, so an element kind may list no more variables than that.
    std::array<variable, 3> variables{};
    std::size_t variable_count = 0;
};

instance::instance(module& owner, start upto) : instance(owner, simulator::current(), upto) {}

// The chain is built before the first service code, so a bad element is refused before the module
// hears of this instance. A throw from any step leaves the object unconstructed: the destructor
// does not run and no kill phase follows.
instance::instance(module& owner, simulator& runs_on, start upto) : owner_(owner), simulator_(&runs_on)
{
    build_chain();
    alive_ = true;
    service(PANEL_SERVICE_PRE_QUERY);
    call_header_routine(l::gauge_header::QUERY_ROUTINE, "query_routine", {});
    service(PANEL_SERVICE_POST_QUERY);
    service(PANEL_SERVICE_PRE_INSTALL);
    // A module that fills the header routines gets its handle and does its own install; for one
    // that leaves them empty the host installs the elements itself. Update and draw make the same
    // choice.
    if (owner_.has_header_routines())
        call_header_routine(l::gauge_header::INSTALL_ROUTINE, "install_routine", {word(owner_.handle())});
    else
        list_install(owner_.handle());
    service(PANEL_SERVICE_POST_INSTALL);
    if (upto == start::initialized)
        initialize();
}

// An instance already killed, or stopped by a fault, is not called again. A failure during the
// kill is printed, not passed on, because an exception leaving a destructor would end the program.
instance::~instance()
{
    if (!alive_ || stopped())
        return;
    try {
        kill();
    } catch (const host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", owner_.path().c_str(), failure.what());
    }
}

// The constructor runs this phase itself when asked for start::initialized; otherwise the caller
// has to run it.
void instance::initialize()
{
    service(PANEL_SERVICE_PRE_INITIALIZE);
    call_header_routine(l::gauge_header::INITIALIZE_ROUTINE, "initialize_routine", {});
    service(PANEL_SERVICE_POST_INITIALIZE);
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
        call_header_routine(l::gauge_header::UPDATE_ROUTINE, "update_routine", {});
    else
        list_update();
    service(PANEL_SERVICE_POST_UPDATE);
}

// The generate routine has no host substitute: a module without one gets the two service codes
// around it and nothing between. Only the draw step falls back to the host's list.
void instance::draw(std::uint32_t generate_phase)
{
    service(PANEL_SERVICE_PRE_GENERATE);
    call_header_routine(l::gauge_header::GENERATE_ROUTINE, "generate_routine", {generate_phase});
    service(PANEL_SERVICE_POST_GENERATE);
    service(PANEL_SERVICE_PRE_DRAW);
    if (owner_.has_header_routines())
        call_header_routine(l::gauge_header::DRAW_ROUTINE, "draw_routine", {});
    else
        list_plot();
    service(PANEL_SERVICE_POST_DRAW);
}

void instance::kill()
{
    service(PANEL_SERVICE_PRE_KILL);
    call_header_routine(l::gauge_header::KILL_ROUTINE, "kill_routine", {});
    service(PANEL_SERVICE_POST_KILL);
    // Cleared last, so after a completed kill the destructor has nothing to do, while a kill that
    // threw is tried once more there unless a fault has stopped the instance.
    alive_ = false;
}

void instance::service(std::int32_t code)
{
    service(code, simulator_->service_extra_data());
}

void instance::service(std::int32_t code, std::uint32_t extra)
{
    // The callback is read from the header at each service code, so a change the module makes to
    // it takes effect at the next one. With no callback the code is dropped quietly, even for a
    // stopped instance, since the check for that is in call_into.
    const void* callback = address(peek<std::uint32_t>(owner_.header(), l::gauge_header::GAUGE_CALLBACK));
    if (callback == nullptr)
        return;
    call_into("gauge_callback", callback, {word(owner_.header()), static_cast<std::uint32_t>(code), extra});
}

void instance::call_header_routine(std::size_t offset, const char* what, std::initializer_list<std::uint32_t> arguments)
{
    const void* routine = address(peek<std::uint32_t>(owner_.header(), offset));
    if (routine == nullptr)
        return;
    call_into(what, routine, arguments);
}

void instance::refuse_if_stopped() const
{
    if (stopped())
        throw host_failure("stopped", "gauge \"" + owner_.gauge_name() + "\" was stopped after " + stopped_because_);
}

// Every call into the module for this instance: served as this instance, the text guards checked after it, and a
// fault turned into the instance's stop.
double instance::call_into(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments,
                           bool returns_float, const element* callback_of)
{
    // A stopped instance is refused before any module code runs, so a gauge that has faulted once
    // is not entered again.
    refuse_if_stopped();
    double value = 0.0;
    {
        serving_scope scope(this);
        try {
            if (returns_float)
                value = checked_call_float(what, function, arguments);
            else
                checked_call(what, function, arguments);
        } catch (const host_failure& failure) {
            if (failure.check != "fault" || stopped())  // not a fault, or one a nested call has named already
                throw;
            // The message starts with the check's name and two separator characters. For "fault"
            // that is seven characters to drop, so that the new failure does not carry the prefix
            // twice.
            const std::string detail = std::string(failure.what()).substr(failure.check.size() + 2);
            // Setting the reason is what stops the instance. It happens before the throw, so an
            // outer call_into that sees the same failure finds the instance stopped and passes it
            // on without naming the gauge again.
            stopped_because_ = detail;
            throw host_failure("fault", "gauge \"" + owner_.gauge_name() + "\": " + detail);
        }
    }
    // An element callback is handed its own record only: its own buffer's guard is checked after it, and every
    // guard after every other call, so that an overrun is still found before the phase ends.
    if (callback_of == nullptr) {
        check_text_guards();
    } else if (callback_of->text_buffer != nullptr) {
        const auto* guard = reinterpret_cast<const std::byte*>(callback_of->text_buffer) + TEXT_BUFFER_CAPACITY;
        if (!guard_intact(guard))
            text_overrun(guard);
    }
    return value;
}

// Every area that holds the point and shares a flag is called, not just the first, and the result
// is how many were. The areas are read from the module's records at each click, so rectangles the
// module has moved are honoured.
int instance::click(int x, int y, std::uint32_t flags)
{
    int called = 0;
    for (const click_area& a : owner_.click_areas()) {
        const gauge_box& b = a.box;
        // The box includes its left and top edges but not its right and bottom ones: x 10 with
        // width 5 takes 10 to 14, so touching areas do not both get a click on their border.
        if (x < b.x || y < b.y || x >= b.x + b.width || y >= b.y + b.height)
            continue;
        if ((a.flags & flags) == 0 || a.function == nullptr)
            continue;
        // The function gets the point relative to its own area. The pair lives on this stack
        // frame, so its address is good only during the call.
        std::int32_t point[2] = {x - b.x, y - b.y};
        call_into("mouse_function", a.function, {word(point), flags});
        ++called;
    }
    return called;
}

// Returns the first match in chain order, or null. The pointer is into elements_, so it dies when
// build_chain clears that list.
const element* instance::find(std::uint32_t resource_id, std::uint32_t type) const
{
    for (const element& e : elements_)
        if (e.resource_id == resource_id && e.type == type)
            return &e;
    return nullptr;
}

// elements_ and plans_ grow together, one entry each per record, because list_update pairs them by
// index. Anything that adds, drops or reorders one must do the same to the other.
void instance::build_chain()
{
    elements_.clear();
    plans_.clear();
    for (std::byte* record : owner_.chain()) {
        element e;
        e.record = record;
        e.type = peek<std::uint32_t>(record, l::element_header::ELEMENT_TYPE);
        e.resource_id = peek<std::uint32_t>(record, l::element_header::RESOURCE_ID);
        e.kind = find_element_kind(e.type);  // the chain holds known kinds only
        for (const element_callback_slot& slot : e.kind->callbacks) {
            const std::uint32_t callback = peek<std::uint32_t>(record, slot.offset);
            if (callback != 0 && !owner_.contains(address(callback)))
                throw host_failure("element chain", std::string(slot.what) + " lies outside the module");
        }
        element_plan plan;
        for (const std::size_t var : e.kind->variables) {
            const auto token = peek<std::uint32_t>(record, var + l::module_var::ID);
            // A zero token gets no simulator slot here. update_element skips it while it stays
            // zero and looks the slot up once the record names a token.
            plan.variables[plan.variable_count++] = {var, token, token != 0 ? simulator_->variable_slot(token) : nullptr};
        }
        plans_.push_back(plan);
        elements_.push_back(std::move(e));
    }
}

void instance::list_install(void* resource_handle)
{
    if (resource_handle != owner_.handle()) {
        report_failure("element_list_install", "resource handle " + hex(word(resource_handle)) +
                                                   " is not the module's");
        return;
    }
    // Both lists start afresh, so that a repeated install does not leave guards pointing into text
    // storage that has been released.
    text_storage_.clear();
    text_guards_.clear();
    const install_context context{owner_, text_storage_};
    for (element& e : elements_) {
        e.bitmaps.clear();
        for (const std::uint32_t after_base : e.kind->required_bitmaps) {
            // A kind lists its bitmaps as distances from the element's resource id: id 0x100 with
            // a distance of 2 needs bitmap 0x102. The pointers kept belong to the module and last
            // until it is unloaded.
            const std::uint32_t id = e.resource_id + after_base;
            const bitmap* found = owner_.find_bitmap(id);
            if (found == nullptr)
                throw host_failure("missing bitmap", "element " + std::string(e.kind->name) + " " +
                                                         hex(e.resource_id) + " names bitmap " + hex(id) +
                                                         ", which the module does not hold");
            e.bitmaps.push_back(found);
        }
        if (e.kind->install != nullptr)
            e.kind->install(e, context);
        // Looked at after the install hook, so a buffer set there is guarded too. The guard band
        // begins right behind the buffer's TEXT_BUFFER_CAPACITY bytes.
        if (e.text_buffer != nullptr)
            text_guards_.push_back(reinterpret_cast<const std::byte*>(e.text_buffer) + TEXT_BUFFER_CAPACITY);
    }
}

void instance::list_update()
{
    for (std::size_t i = 0; i < elements_.size(); ++i)
        update_element(elements_[i], plans_[i]);
}

// Updates the elements without the service codes around it. The stop check is needed here because
// elements without callbacks never reach the one in call_into.
void instance::update_elements()
{
    refuse_if_stopped();
    serving_scope scope(this);
    list_update();
}

// Nothing is drawn here; the host only counts how often the list was plotted.
void instance::list_plot()
{
    ++plots_;
}

void instance::update_element(element& e, element_plan& plan)
{
    const element_kind& kind = *e.kind;
    for (std::size_t i = 0; i < plan.variable_count; ++i) {
        element_plan::variable& v = plan.variables[i];
        const auto token = peek<std::uint32_t>(e.record, v.offset + l::module_var::ID);
        if (token == 0)
            continue;
        // The slot is looked up again only when the token changed. The cached token stays as it
        // was through a spell of zero, so a return to the same token finds its slot still
        // matching.
        if (token != v.token) {
            v.token = token;
            v.value = simulator_->variable_slot(token);
        }
        // The values go into the record before any hook or callback runs, since the callbacks get
        // only the record's address and the slots without a callback read from it below.
        poke<double>(e.record, v.offset + l::module_var::VAR_VALUE, *v.value);
    }
    if (kind.before_callbacks != nullptr)
        kind.before_callbacks(e);
    // The record as it was before the first callback, its flags word following each callback's.
    std::array<std::byte, l::LARGEST_ELEMENT> before;
    bool copied = false;
    for (const element_callback_slot& slot : kind.callbacks) {
        const auto callback = peek<std::uint32_t>(e.record, slot.offset);
        if (callback == 0) {
            e.value[slot.value_index] = peek<double>(e.record, slot.source_var + l::module_var::VAR_VALUE);
            continue;
        }
        // The copy is made at the first callback, so an element without callbacks does not pay for
        // it. It comes after the variables and the before_callbacks hook have written, so the
        // host's own changes are not blamed on the callback.
        if (!copied) {
            copy_record(before.data(), e.record, kind.record_size);
            copied = true;
        }
        e.value[slot.value_index] = call_into(slot.what, address(callback), {word(e.record)}, true, &e);
        check_callback_writes(e, before.data(), slot.what);
    }
    if (kind.after_callbacks != nullptr)
        kind.after_callbacks(e);
}

// A callback may rewrite its element's hidden and bright bits and nothing else of its record.
void instance::check_callback_writes(const element& e, std::byte* before, const char* what)
{
    constexpr std::size_t FLAGS = l::element_header::IMAGE_FLAGS;
    const std::size_t size = e.kind->record_size;
    const std::uint32_t old_flags = peek<std::uint32_t>(before, FLAGS);
    const std::uint32_t new_flags = e.image_flags();
    // With the new flags put into the copy, the comparison below cannot fail on the flags word,
    // which is judged separately. The copy then also serves as the starting point for this
    // element's next callback.
    poke<std::uint32_t>(before, FLAGS, new_flags);
    if (!same_bytes(before, e.record, size)) {
        std::size_t i = 0;
        // This loop needs no bound, because same_bytes has just found a difference within the
        // record.
        while (before[i] == e.record[i])
            ++i;
        throw host_failure("element record", std::string(what) + " of element " + hex(e.resource_id) +
                                                 " wrote byte +" + std::to_string(i) + " of its record");
    }
    // XOR leaves the bits that changed, and the mask removes the two that may. Changing
    // IMAGE_HIDDEN alone leaves zero and passes; one other changed bit is enough to fail.
    if (((old_flags ^ new_flags) & ~CALLBACK_FLAGS) != 0)
        throw host_failure("image flags", std::string(what) + " of element " + hex(e.resource_id) +
                                              " changed image_flags from " + hex(old_flags) + " to " + hex(new_flags));
}

void instance::check_text_guards() const
{
    for (const std::byte* guard : text_guards_)
        if (!guard_intact(guard))
            text_overrun(guard);
}

}  // namespace gauge_host
