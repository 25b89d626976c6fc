// Photoshop image-resource blocks, as APP13 segments and TIFF tags carry them: an optional
// "Photoshop 3.0" header, then resources of "8BIM", a 16-bit id, a Pascal name padded to an
// even length, a 32-bit big-endian size and the data padded to even. Every walk is bounded
// by the block and stops at the first resource that does not fit.
#pragma once
#include <cstdint>
#include <functional>

#include "io/shared_bytes.h"

namespace quarvel {

// "Photoshop 3.0" and its zero byte.
constexpr int64_t kQVPhotoshopHeaderSize = 14;
constexpr uint16_t kQVResourceIPTC = 0x0404;
constexpr uint16_t kQVResourceResolution = 0x03ED;

bool QVHasPhotoshopHeader(const uint8_t* data, int64_t size);

struct TQVImageResource {
  uint16_t Id = 0;
  int64_t Start = 0;      // of "8BIM"
  int64_t DataStart = 0;  // of the data
  int64_t DataSize = 0;   // as stored, the pad byte not counted
  int64_t End = 0;        // past the pad byte (or the block's end when the pad is missing)
};

// Calls `visit` for each whole resource from `start` until it answers false. Returns where
// the whole resources end, so that what follows (a cut or damaged tail) can be kept as is.
int64_t QVWalkImageResources(const uint8_t* data, int64_t size, int64_t start,
                             const std::function<bool(const TQVImageResource&)>& visit);
// The first resource with that id in a block with or without the header.
bool QVFindImageResource(const uint8_t* data, int64_t size, uint16_t id, TQVImageResource& found);

// Writes the resolution (dpi clamped to 0..65535, as 16.16 fixed point, units inches) into
// the resolution resource of a block with the header; only a resource of 16 bytes or more
// is touched. True when one was patched.
bool QVPatchResolutionResource(TQVBytes& block, int32_t dpiX, int32_t dpiY);

// A block with the header whose IPTC resource is `iptcResource` (a whole "8BIM" 04 04
// resource, or empty to remove it): the old one is replaced in place, or the new one goes
// after the last whole resource; every other byte is kept. `anyLeft` tells whether the
// result holds any resource or other data after its header.
TQVBytes QVReplaceIPTCResource(const TQVBytes& block, const TQVBytes& iptcResource, bool& anyLeft);

}  // namespace quarvel
