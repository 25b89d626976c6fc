// The LZW codec on its own: hand-made code streams, truncations, the encoder's clears and
// widths, round trips, and the writer's short-write check on LZW strips.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff_codec.h"
#include "formats/tiff/tiff_lzw.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "tiff_lzw_test_util.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

// Codes at the widths a TIFF LZW decoder reads them, MSB first. Tracks the decoder's table
// size: a clear resets it, the code after a clear adds nothing, a code past the table adds
// nothing, the first code of a strip without a clear adds an entry (c + c).
Bytes Codes(const std::vector<int>& codes) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0, size = 258;
  int prev = -2;  // -2: strip start, -1: after a clear
  for (int code : codes) {
    const int width = 9 + (size >= 511) + (size >= 1023) + (size >= 2047);
    acc = (acc << width) | static_cast<uint64_t>(code);
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    if (code == 256) {
      size = 258;
      prev = -1;
    } else if (code != 257) {
      if (prev == -2 || (prev >= 0 && code <= size)) ++size;
      if (prev < 0 || code <= size) prev = code;
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  return out;
}

struct Decoded {
  std::vector<Bytes> rows;
  int failedRow = -1;  // the first row the decoder refused
  std::string why;
};

// Decodes `rows` rows from an exactly sized heap copy (an over-read trips ASan).
Decoded Decode(const Bytes& strip, int32_t rowLength, int rows, int32_t fillOrder = 1) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[strip.size() + 1]);
  if (!strip.empty()) std::memcpy(exact.get(), strip.data(), strip.size());
  Decoded d;
  TTIFLZWDec* state = nullptr;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row =
        TIFFLZWDecompress(exact.get(), static_cast<int64_t>(strip.size()), rowLength, state, fillOrder);
    if (!row) {
      d.failedRow = r;
      d.why = TIFFLZWDecoderWhy(state);
      break;
    }
    d.rows.emplace_back(row, row + rowLength);
  }
  TIFFLZWDecompress(nullptr, 0, 0, state, fillOrder);
  EXPECT_EQ(state, nullptr);
  return d;
}

