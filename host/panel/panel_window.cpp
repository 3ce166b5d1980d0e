// One window of a panel run on the host: its modules, one instance per gauge line, frames, clicks, answers to the
// key events the gauges send, and the window drawn with each gauge in its box.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <span>

#include "bands.h"
#include "element_kinds.h"
#include "panel_picture.h"
#include "raster.h"
#include "panel_runtime.h"
#include "variable_source.h"

namespace gauge_host {

namespace {

// What the log says of a key event while the window does not answer them.
constexpr const char* NOT_ANSWERED = "not answered: logged only, as gauge_host scenario does";

// "tankvalve!tankvalve", as the gauge line names the gauge.
std::string gauge_title(const gauge_line& line)
{
    // A file name without a dot is kept whole: rfind then gives npos, which substr takes as up to
    // the end.
    return line.file.substr(0, line.file.rfind('.')) + "!" + line.gauge;
}

// What a failed gauge's last picture keeps of its brightness, drawn grey.
constexpr double FAILED_GREY = 0.55;

// Gives the form in which file and gauge names are compared and modules_ is keyed, so gauge lines
// that differ just in case share one module.
std::string lower(std::string_view text)
{
    std::string out(text);
    // tolower is undefined for negative values, and a plain char above 127 may be negative, hence
    // the step through unsigned char.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Six significant digits at most, enough for the log: 0.5 gives "0.5", 1234567 gives
// "1.23457e+06".
std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The root element's bitmap gives a gauge its own size.
std::pair<int, int> own_size(const module& m)
{
    // A missing root or bitmap gives 0 x 0, which create_instances later turns into a failure of
    // the module's gauges.
    const std::byte* root = m.root();
    if (root == nullptr)
        return {0, 0};
    const bitmap* b = m.find_bitmap(peek<std::uint32_t>(root, layout::element_header::RESOURCE_ID));
    return b == nullptr ? std::pair{0, 0} : std::pair{b->width, b->height};
}

// Scales red, green and blue and leaves alpha as it is. The factor has to lie between 0 and 1,
// since a larger product might not fit the byte.
void dim(picture& p, double factor)
{
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            p.rgba[i + c] = static_cast<std::uint8_t>(std::lround(p.rgba[i + c] * factor));
}

// The three weights add up to 1, so white (255) comes out as 255 * 0.55 = 140 and pure red as 42.
// Alpha comes along with the copy, so the gauge keeps its outline.
picture greyed(const picture& p)
{
    picture out = p;
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
        const double level = (0.3 * p.rgba[i] + 0.59 * p.rgba[i + 1] + 0.11 * p.rgba[i + 2]) * FAILED_GREY;
        for (int c = 0; c < 3; ++c)
            out.rgba[i + c] = static_cast<std::uint8_t>(std::lround(level));
    }
    return out;
}

}  // namespace

// One record per distinct file. After load_module either loaded or failure is set; after
// unload_module loaded is null until load_module puts a new record in its place.
struct panel_window::loaded_module {
    std::string file;  // as the gauge lines name it
    std::string path;
    std::unique_ptr<module> loaded;
    std::string failure;  // why it could not be loaded, empty when it is
};

// What the window keeps of each gauge's drawing from frame to frame.
struct panel_window::drawn_gauge {
    picture own;         // the gauge at its own size, as the renderer leaves it
    bool drawn = false;  // own holds a picture
    // Working buffers of fitted(), kept here so that a frame of the same size can reuse their
    // storage.
    std::vector<std::uint8_t> premultiplied;
    std::vector<std::uint8_t> boxed;
    // Made for one pair of sizes, and rebuilt when the picture or its box changes size.
    std::unique_ptr<scaler> fit;
};

// Prefers the build folder and falls back to the folder the program lies in. The error_code
// overload makes a failed lookup count as "not a directory" instead of throwing.
std::string default_gauges_folder()
{
    constexpr const char* BUILD_FOLDER = "dist";
    std::error_code ignored;
    if (std::filesystem::is_directory(host_file_path(BUILD_FOLDER), ignored))
        return BUILD_FOLDER;
    const std::string program = program_path();
    return program.empty() ? BUILD_FOLDER : program.substr(0, program.find_last_of("\\/"));
}

// The order matters: gauge lines are gathered first, then files checked, modules loaded, names
// checked, instances created, and windows sized last. Mistakes in the configuration throw, while a
// module that fails to load or start just marks its gauges failed, so the rest of the panel still
// runs.
panel_window::panel_window(const panel_config& config, int window_number, const panel_setup& setup)
    : folder_(config.folder), setup_(setup),
      simulator_(setup.runs_on != nullptr ? *setup.runs_on : simulator::current()), sources_(setup.sources)
{
    // The window asked for goes in first, so its gauges also come first in gauges_; the other
    // windows follow in the order of the configuration.
    faces_.push_back({.config = config.window(window_number), .background = {}, .scaled = {}});
    if (setup_.every_window)
        for (const window_config& other : config.windows)
            if (other.number != window_number)
                faces_.push_back({.config = other, .background = {}, .scaled = {}});
    if (setup_.answers != nullptr)
        host_variables_ = setup_.answers->host_variables;
    for (const window_face& f : faces_)
        for (const gauge_line& line : f.config.gauges)
            gauges_.push_back(panel_gauge{.line = line, .window = f.config.number, .failure = {}});
    // Checked for the whole panel before the first module is loaded, so a missing file is reported
    // without having run module code.
    for (const panel_gauge& g : gauges_) {
        const std::string path = setup_.gauges_folder + "/" + g.line.file;
        if (!file_exists(path))
            throw input_error(g.line.at, "no module file '" + g.line.file + "' in the gauges folder '" +
                                                 setup_.gauges_folder + "'");
    }
    // These run parallel to gauges_: index i means the same gauge line in each, so gauges_ must
    // not change size or order from here on.
    instances_.resize(gauges_.size());
    drawn_.resize(gauges_.size());
    discovering_.assign(gauges_.size(), false);

    for (const panel_gauge& g : gauges_) {
        if (modules_.count(lower(g.line.file)) == 0)
            load_module(g.line.file);
    }
    // A gauge name the module does not hold is a mistake in the configuration, not in the module.
    for (const panel_gauge& g : gauges_) {
        // A module that did not load has no name to compare; create_instances fails its gauges
        // with the reason load_module kept.
        const loaded_module& m = *modules_.at(lower(g.line.file));
        if (m.loaded && lower(m.loaded->gauge_name()) != lower(g.line.gauge))
            throw input_error(g.line.at, g.line.file + " holds the gauge '" + m.loaded->gauge_name() +
                                                   "', not '" + g.line.gauge + "'");
    }
    for (const std::string& file : module_files())
        create_instances(file);

    // Must follow create_instances, because a window without a height of its own is measured from
    // the gauge boxes set there.
    for (window_face& f : faces_)
        size_face(f);
}

// The height comes from the configuration, else from the background's aspect, else from the lowest
// edge of the window's gauges.
void panel_window::size_face(window_face& f)
{
    const window_config& c = f.config;
    if (!c.background.empty()) {
        const std::string path = folder_ + "/" + c.background;
        try {
            f.background = read_bmp(path);
        } catch (const std::runtime_error& error) {
            // An unreadable background is no reason to stop: f.background stays empty, and
            // draw_window starts from transparent pixels instead.
            warnings_.push_back(c.background_at.text() + ": background '" + c.background + "' cannot be read (" +
                                (file_exists(path) ? error.what() : "no such file") + "); the window is drawn without it");
        }
    }
    f.width = c.width;
    if (c.height) {
        f.height = *c.height;
    } else if (f.background) {
        // Keeps the background's aspect: a window 800 wide with a 1600 x 900 bitmap becomes 450
        // high. The lower bound of 1 guards the division by face.height in draw_window.
        f.height = std::max(1, static_cast<int>(std::lround(static_cast<double>(f.width) * f.background->height /
                                                            f.background->width)));
    } else {
        for (const panel_gauge& g : gauges_)
            if (g.window == c.number)
                f.height = std::max(f.height, g.line.y + g.height);
        f.height = std::clamp(f.height, 1, PANEL_MAX_SIZE);
    }
    // A gauge partly outside its window is drawn cut; one wholly outside is never seen, which is a slip.
    for (const panel_gauge& g : gauges_)
        if (g.window == c.number && g.width > 0 && g.height > 0 &&
            (g.line.x >= f.width || g.line.y >= f.height || g.line.x + g.width <= 0 || g.line.y + g.height <= 0))
            warnings_.push_back(g.line.at.text() + ": " + g.line.key + " " + gauge_title(g.line) + " at " +
                                std::to_string(g.line.x) + ", " + std::to_string(g.line.y) + " (" +
                                std::to_string(g.width) + " x " + std::to_string(g.height) +
                                ") lies wholly outside the window (" + std::to_string(f.width) + " x " +
                                std::to_string(f.height) + "): it is never seen");
}

// For callers that can do without the window: nullptr when its number is not run. face_of throws
// in the same case.
const panel_window::window_face* panel_window::face(int number) const
{
    for (const window_face& f : faces_)
        if (f.config.number == number)
            return &f;
    return nullptr;
}

panel_window::window_face& panel_window::face_of(int number)
{
    for (window_face& f : faces_)
        if (f.config.number == number)
            return f;
    throw std::invalid_argument("panel_window: window " + std::to_string(number) + " is not run");
}

panel_window::~panel_window()
{
    // The list of failures is dropped here; a caller who wants it calls unload() beforehand, after
    // which this call finds no module left to unload.
    unload();
}

// Takes the whole panel down and returns the failures that arose while doing so. Gauges that had
// failed earlier are left out, which is why their state is noted before the first reset.
std::vector<std::string> panel_window::unload()
{
    std::vector<bool> failed_before;
    for (const panel_gauge& g : gauges_)
        failed_before.push_back(g.failed);
    // Instances go before their modules, the last line first.
    for (auto it = instances_.rbegin(); it != instances_.rend(); ++it)
        it->reset();
    // Also clears the gauge pointers of these modules, which the resets above left pointing at
    // destroyed instances.
    for (const auto& [key, m] : modules_)
        unload_module(m->file);
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < gauges_.size(); ++i)
        if (gauges_[i].failed && !failed_before[i])
            failures.push_back(gauges_[i].line.at.text() + ": " + gauges_[i].failure);
    return failures;
}

