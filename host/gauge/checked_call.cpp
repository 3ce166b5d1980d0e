// The one way into a module: pushes the arguments at a chosen stack alignment, calls, and measures how far the
// callee moved the stack pointer. A callee with the host's calling convention removes exactly its arguments.
// A fault inside the callee (an access violation, a stack overflow, an illegal instruction) is caught by a
// vectored exception handler, which puts the stack back where the trampoline saved it and resumes at the
// trampoline's recovery point, so the call returns to the host as a failure instead of ending the process.
#include <windows.h>

#include <cstdio>
#include <string>

#include "gauge_host.h"
#include "host_internal.h"

namespace {

// One call in progress, innermost first. The trampoline writes its frame pointer here; the fault handler reads it.
struct call_frame {
    std::uint32_t saved_ebp = 0;  // +0, written by the trampoline: offsets below are the assembly's
    call_frame* outer = nullptr;
    DWORD thread = 0;
    bool faulted = false;
    DWORD fault_code = 0;
    std::uint32_t fault_address = 0;
    ULONG_PTR access[2] = {0, 0};  // access violations: read (0), write (1) or execute (8); the address touched
};

call_frame* innermost_call = nullptr;

// Bytes the trampoline pushes below its frame pointer: %ebx, %esi, %edi.
constexpr std::uint32_t TRAMPOLINE_SAVED_REGISTERS = 12;

}  // namespace

extern "C" std::uint32_t gauge_trampoline(const void* function, const std::uint32_t* arguments, std::uint32_t count,
                                          std::uint32_t pad, std::int32_t* stack_delta, double* float_result,
                                          call_frame* frame);
extern "C" char gauge_trampoline_recover[];

// cdecl: gauge_trampoline(function, arguments, count, pad, stack_delta, float_result, frame). After the prologue
// its arguments are at 8(%ebp), 12(%ebp), ... 32(%ebp).
asm(R"(
    .text
    .globl _gauge_trampoline
    .globl _gauge_trampoline_recover
_gauge_trampoline:
    pushl %ebp                  # a frame of our own: the arguments stay at fixed places above %ebp
    movl %esp, %ebp
    pushl %ebx                  # the host's callee-saved registers; a module may clobber them
    pushl %esi
    pushl %edi
    movl 32(%ebp), %eax         # frame->saved_ebp = %ebp, so that a fault can be unwound to here
    movl %ebp, (%eax)
    movl 12(%ebp), %esi         # %esi: the argument words
    movl 16(%ebp), %ecx         # %ecx: how many
    andl $-16, %esp             # align down to 16, then pad: with the arguments and the return address pushed,
    subl 20(%ebp), %esp         # the callee starts at the alignment the host chose for this call
    movl %esp, %edi             # %edi: where the stack pointer must be again once the callee has removed them
1:  testl %ecx, %ecx            # push the arguments last first, so that the first lies lowest
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl 8(%ebp), %eax
    call *%eax                  # %edi, %esi, %ebx and %ebp survive the call (callee-saved in this convention)
    movl %edi, %edx             # %edx: bytes the callee left on the stack (positive) or took too many (negative)
    subl %esp, %edx
    movl %edi, %esp             # the stack as it was before the arguments, whatever the callee did
    movl 24(%ebp), %ecx         # *stack_delta = %edx
    movl %edx, (%ecx)
    movl 28(%ebp), %ecx         # a FLOAT64 comes back on the x87 stack in st(0): pop it into *float_result
    testl %ecx, %ecx
    jz 3f
    fstpl (%ecx)
3:  leal -12(%ebp), %esp        # back to the three saved registers, wherever the callee left %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
_gauge_trampoline_recover:      # the fault handler resumes here with %ebp restored and %esp at -12(%ebp)
    cld                         # the callee may have faulted with the direction flag set
    fninit                      # and with values left on the x87 stack
    xorl %eax, %eax
    jmp 3b
)");

