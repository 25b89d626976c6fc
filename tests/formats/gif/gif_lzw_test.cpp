// The LZW pair: round trips over every code size, interlace and sizes that force Clear
// codes; a stream that never clears after the table fills; corrupt code streams.
#include <random>

#include "formats/gif/gif_test_util.h"

using namespace quarvel;
using namespace quarvel::test::gif;

namespace {

// Each value is masked to its low `bits` bits, so bits = 3 keeps values 0..7; the fixed seed makes
// every run draw the same pixels.
std::vector<uint8_t> Random(int n, int bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
  return v;
}

// Decodes `lzw` into a w x h buffer; the answer and where the position ended.
bool Decode(const Bytes& lzw, int w, int h, bool interlaced, std::vector<uint8_t>& out, int64_t* end = nullptr) {
  TQVMemoryStream s;
  s.Write(lzw.data(), static_cast<int64_t>(lzw.size()));
  s.SetPosition(0);
  out.assign(static_cast<size_t>(w) * h, 0);
  // The decompressor takes the height before the width, the reverse of this helper's parameters.
  const bool ok = GIFLZWDecompress(&s, h, w, interlaced, out.data());
  // The position is taken whether or not decoding succeeded, so tests can check both where a good
  // stream stops and where a failed one is left.
  if (end) *end = s.Position();
  return ok;
}

TEST(GifLzw, RoundTripEveryWidthInterlaceAndSize) {
  const std::pair<int, int> sizes[] = {{1, 1}, {7, 9}, {300, 300}};
  for (int bits = 1; bits <= 8; ++bits)
    for (bool interlaced : {false, true})
      for (auto [w, h] : sizes) {
        // The seed mixes bits and width so that each combination gets its own data; the 300x300
        // size is the one meant to force Clear codes.
        const auto pixels = Random(w * h, bits, static_cast<uint32_t>(bits * 1000 + w));
        const Bytes lzw = Encode(pixels, w, h, bits, interlaced);
        std::vector<uint8_t> back;
        int64_t end = 0;
        ASSERT_TRUE(Decode(lzw, w, h, interlaced, back, &end)) << bits << " bits " << w << "x" << h;
        EXPECT_EQ(back, pixels) << bits << " bits, interlaced " << interlaced << ", " << w << "x" << h;
        // The decoder must consume exactly the encoded bytes, including the block terminator that
        // Encode appends.
        EXPECT_EQ(end, static_cast<int64_t>(lzw.size()));
      }
}

TEST(GifLzw, InterlacedHeightsPlaceEveryRowOnce) {
  // Heights 1 to 3 leave some of the four GIF interlace passes empty, and 9 and 17 put one row
  // past a multiple of eight.
  for (int h : {1, 2, 3, 8, 9, 17}) {
    std::vector<uint8_t> rows(static_cast<size_t>(3 * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 3; ++x) rows[static_cast<size_t>(y * 3 + x)] = static_cast<uint8_t>(y + 1);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decode(Encode(rows, 3, h, 8, true), 3, h, true, back));
    EXPECT_EQ(back, rows) << "height " << h;
  }
}

TEST(GifLzw, FrozenTableAfterItFillsDecodesAsOtherReadersDo) {
  const int w = 200, h = 200;
  const auto pixels = Random(w * h, 4, 7);
  const Bytes lzw = EncodeNeverClear(pixels, 4);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(lzw, w, h, false, back));
  EXPECT_EQ(back, pixels);
}

TEST(GifLzw, FirstCodeNotClearStartsAFreshTable) {
  // 1, 2, then 258 (the entry "1 2" made by the second code), End; m = 8.
  const Bytes data = PackCodes({{1, 9}, {2, 9}, {258, 9}, {257, 9}});
  // The leading 8 is the minimum code size, so Clear is 256, End is 257 and codes are 9 bits wide.
  Bytes lzw = {8};
  SubBlocks(lzw, data);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(lzw, 4, 1, false, back));
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 1, 2}));
}

TEST(GifLzw, CorruptStreamsRestoreThePosition) {
  struct Case {
    const char* name;
    Bytes lzw;
  };
  Bytes pastNext = {2};
  // With minimum code size 2, Clear is 4, End is 5 and codes are 3 bits; after Clear and 1 the
  // next free code is 6, so 7 lies beyond it.
  SubBlocks(pastNext, PackCodes({{4, 3}, {1, 3}, {7, 3}, {5, 3}}));
  Bytes endAfterClear = {2};
  // Clear, 1, Clear, End, and then three more bytes of codes that the End leaves unread.
  SubBlocks(endAfterClear, PackCodes({{4, 3}, {1, 3}, {4, 3}, {5, 3}, {0, 8}, {0, 8}, {0, 8}}));
  // Each holds a code-size byte, one one-byte sub-block and a terminator; sizes 1 and 10 must both
  // be refused.
  Bytes size1 = {1, 1, 0, 0};
  Bytes size10 = {10, 1, 0, 0};
  const Case cases[] = {{"code past the next free one", pastNext},
                        {"End right after Clear with data left", endAfterClear},
                        {"minimum code size 1", size1},
                        {"minimum code size 10", size10}};
  for (const Case& c : cases) {
    std::vector<uint8_t> back;
    int64_t end = -1;
    EXPECT_FALSE(Decode(c.lzw, 2, 2, false, back, &end)) << c.name;
    // A failed decode must put the stream back at 0, where it started.
    EXPECT_EQ(end, 0) << c.name;
    EXPECT_FALSE(GIFLZWLastError().empty()) << c.name;
  }
}

TEST(GifLzw, ShortDataDecodesAsFarAsItGoes) {
  const auto pixels = Random(64 * 64, 8, 3);
  Bytes lzw = Encode(pixels, 64, 64, 8);
  lzw.resize(lzw.size() / 2);  // cut inside a sub-block, no terminator
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(lzw, 64, 64, false, back));
  // Only a prefix is compared, because how far the output gets depends on where the cut fell.
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 500, pixels.begin()));
}

}  // namespace
