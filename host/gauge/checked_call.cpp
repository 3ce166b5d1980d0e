// The one way into a module: pushes the arguments at a chosen stack alignment, calls, and measures how far the
// callee moved the stack pointer. A callee with the host's calling convention removes exactly its arguments.
// A fault inside the callee (an access violation, a stack overflow, an illegal instruction) is caught by a
// vectored exception handler, which puts the stack back where the trampoline saved it and resumes at the
// trampoline's recovery point, so the call returns to the host as a failure instead of ending the process.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "gauge_host.h"
#include "host_internal.h"

namespace {

// What the fault handler saw of one fault.
struct fault_record {
    bool faulted = false;
    DWORD code = 0;
    std::uint32_t address = 0;
    ULONG_PTR access[2] = {0, 0};  // access violations: read (0), write (1) or execute (8); the address touched
    bool access_known = false;     // an access violation that says them (one a module raises itself may not)
    // The image the address lay in, when asked at the fault (fixed buffers: the heap may be in any state then).
    std::uint32_t image_base = 0;
    wchar_t image_path[MAX_PATH] = L"";
};

// One call in progress, innermost first. The trampoline writes its frame pointer here; the fault handler reads it.
struct call_frame {
    std::uint32_t saved_ebp = 0;  // +0, written by the trampoline: offsets below are the assembly's
    call_frame* outer = nullptr;
    DWORD thread = 0;
    fault_record fault;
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

// A watch on the loader's calls into a module, innermost only (loads do not nest in the host).
struct watch_state {
    DWORD thread = 0;
    fault_record fault;
};

namespace {

checked_call_stats stats;
std::string pending_check;
std::string pending_detail;

struct fault_name_row {
    DWORD code;
    const char* name;
};
constexpr fault_name_row FAULT_NAMES[] = {
    {EXCEPTION_ACCESS_VIOLATION,       "access violation"},
    {EXCEPTION_STACK_OVERFLOW,         "stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION,    "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION,       "privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO,     "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW,           "integer overflow"},
    {EXCEPTION_DATATYPE_MISALIGNMENT,  "misaligned access"},
    {EXCEPTION_IN_PAGE_ERROR,          "in-page error"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED,  "array bounds exceeded"},
    {EXCEPTION_BREAKPOINT,             "breakpoint"},
    {EXCEPTION_SINGLE_STEP,            "single step"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO,     "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION,  "invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW,           "floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW,          "floating-point underflow"},
    {EXCEPTION_FLT_INEXACT_RESULT,     "inexact floating-point result"},
    {EXCEPTION_FLT_DENORMAL_OPERAND,   "denormal floating-point operand"},
    {EXCEPTION_FLT_STACK_CHECK,        "floating-point stack check"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "non-continuable exception"},
};

// A warning or an error by its severity bits; informational exceptions (a debug string, a thread's name) pass.
bool is_fault(DWORD code)
{
    return (code & 0x80000000u) != 0;
}

std::string fault_name(DWORD code)
{
    for (const fault_name_row& row : FAULT_NAMES)
        if (row.code == code)
            return row.name;
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

void record_fault(const EXCEPTION_RECORD* record, fault_record& out, bool name_the_place)
{
    out.faulted = true;
    out.code = record->ExceptionCode;
    out.address = word(record->ExceptionAddress);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        out.access[0] = record->ExceptionInformation[0];
        out.access[1] = record->ExceptionInformation[1];
        out.access_known = true;
    }
    // The loader unloads a module whose start-up faulted before the host can ask where the address lay. With
    // the stack used up there is no room to ask. Asked about NULL, the system names the program itself.
    HMODULE image = nullptr;
    if (name_the_place && record->ExceptionCode != EXCEPTION_STACK_OVERFLOW && record->ExceptionAddress != nullptr &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(record->ExceptionAddress), &image) &&
        GetModuleFileNameW(image, out.image_path, MAX_PATH) != 0)
        out.image_base = word(image);
}

watch_state* active_watch = nullptr;

LONG CALLBACK on_fault(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (!is_fault(record->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    call_frame* call = innermost_call;
    if (call != nullptr && call->thread == GetCurrentThreadId()) {
        record_fault(record, call->fault, false);
        CONTEXT* context = info->ContextRecord;
        context->Ebp = call->saved_ebp;
        context->Esp = call->saved_ebp - TRAMPOLINE_SAVED_REGISTERS;
        context->Eip = word(gauge_trampoline_recover);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // The loader stops a fault in a DLL's entry point itself and fails the load; the watch only notes it.
    watch_state* watch = active_watch;
    if (watch != nullptr && watch->thread == GetCurrentThreadId() && !watch->fault.faulted)
        record_fault(record, watch->fault, true);
    return EXCEPTION_CONTINUE_SEARCH;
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

// Where an address lies: "0x6EA014BF (probe.gau+0x14BF) in probe.cpp:56 (probe_click)" (the source line when the
// module has a line map beside it), or the bare address outside every loaded image.
std::string place(const fault_record& fault)
{
    std::uint32_t base = fault.image_base;
    std::string path = utf8_text(fault.image_path);
    HMODULE image = nullptr;
    wchar_t now[MAX_PATH] = L"";
    if (base == 0 && fault.address != 0 &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(fault.address)), &image) &&
        GetModuleFileNameW(image, now, MAX_PATH) != 0) {
        base = word(image);
        path = utf8_text(now);
    }
    if (base == 0)
        return hex(fault.address);
    // An overflow trap reports the instruction after the one that trapped; the line is that one's.
    const std::uint32_t trapped = fault.address - base - (fault.code == EXCEPTION_INT_OVERFLOW ? 1 : 0);
    const std::string source = source_line(path, trapped);
    return hex(fault.address) + " (" + path.substr(path.find_last_of("\\/") + 1) + "+" + hex(fault.address - base) + ")" +
           (source.empty() ? "" : " in " + source);
}

// "access violation writing 0x10 at 0x6EA014BF (probe.gau+0x14BF)"
std::string fault_text(const fault_record& fault)
{
    std::string text = fault_name(fault.code);
    if (fault.access_known) {
        const char* access = fault.access[0] == 0 ? "reading" : fault.access[0] == 1 ? "writing" : "executing";
        text += std::string(" ") + access + " " + hex(static_cast<std::uint32_t>(fault.access[1]));
    }
    return text + " at " + place(fault);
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
    if (call.fault.faulted) {
        if (call.fault.code == EXCEPTION_STACK_OVERFLOW)
            restore_stack_guard();
        drop_pending_failure();
        throw host_failure("fault", std::string(what) + " faulted: " + fault_text(call.fault));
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

namespace {

const char* uncaught_program = "host";

LONG WINAPI on_uncaught_fault(EXCEPTION_POINTERS* info)
{
    fault_record fault;
    record_fault(info->ExceptionRecord, fault, true);
    std::fprintf(stderr, "%s: fault outside every checked call: %s\n", uncaught_program, fault_text(fault).c_str());
    std::fflush(stderr);
    ExitProcess(1);
}

}  // namespace

void end_uncaught_faults_quietly(const char* program)
{
    uncaught_program = program;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(on_uncaught_fault);
}

loader_watch::loader_watch() : state_(std::make_unique<watch_state>())
{
    install_fault_handler();
    state_->thread = GetCurrentThreadId();
    outer_ = active_watch;
    active_watch = state_.get();
}

loader_watch::~loader_watch()
{
    active_watch = outer_;
}

std::optional<std::string> loader_watch::fault() const
{
    if (!state_->fault.faulted)
        return std::nullopt;
    if (state_->fault.code == EXCEPTION_STACK_OVERFLOW)
        restore_stack_guard();
    return fault_text(state_->fault);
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
