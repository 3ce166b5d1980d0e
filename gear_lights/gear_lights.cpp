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

extern PELEMENT_HEADER gear_lights_face_next[];
extern PELEMENT_HEADER gear_light_upper_next[];
extern PELEMENT_HEADER gear_light_lower_left_next[];

static constinit FAILURE_RECORD gear_lights_face_failures[] = {{}};
static constinit FAILURE_RECORD gear_light_upper_failures[] = {{}};
static constinit FAILURE_RECORD gear_light_lower_left_failures[] = {{}};
static constinit FAILURE_RECORD gear_light_lower_right_failures[] = {{}};

// The face's three lamp windows, each under its light; the lights share one set of frames, unlit, red and green.
//                                                                  id                 position  load flags             token  frames callback          failures                         next
static constinit auto gear_lights_face       = element_static_image(0x100,             {0, 0},   IMAGE_LOAD_FLAGS,                                     gear_lights_face_failures,       gear_lights_face_next);
static constinit auto gear_light_upper       = element_icon(        GEAR_LIGHT_FRAMES, {24, 1},  IMAGE_LOAD_FLAGS_4000, 0x14C, 3,     gear_light_frame, gear_light_upper_failures,       gear_light_upper_next);
static constinit auto gear_light_lower_left  = element_icon(        GEAR_LIGHT_FRAMES, {1, 24},  IMAGE_LOAD_FLAGS_4000, 0x14D, 3,     gear_light_frame, gear_light_lower_left_failures,  gear_light_lower_left_next);
static constinit auto gear_light_lower_right = element_icon(        GEAR_LIGHT_FRAMES, {43, 24}, IMAGE_LOAD_FLAGS_4000, 0x14E, 3,     gear_light_frame, gear_light_lower_right_failures, nullptr);

constinit PELEMENT_HEADER gear_lights_face_next[]      = {&gear_light_upper.header, nullptr};
constinit PELEMENT_HEADER gear_light_upper_next[]      = {&gear_light_lower_left.header, nullptr};
constinit PELEMENT_HEADER gear_light_lower_left_next[] = {&gear_light_lower_right.header, nullptr};

static constinit PELEMENT_HEADER gear_lights_root = &gear_lights_face.header;

// No click area: the parent frame alone.
static constinit MOUSERECT gear_lights_mouse_rects[] = {
    mouse_parent_begin(),
    mouse_parent_end(),
    mouse_list_end(),
};

constinit GAUGEHDR gauge_header =
    gauge_header_record("wheelstatus", &gear_lights_root, gear_lights_mouse_rects, GAUGE_FORWARDING_ROUTINES);
