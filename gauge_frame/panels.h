// The host's panel services, reached through the PANELS table whose address the host stores in ImportTable +4.
#pragma once

#include "gauge.h"

#pragma pack(push, 4)

// Names the entries the wrappers call and pads over the rest with reserved bytes. The layout needs
// four-byte pointers: with eight-byte ones element_list_install would move to 0x68 and the
// assertions below would stop the build.
struct PANELS {
    std::uint8_t reserved_00[0x60];
    void GAUGE_STDCALL (*element_list_query)(PELEMENT_HEADER root);
    void GAUGE_STDCALL (*element_list_install)(PELEMENT_HEADER root, void* resource_handle);
    void GAUGE_STDCALL (*element_list_initialize)(PELEMENT_HEADER root);
    void GAUGE_STDCALL (*element_list_update)(PELEMENT_HEADER root);
    void GAUGE_STDCALL (*element_list_generate)(PELEMENT_HEADER root, UINT32 phase);
    void GAUGE_STDCALL (*element_list_plot)(PELEMENT_HEADER root);
    // Fills one four-byte slot: plot at 0x74 ends at 0x78, and these bytes bring kill to 0x7C.
    std::uint8_t reserved_78[4];
    void GAUGE_STDCALL (*element_list_kill)(PELEMENT_HEADER root);
    std::uint8_t reserved_80[0x10];
    UINT32 GAUGE_STDCALL (*trigger_key_event)(UINT32 event_id, UINT32 value);
    // trigger_key_event at 0x90 ends at 0x94; twelve more bytes bring lookup_var to 0xA0.
    std::uint8_t reserved_94[0x0C];
    void GAUGE_STDCALL (*lookup_var)(MODULE_VAR* module_var);
};

#pragma pack(pop)

// An entry added, dropped or resized shifts those after it, and a wrapper would then call a
// different host function. These checks turn that into a build error.
static_assert(offsetof(PANELS, element_list_query) == 0x60);
static_assert(offsetof(PANELS, element_list_install) == 0x64);
static_assert(offsetof(PANELS, element_list_initialize) == 0x68);
static_assert(offsetof(PANELS, element_list_update) == 0x6C);
static_assert(offsetof(PANELS, element_list_generate) == 0x70);
static_assert(offsetof(PANELS, element_list_plot) == 0x74);
static_assert(offsetof(PANELS, element_list_kill) == 0x7C);
static_assert(offsetof(PANELS, trigger_key_event) == 0x90);
static_assert(offsetof(PANELS, lookup_var) == 0xA0);

// Each wrapper reads the table's address afresh and does nothing while the host has not stored it yet.
void element_list_query(PELEMENT_HEADER root);
void element_list_install(PELEMENT_HEADER root, void* resource_handle);
void element_list_initialize(PELEMENT_HEADER root);
void element_list_update(PELEMENT_HEADER root);
void element_list_generate(PELEMENT_HEADER root, UINT32 phase);
void element_list_plot(PELEMENT_HEADER root);
void element_list_kill(PELEMENT_HEADER root);
// The table entry returns a UINT32, which this wrapper discards.
void trigger_key_event(UINT32 event_id, UINT32 value);
void lookup_var(MODULE_VAR* module_var);
