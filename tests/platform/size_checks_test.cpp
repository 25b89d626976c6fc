// The helpers decoders of outside data share: checked arithmetic, the size gate before any
// pixel allocation, and the byte reader that cannot overrun.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

using namespace quarvel;

namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

TEST(Checked, MultiplyAndAddRefuseWhatDoesNotFit) {
  struct {
    int64_t a, b, c;
    bool mulFits, addFits;
  } cases[] = {
      {3, 5, 7, true, true},
      {int64_t{1} << 31, int64_t{1} << 31, 1, true, true},
      {int64_t{1} << 31, int64_t{1} << 31, 2, false, true},  // 2^63
      {kMax64, 1, 1, true, false},
      {kMax64 / 2, 2, 1, true, true},
      {-kMax64, 1, -2, false, true},  // the sum is the lowest int64_t, the product twice it
      {0, kMax64, kMax64, true, false},
  };
  for (const auto& c : cases) {
    int64_t out = 0;
    EXPECT_EQ(QVCheckedMul(out, c.a, c.b, c.c), c.mulFits) << c.a << " x " << c.b << " x " << c.c;
    if (c.mulFits) {
      EXPECT_EQ(out, c.a * c.b * c.c);
    }
    EXPECT_EQ(QVCheckedAdd(out, c.a, c.b, c.c), c.addFits) << c.a << " + " << c.b << " + " << c.c;
  }
  uint32_t small = 0;
  EXPECT_FALSE(QVCheckedMul(small, uint32_t{65536}, uint32_t{65536}));
  EXPECT_TRUE(QVCheckedAdd(small, uint32_t{0xFFFFFFFE}, uint32_t{1}));
  EXPECT_EQ(small, 0xFFFFFFFFu);
  EXPECT_EQ(QVSaturatedMul(kMax64, 3), kMax64);
  EXPECT_EQ(QVSaturatedMul(-kMax64, 3), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(QVSaturatedMul(6, 7), 42);
  // Ranges: a length that would wrap the end is outside.
  EXPECT_TRUE(QVRangeInside(0, 10, 10));
  EXPECT_TRUE(QVRangeInside(10, 0, 10));
  EXPECT_FALSE(QVRangeInside(1, 10, 10));
  EXPECT_FALSE(QVRangeInside(5, kMax64, 10));
  EXPECT_FALSE(QVRangeInside(-1, 1, 10));
}

class SizeGate : public ::testing::Test {
 protected:
  void SetUp() override { fLimit = QVGlobalSettings().MaxImagePixels; }
  void TearDown() override { QVGlobalSettings().MaxImagePixels = fLimit; }
  int64_t fLimit = 0;
};

TEST_F(SizeGate, DecidesFromLimitBytesAndStream) {
  QVGlobalSettings().MaxImagePixels = 1000000;
  struct Case {
    int64_t width, height;
    int32_t bits;
    int64_t streamBytes, minStreamBytes;
    bool allowed;
    const char* reasonHas;  // the numbers the refusal must name
  } cases[] = {
      {1000, 1000, 24, -1, 0, true, ""},
      {1000, 1001, 24, -1, 0, false, "1000 x 1001 image, more than the limit of 1000000 pixels"},
      {0, 5, 8, -1, 0, false, "0 x 5"},
      {5, -1, 8, -1, 0, false, "5 x -1"},
      {int64_t{1} << 32, 1, 8, -1, 0, false, "4294967296 x 1"},
      {kMax64, kMax64, 8, -1, 0, false, "wider or taller than 2147483647"},
      {2000000, 2000000, 8, -1, 0, false, "more than the limit of 1000000"},
      {100, 100, 24, 54, 30000, false, "needs 30000 bytes of data, from 54 bytes left"},
      {100, 100, 24, 30000, 30000, true, ""},
      {100, 100, 24, -1, 30000, true, ""},  // stream size unknown: not checked
      {100, 100, -3, -1, 0, false, "-3 bits"},
  };
  for (const Case& c : cases) {
    TQVImageSizeRequest r;
    r.Module = "TEST";
    r.Width = c.width;
    r.Height = c.height;
    r.BitsPerPixel = c.bits;
    r.StreamBytes = c.streamBytes;
    r.MinStreamBytes = c.minStreamBytes;
    const TQVSizeVerdict v = QVImageSizeGate(r);
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
    EXPECT_EQ(v.Allowed, c.allowed) << what << ": " << v.Reason;
    if (c.allowed) {
      EXPECT_TRUE(v.Reason.empty()) << what;
    } else {
      EXPECT_EQ(v.Reason.rfind("TEST: ", 0), 0u) << v.Reason;
      EXPECT_NE(v.Reason.find(c.reasonHas), std::string::npos) << "reason: " << v.Reason;
    }
  }
  // A limit of 0 or below refuses everything.
  QVGlobalSettings().MaxImagePixels = 0;
  EXPECT_FALSE(QVImageSizeGate("TEST", 1, 1));
}

std::vector<uint8_t> Counting(int n) {
  std::vector<uint8_t> b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 3 + 1);
  return b;
}

