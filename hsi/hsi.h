// Horizontal situation indicator (compasscard). Reads eight simulator variables into hsi_vars at every pre-update
// (course 0x356, heading 0x51, glideslope gate 0x2C, NAV gate 0x31, HDG gate 0x6A, heading bug 0x6B, power 0x305,
// TO/FROM 0x355) and lets the host refresh the elements' own variables (0x51 card, 0x28 deviation, 0x29 glideslope).
// Shows the card, needles, pointers and flags from them; the two knobs send 0x1007E/0x1007F (course) and
// 0x10158/0x10157 (heading), each with value 0.
#pragma once

#include "frame.h"

// Value callbacks, named by the element records.
FLOAT64 GAUGE_STDCALL hsi_card_x(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_card_y(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_card_angle(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_deviation_x(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_deviation_y(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_deviation_angle(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_course_pointer_angle(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_heading_bug_angle(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_to_arrow_angle(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_from_arrow_angle(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_gs_left_x(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_gs_left_y(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_gs_right_x(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_gs_right_y(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_hdg_flag_frame(PELEMENT_HEADER element);
FLOAT64 GAUGE_STDCALL hsi_nav_flag_frame(PELEMENT_HEADER element);

// The knobs' click areas, named by the gauge header.
extern MOUSERECT hsi_mouse_rects[];
