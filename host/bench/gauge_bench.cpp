// gauge_bench: what each instrument costs the panel. For every module the median cost of a whole frame next to
// the host's floor (the same number of checked calls made into the trivial probe module), the module's size with
// and without its resources, its load and install times and the time to render it.
//
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.h"
#include "element_kinds.h"
#include "gauge_host.h"
#include "host_internal.h"
#include "panel_bench.h"
#include "render.h"

using namespace gauge_host;

namespace {

// Each instrument with inputs that keep every element shown and every readout formatting.
struct bench_case {
    // Serves both as the key looked up in INPUTS and as the module's file name without .gau.
    std::string name;
    // Token and value pairs, set after the simulator's variables are cleared, so one case does not
    // inherit another's values.
    std::vector<std::pair<std::uint32_t, double>> inputs;
};

// The inputs of the instruments that need some; the instruments themselves come from instruments.txt.
const bench_case INPUTS[] = {
    {"wheelstatus", {{0x14C, 16383.0}, {0x14D, 8000.0}, {0x14E, 0.0}}},
    {"compasscard",
     {{0x356, 45.0}, {0x51, 10.0}, {0x2C, 1.0}, {0x31, 1.0}, {0x6A, 0.0}, {0x6B, 120.0}, {0x305, 1.0}, {0x355, 1.0},
      {0x28, 30.0}, {0x29, -40.0}},
    },
    {"rangereadout", {{0x305, 1.0}, {0x1F, 123.45}, {0x20, 140.0}, {0x176, 12.0}, {0x23, 47.9}, {0x24, -1.0}}},
    {"tankvalve", {}},
};

// Every registered instrument (GAUGE_INSTRUMENTS, "a,b,c"), with its inputs.
std::vector<bench_case> registered_cases()
{
    // A name without a row in INPUTS keeps an empty input list and is still measured.
    std::vector<bench_case> cases;
    const std::string_view names = GAUGE_INSTRUMENTS;
    for (std::size_t start = 0; start < names.size();) {
        // After the last comma find returns npos, which min cuts to the length of the list. For
        // "a,b" the first pass has end 1 and start 2, the second end 3 and start 4, which ends the
        // loop.
        const std::size_t end = std::min(names.find(',', start), names.size());
        const std::string name(names.substr(start, end - start));
        start = end + 1;
        bench_case c{name, {}};
        for (const bench_case& known : INPUTS)
            if (name == known.name)
                c = known;
        cases.push_back(c);
    }
    return cases;
}

// Must stay below INPUTS: objects in one source file are initialised in order of definition, and
// this one reads INPUTS while it is built. Its order also fixes the order of the rows in main,
// which pairs the two by index.
const std::vector<bench_case> CASES = registered_cases();

// Targets. A module's frame against its floor; the frame against what it cannot do without, its floor and its own
// callbacks, which leaves the host's element update; the DME's callbacks against the probe's; the HSI's render.
constexpr double MAX_FRAME_RATIO = 1.5;
constexpr double MAX_UPDATE_RATIO = 1.5;
constexpr double MAX_DME_CALLBACK_RATIO = 2.0;
constexpr double HSI_RENDER_LIMIT_MS = 0.5;
// Frames timed together as one sample, so that a sample is long against the counter's tick;
// results are divided by it again.
constexpr int FRAMES_PER_SAMPLE = 10;
// An odd count gives the median a true middle value, here the one at index 20 of 41.
constexpr int LOAD_SAMPLES = 41;
constexpr int RENDER_SAMPLES = 201;
// Run untimed before a module is measured, so that first-use costs stay out of its samples.
constexpr int WARM_UP_FRAMES = 200;

double counter_frequency()
{
    // The frequency is fixed while the system runs, so seconds() asks for it once and keeps it.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
}

std::int64_t counter()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Takes its own copy because nth_element reorders it. Needs at least one value. An even count
// gives the upper of the two middle values: 1, 2, 3, 4 gives index 2, which is 3.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double seconds(const std::function<void()>& work)
{
    // Set before the start is read, so the first call does not time the frequency query.
    static const double frequency = counter_frequency();
    const std::int64_t start = counter();
    work();
    return static_cast<double>(counter() - start) / frequency;
}

// Median of `samples` timings of `work`, in seconds; `between` runs untimed after each.
double median_seconds(int samples, const std::function<void()>& work, const std::function<void()>& between = {})
{
    std::vector<double> timings;
    timings.reserve(samples);
    for (int i = 0; i < samples; ++i) {
        timings.push_back(seconds(work));
        if (between)
            between();
    }
    return median(std::move(timings));
}

// The counter is a running total, so the difference belongs to this work alone. The work is really
// carried out: counting a frame also advances the gauge by one.
std::uint64_t calls_made(const std::function<void()>& work)
{
    const std::uint64_t before = call_stats().calls;
    work();
    return call_stats().calls - before;
}

// Bytes of the loaded image's .rsrc section as the file stores it.
std::uint32_t resource_section_size(const module& m)
{
    // A module handle is the address the image is mapped at, so its headers can be read in place.
    const auto* base = static_cast<const std::byte*>(m.handle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // e_lfanew is the offset of the NT headers from the image base. The 32-bit structure is named
    // outright, so the layout does not depend on how the bench itself is built.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    // Six bytes take in the NUL after the five letters, so a longer name that begins with .rsrc
    // does not match.
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
        if (std::memcmp(section->Name, ".rsrc", 6) == 0)
            return section->SizeOfRawData;
    // An image without the section counts as having no resources, and both its sizes come out
    // equal.
    return 0;
}

struct sizes {
    std::uintmax_t file = 0;
    std::uintmax_t without_resources = 0;
};

sizes module_sizes(const module& m)
{
    const std::uintmax_t file = std::filesystem::file_size(std::filesystem::path(gauge_host::windows_path(m.path())));
    return {file, file - resource_section_size(m)};
}

// The host making `calls` checked calls into the trivial module: whole probe frames, then single service calls
// that the probe ignores.
void floor_frame(instance& probe, std::uint64_t probe_frame_calls, std::uint64_t calls)
{
    // With 7 calls a probe frame and 24 wanted, this runs 3 frames for 21 calls and leaves 3 for
    // the loop below. probe_frame_calls must not be zero.
    for (std::uint64_t i = 0; i < calls / probe_frame_calls; ++i)
        probe.frame();
    // Relies on one service call being one checked call; main counts the result and throws if the
    // total differs.
    for (std::uint64_t i = 0; i < calls % probe_frame_calls; ++i)
        probe.service(PANEL_SERVICE_POST_UPDATE);
}

struct times {
    double load_ms = 0.0;
    double install_ms = 0.0;
    double render_ms = 0.0;
};

// Load: the module's constructor (LoadLibrary, the host's checks, ModuleInit). Install: its first instance, whose
// install decodes the bitmaps. Render: the instance as its first frame left it.
times load_install_render(const std::string& path)
{
    std::vector<double> loads;
    std::vector<double> installs;
    // Both objects die at the end of each pass, the instance before its module because locals go
    // in reverse order. The next pass then starts with a new load, and neither teardown is timed.
    for (int i = 0; i < LOAD_SAMPLES; ++i) {
        std::unique_ptr<module> loaded;
        // The pointer is declared outside the lambda so that the module outlives the timed span;
        // the instance below is kept the same way.
        loads.push_back(seconds([&] { loaded = std::make_unique<module>(path); }));
        std::unique_ptr<instance> first;
        installs.push_back(seconds([&] { first = std::make_unique<instance>(*loaded); }));
    }
    times t;
    t.load_ms = 1e3 * median(loads);
    t.install_ms = 1e3 * median(installs);
    module m(path);
    instance gauge(m);
    // Run once, outside the timings: the renders that follow all draw this same state into one
    // surface.
    gauge.frame();
    picture surface;
    t.render_ms = 1e3 * median_seconds(RENDER_SAMPLES, [&] { render_into(surface, gauge); });
    return t;
}

// The element callbacks of an instance, each with its record: called straight through the checked trampoline,
// they cost what the module's own code costs, without the host's work around an element update.
struct direct_call {
    // The function lies in a loaded module and the record belongs to one of its elements, so a
    // list of these must not be used after the module is unloaded.
    const void* function;
    std::uint32_t record;
};

std::vector<direct_call> element_callbacks(const instance& gauge)
{
    // A kind lists where its records hold callbacks, and a zero there means none is set. A kind
    // with three slots therefore adds between zero and three calls for each element.
    std::vector<direct_call> found;
    for (const element& e : gauge.elements())
        for (const element_callback_slot& slot : e.kind->callbacks)
            if (const std::uint32_t function = peek<std::uint32_t>(e.record, slot.offset); function != 0)
                found.push_back({address(function), word(e.record)});
    return found;
}

// Seconds for one round of every callback, from the median of batches of rounds.
double callback_round(const std::vector<direct_call>& callbacks, int samples)
{
    // One round may be too short to time alone, so a sample holds 100 and the median is divided by
    // 100. The values the callbacks return are dropped.
    constexpr int ROUNDS = 100;
    return median_seconds(samples, [&] {
               for (int i = 0; i < ROUNDS; ++i)
                   for (const direct_call& c : callbacks)
                       checked_call_float("element callback", c.function, {c.record});
           }) /
           ROUNDS;
}

std::string processor_name()
{
    // This text remains as the name when the registry value is not found.
    char name[256] = "unknown processor";
    DWORD size = sizeof name;
    RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                 RRF_RT_REG_SZ, nullptr, name, &size);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return std::string(name) + ", " + std::to_string(system.dwNumberOfProcessors) + " logical processors";
}

struct options {
    // The default gives 2000 samples of 10 frames.
    int frames = 20000;
    std::string modules = GAUGE_DIST_DIR;
    std::string probe = GAUGE_PROBE_MODULE;
};

const char* USAGE =
    "usage: gauge_bench [--frames N] [--modules DIR] [--probe FILE]\n"
    "Measures each instrument's frame next to the host's floor, its element callbacks, its size, load, install\n"
    "and render times, and prints each target with whether it is met.\n"
    "  --frames N     frames measured a module, 10 to 10000000 (default 20000)\n"
    "  --modules DIR  where the instruments' .gau files are (default: the build's dist/)\n"
    "  --probe FILE   the trivial module the floor is measured with\n";

constexpr int MAX_FRAMES = 10000000;

// A usage error's message, or nothing when the arguments are good.
std::optional<std::string> parse(const std::vector<std::string>& args, options& o)
{
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& flag = args[i];
            // The lower bound of one sample's frames keeps the sample count in main at one or
            // more, which median needs.
            if (flag == "--frames")
                o.frames = whole_or_throw(operand(args, i, "a value"), FRAMES_PER_SAMPLE, MAX_FRAMES, "frame count");
            else if (flag == "--modules")
                o.modules = operand(args, i, "a value");
            else if (flag == "--probe")
                o.probe = operand(args, i, "a value");
            else
                throw argument_error("unknown argument " + in_quotes(flag));
        }
    } catch (const input_error& error) {
        // Options read before the faulty one are already stored in o; main leaves without using
        // them.
        return error.what();
    }
    return std::nullopt;
}

