// A test-only image format with a scripted reader, writer and content test, so the
// controller's dispatch, frames, progress, aborts and finish events are tested without a
// real codec. Layout: "QVFK", width, height, dpiX, dpiY, pixel format (qv8g or
// qv24RGB), flags (1: an alpha plane follows), then the rows top first, unpadded. Width and
// height are 16-bit, the resolutions 32-bit, little-endian.
// It is registered as a plug-in at ioUSER + 1 (extension QVFAKE) and can be plugged into the
// slot of a built-in format whose codec has not landed.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "support/file_bytes.h"

namespace quarvel::test {

constexpr TQVFileType kFakeType = ioUSER + 1;
// A plug-in entry that can only write.
constexpr TQVFileType kFakeWriteOnlyType = ioUSER + 2;

// What the next calls do, and what they saw.
struct FakeScript {
  int32_t abortAtRow = -1;    // the reader stops with the abort flag before this row
  bool throwInRead = false;
  int32_t abortWriteAfter = -1;  // the writer writes this many bytes, then aborts
  bool throwInWrite = false;
  bool setPhotoshop = false;  // the reader stores a Photoshop resource block
  std::vector<std::string>* log = nullptr;
  std::function<void(TQVStream&, TQVBitmap&, TIOParams&)> onRead;  // called as the reader starts
  // Observations.
  int32_t reads = 0, previews = 0, writes = 0;
  TQVPixelFormat writerSawFormat = qvnull;
  int32_t writerSawDpiX = 0;
  int32_t writerSawBits = 0, writerSawSamples = 0;
  uint8_t writerSawJpegColorSpace = 0;
  bool readerSawAlpha = false;
  bool readerSawIPTC = false;
};

inline FakeScript& Script() {
  static FakeScript script;
  return script;
}

inline void Log(const std::string& s) {
  if (Script().log) Script().log->push_back(s);
}

inline std::vector<uint8_t> FakeBytes(int32_t w, int32_t h, TQVPixelFormat f, int32_t dpiX, int32_t dpiY,
                                      bool alpha = false, uint8_t seed = 1) {
  std::vector<uint8_t> b = {'Q', 'V', 'F', 'K'};
  for (int32_t v : {w, h}) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  for (int32_t v : {dpiX, dpiY})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  b.push_back(static_cast<uint8_t>(f));
  b.push_back(alpha ? 1 : 0);
  const int32_t bpp = f == qv24RGB ? 3 : 1;
  for (int64_t i = 0; i < int64_t{w} * h * bpp; ++i) b.push_back(static_cast<uint8_t>(i * 7 + seed));
  if (alpha)
    for (int64_t i = 0; i < int64_t{w} * h; ++i) b.push_back(static_cast<uint8_t>(255 - i));
  return b;
}

constexpr int64_t kFakeHeaderSize = 18;
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16));
}

inline void FakeRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  FakeScript& s = Script();
  preview ? ++s.previews : ++s.reads;
  Log("read");
  s.readerSawAlpha = bitmap.HasAlphaChannel();
  s.readerSawIPTC = params.IPTC_Info().Count() > 0;
  if (s.onRead) s.onRead(stream, bitmap, params);
  if (s.throwInRead) throw std::runtime_error("scripted reader failure");
  uint8_t h[kFakeHeaderSize];
  if (stream.Read(h, kFakeHeaderSize) != kFakeHeaderSize || std::memcmp(h, "QVFK", 4) != 0) {
    progress.Abort();
    return;
  }
  const int32_t w = Le16(h + 4), hgt = Le16(h + 6);
  const auto f = static_cast<TQVPixelFormat>(h[16]);
  params.SetWidth(w);
  params.SetHeight(hgt);
  params.SetOriginalWidth(w);
  params.SetOriginalHeight(hgt);
  params.SetDpiX(Le32(h + 8));
  params.SetDpiY(Le32(h + 12));
  params.SetBitsPerSample(8);
  params.SetSamplesPerPixel(f == qv24RGB ? 3 : 1);
  if (s.setPhotoshop) params.SetTIFF_PhotoshopImageResources(QVShareBytes(TQVBytes{'8', 'B', 'I', 'M'}));
  if (preview) return;
  if ((f != qv8g && f != qv24RGB) || !bitmap.Allocate(w, hgt, f)) {
    progress.Abort();
    return;
  }
  const int32_t bpp = f == qv24RGB ? 3 : 1;
  progress.per1 = 100.0 / hgt;
  for (int32_t y = 0; y < hgt; ++y) {
    if (y == s.abortAtRow) progress.Abort();
    if (progress.IsAborting()) return;
    if (stream.Read(bitmap.ScanLine(y), int64_t{w} * bpp) != int64_t{w} * bpp) {
      progress.Abort();
      return;
    }
    progress.Report(static_cast<int32_t>((y + 1) * progress.per1));
  }
  if (h[17] & 1) {
    TQVBitmap* a = bitmap.AlphaChannel();
    for (int32_t y = 0; y < hgt; ++y) stream.Read(a->ScanLine(y), w);
    a->SetFull(false);
  }
}

