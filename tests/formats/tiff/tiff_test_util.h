// Helpers shared by the TIFF tests: decoding and writing a page in memory, reading tags back,
// Deflate, and PSNR against Pillow's decode.
#pragma once
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"
#include "support/tiff_builder.h"

namespace quarvel::test {

using qvtest::Bytes;
using qvtest::TiffBuilder;

// Result of one in-memory decode: the bitmap, any alpha mask, the parameters as the reader left
// them, and what the abort flag and the failure record reported.
struct TiffDecoded {
  TQVBitmap bitmap;
  std::unique_ptr<TQVMask> mask;
  TIOParams params;
  // Filled by TIFFReadStream; OurPages stops once the requested page index plus one reaches this
  // value.
  int32_t numi = 0;
  bool aborted = false;
  std::string reason;  // the failure record's first reason
  std::vector<std::string> warnings;
};

// `setup` runs on fresh parameters before the read, so a test can choose the page, the native
// format and so on. A failed read shows up as `aborted` and `reason`, not as a return value.
inline std::unique_ptr<TiffDecoded> DecodeTiff(const Bytes& data, const std::function<void(TIOParams&)>& setup = {},
                                               bool preview = false) {
  QVInitEngine();
  auto d = std::make_unique<TiffDecoded>();
  if (setup) setup(d->params);
  TQVMemStream s(data.data(), static_cast<int64_t>(data.size()));
  // The reader reports failure by setting this flag, which is copied into `aborted` after the
  // call.
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  TIFFReadStream(&d->bitmap, s, d->numi, d->params, progress, preview, d->mask, true, false, false, false, nullptr);
  d->aborted = aborting.load();
  // Reason and warnings are copied out because the failure record lives only for this call.
  d->reason = failure.Reason();
  d->warnings = failure.Warnings();
  return d;
}

struct Saved {
  Bytes bytes;
  int32_t pages = 0;
  bool aborted = false;
  std::string reason;
};

// Writes into a memory stream that already holds `existing` (position 0).
inline Saved Save(TQVBitmap* bitmap, TIOParams& params, bool ins = false, const Bytes& existing = {}) {
  // Set-up is repeated on every call, so Save needs no prior initialisation by the test.
  QVInitEngine();
  TQVMemoryStream s;
  // The old file is written first and the position rewound, so with `ins` set the writer finds the
  // old pages from offset 0. The returned bytes are the whole stream, old pages included.
  if (!existing.empty()) s.Write(existing.data(), static_cast<int64_t>(existing.size()));
  s.Seek(0, soBeginning);
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  Saved r;
  // The writer returns the page count of the resulting file, or 0 on failure; the insertion tests
  // expect 4 after adding to three pages.
  r.pages = TIFFWriteStream(s, ins, bitmap, params, progress);
  r.aborted = aborting.load();
  r.reason = failure.Reason();
  r.bytes.assign(s.Memory(), s.Memory() + s.Size());
  return r;
}
inline Saved Save(TQVBitmap& bitmap, TIOParams& params) { return Save(&bitmap, params); }

// The tags of page `page` of a file in memory.
struct Tags {
  // `stream` is declared before `reader`, so it is built first and the reader can be constructed
  // over it; the two fields must keep that order.
  explicit Tags(const Bytes& b, int32_t page = 0) : stream(b.data(), static_cast<int64_t>(b.size())), reader(stream, page) {}
  int64_t Int(uint16_t tag, int32_t index = 0) { return reader.GetIntegerIndexed(tag, index); }
  // Returns the tag's value count, or -1 when the page lacks the tag, so a test can tell an absent
  // tag from a value of zero.
  int64_t Count(uint16_t tag) {
    const int32_t i = reader.IFD().FindTAG(tag);
    return i < 0 ? -1 : static_cast<int64_t>(reader.IFD().GetDataNum(i));
  }
  TQVMemStream stream;
  TQVTIFTagsReader reader;
};

// PSNR of R, G, B bytes against expected pixels (99 when equal).
inline double Psnr(const std::vector<TRGB>& a, const std::vector<uint8_t>& rgb) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d[3] = {double(a[i].r) - rgb[3 * i], double(a[i].g) - rgb[3 * i + 1], double(a[i].b) - rgb[3 * i + 2]};
    se += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  // The mean runs over 3 × pixels samples, so `rgb` must hold three bytes per entry of `a`. If
  // every sample is off by 1, mse is 1 and the result is 10·log10(65025) ≈ 48.1. An empty `a`
  // gives NaN, not 99.
  const double mse = se / (3.0 * static_cast<double>(a.size()));
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Pillow's decode of a file as RGB bytes; empty when it fails.
inline std::vector<uint8_t> PillowRGB(const std::string& path, const std::string& out) {
  // The Python process writes the converted bytes to `out`.
  const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + path +
                          "'); im.load(); open('" + out + "','wb').write(im.convert('RGB').tobytes())\" 2>&1";
  // Stderr is folded into the captured output, so any message at all from Python, even a warning,
  // counts as failure.
  if (!CaptureOutput(cmd).empty()) return {};
  return ReadFileBytes(out);
}

inline Bytes Deflate(const Bytes& raw) {
  // compressBound is the worst-case size for compress2. After the call `size` holds the real
  // length of the zlib-wrapped output, and the buffer is trimmed to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  out.resize(size);
  return out;
}

}  // namespace quarvel::test
