// Display views' pictures: each subject drawn at its size, flattened onto black, and its messages made once.
#include "display.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "workbench_panel.h"

namespace gauge_host::workbench {

namespace {

// A whole number from a request's field, within limits.
std::optional<int> whole_field(const json& request, const char* field, int low, int high)
{
    if (!request.contains(field) || !request[field].is_number())
        return std::nullopt;
    const double value = request[field].get<double>();
    // The range is checked before the cast below, because converting a double that does not fit an
    // int is undefined. 800.0 is accepted and 800.5 refused.
    if (!std::isfinite(value) || value < low || value > high || value != std::floor(value))
        return std::nullopt;
    return static_cast<int>(value);
}

// The subject's own size: the window's in units, or the gauge's box in them.
std::pair<int, int> subject_units(const workbench_panel& panel, const display_subject& subject)
{
    // The face is dereferenced and the gauge indexed unchecked, so the subject must be in the
    // panel: callers rely on in_panel() or on the checks in subject_for().
    if (subject.gauge < 0) {
        const panel_window::window_face& face = *panel.face(subject.window);
        return {face.width, face.height};
    }
    const gauge_box& box = panel.gauge(static_cast<std::size_t>(subject.gauge)).box;
    return {box.width, box.height};
}

bool in_panel(const workbench_panel& panel, const display_subject& subject)
{
    // A subject holds only numbers, which may mean something else once the panel is read again. A
    // gauge index must therefore still exist and still belong to the subject's window. The test
    // for -1 comes first, as the cast would turn it into a huge index.
    if (panel.face(subject.window) == nullptr)
        return false;
    return subject.gauge < 0 || (static_cast<std::size_t>(subject.gauge) < panel.size() &&
                                 panel.gauge(static_cast<std::size_t>(subject.gauge)).window == subject.window);
}

std::string window_numbers(const workbench_panel& panel)
{
    std::string numbers;
    for (const panel_window::window_face& face : panel.faces())
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(face.config.number);
    return numbers;
}

// The picture is the view's picture: what shows through the subject (a gauge's transparent corners, a window
// without a background) is the page's black.
void onto_black(picture& p)
{
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        const unsigned a = p.rgba[i + 3];
        if (a == 255)
            continue;
        // Scales each colour by its alpha, with 127 added for rounding: 200 at alpha 128 gives
        // (25600 + 127) / 255 = 100, and alpha 0 gives 0. Alpha then becomes 255, so a second pass
        // changes nothing.
        for (int c = 0; c < 3; ++c)
            p.rgba[i + c] = static_cast<std::uint8_t>((p.rgba[i + c] * a + 127) / 255);
        p.rgba[i + 3] = 255;
    }
}

}  // namespace

std::variant<display_subject, std::string> display_pictures::subject_for(const json& request) const
{
    const workbench_panel& panel = bench_.panel();
    const auto width = whole_field(request, "width", 1, DISPLAY_MAX_SIZE);
    const auto height = whole_field(request, "height", 1, DISPLAY_MAX_SIZE);
    if (!width || !height)
        return "a view asks for \"width\" and \"height\": its room in device pixels, 1 to " +
               std::to_string(DISPLAY_MAX_SIZE) + " each";
    display_subject subject;
    // Without a "window" field the view shows the panel's main window.
    subject.window = panel.window().config().number;
    if (request.contains("window")) {
        // The request's number is the window's own number, not its place in the list. A value that
        // is no whole number gets the same answer as an unknown window, quoted as it was sent.
        const auto window = whole_field(request, "window", 0, WINDOW_MAX_NUMBER);
        if (!window || panel.face(*window) == nullptr)
            return "the panel has no window " + request["window"].dump() +
                   "; its windows are " + window_numbers(panel);
        subject.window = *window;
    }
    if (request.contains("gauge")) {
        if (!request["gauge"].is_string())
            return std::string("\"gauge\" is the name of a gauge of the panel");
        const std::string name = request["gauge"];
        std::string names;
        for (std::size_t i = 0; i < panel.size(); ++i) {
            if (panel.gauge(i).window != subject.window)
                continue;
            // If gauges in the window share a name, the first is taken. The loop runs on after a
            // match because names gathers the list for the refusal below.
            if (subject.gauge < 0 && panel.gauge(i).name == name)
                subject.gauge = static_cast<int>(i);
            names += (names.empty() ? "" : ", ") + panel.gauge(i).name;
        }
        if (subject.gauge < 0)
            return "no gauge '" + name + "' in window " + std::to_string(subject.window) + " of the panel; it has " +
                   (names.empty() ? "none" : names);
    }
    const auto [units_x, units_y] = subject_units(panel, subject);
    // Guards the divisions that follow here, and those by the same units in view_message().
    if (units_x <= 0 || units_y <= 0)
        return std::string("the gauge has no size to show");
    // The subject's proportions, as large as the room allows.
    const double scale = std::min(static_cast<double>(*width) / units_x, static_cast<double>(*height) / units_y);
    // A subject of 400 by 200 units in a room of 1000 by 300 gets the smaller scale, 1.5, and
    // becomes 600 by 300. The clamp matters for extreme shapes: 1000 by 1 in a room of 100 by 100
    // would round to a height of 0 and is kept at 1.
    subject.width = std::clamp(static_cast<int>(std::lround(units_x * scale)), 1, *width);
    subject.height = std::clamp(static_cast<int>(std::lround(units_y * scale)), 1, *height);
    return subject;
}