bool panel_window::any_failed() const
{
    return std::any_of(gauges_.begin(), gauges_.end(), [](const panel_gauge& g) { return g.failed; });
}

// A host_failure is kept as text rather than thrown, for create_instances to pass on to the
// gauges. An existing record under the same key is replaced, so the old module's instances must be
// gone by then, as reload sees to.
void panel_window::load_module(const std::string& file)
{
    auto m = std::make_unique<loaded_module>();
    m->file = file;
    m->path = setup_.gauges_folder + "/" + file;
    try {
        m->loaded = std::make_unique<module>(m->path);
    } catch (const host_failure& failure) {
        m->failure = failure.what();
    }
    modules_[lower(file)] = std::move(m);
}

// Returns the reason when unloading failed, and an empty string when it went through or there was
// nothing loaded.
std::string panel_window::unload_module(const std::string& file)
{
    const auto found = modules_.find(lower(file));
    if (found == modules_.end() || !found->second->loaded)
        return {};
    // Instances refer to the module they were made from, so they end first, the last line before
    // the earlier ones. Testing before decrementing lets the unsigned index run down to 0 without
    // wrapping.
    for (std::size_t i = instances_.size(); i-- > 0;)
        if (lower(gauges_[i].line.file) == found->first) {
            instances_[i].reset();
            gauges_[i].gauge = nullptr;
        }
    std::string failure;
    try {
        // Unloaded by an explicit call so that a failure can be caught and reported before the
        // object itself is destroyed.
        found->second->loaded->unload();
    } catch (const host_failure& fault) {
        failure = fault.what();
        fail_module(file, failure);
    }
    found->second->loaded.reset();
    // collect() credits whatever is in the logs to one gauge, so entries left over from unloading
    // would be taken for those of the next gauge called.
    simulator_.clear_logs();
    return failure;
}

