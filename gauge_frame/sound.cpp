#include "sound.h"

#include <windows.h>

constinit void* gauge_sound_library = nullptr;
constinit void* gauge_sound_play = nullptr;
constinit void* gauge_sound_stop = nullptr;

void gauge_sound_bind()
{
    HMODULE library = LoadLibraryA("GaugeSound");
    gauge_sound_library = library;
    gauge_sound_play = reinterpret_cast<void*>(GetProcAddress(library, "GaugePlaySound"));
    gauge_sound_stop = reinterpret_cast<void*>(GetProcAddress(library, "GaugeStopSound"));
}

void gauge_sound_release()
{
    // With no library bound this releases NULL, which fails without effect.
    FreeLibrary(static_cast<HMODULE>(gauge_sound_library));
}
