// The HSI's element chain, from the background at the bottom to the HDG flag on top, and its gauge header.
#include "hsi.h"

// Pixels of glideslope pointer travel per unit of token 0x29: 52.5 pixels at full scale 127.
constexpr FLOAT64 HSI_GS_POINTER_SCALE = 0.413385826771654;
// Pixels of deviation bar shift per unit of token 0x28: 47 pixels toward negative x at full scale 127.
constexpr FLOAT64 HSI_DEVIATION_SCALE = -0.37007874015748;

// The gauge points the needles turn about; the TO and FROM triangles share one.
constexpr PIXPOINT HSI_BUG_AT = {151, 149};
constexpr PIXPOINT HSI_ARROWS_AT = {153, 152};
constexpr PIXPOINT HSI_COURSE_AT = {151, 150};

// Each list holds the element drawn next, so it is named before the chain and defined after it.
extern PELEMENT_HEADER hsi_background_next[];
extern PELEMENT_HEADER hsi_face_next[];
extern PELEMENT_HEADER hsi_card_next[];
extern PELEMENT_HEADER hsi_lubber_line_next[];
extern PELEMENT_HEADER hsi_heading_bug_next[];
extern PELEMENT_HEADER hsi_gs_pointer_left_next[];
extern PELEMENT_HEADER hsi_gs_pointer_right_next[];
extern PELEMENT_HEADER hsi_bezel_next[];
extern PELEMENT_HEADER hsi_to_arrow_next[];
extern PELEMENT_HEADER hsi_from_arrow_next[];
extern PELEMENT_HEADER hsi_course_pointer_next[];
extern PELEMENT_HEADER hsi_deviation_bar_next[];
extern PELEMENT_HEADER hsi_aircraft_symbol_next[];
extern PELEMENT_HEADER hsi_nav_flag_next[];

static constinit FAILURE_RECORD hsi_background_failures[] = {{}};
static constinit FAILURE_RECORD hsi_face_failures[] = {{}};
static constinit FAILURE_RECORD hsi_card_failures[] = {{}};
static constinit FAILURE_RECORD hsi_lubber_line_failures[] = {{}};
static constinit FAILURE_RECORD hsi_heading_bug_failures[] = {{}};
static constinit FAILURE_RECORD hsi_gs_pointer_left_failures[] = {{}};
static constinit FAILURE_RECORD hsi_gs_pointer_right_failures[] = {{}};
static constinit FAILURE_RECORD hsi_bezel_failures[] = {{}};
static constinit FAILURE_RECORD hsi_to_arrow_failures[] = {{}};
static constinit FAILURE_RECORD hsi_from_arrow_failures[] = {{}};
static constinit FAILURE_RECORD hsi_course_pointer_failures[] = {{}};
static constinit FAILURE_RECORD hsi_deviation_bar_failures[] = {{}};
static constinit FAILURE_RECORD hsi_aircraft_symbol_failures[] = {{}};
static constinit FAILURE_RECORD hsi_nav_flag_failures[] = {{}};
static constinit FAILURE_RECORD hsi_hdg_flag_failures[] = {{}};

// The needle tables run from 0 within a degree of 12 o'clock to 359 almost a whole turn clockwise; the callbacks
// feed them angles in degrees.
//                                                                       needle at      degrees radius value
static constinit NONLINEARITY hsi_heading_bug_table[]    = {needle_entry(HSI_BUG_AT,    -0.5,   99,    0.0),
                                                            needle_entry(HSI_BUG_AT,    -2.5,   100,   359.0)};
static constinit NONLINEARITY hsi_to_arrow_table[]       = {needle_entry(HSI_ARROWS_AT, -1.0,   98,    0.0),
                                                            needle_entry(HSI_ARROWS_AT, -3.5,   103,   359.0)};
static constinit NONLINEARITY hsi_from_arrow_table[]     = {needle_entry(HSI_ARROWS_AT, -2.0,   99,    0.0),
                                                            needle_entry(HSI_ARROWS_AT, -3.0,   102,   359.0)};
static constinit NONLINEARITY hsi_course_pointer_table[] = {needle_entry(HSI_COURSE_AT, -0.5,   95,    0.0),
                                                            needle_entry(HSI_COURSE_AT, -1.0,   96,    359.0)};

// Each axis: the token the host refreshes, the scale, the callback. The card turns with token 0x51 and never moves;
// the deviation bar shifts with token 0x28 across the dot scale and turns with the course pointer, the other way
// from the needles because a sprite turns counter-clockwise.
//                                          x                                             y                          rotation
constexpr sprite_axes HSI_CARD_AXES      = {{0,    0.0,                 hsi_card_x},      {0, 0.0, hsi_card_y},      {0x51, 1.0,  hsi_card_angle}};
constexpr sprite_axes HSI_DEVIATION_AXES = {{0x28, HSI_DEVIATION_SCALE, hsi_deviation_x}, {0, 0.0, hsi_deviation_y}, {0,    -1.0, hsi_deviation_angle}};

