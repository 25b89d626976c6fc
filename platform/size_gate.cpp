/*
 * Decides whether a declared image may be allocated by running its checks in a fixed order and
 * stopping at the first that fails: positive sides, sides within the 32-bit maximum, pixel count
 * within QVGlobalSettings().MaxImagePixels, a non-negative pixel depth, pixel bytes within
 * ptrdiff_t, then enough stream data. A refusal's Reason names the module and the numbers
 * involved.
 */
#include "platform/size_gate.h"

#include <cstddef>
#include <limits>

#include "platform/checked.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

TQVSizeVerdict Refuse(const TQVImageSizeRequest& r, const std::string& why) {
  TQVSizeVerdict v;
  // A null or empty Module becomes "image", so a TIFF refusal reads "TIFF: the header claims a 0 x
  // 5 image".
  v.Reason = std::string(r.Module && *r.Module ? r.Module : "image") + ": " + why;
  return v;
}

std::string Size(const TQVImageSizeRequest& r) { return std::to_string(r.Width) + " x " + std::to_string(r.Height); }

}  // namespace

TQVSizeVerdict QVImageSizeGate(const TQVImageSizeRequest& r) {
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (r.Width <= 0 || r.Height <= 0) return Refuse(r, "the header claims a " + Size(r) + " image");
  if (r.Width > kMaxSide || r.Height > kMaxSide)
    return Refuse(r, "the header claims a " + Size(r) + " image, wider or taller than " + std::to_string(kMaxSide));
  const int64_t limit = QVGlobalSettings().MaxImagePixels;
  int64_t pixels = 0;
  // Overflow and excess are refused alike; with the default limit of 2^30, a 40000 x 40000 image
  // (1.6e9 pixels) is refused.
  if (!QVCheckedMul(pixels, r.Width, r.Height) || pixels > limit)
    return Refuse(r, "the header claims a " + Size(r) + " image, more than the limit of " + std::to_string(limit) +
                         " pixels");
  if (r.BitsPerPixel < 0) return Refuse(r, "a pixel of " + std::to_string(r.BitsPerPixel) + " bits");
  int64_t bits = 0;
  int64_t bytes = 0;
  // Bits are rounded up to whole bytes: 3 one-bit pixels take 1 byte. A BitsPerPixel of 0 gives 0
  // bytes and always passes.
  if (!QVCheckedMul(bits, pixels, int64_t{r.BitsPerPixel}) ||
      (bytes = bits / 8 + (bits % 8 != 0)) > static_cast<int64_t>(std::numeric_limits<ptrdiff_t>::max()))
    return Refuse(r, "a " + Size(r) + " image of " + std::to_string(r.BitsPerPixel) +
                         "-bit pixels does not fit the address space");
  // Skipped when StreamBytes is -1 (unknown).
  if (r.StreamBytes >= 0 && r.MinStreamBytes > r.StreamBytes)
    return Refuse(r, "the header claims a " + Size(r) + " image (" + std::to_string(bytes) + " bytes) that needs " +
                         std::to_string(r.MinStreamBytes) + " bytes of data, from " + std::to_string(r.StreamBytes) +
                         " bytes left in the stream");
  TQVSizeVerdict v;
  v.Allowed = true;
  return v;
}

}  // namespace quarvel
