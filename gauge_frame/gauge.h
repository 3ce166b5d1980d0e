// The panel system's records, services and constants, as a gauge module sees them: little-endian, 4-byte
// packing, 32-bit pointers. Every size and offset the host relies on is asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

#define GAUGE_STDCALL __attribute__((stdcall))

#pragma pack(push, 4)

using UINT32 = std::uint32_t;
using SINT32 = std::int32_t;
using FLOAT32 = float;
using FLOAT64 = double;
using BOOL = std::int32_t;
using COLORREF = std::uint32_t;

struct GAUGEHDR;
struct ELEMENT_HEADER;

using PELEMENT_HEADER = ELEMENT_HEADER*;

// Crossings of the module boundary: the callee removes its arguments.
using MODULE_ROUTINE = void GAUGE_STDCALL (*)();
using PQUERY_ROUTINE = void GAUGE_STDCALL (*)();
using PINSTALL_ROUTINE = void GAUGE_STDCALL (*)(void* resource_handle);
using PINITIALIZE_ROUTINE = void GAUGE_STDCALL (*)();
using PUPDATE_ROUTINE = void GAUGE_STDCALL (*)();
using PGENERATE_ROUTINE = void GAUGE_STDCALL (*)(UINT32 phase);
using PDRAW_ROUTINE = void GAUGE_STDCALL (*)();
using PKILL_ROUTINE = void GAUGE_STDCALL (*)();
using PGAUGE_CALLBACK = void GAUGE_STDCALL (*)(GAUGEHDR* gauge, SINT32 service_id, UINT32 extra_data);
// An element callback is called at every update of its element, after the host has refreshed the MODULE_VARs
// inside the record; its result is the element's value (an icon's frame, a needle's table value, a slider's or
// sprite's axis value, 0 for a string once its text is written). Of its own record it changes image_flags only
// (see the image flags below) and, for a string, the text in the host's buffer.
using PELEMENT_CALLBACK = FLOAT64 GAUGE_STDCALL (*)(PELEMENT_HEADER element);

struct PIXPOINT {
    SINT32 x;
    SINT32 y;
};

struct PIXBOX {
    SINT32 x;
    SINT32 y;
    SINT32 width;
    SINT32 height;
};

using PMOUSE_FUNCTION = BOOL GAUGE_STDCALL (*)(PIXPOINT* relative_point, UINT32 mouse_flags);

struct MODULE_VAR {
    UINT32 id;
    void* var_ptr;
    UINT32 var_type;
    FLOAT64 var_value;
    FLOAT64 var_old;
};

// Service codes of the gauge service callback.
enum : SINT32 {
    PANEL_SERVICE_PRE_QUERY = 0,
    PANEL_SERVICE_POST_QUERY = 1,
    PANEL_SERVICE_PRE_INSTALL = 2,
    PANEL_SERVICE_POST_INSTALL = 3,
    PANEL_SERVICE_PRE_INITIALIZE = 4,
    PANEL_SERVICE_POST_INITIALIZE = 5,
    PANEL_SERVICE_PRE_UPDATE = 6,
    PANEL_SERVICE_POST_UPDATE = 7,
    PANEL_SERVICE_PRE_GENERATE = 8,
    PANEL_SERVICE_POST_GENERATE = 9,
    PANEL_SERVICE_PRE_DRAW = 10,
    PANEL_SERVICE_POST_DRAW = 11,
    PANEL_SERVICE_PRE_KILL = 12,
    PANEL_SERVICE_POST_KILL = 13,
};

enum : UINT32 {
    ELEMENT_TYPE_STATIC_IMAGE = 0,
    ELEMENT_TYPE_NEEDLE = 1,
    ELEMENT_TYPE_STRING = 2,
    ELEMENT_TYPE_SLIDER = 3,
    ELEMENT_TYPE_ICON = 4,
    ELEMENT_TYPE_SPRITE = 6,
};

// Bits of an element's image_flags. A record is loaded with IMAGE_LOAD_FLAGS or IMAGE_LOAD_FLAGS_4000 and no other
// bit; after that only its own callbacks change the word, and only two bits of it: they set or clear IMAGE_HIDDEN
// and set IMAGE_USE_BRIGHT, by read-modify-write (gauge_set_flag), leaving every other bit as it was.
enum : UINT32 {
    IMAGE_USE_TRANSPARENCY = 0x1,  // at load on every element: pure black pixels of its bitmaps are not drawn
    IMAGE_USE_ERASE = 0x2,         // at load on every element
    IMAGE_USE_BRIGHT = 0x4,        // set by a callback: drawn at full brightness in night mode
    // Two drawing options of the panel system, set at load and never changed: 0x80 on every element, 0x4000 on
    // those an instrument loads with IMAGE_LOAD_FLAGS_4000. The host keeps them and draws the same without them.
    IMAGE_DRAW_OPTION_80 = 0x80,
    IMAGE_DRAW_OPTION_4000 = 0x4000,
    IMAGE_HIDDEN = 0x40000000,  // set by a callback to hide the element, cleared to show it
};