Bytes Concat(const std::vector<Bytes>& rows) {
  Bytes all;
  for (const Bytes& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Encodes rows of `rowLength` bytes as one strip.
Bytes Encode(const Bytes& data, int32_t rowLength) {
  TQVMemoryStream s;
  TLZWCompRecord* state = nullptr;
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(rowLength))
    TIFFLZWCompress(data.data() + at, rowLength, &s, state);
  TIFFLZWCompress(nullptr, 0, &s, state);
  EXPECT_EQ(state, nullptr);
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

TEST(TiffLZW, HandMadeCodeStreams) {
  Bytes literals;
  std::vector<int> tenBit = {256};
  for (int k = 0; k < 254; ++k) {
    tenBit.push_back(k);
    literals.push_back(static_cast<uint8_t>(k));
  }
  // Table size 511 after these: the next codes are 10 bits wide. Entry 300 is 42 43.
  tenBit.insert(tenBit.end(), {300, 257});
  literals.insert(literals.end(), {42, 43});

  struct Case {
    const char* name;
    std::vector<int> codes;
    int32_t rowLength;
    int rows;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"a double clear changes nothing", {256, 256, 'A', 'B', 258, 257}, 4, 1, {Str("ABAB")}},
      {"table size 511 switches to 10-bit codes", tenBit, 256, 1, {literals}},
      // KwKwK: each code is the entry being defined; the strings cross rows of 1 byte.
      {"strings cross rows", {256, 'a', 258, 259, 260, 257}, 1, 11,
       {Str("a"), Str("a"), Str("a"), Str("a"), Str("a"), Str("a"), Str("a"), Str("a"), Str("a"), Str("a"), Bytes{0}}},
      {"a string longer than the rest of the row", {256, 'x', 'y', 258, 260, 257}, 3, 4,
       {Str("xyx"), Str("yxy"), Bytes{'x', 0, 0}, Bytes(3, 0)}},
      // A code past the table ends its row with zeros; the next row goes on with the next
      // code, whose entry (B + C) is built from the string before the padding.
      {"a code past the table ends the row", {256, 'A', 'B', 400, 'C', 259, 257}, 4, 3,
       {Bytes{'A', 'B', 0, 0}, Bytes{'C', 'B', 'C', 0}, Bytes(4, 0)}},
      {"the end code ends the strip: zeros after it", {256, 'A', 257, 'B', 'C'}, 2, 3, {Bytes{'A', 0}, Bytes(2, 0), Bytes(2, 0)}},
      // Without a clear the first code counts as the previous one: entry 258 is "Q Q".
      {"no leading clear", {'Q', 'R', 258, 257}, 4, 1, {Str("QRQQ")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes strip = Codes(c.codes);
    const Decoded d = Decode(strip, c.rowLength, c.rows);
    EXPECT_EQ(d.failedRow, -1) << d.why;
    EXPECT_EQ(d.rows, c.expected);
    // Fill order 2: the same stream with every byte reversed.
    Bytes reversed = strip;
    for (auto& b : reversed) {
      uint8_t r = 0;
      for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | (((b >> k) & 1) << (7 - k)));
      b = r;
    }
    EXPECT_EQ(Decode(reversed, c.rowLength, c.rows, 2).rows, c.expected);
  }
}

TEST(TiffLZW, BrokenStreamsFailTheirRowAndSayWhy) {
  std::vector<int> full = {256};
  for (int k = 0; k < 3839; ++k) full.push_back(k & 1 ? 'b' : 'a');  // entries up to 4095
  full.push_back('a');
  struct Case {
    const char* name;
    Bytes strip;
    int32_t rowLength;
    int failedRow;
    const char* why;
  };
  const Case cases[] = {
      {"clear, then 258", Codes({256, 'A', 256, 258, 257}), 1, 1, "follows a clear code: code 258 with 258 entries"},
      {"first code 300 without a clear", Codes({300, 'A', 257}), 4, 0, "first code is not a clear code"},
      {"a full table", Codes(full), 1000, 3, "string table is full (4096 entries)"},
      {"old LSB-first variant", Bytes{0x00, 0x01, 0x40, 0x00}, 4, 0, "old LSB-first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.strip, c.rowLength, 10);
    EXPECT_EQ(d.failedRow, c.failedRow);
    EXPECT_NE(d.why.find(c.why), std::string::npos) << d.why;
    EXPECT_NE(d.why.find("-byte strip"), std::string::npos) << d.why;
  }
}

TEST(TiffLZW, EveryTruncationEndsWithZerosAfterTheCut) {
  // Noise (clears), a run (long strings) and a ramp, in rows of 37 bytes.
  Bytes data = Noise(37 * 160, 3);
  data.insert(data.end(), 37 * 40, 7);
  for (int k = 0; k < 37 * 20; ++k) data.push_back(static_cast<uint8_t>(k / 5));
  const int rows = static_cast<int>(data.size() / 37);
  const Bytes strip = Encode(data, 37);
  ASSERT_EQ(Concat(Decode(strip, 37, rows).rows), data);
  for (size_t cut = 0; cut < strip.size(); ++cut) {
    const Decoded d = Decode(Bytes(strip.begin(), strip.begin() + static_cast<int64_t>(cut)), 37, rows + 2);
    ASSERT_EQ(d.failedRow, -1) << "cut " << cut << ": " << d.why;
    const Bytes got = Concat(d.rows);
    // A prefix of the data, then zeros only.
    size_t same = 0;
    while (same < data.size() && got[same] == data[same]) ++same;
    for (size_t k = same; k < got.size(); ++k) ASSERT_EQ(got[k], 0) << "cut " << cut << " byte " << k;
  }
}

TEST(TiffLZW, EncoderClearsEarlyAndEndsExactly) {
  struct Case {
    const char* name;
    Bytes data;
    int32_t rowLength;
    bool clears;
  };
  // 4000 distinct byte pairs: 63 x 63 combinations of two alphabets.
  Bytes pairs;
  for (int a = 0; a < 64 && pairs.size() < 8000; ++a)
    for (int b = 0; b < 64 && pairs.size() < 8000; ++b) pairs.insert(pairs.end(), {static_cast<uint8_t>(a), static_cast<uint8_t>(64 + b)});
  const Case cases[] = {
      {"4000 distinct pairs", pairs, 80, true},
      {"noise", Noise(512 * 512, 9), 512, true},
      {"flat", Bytes(300 * 300, 200), 300, false},
      {"one byte", Bytes{5}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes strip = Encode(c.data, c.rowLength);
    const Parsed p = Parse(strip);
    ASSERT_GE(p.codes.size(), 2u);
    EXPECT_EQ(strip[0], 0x80);  // 9-bit 256 first
    EXPECT_EQ(p.codes.front(), 256);
    EXPECT_EQ(p.codes.back(), 257);
    EXPECT_LT(p.bitsLeft, 8);  // the end code ends in the last byte, padded with zeros
    EXPECT_TRUE(p.trailingZero);
    // Clears come when the encoder's next free code passes 4093: the decoder's table then
    // holds 4094 entries, and the code after the clear is read at 9 bits again.
    for (int size : p.sizesAtClear) EXPECT_EQ(size, 4094);
    EXPECT_EQ(!p.sizesAtClear.empty(), c.clears);
    EXPECT_EQ(Concat(Decode(strip, c.rowLength, static_cast<int>(c.data.size()) / c.rowLength).rows), c.data);
  }
}

TEST(TiffLZW, EmptyStripAndReleaseWithoutState) {
  TQVMemoryStream s;
  TLZWCompRecord* enc = nullptr;
  const uint8_t* none = nullptr;
  TIFFLZWCompress(reinterpret_cast<const uint8_t*>(&none), 0, &s, enc);  // no byte is read
  TIFFLZWCompress(nullptr, 0, &s, enc);
  EXPECT_EQ(enc, nullptr);
  const Bytes strip(s.Memory(), s.Memory() + s.Size());
  EXPECT_EQ(Parse(strip).codes, (std::vector<int>{256, 257}));
  EXPECT_EQ(Decode(strip, 3, 2).rows, (std::vector<Bytes>{Bytes(3, 0), Bytes(3, 0)}));
  TTIFLZWDec* dec = nullptr;
  EXPECT_EQ(TIFFLZWDecompress(nullptr, 0, 0, dec, 1), nullptr);
  TIFFLZWCompress(nullptr, 0, &s, enc);  // an end without a strip writes nothing
  EXPECT_EQ(s.Size(), static_cast<int64_t>(strip.size()));
}

// Pages through the reader and writer: every layout the writer makes with LZW comes back.
TEST(TiffLZW, PagesRoundTripThroughReaderAndWriter) {
  QVInitEngine();
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int stripCount;
  };
  const Case cases[] = {
      {"rgb", qv24RGB, 0}, {"gray", qv8g, 3}, {"palette", qv8p, 0}, {"bilevel", qv1g, 0}, {"rgb, a row a strip", qv24RGB, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap b(83, 61, c.format);
    const Bytes noise = Noise(83 * 61 * 3, 11);
    for (int y = 0; y < 61; ++y)
      for (int x = 0; x < 83; ++x) {
        const uint8_t* n = &noise[(y * 83 + x) * 3];
        const TRGB px = x < 40 ? TRGB{n[0], n[1], n[2]} : TRGB{static_cast<uint8_t>(y), 80, 90};
        if (c.format == qv24RGB) *b.PPixels_qv24RGB(x, y) = px;
        else if (c.format == qv1g) b.SetPixels_qv1g(x, y, (n[0] & 1) != 0);
        else b.ScanLine(y)[x] = px.r;
      }
    if (c.format == qv8p)
      for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 9});
    TIOParams params;
    params.SetTIFF_Compression(ioTIFF_LZW);
    params.SetTIFF_StripCount(c.stripCount);
    const Saved s = Save(&b, params);
    ASSERT_FALSE(s.aborted) << s.reason;
    EXPECT_EQ(Tags(s.bytes).Int(259), 5);
    auto d = DecodeTiff(s.bytes, [](TIOParams& p) { p.SetIsNativePixelFormat(true); });
    ASSERT_FALSE(d->aborted) << d->reason;
    ASSERT_EQ(d->bitmap.Width(), 83);
    for (int y = 0; y < 61; ++y)
      for (int x = 0; x < 83; ++x) ASSERT_EQ(d->bitmap.Pixels(x, y), b.Pixels(x, y)) << x << "," << y;
  }
}

}  // namespace
}  // namespace quarvel::test