// Runs in two passes over the lines of one file: the first sets the boxes and clears old failures,
// the second starts the instances. With the boxes set first, a gauge whose module fails still has
// a place where its last picture can be shown grey.
void panel_window::create_instances(const std::string& file)
{
    loaded_module& m = *modules_.at(lower(file));
    std::pair<int, int> own{0, 0};
    if (m.loaded)
        own = own_size(*m.loaded);
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        panel_gauge& g = gauges_[i];
        if (lower(g.line.file) != lower(file))
            continue;
        // When a reload gives no size, the earlier one stays, and with it the box.
        if (own.first > 0) {
            g.own_width = own.first;
            g.own_height = own.second;
        }
        // The box: a size the line leaves open follows the gauge's own, keeping its aspect.
        const double aspect = g.own_width > 0 ? static_cast<double>(g.own_height) / g.own_width : 1.0;
        // With a gauge of 200 x 100 the aspect is 0.5: a line giving width 300 gets height 150,
        // and one giving height 50 gets width 100. A gauge of unknown size counts as square, or
        // gets an empty box when the line gives neither side.
        if (g.line.width && g.line.height) {
            g.width = *g.line.width;
            g.height = *g.line.height;
        } else if (g.line.width) {
            g.width = *g.line.width;
            g.height = std::max(1, static_cast<int>(std::lround(g.width * aspect)));
        } else if (g.line.height) {
            g.height = *g.line.height;
            g.width = std::max(1, static_cast<int>(std::lround(g.height / aspect)));
        } else {
            g.width = g.own_width;
            g.height = g.own_height;
        }
        // Each side is capped by itself, so a very long box may lose its aspect here.
        g.width = std::min(g.width, PANEL_MAX_SIZE);
        g.height = std::min(g.height, PANEL_MAX_SIZE);
        g.failed = false;
        g.failure.clear();
    }
    if (!m.loaded) {
        fail_module(file, m.failure);
        return;
    }
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        panel_gauge& g = gauges_[i];
        if (lower(g.line.file) != lower(file))
            continue;
        // At first loading the constructor has already checked this. After a reload the file may
        // hold another gauge, which then fails its lines instead of throwing.
        if (lower(m.loaded->gauge_name()) != lower(g.line.gauge)) {
            fail_module(file, "the module holds the gauge '" + m.loaded->gauge_name() + "', not '" + g.line.gauge + "'");
            return;
        }
        try {
            instances_[i] = std::make_unique<instance>(*m.loaded, simulator_);
            g.gauge = instances_[i].get();
        } catch (const host_failure& failure) {
            // What the gauge logged before it failed is taken first, so it stays credited to this
            // line. Then the whole file fails, including instances made earlier in this loop.
            collect(i);
            fail_module(file, failure.what());
            return;
        }
        // Notes the variables named in the element records, which can be read without running a
        // frame. Elements without a known kind and tokens of 0 are passed over.
        for (const element& e : instances_[i]->elements())
            if (e.kind != nullptr)
                for (std::size_t offset : e.kind->variables)
                    if (const auto token = peek<std::uint32_t>(e.record, offset + layout::module_var::ID); token != 0)
                        note_token(token, i, token_use::source::element_variable);
        // Makes frame() log the service calls of this instance's first frame; a reload sets it
        // again, as new code may look up other variables.
        discovering_[i] = true;
        collect(i);
    }
    // Tests the size this load gave, not g.own_width, which may still hold the size from before a
    // reload.
    if (own.first <= 0)
        fail_module(file, "render: the root element has no bitmap to give the gauge its size");
}

