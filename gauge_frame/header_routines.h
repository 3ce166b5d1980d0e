// Header routines for a gauge whose phases the module itself hands to the host's element-list services. Each one
// takes the root element afresh from the gauge header that Linkage lists first and passes the host's argument on
// unchanged, so they always act on the module's single element tree, whichever instance the host is serving.
#pragma once

#include "records.h"

void GAUGE_STDCALL gauge_query_routine();
void GAUGE_STDCALL gauge_install_routine(void* resource_handle);
void GAUGE_STDCALL gauge_initialize_routine();
void GAUGE_STDCALL gauge_update_routine();
void GAUGE_STDCALL gauge_generate_routine(UINT32 phase);
void GAUGE_STDCALL gauge_draw_routine();
void GAUGE_STDCALL gauge_kill_routine();

// For gauge_header_record: a header whose routines hand every phase to the host.
constexpr gauge_routines GAUGE_FORWARDING_ROUTINES = {
    .query = gauge_query_routine,
    .install = gauge_install_routine,
    .initialize = gauge_initialize_routine,
    .update = gauge_update_routine,
    .generate = gauge_generate_routine,
    .draw = gauge_draw_routine,
    .kill = gauge_kill_routine,
};