// One module's figures, frame costs in microseconds.
struct row {
    std::string name;
    // Checked calls made in one frame, the number the floor has to match.
    std::uint64_t calls = 0;
    double frame_us = 0.0;
    // Stays zero in the probe's row, which is printed with a dash here.
    double floor_us = 0.0;
    std::size_t callbacks = 0;
    // Time for one round of all the module's callbacks together, not for one callback.
    double callbacks_us = 0.0;
    sizes size;
    times time;
};

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void print_rows(const std::vector<row>& rows, const row& probe)
{
    // Brings the comparison down to one callback, so that modules with different numbers of them
    // can be compared. The probe must have at least one.
    const double probe_per_callback = probe.callbacks_us / static_cast<double>(probe.callbacks);
    // The column widths are repeated in the two row formats below, so all three have to change
    // together.
    std::printf("%-14s %6s %9s %9s %6s %7s   %9s %12s %8s %7s   %7s %7s\n", "frame", "calls", "frame us", "floor us",
                "ratio", "target", "callbacks", "callbacks us", "vs probe", "target", "update", "target");
    for (const row& r : rows) {
        const double ratio = r.frame_us / r.floor_us;
        // If the probe takes 0.1 us a callback, a module with 5 callbacks taking 1.5 us gives 1.5
        // / 0.5 = 3.
        const double vs_probe = r.callbacks_us / (probe_per_callback * static_cast<double>(r.callbacks));
        // A frame of 12 us with a floor of 6 and callbacks of 2 has a ratio of 2.0, which misses
        // its target, but an update of 12 / 8 = 1.5, which meets its own because the limit is
        // included.
        const double update = r.frame_us / (r.floor_us + r.callbacks_us);
        const bool dme = r.name == "rangereadout";
        std::printf("%-14s %6llu %9.2f %9.2f %6.2f %7s   %9zu %12.3f %8.2f %7s   %7.2f %7s\n", r.name.c_str(),
                    static_cast<unsigned long long>(r.calls), r.frame_us, r.floor_us, ratio,
                    verdict(ratio <= MAX_FRAME_RATIO), r.callbacks, r.callbacks_us, vs_probe,
                    dme ? verdict(vs_probe <= MAX_DME_CALLBACK_RATIO) : "-", update, verdict(update <= MAX_UPDATE_RATIO));
    }
    // The probe is what the others are measured against, so its ratios are dashes and its callback
    // figure is 1.00 by definition.
    std::printf("%-14s %6llu %9.2f %9s %6s %7s   %9zu %12.3f %8s %7s   %7s %7s\n\n", probe.name.c_str(),
                static_cast<unsigned long long>(probe.calls), probe.frame_us, "-", "-", "-", probe.callbacks,
                probe.callbacks_us, "1.00", "-", "-", "-");
    std::printf("%-14s %10s %10s %8s %10s %10s %7s\n", "module", "file B", "no rsrc B", "load ms", "install ms",
                "render ms", "target");
    for (const row& r : rows) {
        // This target is strict, unlike the ratios above: a render of exactly the limit counts as
        // missed.
        const bool hsi = r.name == "compasscard";
        std::printf("%-14s %10ju %10ju %8.3f %10.3f %10.3f %7s\n", r.name.c_str(), r.size.file,
                    r.size.without_resources, r.time.load_ms, r.time.install_ms, r.time.render_ms,
                    hsi ? verdict(r.time.render_ms < HSI_RENDER_LIMIT_MS) : "-");
    }
    std::printf("%-14s %10ju %10ju %8.3f %10.3f %10.3f %7s\n", probe.name.c_str(), probe.size.file,
                probe.size.without_resources, probe.time.load_ms, probe.time.install_ms, probe.time.render_ms, "-");
}

}  // namespace

