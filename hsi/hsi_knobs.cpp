// The course and heading knobs: each half of a knob sends one key event and changes nothing in the gauge; the
// pointers follow only when the simulator's course and bug values come back at the next update.
#include "hsi.h"

constexpr UINT32 HSI_COURSE_LEFT_EVENT = 0x1007E;
constexpr UINT32 HSI_COURSE_RIGHT_EVENT = 0x1007F;
// The heading knob's halves send the two ids the other way round from the course knob.
constexpr UINT32 HSI_HEADING_LEFT_EVENT = 0x10158;
constexpr UINT32 HSI_HEADING_RIGHT_EVENT = 0x10157;

// The host's own bit 0x00200000 rides along with the left button on every knob area.
constexpr UINT32 HSI_KNOB_MOUSE_FLAGS = MOUSE_LEFTSINGLE | 0x00200000;

static BOOL hsi_knob_send(UINT32 event_id)
{
    trigger_key_event(event_id, 0);
    return 0;
}

BOOL GAUGE_STDCALL hsi_course_left_click(PIXPOINT* /*relative_point*/, UINT32 /*mouse_flags*/)
{
    return hsi_knob_send(HSI_COURSE_LEFT_EVENT);
}

BOOL GAUGE_STDCALL hsi_course_right_click(PIXPOINT* /*relative_point*/, UINT32 /*mouse_flags*/)
{
    return hsi_knob_send(HSI_COURSE_RIGHT_EVENT);
}

BOOL GAUGE_STDCALL hsi_heading_left_click(PIXPOINT* /*relative_point*/, UINT32 /*mouse_flags*/)
{
    return hsi_knob_send(HSI_HEADING_LEFT_EVENT);
}

BOOL GAUGE_STDCALL hsi_heading_right_click(PIXPOINT* /*relative_point*/, UINT32 /*mouse_flags*/)
{
    return hsi_knob_send(HSI_HEADING_RIGHT_EVENT);
}

constinit MOUSERECT hsi_mouse_rects[] = {
    mouse_parent_begin(),
    //               x    y    width height   cursor            flags                 callback
    mouse_click_area({9,   218, 18,   36},    CURSOR_DOWNARROW, HSI_KNOB_MOUSE_FLAGS, hsi_course_left_click),
    mouse_click_area({30,  217, 17,   41},    CURSOR_UPARROW,   HSI_KNOB_MOUSE_FLAGS, hsi_course_right_click),
    mouse_click_area({255, 218, 17,   39},    CURSOR_DOWNARROW, HSI_KNOB_MOUSE_FLAGS, hsi_heading_left_click),
    mouse_click_area({275, 217, 17,   38},    CURSOR_UPARROW,   HSI_KNOB_MOUSE_FLAGS, hsi_heading_right_click),
    mouse_parent_end(),
    mouse_list_end(),
};
