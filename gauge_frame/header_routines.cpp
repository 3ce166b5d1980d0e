/*
 * Carries each host phase into the element-list wrapper for that phase, drawing going to
 * element_list_plot, with the module's root element as the list to work on.
 */
#include "header_routines.h"

#include "frame.h"

namespace {

// Follows two pointers: elements_list is the address of a one-pointer variable, and that variable
// holds the bottom element. Linkage's first header must be filled in before the call.
PELEMENT_HEADER gauge_root()
{
    return *Linkage.gauge_header_ptr[0]->elements_list;
}

}  // namespace

void GAUGE_STDCALL gauge_query_routine()
{
    element_list_query(gauge_root());
}

void GAUGE_STDCALL gauge_install_routine(void* resource_handle)
{
    element_list_install(gauge_root(), resource_handle);
}

void GAUGE_STDCALL gauge_initialize_routine()
{
    element_list_initialize(gauge_root());
}

void GAUGE_STDCALL gauge_update_routine()
{
    element_list_update(gauge_root());
}

void GAUGE_STDCALL gauge_generate_routine(UINT32 phase)
{
    element_list_generate(gauge_root(), phase);
}

void GAUGE_STDCALL gauge_draw_routine()
{
    element_list_plot(gauge_root());
}

void GAUGE_STDCALL gauge_kill_routine()
{
    element_list_kill(gauge_root());
}
