// Platform colours: a TColor with the high byte $FF names a system colour by index (the
// window colour is $FF000005). The engine has no window system, so the usual desktop
// defaults stand in for them.
#pragma once
#include "image/pixel_types.h"
#include "platform/export.h"

namespace quarvel {

constexpr TColor clWindow = 0xFF000005;
constexpr TColor clBtnFace = 0xFF00000F;

constexpr bool QVIsSystemColor(TColor c) { return (c & 0xFF000000u) == 0xFF000000u; }

// A plain 0x00BBGGRR colour: system colours are mapped, others lose their high byte.
QUARVEL_EXPORT TColor QVColorToRGB(TColor c);

}  // namespace quarvel
