// Fuel tank selector lever (tankvalve). Reads no simulator variable; a left click flips the lever between its two
// positions and sends the key event of the new position (0x101A6 to position 1, 0x101A5 back to 0). The lever shows
// the module's own remembered position, reset once at the first draw after load.
#include "frame.h"

constexpr UINT32 FUEL_SELECTOR_EVENT_TO_POSITION_0 = 0x101A5;
constexpr UINT32 FUEL_SELECTOR_EVENT_TO_POSITION_1 = 0x101A6;

constinit SINT32 fuel_selector_position = 0;

FLOAT64 GAUGE_STDCALL fuel_selector_frame(PELEMENT_HEADER /*element*/)
{
    return static_cast<FLOAT64>(fuel_selector_position);
}

BOOL GAUGE_STDCALL fuel_selector_click(PIXPOINT* /*relative_point*/, UINT32 /*mouse_flags*/)
{
    if (fuel_selector_position == 1) {
        trigger_key_event(FUEL_SELECTOR_EVENT_TO_POSITION_0, 0);
        fuel_selector_position = 0;
    } else {
        trigger_key_event(FUEL_SELECTOR_EVENT_TO_POSITION_1, 0);
        fuel_selector_position = 1;
    }
    return 0;
}

void gauge_pre_initialize() {}

void gauge_pre_update() {}

void gauge_pre_draw()
{
    gauge_first_draw_step(&fuel_selector_position);
}

void gauge_pre_kill() {}

static constinit FAILURE_RECORD fuel_selector_face_failures[] = {{}};
static constinit FAILURE_RECORD fuel_selector_lever_failures[] = {{}};

extern PELEMENT_HEADER fuel_selector_face_list[];

static constinit ELEMENT_ICON fuel_selector_lever = {
    .header = {
        .element_type = ELEMENT_TYPE_ICON,
        .resource_id = 0x1100,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = nullptr,
        .failure_systems = fuel_selector_lever_failures,
        .image_flags = IMAGE_LOAD_FLAGS,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .icon_mode = 3,
    .host_data_96 = {},
    // Three frames declared, two drawn: the position never selects frame 2.
    .frame_count = 3,
    .host_data_116 = {},
    .update_callback = fuel_selector_frame,
    .host_data_136 = {},
};

constinit PELEMENT_HEADER fuel_selector_face_list[] = {&fuel_selector_lever.header, nullptr};

static constinit ELEMENT_STATIC_IMAGE fuel_selector_face = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x100,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = fuel_selector_face_list,
        .failure_systems = fuel_selector_face_failures,
        .image_flags = IMAGE_LOAD_FLAGS,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

static constinit PELEMENT_HEADER fuel_selector_root = &fuel_selector_face.header;

static constinit MOUSERECT fuel_selector_mouse_rects[] = {
    mouse_parent_begin(),
    //               x  y  width height   cursor       flags             callback
    mouse_click_area({0, 0, 23,   38},    CURSOR_HAND, MOUSE_LEFTSINGLE, fuel_selector_click),
    mouse_parent_end(),
    mouse_list_end(),
};

constinit GAUGEHDR gauge_header = {
    .gauge_header_version = 800,
    .gauge_name = "tankvalve",
    .elements_list = &fuel_selector_root,
    .query_routine = nullptr,
    .install_routine = nullptr,
    .initialize_routine = nullptr,
    .update_routine = nullptr,
    .generate_routine = nullptr,
    .draw_routine = nullptr,
    .kill_routine = nullptr,
    .reserved = 0,
    .size_x_mm = 100,
    .size_y_mm = 0,
    .x_adjust = 0.0f,
    .y_adjust = 0.0f,
    .host_data_60 = {},
    .mouse_rect = fuel_selector_mouse_rects,
    .gauge_callback = gauge_service,
    .user_data = 0,
    .host_data_92 = {},
};
