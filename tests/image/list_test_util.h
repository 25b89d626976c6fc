// Helpers shared by the image list tests: seeded bitmaps, comparison of what a store gives
// back, and a scoped file-size limit that makes the backing file unable to grow.
#pragma once
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "image/multibitmap.h"

namespace quarvel::test {

enum class AlphaKind { None, Full, Partial };

inline const char* AlphaName(AlphaKind a) {
  return a == AlphaKind::None ? "none" : a == AlphaKind::Full ? "full" : "partial";
}

// Bytes of a row that carry pixels (the rest is padding).
inline int64_t PayloadBytes(const TQVBitmap& b) { return (static_cast<int64_t>(b.Width()) * b.BitCount() + 7) / 8; }

inline void FillRandom(TQVBitmap& b, uint32_t seed) {
  std::mt19937 rng(seed);
  const int64_t n = PayloadBytes(b);
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int64_t x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(rng());
  }
  b.UnMapAll();
  if (b.PixelFormat() == qv8p)
    for (int32_t i = 0; i < b.GetPaletteLen(); ++i)
      b.SetPalette(i, TRGB{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
}

// A seeded image; alignment is set before allocating so rows have that length.
inline std::unique_ptr<TQVBitmap> MakeImage(int32_t w, int32_t h, TQVPixelFormat f, AlphaKind alpha, uint32_t seed,
                                            int32_t alignment = 32) {
  auto b = std::make_unique<TQVBitmap>();
  b->SetBitAlignment(alignment);
  EXPECT_TRUE(b->Allocate(w, h, f));
  FillRandom(*b, seed);
  if (alpha != AlphaKind::None) {
    TQVBitmap* a = b->AlphaChannel();  // opaque, marked full
    if (alpha == AlphaKind::Partial) {
      std::mt19937 rng(seed ^ 0xA1FA);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) a->ScanLine(y)[x] = static_cast<uint8_t>(rng());
      a->SetFull(false);
    }
  }
  return b;
}

// Pixel payload, palette (qv8p) and alpha of `got` against `want`; a full alpha plane is
// expected to come back as no alpha at all.
inline void ExpectSameImage(TQVBitmap& want, TQVBitmap& got, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  ASSERT_EQ(got.PixelFormat(), want.PixelFormat());
  const int64_t n = PayloadBytes(want);
  for (int32_t y = 0; y < want.Height(); ++y) {
    const uint8_t* w = want.ScanLine(y);  // file storage: valid until the next ScanLine
    std::vector<uint8_t> a(w, w + n);
    ASSERT_EQ(std::memcmp(a.data(), got.ScanLine(y), static_cast<size_t>(n)), 0) << "row " << y;
  }
  if (want.PixelFormat() == qv8p) {
    for (int32_t i = 0; i < 256; ++i) ASSERT_EQ(got.GetPalette(i), want.GetPalette(i)) << "palette " << i;
  }
  const bool wantAlpha = want.HasAlphaChannel() && !want.AlphaChannel()->Full();
  ASSERT_EQ(got.HasAlphaChannel(), wantAlpha);
  if (!wantAlpha) return;
  TQVBitmap& wa = *want.AlphaChannel();
  TQVBitmap& ga = *got.AlphaChannel();
  ASSERT_EQ(ga.PixelFormat(), qv8g);
  for (int32_t y = 0; y < want.Height(); ++y) {
    for (int32_t x = 0; x < want.Width(); ++x) {
      const uint8_t expect = wa.PixelFormat() == qv1g ? ((wa.ScanLine(y)[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0)
                                                       : wa.ScanLine(y)[x];
      ASSERT_EQ(ga.ScanLine(y)[x], expect) << "alpha " << x << "," << y;
    }
  }
}

// Lowers the soft file-size limit of the process for one scope, so a growing backing file
// fails with an error instead of growing.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &fSaved);
    fOldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = fSaved;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &fSaved);
    signal(SIGXFSZ, fOldHandler);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit fSaved{};
  sighandler_t fOldHandler;
};

// Parameter records stand-in: each record is a distinct heap object with a serial number,
// so tests can follow which record sits at which index.
class FakeParamsList : public TQVParamsList {
 public:
  explicit FakeParamsList(int32_t count) {
    for (int32_t i = 0; i < count; ++i) fRecords.push_back(std::make_unique<int32_t>(fNext++));
  }
  int32_t Count() const override { return static_cast<int32_t>(fRecords.size()); }
  TIOParams* Params(int32_t idx) override { return reinterpret_cast<TIOParams*>(fRecords.at(static_cast<size_t>(idx)).get()); }
  int32_t Serial(int32_t idx) const { return *fRecords.at(static_cast<size_t>(idx)); }
  void UpdateEx(const TQVListOperation& op) override {
    ++fOperations;
    switch (op.Operation) {
      case QVM_OP_INSERT: fRecords.insert(fRecords.begin() + op.Idx, std::make_unique<int32_t>(fNext++)); break;
      case QVM_OP_DELETE: fRecords.erase(fRecords.begin() + op.Idx); break;
      case QVM_OP_CLEAR: fRecords.clear(); break;
      default: break;
    }
  }
  void CopyParamsTo(int32_t, TIOParams&) override {}
  void Assign(TQVParamsList& source) override {
    fRecords.clear();
    for (int32_t i = 0; i < source.Count(); ++i)
      fRecords.push_back(std::make_unique<int32_t>(*reinterpret_cast<int32_t*>(source.Params(i))));
  }
  int32_t fOperations = 0;

 private:
  std::vector<std::unique_ptr<int32_t>> fRecords;
  int32_t fNext = 1000;
};

// Registers FakeParamsList as the parameter list for one scope.
class ScopedFakeParams {
 public:
  ScopedFakeParams() {
    QVSetParamsListFactory([](int32_t count) { return std::make_unique<FakeParamsList>(count); });
  }
  ~ScopedFakeParams() { QVSetParamsListFactory(nullptr); }
};

// Temporary files of the given descriptor that this process holds open.
inline int32_t OpenTempFiles(const std::string& descriptor) {
  int32_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("/" + descriptor + "-") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace quarvel::test
