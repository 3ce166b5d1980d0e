// The panel system's records as the host reads and writes them: every offset and size, named once. This is the
// document that "read by their documented byte offsets" points to. Little-endian, 4-byte packing, 32-bit
// pointers. It is written from the host's side and knows nothing of the frame's gauge.h, so that each checks the
// other: a module built from gauge.h that the host reads through these offsets is right in both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gauge_host::layout {

// ImportTable: {id, pointer} entries ended by {0, NULL}; the host stores its PANELS address in entry 0.
namespace import_table {
constexpr std::size_t SIZE = 16;
constexpr std::size_t ENTRY_ID = 0;
constexpr std::size_t ENTRY_POINTER = 4;
constexpr std::size_t END_ID = 8;
constexpr std::size_t END_POINTER = 12;
constexpr std::uint32_t PANELS_ENTRY_ID = 0x0F;
}  // namespace import_table

// Linkage (GAUGESLINKAGE).
namespace linkage {
constexpr std::size_t SIZE = 32;
constexpr std::size_t MODULE_ID = 0;
constexpr std::size_t MODULE_INIT = 4;
constexpr std::size_t MODULE_DEINIT = 8;
constexpr std::size_t MODULE_FLAGS = 12;
constexpr std::size_t MODULE_PRIORITY = 16;
constexpr std::size_t MODULE_VERSION = 20;
constexpr std::size_t GAUGE_HEADER = 24;      // the gauge-header list: entry 0
constexpr std::size_t GAUGE_HEADER_END = 28;  // its NULL end
constexpr std::uint32_t MODULE_ID_VALUE = 0x13;
constexpr std::uint32_t MODULE_VERSION_VALUE = 0x0800;
}  // namespace linkage

// GAUGEHDR. The seven header routines sit in a row, in the order of a gauge's life.
namespace gauge_header {
constexpr std::size_t SIZE = 196;
constexpr std::size_t VERSION = 0;
constexpr std::size_t GAUGE_NAME = 4;
constexpr std::size_t ELEMENTS_LIST = 8;  // address of a variable that holds the root element
constexpr std::size_t QUERY_ROUTINE = 12;
constexpr std::size_t INSTALL_ROUTINE = 16;
constexpr std::size_t INITIALIZE_ROUTINE = 20;
constexpr std::size_t UPDATE_ROUTINE = 24;
constexpr std::size_t GENERATE_ROUTINE = 28;
constexpr std::size_t DRAW_ROUTINE = 32;
constexpr std::size_t KILL_ROUTINE = 36;
constexpr std::size_t ROUTINE_COUNT = 7;
constexpr std::size_t ROUTINE_SIZE = 4;
constexpr std::size_t SIZE_X_MM = 44;
constexpr std::size_t SIZE_Y_MM = 48;
constexpr std::size_t X_ADJUST = 52;
constexpr std::size_t Y_ADJUST = 56;
constexpr std::size_t MOUSE_RECT = 80;
constexpr std::size_t GAUGE_CALLBACK = 84;
constexpr std::size_t USER_DATA = 88;
constexpr std::uint32_t VERSION_VALUE = 800;
}  // namespace gauge_header

// PIXPOINT: x, then y, each SINT32.
namespace pixpoint {
constexpr std::size_t SIZE = 8;
constexpr std::size_t X = 0;
constexpr std::size_t Y = 4;
}  // namespace pixpoint

// MODULE_VAR, inside element records and as a module's own variables.
namespace module_var {
constexpr std::size_t SIZE = 28;
constexpr std::size_t ID = 0;
constexpr std::size_t VAR_PTR = 4;
constexpr std::size_t VAR_TYPE = 8;
constexpr std::size_t VAR_VALUE = 12;  // FLOAT64
constexpr std::size_t VAR_OLD = 20;    // FLOAT64
}  // namespace module_var

// ELEMENT_HEADER, the first bytes of every element record.
namespace element_header {
constexpr std::size_t SIZE = 60;
constexpr std::size_t ELEMENT_TYPE = 0;
constexpr std::size_t RESOURCE_ID = 4;
constexpr std::size_t POSITION = 8;           // PIXPOINT
constexpr std::size_t PREVIOUS_POSITION = 16;  // PIXPOINT
constexpr std::size_t OFS = 24;               // PIXPOINT: a needle's pivot in its bitmap, a sprite's in its clip
constexpr std::size_t GAUGE_HEADER = 32;
constexpr std::size_t PREVIOUS_ELEMENT = 36;
constexpr std::size_t NEXT_ELEMENT = 40;     // a NULL-terminated list of element addresses, or NULL
constexpr std::size_t FAILURE_SYSTEMS = 44;
constexpr std::size_t IMAGE_FLAGS = 48;
constexpr std::size_t AIRCRAFT_SPECIAL_INSTRUMENTATION = 52;
constexpr std::size_t RESERVED = 56;
constexpr std::uint32_t STRING_RESOURCE_ID = 0xFFFFFFFF;
}  // namespace element_header

namespace static_image {
constexpr std::size_t SIZE = 96;
}  // namespace static_image

namespace needle {
constexpr std::size_t SIZE = 236;
constexpr std::size_t SOURCE_VAR = 60;
constexpr std::size_t NONLINEARITY_TABLE = 112;
constexpr std::size_t NONLINEARITY_COUNT = 116;  // SINT32
constexpr std::size_t UPDATE_CALLBACK = 224;
}  // namespace needle

