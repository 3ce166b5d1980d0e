// The workbench's view of a panel: its windows in the host's panel runtime, run from private copies of their
// module files.
#include <windows.h>

#include "workbench_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string_view>

namespace gauge_host::workbench {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MAX_MODULE_BYTES = std::uint64_t{256} << 20;

// A copy that fails leaves no module file behind, which the load then names.
void copy_file(const std::string& from, const std::string& to)
{
    try {
        write_file_whole(to, read_whole_file(from, MAX_MODULE_BYTES));
    } catch (const std::runtime_error&) {
    }
}

constexpr std::wstring_view SHADOW_PREFIX = L"gauge_workbench_";  // then the process id and the panel's number

bool process_runs(DWORD id)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr)
        return false;
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
}

// The copies a workbench that ended without its clean-up (a crash, a kill) left in the temporary folder; those of
// workbenches still running stay.
void remove_stale_shadow_folders(const fs::path& temporary)
{
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator(temporary, failed)) {
        // gauge_workbench_PID_N
        const std::wstring name = entry.path().filename().wstring();
        const std::size_t digits = name.find_first_not_of(L"0123456789", SHADOW_PREFIX.size());
        if (!name.starts_with(SHADOW_PREFIX) || digits == SHADOW_PREFIX.size() ||
            (digits != std::wstring::npos && name[digits] != L'_'))
            continue;
        const auto id = static_cast<DWORD>(std::wcstoul(name.c_str() + SHADOW_PREFIX.size(), nullptr, 10));
        if (id != GetCurrentProcessId() && !process_runs(id))
            fs::remove_all(entry.path(), failed);
    }
}

std::string file_name_of(const std::string& path)
{
    return path.substr(path.find_last_of("/\\") + 1);
}

// A module with the line map beside it, which names a fault's source line (the build writes the map first).
void copy_module(const std::string& from, const std::string& to)
{
    copy_file(from, to);
    const std::string map = beside_module(from, ".lines.txt");
    if (file_exists(map))
        copy_file(map, beside_module(to, ".lines.txt"));
    else
        DeleteFileW(windows_path(beside_module(to, ".lines.txt")).c_str());
}

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

