#include "sound.h"

#include <windows.h>

constinit void* gauge_sound_library = nullptr;
constinit void* gauge_sound_play = nullptr;
constinit void* gauge_sound_stop = nullptr;
constinit unsigned gauge_sound_binds = 0;

void gauge_sound_bind()
{
    HMODULE library = LoadLibraryA("GaugeSound");
    gauge_sound_library = library;
    gauge_sound_play = reinterpret_cast<void*>(GetProcAddress(library, "GaugePlaySound"));
    gauge_sound_stop = reinterpret_cast<void*>(GetProcAddress(library, "GaugeStopSound"));
    ++gauge_sound_binds;
}

void gauge_sound_release()
{
    // A pre-kill of an instance that never bound (killed without initialize) must not release, through the
    // handle an earlier bind left in the slot, a reference that someone else holds.
    if (gauge_sound_binds == 0)
        return;
    --gauge_sound_binds;
    // With no library bound this releases NULL, which fails without effect.
    FreeLibrary(static_cast<HMODULE>(gauge_sound_library));
}
