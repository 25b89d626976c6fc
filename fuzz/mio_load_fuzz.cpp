// The multi-image controller's TIFF load on hostile bytes: LoadFromStream(memory, ioTIFF)
// into a plain list under a low pixel limit. The first byte picks malformed pages and
// resolution squaring. Whatever happens: one finish event, a result that matches the abort
// flag, no success without an entry, and every entry with its own record at its index.
#include <cstdint>
#include <cstdlib>

#include "image/multibitmap.h"
#include "io/quarvel_mio.h"
#include "io/streams.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = 1 << 16;
  const uint8_t options = data[0];
  TQVMultiBitmap list;
  TQuarvelMIO mio(&list);
  mio.SetAllowMalformedPages((options & 1) != 0);
  mio.SetAutoAdjustDPI((options & 2) != 0);
  mio.SetFilteredAdjustDPI((options & 4) != 0);
  mio.SetNativePixelFormat((options & 8) != 0);
  int32_t finished = 0;
  mio.SetOnFinishWork([&](void*) { ++finished; });
  TQVMemStream stream(data + 1, static_cast<int64_t>(size - 1));
  const bool ok = mio.LoadFromStream(stream, ioTIFF);
  if (finished != 1 || ok == mio.Aborting()) abort();
  if (mio.ParamsCount() != list.ImageCount() || mio.Params(list.ImageCount()) != nullptr) abort();
  // Nothing loaded is a failure, never a success.
  if (ok && list.ImageCount() == 0) abort();
  for (int32_t i = 0; i < list.ImageCount(); ++i) {
    TIOParams* p = mio.Params(i);
    if (!p || p->ImageIndex() != i || p->FileType() != ioTIFF) abort();
  }
  return 0;
}
