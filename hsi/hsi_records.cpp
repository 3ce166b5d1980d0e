// The HSI's element chain, from the background at the bottom to the HDG flag on top, and its gauge header.
#include "hsi.h"

// Pixels of glideslope pointer travel per unit of token 0x29: 52.5 pixels at full scale 127.
constexpr FLOAT64 HSI_GS_POINTER_SCALE = 0.413385826771654;
// Pixels of deviation bar shift per unit of token 0x28: 47 pixels toward negative x at full scale 127.
constexpr FLOAT64 HSI_DEVIATION_SCALE = -0.37007874015748;

// Each element lists the one above it, so every element but the root is named before it is defined.
extern ELEMENT_STATIC_IMAGE hsi_face;
extern ELEMENT_SPRITE hsi_card;
extern ELEMENT_STATIC_IMAGE hsi_lubber_line;
extern ELEMENT_NEEDLE hsi_heading_bug;
extern ELEMENT_SLIDER hsi_gs_pointer_left;
extern ELEMENT_SLIDER hsi_gs_pointer_right;
extern ELEMENT_STATIC_IMAGE hsi_bezel;
extern ELEMENT_NEEDLE hsi_to_arrow;
extern ELEMENT_NEEDLE hsi_from_arrow;
extern ELEMENT_NEEDLE hsi_course_pointer;
extern ELEMENT_SPRITE hsi_deviation_bar;
extern ELEMENT_STATIC_IMAGE hsi_aircraft_symbol;
extern ELEMENT_ICON hsi_nav_flag;
extern ELEMENT_ICON hsi_hdg_flag;

// 1: background.
static constinit FAILURE_RECORD hsi_background_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_background_next[] = {&hsi_face.header, nullptr};

constinit ELEMENT_STATIC_IMAGE hsi_background = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x100,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_background_next,
        .failure_systems = hsi_background_failures,
        .image_flags = IMAGE_LOAD_FLAGS,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

// 2: dial face.
static constinit FAILURE_RECORD hsi_face_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_face_next[] = {&hsi_card.header, nullptr};

constinit ELEMENT_STATIC_IMAGE hsi_face = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x1100,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_face_next,
        .failure_systems = hsi_face_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

// 3: compass card, turned by the heading; its clip picture 0x1201 keeps it inside the dial.
static constinit FAILURE_RECORD hsi_card_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_card_next[] = {&hsi_lubber_line.header, nullptr};

