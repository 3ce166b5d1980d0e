// The element kinds: each one's record, variables, callbacks, bitmaps, install and update work, in one table.
#include "element_kinds.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "host_internal.h"

namespace gauge_host {

namespace {

namespace l = layout;

// Bounds a count that is read from the module's record, before install_icon looks up a bitmap for
// each frame. The description has its own higher cap, so it can still list an icon that install
// refuses.
constexpr int MAX_ICON_FRAMES = 256;
// Bounds the count before it is multiplied by the entry size. It holds for install and for the
// description alike, as both go through read_needle_table.
constexpr int MAX_NEEDLE_POINTS = 1024;

// The MODULE_VARs inside each kind of record.
constexpr std::size_t NEEDLE_VARIABLES[] = {l::needle::SOURCE_VAR};
constexpr std::size_t STRING_VARIABLES[] = {l::string::SOURCE_VAR_0, l::string::SOURCE_VAR_1, l::string::SOURCE_VAR_2};
constexpr std::size_t SLIDER_VARIABLES[] = {l::slider::SOURCE_VAR_X, l::slider::SOURCE_VAR_Y};
constexpr std::size_t ICON_VARIABLES[] = {l::icon::SOURCE_VAR};
constexpr std::size_t SPRITE_VARIABLES[] = {l::sprite::SOURCE_VAR_X, l::sprite::SOURCE_VAR_Y,
                                            l::sprite::SOURCE_VAR_ROTATION};

// The callbacks, each with the value slot it fills and the variable that stands in without it.
constexpr element_callback_slot NEEDLE_CALLBACKS[] = {
    // callback                      value  stands in                        name
    {l::needle::UPDATE_CALLBACK,     0,     l::needle::SOURCE_VAR,           "needle callback"},
};
constexpr element_callback_slot STRING_CALLBACKS[] = {
    {l::string::UPDATE_CALLBACK,     0,     l::string::SOURCE_VAR_0,         "string callback"},
};
// The slot numbers are tied to slider_shift, which takes value[0] as x and value[1] as y.
constexpr element_callback_slot SLIDER_CALLBACKS[] = {
    {l::slider::CALLBACK_X,          0,     l::slider::SOURCE_VAR_X,         "slider x callback"},
    {l::slider::CALLBACK_Y,          1,     l::slider::SOURCE_VAR_Y,         "slider y callback"},
};
constexpr element_callback_slot ICON_CALLBACKS[] = {
    {l::icon::UPDATE_CALLBACK,       0,     l::icon::SOURCE_VAR,             "icon callback"},
};
// sprite_shift reads slots 0 and 1, and sprite_rotation reads slot 2. element::value has three
// places, so 2 is the highest index an entry may use.
constexpr element_callback_slot SPRITE_CALLBACKS[] = {
    {l::sprite::CALLBACK_X,          0,     l::sprite::SOURCE_VAR_X,         "sprite x callback"},
    {l::sprite::CALLBACK_Y,          1,     l::sprite::SOURCE_VAR_Y,         "sprite y callback"},
    {l::sprite::CALLBACK_ROTATION,   2,     l::sprite::SOURCE_VAR_ROTATION,  "sprite rotation callback"},
};

// Bitmaps after the base id that an element of the kind must find in its module.
constexpr std::uint32_t BASE_BITMAP[] = {0};
// The order decides the places in element::bitmaps: a sprite with id 0x200 needs 0x200 as its
// texture at [0] and 0x201 as its clip picture at [1].
constexpr std::uint32_t TEXTURE_AND_CLIP[] = {0, 1};

[[noreturn]] void icon_frame_count_failure(const element& e, std::int32_t frames)
{
    throw host_failure("element chain", "icon " + hex(e.resource_id) + " declares " + std::to_string(frames) +
                                            " frames");
}

// Every frame's bitmap; a frame without one is a failure only when the module selects it.
void install_icon(element& e, const install_context& context)
{
    const auto frames = peek<std::int32_t>(e.record, l::icon::FRAME_COUNT);
    // At least one frame is required, because icon_after_callbacks indexes the bitmap list without
    // testing whether it is empty.
    if (frames <= 0 || frames > MAX_ICON_FRAMES)
        icon_frame_count_failure(e, frames);
    // The place in the list is the frame number, so an absent bitmap is kept as nullptr rather
    // than skipped. For the same reason the icon's entry in KINDS requires no bitmaps: one added
    // before this step would shift every frame by one.
    for (std::int32_t k = 0; k < frames; ++k)
        e.bitmaps.push_back(context.owner.find_bitmap(e.resource_id + k));
}

// A text buffer with a guard band after it.
void install_string(element& e, const install_context& context)
{
    auto storage = std::make_unique<char[]>(TEXT_BUFFER_CAPACITY + TEXT_GUARD_SIZE);
    std::fill_n(storage.get(), TEXT_BUFFER_CAPACITY, '\0');
    // The band starts right behind the last byte of the buffer, so a callback that writes past its
    // 64 bytes changes a known pattern instead of unrelated memory.
    std::fill_n(reinterpret_cast<std::byte*>(storage.get()) + TEXT_BUFFER_CAPACITY, TEXT_GUARD_SIZE, GUARD_BYTE);
    // The pointer must be taken before the move, which leaves storage empty. It stays valid when
    // text_storage grows, because moving a unique_ptr does not move the characters it owns. The
    // element only borrows the buffer.
    e.text_buffer = storage.get();
    context.text_storage.push_back(std::move(storage));
}

// The calibration table's directions, once.
void install_needle(element& e, const install_context& context)
{
    // The needle keeps this copy, so needle_angle does not see changes the module makes to its
    // table after install.
    e.needle_table = read_needle_table(context.owner, e.record);
}

}  // namespace

std::vector<needle_point> read_needle_table(const module& owner, const std::byte* record)
{
    const std::byte* table = address(peek<std::uint32_t>(record, l::needle::NONLINEARITY_TABLE));
    const auto count = peek<std::int32_t>(record, l::needle::NONLINEARITY_COUNT);
    const auto id = peek<std::uint32_t>(record, l::element_header::RESOURCE_ID);
    // The order of the tests matters: the count is known to be between 1 and 1024 before it is
    // used for the size, so contains is not asked about a size made from a negative number.
    if (count <= 0 || count > MAX_NEEDLE_POINTS || !owner.contains(table, count * l::nonlinearity::SIZE))
        throw host_failure("needle table", "needle " + hex(id) + " has a table of " + std::to_string(count) +
                                               " entries that does not lie in the module");
    const auto x = peek<std::int32_t>(record, l::element_header::POSITION + l::pixpoint::X);
    const auto y = peek<std::int32_t>(record, l::element_header::POSITION + l::pixpoint::Y);
    std::vector<needle_point> points;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::byte* entry = table + i * l::nonlinearity::SIZE;
        const double dx = peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::X) - x;
        const double dy = peek<std::int32_t>(entry, l::nonlinearity::PT + l::pixpoint::Y) - y;
        // The arguments are swapped and y is negated because the angle runs clockwise from
        // straight up while y grows downwards. From a position of (50, 50), the point (50, 20)
        // gives 0, (80, 50) gives 90 and (20, 80) gives -135.
        double angle = std::atan2(dx, -dy) * 180.0 / std::numbers::pi;
        if (!points.empty()) {
            const double previous = points.back().degrees;
            // Each later entry is placed 0 to under 360 degrees clockwise of the one before it, so
            // directions never fall along the table. After 170, an angle of -170 differs by -340,
            // which becomes a turn of 20 and a direction of 190. A point 10 degrees anticlockwise
            // therefore counts as a turn of 350.
            double turn = std::fmod(angle - previous, 360.0);
            if (turn < 0.0)
                turn += 360.0;
            angle = previous + turn;
        }
        points.push_back({peek<double>(entry, l::nonlinearity::VALUE), angle});
    }
    return points;
}