json display_pictures::view_message(const display_subject& subject) const
{
    const workbench_panel& panel = bench_.panel();
    json areas = json::array();
    const auto [units_x, units_y] = subject_units(panel, subject);
    // The two scales are taken from the rounded picture size, so they may differ slightly and the
    // areas still fit the picture exactly.
    const double sx = static_cast<double>(subject.width) / units_x;
    const double sy = static_cast<double>(subject.height) / units_y;
    for (std::size_t i = 0; i < panel.size(); ++i) {
        if (panel.gauge(i).window != subject.window || (subject.gauge >= 0 && static_cast<int>(i) != subject.gauge))
            continue;
        // A gauge view's areas are placed from its box's corner.
        const gauge_box origin = subject.gauge >= 0 ? panel.gauge(i).box : gauge_box{};
        for (const panel_click_area& a : panel.areas(i)) {
            // Near edges round down and far edges up, so an area covers every pixel it touches. At
            // scale 1.5, x 3 and width 5 run from 4.5 to 12, giving left 4 and width 8. The size
            // comes from the rounded edges, not from scaling the width.
            const int left = static_cast<int>(std::floor((a.box.x - origin.x) * sx));
            const int top = static_cast<int>(std::floor((a.box.y - origin.y) * sy));
            const int right = static_cast<int>(std::ceil((a.box.x + a.box.width - origin.x) * sx));
            const int bottom = static_cast<int>(std::ceil((a.box.y + a.box.height - origin.y) * sy));
            areas.push_back({{"box", {left, top, right - left, bottom - top}}, {"cursor", a.cursor}});
        }
    }
    const std::string title = subject.gauge >= 0 ? panel.gauge(static_cast<std::size_t>(subject.gauge)).name
                                                 : panel.face(subject.window)->config.title;
    return {{"type", "view"},
            {"title", title},
            {"width", subject.width},
            {"height", subject.height},
            {"gauge", subject.gauge >= 0 ? json(title) : json(nullptr)},
            {"window", subject.window},
            {"areas", areas}};
}

void display_pictures::watch(const display_subject& subject)
{
    drawn& d = subjects_[subject];
    // Only the first view of a subject draws it; later ones share the picture and its number. Each
    // watch needs its own unwatch, as views counts them.
    if (d.views++ == 0) {
        // Noted so that update() skips this subject until the page has a newer picture than the
        // one drawn here.
        d.page_picture = bench_.picture_number();
        draw(subject, d.shown);
        // Numbers of a drawn subject start at 1, so message_number, which starts at 0, cannot
        // match before a message is made.
        ++d.number;
    }
}

void display_pictures::unwatch(const display_subject& subject)
{
    const auto found = subjects_.find(subject);
    // The last view to leave erases the entry with its pictures and message, so references from
    // shown() and message() end here. An unknown subject is ignored.
    if (found != subjects_.end() && --found->second.views <= 0)
        subjects_.erase(found);
}

// The whole main window at the panel's own size is the developer's page's picture: drawn once a frame for both.
bool display_pictures::shows_page_picture(const display_subject& subject) const
{
    // Compared afresh at each call, because the page's picture may change size and a subject may
    // begin or cease to match it.
    const picture& page = bench_.current_picture();
    return subject.gauge < 0 && subject.window == bench_.panel().window().config().number &&
           page.width == subject.width && page.height == subject.height;
}

void display_pictures::draw(const display_subject& subject, picture& into) const
{
    workbench_panel& panel = bench_.panel();
    panel_window& window = panel.window();
    if (shows_page_picture(subject)) {
        // A copy is flattened, so the page's own picture keeps its transparency.
        into = bench_.current_picture();
        onto_black(into);
        return;
    }
    // A panel read again may have lost the view's window or gauge: the view shows black until it asks anew.
    if (!in_panel(panel, subject)) {
        into.width = subject.width;
        into.height = subject.height;
        // The fill is transparent black; onto_black() then makes it opaque. The size stays the
        // subject's, so the view gets a picture of the size it was told.
        into.rgba.assign(static_cast<std::size_t>(subject.width) * subject.height * 4, 0);
        onto_black(into);
        return;
    }
    if (subject.gauge < 0)
        window.draw_window(subject.window, into, subject.width, subject.height, bench_.night());
    else
        window.draw_gauge(static_cast<std::size_t>(subject.gauge), into, subject.width, subject.height, bench_.night());
    onto_black(into);
}

