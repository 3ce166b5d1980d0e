// Builders for the records an instrument hands to the host. Each returns a whole record with every field its
// arguments do not name set to zero, so that an instrument writes its chain, its mouse areas and its variables as
// one row per record. The records themselves stay writable (the host writes into them) and are declared
// `constinit`, which proves that each is laid out at build time.
#pragma once

#include <numbers>

#include "gauge.h"

// The instrument's gauge header, which every element names, and the frame's service callback, which every header
// names.
extern GAUGEHDR gauge_header;
void GAUGE_STDCALL gauge_service(GAUGEHDR* gauge, SINT32 service_id, UINT32 extra_data);

// What a string's face is drawn with beyond its name: the Windows font interface's normal weight and default
// character set, and the host's text format word, passed on unchanged.
constexpr SINT32 FONT_WEIGHT_NORMAL = 400;
constexpr UINT32 FONT_CHARSET_DEFAULT = 1;
constexpr UINT32 STRING_TEXT_FORMAT = 0x4240;

// The texture scale of a sprite drawn at its bitmap's own size.
constexpr FLOAT32 SPRITE_TEXTURE_UNSCALED = 1.0f;

// The width every gauge here declares, in millimetres; none declares a height (size_y_mm 0).
constexpr UINT32 GAUGE_SIZE_X_MM = 100;

constexpr MODULE_VAR module_var(UINT32 id)
{
    return {.id = id, .var_ptr = nullptr, .var_type = 0, .var_value = 0.0, .var_old = 0.0};
}

// Every element builder takes the same columns: the bitmap, the place and the load flags first, then the kind's
// own fields, and last the element's own failure list (the end record alone: no element here reacts to simulated
// failures) and the list of the element drawn next (nullptr on the top element).
constexpr ELEMENT_HEADER element_header(UINT32 type, UINT32 resource_id, PIXPOINT position, PIXPOINT ofs,
                                        UINT32 image_flags, FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    return {
        .element_type = type,
        .resource_id = resource_id,
        .position = position,
        .previous_position = {0, 0},
        .ofs = ofs,
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = next,
        .failure_systems = failures,
        .image_flags = image_flags,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    };
}

constexpr ELEMENT_STATIC_IMAGE element_static_image(UINT32 resource_id, PIXPOINT position, UINT32 image_flags,
                                                    FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    return {
        .header = element_header(ELEMENT_TYPE_STATIC_IMAGE, resource_id, position, {0, 0}, image_flags, failures,
                                 next),
        .host_data = {},
    };
}

// A needle here has no variable of its own: its callback works its value out. The table's length is its count, so
// the two cannot disagree.
template <std::size_t N>
constexpr ELEMENT_NEEDLE element_needle(UINT32 resource_id, PIXPOINT position, UINT32 image_flags, PIXPOINT pivot,
                                        NONLINEARITY (&table)[N], PELEMENT_CALLBACK callback,
                                        FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    return {
        .header = element_header(ELEMENT_TYPE_NEEDLE, resource_id, position, pivot, image_flags, failures, next),
        .source_var = module_var(0),
        .host_data_88 = {},
        .nonlinearity_table = table,
        .nonlinearity_count = static_cast<SINT32>(N),
        .host_data_120 = {},
        .update_callback = callback,
        .host_data_228 = {},
    };
}

// A string has no bitmap, so no id column; its face is named and drawn at the normal weight in the default
// character set.
template <std::size_t N>
constexpr ELEMENT_STRING element_string(PIXPOINT position, UINT32 image_flags, PIXPOINT box_size, UINT32 token,
                                        COLORREF text_color, const char (&font_name)[N], PELEMENT_CALLBACK callback,
                                        FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    static_assert(N <= sizeof(ELEMENT_STRING::font_name), "a face name fits its field with its NUL");
    ELEMENT_STRING record = {
        .header = element_header(ELEMENT_TYPE_STRING, RESOURCE_ID_NONE, position, {0, 0}, image_flags, failures,
                                 next),
        .source_vars = {module_var(token), module_var(0), module_var(0)},
        .host_data_144 = {},
        .text = nullptr,
        .host_data_188 = {},
        .box_size = box_size,
        .host_data_200 = {},
        .text_color = text_color,
        .text_color_2 = 0,
        .text_color_3 = 0,
        .host_data_220 = {},
        .font_name = {},
        .font_weight = FONT_WEIGHT_NORMAL,
        .font_charset = FONT_CHARSET_DEFAULT,
        .host_data_288 = {},
        .text_format = STRING_TEXT_FORMAT,
        .host_data_296 = {},
        .update_callback = callback,
        .host_data_316 = {},
    };
    for (std::size_t i = 0; i < N; ++i)
        record.font_name[i] = font_name[i];
    return record;
}

