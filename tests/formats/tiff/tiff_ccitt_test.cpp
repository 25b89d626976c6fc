// The facsimile codecs on their own: hand-built code streams, the code tables run by run,
// round trips, and libtiff (in this process, and fax2tiff) as the oracle for both directions.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_codec.h"
#include "platform/stream.h"
#include "support/tempdir.h"

namespace quarvel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::TempDir;

// A bilevel page in the encoder's convention (1 = black), rows of (width + 7) / 8 bytes.
struct Page {
  int32_t width = 0, height = 0;
  Bytes bits;
  int64_t RowBytes() const { return (width + 7) / 8; }
  uint8_t* Row(int32_t y) { return bits.data() + y * RowBytes(); }
  const uint8_t* Row(int32_t y) const { return bits.data() + y * RowBytes(); }
  void Set(int32_t x, int32_t y, bool black) {
    uint8_t& b = Row(y)[x >> 3];
    const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
    b = black ? static_cast<uint8_t>(b | m) : static_cast<uint8_t>(b & ~m);
  }
  bool Get(int32_t x, int32_t y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
};
Page Blank(int32_t width, int32_t height) { return Page{width, height, Bytes(size_t(height) * ((width + 7) / 8), 0)}; }

// The coding of one TIFF compression: number and options.
struct Coding {
  const char* name;
  uint16_t compression;
  uint32_t options;
};
constexpr Coding kCodings[] = {
    {"MH", 2, 0}, {"G3-1D", 3, 0}, {"G3-2D", 3, kT4TwoDimensional}, {"G4", 4, 0},
};

std::unique_ptr<TTIFFRowDecoder> MakeDecoder(uint16_t compression) {
  TTIFFCodecContext ctx;
  return compression == 2 ? QVMakeCCITT1DDecoder(ctx) : compression == 3 ? QVMakeGroup3Decoder(ctx) : QVMakeGroup4Decoder(ctx);
}
std::unique_ptr<TTIFFStripEncoder> MakeEncoder(uint16_t compression) {
  TTIFFCodecContext ctx;
  return compression == 2 ? QVMakeCCITT1DEncoder(ctx) : compression == 3 ? QVMakeGroup3Encoder(ctx) : QVMakeGroup4Encoder(ctx);
}
TTIFFStripLayout Layout(int32_t width, int32_t rows, uint32_t options, bool reverse) {
  TTIFFStripLayout l;
  l.Width = width;
  l.Rows = rows;
  l.RowBytes = (width + 7) / 8;
  l.BitsPerSample = 1;
  l.Options = options;
  l.ReverseBits = reverse;
  return l;
}

// Rows [y0, y0 + rows) of `page` as one strip.
Bytes Encode(const Page& page, const Coding& c, bool reverse = false, int32_t y0 = 0, int32_t rows = -1) {
  if (rows < 0) rows = page.height - y0;
  auto enc = MakeEncoder(c.compression);
  EXPECT_TRUE(enc->Begin(Layout(page.width, rows, c.options, reverse))) << enc->Why();
  TQVMemoryStream out;
  for (int32_t y = y0; y < y0 + rows; ++y) EXPECT_TRUE(enc->Put(page.Row(y), page.RowBytes(), out)) << enc->Why();
  EXPECT_TRUE(enc->Finish(out)) << enc->Why();
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// Decodes `rows` rows and turns them into the encoder's convention (1 = black); bits past
// the width must be white (1) in the decoded row.
Page Decode(Bytes strip, int32_t width, int32_t rows, const Coding& c, bool reverse = false) {
  auto dec = MakeDecoder(c.compression);
  Page p = Blank(width, rows);
  strip.shrink_to_fit();
  dec->Begin(strip.data(), static_cast<int64_t>(strip.size()), Layout(width, rows, c.options, reverse));
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* r = dec->Next();
    EXPECT_NE(r, nullptr);
    if (!r) break;
    for (int64_t i = 0; i < p.RowBytes(); ++i) p.Row(y)[i] = static_cast<uint8_t>(~r[i]);
    if (width & 7) {
      EXPECT_EQ(p.Row(y)[p.RowBytes() - 1] & (0xFF >> (width & 7)), 0) << "padding bits of row " << y;
    }
  }
  return p;
}

std::string FirstDifference(const Page& a, const Page& b) {
  if (a.width != b.width || a.height != b.height) return "sizes differ";
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x)
      if (a.Get(x, y) != b.Get(x, y))
        return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") of " + std::to_string(a.width) + " x " +
               std::to_string(a.height);
  return {};
}