namespace gauge_host {

namespace {

checked_call_stats stats;
std::string pending_check;
std::string pending_detail;

const char* fault_name(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned access";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    default: return nullptr;
    }
}

LONG CALLBACK on_fault(EXCEPTION_POINTERS* info)
{
    call_frame* call = innermost_call;
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (call == nullptr || call->thread != GetCurrentThreadId() || fault_name(record->ExceptionCode) == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    call->faulted = true;
    call->fault_code = record->ExceptionCode;
    call->fault_address = word(record->ExceptionAddress);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        call->access[0] = record->ExceptionInformation[0];
        call->access[1] = record->ExceptionInformation[1];
    }
    CONTEXT* context = info->ContextRecord;
    context->Ebp = call->saved_ebp;
    context->Esp = call->saved_ebp - TRAMPOLINE_SAVED_REGISTERS;
    context->Eip = word(gauge_trampoline_recover);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// A stack overflow uses up the guard page below the stack; until it is back, the next one would end the process.
void restore_stack_guard()
{
    using reset_function = int(__cdecl*)();
    static const auto reset =
        reinterpret_cast<reset_function>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_resetstkoflw"));
    if (reset != nullptr)
        reset();
}

void install_fault_handler()
{
    static const bool installed = AddVectoredExceptionHandler(1, on_fault) != nullptr;
    (void)installed;
}

// Where an address lies: "probe.gau+0x1234", or the bare address outside every loaded image.
std::string place(std::uint32_t where)
{
    HMODULE image = nullptr;
    char path[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(where)), &image) &&
        GetModuleFileNameA(image, path, sizeof path) != 0) {
        std::string name = path;
        name = name.substr(name.find_last_of("\\/") + 1);
        return hex(where) + " (" + name + "+" + hex(where - word(image)) + ")";
    }
    return hex(where);
}

std::string fault_detail(const char* what, const call_frame& call)
{
    std::string detail = std::string(what) + " faulted: " + fault_name(call.fault_code);
    if (call.fault_code == EXCEPTION_ACCESS_VIOLATION) {
        const char* access = call.access[0] == 0 ? "reading" : call.access[0] == 1 ? "writing" : "executing";
        detail += std::string(" ") + access + " " + hex(static_cast<std::uint32_t>(call.access[1]));
    }
    return detail + " at " + place(call.fault_address);
}

std::uint32_t enter(const char* what, const void* function, std::initializer_list<std::uint32_t> arguments,
                    double* float_result)
{
    if (function == nullptr)
        throw host_failure("call", std::string(what) + ": NULL function");
    install_fault_handler();
    // Each call enters at the next of the four alignments a 4-byte promise allows: the pad makes the stack
    // pointer at the callee's first instruction (after the arguments and the return address) sit that many bytes
    // below a 16-byte boundary.
    const std::uint32_t entry_alignment = static_cast<std::uint32_t>(stats.calls % 4) * 4;
    const auto count = static_cast<std::uint32_t>(arguments.size());
    const std::uint32_t pad = (64u - entry_alignment - 4u * count - 4u) % 16u;
    ++stats.calls;
    std::int32_t delta = 0;
    call_frame call;
    call.outer = innermost_call;
    call.thread = GetCurrentThreadId();
    innermost_call = &call;
    const std::uint32_t result = gauge_trampoline(function, arguments.begin(), count, pad, &delta, float_result, &call);
    innermost_call = call.outer;
    if (call.faulted) {
        if (call.fault_code == EXCEPTION_STACK_OVERFLOW)
            restore_stack_guard();
        drop_pending_failure();
        throw host_failure("fault", fault_detail(what, call));
    }
    if (delta != 0) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "%s left the stack pointer %d bytes off (%u bytes of arguments)", what,
                      static_cast<int>(-delta), 4u * count);
        drop_pending_failure();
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
    drop_pending_failure();
    throw failure;
}

void drop_pending_failure()
{
    pending_check.clear();
    pending_detail.clear();
}

host_failure::host_failure(const std::string& check_name, const std::string& detail)
    : std::runtime_error(check_name + ": " + detail), check(check_name)
{
}

}  // namespace gauge_host
