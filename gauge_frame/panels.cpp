/*
 * Forwards the module's calls to the host through the PANELS table. Each wrapper takes the table
 * pointer once, tests that copy and calls the entry of its own name through it, so the test and
 * the call use the same address.
 */
#include "frame.h"

namespace {

// Read at every call: the host may store the table's address at any time before it first serves a gauge.
PANELS* panels()
{
    // The volatile read forces a real load: the slot is written from outside the module, and the
    // compiler could otherwise reuse an earlier value.
    return static_cast<PANELS*>(*static_cast<void* volatile*>(&ImportTable.PANELSentry.fnptr));
}

}  // namespace

void element_list_query(PELEMENT_HEADER root)
{
    if (PANELS* table = panels())
        table->element_list_query(root);
}

void element_list_install(PELEMENT_HEADER root, void* resource_handle)
{
    if (PANELS* table = panels())
        table->element_list_install(root, resource_handle);
}

void element_list_initialize(PELEMENT_HEADER root)
{
    if (PANELS* table = panels())
        table->element_list_initialize(root);
}

void element_list_update(PELEMENT_HEADER root)
{
    if (PANELS* table = panels())
        table->element_list_update(root);
}

void element_list_generate(PELEMENT_HEADER root, UINT32 phase)
{
    if (PANELS* table = panels())
        table->element_list_generate(root, phase);
}

void element_list_plot(PELEMENT_HEADER root)
{
    if (PANELS* table = panels())
        table->element_list_plot(root);
}

void element_list_kill(PELEMENT_HEADER root)
{
    if (PANELS* table = panels())
        table->element_list_kill(root);
}

void trigger_key_event(UINT32 event_id, UINT32 value)
{
    if (PANELS* table = panels())
        table->trigger_key_event(event_id, value);
}

// Without a table the record is left untouched, so its var_ptr stays as the caller set it.
void lookup_var(MODULE_VAR* module_var)
{
    if (PANELS* table = panels())
        table->lookup_var(module_var);
}