// The two load values an element record may carry.
constexpr UINT32 IMAGE_LOAD_FLAGS = IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE | IMAGE_DRAW_OPTION_80;
constexpr UINT32 IMAGE_LOAD_FLAGS_4000 = IMAGE_LOAD_FLAGS | IMAGE_DRAW_OPTION_4000;
static_assert(IMAGE_LOAD_FLAGS == 0x83 && IMAGE_LOAD_FLAGS_4000 == 0x4083);

enum : UINT32 {
    MOUSE_RECT_EOL = 0,
    MOUSE_RECT_PARENT = 1,
    MOUSE_RECT_CHILD = 2,
    MOUSE_RECT_END_PARENT = 3,
};

enum : SINT32 {
    CURSOR_NONE = -1,
    CURSOR_UPARROW = 1,
    CURSOR_DOWNARROW = 2,
    CURSOR_HAND = 5,
};

enum : UINT32 {
    MOUSE_LEFTSINGLE = 0x20000000,
};

constexpr UINT32 RESOURCE_ID_NONE = 0xFFFFFFFF;

struct FAILURE_RECORD {
    UINT32 failure_key;
    UINT32 failure_action;
    UINT32 reserved;
};

// The first 60 bytes of every element. The elements form one chain from the bottom layer to the top: next_element
// is a NULL-terminated list holding the element drawn next, or NULL on the top element. `position` is the top-left
// corner of the element's bitmap or text box on the gauge (a needle's pivot point, a sprite's clip picture
// corner); `ofs` is a needle's pivot in its bitmap or a sprite's texture centre on its clip picture, 0 otherwise.
struct ELEMENT_HEADER {
    UINT32 element_type;
    UINT32 resource_id;
    PIXPOINT position;
    PIXPOINT previous_position;
    PIXPOINT ofs;
    GAUGEHDR* gauge_header;
    ELEMENT_HEADER* previous_element;
    ELEMENT_HEADER** next_element;
    FAILURE_RECORD* failure_systems;
    UINT32 image_flags;
    UINT32 aircraft_special_instrumentation;
    UINT32 reserved;
};

struct ELEMENT_STATIC_IMAGE {
    ELEMENT_HEADER header;
    std::uint8_t host_data[36];
};

// One point of a needle's table. The host takes the needle's angle for a value from the points: each point's angle
// is its direction from the needle's position, clockwise from 12 o'clock; each entry lies clockwise after the one
// before it (so points at 0 and 359 degrees sweep almost a whole turn); between entries the angle runs linearly
// with the value, beyond the table it holds at the end. `degrees` is unused: 0 in the module.
struct NONLINEARITY {
    PIXPOINT pt;
    FLOAT64 value;
    FLOAT64 degrees;
};

// A needle's bitmap is drawn turned about its `ofs` pixel, whose centre sits on the centre of the gauge pixel at
// `position`; unturned, the bitmap points to 3 o'clock.
struct ELEMENT_NEEDLE {
    ELEMENT_HEADER header;
    MODULE_VAR source_var;
    std::uint8_t host_data_88[24];
    NONLINEARITY* nonlinearity_table;
    SINT32 nonlinearity_count;
    std::uint8_t host_data_120[104];
    PELEMENT_CALLBACK update_callback;
    std::uint8_t host_data_228[8];
};

// A string's text, written by its callback into the buffer whose address the host stores in `text`, is drawn in
// the box of `box_size` pixels at `position`.
struct ELEMENT_STRING {
    ELEMENT_HEADER header;
    MODULE_VAR source_vars[3];
    std::uint8_t host_data_144[40];
    char* text;
    std::uint8_t host_data_188[4];
    PIXPOINT box_size;
    std::uint8_t host_data_200[8];
    COLORREF text_color;
    COLORREF text_color_2;
    COLORREF text_color_3;
    std::uint8_t host_data_220[28];
    char font_name[32];
    SINT32 font_weight;
    UINT32 font_charset;
    std::uint8_t host_data_288[4];
    UINT32 text_format;
    std::uint8_t host_data_296[16];
    PELEMENT_CALLBACK update_callback;
    std::uint8_t host_data_316[8];
};