// Goes over the cases twice, first for load, install and render times, then for frames against the
// floor, and prints once all are measured. Bad arguments return EXIT_USAGE and an exception
// returns 1. A missed target is only printed, and the result is still 0.
int main()
{
    gauge_host::end_uncaught_faults_quietly("gauge_bench");
    const std::vector<std::string> argv = gauge_host::program_arguments();
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (asks_for_help(args)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    options o;
    if (const auto problem = parse(args, o)) {
        std::fprintf(stderr, "gauge_bench: %s (see gauge_bench --help)\n", problem->c_str());
        return EXIT_USAGE;
    }
    // Whole samples only: 12345 frames become 1234 samples, and the report states the 12340 really
    // run.
    const int samples = o.frames / FRAMES_PER_SAMPLE;
    try {
        // Declared first in this block and so destroyed last, after the probe and its module.
        simulator sim;
        // Load and install times first, while nothing holds the modules loaded.
        row probe_row;
        probe_row.name = "probe_trivial";
        probe_row.time = load_install_render(o.probe);
        std::vector<row> rows;
        for (const bench_case& c : CASES) {
            // The inputs go in before the module is loaded, so the frame that load_install_render
            // draws already sees them.
            sim.clear_variables();
            for (const auto& [token, value] : c.inputs)
                sim.set_variable(token, value);
            // The reference is good until the next emplace_back, which may move the rows.
            row& r = rows.emplace_back();
            r.name = c.name;
            r.time = load_install_render(o.modules + "/" + c.name + ".gau");
        }

        // Kept for the rest of the run, since each module's floor is played on this one instance.
        module probe_module(o.probe);
        instance probe(probe_module);
        for (int i = 0; i < WARM_UP_FRAMES; ++i)
            probe.frame();
        // Has to be known before any floor is run: floor_frame divides by it.
        probe_row.calls = calls_made([&] { probe.frame(); });
        // The logs are emptied between samples, outside the timed span, so that they do not grow
        // with the number of frames.
        probe_row.frame_us = 1e6 * median_seconds(samples, [&] {
                                 for (int i = 0; i < FRAMES_PER_SAMPLE; ++i)
                                     probe.frame();
                             }, [&] { sim.clear_logs(); }) / FRAMES_PER_SAMPLE;
        const auto probe_callbacks = element_callbacks(probe);
        probe_row.callbacks = probe_callbacks.size();
        probe_row.callbacks_us = 1e6 * callback_round(probe_callbacks, samples);
        probe_row.size = module_sizes(probe_module);
        sim.clear_logs();

        // The first pass added one row a case in order, so rows[k] and CASES[k] belong to the same
        // instrument.
        for (std::size_t k = 0; k < rows.size(); ++k) {
            row& r = rows[k];
            // Set again because the first pass left the last case's inputs in place.
            sim.clear_variables();
            for (const auto& [token, value] : CASES[k].inputs)
                sim.set_variable(token, value);
            module m(o.modules + "/" + r.name + ".gau");
            instance gauge(m);
            for (int i = 0; i < WARM_UP_FRAMES; ++i)
                gauge.frame();
            sim.clear_logs();
            // Counted after the warm-up, so that calls made only in the first frames do not raise
            // the floor.
            r.calls = calls_made([&] { gauge.frame(); });
            const std::uint64_t floor_calls = calls_made([&] { floor_frame(probe, probe_row.calls, r.calls); });
            // The ratio means something only when both sides make the same number of calls, so a
            // difference ends the run instead of giving a misleading figure.
            if (floor_calls != r.calls)
                throw std::runtime_error("the floor made " + std::to_string(floor_calls) + " calls, not " +
                                         std::to_string(r.calls));
            // Samples of the module and of its floor alternate, so that a machine whose speed drifts moves both.
            std::vector<double> frames;
            std::vector<double> floors;
            for (int sample = 0; sample < samples; ++sample) {
                frames.push_back(seconds([&] {
                    for (int i = 0; i < FRAMES_PER_SAMPLE; ++i)
                        gauge.frame();
                }));
                floors.push_back(seconds([&] {
                    for (int i = 0; i < FRAMES_PER_SAMPLE; ++i)
                        floor_frame(probe, probe_row.calls, r.calls);
                }));
                // Done after both halves of the pair, so neither timing includes it.
                sim.clear_logs();
            }
            // Each side gets its own median, and print_rows divides the two; the samples are not
            // compared pair by pair.
            r.frame_us = 1e6 * median(frames) / FRAMES_PER_SAMPLE;
            r.floor_us = 1e6 * median(floors) / FRAMES_PER_SAMPLE;
            // Taken while the gauge and its module are alive, as the callbacks are called directly
            // in the next step.
            const auto callbacks = element_callbacks(gauge);
            r.callbacks = callbacks.size();
            r.callbacks_us = 1e6 * callback_round(callbacks, samples);
            // Needs the module still loaded, because the section table is read from the mapped
            // image.
            r.size = module_sizes(m);
            sim.clear_logs();
        }

        std::printf("machine: %s\n", processor_name().c_str());
        std::printf("%d frames a module, median of %d samples of %d frames. floor: the trivial module making as many "
                    "checked calls (its whole frames, then single service calls); callbacks: the module's element "
                    "callbacks called straight, without the host's element update\n\n",
                    samples * FRAMES_PER_SAMPLE, samples, FRAMES_PER_SAMPLE);
        print_rows(rows, probe_row);
        std::printf("\ntargets: every module's frame at most %.1f times its floor (ratio); the frame at most %.1f times "
                    "its floor and callbacks together (update: what the host's element update adds); rangereadout's "
                    "callbacks at most %.1f times the probe's a callback (vs probe); compasscard rendered in under "
                    "%.1f ms\n",
                    MAX_FRAME_RATIO, MAX_UPDATE_RATIO, MAX_DME_CALLBACK_RATIO, HSI_RENDER_LIMIT_MS);
        // Comes after the loop, when the measured gauges are gone and only the probe is still held
        // here. If it throws, the tables are already printed and the program returns 1.
        print_panel_bench(o.modules + "/panels/demo/panel.cfg", o.modules, samples);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "gauge_bench: %s\n", failure.what());
        return 1;
    }
}
