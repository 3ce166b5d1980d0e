// The panel services table a module reaches through ImportTable +4, and the panel state behind it.
#include <cstdio>

#include "gauge_host.h"
#include "panel_services.h"

namespace gauge_host {

namespace {

// Keeps the table of functions a module calls and the state those calls use: variable values, sent
// key events, a log of calls and the instance being served. A module enters through the pointer
// from panels_address. Each service logs its call, refused or not. The element list services then
// accept only the root of the instance in `serving`, which a serving_scope sets for its lifetime;
// outside one they report a failure and do no more. lookup_var likewise checks its record against
// the served module before writing to it.
std::map<std::uint32_t, double> variables;
std::vector<key_event> events;
std::vector<service_call> calls;
instance* serving = nullptr;
std::uint32_t extra_data = 0;

// A record handed to a service must belong to the module being served.
bool known_record(const void* record, std::size_t size)
{
    return serving != nullptr && serving->owner().contains(record, size);
}

// Reports the failure itself, so a caller need only test for null; services that drop the result
// call it just for this check.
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

// A stdcall function pops its own arguments, so each service's parameters must match what the
// module pushes, or the stack is off after the call.
#define PANEL_STDCALL __attribute__((stdcall))

void PANEL_STDCALL element_list_query(std::uint32_t root)
{
    calls.push_back({"element_list_query", root, 0, 0});
    served_root("element_list_query", root);
}

void PANEL_STDCALL element_list_install(std::uint32_t root, std::uint32_t resource_handle)
{
    // Logged before the root check, so a refused install still shows in service_calls.
    calls.push_back({"element_list_install", root, resource_handle, 0});
    if (instance* gauge = served_root("element_list_install", root))
        gauge->list_install(address(resource_handle));
}

void PANEL_STDCALL element_list_initialize(std::uint32_t root)
{
    calls.push_back({"element_list_initialize", root, 0, 0});
    served_root("element_list_initialize", root);
}

void PANEL_STDCALL element_list_update(std::uint32_t root)
{
    calls.push_back({"element_list_update", root, 0, 0});
    if (instance* gauge = served_root("element_list_update", root))
        gauge->list_update();
}

void PANEL_STDCALL element_list_generate(std::uint32_t root, std::uint32_t phase)
{
    calls.push_back({"element_list_generate", root, phase, 0});
    served_root("element_list_generate", root);
}

void PANEL_STDCALL element_list_plot(std::uint32_t root)
{
    calls.push_back({"element_list_plot", root, 0, 0});
    if (instance* gauge = served_root("element_list_plot", root))
        gauge->list_plot();
}

void PANEL_STDCALL element_list_kill(std::uint32_t root)
{
    calls.push_back({"element_list_kill", root, 0, 0});
    served_root("element_list_kill", root);
}

std::uint32_t PANEL_STDCALL trigger_key_event(std::uint32_t event_id, std::uint32_t value)
{
    calls.push_back({"trigger_key_event", event_id, value, 0});
    // Needs neither a root nor a served gauge: the event is recorded and 0 returned whatever the
    // id.
    events.push_back({event_id, value});
    return 0;
}

void PANEL_STDCALL lookup_var(std::uint32_t record)
{
    std::byte* var = address(record);
    // The 28 bytes checked cover both accesses below: the token at 0 to 3 and the double at 12 to
    // 19.
    if (!known_record(var, 28)) {
        calls.push_back({"lookup_var", record, 0, 0});
        report_failure("lookup_var", "MODULE_VAR " + hex(record) + " is not a record of the module");
        return;
    }
    const auto token = peek<std::uint32_t>(var, 0);
    calls.push_back({"lookup_var", record, 0, token});
    // A token without a value yields 0.0, so the record is written on every accepted call.
    poke<double>(var, 12, variable(token));
}

// Entries no module of this panel uses stay NULL.
struct panels_table {
    // Slots are indexed by byte offset over 4, which needs 4-byte pointers: 0xA4 / 4 gives 41
    // slots, and lookup_var at 0xA0 takes the last, 40.
    void* entries[0xA4 / 4] = {};
    panels_table()
    {
        entries[0x60 / 4] = reinterpret_cast<void*>(&element_list_query);
        entries[0x64 / 4] = reinterpret_cast<void*>(&element_list_install);
        entries[0x68 / 4] = reinterpret_cast<void*>(&element_list_initialize);
        entries[0x6C / 4] = reinterpret_cast<void*>(&element_list_update);
        entries[0x70 / 4] = reinterpret_cast<void*>(&element_list_generate);
        entries[0x74 / 4] = reinterpret_cast<void*>(&element_list_plot);
        entries[0x7C / 4] = reinterpret_cast<void*>(&element_list_kill);
        entries[0x90 / 4] = reinterpret_cast<void*>(&trigger_key_event);
        entries[0xA0 / 4] = reinterpret_cast<void*>(&lookup_var);
    }
};

panels_table table;

}  // namespace

void* panels_address()
{
    // The array is the struct's only data member, so this is also the address of slot 0.
    return &table;
}

instance* current_instance()
{
    return serving;
}

// The initializer saves the old instance before the body replaces it, so nested scopes unwind to
// the outer gauge.
serving_scope::serving_scope(instance* gauge) : previous(serving)
{
    serving = gauge;
}

serving_scope::~serving_scope()
{
    serving = previous;
}

void set_variable(std::uint32_t token, double value)
{
    variables[token] = value;
}

double variable(std::uint32_t token)
{
    // Uses find rather than [], which would add an entry for each token merely read.
    const auto found = variables.find(token);
    return found == variables.end() ? 0.0 : found->second;
}

void clear_variables()
{
    variables.clear();
}

const std::vector<key_event>& key_events()
{
    return events;
}

const std::vector<service_call>& service_calls()
{
    return calls;
}

void set_service_extra_data(std::uint32_t extra)
{
    extra_data = extra;
}

std::uint32_t service_extra_data()
{
    return extra_data;
}

void clear_logs()
{
    // Variables and the extra data stay; only the two logs are emptied.
    events.clear();
    calls.clear();
}

}  // namespace gauge_host