// Lines of one file share its module, so a fault in one of them fails them all. A gauge already
// failed keeps its first reason.
void panel_window::fail_module(const std::string& file, const std::string& why)
{
    for (panel_gauge& g : gauges_) {
        if (lower(g.line.file) != lower(file) || g.failed)
            continue;
        g.failed = true;
        g.failure = g.line.key + " " + gauge_title(g.line) + ": " + why;
        g.gauge = nullptr;
    }
    // A failed gauge is not called again, not even to be killed. An instance the host stopped after a fault
    // ends without a call; any other is let go without its kill.
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        if (lower(gauges_[i].line.file) != lower(file) || !instances_[i])
            continue;
        // reset runs the destructor, while release merely gives up ownership, so the memory of an
        // instance let go this way stays allocated.
        if (instances_[i]->stopped())
            instances_[i].reset();
        else
            static_cast<void>(instances_[i].release());
    }
}

// Keeps one entry for each combination of token, gauge and way of use, in the order first seen.
// Two gauges using the same token give two entries.
void panel_window::note_token(std::uint32_t token, std::size_t gauge, token_use::source how)
{
    const token_use use{token, gauge, how};
    if (std::find(tokens_.begin(), tokens_.end(), use) == tokens_.end())
        tokens_.push_back(use);
}

// Moves the simulator's logs into the window's own lists and empties them. The logs do not say
// which gauge wrote them, so this has to run after each call into a gauge and before the next one.
void panel_window::collect(std::size_t gauge)
{
    for (const service_call& call : simulator_.service_calls())
        if (call.service == "lookup_var")
            note_token(call.token, gauge, token_use::source::module_variable);
    // Events are answered here, after the gauge's call has returned, so the gauge meets the
    // changed values in a later call. Gauges further on in the same frame can already see them.
    for (const key_event& event : simulator_.key_events())
        events_.push_back({gauge, event, answering_ ? answer(event) : NOT_ANSWERED});
    simulator_.clear_logs();
}