// A slider's bitmap is drawn at `position` shifted by each axis value times its scale, in pixels. The x axis's
// scale lies inside x_axis_settings, zero in every slider here, so they move along y only.
struct ELEMENT_SLIDER {
    ELEMENT_HEADER header;
    MODULE_VAR source_var_x;
    std::uint8_t x_axis_settings[16];
    MODULE_VAR source_var_y;
    std::uint8_t host_data_132[4];
    FLOAT64 scale_y;
    std::uint8_t host_data_144[24];
    PELEMENT_CALLBACK callback_x;
    PELEMENT_CALLBACK callback_y;
    std::uint8_t host_data_176[16];
};

// How an icon's value picks its frame. Mode 3, the one every icon here uses, takes the value as the frame number
// itself: the host rounds it to the nearest whole frame, holds it within 0 to frame_count - 1 (a value that is not
// a number shows frame 0) and draws bitmap resource_id + frame, or nothing where that frame has no bitmap.
constexpr UINT32 ICON_MODE_VALUE_IS_FRAME = 3;

struct ELEMENT_ICON {
    ELEMENT_HEADER header;
    MODULE_VAR source_var;
    std::uint8_t host_data_88[4];
    UINT32 icon_mode;
    std::uint8_t host_data_96[16];
    SINT32 frame_count;
    std::uint8_t host_data_116[16];
    PELEMENT_CALLBACK update_callback;
    std::uint8_t host_data_136[4];
};

// A sprite draws its texture (bitmap resource_id) with the texture's centre pixel (width / 2, height / 2) on the
// gauge pixel `position` + `ofs`, shifted along the texture's own axes by the x and y values times their scales
// and turned counter-clockwise by the rotation value times its scale, in degrees. It shows only where its clip
// picture (bitmap resource_id + 1, placed at `position`) is not black; no record names the clip picture.
struct ELEMENT_SPRITE {
    ELEMENT_HEADER header;
    MODULE_VAR source_var_x;
    std::uint8_t host_data_88[4];
    FLOAT64 scale_x;
    MODULE_VAR source_var_y;
    std::uint8_t host_data_128[4];
    FLOAT64 scale_y;
    MODULE_VAR source_var_rotation;
    std::uint8_t host_data_168[4];
    FLOAT64 scale_rotation;
    FLOAT32 texture_scale_x;
    FLOAT32 texture_scale_y;
    std::uint8_t host_data_188[128];
    PELEMENT_CALLBACK callback_x;
    PELEMENT_CALLBACK callback_y;
    PELEMENT_CALLBACK callback_rotation;
    std::uint8_t host_data_328[24];
};

struct MOUSERECT {
    UINT32 rect_type;
    PIXBOX relative_box;
    SINT32 cursor;
    UINT32 help_id;
    UINT32 mouse_flags;
    UINT32 event_id;
    PMOUSE_FUNCTION mouse_function;
    void* api_data;
};

constexpr UINT32 GAUGE_HEADER_VERSION = 800;

struct GAUGEHDR {
    UINT32 gauge_header_version;
    const char* gauge_name;
    PELEMENT_HEADER* elements_list;
    PQUERY_ROUTINE query_routine;
    PINSTALL_ROUTINE install_routine;
    PINITIALIZE_ROUTINE initialize_routine;
    PUPDATE_ROUTINE update_routine;
    PGENERATE_ROUTINE generate_routine;
    PDRAW_ROUTINE draw_routine;
    PKILL_ROUTINE kill_routine;
    UINT32 reserved;
    UINT32 size_x_mm;
    UINT32 size_y_mm;
    FLOAT32 x_adjust;
    FLOAT32 y_adjust;
    std::uint8_t host_data_60[20];
    MOUSERECT* mouse_rect;
    PGAUGE_CALLBACK gauge_callback;
    UINT32 user_data;
    std::uint8_t host_data_92[104];
};

// Linkage names the module and the linkage version; the host refuses a module whose values differ.
constexpr UINT32 GAUGE_MODULE_ID = 0x13;
constexpr UINT32 GAUGE_LINKAGE_VERSION = 0x0800;

