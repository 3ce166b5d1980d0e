// DME display strip (rangereadout). Reads the distance, speed and time of two DME receivers (element variables
// 0x1F, 0x20, 0x23, 0x24, 0x176) and the display's power (module variable 0x305, refreshed at every pre-update
// with 0x31, 0x0 and 0xA); shows the readouts of the selected receiver while the power is exactly 1.0. A left
// click on the selector sends 0x100FC on the move to DME 2 and 0x100FB on the move back to DME 1.
#include "dme_format.h"
#include "frame.h"
#include "sound.h"

constexpr UINT32 DME_SELECTOR_EVENT_TO_DME_1 = 0x100FB;
constexpr UINT32 DME_SELECTOR_EVENT_TO_DME_2 = 0x100FC;

constexpr SINT32 DME_1 = 0;
constexpr SINT32 DME_2 = 1;

constexpr FLOAT64 DME_POWER_ON = 1.0;

constexpr FLOAT32 DME_NO_READING = -1.0f;
constexpr FLOAT32 DME_SPEED_LIMIT = 990.0f;
constexpr FLOAT32 DME_TIME_LIMIT = 100.0f;

constexpr const char* DME_DISTANCE_FORMAT = "%5.1f";
constexpr const char* DME_SPEED_FORMAT = "%03.0f";
constexpr const char* DME_TIME_FORMAT = "%02.0f";

// The longest readout, a distance of minus the largest single-precision value, is 42 characters; then the NUL.
constexpr std::size_t DME_TEXT_CAPACITY = 43;

// Every readout box ends here, two columns past the 289-pixel face.
constexpr SINT32 DME_READOUT_RIGHT_EDGE = 291;
constexpr SINT32 DME_READOUT_HEIGHT = 26;

constexpr COLORREF DME_READOUT_RED = 0x000000FF;

static constinit MODULE_VAR dme_vars[] = {
    module_var(0x31),
    module_var(0x0),
    module_var(0xA),
    module_var(0x305),
};

static constinit MODULE_VAR& dme_power = dme_vars[3];

constinit SINT32 dme_selector_position = 0;

static bool dme_set_shown(SINT32 set)
{
    return dme_power.var_value == DME_POWER_ON && dme_selector_position == set;
}

static FLOAT32 dme_distance_limit(FLOAT32 v)
{
    return v == DME_NO_READING ? 0.0f : v;
}

static FLOAT32 dme_speed_limit(FLOAT32 v)
{
    if (v == DME_NO_READING)
        v = 0.0f;
    return v > DME_SPEED_LIMIT ? 0.0f : v;
}

static FLOAT32 dme_time_limit(FLOAT32 v)
{
    return v > DME_TIME_LIMIT ? 0.0f : v;
}

// One readout: narrow the source, apply the kind's limit, show or hide by the set, light it, write the text.
static FLOAT64 dme_readout(PELEMENT_HEADER element, FLOAT32 (*limit)(FLOAT32), const char* format, SINT32 set)
{
    ELEMENT_STRING* readout = reinterpret_cast<ELEMENT_STRING*>(element);
    FLOAT32 v = limit(static_cast<FLOAT32>(readout->source_vars[0].var_value));
    gauge_set_hidden(element, !dme_set_shown(set));
    gauge_set_flag(element, IMAGE_USE_BRIGHT, true);
    dme_format(readout->text, DME_TEXT_CAPACITY, format, v);
    return 0.0;
}

FLOAT64 GAUGE_STDCALL dme1_distance_text(PELEMENT_HEADER element)
{
    return dme_readout(element, dme_distance_limit, DME_DISTANCE_FORMAT, DME_1);
}

FLOAT64 GAUGE_STDCALL dme1_speed_text(PELEMENT_HEADER element)
{
    return dme_readout(element, dme_speed_limit, DME_SPEED_FORMAT, DME_1);
}

FLOAT64 GAUGE_STDCALL dme1_time_text(PELEMENT_HEADER element)
{
    return dme_readout(element, dme_time_limit, DME_TIME_FORMAT, DME_1);
}

FLOAT64 GAUGE_STDCALL dme2_distance_text(PELEMENT_HEADER element)
{
    return dme_readout(element, dme_distance_limit, DME_DISTANCE_FORMAT, DME_2);
}

FLOAT64 GAUGE_STDCALL dme2_speed_text(PELEMENT_HEADER element)
{
    return dme_readout(element, dme_speed_limit, DME_SPEED_FORMAT, DME_2);
}

FLOAT64 GAUGE_STDCALL dme2_time_text(PELEMENT_HEADER element)
{
    return dme_readout(element, dme_time_limit, DME_TIME_FORMAT, DME_2);
}

// Drawn powered or not: the switch is a mechanical part of the face.
FLOAT64 GAUGE_STDCALL dme_selector_frame(PELEMENT_HEADER /*element*/)
{
    return static_cast<FLOAT64>(dme_selector_position);
}

FLOAT64 GAUGE_STDCALL dme_legend_frame(PELEMENT_HEADER element)
{
    gauge_set_hidden(element, dme_power.var_value != DME_POWER_ON);
    gauge_set_flag(element, IMAGE_USE_BRIGHT, true);
    return reinterpret_cast<ELEMENT_ICON*>(element)->source_var.var_value;
}