constinit ELEMENT_SPRITE hsi_card = {
    .header = {
        .element_type = ELEMENT_TYPE_SPRITE,
        .resource_id = 0x1200,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {149, 149},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_card_next,
        .failure_systems = hsi_card_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var_x = module_var(0),
    .host_data_88 = {},
    .scale_x = 0.0,
    .source_var_y = module_var(0),
    .host_data_128 = {},
    .scale_y = 0.0,
    .source_var_rotation = module_var(0x51),
    .host_data_168 = {},
    .scale_rotation = 1.0,
    .texture_scale_x = 1.0f,
    .texture_scale_y = 1.0f,
    .host_data_188 = {},
    .callback_x = hsi_card_x,
    .callback_y = hsi_card_y,
    .callback_rotation = hsi_card_angle,
    .host_data_328 = {},
};

// 4: lubber line.
static constinit FAILURE_RECORD hsi_lubber_line_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_lubber_line_next[] = {&hsi_heading_bug.header, nullptr};

constinit ELEMENT_STATIC_IMAGE hsi_lubber_line = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x2400,
        .position = {145, 30},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_lubber_line_next,
        .failure_systems = hsi_lubber_line_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

// 5: heading bug. Each needle table runs from 12 o'clock (0) almost a whole turn clockwise (359).
static constinit NONLINEARITY hsi_heading_bug_table[] = {
    {.pt = {150, 50}, .value = 0.0, .degrees = 0.0},
    {.pt = {147, 49}, .value = 359.0, .degrees = 0.0},
};
static constinit FAILURE_RECORD hsi_heading_bug_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_heading_bug_next[] = {&hsi_gs_pointer_left.header, nullptr};

constinit ELEMENT_NEEDLE hsi_heading_bug = {
    .header = {
        .element_type = ELEMENT_TYPE_NEEDLE,
        .resource_id = 0x2500,
        .position = {151, 149},
        .previous_position = {0, 0},
        .ofs = {16, 10},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_heading_bug_next,
        .failure_systems = hsi_heading_bug_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .nonlinearity_table = hsi_heading_bug_table,
    .nonlinearity_count = 2,
    .host_data_120 = {},
    .update_callback = hsi_heading_bug_angle,
    .host_data_228 = {},
};

// 6: left glideslope pointer.
static constinit FAILURE_RECORD hsi_gs_pointer_left_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_gs_pointer_left_next[] = {&hsi_gs_pointer_right.header, nullptr};

constinit ELEMENT_SLIDER hsi_gs_pointer_left = {
    .header = {
        .element_type = ELEMENT_TYPE_SLIDER,
        .resource_id = 0x2000,
        .position = {23, 147},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_gs_pointer_left_next,
        .failure_systems = hsi_gs_pointer_left_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var_x = module_var(0),
    .x_axis_settings = {},
    .source_var_y = module_var(0x29),
    .host_data_132 = {},
    .scale_y = HSI_GS_POINTER_SCALE,
    .host_data_144 = {},
    .callback_x = hsi_gs_left_x,
    .callback_y = hsi_gs_left_y,
    .host_data_176 = {},
};

// 7: right glideslope pointer.
static constinit FAILURE_RECORD hsi_gs_pointer_right_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_gs_pointer_right_next[] = {&hsi_bezel.header, nullptr};

constinit ELEMENT_SLIDER hsi_gs_pointer_right = {
    .header = {
        .element_type = ELEMENT_TYPE_SLIDER,
        .resource_id = 0x2100,
        .position = {256, 147},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_gs_pointer_right_next,
        .failure_systems = hsi_gs_pointer_right_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var_x = module_var(0),
    .x_axis_settings = {},
    .source_var_y = module_var(0x29),
    .host_data_132 = {},
    .scale_y = HSI_GS_POINTER_SCALE,
    .host_data_144 = {},
    .callback_x = hsi_gs_right_x,
    .callback_y = hsi_gs_right_y,
    .host_data_176 = {},
};

// 8: bezel; its black window lets everything below show through.
static constinit FAILURE_RECORD hsi_bezel_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_bezel_next[] = {&hsi_to_arrow.header, nullptr};

constinit ELEMENT_STATIC_IMAGE hsi_bezel = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x1400,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_bezel_next,
        .failure_systems = hsi_bezel_failures,
        .image_flags = IMAGE_LOAD_FLAGS,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

// 9: TO triangle.
static constinit NONLINEARITY hsi_to_arrow_table[] = {
    {.pt = {151, 54}, .value = 0.0, .degrees = 0.0},
    {.pt = {147, 49}, .value = 359.0, .degrees = 0.0},
};
static constinit FAILURE_RECORD hsi_to_arrow_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_to_arrow_next[] = {&hsi_from_arrow.header, nullptr};

constinit ELEMENT_NEEDLE hsi_to_arrow = {
    .header = {
        .element_type = ELEMENT_TYPE_NEEDLE,
        .resource_id = 0x2600,
        .position = {153, 152},
        .previous_position = {0, 0},
        .ofs = {85, 48},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_to_arrow_next,
        .failure_systems = hsi_to_arrow_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .nonlinearity_table = hsi_to_arrow_table,
    .nonlinearity_count = 2,
    .host_data_120 = {},
    .update_callback = hsi_to_arrow_angle,
    .host_data_228 = {},
};

// 10: FROM triangle, on the TO triangle's pivot.
static constinit NONLINEARITY hsi_from_arrow_table[] = {
    {.pt = {150, 53}, .value = 0.0, .degrees = 0.0},
    {.pt = {148, 50}, .value = 359.0, .degrees = 0.0},
};
static constinit FAILURE_RECORD hsi_from_arrow_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_from_arrow_next[] = {&hsi_course_pointer.header, nullptr};

constinit ELEMENT_NEEDLE hsi_from_arrow = {
    .header = {
        .element_type = ELEMENT_TYPE_NEEDLE,
        .resource_id = 0x2700,
        .position = {153, 152},
        .previous_position = {0, 0},
        .ofs = {85, 48},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_from_arrow_next,
        .failure_systems = hsi_from_arrow_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .nonlinearity_table = hsi_from_arrow_table,
    .nonlinearity_count = 2,
    .host_data_120 = {},
    .update_callback = hsi_from_arrow_angle,
    .host_data_228 = {},
};

// 11: course pointer with its dot scale.
static constinit NONLINEARITY hsi_course_pointer_table[] = {
    {.pt = {150, 55}, .value = 0.0, .degrees = 0.0},
    {.pt = {149, 54}, .value = 359.0, .degrees = 0.0},
};
static constinit FAILURE_RECORD hsi_course_pointer_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_course_pointer_next[] = {&hsi_deviation_bar.header, nullptr};

constinit ELEMENT_NEEDLE hsi_course_pointer = {
    .header = {
        .element_type = ELEMENT_TYPE_NEEDLE,
        .resource_id = 0x1700,
        .position = {151, 150},
        .previous_position = {0, 0},
        .ofs = {83, 46},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_course_pointer_next,
        .failure_systems = hsi_course_pointer_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .nonlinearity_table = hsi_course_pointer_table,
    .nonlinearity_count = 2,
    .host_data_120 = {},
    .update_callback = hsi_course_pointer_angle,
    .host_data_228 = {},
};

// 12: course deviation bar, shifted by token 0x28 across the dot scale and turned with the course pointer.
static constinit FAILURE_RECORD hsi_deviation_bar_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_deviation_bar_next[] = {&hsi_aircraft_symbol.header, nullptr};

constinit ELEMENT_SPRITE hsi_deviation_bar = {
    .header = {
        .element_type = ELEMENT_TYPE_SPRITE,
        .resource_id = 0x2200,
        .position = {0, 0},
        .previous_position = {0, 0},
        .ofs = {150, 150},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_deviation_bar_next,
        .failure_systems = hsi_deviation_bar_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var_x = module_var(0x28),
    .host_data_88 = {},
    .scale_x = HSI_DEVIATION_SCALE,
    .source_var_y = module_var(0),
    .host_data_128 = {},
    .scale_y = 0.0,
    .source_var_rotation = module_var(0),
    .host_data_168 = {},
    // The sprite turns counter-clockwise, the needles clockwise.
    .scale_rotation = -1.0,
    .texture_scale_x = 1.0f,
    .texture_scale_y = 1.0f,
    .host_data_188 = {},
    .callback_x = hsi_deviation_x,
    .callback_y = hsi_deviation_y,
    .callback_rotation = hsi_deviation_angle,
    .host_data_328 = {},
};

// 13: aircraft symbol.
static constinit FAILURE_RECORD hsi_aircraft_symbol_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_aircraft_symbol_next[] = {&hsi_nav_flag.header, nullptr};

constinit ELEMENT_STATIC_IMAGE hsi_aircraft_symbol = {
    .header = {
        .element_type = ELEMENT_TYPE_STATIC_IMAGE,
        .resource_id = 0x1600,
        .position = {131, 127},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_aircraft_symbol_next,
        .failure_systems = hsi_aircraft_symbol_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .host_data = {},
};

// 14: NAV flag. Frame 1 exists but the callback always selects frame 0.
static constinit FAILURE_RECORD hsi_nav_flag_failures[] = {{}};
static constinit PELEMENT_HEADER hsi_nav_flag_next[] = {&hsi_hdg_flag.header, nullptr};

constinit ELEMENT_ICON hsi_nav_flag = {
    .header = {
        .element_type = ELEMENT_TYPE_ICON,
        .resource_id = 0x1800,
        .position = {77, 46},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = hsi_nav_flag_next,
        .failure_systems = hsi_nav_flag_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .icon_mode = 3,
    .host_data_96 = {},
    .frame_count = 2,
    .host_data_116 = {},
    .update_callback = hsi_nav_flag_frame,
    .host_data_136 = {},
};

// 15: HDG flag, the top layer and the end of the chain.
static constinit FAILURE_RECORD hsi_hdg_flag_failures[] = {{}};

constinit ELEMENT_ICON hsi_hdg_flag = {
    .header = {
        .element_type = ELEMENT_TYPE_ICON,
        .resource_id = 0x1900,
        .position = {153, 46},
        .previous_position = {0, 0},
        .ofs = {0, 0},
        .gauge_header = &gauge_header,
        .previous_element = nullptr,
        .next_element = nullptr,
        .failure_systems = hsi_hdg_flag_failures,
        .image_flags = IMAGE_LOAD_FLAGS_4000,
        .aircraft_special_instrumentation = 0,
        .reserved = 0,
    },
    .source_var = module_var(0),
    .host_data_88 = {},
    .icon_mode = 3,
    .host_data_96 = {},
    .frame_count = 2,
    .host_data_116 = {},
    .update_callback = hsi_hdg_flag_frame,
    .host_data_136 = {},
};

static constinit PELEMENT_HEADER hsi_root = &hsi_background.header;

constinit GAUGEHDR gauge_header = {
    .gauge_header_version = 800,
    .gauge_name = "compasscard",
    .elements_list = &hsi_root,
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
    .mouse_rect = hsi_mouse_rects,
    .gauge_callback = gauge_service,
    .user_data = 0,
    .host_data_92 = {},
};
