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

extern PELEMENT_HEADER fuel_selector_face_next[];

static constinit FAILURE_RECORD fuel_selector_face_failures[] = {{}};
static constinit FAILURE_RECORD fuel_selector_lever_failures[] = {{}};

// The lever declares three frames and has two bitmaps: the position never selects frame 2.
//                                                               id      position load flags        token frames callback             failures                      next
static constinit auto fuel_selector_face  = element_static_image(0x100,  {0, 0},  IMAGE_LOAD_FLAGS,                                 fuel_selector_face_failures,  fuel_selector_face_next);
static constinit auto fuel_selector_lever = element_icon(        0x1100, {0, 0},  IMAGE_LOAD_FLAGS, 0,    3,     fuel_selector_frame, fuel_selector_lever_failures, nullptr);

constinit PELEMENT_HEADER fuel_selector_face_next[] = {&fuel_selector_lever.header, nullptr};

static constinit PELEMENT_HEADER fuel_selector_root = &fuel_selector_face.header;

static constinit MOUSERECT fuel_selector_mouse_rects[] = {
    mouse_parent_begin(),
    //               x  y  width height   cursor       flags             callback
    mouse_click_area({0, 0, 23,   38},    CURSOR_HAND, MOUSE_LEFTSINGLE, fuel_selector_click),
    mouse_parent_end(),
    mouse_list_end(),
};

constinit GAUGEHDR gauge_header = gauge_header_record("tankvalve", &fuel_selector_root, fuel_selector_mouse_rects);
