// Inside the host: the checked calls into a module, failures found while a module's code is on the stack, which
// instance is being served, and the services table. Nothing a gauge author's test needs.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "gauge_host.h"

namespace gauge_host {

// Bytes of guard band after each string element's text buffer, checked after every call into the module.
constexpr std::size_t TEXT_GUARD_SIZE = 64;
constexpr std::byte GUARD_BYTE{0xA5};  // what the guard band after a text buffer is filled with

struct checked_call_stats {
    std::uint64_t calls = 0;
};

// Calls into a module go through one trampoline that checks the stack pointer before and after and enters at
// varying stack alignments. Throws host_failure("calling convention", what) when the callee left the stack off,
// and host_failure("fault", ...) when the callee faulted (an access violation, a stack overflow, an illegal
// instruction): the fault is caught at the boundary and the host's stack restored.
std::uint32_t checked_call(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments);
double checked_call_float(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments);
const checked_call_stats& call_stats();

struct watch_state;

// Watches the calling thread, while it lives, for a fault outside the checked calls: the loader runs a module's
// DLL entry point (its start-up and shut-down code) inside LoadLibrary and FreeLibrary and stops a fault there
// itself, failing the load; the watch tells where it was.
class loader_watch {
public:
    loader_watch();
    ~loader_watch();
    loader_watch(const loader_watch&) = delete;
    loader_watch& operator=(const loader_watch&) = delete;
    // "access violation writing 0x10 at 0x6EA014BF (probe.gau+0x14BF)" for the first fault seen, if any.
    std::optional<std::string> fault() const;

private:
    std::unique_ptr<watch_state> state_;
    watch_state* outer_ = nullptr;
};

// A failure found inside a service call waits until the call into the module has returned: it cannot be thrown
// through the module's frames. The first one reported wins.
void report_failure(const std::string& check, const std::string& detail);
void raise_pending_failure();
void drop_pending_failure();

// The instance whose phase is being served; the services find their context through it.

// Marks the instance being served for as long as it lives.
struct serving_scope {
    explicit serving_scope(instance* gauge);
    ~serving_scope();
    serving_scope(const serving_scope&) = delete;
    serving_scope& operator=(const serving_scope&) = delete;
    instance* previous;
};

// "FILE:LINE (function)" of an offset into the module at image_path, from the line map beside it (NAME.lines.txt),
// the function alone where the map knows no line, or "" without a map or past the module's code.
std::string source_line(const std::string& image_path, std::uint32_t offset);

// The PANELS table whose address goes into every module's ImportTable.
void* panels_address();

// The element-list services' way to the instance's phases.
struct instance_services {
    static void install(instance& gauge, void* resource_handle) { gauge.list_install(resource_handle); }
    static void update(instance& gauge) { gauge.list_update(); }
    static void plot(instance& gauge) { gauge.list_plot(); }
};

inline std::uint32_t word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace gauge_host
