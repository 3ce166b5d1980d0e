// One descriptor per element kind: what the host knows of each type of element record, in one place that module,
// instance, renderer, describe and the bench read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gauge_host.h"

namespace gauge_host {

// A callback field of a record, the value slot it fills and the MODULE_VAR whose value stands in without it.
struct element_callback_slot {
    std::size_t offset;
    int value_index;
    std::size_t source_var;
    const char* what;  // how the host's messages name it
};

// What a kind's install works with.
struct install_context {
    const module& owner;
    std::vector<std::unique_ptr<char[]>>& text_storage;
};

struct element_kind {
    std::uint32_t type;
    const char* name;
    std::size_t record_size;
    std::span<const std::size_t> variables;              // the MODULE_VARs inside the record
    std::span<const element_callback_slot> callbacks;    // in the order the host calls them
    std::span<const std::uint32_t> required_bitmaps;     // ids after the base id that must be present, in order
    void (*install)(element&, const install_context&);   // the kind's own install work, after its bitmaps
    void (*before_callbacks)(element&);                  // at every update, after the variables are refreshed
    void (*after_callbacks)(element&);                   // at every update, after the last callback
    std::string (*describe)(const std::byte* record);    // the kind's fields for gauge_host info
};

// nullptr for a type the host does not know.
const element_kind* find_element_kind(std::uint32_t type);

// A needle's calibration table as the record holds it: each entry's value and its direction from the needle's
// position, clockwise from 12 o'clock, taken clockwise after the entry before it (so past 360 for a long sweep).
// Throws host_failure("needle table") when the table does not lie in the module.
std::vector<needle_point> read_needle_table(const module& owner, const std::byte* record);

// The one frame rule of icons: the value rounded and held within the frames, a value that is not a number frame 0.
std::size_t icon_frame_for(double value, std::size_t frames);

// Each kind's fields as gauge_host info prints them (describe.cpp).
std::string describe_static_image(const std::byte* record);
std::string describe_needle(const std::byte* record);
std::string describe_string(const std::byte* record);
std::string describe_slider(const std::byte* record);
std::string describe_icon(const std::byte* record);
std::string describe_sprite(const std::byte* record);

}  // namespace gauge_host