struct GAUGESLINKAGE {
    UINT32 ModuleID;
    MODULE_ROUTINE ModuleInit;
    MODULE_ROUTINE ModuleDeinit;
    UINT32 ModuleFlags;
    UINT32 ModulePriority;
    UINT32 ModuleVersion;
    GAUGEHDR* gauge_header_ptr[2];
};

// The id of ImportTable's entry beside which the host stores the address of its PANELS table.
constexpr UINT32 PANELS_ENTRY_ID = 0x0F;

struct GAUGESIMPORT_ENTRY {
    UINT32 fnid;
    void* fnptr;
};

struct GAUGESIMPORT {
    GAUGESIMPORT_ENTRY PANELSentry;
    GAUGESIMPORT_ENTRY nullentry;
};

#pragma pack(pop)

static_assert(sizeof(void*) == 4, "gauge modules are 32-bit");

static_assert(sizeof(PIXPOINT) == 8);
static_assert(sizeof(PIXBOX) == 16);

static_assert(sizeof(MODULE_VAR) == 28);
static_assert(offsetof(MODULE_VAR, id) == 0);
static_assert(offsetof(MODULE_VAR, var_ptr) == 4);
static_assert(offsetof(MODULE_VAR, var_type) == 8);
static_assert(offsetof(MODULE_VAR, var_value) == 12);
static_assert(offsetof(MODULE_VAR, var_old) == 20);

static_assert(sizeof(FAILURE_RECORD) == 12);

static_assert(sizeof(ELEMENT_HEADER) == 60);
static_assert(offsetof(ELEMENT_HEADER, element_type) == 0);
static_assert(offsetof(ELEMENT_HEADER, resource_id) == 4);
static_assert(offsetof(ELEMENT_HEADER, position) == 8);
static_assert(offsetof(ELEMENT_HEADER, previous_position) == 16);
static_assert(offsetof(ELEMENT_HEADER, ofs) == 24);
static_assert(offsetof(ELEMENT_HEADER, gauge_header) == 32);
static_assert(offsetof(ELEMENT_HEADER, previous_element) == 36);
static_assert(offsetof(ELEMENT_HEADER, next_element) == 40);
static_assert(offsetof(ELEMENT_HEADER, failure_systems) == 44);
static_assert(offsetof(ELEMENT_HEADER, image_flags) == 48);
static_assert(offsetof(ELEMENT_HEADER, aircraft_special_instrumentation) == 52);
static_assert(offsetof(ELEMENT_HEADER, reserved) == 56);

static_assert(sizeof(ELEMENT_STATIC_IMAGE) == 96);

static_assert(sizeof(NONLINEARITY) == 24);
static_assert(offsetof(NONLINEARITY, pt) == 0);
static_assert(offsetof(NONLINEARITY, value) == 8);
static_assert(offsetof(NONLINEARITY, degrees) == 16);

static_assert(sizeof(ELEMENT_NEEDLE) == 236);
static_assert(offsetof(ELEMENT_NEEDLE, source_var) == 60);
static_assert(offsetof(ELEMENT_NEEDLE, nonlinearity_table) == 112);
static_assert(offsetof(ELEMENT_NEEDLE, nonlinearity_count) == 116);
static_assert(offsetof(ELEMENT_NEEDLE, update_callback) == 224);

static_assert(sizeof(ELEMENT_STRING) == 324);
static_assert(offsetof(ELEMENT_STRING, source_vars) == 60);
static_assert(offsetof(ELEMENT_STRING, text) == 184);
static_assert(offsetof(ELEMENT_STRING, box_size) == 192);
static_assert(offsetof(ELEMENT_STRING, text_color) == 208);
static_assert(offsetof(ELEMENT_STRING, text_color_2) == 212);
static_assert(offsetof(ELEMENT_STRING, text_color_3) == 216);
static_assert(offsetof(ELEMENT_STRING, font_name) == 248);
static_assert(offsetof(ELEMENT_STRING, font_weight) == 280);
static_assert(offsetof(ELEMENT_STRING, font_charset) == 284);
static_assert(offsetof(ELEMENT_STRING, text_format) == 292);
static_assert(offsetof(ELEMENT_STRING, update_callback) == 312);

static_assert(sizeof(ELEMENT_SLIDER) == 192);
static_assert(offsetof(ELEMENT_SLIDER, source_var_x) == 60);
static_assert(offsetof(ELEMENT_SLIDER, x_axis_settings) == 88);
static_assert(offsetof(ELEMENT_SLIDER, source_var_y) == 104);
static_assert(offsetof(ELEMENT_SLIDER, scale_y) == 136);
static_assert(offsetof(ELEMENT_SLIDER, callback_x) == 168);
static_assert(offsetof(ELEMENT_SLIDER, callback_y) == 172);

