// Byte offsets and sizes of the panel system's records, as the tests read them: written from the records' own
// documentation, independent of the frame's gauge.h and of the host's record layout, so that each checks the
// others. Little-endian, 4-byte packing, 32-bit pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace offsets {

// Linkage, the module's first export.
namespace linkage {
constexpr std::size_t MODULE_ID = 0;
constexpr std::size_t MODULE_INIT = 4;
constexpr std::size_t MODULE_DEINIT = 8;
constexpr std::size_t MODULE_FLAGS = 12;
constexpr std::size_t MODULE_PRIORITY = 16;
constexpr std::size_t MODULE_VERSION = 20;
constexpr std::size_t GAUGE_HEADER = 24;      // the gauge-header list: entry 0
constexpr std::size_t GAUGE_HEADER_END = 28;  // and its end
}  // namespace linkage

// ImportTable, the second export: one PANELS entry and the end of the table.
namespace import_table {
constexpr std::size_t PANELS_ID = 0;
constexpr std::size_t PANELS = 4;
constexpr std::size_t END_ID = 8;
constexpr std::size_t END = 12;
}  // namespace import_table

// PANELS, the host's services table whose address ImportTable holds: the entries the modules call.
namespace panels {
constexpr std::size_t ELEMENT_LIST_QUERY = 0x60;
constexpr std::size_t ELEMENT_LIST_INSTALL = 0x64;
constexpr std::size_t ELEMENT_LIST_INITIALIZE = 0x68;
constexpr std::size_t ELEMENT_LIST_UPDATE = 0x6C;
constexpr std::size_t ELEMENT_LIST_GENERATE = 0x70;
constexpr std::size_t ELEMENT_LIST_PLOT = 0x74;
constexpr std::size_t ELEMENT_LIST_KILL = 0x7C;
constexpr std::size_t LOOKUP_VAR = 0xA0;
}  // namespace panels

namespace gauge_header {
constexpr std::size_t VERSION = 0;
constexpr std::size_t NAME = 4;
constexpr std::size_t ELEMENTS_LIST = 8;
constexpr std::size_t QUERY_ROUTINE = 12;       // the seven header routines follow one another
constexpr std::size_t KILL_ROUTINE = 36;
constexpr std::size_t RESERVED = 40;
constexpr std::size_t SIZE_X_MM = 44;
constexpr std::size_t SIZE_Y_MM = 48;
constexpr std::size_t X_ADJUST = 52;
constexpr std::size_t Y_ADJUST = 56;
constexpr std::size_t HOST_FIELDS = 60;         // 20 bytes
constexpr std::size_t HOST_FIELDS_SIZE = 20;
constexpr std::size_t MOUSE_RECT = 80;
constexpr std::size_t GAUGE_CALLBACK = 84;
constexpr std::size_t USER_DATA = 88;
constexpr std::size_t HOST_FIELDS_2 = 92;       // 104 bytes
constexpr std::size_t HOST_FIELDS_2_SIZE = 104;
constexpr std::size_t SIZE = 196;
}  // namespace gauge_header

// ELEMENT_HEADER, at the start of every element record.
namespace element {
constexpr std::size_t TYPE = 0;
constexpr std::size_t RESOURCE_ID = 4;
constexpr std::size_t POSITION_X = 8;
constexpr std::size_t POSITION_Y = 12;
constexpr std::size_t PREVIOUS_POSITION = 16;   // 8 bytes
constexpr std::size_t OFS_X = 24;
constexpr std::size_t OFS_Y = 28;
constexpr std::size_t GAUGE_HEADER = 32;
constexpr std::size_t PREVIOUS_ELEMENT = 36;
constexpr std::size_t NEXT_ELEMENT = 40;
constexpr std::size_t FAILURE_SYSTEMS = 44;
constexpr std::size_t IMAGE_FLAGS = 48;
constexpr std::size_t AIRCRAFT_SPECIAL_INSTRUMENTATION = 52;
constexpr std::size_t RESERVED = 56;
constexpr std::size_t HEADER_SIZE = 60;
}  // namespace element

// The list an element's next_element points to: element addresses up to a NULL.
namespace element_list {
constexpr std::size_t FIRST = 0;
constexpr std::size_t SECOND = 4;
}  // namespace element_list

// A failure list's end record: all the record a failure list of this system holds.
constexpr std::size_t FAILURE_RECORD_SIZE = 12;

namespace static_image {
constexpr std::size_t SIZE = 96;
}