namespace quarvel::test {
namespace {

// Takes the first `budget` bytes, then no more (a full disk).
class TFullDisk : public TQVMemoryStream {
 public:
  explicit TFullDisk(int64_t budget) : fBudget(budget) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(fBudget, 0, count);
    fBudget -= n;
    return n > 0 ? TQVMemoryStream::Write(buffer, n) : 0;
  }

 private:
  int64_t fBudget;
};

TEST(TiffLZW, AShortWriteFailsTheStripAndSaysWhere) {
  QVInitEngine();
  // The page: the writer's own output check names the short write.
  TQVBitmap b(300, 200, qv24RGB);
  const Bytes noise = Noise(300 * 200 * 3, 5);
  for (int y = 0; y < 200; ++y) std::memcpy(b.ScanLine(y), &noise[static_cast<size_t>(y) * 900], 900);
  TIOParams params;
  params.SetTIFF_Compression(ioTIFF_LZW);
  TFullDisk s(5000);
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  EXPECT_EQ(TIFFWriteStream(s, false, &b, params, progress), 0);
  EXPECT_TRUE(aborting.load());
  EXPECT_NE(failure.Reason().find("the output took 5000 of"), std::string::npos) << failure.Reason();

  // The strip encoder of the codec table, writing straight to a full disk: the hook cannot
  // report the short write, the checked stream it is given does.
  TTIFFCodecContext context;
  context.LZWComp = QVGlobalSettings().DefTIFF_LZWCOMPFUNC;
  auto encoder = QVTIFFCodecByNumber(tcLZW)->MakeEncoder(context);
  ASSERT_TRUE(encoder);
  TFullDisk disk(1000);
  TTIFFStripLayout layout;
  layout.Rows = 200;
  layout.RowBytes = 900;
  ASSERT_TRUE(encoder->Begin(layout));
  bool ok = true;
  for (int y = 0; y < 200 && ok; ++y) ok = encoder->Put(&noise[static_cast<size_t>(y) * 900], 900, disk);
  if (ok) ok = encoder->Finish(disk);
  EXPECT_FALSE(ok);
  EXPECT_NE(encoder->Why().find("LZW: the output took 1000 of"), std::string::npos) << encoder->Why();
}

}  // namespace
}  // namespace quarvel::test