// A needle's calibration entry.
namespace nonlinearity {
constexpr std::size_t SIZE = 24;
constexpr std::size_t PT = 0;       // PIXPOINT on the gauge
constexpr std::size_t VALUE = 8;    // FLOAT64
constexpr std::size_t DEGREES = 16;  // FLOAT64, the host's
}  // namespace nonlinearity

namespace string {
constexpr std::size_t SIZE = 324;
constexpr std::size_t SOURCE_VAR_0 = 60;
constexpr std::size_t SOURCE_VAR_1 = 88;
constexpr std::size_t SOURCE_VAR_2 = 116;
constexpr std::size_t TEXT = 184;      // address of the host's text buffer
constexpr std::size_t BOX_SIZE = 192;  // PIXPOINT: width, height
constexpr std::size_t TEXT_COLOR = 208;  // COLORREF 0x00BBGGRR
constexpr std::size_t FONT_NAME = 248;
constexpr std::size_t FONT_NAME_SIZE = 32;
constexpr std::size_t FONT_WEIGHT = 280;
constexpr std::size_t FONT_CHARSET = 284;
constexpr std::size_t TEXT_FORMAT = 292;
constexpr std::size_t UPDATE_CALLBACK = 312;
}  // namespace string

namespace slider {
constexpr std::size_t SIZE = 192;
constexpr std::size_t SOURCE_VAR_X = 60;
constexpr std::size_t SCALE_X = 92;  // FLOAT64, after its variable as the y axis's
constexpr std::size_t SOURCE_VAR_Y = 104;
constexpr std::size_t SCALE_Y = 136;  // FLOAT64
constexpr std::size_t CALLBACK_X = 168;
constexpr std::size_t CALLBACK_Y = 172;
}  // namespace slider

namespace icon {
constexpr std::size_t SIZE = 140;
constexpr std::size_t SOURCE_VAR = 60;
constexpr std::size_t ICON_MODE = 92;
constexpr std::size_t FRAME_COUNT = 112;  // SINT32
constexpr std::size_t UPDATE_CALLBACK = 132;
}  // namespace icon

// Three axes of {MODULE_VAR, 4 bytes, FLOAT64 scale}, texture scales, then three callbacks.
namespace sprite {
constexpr std::size_t SIZE = 352;
constexpr std::size_t SOURCE_VAR_X = 60;
constexpr std::size_t SCALE_X = 92;
constexpr std::size_t SOURCE_VAR_Y = 100;
constexpr std::size_t SCALE_Y = 132;
constexpr std::size_t SOURCE_VAR_ROTATION = 140;
constexpr std::size_t SCALE_ROTATION = 172;
constexpr std::size_t TEXTURE_SCALE_X = 180;  // FLOAT32
constexpr std::size_t TEXTURE_SCALE_Y = 184;  // FLOAT32
constexpr std::size_t CALLBACK_X = 316;
constexpr std::size_t CALLBACK_Y = 320;
constexpr std::size_t CALLBACK_ROTATION = 324;
}  // namespace sprite

// The largest element record of the kinds above.
constexpr std::size_t LARGEST_ELEMENT = sprite::SIZE;

// A failure list: records of this size ended by an all-zero one.
namespace failure_record {
constexpr std::size_t SIZE = 12;
}  // namespace failure_record

// MOUSERECT, in a list ended by a record of type END.
namespace mouse_rect {
constexpr std::size_t SIZE = 44;
constexpr std::size_t RECT_TYPE = 0;
constexpr std::size_t BOX_X = 4;
constexpr std::size_t BOX_Y = 8;
constexpr std::size_t BOX_WIDTH = 12;
constexpr std::size_t BOX_HEIGHT = 16;
constexpr std::size_t CURSOR = 20;
constexpr std::size_t HELP_ID = 24;
constexpr std::size_t MOUSE_FLAGS = 28;
constexpr std::size_t EVENT_ID = 32;
constexpr std::size_t MOUSE_FUNCTION = 36;
constexpr std::size_t API_DATA = 40;
// rect_type values
constexpr std::uint32_t END = 0;
constexpr std::uint32_t PARENT = 1;
constexpr std::uint32_t CHILD = 2;
constexpr std::uint32_t END_PARENT = 3;
}  // namespace mouse_rect

// PANELS, the services table, found by byte offset; the entries nothing here serves stay NULL.
namespace panels {
constexpr std::size_t ELEMENT_LIST_QUERY = 0x60;
constexpr std::size_t ELEMENT_LIST_INSTALL = 0x64;
constexpr std::size_t ELEMENT_LIST_INITIALIZE = 0x68;
constexpr std::size_t ELEMENT_LIST_UPDATE = 0x6C;
constexpr std::size_t ELEMENT_LIST_GENERATE = 0x70;
constexpr std::size_t ELEMENT_LIST_PLOT = 0x74;
constexpr std::size_t ELEMENT_LIST_KILL = 0x7C;
constexpr std::size_t TRIGGER_KEY_EVENT = 0x90;
constexpr std::size_t LOOKUP_VAR = 0xA0;
constexpr std::size_t SIZE = LOOKUP_VAR + 4;
constexpr std::size_t ENTRY_SIZE = 4;
}  // namespace panels

}  // namespace gauge_host::layout
