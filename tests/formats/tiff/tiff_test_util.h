// Helpers shared by the TIFF tests: decoding a byte buffer, Deflate.
#pragma once
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/progress.h"
#include "io/streams.h"
#include "platform/settings.h"
#include "support/file_bytes.h"
#include "support/tiff_builder.h"

namespace quarvel::test {

using qvtest::Bytes;
using qvtest::TiffBuilder;

struct TiffDecoded {
  TQVBitmap bitmap;
  std::unique_ptr<TQVMask> mask;
  TIOParams params;
  int32_t numi = 0;
  bool aborted = false;
};

inline std::unique_ptr<TiffDecoded> DecodeTiff(const Bytes& data, const std::function<void(TIOParams&)>& setup = {},
                                               bool preview = false) {
  QVInitEngine();
  auto d = std::make_unique<TiffDecoded>();
  if (setup) setup(d->params);
  TQVMemStream s(data.data(), static_cast<int64_t>(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  TIFFReadStream(&d->bitmap, s, d->numi, d->params, progress, preview, d->mask, true, false, false, false, nullptr);
  d->aborted = aborting.load();
  return d;
}

inline Bytes Deflate(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  out.resize(size);
  return out;
}

}  // namespace quarvel::test