namespace needle {
constexpr std::size_t SOURCE_VAR = 60;
constexpr std::size_t NONLINEARITY_TABLE = 112;
constexpr std::size_t NONLINEARITY_COUNT = 116;
constexpr std::size_t UPDATE_CALLBACK = 224;
constexpr std::size_t SIZE = 236;
}  // namespace needle

// NONLINEARITY: one entry of a needle's table.
namespace nonlinearity {
constexpr std::size_t PT_X = 0;
constexpr std::size_t PT_Y = 4;
constexpr std::size_t VALUE = 8;
constexpr std::size_t DEGREES = 16;
constexpr std::size_t SIZE = 24;
}  // namespace nonlinearity

namespace string {
constexpr std::size_t SOURCE_VARS = 60;         // three MODULE_VARs
constexpr std::size_t TEXT = 184;
constexpr std::size_t BOX_WIDTH = 192;
constexpr std::size_t BOX_HEIGHT = 196;
constexpr std::size_t TEXT_COLOR = 208;
constexpr std::size_t FONT_NAME = 248;
constexpr std::size_t FONT_NAME_SIZE = 32;
constexpr std::size_t FONT_WEIGHT = 280;
constexpr std::size_t FONT_CHARSET = 284;
constexpr std::size_t TEXT_FORMAT = 292;
constexpr std::size_t UPDATE_CALLBACK = 312;
constexpr std::size_t SIZE = 324;
}  // namespace string

namespace slider {
constexpr std::size_t SOURCE_VAR_X = 60;
constexpr std::size_t X_AXIS_SETTINGS = 88;     // 16 bytes
constexpr std::size_t X_AXIS_SETTINGS_SIZE = 16;
constexpr std::size_t SCALE_X = 92;             // FLOAT64 in the x axis's settings
constexpr std::size_t SOURCE_VAR_Y = 104;
constexpr std::size_t SCALE_Y = 136;
constexpr std::size_t CALLBACK_X = 168;
constexpr std::size_t CALLBACK_Y = 172;
constexpr std::size_t SIZE = 192;
}  // namespace slider

namespace icon {
constexpr std::size_t SOURCE_VAR = 60;
constexpr std::size_t ICON_MODE = 92;
constexpr std::size_t FRAME_COUNT = 112;
constexpr std::size_t UPDATE_CALLBACK = 132;
constexpr std::size_t SIZE = 140;
}  // namespace icon

namespace sprite {
constexpr std::size_t SOURCE_VAR_X = 60;
constexpr std::size_t SCALE_X = 92;
constexpr std::size_t SOURCE_VAR_Y = 100;
constexpr std::size_t SCALE_Y = 132;
constexpr std::size_t SOURCE_VAR_ROTATION = 140;
constexpr std::size_t SCALE_ROTATION = 172;
constexpr std::size_t TEXTURE_SCALE_X = 180;
constexpr std::size_t TEXTURE_SCALE_Y = 184;
constexpr std::size_t CALLBACK_X = 316;
constexpr std::size_t CALLBACK_Y = 320;
constexpr std::size_t CALLBACK_ROTATION = 324;
constexpr std::size_t SIZE = 352;
}  // namespace sprite

namespace module_var {
constexpr std::size_t ID = 0;
constexpr std::size_t VAR_PTR = 4;
constexpr std::size_t VAR_TYPE = 8;
constexpr std::size_t VAR_VALUE = 12;
constexpr std::size_t VAR_OLD = 20;
constexpr std::size_t SIZE = 28;
}  // namespace module_var

namespace mouse_rect {
constexpr std::size_t RECT_TYPE = 0;
constexpr std::size_t X = 4;
constexpr std::size_t Y = 8;
constexpr std::size_t WIDTH = 12;
constexpr std::size_t HEIGHT = 16;
constexpr std::size_t CURSOR = 20;
constexpr std::size_t HELP_ID = 24;
constexpr std::size_t MOUSE_FLAGS = 28;
constexpr std::size_t EVENT_ID = 32;
constexpr std::size_t MOUSE_FUNCTION = 36;
constexpr std::size_t API_DATA = 40;
constexpr std::size_t SIZE = 44;
}  // namespace mouse_rect

// The record size of an element kind (element_type), 0 for a kind no instrument uses.
constexpr std::size_t element_size(std::uint32_t type)
{
    switch (type) {
    case 0: return static_image::SIZE;
    case 1: return needle::SIZE;
    case 2: return string::SIZE;
    case 3: return slider::SIZE;
    case 4: return icon::SIZE;
    case 6: return sprite::SIZE;
    default: return 0;
    }
}

}  // namespace offsets
