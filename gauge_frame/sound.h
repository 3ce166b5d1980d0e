// Binding of the outside sound library "GaugeSound" for the life of each gauge instance. Nothing plays a sound;
// no result is tested, and the gauge works the same without the library.
#pragma once

// Holds no host record, so that sound.cpp can include windows.h, whose COLORREF and BOOL differ from gauge.h's.
extern void* gauge_sound_library;
extern void* gauge_sound_play;
extern void* gauge_sound_stop;
extern unsigned gauge_sound_binds;  // binds not yet released

void gauge_sound_bind();     // at PANEL_SERVICE_PRE_INITIALIZE
void gauge_sound_release();  // at PANEL_SERVICE_PRE_KILL