// A slider here moves along y only: its x axis has a callback but no variable, and no scale in the record.
constexpr ELEMENT_SLIDER element_slider(UINT32 resource_id, PIXPOINT position, UINT32 image_flags, UINT32 token_y,
                                        FLOAT64 scale_y, PELEMENT_CALLBACK callback_x, PELEMENT_CALLBACK callback_y,
                                        FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    return {
        .header = element_header(ELEMENT_TYPE_SLIDER, resource_id, position, {0, 0}, image_flags, failures, next),
        .source_var_x = module_var(0),
        .x_axis_settings = {},
        .source_var_y = module_var(token_y),
        .host_data_132 = {},
        .scale_y = scale_y,
        .host_data_144 = {},
        .callback_x = callback_x,
        .callback_y = callback_y,
        .host_data_176 = {},
    };
}

// Frame k is bitmap resource_id + k; the callback's value picks the frame.
constexpr ELEMENT_ICON element_icon(UINT32 resource_id, PIXPOINT position, UINT32 image_flags, UINT32 token,
                                    SINT32 frame_count, PELEMENT_CALLBACK callback, FAILURE_RECORD* failures,
                                    PELEMENT_HEADER* next)
{
    return {
        .header = element_header(ELEMENT_TYPE_ICON, resource_id, position, {0, 0}, image_flags, failures, next),
        .source_var = module_var(token),
        .host_data_88 = {},
        .icon_mode = ICON_MODE_VALUE_IS_FRAME,
        .host_data_96 = {},
        .frame_count = frame_count,
        .host_data_116 = {},
        .update_callback = callback,
        .host_data_136 = {},
    };
}

// A sprite's three axes, each as a row names it: the variable the host refreshes, the scale, the callback.
struct sprite_axis {
    UINT32 token;
    FLOAT64 scale;
    PELEMENT_CALLBACK callback;
};

struct sprite_axes {
    sprite_axis x;
    sprite_axis y;
    sprite_axis rotation;
};

constexpr ELEMENT_SPRITE element_sprite(UINT32 resource_id, PIXPOINT position, UINT32 image_flags, PIXPOINT centre,
                                        sprite_axes axes, FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    return {
        .header = element_header(ELEMENT_TYPE_SPRITE, resource_id, position, centre, image_flags, failures, next),
        .source_var_x = module_var(axes.x.token),
        .host_data_88 = {},
        .scale_x = axes.x.scale,
        .source_var_y = module_var(axes.y.token),
        .host_data_128 = {},
        .scale_y = axes.y.scale,
        .source_var_rotation = module_var(axes.rotation.token),
        .host_data_168 = {},
        .scale_rotation = axes.rotation.scale,
        .texture_scale_x = SPRITE_TEXTURE_UNSCALED,
        .texture_scale_y = SPRITE_TEXTURE_UNSCALED,
        .host_data_188 = {},
        .callback_x = axes.x.callback,
        .callback_y = axes.y.callback,
        .callback_rotation = axes.rotation.callback,
        .host_data_328 = {},
    };
}

