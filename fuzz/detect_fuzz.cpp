// FindStreamFormat on hostile bytes: the first byte chooses where in the view detection
// starts (low 7 bits) and whether TIFF tests use relative positions (high bit). Detection
// must end, stay in bounds and put the position back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "formats/tiff/tiffilt.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().UseRelativeStreams = (data[0] & 0x80) != 0;
  const int64_t n = static_cast<int64_t>(size - 1);
  const int64_t start = n > 0 ? (data[0] & 0x7F) % (n + 1) : 0;
  TQVMemStream view(data + 1, n);
  view.Seek(start, soBeginning);
  FindStreamFormat(view);
  if (view.Position() != start) {
    std::fprintf(stderr, "position %lld, expected %lld\n", static_cast<long long>(view.Position()),
                 static_cast<long long>(start));
    std::abort();
  }
  // As files are read: through one read-ahead buffer.
  {
    TQVBufferedReadStream buffered(view, 8192, false);
    FindStreamFormat(buffered);
    if (buffered.Position() != start) std::abort();
  }
  if (view.Position() != start) std::abort();
  QVTIFFCountPages(view);
  if (view.Position() != start) std::abort();
  return 0;
}
