// The one gate before any pixel allocation a file asks for: whether a declared image may be
// allocated at all, decided from the engine's pixel limit, the bytes it would take and what
// the stream can hold. A refusal carries a sentence with the numbers.
#pragma once
#include <cstdint>
#include <string>

namespace quarvel {

struct TQVImageSizeRequest {
  const char* Module = "";  // who asks ("TIFF", "JPEG"), the sentence's first word
  int64_t Width = 0;
  int64_t Height = 0;
  // Bits of one decoded pixel; 0 when the decoder does not know it yet (bytes not checked).
  int32_t BitsPerPixel = 0;
  // Bytes of the stream from the image data on, and the fewest the declared image needs
  // there (from its compression's best ratio); -1 and 0 when unknown.
  int64_t StreamBytes = -1;
  int64_t MinStreamBytes = 0;
};

struct TQVSizeVerdict {
  bool Allowed = false;
  std::string Reason;  // empty when allowed
  explicit operator bool() const { return Allowed; }
};

// Allowed when width and height are positive and fit 32 bits, width x height is within
// QVGlobalSettings().MaxImagePixels, the pixel bytes fit the address space, and (when both
// are known) the stream holds at least MinStreamBytes. All in checked 64-bit arithmetic.
TQVSizeVerdict QVImageSizeGate(const TQVImageSizeRequest& request);

// The common case: width x height against the pixel limit alone.
inline TQVSizeVerdict QVImageSizeGate(const char* module, int64_t width, int64_t height) {
  TQVImageSizeRequest r;
  r.Module = module;
  r.Width = width;
  r.Height = height;
  return QVImageSizeGate(r);
}

}  // namespace quarvel