namespace {

// The string's buffer goes into its record, emptied, before its callback writes.
void string_before_callbacks(element& e)
{
    // Only install_string sets the buffer, so a null pointer means that install has not run for
    // this element.
    if (e.text_buffer == nullptr)
        throw host_failure("element chain", "string element updated before install");
    // Stored again at every update, so the callback finds this element's buffer even if the field
    // has changed since the last one.
    poke<std::uint32_t>(e.record, l::string::TEXT, word(e.text_buffer));
    // Without this, a callback that writes nothing would leave the text of the previous update
    // standing.
    std::fill_n(e.text_buffer, TEXT_BUFFER_CAPACITY, '\0');
}

void string_after_callbacks(element& e)
{
    // The search ends at the buffer's capacity and does not run into the guard band. The longest
    // accepted text is 63 bytes plus its NUL.
    const char* end = std::find(e.text_buffer, e.text_buffer + TEXT_BUFFER_CAPACITY, '\0');
    if (end == e.text_buffer + TEXT_BUFFER_CAPACITY)
        throw host_failure("text buffer", "the text of a string element is not NUL-terminated in its buffer");
    // The copy keeps the text readable after the buffer is emptied for the next update.
    e.text.assign(e.text_buffer, static_cast<std::size_t>(end - e.text_buffer));
}

// A shown icon must select a frame that has a bitmap.
void icon_after_callbacks(element& e)
{
    // A hidden icon may select a frame without a bitmap, since that frame is not shown.
    if (e.hidden())
        return;
    // The index is in range because icon_frame holds it within the bitmap list, and install_icon
    // has put at least one entry there.
    const std::size_t selected = e.icon_frame();
    if (e.bitmaps[selected] == nullptr)
        throw host_failure("missing bitmap", "icon " + hex(e.resource_id) + " selects frame " +
                                                 std::to_string(selected) + ", which has no bitmap");
}

// The fields follow the order of element_kind. An empty list or a null hook means that the kind
// has nothing to do at that step, but describe is set for every kind. The spans point at the
// constant arrays above, which last as long as the program.
const element_kind KINDS[] = {
    {ELEMENT_TYPE_STATIC_IMAGE, "static image", l::static_image::SIZE, {}, {}, BASE_BITMAP,
     nullptr, nullptr, nullptr, describe_static_image},
    {ELEMENT_TYPE_NEEDLE, "needle", l::needle::SIZE, NEEDLE_VARIABLES, NEEDLE_CALLBACKS, BASE_BITMAP,
     install_needle, nullptr, nullptr, describe_needle},
    {ELEMENT_TYPE_STRING, "string", l::string::SIZE, STRING_VARIABLES, STRING_CALLBACKS, {},
     install_string, string_before_callbacks, string_after_callbacks, describe_string},
    {ELEMENT_TYPE_SLIDER, "slider", l::slider::SIZE, SLIDER_VARIABLES, SLIDER_CALLBACKS, BASE_BITMAP,
     nullptr, nullptr, nullptr, describe_slider},
    {ELEMENT_TYPE_ICON, "icon", l::icon::SIZE, ICON_VARIABLES, ICON_CALLBACKS, {},
     install_icon, nullptr, icon_after_callbacks, describe_icon},
    {ELEMENT_TYPE_SPRITE, "sprite", l::sprite::SIZE, SPRITE_VARIABLES, SPRITE_CALLBACKS, TEXTURE_AND_CLIP,
     nullptr, nullptr, nullptr, describe_sprite},
};

}  // namespace

