// The built-in profile bytes, written at build time by tools/iccgen (see there for how they
// are made). The CMYK profile is stored zlib-compressed with its expanded length.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quarvel {

extern const uint8_t kQVRGB1998Profile[];
extern const size_t kQVRGB1998ProfileSize;
extern const uint8_t kQVCMYKProfileZ[];
extern const size_t kQVCMYKProfileZSize;
extern const size_t kQVCMYKProfileSize;

}  // namespace quarvel