inline void FakeWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  FakeScript& s = Script();
  ++s.writes;
  Log("write");
  s.writerSawFormat = bitmap.PixelFormat();
  s.writerSawDpiX = params.DpiX();
  s.writerSawBits = params.BitsPerSample();
  s.writerSawSamples = params.SamplesPerPixel();
  s.writerSawJpegColorSpace = params.JPEG_ColorSpace();
  if (s.throwInWrite) throw std::runtime_error("scripted writer failure");
  const TQVPixelFormat f = bitmap.PixelFormat();
  if (f != qv8g && f != qv24RGB) {
    progress.Abort();
    return;
  }
  std::vector<uint8_t> out = FakeBytes(bitmap.Width(), bitmap.Height(), f, params.DpiX(), params.DpiY());
  out.resize(kFakeHeaderSize);
  const int32_t bpp = f == qv24RGB ? 3 : 1;
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    out.insert(out.end(), row, row + int64_t{bitmap.Width()} * bpp);
  }
  if (s.abortWriteAfter >= 0) {
    stream.WriteBuffer(out.data(), std::min<int64_t>(s.abortWriteAfter, static_cast<int64_t>(out.size())));
    progress.Abort();
    return;
  }
  stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

inline bool FakeTry(TQVStream& stream, int32_t) {
  uint8_t h[4];
  const int64_t at = stream.Position();
  const bool hit = stream.Read(h, 4) == 4 && std::memcmp(h, "QVFK", 4) == 0;
  stream.Seek(at, soBeginning);
  return hit;
}

// Registers the plug-in entries for one test and puts the scripted functions into the
// slots of the given built-in formats; everything is restored afterwards.
class ScopedFakeFormat {
 public:
  explicit ScopedFakeFormat(std::vector<TQVFileType> slots = {}) {
    QVInitEngine();
    Script() = FakeScript{};
    auto e = std::make_unique<TQVFileFormatInfo>();
    e->FileType = kFakeType;
    e->FullName = "Scripted test format";
    e->Extensions = "QVFAKE";
    e->HasReader = e->HasWriter = true;
    e->ReadFunction = FakeRead;
    e->WriteFunction = FakeWrite;
    e->TryFunction = FakeTry;
    QVFileFormatAdd(std::move(e));
    auto w = std::make_unique<TQVFileFormatInfo>();
    w->FileType = kFakeWriteOnlyType;
    w->FullName = "Write-only test format";
    w->Extensions = "QVWO";
    w->HasWriter = true;
    w->WriteFunction = FakeWrite;
    QVFileFormatAdd(std::move(w));
    for (TQVFileType t : slots) Plug(t, FakeRead, FakeWrite);
  }
  ~ScopedFakeFormat() {
    // Newest first: a slot plugged twice gets back what it had before the first plug.
    for (auto it = fSaved.rbegin(); it != fSaved.rend(); ++it) {
      const Saved& s = *it;
      if (TQVFileFormatInfo* e = QVFileFormatGetInfo(s.type)) {
        e->ReadFunction = s.read;
        e->WriteFunction = s.write;
      }
    }
    QVFileFormatRemove(kFakeType);
    QVFileFormatRemove(kFakeWriteOnlyType);
    Script() = FakeScript{};
  }
  ScopedFakeFormat(const ScopedFakeFormat&) = delete;
  ScopedFakeFormat& operator=(const ScopedFakeFormat&) = delete;

  // Any functions into a built-in slot (placeholders, for instance).
  void Plug(TQVFileType type, TQVReadFunction read, TQVWriteFunction write) {
    TQVFileFormatInfo* e = QVFileFormatGetInfo(type);
    ASSERT_NE(e, nullptr);
    fSaved.push_back({type, e->ReadFunction, e->WriteFunction});
    if (read) e->ReadFunction = read;
    if (write) e->WriteFunction = write;
  }

 private:
  struct Saved {
    TQVFileType type;
    TQVReadFunction read;
    TQVWriteFunction write;
  };
  std::vector<Saved> fSaved;
};

}  // namespace quarvel::test
