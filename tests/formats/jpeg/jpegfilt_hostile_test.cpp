// Hostile and broken input: every failure ends in the abort flag, with no exception, no
// crash, no leak (the sanitizer build runs these) and no large allocation, and the failure
// record says what was wrong.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "formats/jpeg/jpeg_lib_fixtures.h"
#include "formats/jpeg/jpeg_test_util.h"
#include "io/probe_stream.h"
#include "platform/settings.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

Bytes SmallJpeg(int32_t w, int32_t h, bool progressive = false) {
  TQVBitmap bitmap(w, h, qv24RGB);
  FillPhoto(bitmap, 5);
  TIOParams params;
  params.SetJPEG_Progressive(progressive);
  return Encode(bitmap, params);
}

// The frame header's size fields, whichever SOF the stream has.
void SetFrameSize(Bytes& jpeg, uint16_t width, uint16_t height) {
  size_t sof = FindMarker(jpeg, 0xC0);
  if (sof == std::string::npos) sof = FindMarker(jpeg, 0xC2);
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<uint8_t>(height >> 8), jpeg[sof + 6] = static_cast<uint8_t>(height);
  jpeg[sof + 7] = static_cast<uint8_t>(width >> 8), jpeg[sof + 8] = static_cast<uint8_t>(width);
}

class ScopedPixelLimit {
 public:
  explicit ScopedPixelLimit(int64_t limit) : fOld(QVGlobalSettings().MaxImagePixels) {
    QVGlobalSettings().MaxImagePixels = limit;
  }
  ~ScopedPixelLimit() { QVGlobalSettings().MaxImagePixels = fOld; }

 private:
  int64_t fOld;
};

// A few hundred bytes claiming 65500 x 65500: refused at once, before the bitmap is touched.
// Progressive files need whole-image buffers even for a 1/8 decode; the library's memory
// budget refuses those too.
TEST(JpegHostile, HugeFrameIsRefusedBeforeAllocation) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    Bytes jpeg = SmallJpeg(16, 16, progressive);
    SetFrameSize(jpeg, 65500, 65500);
    TQVBitmap bitmap(7, 5, qv8g);
    TIOParams params;
    if (progressive) params.SetJPEG_Scale(ioJPEG_EIGHTH);  // 8188 x 8188 passes the pixel limit
    const auto start = std::chrono::steady_clock::now();
    const DecodeResult r = Decoder().Run(jpeg, bitmap, params);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(r.aborted);
    // Our gate names the size and the limit; the library's budget speaks of memory.
    EXPECT_THAT(r.reason, HasSubstr(progressive ? "JPEG: Backing store not supported" : "JPEG: the image is 65500 x 65500 pixels"));
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(bitmap.Width(), 7);
    EXPECT_EQ(bitmap.Height(), 5);
    EXPECT_EQ(bitmap.PixelFormat(), qv8g);
    EXPECT_EQ(params.OriginalWidth(), 65500);
  }
  // Within the budget the same claim decodes, as the library's fill.
  Bytes jpeg = SmallJpeg(16, 16, true);
  SetFrameSize(jpeg, 4000, 4000);
  TQVBitmap bitmap;
  TIOParams params;
  params.SetJPEG_Scale(ioJPEG_EIGHTH);
  const DecodeResult r = Decoder().Run(jpeg, bitmap, params);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.rows, 500);
}

// The limit applies to the decoded size, so a reduction can bring a large image under it.
TEST(JpegHostile, PixelLimitAppliesToTheOutputSize) {
  const Bytes jpeg = SmallJpeg(100, 100);
  ScopedPixelLimit limit(5000);
  TQVBitmap bitmap;
  TIOParams params;
  const DecodeResult refused = Decoder().Run(jpeg, bitmap, params);
  EXPECT_TRUE(refused.aborted);
  EXPECT_THAT(refused.reason, HasSubstr("100 x 100 pixels; the limit is 5000 pixels"));
  EXPECT_TRUE(bitmap.IsEmpty());
  params.SetJPEG_Scale(ioJPEG_HALF);
  const DecodeResult r = Decoder().Run(jpeg, bitmap, params);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.rows, 50);
}