// The result points into the constant table, so it can be kept for as long as the program runs.
const element_kind* find_element_kind(std::uint32_t type)
{
    for (const element_kind& kind : KINDS)
        if (kind.type == type)
            return &kind;
    return nullptr;
}

const char* element_kind_name(std::uint32_t type)
{
    const element_kind* kind = find_element_kind(type);
    return kind != nullptr ? kind->name : "unknown";
}

std::size_t element_record_size(std::uint32_t type)
{
    const element_kind* kind = find_element_kind(type);
    return kind != nullptr ? kind->record_size : 0;
}

std::size_t icon_frame_for(double value, std::size_t frames)
{
    // A value that is not a number would pass through clamp and has no defined conversion to an
    // integer. With no frames, frames - 1 would wrap round to a huge number.
    if (frames == 0 || std::isnan(value))
        return 0;
    // Clamping comes before the conversion, so negative and very large values are harmless. Of 4
    // frames, 2.5 rounds to frame 3, 7.2 is held at 3 and -1 at 0.
    return static_cast<std::size_t>(std::clamp(std::round(value), 0.0, static_cast<double>(frames - 1)));
}

// Read from the record at each call, so a position the module changes is seen at once.
int element::x() const
{
    return peek<std::int32_t>(record, l::element_header::POSITION + l::pixpoint::X);
}

