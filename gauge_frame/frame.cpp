#include "frame.h"

namespace {

void GAUGE_STDCALL gauge_module_init() {}

void GAUGE_STDCALL gauge_module_deinit() {}

}  // namespace

extern "C" {

constinit GAUGESIMPORT ImportTable = {
    .PANELSentry = {.fnid = PANELS_ENTRY_ID, .fnptr = nullptr},
    .nullentry = {.fnid = 0, .fnptr = nullptr},
};

constinit GAUGESLINKAGE Linkage = {
    .ModuleID = GAUGE_MODULE_ID,
    .ModuleInit = gauge_module_init,
    .ModuleDeinit = gauge_module_deinit,
    .ModuleFlags = 0,
    .ModulePriority = 0,
    .ModuleVersion = GAUGE_LINKAGE_VERSION,
    .gauge_header_ptr = {&gauge_header, nullptr},
};

// Called by the runtime's start-up code for every reason; loading never fails on its account.
BOOL GAUGE_STDCALL DllMain(void* /*instance*/, UINT32 /*reason*/, void* /*reserved*/)
{
    return 1;
}
}

constinit UINT32 gauge_first_draw_done = 0;

void gauge_first_draw_step(SINT32* selector_position)
{
    if (gauge_first_draw_done != 0)
        return;
    gauge_first_draw_done = 1;
    *selector_position = 0;
}

void GAUGE_STDCALL gauge_service(GAUGEHDR* /*gauge*/, SINT32 service_id, UINT32 /*extra_data*/)
{
    // Compared unsigned, so a negative code is simply one more code above 12.
    switch (static_cast<UINT32>(service_id)) {
    case PANEL_SERVICE_PRE_INITIALIZE:
        gauge_pre_initialize();
        break;
    case PANEL_SERVICE_PRE_UPDATE:
        gauge_pre_update();
        break;
    case PANEL_SERVICE_PRE_DRAW:
        gauge_pre_draw();
        break;
    case PANEL_SERVICE_PRE_KILL:
        gauge_pre_kill();
        break;
    default:
        break;
    }
}
