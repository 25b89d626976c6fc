// The annotation block of TIFF tag 32932: the input is the tag's bytes. Load, save, and load
// and save again three times: nothing may crash or read past the block (an exactly sized heap
// copy, so ASan sees any over-read), and the third save must equal the second (the first
// load may still rescale text heights once more; after that the marks are fixed).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/tiff/tiffilt_annot.h"
#include "io/annotations.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

namespace {

std::vector<uint8_t> LoadAndSave(const uint8_t* data, size_t size) {
  TQVImagingAnnot annot;
  TQVFailure warnings;
  LoadFromStandardBuffer(annot, data, static_cast<int64_t>(size), &warnings);
  return SaveToStandardBuffer(annot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    QVInitEngine();
    // Embedded images are bounded by the block already; this keeps the decoder's own gate low too.
    QVGlobalSettings().MaxImagePixels = int64_t{1} << 22;
    return true;
  }();
  (void)ready;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  const std::vector<uint8_t> s1 = LoadAndSave(exact.get(), size);
  const std::vector<uint8_t> s2 = LoadAndSave(s1.data(), s1.size());
  const std::vector<uint8_t> s3 = LoadAndSave(s2.data(), s2.size());
  if (s3 != s2) std::abort();
  return 0;
}
