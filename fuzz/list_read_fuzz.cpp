// The image list's whole-document read on hostile bytes (any format, found by content), under
// a low pixel limit, then the reordering and write a document tool does; and the same bytes
// into a thumbnail grid. The first byte picks parameter records and the cell size. Whatever
// happens: a failed read leaves the list as it was and says why, a read list has one record
// per entry, a write that fails says why, and a thumbnail never exceeds its cell.
#include <cstdint>
#include <cstdlib>

#include "image/mview.h"
#include "io/quarvel_mio.h"
#include "io/streams.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = 1 << 16;
  const uint8_t options = data[0];
  const bool records = (options & 1) != 0;
  const int32_t cell = 1 + (options >> 1) % 16;

  TQVMultiBitmap list;
  list.SetParamsEnabled(records);
  list.AppendImage(3, 2, qv8g);
  TQVMemStream stream(data + 1, static_cast<int64_t>(size - 1));
  if (!list.Read(stream)) {
    if (list.ImageCount() != 1 || list.GetImageWidth(0) != 3 || list.LastError().empty()) abort();
  } else {
    const int32_t n = list.ImageCount();
    if (n < 1 || (records && list.ParamsList()->Count() != n)) abort();
    list.SwapImages(0, n - 1);
    list.MoveImage(0, n);
    TQVMemoryStream out;
    if (!list.Write(out, ioTIFF) && list.LastError().empty()) abort();
  }

  TQuarvelMView grid(false);
  grid.SetStoreType(qvtThumb);
  grid.SetThumbWidth(cell);
  grid.SetThumbHeight(cell);
  stream.SetPosition(0);
  const int32_t idx = grid.AppendImage(stream);
  TQVMultiBitmap& entries = *grid.GetQVMBitmap();
  if (entries.GetImageWidth(idx) > cell || entries.GetImageHeight(idx) > cell) abort();
  return 0;
}