// Changes the variable an event is meant for and returns the text for the log. Sources are asked
// in order and the first to return a text ends the search; after them comes the table of answers.
std::string panel_window::answer(const key_event& event)
{
    // An event a source maps goes to that source alone.
    for (variable_source* source : sources_)
        if (const std::optional<std::string> taken = source->key_event(event))
            return *taken;
    const key_answer* a = setup_.answers != nullptr ? setup_.answers->find(event.id) : nullptr;
    if (a == nullptr)
        return "no answer: logged only";
    // Follows the same rule as set(): a target without a name is a simulator variable found by its
    // token, otherwise a host variable.
    const auto current = [&]() -> double {
        if (a->target.name.empty())
            return simulator_.variable(a->target.token);
        return host_variable(a->target.name);
    };
    const double before = current();
    // With a current value of 4 and an amount of 1, add gives 5, and any other kind gives 1.
    // Wrapping applies to add alone; an amount that is set goes in as it stands.
    double after = a->amount;
    if (a->action == key_answer::kind::add) {
        after = before + a->amount;
        if (a->wrap)
            after = wrapped(after, a->wrap->first, a->wrap->second);
    }
    set(a->target, after);
    // Shows the value worked out above, not one read back after the set.
    std::string text = a->target.text() + " " + number_text(before) + " -> " + number_text(after);
    if (!a->note.empty())
        text += " (" + a->note + ")";
    return text;
}

// An unknown name throws rather than reading as 0, so a misspelt one is noticed.
double panel_window::host_variable(const std::string& name) const
{
    for (const auto& [n, value] : host_variables_)
        if (n == name)
            return value;
    throw input_error("no host variable '" + name + "'");
}

// Changes existing host variables but does not add new ones: an unknown name throws.
void panel_window::set(const sim_variable& target, double value)
{
    if (target.name.empty()) {
        simulator_.set_variable(target.token, value);
        return;
    }
    for (auto& [n, v] : host_variables_)
        if (n == target.name) {
            v = value;
            return;
        }
    throw input_error("no host variable '" + target.name + "'");
}

// Hands over the events gathered since the last call and leaves the list empty. They pile up until
// someone takes them.
std::vector<panel_event> panel_window::take_events()
{
    std::vector<panel_event> out;
    out.swap(events_);
    return out;
}

// Runs one frame of each live gauge in the panel's order, over all the windows run. The test for
// failure sits inside the loop because a fault can also fail later lines of the same file.
void panel_window::frame()
{
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        panel_gauge& g = gauges_[i];
        if (g.failed || g.gauge == nullptr)
            continue;
        // The variables a gauge looks up are seen in the service calls of its first frame.
        if (discovering_[i])
            simulator_.log_service_calls(true);
        try {
            g.gauge->frame();
        } catch (const host_failure& failure) {
            fail_module(g.line.file, failure.what());
        }
        // Also done after a fault, so the events a gauge sent before it failed are not lost or
        // credited to the next gauge.
        collect(i);
        if (discovering_[i]) {
            discovering_[i] = false;
            simulator_.log_service_calls(false);
        }
    }
}

panel_click panel_window::locate(double x, double y) const
{
    return locate_in(config().number, x, y);
}

// Takes a point in window units and returns the gauge there with the point in the gauge's own
// pixels, or an empty result. The search runs backwards because later gauges are drawn over
// earlier ones. A failed gauge is found as well.
panel_click panel_window::locate_in(int window, double x, double y) const
{
    for (std::size_t i = gauges_.size(); i-- > 0;) {
        const panel_gauge& g = gauges_[i];
        if (g.window != window || g.width <= 0 || g.height <= 0 || g.own_width <= 0)
            continue;
        const double dx = x - g.line.x;
        const double dy = y - g.line.y;
        // The left and top edges belong to the box, the right and bottom ones do not, so a point
        // on the border of two adjoining boxes hits one of them.
        if (dx < 0 || dy < 0 || dx >= g.width || dy >= g.height)
            continue;
        panel_click at;
        at.gauge = i;
        // A gauge 200 wide in a box 100 wide turns dx 30.5 into 61. The upper bound keeps a point
        // close to the right edge inside the gauge, should the division round up.
        at.x = std::min(g.own_width - 1, static_cast<int>(std::floor(dx * g.own_width / g.width)));
        at.y = std::min(g.own_height - 1, static_cast<int>(std::floor(dy * g.own_height / g.height)));
        return at;
    }
    return {};
}