std::optional<file_stamp> stamp_file(const std::string& file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(windows_path(file).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return file_stamp{(std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime,
                      (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
}

// The modules run from copies in a folder of the server's own, so that a build may write the files the panel
// names at any time (a loaded library's own file cannot be written) and a half-written file is never loaded.
workbench_panel::workbench_panel(const std::string& panel_file, const std::string& gauges_dir, int window,
                       const std::optional<std::string>& answers_file)
    : config_(read_panel_config(panel_file)), gauges_dir_(gauges_dir)
{
    warnings_ = config_.warnings;
    answers_ = find_answers(answers_file, warnings_);
    remove_stale_shadow_folders(fs::temp_directory_path());
    // A folder of each panel's own: a panel read again runs beside the old one until it has loaded.
    static int panels = 0;
    const std::wstring folder =
        std::wstring(SHADOW_PREFIX) + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++panels);
    shadow_dir_ = utf8_text((fs::temp_directory_path() / folder).wstring());
    fs::create_directories(fs::path(windows_path(shadow_dir_)));
    config_.window(window);  // the window asked for, or the input error that names the panel's
    for (const window_config& shown : config_.windows)
        for (const gauge_line& line : shown.gauges)
            if (file_exists(gauges_dir_ + "/" + line.file))
                copy_module(gauges_dir_ + "/" + line.file, shadow_path(line.file));
    try {
        window_ = std::make_unique<panel_window>(
            config_, window,
            panel_setup{.gauges_folder = shadow_dir_, .answers = answers_ ? &*answers_ : nullptr, .every_window = true});
    } catch (const input_error& bad) {
        std::error_code ignored;
        fs::remove_all(fs::path(windows_path(shadow_dir_)), ignored);
        throw input_error(replaced(bad.what(), host_file_path(shadow_dir_), gauges_dir_));
    }
    warnings_.insert(warnings_.end(), window_->warnings().begin(), window_->warnings().end());
    for (const std::string& file : window_->module_files())
        files_.push_back(gauges_dir_ + "/" + file);
    refresh(nullptr);
    declare("", warnings_);
}

void workbench_panel::declare(const std::string& file, std::vector<std::string>& told)
{
    declarations_.resize(gauges_.size());
    std::vector<std::string> looked_at;
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        if (!file.empty() && gauges_[i].file != file)
            continue;
        try {
            declarations_[i] = read_declaration(gauges_[i].file);
        } catch (const input_error& bad) {
            declarations_[i] = {};
            told.push_back(bad.what());
        }
        // What the module lacks that fails only when shown is told as it loads, once a module: a note, since a gauge
        // may well never show it.
        const instance* running = window_->gauges()[i].gauge;
        if (running == nullptr || std::find(looked_at.begin(), looked_at.end(), gauges_[i].file) != looked_at.end())
            continue;
        looked_at.push_back(gauges_[i].file);
        for (const std::string& gap : icon_frames_without_bitmaps(running->owner()))
            notes_.push_back(gauges_[i].file + ": " + gap);
    }
}

workbench_panel::~workbench_panel()
{
    window_.reset();
    std::error_code ignored;
    fs::remove_all(fs::path(windows_path(shadow_dir_)), ignored);
}

std::string workbench_panel::shadow_path(const std::string& file) const
{
    return shadow_dir_ + "\\" + file;
}

std::string workbench_panel::title() const
{
    return window_->config().title;
}

// The gauges' states and tokens as the runtime has them now; new failures are reported.
void workbench_panel::refresh(std::vector<gauge_failure>* failures)
{
    const auto& runtime = window_->gauges();
    gauges_.resize(runtime.size());
    // The gauge's module variables in the order it looks them up, then its elements' own.
    std::vector<std::vector<std::uint32_t>> tokens(runtime.size());
    for (const auto how : {token_use::source::module_variable, token_use::source::element_variable})
        for (const token_use& use : window_->tokens())
            if (use.how == how && use.gauge < tokens.size() &&
                std::find(tokens[use.gauge].begin(), tokens[use.gauge].end(), use.token) == tokens[use.gauge].end())
                tokens[use.gauge].push_back(use.token);
    bool changed = tokens != tokens_;
    tokens_ = std::move(tokens);
    for (std::size_t i = 0; i < runtime.size(); ++i) {
        const panel_gauge& from = runtime[i];
        shown_gauge now{from.line.gauge,  gauges_dir_ + "/" + from.line.file, from.window,
                       {from.line.x, from.line.y, from.width, from.height},
                       from.own_width,   from.own_height,
                       from.failed,      from.failure};
        shown_gauge& was = gauges_[i];
        if (failures != nullptr && now.failed && !was.failed)
            failures->push_back({static_cast<int>(i), now.failure});
        changed = changed || now.failed != was.failed || now.box.width != was.box.width ||
                  now.box.height != was.box.height;
        was = std::move(now);
    }
    changes_ += changed;
}

std::vector<panel_click_area> workbench_panel::areas(std::size_t index) const
{
    std::vector<panel_click_area> found;
    const panel_gauge& g = window_->gauges().at(index);
    if (g.gauge == nullptr || g.own_width <= 0 || g.own_height <= 0)
        return found;
    // Gauge pixels to window pixels: the box scales the gauge's own size.
    const double sx = static_cast<double>(g.width) / g.own_width;
    const double sy = static_cast<double>(g.height) / g.own_height;
    for (const click_area& area : g.gauge->owner().click_areas()) {
        const int left = area.box.x;
        const int top = area.box.y;
        const int right = left + area.box.width;
        const int bottom = top + area.box.height;
        panel_click_area a;
        a.box.x = g.line.x + static_cast<int>(std::ceil(left * sx - 0.5));
        a.box.y = g.line.y + static_cast<int>(std::ceil(top * sy - 0.5));
        a.box.width = g.line.x + static_cast<int>(std::ceil(right * sx - 0.5)) - a.box.x;
        a.box.height = g.line.y + static_cast<int>(std::ceil(bottom * sy - 0.5)) - a.box.y;
        a.cursor = area.cursor;
        a.flags = area.flags;
        found.push_back(a);
    }
    return found;
}

bool workbench_panel::set_host_variable(const std::string& name, double value)
{
    const auto& declared = window_->host_variables();
    if (std::none_of(declared.begin(), declared.end(), [&](const auto& v) { return v.first == name; }))
        return false;
    sim_variable target;
    target.name = name;
    window_->set(target, value);
    return true;
}

std::vector<gauge_failure> workbench_panel::frame()
{
    std::vector<gauge_failure> failures;
    window_->frame();
    refresh(&failures);
    return failures;
}

void workbench_panel::draw(picture& out, bool night)
{
    window_->draw_into(out, 1, night);
}

window_click workbench_panel::click(int x, int y, std::uint32_t flags, std::vector<gauge_failure>& failures)
{
    // The centre of the picture pixel, in window units.
    return click_at(window_->config().number, x + 0.5, y + 0.5, flags, failures);
}

window_click workbench_panel::click_at(int window, double x, double y, std::uint32_t flags,
                                       std::vector<gauge_failure>& failures)
{
    const panel_click at = window_->click_in(window, x, y, flags);
    refresh(&failures);
    if (!at.gauge)
        return {};
    return {static_cast<int>(*at.gauge), at.x, at.y};
}

window_click workbench_panel::click_gauge(std::size_t index, int x, int y, std::uint32_t flags,
                                   std::vector<gauge_failure>& failures)
{
    const panel_gauge& g = window_->gauges().at(index);
    if (g.own_width <= 0 || g.own_height <= 0)
        return {};
    // The window point at the centre of the gauge pixel.
    const double wx = g.line.x + (x + 0.5) * g.width / g.own_width;
    const double wy = g.line.y + (y + 0.5) * g.height / g.own_height;
    const panel_click at = window_->click_in(g.window, wx, wy, flags);
    refresh(&failures);
    if (!at.gauge)
        return {};
    return {static_cast<int>(*at.gauge), at.x, at.y};
}

std::vector<panel_event> workbench_panel::take_events()
{
    return window_->take_events();
}

std::vector<std::string> workbench_panel::unload()
{
    return window_->unload();
}

bool workbench_panel::reload(const std::string& file, std::string& unload_failure, std::vector<std::string>& notes)
{
    const std::string name = file_name_of(file);
    // The loaded copy may be moved aside but not written; the new build takes its place, then the runtime
    // unloads the old module and loads the new one.
    const std::string loaded = shadow_path(name);
    const std::string aside = loaded + "." + std::to_string(++serial_) + ".old";
    MoveFileExW(windows_path(loaded).c_str(), windows_path(aside).c_str(), MOVEFILE_REPLACE_EXISTING);
    copy_module(file, loaded);
    const bool good = load_again(name, unload_failure);
    DeleteFileW(windows_path(aside).c_str());
    // The build may have changed what the gauge declares.
    declare(file, notes);
    return good;
}

bool workbench_panel::restart(std::size_t index, std::string& unload_failure)
{
    return load_again(file_name_of(gauges_.at(index).file), unload_failure);
}

bool workbench_panel::load_again(const std::string& name, std::string& unload_failure)
{
    const bool good = window_->reload(name, &unload_failure);
    refresh(nullptr);
    ++changes_;
    return good;
}

}  // namespace gauge_host::workbench
