// The module frame shared by every gauge: the exported records, the gauge service callback, the builders that the
// instruments write their records with (records.h) and the helpers of their callbacks. Each instrument defines
// gauge_header and the four service hooks.
#pragma once

#include "gauge.h"
#include "panels.h"
#include "records.h"

extern "C" {
extern GAUGESLINKAGE Linkage;
extern GAUGESIMPORT ImportTable;
}

// Defined by the instrument, beside its gauge_header (records.h).
void gauge_pre_initialize();
void gauge_pre_update();
void gauge_pre_draw();
void gauge_pre_kill();

// One first-draw flag per loaded module; the first PANEL_SERVICE_PRE_DRAW resets the selector, once.
extern UINT32 gauge_first_draw_done;
void gauge_first_draw_step(SINT32* selector_position);

template <std::size_t N>
void gauge_refresh_vars(MODULE_VAR (&vars)[N])
{
    for (MODULE_VAR& var : vars)
        lookup_var(&var);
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
