// Landing-gear position lights (wheelstatus). Each of the three lights reads its own gear-position variable
// (0x14C upper, 0x14D lower left, 0x14E lower right) and shows unlit, red or green. Sends nothing, keeps no state;
// the header routines hand every phase to the host's element-list services.
#include "frame.h"
#include "header_routines.h"

constexpr FLOAT32 GEAR_DOWN_AND_LOCKED = 16383.0f;
constexpr FLOAT32 GEAR_RETRACTED_LIMIT = 100.0f;

constexpr FLOAT64 GEAR_LIGHT_UNLIT = 0.0;
constexpr FLOAT64 GEAR_LIGHT_RED = 1.0;
constexpr FLOAT64 GEAR_LIGHT_GREEN = 2.0;

constexpr UINT32 GEAR_LIGHT_UPPER_TOKEN = 0x14C;
constexpr UINT32 GEAR_LIGHT_LOWER_LEFT_TOKEN = 0x14D;
constexpr UINT32 GEAR_LIGHT_LOWER_RIGHT_TOKEN = 0x14E;

constexpr UINT32 GEAR_LIGHT_FRAMES = 0x1100;

// Every value up to the limit, negatives and NaN included, is a retracted gear: only frames 0 to 2 are ever shown.
FLOAT64 GAUGE_STDCALL gear_light_frame(PELEMENT_HEADER element)
{
    const FLOAT64 position = reinterpret_cast<ELEMENT_ICON*>(element)->source_var.var_value;
    if (position == GEAR_DOWN_AND_LOCKED)
        return GEAR_LIGHT_GREEN;
    if (position > GEAR_RETRACTED_LIMIT)
        return GEAR_LIGHT_RED;
    return GEAR_LIGHT_UNLIT;
}

void gauge_pre_initialize() {}

void gauge_pre_update() {}

void gauge_pre_draw() {}

void gauge_pre_kill() {}

static constinit FAILURE_RECORD gear_lights_face_failures[] = {{}};
static constinit FAILURE_RECORD gear_light_upper_failures[] = {{}};
static constinit FAILURE_RECORD gear_light_lower_left_failures[] = {{}};
static constinit FAILURE_RECORD gear_light_lower_right_failures[] = {{}};

static constinit ELEMENT_ICON gear_light_lower_right = {
    .header = {
        .element_type = ELEMENT_TYPE_ICON,
        .resource_id = GEAR_LIGHT_FRAMES,
        .position = {43, 24},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = nullptr,
        .failure_systems = gear_light_lower_right_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(GEAR_LIGHT_LOWER_RIGHT_TOKEN),
    .host_data_88 = {},
    .icon_mode = 3,
    .host_data_96 = {},
    .frame_count = 3,
    .host_data_116 = {},
    .update_callback = gear_light_frame,
    .host_data_136 = {},
};

static constinit PELEMENT_HEADER gear_light_lower_left_list[] = {&gear_light_lower_right.header, nullptr};

static constinit ELEMENT_ICON gear_light_lower_left = {
    .header = {
        .element_type = ELEMENT_TYPE_ICON,
        .resource_id = GEAR_LIGHT_FRAMES,
        .position = {1, 24},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = gear_light_lower_left_list,
        .failure_systems = gear_light_lower_left_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(GEAR_LIGHT_LOWER_LEFT_TOKEN),
    .host_data_88 = {},
    .icon_mode = 3,
    .host_data_96 = {},
    .frame_count = 3,
    .host_data_116 = {},
    .update_callback = gear_light_frame,
    .host_data_136 = {},
};

static constinit PELEMENT_HEADER gear_light_upper_list[] = {&gear_light_lower_left.header, nullptr};

static constinit ELEMENT_ICON gear_light_upper = {
    .header = {
        .element_type = ELEMENT_TYPE_ICON,
        .resource_id = GEAR_LIGHT_FRAMES,
        .position = {24, 1},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = gear_light_upper_list,
        .failure_systems = gear_light_upper_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(GEAR_LIGHT_UPPER_TOKEN),
    .host_data_88 = {},
    .icon_mode = 3,
    .host_data_96 = {},
    .frame_count = 3,
    .host_data_116 = {},
    .update_callback = gear_light_frame,
    .host_data_136 = {},
};

static constinit PELEMENT_HEADER gear_lights_face_list[] = {&gear_light_upper.header, nullptr};

static constinit ELEMENT_STATIC_IMAGE gear_lights_face = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x100,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = gear_lights_face_list,
        .failure_systems = gear_lights_face_failures,
        .image_flags = IMAGE_LOAD_FLAGS,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

static constinit PELEMENT_HEADER gear_lights_root = &gear_lights_face.header;

// No click area: the parent frame alone.
static constinit MOUSERECT gear_lights_mouse_rects[] = {
    mouse_parent_begin(),
    mouse_parent_end(),
    mouse_list_end(),
};

constinit GAUGEHDR gauge_header = {
    .gauge_header_version = 800,
    .gauge_name = "wheelstatus",
    .elements_list = &gear_lights_root,
    .query_routine = gauge_query_routine,
    .install_routine = gauge_install_routine,
    .initialize_routine = gauge_initialize_routine,
    .update_routine = gauge_update_routine,
    .generate_routine = gauge_generate_routine,
    .draw_routine = gauge_draw_routine,
    .kill_routine = gauge_kill_routine,
    .reserved = 0,
    .size_x_mm = 100,
    .size_y_mm = 0,
    .x_adjust = 0.0f,
    .y_adjust = 0.0f,
    .host_data_60 = {},
    .mouse_rect = gear_lights_mouse_rects,
    .gauge_callback = gauge_service,
    .user_data = 0,
    .host_data_92 = {},
};
