// Colour profiles from files: LoadFromBuffer on hostile bytes (header, tag table and texts
// read by ExtractInfo, the profile parsed by Little CMS), CheckTransform for every row
// layout, and a 16-pixel Transform to sRGB for each layout the profile accepts.
#include <cstdint>
#include <cstring>

#include "image/icc.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TQVICC* srgb = [] {
    auto* p = new TQVICC();
    p->Assign_sRGBProfile();
    return p;
  }();
  TQVICC profile;
  profile.LoadFromBuffer(data, static_cast<int64_t>(size));
  // Pixels: the profile's own first bytes, repeated (6 bytes per pixel at most).
  uint8_t pixels[16 * 6];
  for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = size ? data[i % size] : static_cast<uint8_t>(i);
  uint8_t out[16 * 4];
  for (int32_t cs = 0; cs < kQVColorSpaceCount; ++cs) {
    const auto space = static_cast<TQVColorSpace>(cs);
    if (!profile.CheckTransform(space)) continue;
    uint8_t row[sizeof pixels];
    std::memcpy(row, pixels, sizeof row);
    profile.Transform(srgb, space, qvcmsBGR, 0, 0, row, out, 16);
  }
  TQVICC copy(profile);
  (void)copy.IsValid();
  return 0;
}
