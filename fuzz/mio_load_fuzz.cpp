// The multi-image controller's TIFF load on hostile bytes: LoadFromStream(memory, ioTIFF)
// into a plain list under a low pixel limit. The first byte picks malformed pages and
// resolution squaring. Whatever happens: one finish event, a result that matches the abort
// flag, no success without an entry, and every entry with its own record at its index.
// The same bytes loaded as a buffer (two pages read at once) give the same result, entries,
// settings and pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/multibitmap.h"
#include "io/quarvel_mio.h"
#include "io/streams.h"
#include "platform/errors.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = 1 << 16;
  const uint8_t options = data[0];
  auto configure = [options](TQuarvelMIO& m) {
    m.SetAllowMalformedPages((options & 1) != 0);
    m.SetAutoAdjustDPI((options & 2) != 0);
    m.SetFilteredAdjustDPI((options & 4) != 0);
    m.SetNativePixelFormat((options & 8) != 0);
  };
  TQVMultiBitmap list;
  TQuarvelMIO mio(&list);
  configure(mio);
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
  TQVMultiBitmap twice;
  TQuarvelMIO both(&twice);
  configure(both);
  if (both.LoadFromBuffer(data + 1, static_cast<int64_t>(size - 1), ioTIFF) != ok) abort();
  if (twice.ImageCount() != list.ImageCount()) abort();
  for (int32_t i = 0; i < list.ImageCount(); ++i) {
    if (!both.Params(i)->SameCompressionInfo(*mio.Params(i))) abort();
    // An entry without pixels (a skipped page) is one in both lists.
    TQVBitmap a, b;
    bool hasA = true, hasB = true;
    try {
      list.CopyToQVBitmap(i, &a);
    } catch (const EQVException&) {
      hasA = false;
    }
    try {
      twice.CopyToQVBitmap(i, &b);
    } catch (const EQVException&) {
      hasB = false;
    }
    if (hasA != hasB) abort();
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) abort();
    // Whole bytes of each row only: row padding holds anything.
    const size_t bytes = static_cast<size_t>(int64_t{a.Width()} * a.BitCount() / 8);
    for (int32_t y = 0; y < a.Height(); ++y)
      if (std::memcmp(a.ScanLine(y), b.ScanLine(y), bytes) != 0) abort();
  }
  return 0;
}