BOOL GAUGE_STDCALL dme_selector_click(PIXPOINT* /*relative_point*/, UINT32 /*mouse_flags*/)
{
    if (dme_selector_position == DME_2) {
        trigger_key_event(DME_SELECTOR_EVENT_TO_DME_1, 0);
        dme_selector_position = DME_1;
    } else {
        trigger_key_event(DME_SELECTOR_EVENT_TO_DME_2, 0);
        dme_selector_position = DME_2;
    }
    return 0;
}

void gauge_pre_initialize()
{
    gauge_sound_bind();
}

void gauge_pre_update()
{
    gauge_refresh_vars(dme_vars);
}

void gauge_pre_draw()
{
    gauge_first_draw_step(&dme_selector_position);
}

void gauge_pre_kill()
{
    gauge_sound_release();
}

// The chain from the bottom layer to the top: each list holds the element drawn next.
extern PELEMENT_HEADER dme_face_next[];
extern PELEMENT_HEADER dme1_distance_next[];
extern PELEMENT_HEADER dme1_speed_next[];
extern PELEMENT_HEADER dme1_time_next[];
extern PELEMENT_HEADER dme2_distance_next[];
extern PELEMENT_HEADER dme2_speed_next[];
extern PELEMENT_HEADER dme2_time_next[];
extern PELEMENT_HEADER dme_selector_next[];

static constinit FAILURE_RECORD dme_face_failures[] = {{}};
static constinit FAILURE_RECORD dme1_distance_failures[] = {{}};
static constinit FAILURE_RECORD dme1_speed_failures[] = {{}};
static constinit FAILURE_RECORD dme1_time_failures[] = {{}};
static constinit FAILURE_RECORD dme2_distance_failures[] = {{}};
static constinit FAILURE_RECORD dme2_speed_failures[] = {{}};
static constinit FAILURE_RECORD dme2_time_failures[] = {{}};
static constinit FAILURE_RECORD dme_selector_failures[] = {{}};
static constinit FAILURE_RECORD dme_legend_failures[] = {{}};

// The six readouts differ only in place, source and callback; each box ends at the same edge.
constexpr ELEMENT_STRING dme_readout_record(PIXPOINT position, UINT32 token, PELEMENT_CALLBACK callback,
                                            FAILURE_RECORD* failures, PELEMENT_HEADER* next)
{
    return element_string(position, IMAGE_LOAD_FLAGS, {DME_READOUT_RIGHT_EDGE - position.x, DME_READOUT_HEIGHT}, token,
                          DME_READOUT_RED, "Quartz", callback, failures, next);
}

//                                                    id      position  load flags        failures           next
static constinit auto dme_face = element_static_image(0x1200, {0, 0},   IMAGE_LOAD_FLAGS, dme_face_failures, dme_face_next);

//                                                       position   token  callback            failures                next
static constinit auto dme1_distance = dme_readout_record({22, 8},  0x1F,  dme1_distance_text, dme1_distance_failures, dme1_distance_next);
static constinit auto dme1_speed    = dme_readout_record({82, 8},  0x20,  dme1_speed_text,    dme1_speed_failures,    dme1_speed_next);
static constinit auto dme1_time     = dme_readout_record({125, 8}, 0x176, dme1_time_text,     dme1_time_failures,     dme1_time_next);
static constinit auto dme2_distance = dme_readout_record({22, 8},  0x23,  dme2_distance_text, dme2_distance_failures, dme2_distance_next);
static constinit auto dme2_speed    = dme_readout_record({82, 8},  0x24,  dme2_speed_text,    dme2_speed_failures,    dme2_speed_next);
static constinit auto dme2_time     = dme_readout_record({125, 8}, 0x176, dme2_time_text,     dme2_time_failures,     dme2_time_next);

// The legend declares two frames and has one bitmap: its callback only ever selects frame 0.
//                                                id      position   load flags             token frames callback            failures               next
static constinit auto dme_selector = element_icon(0x1300, {182, 19}, IMAGE_LOAD_FLAGS,      0,    2,     dme_selector_frame, dme_selector_failures, dme_selector_next);
static constinit auto dme_legend   = element_icon(0x100,  {38, 27},  IMAGE_LOAD_FLAGS_4000, 0,    2,     dme_legend_frame,   dme_legend_failures,   nullptr);

constinit PELEMENT_HEADER dme_face_next[] = {&dme1_distance.header, nullptr};
constinit PELEMENT_HEADER dme1_distance_next[] = {&dme1_speed.header, nullptr};
constinit PELEMENT_HEADER dme1_speed_next[] = {&dme1_time.header, nullptr};
constinit PELEMENT_HEADER dme1_time_next[] = {&dme2_distance.header, nullptr};
constinit PELEMENT_HEADER dme2_distance_next[] = {&dme2_speed.header, nullptr};
constinit PELEMENT_HEADER dme2_speed_next[] = {&dme2_time.header, nullptr};
constinit PELEMENT_HEADER dme2_time_next[] = {&dme_selector.header, nullptr};
constinit PELEMENT_HEADER dme_selector_next[] = {&dme_legend.header, nullptr};

static constinit PELEMENT_HEADER dme_root = &dme_face.header;

static constinit MOUSERECT dme_mouse_rects[] = {
    mouse_parent_begin(),
    //               x    y   width height   cursor       flags             callback
    mouse_click_area({182, 14, 28,   16},    CURSOR_HAND, MOUSE_LEFTSINGLE, dme_selector_click),
    mouse_parent_end(),
    mouse_list_end(),
};

constinit GAUGEHDR gauge_header = gauge_header_record("rangereadout", &dme_root, dme_mouse_rects);