panel_click panel_window::click(double x, double y, std::uint32_t flags)
{
    return click_in(config().number, x, y, flags);
}

// The result tells where the click fell even when the gauge has failed; callbacks is then left as
// it was made, and likewise when the gauge fails during this click.
panel_click panel_window::click_in(int window, double x, double y, std::uint32_t flags)
{
    panel_click at = locate_in(window, x, y);
    if (!at.gauge)
        return at;
    panel_gauge& g = gauges_[*at.gauge];
    if (g.failed || g.gauge == nullptr)
        return at;
    try {
        at.callbacks = g.gauge->click(at.x, at.y, flags);
    } catch (const host_failure& failure) {
        fail_module(g.line.file, failure.what());
    }
    collect(*at.gauge);
    return at;
}

picture panel_window::draw(int scale, bool night)
{
    picture out;
    draw_into(out, scale, night);
    return out;
}

// Scale is a whole multiple of the window's own size. Passing the same picture again lets its
// storage be reused from frame to frame.
void panel_window::draw_into(picture& out, int scale, bool night)
{
    if (scale < 1)
        throw std::invalid_argument("panel_window::draw: scale below 1");
    draw_at_size(out, width() * scale, height() * scale, night);
}

// The gauge's picture for a box of width x height pixels: drawn at that size when the box is larger than the gauge,
// else at its own size for the box to make smaller; a failed gauge's last picture, greyed. nullptr when it has none.
const picture* panel_window::gauge_picture(std::size_t index, int width, int height, bool night, picture& grey)
{
    panel_gauge& g = gauges_[index];
    drawn_gauge& d = drawn_[index];
    if (!g.failed && g.gauge != nullptr) {
        try {
            const render_options options{.night = night, .scale = 1, .include = {}, .string_face = {}};
            // Both sides must be at least the gauge's and one of them greater. A box of 300 x 80
            // for a gauge of 200 x 100 does not qualify, so the gauge is drawn at 200 x 100 and
            // fitted afterwards.
            const bool larger = width >= g.own_width && height >= g.own_height &&
                                (width > g.own_width || height > g.own_height);
            if (larger)
                render_at_size(d.own, *g.gauge, width, height, options);
            else
                render_into(d.own, *g.gauge, options);
            d.drawn = true;
            // Points into drawn_, so it holds until this gauge is next drawn.
            return &d.own;
        } catch (const host_failure& failure) {
            fail_module(g.line.file, failure.what());
        }
    }
    // A failed gauge is no longer drawn: its picture stays as the last frame left it, shown grey.
    if (!d.drawn)
        return nullptr;
    // The grey copy lives in the caller's picture, which must outlast the returned pointer; d.own
    // keeps its colours.
    grey = greyed(d.own);
    return &grey;
}

// The gauge's picture made to fit its box, premultiplied, in d.boxed; nullptr when it already is the box's size.
const std::vector<std::uint8_t>* panel_window::fitted(drawn_gauge& d, const picture& shown, int width, int height)
{
    // The caller has to tell the two results apart: shown carries straight alpha, d.boxed
    // premultiplied.
    if (shown.width == width && shown.height == height)
        return nullptr;
    // Scaling mixes neighbouring pixels, and without premultiplying the hidden colour of
    // transparent ones would bleed into the gauge's edges.
    premultiply_into(d.premultiplied, shown);
    if (!d.fit || !d.fit->fits(shown.width, shown.height, width, height))
        d.fit = std::make_unique<scaler>(shown.width, shown.height, width, height);
    d.fit->run(d.premultiplied.data(), d.boxed);
    return &d.boxed;
}