std::vector<std::pair<display_subject, picture_area>> display_pictures::update()
{
    std::vector<std::pair<display_subject, picture_area>> changed;
    for (auto& [subject, d] : subjects_) {
        if (shows_page_picture(subject)) {
            // The page's picture has not been replaced since the last turn, so neither drawing nor
            // comparing is needed.
            if (d.page_picture == bench_.picture_number())
                continue;
            d.page_picture = bench_.picture_number();
        }
        draw(subject, d.next);
        // The new picture is compared with the one shown. If nothing differs, the number stands
        // still and the subject is not reported, so its views are owed nothing.
        const picture_area part = changed_area(d.shown, d.next);
        if (empty_area(part))
            continue;
        // The swap makes the new picture the shown one without copying, and the old one's memory
        // serves the next draw.
        std::swap(d.shown, d.next);
        ++d.number;
        changed.push_back({subject, part});
    }
    return changed;
}

const picture& display_pictures::shown(const display_subject& subject) const
{
    // Throws std::out_of_range for a subject that is not watched, as do number() and message().
    return subjects_.at(subject).shown;
}

std::uint32_t display_pictures::number(const display_subject& subject) const
{
    return subjects_.at(subject).number;
}

const std::string& display_pictures::message(const display_subject& subject, const picture_area& part)
{
    drawn& d = subjects_.at(subject);
    // Only the latest message is kept, for one picture number and one part. Views that ask for the
    // same part in turn share it; a different part replaces it, so the returned reference holds
    // its text only until the next such call.
    if (d.message_number != d.number || !(d.message_part == part) || d.message.empty()) {
        const auto start = std::chrono::steady_clock::now();
        d.message = picture_message(d.shown, d.number, part, picture_form::qoi);
        // Only messages actually made are timed and counted, so sharing does not lower the
        // average.
        message_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++messages_;
        d.message_number = d.number;
        d.message_part = part;
    }
    return d.message;
}

std::pair<double, int> display_pictures::take_message_costs()
{
    // 0.006 seconds over 3 messages gives 2 ms; with none made the average is 0, without a
    // division. Both totals start again after each call.
    const std::pair<double, int> costs{messages_ ? 1e3 * message_seconds_ / messages_ : 0.0, messages_};
    message_seconds_ = 0.0;
    messages_ = 0;
    return costs;
}

void display_pictures::click(const display_subject& subject, int x, int y, const std::string& button,
                             std::vector<json>& reply)
{
    if (x < 0 || y < 0 || x >= subject.width || y >= subject.height) {
        reply.push_back({{"type", "error"},
                         {"message", "the click at " + std::to_string(x) + "," + std::to_string(y) +
                                         " lies outside the view's picture"}});
        return;
    }
    const workbench_panel& panel = bench_.panel();
    // The panel may have been read again since the view's picture was drawn, and subject_units()
    // and gauge() below need a subject that still exists.
    if (!in_panel(panel, subject)) {
        reply.push_back({{"type", "error"}, {"message", "the panel, read again, no longer has what the view shows"}});
        return;
    }
    const auto [units_x, units_y] = subject_units(panel, subject);
    if (subject.gauge < 0) {
        // Half a pixel is added to aim at the pixel's centre. In a picture 600 wide of a window
        // 400 units wide, x 299 gives 299.5 * 400 / 600, about 199.7 units, passed on with its
        // fraction.
        bench_.view_click(subject.window, (x + 0.5) * units_x / subject.width, (y + 0.5) * units_y / subject.height, button, reply);
        return;
    }
    const shown_gauge& g = panel.gauge(static_cast<std::size_t>(subject.gauge));
    // A gauge takes whole pixels of its own size, not window units. With own_width 100 in a
    // picture 250 wide, x 249 gives 99.8 and is cut to 99. The min keeps the result at or below
    // the last pixel.
    const int gx = std::min(g.own_width - 1, static_cast<int>((x + 0.5) * g.own_width / subject.width));
    const int gy = std::min(g.own_height - 1, static_cast<int>((y + 0.5) * g.own_height / subject.height));
    bench_.view_click_gauge(static_cast<std::size_t>(subject.gauge), gx, gy, button, reply);
}

}  // namespace gauge_host::workbench