TEST(ByteReader, PastTheEndReadsZerosAndTheFlagSticks) {
  TQVMemoryStream s;
  const std::vector<uint8_t> data = Counting(10);
  s.WriteBuffer(data.data(), 10);
  TQVByteReader r(s, 0);
  EXPECT_EQ(r.LE16(), 1 | (4 << 8));
  EXPECT_EQ(r.BE32(), 0x070A0D10u);
  EXPECT_FALSE(r.Overrun());
  r.Seek(8);
  EXPECT_EQ(r.LE32(), 25u | (28u << 8));  // two bytes, then two zeros
  EXPECT_TRUE(r.Overrun());
  r.Seek(0);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_TRUE(r.Overrun()) << "the flag stays until the decoder gives up";
  // Skips and seeks alone do not read: a skip past the end followed by a read sets the flag.
  TQVByteReader far(s, 0);
  far.Skip(kMax64);
  EXPECT_FALSE(far.Overrun());
  EXPECT_EQ(far.U8(), 0);
  EXPECT_TRUE(far.Overrun());
  far.Skip(kMax64);  // saturates instead of wrapping back into the stream
  EXPECT_EQ(far.U8(), 0);
  TQVByteReader negative(s, -4);
  EXPECT_EQ(negative.U32(true), 0u);
  EXPECT_TRUE(negative.Overrun());
  // The stream's own position is not the reader's.
  s.Seek(3, soBeginning);
  TQVByteReader at5(s, 5);
  EXPECT_EQ(at5.U8(), 16);
  EXPECT_EQ(at5.Position(), 6);
}

TEST(ByteReader, BlocksAcrossTheBufferAndTheEnd) {
  const int n = 10000;
  const std::vector<uint8_t> data = Counting(n);
  TQVMemoryStream s;
  s.WriteBuffer(data.data(), n);
  struct {
    int64_t at, count;
    bool overrun;
  } cases[] = {{0, 100, false}, {4090, 20, false}, {100, 9000, false}, {9990, 20, true}, {5000, 6000, true}};
  for (const auto& c : cases) {
    TQVByteReader r(s, 0);
    r.U8();  // the buffer holds the start, so reads further on refill or bypass it
    r.Seek(c.at);
    std::vector<uint8_t> out(static_cast<size_t>(c.count), 0xEE);
    r.Read(out.data(), c.count);
    EXPECT_EQ(r.Overrun(), c.overrun) << "at " << c.at << ", " << c.count << " bytes";
    for (int64_t i = 0; i < c.count; ++i) {
      const int64_t p = c.at + i;
      ASSERT_EQ(out[static_cast<size_t>(i)], p < n ? data[static_cast<size_t>(p)] : 0) << "at " << c.at << ", byte " << i;
    }
    EXPECT_EQ(r.Position(), c.at + c.count);
  }
  uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(QVReadAt(s, n - 2, buffer, 4), 2);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(QVReadAt(s, -1, buffer, 4), 0);
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
