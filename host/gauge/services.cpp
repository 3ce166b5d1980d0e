// The panel services table a module reaches through its ImportTable, and which instance is being served.
#include "gauge_host.h"
#include "host_internal.h"

namespace gauge_host {

namespace {

// Serves a module's calls into the panel. Each call is logged, and all services but
// trigger_key_event check their argument against the instance recorded here before doing any work.
// A service receives no context of its own, so this global tells it whose phase is running;
// serving_scope sets and restores it. While it is null, the list services and lookup_var report a
// failure, but trigger_key_event still works.
instance* serving = nullptr;

// A record handed to a service must belong to the module being served.
bool known_record(const void* record, std::size_t size)
{
    return serving != nullptr && serving->owner().contains(record, size);
}

// The simulator of the gauge being served; a module's code called straight, outside any phase, reaches the
// current one.
simulator& serving_simulator()
{
    return serving != nullptr ? serving->runs_on() : simulator::current();
}

void log_call(const service_call& call)
{
    serving_simulator().log_call(call);
}

// Returns the instance to work on, or null after reporting why the call is refused. Callers must
// test for null before using the result.
instance* served_root(const char* service, std::uint32_t root)
{
    if (serving == nullptr) {
        report_failure(service, "called while no gauge is being served");
        return nullptr;
    }
    if (address(root) != serving->owner().root()) {
        report_failure(service, "root element " + hex(root) + " is not the gauge's root");
        return nullptr;
    }
    return serving;
}

// The work of a list service runs with the module's code below it on the stack: a failure waits for the return.
template <typename work>
void serve_list(const char* service, std::uint32_t root, work&& phase)
{
    instance* gauge = served_root(service, root);
    if (gauge == nullptr)
        return;
    try {
        phase(*gauge);
    } catch (const host_failure& failure) {
        // The failure's text reads "check: detail", so the prefix dropped is the check's length
        // plus two for the colon and space. report_failure takes the two parts separately.
        report_failure(failure.check, std::string(failure.what()).substr(failure.check.size() + 2));
    }
}

// With stdcall the callee pops its arguments, so each service's parameters must match what a
// module pushes. One too many or too few would leave the stack pointer off after the call.
#define PANEL_STDCALL __attribute__((stdcall))

void PANEL_STDCALL element_list_query(std::uint32_t root)
{
    // Logged before the root is checked, so a refused call still shows in the log. This phase has
    // no host work beyond that check.
    log_call({"element_list_query", root, 0, 0});
    served_root("element_list_query", root);
}

void PANEL_STDCALL element_list_install(std::uint32_t root, std::uint32_t resource_handle)
{
    log_call({"element_list_install", root, resource_handle, 0});
    serve_list("element_list_install", root,
               [&](instance& gauge) { instance_services::install(gauge, address(resource_handle)); });
}

void PANEL_STDCALL element_list_initialize(std::uint32_t root)
{
    log_call({"element_list_initialize", root, 0, 0});
    served_root("element_list_initialize", root);
}

void PANEL_STDCALL element_list_update(std::uint32_t root)
{
    log_call({"element_list_update", root, 0, 0});
    serve_list("element_list_update", root, [](instance& gauge) { instance_services::update(gauge); });
}

void PANEL_STDCALL element_list_generate(std::uint32_t root, std::uint32_t phase)
{
    log_call({"element_list_generate", root, phase, 0});
    served_root("element_list_generate", root);
}

void PANEL_STDCALL element_list_plot(std::uint32_t root)
{
    log_call({"element_list_plot", root, 0, 0});
    serve_list("element_list_plot", root, [](instance& gauge) { instance_services::plot(gauge); });
}

void PANEL_STDCALL element_list_kill(std::uint32_t root)
{
    log_call({"element_list_kill", root, 0, 0});
    served_root("element_list_kill", root);
}

std::uint32_t PANEL_STDCALL trigger_key_event(std::uint32_t event_id, std::uint32_t value)
{
    log_call({"trigger_key_event", event_id, value, 0});
    // The simulator records the event before it runs the answer, so the event stays logged even
    // when the answer throws. The module gets 0 either way.
    try {
        serving_simulator().trigger_key_event(event_id, value);
    } catch (const std::exception& failure) {
        report_failure("trigger_key_event", std::string("the answer to ") + hex(event_id) + " failed: " + failure.what());
    }
    return 0;
}

void PANEL_STDCALL lookup_var(std::uint32_t record)
{
    std::byte* var = address(record);
    // The record must lie whole, all 28 bytes, inside the module before anything is read from it.
    // A refused call is logged with token 0 because the id was not read. Passing this check also
    // proves that serving is not null, which the code below relies on.
    if (!known_record(var, layout::module_var::SIZE)) {
        log_call({"lookup_var", record, 0, 0});
        report_failure("lookup_var", "MODULE_VAR " + hex(record) + " is not a record of the module");
        return;
    }
    const auto token = peek<std::uint32_t>(var, layout::module_var::ID);
    simulator& sim = serving->runs_on();
    sim.log_call({"lookup_var", record, 0, token});
    poke<double>(var, layout::module_var::VAR_VALUE, sim.variable(token));
}

// Entries no module of this panel uses stay NULL.
struct panels_table {
    void* entries[layout::panels::SIZE / layout::panels::ENTRY_SIZE] = {};

    // Turns a byte offset into an index: 0x60 / 4 = 24. The table has 0xA4 / 4 = 41 entries, so
    // LOOKUP_VAR at 0xA0 takes the last, index 40, and a service at a higher offset needs a larger
    // SIZE.
    void serve(std::size_t offset, void* service) { entries[offset / layout::panels::ENTRY_SIZE] = service; }

    panels_table()
    {
        namespace p = layout::panels;
        serve(p::ELEMENT_LIST_QUERY, reinterpret_cast<void*>(&element_list_query));
        serve(p::ELEMENT_LIST_INSTALL, reinterpret_cast<void*>(&element_list_install));
        serve(p::ELEMENT_LIST_INITIALIZE, reinterpret_cast<void*>(&element_list_initialize));
        serve(p::ELEMENT_LIST_UPDATE, reinterpret_cast<void*>(&element_list_update));
        serve(p::ELEMENT_LIST_GENERATE, reinterpret_cast<void*>(&element_list_generate));
        serve(p::ELEMENT_LIST_PLOT, reinterpret_cast<void*>(&element_list_plot));
        serve(p::ELEMENT_LIST_KILL, reinterpret_cast<void*>(&element_list_kill));
        serve(p::TRIGGER_KEY_EVENT, reinterpret_cast<void*>(&trigger_key_event));
        serve(p::LOOKUP_VAR, reinterpret_cast<void*>(&lookup_var));
    }
};

panels_table table;

}  // namespace

void* panels_address()
{
    return &table;
}

// Keeping the outer instance lets scopes nest: the end of an inner one gives the outer its context
// back, also when an exception unwinds through it.
serving_scope::serving_scope(instance* gauge) : previous(serving)
{
    serving = gauge;
}

serving_scope::~serving_scope()
{
    serving = previous;
}

}  // namespace gauge_host
