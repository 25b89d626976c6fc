// Hostile and cut input: refusals carry their numbers and come before any large allocation;
// cut rasters keep the rows they have; detection reads a bounded prefix of any file.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>

#include "formats/pnm/pnm_test_util.h"
#include "io/registry.h"
#include "support/file_bytes.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::HasSubstr;

namespace {

struct Refusal {
  const char* name;
  Bytes file;
  bool wbmp;
  const char* says;
};

TEST(PnmHostile, RefusedHeaders) {
  const Refusal cases[] = {
      {"30 GB from 22 bytes", B("P5 100000 100000 255\n"), false, "100000 x 100000"},
      {"side past 31 bits", B("P6 99999999999 1 255"), false, "no valid size"},
      {"maximum 0", B("P5 2 2 0\n\x01\x02\x03\x04"), false, "maximum sample value is 0"},
      {"maximum no number", B("P2 2 2 zz 1 2 3 4"), false, "maximum sample value is 0"},
      {"maximum above 16 bits", B("P6 1 1 70000\n123456"), false, "70000"},
      {"unknown magic", B("P7 1 1 255\n\x01"), false, "P7"},
      {"no height", B("P4 12"), false, "height -1"},
      {"empty", B(""), false, "no magic"},
      {"raster far past the data", B("P6 4000 4000 255\n" + std::string(1000, 'x')), false, "bytes of data"},
      {"plain text far past the data", B("P2 1000 1000 255\n1 2 3"), false, "bytes of data"},
      {"WBMP 4-byte sides, no data", Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}, true, "WBMP: "},
      {"WBMP cut inside width", Bytes{0, 0, 0x81}, true, "inside the width"},
      {"WBMP type 1", Bytes{1, 0, 8, 1, 0xFF}, true, "type 1"},
      {"WBMP zero width", Bytes{0, 0, 0, 1, 0xFF}, true, "0 x 1"},
  };
  ScopedPixelLimit limit(int64_t{1} << 26);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap bitmap;
    TIOParams params;
    const auto t0 = std::chrono::steady_clock::now();
    const ReadResult r = ReadWith(c.wbmp ? WBMPReadStream : PXMReadStream, c.file, bitmap, params);
    EXPECT_TRUE(r.aborted);
    EXPECT_THAT(r.reason, HasSubstr(c.says));
    EXPECT_TRUE(bitmap.IsEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
}

// A cut raster keeps its whole rows and the bytes of the cut one; the rest stays blank, and
// the load warns instead of failing.
TEST(PnmHostile, CutRastersKeepTheirRows) {
  std::string p6 = "P6 2 3 255\n";
  for (int i = 0; i < 9; ++i) p6 += static_cast<char>(0x10 + i);  // row 0 and half of row 1
  TQVBitmap bitmap;
  TIOParams params;
  ReadResult r = ReadPnm(B(p6), bitmap, params);
  ASSERT_FALSE(r.aborted) << r.reason;
  EXPECT_THAT(r.warnings, ::testing::Contains(HasSubstr("row 2 of 3")));
  EXPECT_EQ(bitmap.Pixels_qv24RGB(1, 0), (TRGB{0x15, 0x14, 0x13}));
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 1), (TRGB{0x18, 0x17, 0x16}));
  EXPECT_EQ(bitmap.Pixels_qv24RGB(1, 1), (TRGB{0, 0, 0}));
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 2), (TRGB{0, 0, 0}));

  // WBMP: 16 x 3, one and a half rows.
  const Bytes wbmp = {0, 0, 16, 3, 0xAA, 0x55, 0xF0};
  r = ReadWith(WBMPReadStream, wbmp, bitmap, params);
  ASSERT_FALSE(r.aborted) << r.reason;
  EXPECT_EQ(bitmap.ScanLine(0)[0], 0xAA);
  EXPECT_EQ(bitmap.ScanLine(1)[0], 0xF0);
  EXPECT_EQ(bitmap.ScanLine(1)[1], 0x00);
  EXPECT_FALSE(r.warnings.empty());
}

// A stream of `size` bytes of one value that counts what is read, without holding them.
class UniformStream : public TQVStream {
 public:
  UniformStream(int64_t size, uint8_t value, std::string head = {})
      : fSize(size), fValue(value), fHead(std::move(head)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(fSize - fPos, 0, count);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = fPos + i;
      out[i] = at < static_cast<int64_t>(fHead.size()) ? static_cast<uint8_t>(fHead[static_cast<size_t>(at)]) : fValue;
    }
    fPos += n;
    read += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, int32_t origin) override {
    fPos = (origin == soBeginning ? 0 : origin == soCurrent ? fPos : fSize) + offset;
    return fPos;
  }
  int64_t Size() override { return fSize; }
  int64_t read = 0;

 private:
  int64_t fSize, fPos = 0;
  uint8_t fValue;
  std::string fHead;
};

TEST(PnmHostile, DetectionReadsABoundedPrefix) {
  QVInitEngine();
  UniformStream zeros(100'000'000, 0);
  EXPECT_NE(FindStreamFormat(zeros), ioPXM);
  EXPECT_EQ(zeros.Position(), 0);
  UniformStream comment(10'000'000, 'c', "#");
  EXPECT_NE(FindStreamFormat(comment), ioPXM);
  EXPECT_EQ(comment.Position(), 0);
  for (UniformStream* s : {&zeros, &comment}) {
    s->read = 0;
    EXPECT_FALSE(TryPXM(*s, ioPXM));
    EXPECT_LE(s->read, 64 * 1024);
  }
}

// The reader consumes an endless comment but keeps a bounded amount of it.
TEST(PnmHostile, EndlessCommentIsBounded) {
  UniformStream comment(10'000'000, 'c', "P5 #");
  TQVBitmap bitmap;
  TIOParams params;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  PXMReadStream(comment, bitmap, params, progress, false);
  EXPECT_TRUE(aborting.load());
  ASSERT_EQ(params.PXM_Comments().size(), 1u);
  EXPECT_LE(params.PXM_Comments()[0].size(), size_t{1} << 20);
}

}  // namespace