// sin and cos of an angle in degrees, worked out at build time (std::sin is not constexpr): a Taylor series on the
// angle brought within half a turn, good to a few units in the last place of a double.
constexpr FLOAT64 gauge_sin_degrees(FLOAT64 degrees)
{
    while (degrees > 180.0)
        degrees -= 360.0;
    while (degrees < -180.0)
        degrees += 360.0;
    const FLOAT64 x = degrees * std::numbers::pi / 180.0;
    FLOAT64 term = x;
    FLOAT64 sum = x;
    for (int n = 1; n < 24; ++n) {
        term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

constexpr FLOAT64 gauge_cos_degrees(FLOAT64 degrees)
{
    return gauge_sin_degrees(degrees + 90.0);
}

// To the nearest whole number, halves away from zero.
constexpr SINT32 gauge_round(FLOAT64 v)
{
    return v < 0.0 ? -static_cast<SINT32>(-v + 0.5) : static_cast<SINT32>(v + 0.5);
}

// The gauge pixel `radius` pixels from a needle's position in the direction `clockwise_degrees` from 12 o'clock.
constexpr PIXPOINT needle_point(PIXPOINT position, FLOAT64 clockwise_degrees, FLOAT64 radius)
{
    return {position.x + gauge_round(radius * gauge_sin_degrees(clockwise_degrees)),
            position.y - gauge_round(radius * gauge_cos_degrees(clockwise_degrees))};
}

// A needle table entry whose point lies in the direction the needle shows for `value`.
constexpr NONLINEARITY needle_entry(PIXPOINT position, FLOAT64 clockwise_degrees, FLOAT64 radius, FLOAT64 value)
{
    return {.pt = needle_point(position, clockwise_degrees, radius), .value = value, .degrees = 0.0};
}

static_assert(needle_point({100, 100}, 0.0, 50.0).x == 100 && needle_point({100, 100}, 0.0, 50.0).y == 50);
static_assert(needle_point({100, 100}, 90.0, 50.0).x == 150 && needle_point({100, 100}, 90.0, 50.0).y == 100);
static_assert(needle_point({100, 100}, 180.0, 50.0).x == 100 && needle_point({100, 100}, 180.0, 50.0).y == 150);
static_assert(needle_point({100, 100}, -90.0, 50.0).x == 50 && needle_point({100, 100}, 270.0, 50.0).x == 50);

// A header's seven routines. With none, the default, the host carries out each phase on the element list itself;
// a module that fills them (GAUGE_FORWARDING_ROUTINES) hands each phase to the host's element-list services.
struct gauge_routines {
    PQUERY_ROUTINE query;
    PINSTALL_ROUTINE install;
    PINITIALIZE_ROUTINE initialize;
    PUPDATE_ROUTINE update;
    PGENERATE_ROUTINE generate;
    PDRAW_ROUTINE draw;
    PKILL_ROUTINE kill;
};

// `root` is the one-pointer variable that holds the bottom element of the chain.
constexpr GAUGEHDR gauge_header_record(const char* name, PELEMENT_HEADER* root, MOUSERECT* mouse_rects,
                                       gauge_routines routines = {})
{
    return {
        .gauge_header_version = GAUGE_HEADER_VERSION,
        .gauge_name = name,
        .elements_list = root,
        .query_routine = routines.query,
        .install_routine = routines.install,
        .initialize_routine = routines.initialize,
        .update_routine = routines.update,
        .generate_routine = routines.generate,
        .draw_routine = routines.draw,
        .kill_routine = routines.kill,
        .reserved = 0,
        .size_x_mm = GAUGE_SIZE_X_MM,
        .size_y_mm = 0,
        .x_adjust = 0.0f,
        .y_adjust = 0.0f,
        .host_data_60 = {},
        .mouse_rect = mouse_rects,
        .gauge_callback = gauge_service,
        .user_data = 0,
        .host_data_92 = {},
    };
}

// A mouse list: a parent area, its click areas, the parent's end and the list's end. The host calls an area's
// function when a click that its flags accept falls in its box.
constexpr MOUSERECT mouse_rect(UINT32 type, PIXBOX box, SINT32 cursor, UINT32 flags, PMOUSE_FUNCTION function)
{
    return {.rect_type = type,
            .relative_box = box,
            .cursor = cursor,
            .help_id = 0,
            .mouse_flags = flags,
            .event_id = 0,
            .mouse_function = function,
            .api_data = nullptr};
}

constexpr MOUSERECT mouse_parent_begin()
{
    return mouse_rect(MOUSE_RECT_PARENT, {0, 0, 0, 0}, CURSOR_NONE, 0, nullptr);
}

constexpr MOUSERECT mouse_click_area(PIXBOX box, SINT32 cursor, UINT32 flags, PMOUSE_FUNCTION function)
{
    return mouse_rect(MOUSE_RECT_CHILD, box, cursor, flags, function);
}

constexpr MOUSERECT mouse_parent_end()
{
    return mouse_rect(MOUSE_RECT_END_PARENT, {0, 0, 0, 0}, CURSOR_NONE, 0, nullptr);
}

constexpr MOUSERECT mouse_list_end()
{
    return mouse_rect(MOUSE_RECT_EOL, {0, 0, 0, 0}, CURSOR_NONE, 0, nullptr);
}