// The face must have a background. The reference points into face.scaled and holds until the next
// call for that face, which may drop or move entries.
const picture& panel_window::background_at(window_face& face, int width, int height, bool night)
{
    // Scaled (and dimmed) once for each size and lighting, the few drawn lately kept.
    for (window_face::scaled_background& b : face.scaled)
        if (b.picture.width == width && b.picture.height == height && b.night == night) {
            b.used = ++background_uses_;
            return b.picture;
        }
    // Makes room by dropping the entry used longest ago: with use numbers 4, 7 and 5, the one with
    // 4 goes.
    if (face.scaled.size() >= BACKGROUNDS_KEPT)
        face.scaled.erase(std::min_element(face.scaled.begin(), face.scaled.end(),
                                        [](const auto& a, const auto& b) { return a.used < b.used; }));
    // Starts from the background as read, not from a scaled copy, so changes of size do not add up
    // their losses; dimming touches just the new copy.
    picture scaled = resample(*face.background, width, height);
    if (night)
        dim(scaled, NIGHT_DIMMING);
    face.scaled.push_back({std::move(scaled), night, ++background_uses_});
    return face.scaled.back().picture;
}

void panel_window::draw_at_size(picture& out, int width, int height, bool night)
{
    draw_window(config().number, out, width, height, night);
}

// Works in two stages. Gauges are rendered one after another first, as that calls into them and
// may fail a module; the bands then merely read the finished pictures and write their own rows.
void panel_window::draw_window(int window, picture& out, int width, int height, bool night)
{
    window_face& face = face_of(window);
    if (width < 1 || height < 1 || width > RENDER_MAX_SIZE || height > RENDER_MAX_SIZE)
        throw std::invalid_argument("panel_window::draw: a picture of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels");
    out.width = width;
    out.height = height;
    // Old contents may survive the resize; each row is overwritten below before gauges are
    // composed on it.
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    const picture* background = face.background ? &background_at(face, width, height, night) : nullptr;
    // Each gauge's picture for its box, drawn first; then the window's rows, band by band, the background's
    // copied and the gauges' composed over them in the panel's order.
    struct placed_gauge {
        const picture* shown;
        const std::vector<std::uint8_t>* boxed;
        int left;
        int top;
        int width;
        int height;
    };
    std::vector<placed_gauge> placed;
    // Given its full size at once, because placed keeps pointers to its elements and growth would
    // move them.
    std::vector<picture> greys(gauges_.size());
    // Window units to picture pixels; a box's edges go to the nearest pixel edges.
    const double scale_x = static_cast<double>(width) / face.width;
    const double scale_y = static_cast<double>(height) / face.height;
    // Rounds to the nearest edge, halves downwards. Width is taken between two rounded edges, so
    // adjoining boxes stay adjoining: at scale 1.5, units 0 to 5 and 5 to 10 become 0 to 7 and 7
    // to 15, without gap or overlap.
    auto edge = [](int unit, double scale) { return static_cast<int>(std::ceil(unit * scale - 0.5)); };
    for (std::size_t i = 0; i < gauges_.size(); ++i) {
        const panel_gauge& g = gauges_[i];
        if (g.window != window || g.width <= 0 || g.height <= 0)
            continue;
        const int left = edge(g.line.x, scale_x);
        const int top = edge(g.line.y, scale_y);
        const int box_width = edge(g.line.x + g.width, scale_x) - left;
        const int box_height = edge(g.line.y + g.height, scale_y) - top;
        // A small box can round to nothing in a reduced picture, and its gauge is then not
        // rendered at all.
        if (box_width <= 0 || box_height <= 0)
            continue;
        const picture* shown = gauge_picture(i, box_width, box_height, night, greys[i]);
        if (shown == nullptr || shown->width <= 0)
            continue;
        placed.push_back({shown, fitted(drawn_[i], *shown, box_width, box_height), left, top, box_width, box_height});
    }
    const std::size_t row_bytes = static_cast<std::size_t>(out.width) * 4;
    // At the window's own size the picture is drawn on this thread alone: it is small, and the frame's own.
    const bool larger = out.width > face.width || out.height > face.height;
    const std::size_t pixels = larger ? static_cast<std::size_t>(out.width) * out.height : 0;
    in_bands(0, out.height, pixels, [&](int first, int end) {
        const auto rows = out.rgba.begin() + first * row_bytes;
        if (background != nullptr)
            std::copy(background->rgba.begin() + first * row_bytes, background->rgba.begin() + end * row_bytes, rows);
        else
            std::fill(rows, out.rgba.begin() + end * row_bytes, 0);
        for (const placed_gauge& p : placed) {
            // The part of the box inside the window and the band.
            const int from_x = std::max(0, -p.left);
            // Columns are counted from the box's left edge: a box 100 wide at -20 in a picture 50
            // wide shows columns 20 up to, but not including, 70.
            const int to_x = std::min(p.width, out.width - p.left);
            if (from_x >= to_x)
                continue;
            // Rows are counted from the box's top: for a band of rows 100 to 150 and a box 40 high
            // at 120, y runs from 0 up to 30, and the next band takes the other ten.
            const int y_end = std::min({p.height, end - p.top, out.height - p.top});
            for (int y = std::max(first - p.top, 0); y < y_end; ++y) {
                std::uint8_t* below = &out.rgba[(static_cast<std::size_t>(p.top + y) * out.width + p.left + from_x) * 4];
                const std::size_t from = (static_cast<std::size_t>(y) * p.width + from_x) * 4;
                const auto count = static_cast<std::size_t>(to_x - from_x);
                // The unscaled picture has straight alpha and the fitted one is premultiplied, so
                // each needs its own way of composing.
                if (p.boxed == nullptr)
                    compose_straight_over(below, &p.shown->rgba[from], count);
                else
                    compose_over(below, &(*p.boxed)[from], count);
            }
        }
        // Composing over transparent pixels leaves premultiplied colours, which are turned back so
        // that the picture has straight alpha like those of the gauges.
        if (background == nullptr)
            unpremultiply(out, first, end);
    });
}