// A bit string such as "0000001111 1 01" (spaces ignored) as bytes, zero-padded.
Bytes BitsOf(const std::string& s) {
  Bytes out;
  int32_t n = 0;
  for (char ch : s) {
    if (ch == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (ch == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}
std::string CodeString(bool black, int32_t run) {
  uint32_t code = 0;
  int32_t bits = 0;
  EXPECT_TRUE(QVCCITTRunCode(black, run, code, bits)) << run;
  std::string s;
  for (int32_t i = bits - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
  return s;
}
// The 1-D code of a row given as its runs, white first.
std::string RunsString(const std::vector<int32_t>& runs) {
  std::string s;
  bool black = false;
  for (int32_t r : runs) {
    while (r > 2560) {
      s += CodeString(black, 2560);
      r -= 2560;
    }
    if (r >= 64) s += CodeString(black, r / 64 * 64);
    s += CodeString(black, r % 64);
    black = !black;
  }
  return s;
}

// Test pages: noise, a mostly white page with a few marks, an all-black row.
Page Noise(int32_t width, int32_t height, uint32_t seed, int32_t density) {
  Page p = Blank(width, height);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) p.Set(x, y, static_cast<int32_t>(rng() % 100) < density);
  return p;
}
Page Marks(int32_t width, int32_t height) {
  Page p = Blank(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const bool frame = x == 0 || x == width - 1 || y == height / 2;
      const bool box = x > width / 4 && x < width / 2 && y > height / 4 && y < height / 3;
      const bool diag = (x * height / std::max(width, 1)) == y;
      p.Set(x, y, frame || box || diag);
    }
  return p;
}

// ---------------------------------------------------------------------------------------
// libtiff in this process: it encodes a page into raw strips, and decodes raw strips.

struct LibtiffStrips {
  std::vector<Bytes> strips;
  int32_t rowsPerStrip = 0;
};

void Quiet() {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

bool LibtiffEncode(const std::string& file, const Page& page, const Coding& c, bool lsb, int32_t rowsPerStrip,
                   LibtiffStrips& result) {
  Quiet();
  TIFF* t = TIFFOpen(file.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression == 2 ? COMPRESSION_CCITTRLE
                                        : c.compression == 3 ? COMPRESSION_CCITTFAX3
                                                             : COMPRESSION_CCITTFAX4);
  if (c.compression == 3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.options);
  TIFFSetField(t, TIFFTAG_FILLORDER, lsb ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  for (int32_t y = 0; y < page.height; ++y)
    if (TIFFWriteScanline(t, const_cast<uint8_t*>(page.Row(y)), y, 0) < 0) {
      TIFFClose(t);
      return false;
    }
  TIFFClose(t);
  t = TIFFOpen(file.c_str(), "r");
  if (!t) return false;
  result.rowsPerStrip = rowsPerStrip;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Bytes raw(TIFFRawStripSize(t, s));
    raw.resize(TIFFReadRawStrip(t, s, raw.data(), static_cast<tmsize_t>(raw.size())));
    result.strips.push_back(raw);
  }
  TIFFClose(t);
  return true;
}

// libtiff's decode of one raw strip of `rows` rows; false when libtiff reports an error.
bool LibtiffDecode(const std::string& file, const Bytes& strip, int32_t width, int32_t rows, const Coding& c,
                   bool lsb, Page& out) {
  Quiet();
  TIFF* t = TIFFOpen(file.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression == 2 ? COMPRESSION_CCITTRLE
                                        : c.compression == 3 ? COMPRESSION_CCITTFAX3
                                                             : COMPRESSION_CCITTFAX4);
  if (c.compression == 3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.options);
  TIFFSetField(t, TIFFTAG_FILLORDER, lsb ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(strip.data()), static_cast<tmsize_t>(strip.size()));
  TIFFClose(t);
  t = TIFFOpen(file.c_str(), "r");
  if (!t) return false;
  out = Blank(width, rows);
  bool ok = true;
  for (int32_t y = 0; y < rows && ok; ++y) ok = TIFFReadScanline(t, out.Row(y), y, 0) >= 0;
  TIFFClose(t);
  for (int32_t y = 0; y < rows; ++y)
    if (width & 7) out.Row(y)[out.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << (8 - (width & 7)));
  return ok;
}

// ---------------------------------------------------------------------------------------

TEST(TiffCcitt, CodeTablesArePrefixFreePerColour) {
  for (bool black : {false, true}) {
    std::vector<std::string> codes = {"000000000001"};
    for (int32_t r = 0; r < 64; ++r) codes.push_back(CodeString(black, r));
    for (int32_t r = 64; r <= 2560; r += 64) codes.push_back(CodeString(black, r));
    for (size_t i = 0; i < codes.size(); ++i)
      for (size_t j = 0; j < codes.size(); ++j)
        if (i != j) {
          EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << codes[i] << " starts " << codes[j] << (black ? " black" : " white");
        }
  }
}

// The known codings of the recommendation, byte for byte, and their decodes.
TEST(TiffCcitt, HandBuiltStreams) {
  struct Case {
    const char* what;
    Coding coding;
    int32_t width, rows;
    std::string bits;      // the stream
    std::vector<uint8_t> firstRow;  // decoded (1 = white)
  };
  const Case cases[] = {
      {"all-white 1728 row: make-up 1728 + white 0", kCodings[0], 1728, 1, "010011011 00110101", {}},
      {"2600 white: make-up 2560 + white 40", kCodings[0], 2600, 1, "000000011111 00101001", {}},
      {"a row that starts black begins with white 0", kCodings[0], 8, 1, "00110101 0011 1000", {0x07}},  // white 0, black 5, white 3
      {"G3 2-D: tag 1 then tag 0, one EOL at the end", kCodings[2], 8, 2,
       "000000000001 1 10011 000000000001 0 1 000000000001", {0xFF}},
      {"G4: V0, then EOFB and zero padding", kCodings[3], 8, 1, "1 000000000001 000000000001", {0xFF}},
      // Uncompressed mode: 1 = black; 01 = white, black; 00001 = 4 white, black; 000001 = 5 white;
      // exit 0000001 with tag 0; then V0 against the white reference ends the row.
      {"G4 uncompressed mode sets its black pixels", kCodings[3], 16, 1, "0000001111 1 01 00001 000001 0000001 0 1",
       {0x5E, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes stream = BitsOf(c.bits);
    const Page decoded = Decode(stream, c.width, c.rows, c.coding);
    if (!c.firstRow.empty()) {
      for (size_t i = 0; i < c.firstRow.size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(~decoded.Row(0)[i]), c.firstRow[i]) << "byte " << i;
    } else {
      EXPECT_EQ(FirstDifference(decoded, Blank(c.width, c.rows)), "");
    }
    // The encoder writes exactly these bits (the uncompressed mode is decode-only).
    if (std::string(c.what).find("uncompressed") == std::string::npos) {
      Page src = Blank(c.width, c.rows);
      for (int32_t y = 0; y < c.rows; ++y)
        for (size_t i = 0; i < c.firstRow.size(); ++i) src.Row(y)[i] = static_cast<uint8_t>(~c.firstRow[i]);
      if (c.width & 7)
        for (int32_t y = 0; y < c.rows; ++y) src.Row(y)[src.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << (8 - (c.width & 7)));
      EXPECT_EQ(Encode(src, c.coding), stream);
    }
  }
}

// Every run length 0..2700 and one past two 2560 codes, of both colours, in both directions:
// our bits equal the recommendation's, and libtiff reads them back.
TEST(TiffCcitt, EveryRunLengthBothColours) {
  TempDir dir;
  for (bool blackFirst : {false, true}) {
    std::vector<int32_t> lengths;
    for (int32_t r = 0; r <= 2700; ++r) lengths.push_back(r);
    lengths.push_back(5200);
    for (int32_t r : lengths) {
      // The run under test, framed by runs of 3 of the other colour.
      if (blackFirst && r == 0) continue;  // a black run of 0 is no 1-D row of its own
      const std::vector<int32_t> runs = blackFirst ? std::vector<int32_t>{3, r, 3} : std::vector<int32_t>{r, 3};
      int32_t width = 0;
      for (int32_t v : runs) width += v;
      Page p = Blank(width, 1);
      int32_t x = 0;
      bool black = false;
      for (int32_t v : runs) {
        for (int32_t i = 0; i < v; ++i) p.Set(x + i, 0, black);
        x += v;
        black = !black;
      }
      const Bytes expected = BitsOf(RunsString(runs));
      const Bytes ours = Encode(p, kCodings[0]);
      ASSERT_EQ(ours, expected) << "run " << r << (blackFirst ? " black" : " white");
      ASSERT_EQ(FirstDifference(Decode(ours, width, 1, kCodings[0]), p), "") << "run " << r;
      if (r % 97 == 0 || r >= 2550) {
        Page theirs;
        ASSERT_TRUE(LibtiffDecode(dir.file("run.tif"), ours, width, 1, kCodings[0], false, theirs)) << r;
        ASSERT_EQ(FirstDifference(theirs, p), "") << "libtiff, run " << r;
      }
    }
  }
}

// Widths around byte and run-code limits, three kinds of content, every coding, both fill orders, one strip
// and strips of 7 rows: libtiff's strips decode to its pixels, ours decode in libtiff to ours.
TEST(TiffCcitt, LibtiffBothWays) {
  TempDir dir;
  const int32_t widths[] = {1, 7, 8, 9, 37, 1728, 2600};
  const Coding libCodings[] = {
      {"MH", 2, 0}, {"G3 1-D", 3, 0}, {"G3 1-D fill", 3, 4}, {"G3 2-D", 3, 1}, {"G3 2-D fill", 3, 5}, {"G4", 4, 0},
  };
  for (int32_t w : widths) {
    const int32_t h = w >= 1728 ? 40 : 23;
    std::vector<std::pair<std::string, Page>> pages = {{"noise", Noise(w, h, w, 50)}, {"sparse", Noise(w, h, w + 1, 3)},
                                                        {"marks", Marks(w, h)}};
    for (int32_t x = 0; x < w; ++x) pages[2].second.Set(x, 5, true);  // an all-black row
    for (const auto& [kind, page] : pages)
      for (const Coding& c : libCodings)
        for (bool lsb : {false, true})
          for (int32_t rps : {h, 7}) {
            SCOPED_TRACE(std::string(c.name) + " " + kind + " width " + std::to_string(w) + (lsb ? " lsb" : "") +
                         " rows/strip " + std::to_string(rps));
            LibtiffStrips lt;
            ASSERT_TRUE(LibtiffEncode(dir.file("lt.tif"), page, c, lsb, rps, lt));
            for (size_t s = 0; s < lt.strips.size(); ++s) {
              const int32_t y0 = static_cast<int32_t>(s) * rps, rows = std::min(rps, h - y0);
              Page want = Blank(w, rows);
              std::memcpy(want.bits.data(), page.Row(y0), want.bits.size());
              ASSERT_EQ(FirstDifference(Decode(lt.strips[s], w, rows, c, lsb), want), "") << "their strip " << s;
              // Our writer's coding of the same rows (G3 1-D always with EOLs, no fill).
              const Coding ourCoding{c.name, c.compression, c.options & kT4TwoDimensional};
              const Bytes ours = Encode(page, ourCoding, lsb, y0, rows);
              Page theirs;
              ASSERT_TRUE(LibtiffDecode(dir.file("ours.tif"), ours, w, rows, ourCoding, lsb, theirs)) << "strip " << s;
              ASSERT_EQ(FirstDifference(theirs, want), "") << "libtiff on our strip " << s;
              ASSERT_EQ(FirstDifference(Decode(ours, w, rows, ourCoding, lsb), want), "") << "ours on our strip " << s;
            }
          }
  }
}

// Fill order 2 is fill order 1 with every byte reversed, both ways.
TEST(TiffCcitt, FillOrderTwoIsEveryByteReversed) {
  const Page p = Noise(61, 9, 7, 30);
  for (const Coding& c : kCodings) {
    const Bytes msb = Encode(p, c), lsb = Encode(p, c, true);
    ASSERT_EQ(msb.size(), lsb.size()) << c.name;
    for (size_t i = 0; i < msb.size(); ++i) {
      uint8_t r = 0;
      for (int32_t b = 0; b < 8; ++b) r = static_cast<uint8_t>(r | (((msb[i] >> b) & 1) << (7 - b)));
      ASSERT_EQ(lsb[i], r) << c.name << " byte " << i;
    }
    EXPECT_EQ(FirstDifference(Decode(lsb, 61, 9, c, true), p), "") << c.name;
  }
}

// A G3 1-D strip with an EOL before each row, and the same rows without EOLs (and with fill
// zeros before the EOLs), decode alike.
TEST(TiffCcitt, OneDimensionalRowsWithAndWithoutEOLs) {
  const std::vector<std::vector<int32_t>> rows = {{10, 3, 7}, {0, 20}, {19, 1}, {20}};
  std::string plain, withEol, filled;
  for (const auto& r : rows) {
    plain += RunsString(r);
    withEol += "000000000001" + RunsString(r);
    filled += "0000000" + std::string("000000000001") + RunsString(r);
  }
  const Page a = Decode(BitsOf(plain), 20, 4, kCodings[1]);
  EXPECT_EQ(FirstDifference(Decode(BitsOf(withEol), 20, 4, kCodings[1]), a), "");
  EXPECT_EQ(FirstDifference(Decode(BitsOf(filled), 20, 4, {"", 3, kT4FillBits}), a), "");
  EXPECT_TRUE(a.Get(10, 0) && !a.Get(13, 0) && a.Get(0, 1) && a.Get(19, 2) && !a.Get(5, 3));
}

// Encoder widths 1-16 with adversarial rows (alternating, starting black, all black next to
// all white) for every coding: our decoder and libtiff's give the rows back.
TEST(TiffCcitt, NarrowAdversarialRowsRoundTrip) {
  TempDir dir;
  for (int32_t w = 1; w <= 16; ++w) {
    Page p = Blank(w, 12);
    for (int32_t x = 0; x < w; ++x) {
      p.Set(x, 0, x % 2 == 0);  // alternating, starting black
      p.Set(x, 1, x % 2 == 1);  // alternating, starting white
      p.Set(x, 2, true);        // all black
      // row 3 all white
      p.Set(x, 4, x % 2 == 0);
      p.Set(x, 5, true);
      p.Set(x, 6, x == 0 || x == w - 1);  // first and last pixels black
      p.Set(x, 7, x % 3 == 0);
      p.Set(x, 8, x % 3 != 0);
      p.Set(x, 9, true);
      p.Set(x, 10, x % 2 == 1);
      // row 11 all white
    }
    for (const Coding& c : kCodings)
      for (bool lsb : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w));
        const Bytes ours = Encode(p, c, lsb);
        EXPECT_EQ(FirstDifference(Decode(ours, w, 12, c, lsb), p), "");
        Page theirs;
        ASSERT_TRUE(LibtiffDecode(dir.file("n.tif"), ours, w, 12, c, lsb, theirs));
        EXPECT_EQ(FirstDifference(theirs, p), "");
      }
  }
}

// Vertical codes that point outside [a0, width] are held inside the row, and a0 never goes
// back: VR3 past the end of a 4-pixel row, VL3 before the row's start, VL3 behind a0.
TEST(TiffCcitt, VerticalCodesOutsideTheRowAreClamped) {
  struct Case {
    std::string bits;
    uint8_t row;  // decoded, 1 = white (width 4: low nibble padding)
  };
  const Case cases[] = {
      {"0000011", 0xFF},              // VR3 from b1 = 4: a1 = 7 -> 4, the row is white
      {"0000010 0000010", 0xFF},      // VL3: a1 = 1 (black from 1); VL3 again: 1 - 3 < a0 -> a1 = a0
      {"011 0000010 1", 0xFF},        // ref white: VR1 -> a1 = 4 (width)
      {"001 0111 10 0000010", 0xCF},  // H white 2, black 3 clipped at the width
  };
  for (const Case& c : cases) {
    const Page p = Decode(BitsOf(c.bits), 4, 1, kCodings[3]);
    EXPECT_EQ(static_cast<uint8_t>(~p.Row(0)[0] | 0x0F), c.row) << c.bits;
  }
}

// Malformed data ends cleanly, quickly and with rows of the exact size: every truncation of
// valid strips, more declared rows than data, trailing fill, random bytes.
TEST(TiffCcitt, MalformedDataEndsCleanly) {
  const Page p = Noise(37, 15, 3, 20);
  const auto start = std::chrono::steady_clock::now();
  for (const Coding& c : kCodings)
    for (bool align : {false, true}) {
      const Coding cc{c.name, c.compression, c.options | (align ? kT4FillBits : 0)};
      const Bytes full = Encode(p, c);
      for (size_t n = 0; n <= full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        Decode(cut, 37, 15, cc);
        Decode(cut, 37, 40, cc);  // more rows declared than the data holds
      }
      Bytes padded = full;
      padded.insert(padded.end(), 300, 0);  // trailing fill
      EXPECT_EQ(FirstDifference(Decode(padded, 37, 15, cc), p), "") << c.name;
      Decode(padded, 37, 60, cc);
      std::mt19937 rng(11);
      for (int32_t i = 0; i < 300; ++i) {
        Bytes junk(rng() % 200);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        Decode(junk, 1 + static_cast<int32_t>(rng() % 3000), 20, cc);
      }
    }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The strip ran out in row 3: Exhausted says so and Why gives the numbers.
TEST(TiffCcitt, ExhaustedAndWhy) {
  const Page p = Noise(100, 10, 5, 40);
  Bytes strip = Encode(p, kCodings[3]);
  strip.resize(strip.size() / 3);
  auto dec = MakeDecoder(4);
  dec->Begin(strip.data(), static_cast<int64_t>(strip.size()), Layout(100, 10, 0, false));
  int32_t y = 0;
  while (y < 10 && !dec->Exhausted()) {
    ASSERT_NE(dec->Next(), nullptr);
    ++y;
  }
  EXPECT_LT(y, 10);
  EXPECT_NE(dec->Why().find("of 10"), std::string::npos) << dec->Why();
}

// An encoder error says why: a short row, a failing stream.
TEST(TiffCcitt, EncoderFailuresSayWhy) {
  auto enc = MakeEncoder(4);
  EXPECT_FALSE(enc->Begin(Layout(0, 1, 0, false)));
  EXPECT_NE(enc->Why().find("0 pixels"), std::string::npos) << enc->Why();
  ASSERT_TRUE(enc->Begin(Layout(20, 1, 0, false)));
  TQVMemoryStream out;
  const uint8_t row[2] = {0, 0};
  EXPECT_FALSE(enc->Put(row, 2, out));
  EXPECT_NE(enc->Why().find("3 bytes of 20 pixels"), std::string::npos) << enc->Why();

  struct Full : TQVStream {
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override { return count / 2; }
    int64_t Seek(int64_t, int32_t) override { return 0; }
  } full;
  const uint8_t wide[3] = {0xF0, 0x0F, 0x30};
  ASSERT_TRUE(enc->Begin(Layout(20, 1, 0, false)));
  EXPECT_FALSE(enc->Put(wide, 3, full));
  EXPECT_NE(enc->Why().find("wrote "), std::string::npos) << enc->Why();
}

// fax2tiff, an oracle that knows no TIFF tags: our raw strips give H rows, no bad rows, and
// (fax2tiff writes min-is-white) pixels equal to our encoder's input.
TEST(TiffCcitt, RawStripsThroughFax2tiff) {
  if (!test::HaveProgram("fax2tiff")) GTEST_SKIP() << "fax2tiff missing";
  TempDir dir;
  const Coding codings[] = {{"G3 1-D", 3, 0}, {"G3 2-D", 3, 1}, {"G4", 4, 0}};
  for (int32_t w : {9, 37, 1728, 2600})
    for (const Coding& c : codings)
      for (bool lsb : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w) + (lsb ? " lsb" : ""));
        Page p = Noise(w, 31, w, 10);
        for (int32_t x = 0; x < w; ++x) p.Set(x, 3, true);
        const Bytes strip = Encode(p, c, lsb);
        const std::string raw = dir.file("strip.raw"), out = dir.file("x.tif");
        FILE* f = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(strip.data(), 1, strip.size(), f);
        std::fclose(f);
        const std::string mode = c.compression == 4 ? "-4" : (c.options & 1) ? "-2" : "-1";
        const std::string log = test::CaptureOutput("fax2tiff -v " + mode + (lsb ? " -L" : " -M") + " -X " +
                                                    std::to_string(w) + " -o " + out + " " + raw + " 2>&1");
        EXPECT_NE(log.find("\n0 total bad rows"), std::string::npos) << log;
        Quiet();
        TIFF* t = TIFFOpen(out.c_str(), "r");
        ASSERT_NE(t, nullptr) << log;
        uint32_t rows = 0;
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &rows);
        // G4's EOFB makes fax2tiff count one more row; the EOL ending a G3 2-D strip may too.
        if (c.compression == 4) {
          EXPECT_EQ(rows, 32u) << log;
        } else if (c.options & 1) {
          EXPECT_TRUE(rows == 31u || rows == 32u) << log;
        } else {
          EXPECT_EQ(rows, 31u) << log;
        }
        Page theirs = Blank(w, 31);
        for (int32_t y = 0; y < 31; ++y) ASSERT_GE(TIFFReadScanline(t, theirs.Row(y), y, 0), 0);
        TIFFClose(t);
        if (w & 7)
          for (int32_t y = 0; y < 31; ++y) theirs.Row(y)[theirs.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << (8 - (w & 7)));
        EXPECT_EQ(FirstDifference(theirs, p), "");
      }
}

}  // namespace
}  // namespace quarvel