int element::y() const
{
    return peek<std::int32_t>(record, l::element_header::POSITION + l::pixpoint::Y);
}

namespace {

// The table's direction for a value, as the table counts it: from the first entry's (-180 to 180) on clockwise.
double table_direction(const std::vector<needle_point>& table, double v)
{
    const needle_point& first = table.front();
    const needle_point& last = table.back();
    // The direction of the whole table is judged from its two ends, and the comparison below turns
    // round for a falling one. The caller must pass a table that is not empty and a value that is
    // a number, as needle_angle does.
    const bool rising = last.value >= first.value;
    auto before = [rising](double a, double b) { return rising ? a <= b : a >= b; };
    if (before(v, first.value))
        return first.degrees;
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        const needle_point& from = table[i];
        const needle_point& to = table[i + 1];
        // The first segment whose end reaches the value is used. Where two neighbouring entries
        // share a value the needle jumps: exactly at that value it takes the earlier entry's
        // direction, and just beyond it starts from the later one's.
        if (!before(v, to.value))
            continue;
        const double span = to.value - from.value;
        // This is the share of the segment already covered, and it works for falling tables too.
        // From 100 to 0, a value of 30 gives -70 / -100 = 0.7.
        const double t = span == 0.0 ? 0.0 : (v - from.value) / span;
        return from.degrees + t * (to.degrees - from.degrees);
    }
    // The value lies beyond the last entry, so the needle is held there.
    return last.degrees;
}

}  // namespace

std::optional<double> element::needle_angle() const
{
    const double v = value[0];
    if (needle_table.empty() || std::isnan(v))
        return std::nullopt;
    // Wrapping comes after the interpolation, because it would break the order of the entries.
    // Halfway between 350 and 370 is 360, shown as 0; halfway between 350 and a wrapped 10 would
    // be 180.
    const double direction = std::fmod(table_direction(needle_table, v), 360.0);
    return direction < 0.0 ? direction + 360.0 : direction;
}

gauge_point element::slider_shift() const
{
    // The shift is a plain product without limits: a value of 2.5 with a scale of 4 moves the
    // bitmap by 10 pixels. The scales are read from the record at each call.
    return {value[0] * peek<double>(record, l::slider::SCALE_X), value[1] * peek<double>(record, l::slider::SCALE_Y)};
}

gauge_point element::sprite_shift() const
{
    return {value[0] * peek<double>(record, l::sprite::SCALE_X), value[1] * peek<double>(record, l::sprite::SCALE_Y)};
}

double element::sprite_rotation() const
{
    return value[2] * peek<double>(record, l::sprite::SCALE_ROTATION);
}

std::size_t element::icon_frame() const
{
    // The number of frames is the length of the list made at install, absent bitmaps included, not
    // the count the record holds now.
    return icon_frame_for(value[0], bitmaps.size());
}

gauge_box element::text_box() const
{
    return {x(), y(), peek<std::int32_t>(record, l::string::BOX_SIZE + l::pixpoint::X),
            peek<std::int32_t>(record, l::string::BOX_SIZE + l::pixpoint::Y)};
}

}  // namespace gauge_host