TEST(JpegHostile, TwoComponentStreamAborts) {
  const Bytes jpeg = MakeUnknownColorSpaceJpeg(2, 24, 16);
  for (bool preview : {false, true}) {
    TQVBitmap bitmap;
    TIOParams params;
    Decoder dec;
    dec.preview = preview;
    const DecodeResult r = dec.Run(jpeg, bitmap, params);
    EXPECT_TRUE(r.aborted);
    EXPECT_THAT(r.reason, HasSubstr("JPEG: 2 components"));
    EXPECT_EQ(r.rows, 0);
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

// The last scan of a progressive file repeated: the library takes each repeat with a
// warning and a full pass, so the decoder caps the scans.
TEST(JpegHostile, RepeatedScansAreCapped) {
  const Bytes jpeg = SmallJpeg(64, 64, true);
  size_t lastScan = std::string::npos;
  for (size_t at = FindMarker(jpeg, 0xDA); at != std::string::npos; at = FindMarker(jpeg, 0xDA, at + 2)) lastScan = at;
  ASSERT_NE(lastScan, std::string::npos);
  const size_t eoi = jpeg.size() - 2;
  const Bytes scan(jpeg.begin() + static_cast<std::ptrdiff_t>(lastScan), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi));
  for (const auto& [repeats, aborts] : {std::pair{100, false}, std::pair{3000, true}}) {
    SCOPED_TRACE(repeats);
    Bytes hostile(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi));
    for (int i = 0; i < repeats; ++i) hostile.insert(hostile.end(), scan.begin(), scan.end());
    hostile.insert(hostile.end(), {0xFF, 0xD9});
    TQVBitmap bitmap;
    TIOParams params;
    const DecodeResult r = Decoder().Run(hostile, bitmap, params);
    EXPECT_EQ(r.aborted, aborts);
    EXPECT_EQ(r.reason.empty(), !aborts) << r.reason;
    EXPECT_EQ(r.rows, aborts ? 0 : 64);
  }
}

// Damaged tables and frame headers: the library's error becomes the abort flag.
TEST(JpegHostile, CorruptHeadersAbortCleanly) {
  const Bytes jpeg = SmallJpeg(32, 32);
  const size_t dqt = FindMarker(jpeg, 0xDB), dht = FindMarker(jpeg, 0xC4), sof = FindMarker(jpeg, 0xC0),
               sos = FindMarker(jpeg, 0xDA);
  ASSERT_TRUE(dqt != std::string::npos && dht != std::string::npos && sof != std::string::npos &&
              sos != std::string::npos);
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* reason;  // part of the failure record's reason
  };
  const Case cases[] = {
      {"Huffman code counts over 256", dht + 5, std::vector<uint8_t>(16, 0xFF), "Bogus Huffman table definition"},
      {"12-bit precision", sof + 4, {12}, "Unsupported JPEG data precision 12"},
      {"sampling factor 0", sof + 11, {0x00}, "Bogus sampling factors"},
      {"no components", sof + 9, {0}, "Empty JPEG image"},
      {"lossless process", sof + 1, {0xC3}, "Unsupported JPEG process: SOF type 0xc3"},
      {"scan names a missing component", sos + 5, {0x77}, "Invalid component ID 119 in SOS"},
      {"quantisation table index 7", dqt + 4, {0x07}, "Bogus DQT index 7"},
      {"segment length 1", dqt + 2, {0x00, 0x01}, "Bogus marker length"},
      {"segment length past the data", sof + 2, {0xFF, 0xFF}, "Bogus marker length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = jpeg;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
    TQVBitmap bitmap;
    TIOParams params;
    DecodeResult r;
    EXPECT_NO_THROW(r = Decoder().Run(bad, bitmap, params));
    EXPECT_TRUE(r.aborted);
    EXPECT_THAT(r.reason, StartsWith("JPEG: "));
    EXPECT_THAT(r.reason, HasSubstr(c.reason));
    EXPECT_EQ(r.rows, 0);
  }
}

// Every prefix of a stream: a cut header aborts, a cut in the scan decodes at full size.
TEST(JpegHostile, EveryPrefixEndsCleanly) {
  const Bytes jpeg = SmallJpeg(24, 24);
  const size_t firstScan = FindMarker(jpeg, 0xDA);
  for (size_t n = 0; n <= jpeg.size(); ++n) {
    const Bytes prefix(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(n));
    TQVBitmap bitmap;
    TIOParams params;
    DecodeResult r;
    ASSERT_NO_THROW(r = Decoder().Run(prefix, bitmap, params)) << n;
    if (n > firstScan + 14) {
      ASSERT_FALSE(r.aborted) << n;
      ASSERT_EQ(r.rows, 24) << n;
      ASSERT_TRUE(r.reason.empty()) << n << ": " << r.reason;
      // A cut inside the scan decodes, and says so, as the library's own tools do.
      if (n < jpeg.size() - 2) {
        ASSERT_THAT(r.warnings, Contains(HasSubstr("premature end of data"))) << n;
      }
    } else if (n < firstScan) {
      ASSERT_TRUE(r.aborted) << n;
      ASSERT_THAT(r.reason, StartsWith("JPEG: ")) << n;
    }
    if (n == jpeg.size()) {
      ASSERT_THAT(r.warnings, IsEmpty());
    }
  }
}

