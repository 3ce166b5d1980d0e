// The workbench's view of a panel: gauges of one window, each in its box, on the host's one simulator.
#include "panel_link.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace gauge_host::workbench {

namespace {

// Reads one window's section of a panel file, loads every gauge it lists, and passes frames,
// drawing and clicks on to the loaded instances. gauges_ and slots_ run in parallel: the same
// index gives a gauge's settings and its loaded module. reload() fills a slot and discover() reads
// the variables its elements use. After the gauges have run, collect_calls() moves the simulator's
// logs into the token lists and into events_, which take_events() empties. A host_failure while a
// gauge runs marks it through stop(), and it is passed over until reload() succeeds.
std::string trimmed(std::string text)
{
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII text.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Element kinds and the offsets of the MODULE_VARs inside their records.
std::vector<std::size_t> element_vars(std::uint32_t type)
{
    // A kind not listed gives no offsets, so discover() reads nothing from its record.
    switch (type) {
    case ELEMENT_TYPE_NEEDLE: return {60};
    case ELEMENT_TYPE_STRING: return {60, 88, 116};
    case ELEMENT_TYPE_SLIDER: return {60, 104};
    case ELEMENT_TYPE_ICON: return {60};
    case ELEMENT_TYPE_SPRITE: return {60, 100, 140};
    default: return {};
    }
}

// Modules are loaded from private copies, so that a build can write the file the panel names while the
// module runs (a loaded library's own file cannot be written) and a reload never reads a file being written.
std::string shadow_copy(const std::string& file, int serial)
{
    namespace fs = std::filesystem;
    // The process id in the directory name keeps two workbenches running at once out of each
    // other's copies.
    const fs::path dir = fs::temp_directory_path() / ("gauge_workbench_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    const fs::path copy = dir / (std::to_string(serial) + "_" + fs::path(host_file_path(file)).filename().string());
    std::ifstream in(host_file_path(file), std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Streaming a buffer that yields no characters sets the output's fail bit, so an empty or
    // unopened file ends here too. The exception is a host_failure because that is the type
    // reload() turns into a stopped gauge.
    if (!in || !out)
        throw host_failure("load", "cannot read " + file);
    return copy.string();
}

void remove_shadow(const std::string& copy)
{
    // The overload with an error code does not throw for a file that cannot be removed, which
    // matters because the destructor comes through here.
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
}

}  // namespace

std::optional<file_stamp> stamp_file(const std::string& file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(host_file_path(file).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    // Each high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32
    // is undefined. High 1 and low 5 give 4294967301.
    return file_stamp{(std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime,
                      (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
}

panel_link::panel_link(const std::string& panel_file, const std::string& gauges_dir, int window)
{
    // The variables the gauges read are found from their lookups; the log is emptied every frame.
    simulator::current().log_service_calls(true);
    std::ifstream in(host_file_path(panel_file));
    if (!in)
        throw std::runtime_error("no panel file '" + panel_file + "'");
    char section_name[16];
    // Two digits at least, so window 0 looks for "[window00]". The title's key is the same text
    // without its brackets, "window00".
    std::snprintf(section_name, sizeof section_name, "[window%02d]", window);
    std::string section;
    std::string line;
    while (std::getline(in, line)) {
        // The comment is cut off before trimming, so blanks in front of "//" go too. Without a
        // "//", find() gives npos and substr() keeps the whole line.
        line = trimmed(line.substr(0, line.find("//")));
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            section = lower(line);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = lower(trimmed(line.substr(0, equals)));
        const std::string value = trimmed(line.substr(equals + 1));
        if (section == "[window titles]" && key == lower(std::string(section_name + 1, 8)))
            title_ = value;
        if (section != section_name)
            continue;
        if (key == "size_mm") {
            // A number that sscanf cannot read leaves its member at 0; a height left so is worked
            // out after the gauges are loaded.
            std::sscanf(value.c_str(), "%d,%d", &width_, &height_);
        } else if (key.rfind("gauge", 0) == 0) {
            std::vector<std::string> fields;
            std::stringstream parts(value);
            for (std::string field; std::getline(parts, field, ',');)
                fields.push_back(trimmed(field));
            link_gauge g;
            // "Pack!Dial" gives the file Pack.gau and the name Dial. Without a '!', bang is npos
            // and bang + 1 wraps to 0, so the whole field serves as both file and name.
            const auto bang = fields[0].find('!');
            g.file = gauges_dir + "/" + fields[0].substr(0, bang) + ".gau";
            g.name = fields[0].substr(bang + 1);
            g.box.x = std::stoi(fields.at(1));
            g.box.y = std::stoi(fields.at(2));
            gauges_.push_back(g);
        }
    }
    slots_.resize(gauges_.size());
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        std::string failure;
        if (!reload(i, failure))
            throw std::runtime_error(gauges_[i].file + ": " + failure);
    }
    // Without a height in the file, the window reaches down to the lowest gauge edge: boxes at y 0
    // with height 200 and at y 150 with height 100 give 250. This has to follow the loading, which
    // sets the box heights.
    if (height_ == 0)
        for (const link_gauge& g : gauges_)
            height_ = std::max(height_, g.box.y + g.box.height);
}

panel_link::~panel_link()
{
    for (slot& s : slots_)
        unload(s);
    std::error_code ignored;
    // remove() takes only an empty directory, so this comes after the slots' copies are gone, and
    // a directory still holding files stays.
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                                ("gauge_workbench_" + std::to_string(GetCurrentProcessId())),
                            ignored);
}

void panel_link::unload(slot& s)
{
    // The instance was built on the module, so it goes first; the copy can be deleted only once
    // the module no longer holds it. An empty slot passes through unharmed.
    s.running.reset();
    s.loaded.reset();
    if (!s.copy.empty())
        remove_shadow(s.copy);
    s.copy.clear();
}

std::vector<link_area> panel_link::areas(std::size_t index) const
{
    std::vector<link_area> found;
    const slot& s = slots_.at(index);
    if (!s.loaded)
        return found;
    const link_box& box = gauges_[index].box;
    int parent_x = 0;
    int parent_y = 0;
    // Order matters in this list: a type 1 record sets the origin for the type 2 records after it,
    // until the next type 1. With the gauge at x 100, a parent at 10 and a child at 5, the area
    // starts at window x 115.
    for (std::byte* rect : s.loaded->mouse_rects()) {
        const auto type = peek<std::uint32_t>(rect, 0);
        if (type == 1) {
            parent_x = peek<std::int32_t>(rect, 4);
            parent_y = peek<std::int32_t>(rect, 8);
        }
        if (type != 2)
            continue;
        link_area a;
        a.box = {box.x + parent_x + peek<std::int32_t>(rect, 4), box.y + parent_y + peek<std::int32_t>(rect, 8),
                 peek<std::int32_t>(rect, 12), peek<std::int32_t>(rect, 16)};
        a.cursor = peek<std::int32_t>(rect, 20);
        a.flags = peek<std::uint32_t>(rect, 28);
        found.push_back(a);
    }
    return found;
}

void panel_link::stop(std::size_t index, const std::string& what, std::vector<link_failure>& failures)
{
    gauges_[index].failed = true;
    gauges_[index].failure = what;
    failures.push_back({static_cast<int>(index), what});
}

void panel_link::collect_calls()
{
    for (const key_event& e : simulator::current().key_events()) {
        int owner = -1;
        events_.push_back({owner, e.id, e.value, ""});
    }
    // A lookup belongs to the gauge whose module memory holds the 28 bytes at its first argument.
    // Tokens already known are passed over, so merge_tokens(), which raises changes_, runs only
    // for new ones.
    for (const service_call& call : simulator::current().service_calls()) {
        if (call.service != "lookup_var")
            continue;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slot& s = slots_[i];
            if (!s.loaded || !s.loaded->contains(address(call.argument0), 28) ||
                std::find(s.looked_up.begin(), s.looked_up.end(), call.token) != s.looked_up.end())
                continue;
            s.looked_up.push_back(call.token);
            merge_tokens(s);
        }
    }
    // Cleared last, once both logs are read, so that the next frame does not collect the same
    // entries again.
    simulator::current().clear_logs();
}

std::vector<link_failure> panel_link::frame()
{
    std::vector<link_failure> failures;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (gauges_[i].failed || !slots_[i].running)
            continue;
        try {
            slots_[i].running->frame();
        } catch (const host_failure& failure) {
            stop(i, failure.what(), failures);
        }
    }
    // Collected once after all gauges have run, including what a gauge logged before it failed.
    collect_calls();
    return failures;
}

void panel_link::draw(picture& out, bool night)
{
    out.width = width_;
    out.height = height_;
    // Zero bytes make the window transparent wherever no gauge paints. The cast comes first so
    // that the product is computed as size_t, not int.
    out.rgba.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        slot& s = slots_[i];
        if (s.running && !gauges_[i].failed) {
            try {
                render_options options;
                options.night = night;
                render_into(s.drawn, *s.running, options);
            } catch (const host_failure& failure) {
                std::vector<link_failure> ignored;
                stop(i, failure.what(), ignored);
            }
        }
        // A stopped gauge is still copied from what its slot's picture holds. Later gauges
        // overwrite earlier ones without blending, and pixels with alpha 0 leave what is beneath.
        // The loop bounds clip right and bottom, the test inside clips left and top.
        const link_box& box = gauges_[i].box;
        for (int y = 0; y < s.drawn.height && box.y + y < height_; ++y)
            for (int x = 0; x < s.drawn.width && box.x + x < width_; ++x) {
                const std::uint8_t* from = s.drawn.at(x, y);
                if (from[3] == 0 || box.x + x < 0 || box.y + y < 0)
                    continue;
                std::copy_n(from, 4, &out.rgba[(static_cast<std::size_t>(box.y + y) * width_ + box.x + x) * 4]);
            }
    }
}

int panel_link::click(int x, int y, std::uint32_t flags, std::vector<link_failure>& failures)
{
    int hit = -1;
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        if (!gauges_[i].box.contains(x, y))
            continue;
        // Set before the check for a stopped gauge, so a click on one still reports its index.
        // Where boxes overlap, each running gauge gets the click and the last one is returned.
        hit = static_cast<int>(i);
        if (gauges_[i].failed || !slots_[i].running)
            continue;
        try {
            slots_[i].running->click(x - gauges_[i].box.x, y - gauges_[i].box.y, flags);
        } catch (const host_failure& failure) {
            stop(i, failure.what(), failures);
        }
        // Read and cleared after each gauge, so that an overlapping gauge clicked next is not
        // credited with these events.
        for (const key_event& e : simulator::current().key_events())
            events_.push_back({hit, e.id, e.value, ""});
        simulator::current().clear_logs();
    }
    return hit;
}

std::vector<link_event> panel_link::take_events()
{
    return std::exchange(events_, {});
}

bool panel_link::reload(std::size_t index, std::string& failure)
{
    slot& s = slots_.at(index);
    link_gauge& g = gauges_.at(index);
    unload(s);
    try {
        // A new serial for each load gives every copy its own name, even when two gauges come from
        // the same module file.
        s.copy = shadow_copy(g.file, ++serial_);
        s.loaded = std::make_unique<module>(s.copy);
        s.running = std::make_unique<instance>(*s.loaded);
        // The panel file gives only the position; the size is that of the bitmap whose id stands
        // at offset 4 of the module's root.
        g.box.width = s.loaded->find_bitmap(peek<std::uint32_t>(s.loaded->root(), 4))->width;
        g.box.height = s.loaded->find_bitmap(peek<std::uint32_t>(s.loaded->root(), 4))->height;
        discover(index);
        g.failed = false;
        g.failure.clear();
        return true;
    } catch (const host_failure& f) {
        // Drops whatever was loaded before the check failed, so the slot is empty and running
        // stays null for frame(), draw() and click().
        unload(s);
        g.failed = true;
        g.failure = failure = f.what();
        return false;
    }
}

void panel_link::discover(std::size_t index)
{
    slot& s = slots_[index];
    // A new build may look up other variables, so the old list goes; collect_calls() fills it
    // again from the logged lookups.
    s.looked_up.clear();
    s.element_tokens.clear();
    for (const element& e : s.running->elements())
        for (std::size_t offset : element_vars(e.type)) {
            const auto token = peek<std::uint32_t>(e.record, offset);
            if (token != 0)
                s.element_tokens.push_back(token);
        }
    merge_tokens(s);
}

void panel_link::merge_tokens(slot& s)
{
    ++changes_;
    s.tokens.clear();
    // Lookups come first and each token keeps its first place: {7, 3} and {3, 9} merge to {7, 3,
    // 9}.
    for (const auto* list : {&s.looked_up, &s.element_tokens})
        for (std::uint32_t token : *list)
            if (std::find(s.tokens.begin(), s.tokens.end(), token) == s.tokens.end())
                s.tokens.push_back(token);
}

}  // namespace gauge_host::workbench
