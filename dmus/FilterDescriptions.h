// The three kernel-streaming filters a DirectMusic miniport can describe to
// the port class, one per shape of port: rendering and capturing, rendering
// only, capturing only. The miniport hands out the one that fits its port.
//
// Pin numbers in the filter that renders and captures:
//   0 MIDI render, 1 DirectMusic render, 2 bridge out (the device's MIDI out),
//   3 bridge in (the device's MIDI in), 4 capture.
// The render-only filter has pins 0 to 2 of that list, the capture-only one
// the bridge in as pin 0 and the capture pin as pin 1. The MIDI render pin
// goes straight to the bridge out; the DirectMusic render pin reaches it
// through synthesizer node 0, and the bridge in feeds the capture pin through
// synthesizer node 1. Every filter lists both nodes.
//
// The tables are constant and never written. The port class's interface
// hands descriptions out through a pointer to non-const, so the miniport
// casts the const away when it returns one; nothing writes through it.
#pragma once

#include "platform/PortCls.h"

extern const PCFILTER_DESCRIPTOR FilterDescriptionBoth;
extern const PCFILTER_DESCRIPTOR FilterDescriptionRender;
extern const PCFILTER_DESCRIPTOR FilterDescriptionCapture;