// Reads up to `chunk` bytes a call and raises the read error once `throwAt` bytes are behind.
class ThrowingReadStream : public TQVMemStream {
 public:
  ThrowingReadStream(const Bytes& bytes, int64_t chunk, int64_t throwAt)
      : TQVMemStream(bytes.data(), static_cast<int64_t>(bytes.size())), fChunk(chunk), fThrowAt(throwAt) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (Position() >= fThrowAt) throw EQVReadError();
    return TQVMemStream::Read(buffer, std::min(count, fChunk));
  }

 private:
  int64_t fChunk, fThrowAt;
};

TEST(JpegHostile, StreamErrorsInsideTheLibraryAbort) {
  const Bytes jpeg = SmallJpeg(64, 64);
  for (int64_t throwAt : {int64_t{0}, int64_t{300}, static_cast<int64_t>(jpeg.size()) - 100}) {
    SCOPED_TRACE(throwAt);
    ThrowingReadStream stream(jpeg, 100, throwAt);
    TQVBitmap bitmap;
    TIOParams params;
    DecodeResult r;
    EXPECT_NO_THROW(r = Decoder().Run(stream, bitmap, params));
    EXPECT_TRUE(r.aborted);
    // The marker search reads before the library does, and takes an error as no marker.
    EXPECT_THAT(r.reason, HasSubstr(throwAt == 0 ? "JPEG: no start-of-image marker (FF D8) at byte 0"
                                                 : "JPEG: reading the stream failed: Stream read error"));
  }
}

// ---------------------------------------------------------------------------------------
// Writing into streams that fail.

// Noise compresses badly, so the encoder flushes several 64 KiB buffers.
TQVBitmap& NoisyImage() {
  static const std::unique_ptr<TQVBitmap> bitmap = [] {
    auto b = std::make_unique<TQVBitmap>(512, 512, qv24RGB);
    FillPhoto(*b, 11);
    for (int32_t y = 0; y < 512; ++y)
      for (int32_t x = 0; x < 3 * 512; ++x) b->ScanLine(y)[x] = static_cast<uint8_t>(b->ScanLine(y)[x] * 37 + x * y);
    return b;
  }();
  return *bitmap;
}

TEST(JpegHostile, ShortWriteAbortsWithoutEOI) {
  for (int64_t accepts : {int64_t{0}, int64_t{70000}}) {
    SCOPED_TRACE(accepts);
    ProbeStream out;
    out.failAfter = accepts;
    TIOParams params;
    params.SetJPEG_Quality(95);
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    EXPECT_NO_THROW(WriteJpegStream(out, NoisyImage(), params, progress));
    EXPECT_TRUE(aborting.load());
    EXPECT_EQ(failure.Reason(), "JPEG: the output took " + std::to_string(accepts == 0 ? 0 : accepts - 65536) +
                                    " of 65536 bytes");
    EXPECT_EQ(static_cast<int64_t>(out.Data().size()), accepts);
    if (out.Data().size() >= 2) {
      EXPECT_FALSE(out.Data()[out.Data().size() - 2] == 0xFF && out.Data().back() == 0xD9);
    }
  }
}

class ThrowingWriteStream : public TQVMemoryStream {
 public:
  int64_t Write(const void*, int64_t) override { throw EQVWriteError(); }
};

TEST(JpegHostile, ThrowingWriteStreamAborts) {
  ThrowingWriteStream out;
  TIOParams params;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  EXPECT_NO_THROW(WriteJpegStream(out, NoisyImage(), params, progress));
  EXPECT_TRUE(aborting.load());
  EXPECT_EQ(failure.Reason(), "JPEG: the output took 0 of 65536 bytes");
}

// A library error while writing leaves as EQVJpegException after clean-up; the bitmap gets
// its alpha channel back.
TEST(JpegHostile, LibraryErrorWhileWritingRaises) {
  TQVBitmap bitmap(65501, 5, qv24RGB);  // the format holds 65500 pixels a side
  bitmap.SetAlpha(3, 4, 77);
  TIOParams params;
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  try {
    WriteJpegStream(out, bitmap, params, progress);
    ADD_FAILURE() << "no exception";
  } catch (const EQVJpegException& e) {
    EXPECT_STREQ(e.what(), "Maximum supported image dimension is ? pixels");
  }
  EXPECT_TRUE(aborting.load());
  EXPECT_EQ(failure.Reason(), "JPEG: Maximum supported image dimension is 65500 pixels");
  ASSERT_TRUE(bitmap.HasAlphaChannel());
  EXPECT_EQ(bitmap.Alpha(3, 4), 77);
}

}  // namespace
