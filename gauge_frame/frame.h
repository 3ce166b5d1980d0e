// The module frame shared by every gauge: the exported records, the gauge service callback and the helpers that
// the instruments build their records with. Each instrument defines gauge_header and the four service hooks.
#pragma once

#include "gauge.h"
#include "panels.h"

extern "C" {
extern GAUGESLINKAGE Linkage;
extern GAUGESIMPORT ImportTable;
}

// Defined by the instrument.
extern GAUGEHDR gauge_header;
void gauge_pre_initialize();
void gauge_pre_update();
void gauge_pre_draw();
void gauge_pre_kill();

void GAUGE_STDCALL gauge_service(GAUGEHDR* gauge, SINT32 service_id, UINT32 extra_data);

// One first-draw flag per loaded module; the first PANEL_SERVICE_PRE_DRAW resets the selector, once.
extern UINT32 gauge_first_draw_done;
void gauge_first_draw_step(SINT32* selector_position);

template <std::size_t N>
void gauge_refresh_vars(MODULE_VAR (&vars)[N])
{
    for (MODULE_VAR& var : vars)
        lookup_var(&var);
}

constexpr UINT32 IMAGE_LOAD_FLAGS = 0x83;
constexpr UINT32 IMAGE_LOAD_FLAGS_4000 = 0x4083;

constexpr MODULE_VAR module_var(UINT32 id)
{
    return {.id = id, .var_ptr = nullptr, .var_type = 0, .var_value = 0.0, .var_old = 0.0};
}

// Sets or clears one image flag by read-modify-write, leaving every other bit as it was.
inline void gauge_set_flag(PELEMENT_HEADER element, UINT32 flag, bool set)
{
    element->image_flags = set ? (element->image_flags | flag) : (element->image_flags & ~flag);
}

inline void gauge_set_hidden(PELEMENT_HEADER element, bool hidden)
{
    gauge_set_flag(element, IMAGE_HIDDEN, hidden);
}

constexpr MOUSERECT mouse_rect(UINT32 type, PIXBOX box, SINT32 cursor, UINT32 flags, PMOUSE_FUNCTION function)
{
    return {.rect_type = type,
            .relative_box = box,
            .cursor = cursor,
            .help_id = 0,
            .mouse_flags = flags,
            .event_id = 0,
            .mouse_function = function,
            .api_data = nullptr};
}

constexpr MOUSERECT mouse_parent_begin()
{
    return mouse_rect(MOUSE_RECT_PARENT, {0, 0, 0, 0}, CURSOR_NONE, 0, nullptr);
}

constexpr MOUSERECT mouse_click_area(PIXBOX box, SINT32 cursor, UINT32 flags, PMOUSE_FUNCTION function)
{
    return mouse_rect(MOUSE_RECT_CHILD, box, cursor, flags, function);
}

constexpr MOUSERECT mouse_parent_end()
{
    return mouse_rect(MOUSE_RECT_END_PARENT, {0, 0, 0, 0}, CURSOR_NONE, 0, nullptr);
}

constexpr MOUSERECT mouse_list_end()
{
    return mouse_rect(MOUSE_RECT_EOL, {0, 0, 0, 0}, CURSOR_NONE, 0, nullptr);
}