static_assert(sizeof(ELEMENT_ICON) == 140);
static_assert(offsetof(ELEMENT_ICON, source_var) == 60);
static_assert(offsetof(ELEMENT_ICON, icon_mode) == 92);
static_assert(offsetof(ELEMENT_ICON, frame_count) == 112);
static_assert(offsetof(ELEMENT_ICON, update_callback) == 132);

static_assert(sizeof(ELEMENT_SPRITE) == 352);
static_assert(offsetof(ELEMENT_SPRITE, source_var_x) == 60);
static_assert(offsetof(ELEMENT_SPRITE, scale_x) == 92);
static_assert(offsetof(ELEMENT_SPRITE, source_var_y) == 100);
static_assert(offsetof(ELEMENT_SPRITE, scale_y) == 132);
static_assert(offsetof(ELEMENT_SPRITE, source_var_rotation) == 140);
static_assert(offsetof(ELEMENT_SPRITE, scale_rotation) == 172);
static_assert(offsetof(ELEMENT_SPRITE, texture_scale_x) == 180);
static_assert(offsetof(ELEMENT_SPRITE, texture_scale_y) == 184);
static_assert(offsetof(ELEMENT_SPRITE, callback_x) == 316);
static_assert(offsetof(ELEMENT_SPRITE, callback_y) == 320);
static_assert(offsetof(ELEMENT_SPRITE, callback_rotation) == 324);

static_assert(sizeof(MOUSERECT) == 44);
static_assert(offsetof(MOUSERECT, rect_type) == 0);
static_assert(offsetof(MOUSERECT, relative_box) == 4);
static_assert(offsetof(MOUSERECT, cursor) == 20);
static_assert(offsetof(MOUSERECT, help_id) == 24);
static_assert(offsetof(MOUSERECT, mouse_flags) == 28);
static_assert(offsetof(MOUSERECT, event_id) == 32);
static_assert(offsetof(MOUSERECT, mouse_function) == 36);
static_assert(offsetof(MOUSERECT, api_data) == 40);

static_assert(sizeof(GAUGEHDR) == 196);
static_assert(offsetof(GAUGEHDR, gauge_header_version) == 0);
static_assert(offsetof(GAUGEHDR, gauge_name) == 4);
static_assert(offsetof(GAUGEHDR, elements_list) == 8);
static_assert(offsetof(GAUGEHDR, query_routine) == 12);
static_assert(offsetof(GAUGEHDR, install_routine) == 16);
static_assert(offsetof(GAUGEHDR, initialize_routine) == 20);
static_assert(offsetof(GAUGEHDR, update_routine) == 24);
static_assert(offsetof(GAUGEHDR, generate_routine) == 28);
static_assert(offsetof(GAUGEHDR, draw_routine) == 32);
static_assert(offsetof(GAUGEHDR, kill_routine) == 36);
static_assert(offsetof(GAUGEHDR, reserved) == 40);
static_assert(offsetof(GAUGEHDR, size_x_mm) == 44);
static_assert(offsetof(GAUGEHDR, size_y_mm) == 48);
static_assert(offsetof(GAUGEHDR, x_adjust) == 52);
static_assert(offsetof(GAUGEHDR, y_adjust) == 56);
static_assert(offsetof(GAUGEHDR, mouse_rect) == 80);
static_assert(offsetof(GAUGEHDR, gauge_callback) == 84);
static_assert(offsetof(GAUGEHDR, user_data) == 88);

static_assert(sizeof(GAUGESLINKAGE) == 32);
static_assert(offsetof(GAUGESLINKAGE, ModuleID) == 0);
static_assert(offsetof(GAUGESLINKAGE, ModuleInit) == 4);
static_assert(offsetof(GAUGESLINKAGE, ModuleDeinit) == 8);
static_assert(offsetof(GAUGESLINKAGE, ModuleFlags) == 12);
static_assert(offsetof(GAUGESLINKAGE, ModulePriority) == 16);
static_assert(offsetof(GAUGESLINKAGE, ModuleVersion) == 20);
static_assert(offsetof(GAUGESLINKAGE, gauge_header_ptr) == 24);

static_assert(sizeof(GAUGESIMPORT) == 16);
static_assert(offsetof(GAUGESIMPORT, PANELSentry) == 0);
static_assert(offsetof(GAUGESIMPORT, nullentry) == 8);