// The chain from the bottom layer to the top. The bezel's black window lets everything below it show through; the
// sprites' clip pictures (0x1201, 0x2201) keep the card and the bar inside the dial; frame 1 of each flag exists
// but its callback always selects frame 0.
//                                                                id      position       load flags                                                                           failures                       next
static constinit auto hsi_background       = element_static_image(0x100,  {0, 0},        IMAGE_LOAD_FLAGS,                                                                    hsi_background_failures,       hsi_background_next);
static constinit auto hsi_face             = element_static_image(0x1100, {0, 0},        IMAGE_LOAD_FLAGS_4000,                                                               hsi_face_failures,             hsi_face_next);
//                                                                                                              centre      axes
static constinit auto hsi_card             = element_sprite(      0x1200, {0, 0},        IMAGE_LOAD_FLAGS_4000, {149, 149}, HSI_CARD_AXES,                                    hsi_card_failures,             hsi_card_next);
static constinit auto hsi_lubber_line      = element_static_image(0x2400, {145, 30},     IMAGE_LOAD_FLAGS_4000,                                                               hsi_lubber_line_failures,      hsi_lubber_line_next);
//                                                                                                              pivot     table                     callback
static constinit auto hsi_heading_bug      = element_needle(      0x2500, HSI_BUG_AT,    IMAGE_LOAD_FLAGS_4000, {16, 10}, hsi_heading_bug_table,    hsi_heading_bug_angle,    hsi_heading_bug_failures,      hsi_heading_bug_next);
//                                                                                                              token y scale y               callback x      callback y
static constinit auto hsi_gs_pointer_left  = element_slider(      0x2000, {23, 147},     IMAGE_LOAD_FLAGS_4000, 0x29,   HSI_GS_POINTER_SCALE, hsi_gs_left_x,  hsi_gs_left_y,  hsi_gs_pointer_left_failures,  hsi_gs_pointer_left_next);
static constinit auto hsi_gs_pointer_right = element_slider(      0x2100, {256, 147},    IMAGE_LOAD_FLAGS_4000, 0x29,   HSI_GS_POINTER_SCALE, hsi_gs_right_x, hsi_gs_right_y, hsi_gs_pointer_right_failures, hsi_gs_pointer_right_next);
static constinit auto hsi_bezel            = element_static_image(0x1400, {0, 0},        IMAGE_LOAD_FLAGS,                                                                    hsi_bezel_failures,            hsi_bezel_next);
//                                                                                                              pivot     table                     callback
static constinit auto hsi_to_arrow         = element_needle(      0x2600, HSI_ARROWS_AT, IMAGE_LOAD_FLAGS_4000, {85, 48}, hsi_to_arrow_table,       hsi_to_arrow_angle,       hsi_to_arrow_failures,         hsi_to_arrow_next);
static constinit auto hsi_from_arrow       = element_needle(      0x2700, HSI_ARROWS_AT, IMAGE_LOAD_FLAGS_4000, {85, 48}, hsi_from_arrow_table,     hsi_from_arrow_angle,     hsi_from_arrow_failures,       hsi_from_arrow_next);
static constinit auto hsi_course_pointer   = element_needle(      0x1700, HSI_COURSE_AT, IMAGE_LOAD_FLAGS_4000, {83, 46}, hsi_course_pointer_table, hsi_course_pointer_angle, hsi_course_pointer_failures,   hsi_course_pointer_next);
//                                                                                                              centre      axes
static constinit auto hsi_deviation_bar    = element_sprite(      0x2200, {0, 0},        IMAGE_LOAD_FLAGS_4000, {150, 150}, HSI_DEVIATION_AXES,                               hsi_deviation_bar_failures,    hsi_deviation_bar_next);
static constinit auto hsi_aircraft_symbol  = element_static_image(0x1600, {131, 127},    IMAGE_LOAD_FLAGS_4000,                                                               hsi_aircraft_symbol_failures,  hsi_aircraft_symbol_next);
//                                                                                                              token frames callback
static constinit auto hsi_nav_flag         = element_icon(        0x1800, {77, 46},      IMAGE_LOAD_FLAGS_4000, 0,    2,     hsi_nav_flag_frame,                              hsi_nav_flag_failures,         hsi_nav_flag_next);
static constinit auto hsi_hdg_flag         = element_icon(        0x1900, {153, 46},     IMAGE_LOAD_FLAGS_4000, 0,    2,     hsi_hdg_flag_frame,                              hsi_hdg_flag_failures,         nullptr);

constinit PELEMENT_HEADER hsi_background_next[]       = {&hsi_face.header, nullptr};
constinit PELEMENT_HEADER hsi_face_next[]             = {&hsi_card.header, nullptr};
constinit PELEMENT_HEADER hsi_card_next[]             = {&hsi_lubber_line.header, nullptr};
constinit PELEMENT_HEADER hsi_lubber_line_next[]      = {&hsi_heading_bug.header, nullptr};
constinit PELEMENT_HEADER hsi_heading_bug_next[]      = {&hsi_gs_pointer_left.header, nullptr};
constinit PELEMENT_HEADER hsi_gs_pointer_left_next[]  = {&hsi_gs_pointer_right.header, nullptr};
constinit PELEMENT_HEADER hsi_gs_pointer_right_next[] = {&hsi_bezel.header, nullptr};
constinit PELEMENT_HEADER hsi_bezel_next[]            = {&hsi_to_arrow.header, nullptr};
constinit PELEMENT_HEADER hsi_to_arrow_next[]         = {&hsi_from_arrow.header, nullptr};
constinit PELEMENT_HEADER hsi_from_arrow_next[]       = {&hsi_course_pointer.header, nullptr};
constinit PELEMENT_HEADER hsi_course_pointer_next[]   = {&hsi_deviation_bar.header, nullptr};
constinit PELEMENT_HEADER hsi_deviation_bar_next[]    = {&hsi_aircraft_symbol.header, nullptr};
constinit PELEMENT_HEADER hsi_aircraft_symbol_next[]  = {&hsi_nav_flag.header, nullptr};
constinit PELEMENT_HEADER hsi_nav_flag_next[]         = {&hsi_hdg_flag.header, nullptr};

static constinit PELEMENT_HEADER hsi_root = &hsi_background.header;

constinit GAUGEHDR gauge_header = gauge_header_record("compasscard", &hsi_root, hsi_mouse_rects);
