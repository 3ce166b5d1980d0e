// The one way into a module: pushes the arguments at a chosen stack alignment, calls, and measures how far the
// callee moved the stack pointer. A callee with the host's calling convention removes exactly its arguments.
#include <cstdio>
#include <string>

#include "gauge_host.h"

// Calls a module's function through assembly that restores the stack even when the callee removes
// the wrong number of bytes. Both checked_call forms go through enter, which picks the padding and
// turns a stack difference into a host_failure. What report_failure records meanwhile waits in
// shared strings until the callee has returned, when enter raises it.
extern "C" std::uint32_t gauge_trampoline(const void* function, const std::uint32_t* arguments, std::uint32_t count,
                                          std::uint32_t pad, std::int32_t* stack_delta, double* float_result);

// EDI keeps the stack pointer from before the pushes, so the difference is 0 when the callee
// removed its arguments and 8 when it left two of them. The callee must preserve EDI, since ESP is
// reset from it. EAX stays untouched after the call and becomes the result.
asm(R"(
    .text
    .globl _gauge_trampoline
_gauge_trampoline:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    andl $-16, %esp
    subl 20(%ebp), %esp
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl 8(%ebp), %eax
    call *%eax
    movl %edi, %edx
    subl %esp, %edx
    movl %edi, %esp
    movl 24(%ebp), %ecx
    movl %edx, (%ecx)
    movl 28(%ebp), %ecx
    testl %ecx, %ecx
    jz 3f
    fstpl (%ecx)
3:  leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace gauge_host {

namespace {

checked_call_stats stats;
std::string pending_check;
std::string pending_detail;

std::uint32_t enter(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments,
                    double* float_result)
{
    if (function == nullptr)
        throw host_failure("call", std::string(what) + ": NULL function");
    // Each call enters at the next of the four alignments a 4-byte promise allows.
    const std::uint32_t entry_alignment = static_cast<std::uint32_t>(stats.calls % 4) * 4;
    const auto count = static_cast<std::uint32_t>(arguments.size());
    // Makes ESP modulo 16 equal entry_alignment on entry, counting the 4-byte return address.
    // Alignment 4 with two arguments gives (64 - 4 - 8 - 4) % 16 = 0, and 12 bytes below a 16-byte
    // boundary is 4.
    const std::uint32_t pad = (64u - entry_alignment - 4u * count - 4u) % 16u;
    ++stats.calls;
    std::int32_t delta = 0;
    const std::uint32_t result = gauge_trampoline(function, arguments.begin(), count, pad, &delta, float_result);
    if (delta != 0) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "%s left the stack pointer %d bytes off (%u bytes of arguments)", what,
                      static_cast<int>(-delta), 4u * count);
        // Drops a recorded failure, which would otherwise surface in a later call.
        pending_check.clear();
        throw host_failure("calling convention", detail);
    }
    raise_pending_failure();
    return result;
}

}  // namespace

std::uint32_t checked_call(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments)
{
    return enter(what, function, arguments, nullptr);
}

double checked_call_float(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments)
{
    double result = 0.0;
    enter(what, function, arguments, &result);
    return result;
}

const checked_call_stats& call_stats()
{
    return stats;
}

void report_failure(const std::string& check, const std::string& detail)
{
    // The first failure wins until it is raised; an empty check name means none is pending.
    if (pending_check.empty()) {
        pending_check = check;
        pending_detail = detail;
    }
}

void raise_pending_failure()
{
    if (pending_check.empty())
        return;
    host_failure failure(pending_check, pending_detail);
    pending_check.clear();
    pending_detail.clear();
    throw failure;
}

host_failure::host_failure(const std::string& check_name, const std::string& detail)
    : std::runtime_error(check_name + ": " + detail), check(check_name)
{
}

}  // namespace gauge_host