// Draws one gauge alone at the size asked for, without the background and whatever its box in the
// window. A gauge with no picture yet gives a fully transparent one.
void panel_window::draw_gauge(std::size_t index, picture& out, int width, int height, bool night)
{
    if (index >= gauges_.size() || width < 1 || height < 1 || width > RENDER_MAX_SIZE || height > RENDER_MAX_SIZE)
        throw std::invalid_argument("panel_window::draw_gauge: no such gauge or a picture of that size");
    picture grey;
    const picture* shown = gauge_picture(index, width, height, night, grey);
    out.width = width;
    out.height = height;
    if (shown == nullptr) {
        out.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
        return;
    }
    const std::vector<std::uint8_t>* boxed = fitted(drawn_[index], *shown, width, height);
    if (boxed == nullptr) {
        // Copied, because shown belongs to the window's drawing state or to the local grey
        // picture.
        out.rgba = shown->rgba;
        return;
    }
    out.rgba = *boxed;
    unpremultiply(out);
}

// Lists each file once, whatever its case, in the order and spelling of the first line that names
// it.
std::vector<std::string> panel_window::module_files() const
{
    std::vector<std::string> files;
    for (const panel_gauge& g : gauges_)
        if (std::find_if(files.begin(), files.end(), [&](const std::string& f) { return lower(f) == lower(g.line.file); }) ==
            files.end())
            files.push_back(g.line.file);
    return files;
}

// Puts a fresh copy of the module in place of the old one and returns true when none of its gauges
// failed. An unload failure is passed back but does not stop the loading. Gauge boxes are worked
// out again, while the window's own size stays.
bool panel_window::reload(const std::string& file, std::string* unload_failure)
{
    const auto found = modules_.find(lower(file));
    if (found == modules_.end())
        throw input_error("the window has no module file '" + file + "'");
    // A copy, since load_module replaces the record that holds the name.
    const std::string name = found->second->file;
    const std::string failure = unload_module(name);
    if (unload_failure != nullptr)
        *unload_failure = failure;
    // Tokens noted for the old code go, as the new code may use others; create_instances and the
    // first frame note them afresh.
    for (std::size_t i = 0; i < gauges_.size(); ++i)
        if (lower(gauges_[i].line.file) == lower(name))
            std::erase_if(tokens_, [i](const token_use& use) { return use.gauge == i; });
    load_module(name);
    create_instances(name);
    return std::none_of(gauges_.begin(), gauges_.end(),
                        [&](const panel_gauge& g) { return lower(g.line.file) == lower(name) && g.failed; });
}

}  // namespace gauge_host

namespace gauge_host {

// Lets the sources act in their order. frame() does not call this, so it is up to the caller to
// run it first.
void panel_window::run_sources(double seconds)
{
    for (variable_source* source : sources_)
        source->before_frame(*this, seconds);
}

// Returns the first field with that name, or nullptr. The pointer leads into fields and is good no
// longer than they are.
const source_value* find_field(const source_fields& fields, const std::string& name)
{
    for (const auto& [key, value] : fields)
        if (key == name)
            return &value;
    return nullptr;
}

}  // namespace gauge_host
