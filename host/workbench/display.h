// Display views: the panel's window, or one gauge of it, drawn by the host at the size of the screen that shows it
// (its device pixels), for a second monitor, a tablet or a small computer beside the main screen. Any number of
// views of any mix of subjects run on the one session: each subject is drawn once a turn of the frame loop and its
// pictures are shared by every view of it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "picture_stream.h"
#include "render.h"
#include "workbench.h"

namespace gauge_host::workbench {

// What a view shows and at what size: the subject's proportions kept within the room the view asked for.
struct display_subject {
    int gauge = -1;  // a gauge of the window, by index among the panel's; -1 for the whole window
    int width = 0;   // the picture, in pixels
    int height = 0;
    int window = 0;  // the NN of the panel's [WindowNN] shown
    auto operator<=>(const display_subject&) const = default;
};

// The largest room a view may ask for, each way.
constexpr int DISPLAY_MAX_SIZE = 8192;

class display_pictures {
public:
    explicit display_pictures(session& bench) : bench_(bench) {}

    // A view's request ({"type": "view", "width": W, "height": H, "gauge": NAME?, "window": N?}): the subject, or
    // why there is none.
    std::variant<display_subject, std::string> subject_for(const json& request) const;
    // What a view is told of its subject: the title, the picture's size and the mouse areas in its pixels.
    json view_message(const display_subject& subject) const;

    // A view shows a subject from now on, or no longer: a subject no view shows is not drawn.
    void watch(const display_subject& subject);
    void unwatch(const display_subject& subject);

    // After a turn of the frame loop: every subject a view shows drawn again. Returns the subjects whose picture
    // changed, with the part that changed.
    std::vector<std::pair<display_subject, picture_area>> update();

    const picture& shown(const display_subject& subject) const;
    std::uint32_t number(const display_subject& subject) const;
    // The message for part of the subject's picture, made once for every view owed that part of the same picture.
    const std::string& message(const display_subject& subject, const picture_area& part);
    // What the messages cost to make since the last call: milliseconds a message, and how many.
    std::pair<double, int> take_message_costs();

    // A view's click at a pixel of its picture, given to the gauges as the developer's page gives its clicks.
    void click(const display_subject& subject, int x, int y, const std::string& button, std::vector<json>& reply);

private:
    struct drawn {
        picture shown;
        picture next;
        std::uint32_t number = 0;
        int views = 0;
        // For a subject that is the developer's page's picture: the number of the one it was made from.
        std::uint64_t page_picture = 0;
        // The last message made, to share: for which picture and part.
        std::uint32_t message_number = 0;
        picture_area message_part;
        std::string message;
    };

    void draw(const display_subject& subject, picture& into) const;
    bool shows_page_picture(const display_subject& subject) const;

    session& bench_;
    std::map<display_subject, drawn> subjects_;
    double message_seconds_ = 0.0;
    int messages_ = 0;
};

}  // namespace gauge_host::workbench
