// The BMP codec on handmade files and its own output: row order, palettes, bit fields, RLE
// decoding and encoding, the writer's layouts, and a table of broken files that must end in
// the abort flag with a reason.
#include <climits>

#include <gmock/gmock.h>

#include "formats/bmp/bmp_test_util.h"
#include "support/file_bytes.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::HasSubstr;

namespace {

// TRGB takes blue first, so kRed is {0, 0, 255} and kBlue {255, 0, 0}.
const TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// A positive height stores the bottom row first and a negative one the top row first; both must
// come out with red at the top left. Each 2-pixel row of 6 bytes is padded to 8.
TEST(BmpRead, TopDownAndBottomUpTwinsReadTheSameWayUp) {
  // 2 x 2 at 24 bits: top row red, green; bottom row blue, white.
  const Bytes bottomUp = {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, /* bottom */ 0, 0, 0xFF, 0, 0xFF, 0, 0, 0};
  // The same rows in reverse: red, green, then blue, white, each pixel written as blue, green, red
  // bytes.
  const Bytes topDown = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0};
  Bytes a = HandBMP(2, 2, 24, 0, {}, bottomUp);
  Bytes b = HandBMP(2, 2, 24, 0, {}, topDown);
  // -2 in the height field turns the second file top-down.
  Put32(b, 22, static_cast<uint32_t>(-2));
  for (const Bytes* file : {&a, &b}) {
    TQVBitmap bitmap;
    TIOParams params;
    ASSERT_FALSE(ReadBMP(*file, bitmap, params).Aborted);
    EXPECT_EQ(bitmap.Pixels(0, 0), kRed);
    EXPECT_EQ(bitmap.Pixels(1, 0), kGreen);
    EXPECT_EQ(bitmap.Pixels(0, 1), kBlue);
    EXPECT_EQ(bitmap.Pixels(1, 1), kWhite);
    // A 40-byte info header is reported as ioBMP_BM3.
    EXPECT_EQ(params.BMP_Version(), ioBMP_BM3);
  }
}

// The bit read back equals the stored index except for a white-then-black palette, where it is
// flipped; ColorMap returns the palette as stored in every case.
TEST(BmpRead, OneBitWhiteBlackPaletteIsInvertedOthersAreNot) {
  // One row, 3 pixels: bits 1 0 1.
  const Bytes row = {0xA0, 0, 0, 0};
  struct Case {
    std::vector<TRGB> palette;
    bool firstWhite;
  } cases[] = {{{kWhite, kBlack}, false}, {{kBlack, kWhite}, true}, {{kRed, kBlue}, true}};
  for (const Case& c : cases) {
    TQVBitmap bitmap;
    TIOParams params;
    ASSERT_FALSE(ReadBMP(HandBMP(3, 1, 1, 0, c.palette, row), bitmap, params).Aborted);
    ASSERT_EQ(bitmap.PixelFormat(), qv1g);
    EXPECT_EQ(bitmap.Pixels_qv1g(0, 0), c.firstWhite);
    EXPECT_EQ(bitmap.Pixels_qv1g(1, 0), !c.firstWhite);
    EXPECT_EQ(params.ColorMap(), c.palette);
  }
}

// A 16-bit file without bit fields reads as 5-5-5: 0x7FFF holds 31 in each channel, widened by a
// shift to 31 << 3 = 248 rather than to 255.
TEST(BmpRead, SixteenBitsDefaultsTo555AndTakesMasksAfterA40ByteHeader) {
  // 0x7FFF: white in 5-5-5; 0xF800 red in 5-6-5.
  Bytes plain = HandBMP(1, 1, 16, 0, {}, {0xFF, 0x7F, 0, 0});
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadBMP(plain, bitmap, params).Aborted);
  EXPECT_EQ(bitmap.Pixels(0, 0), (TRGB{248, 248, 248}));
  // Masks follow the 40-byte header, before the pixels.
  Bytes fields = HandBMP(2, 1, 16, 3, {}, {0x00, 0xF8, 0xE0, 0x07});
  // Red 0xF800, green 0x07E0, blue 0x001F: twelve bytes placed right after the info header.
  const Bytes masks = {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  fields.insert(fields.begin() + 54, masks.begin(), masks.end());
  // The pixel offset moves from 54 to 66 to skip the inserted masks.
  Put32(fields, 10, 66);
  ASSERT_FALSE(ReadBMP(fields, bitmap, params).Aborted);
  // Red is 31 << 3 = 248, and green, with six bits, 63 << 2 = 252.
  EXPECT_EQ(bitmap.Pixels(0, 0), (TRGB{0, 0, 248}));
  EXPECT_EQ(bitmap.Pixels(1, 0), (TRGB{0, 252, 0}));
}

// A zero mask and a 15-bit mask must not lead to out-of-range shifts; only the empty red channel
// is checked, and it must read 0.
TEST(BmpRead, OddAndZeroMasksGiveChannelZeroWithoutUndefinedShifts) {
  Bytes file = HandBMP(1, 1, 16, 3, {}, {0xFF, 0xFF, 0, 0});
  const Bytes masks = {0, 0, 0, 0, 0x01, 0, 0, 0, 0xFE, 0xFF, 0, 0};  // red none, green 1 bit, blue 15 bits
  file.insert(file.begin() + 54, masks.begin(), masks.end());
  Put32(file, 10, 66);
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadBMP(file, bitmap, params).Aborted);
  EXPECT_EQ(bitmap.Pixels(0, 0).r, 0);
}

// Alpha is reported only when some fourth byte is nonzero; when all are zero, r.Alpha stays null
// and the fourth bytes are ignored.
TEST(BmpRead, ThirtyTwoBitsGiveAlphaOnlyWhenTheFourthBytesCarryIt) {
  const Bytes zero = {1, 2, 3, 0, 4, 5, 6, 0};
  const Bytes varying = {1, 2, 3, 10, 4, 5, 6, 200};
  TQVBitmap bitmap;
  TIOParams params;
  TReadResult r = ReadBMP(HandBMP(2, 1, 32, 0, {}, zero), bitmap, params);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Alpha, nullptr);
  r = ReadBMP(HandBMP(2, 1, 32, 0, {}, varying), bitmap, params);
  ASSERT_NE(r.Alpha, nullptr);
  EXPECT_EQ(r.Alpha->GetPixel(0, 0), 10);
  EXPECT_EQ(r.Alpha->GetPixel(1, 0), 200);
  // The colour still comes from the first three bytes, blue first, beside the alpha.
  EXPECT_EQ(bitmap.Pixels(1, 0), (TRGB{4, 5, 6}));
}

// Index 200 lies past the two stored entries and reads as black, while ColorMapCount stays at the
// two stored.
TEST(BmpRead, ShortPaletteReadsBlackForMissingEntries) {
  // 8 bits, two palette entries, a pixel of index 200.
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadBMP(HandBMP(2, 1, 8, 0, {kRed, kGreen}, {1, 200, 0, 0}), bitmap, params).Aborted);
  EXPECT_EQ(bitmap.Pixels(0, 0), kGreen);
  EXPECT_EQ(bitmap.Pixels(1, 0), kBlack);
  EXPECT_EQ(params.ColorMapCount(), 2);
  // Asking for the native format makes the second read keep palette indices in qv8p rather than
  // converting to RGB, so the raw 200 survives.
  params.SetIsNativePixelFormat(true);
  ASSERT_FALSE(ReadBMP(HandBMP(2, 1, 8, 0, {kRed, kGreen}, {1, 200, 0, 0}), bitmap, params).Aborted);
  EXPECT_EQ(bitmap.PixelFormat(), qv8p);
  EXPECT_EQ(bitmap.Pixels_qv8(1, 0), 200);
}

// RLE: runs, literals, deltas, overflow and early ends, on a 4 x 3 image.
TEST(BmpRead, RunLengthDecoding) {
  // Index 0 is black, so pixels the decoding never reaches also read as k.
  const std::vector<TRGB> pal = {kBlack, kRed, kGreen, kBlue};
  struct Case {
    const char* what;
    int32_t bits;
    Bytes data;
    std::vector<std::string> rows;  // top row first, one letter a pixel: k r g b
  } cases[] = {
      {"RLE8 runs and a literal", 8, {4, 1, 0, 0, 0, 3, 2, 3, 2, 0, 1, 3, 0, 0, 0, 1}, {"kkkk", "gbgb", "rrrr"}},
      {"RLE8 overflow lands on the last pixel", 8, {6, 1, 1, 2, 0, 1}, {"kkkk", "kkkk", "rrrg"}},
      {"RLE4 overflow is dropped", 4, {6, 0x12, 0, 1}, {"kkkk", "kkkk", "rgrg"}},
      {"delta moves right and up", 8, {0, 2, 1, 2, 1, 3, 0, 1}, {"kbkk", "kkkk", "kkkk"}},
      {"delta leaving the image ends decoding", 8, {1, 1, 0, 2, 9, 0, 1, 2}, {"kkkk", "kkkk", "rkkk"}},
      {"RLE4 literal with pad", 4, {0, 3, 0x12, 0x30, 0, 1}, {"kkkk", "kkkk", "rgbk"}},
      {"literal past the end keeps what is there", 8, {0, 4, 1, 2}, {"kkkk", "kkkk", "rgkk"}},
      {"end of line after the top row ends decoding", 8, {0, 0, 0, 0, 0, 0, 0, 0, 4, 1}, {"kkkk", "kkkk", "kkkk"}},
  };
  // Tracing the first case: the file is bottom-up, so 4, 1 fills the bottom row red; 0, 0 ends the
  // line; 0, 3 is a literal 2, 3, 2 with one pad byte for the odd count; 1, 3 adds one blue; 0, 0
  // ends the line; 0, 1 ends the bitmap, leaving the top row black.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQVBitmap bitmap;
    TIOParams params;
    // Compression 1 is RLE8 and 2 is RLE4, chosen by the bit count; both are reported as
    // ioBMP_RLE.
    const TReadResult r = ReadBMP(HandBMP(4, 3, c.bits, c.bits == 8 ? 1 : 2, pal, c.data), bitmap, params);
    ASSERT_FALSE(r.Aborted) << r.Reason;
    EXPECT_EQ(params.BMP_Compression(), ioBMP_RLE);
    for (int32_t y = 0; y < 3; ++y) {
      std::string got;
      for (int32_t x = 0; x < 4; ++x) {
        const TRGB p = bitmap.Pixels(x, y);
        // Any colour but red, green or blue counts as k, so here black and never-written pixels
        // look the same.
        got += p == kRed ? 'r' : p == kGreen ? 'g' : p == kBlue ? 'b' : 'k';
      }
      EXPECT_EQ(got, c.rows[static_cast<size_t>(y)]) << "row " << y;
    }
  }
}

// The encoder is checked byte for byte: counts, values, pads and the 0, 0 end-of-line that closes
// each row.
TEST(BmpRle, EncoderRunsLiteralsAndRowEnds) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> flat(300, 7);
  CompressRLE8row(flat.data(), 300, out);
  // A run count tops out at 255, so 300 pixels become 255 plus 45.
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 7, 45, 7, 0, 0}));
  out.clear();
  const std::vector<uint8_t> mixed = {5, 5, 1, 9, 9, 3, 4};
  CompressRLE8row(mixed.data(), 7, out);
  // A pair at the start is a run of 2, a single pixel between runs a run of 1, two literal
  // pixels two runs of 1.
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 5, 1, 1, 2, 9, 1, 3, 1, 4, 0, 0}));
  out.clear();
  const std::vector<uint8_t> lit = {1, 2, 3, 4, 5};
  CompressRLE4row(lit.data(), 5, out);
  // Five distinct nibbles make a literal 0, 5 with bytes 12 34 50, the last nibble zero; the three
  // data bytes take one pad byte to stay word-aligned, then 0, 0 ends the row.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 5, 0x12, 0x34, 0x50, 0, 0, 0}));
}

// What the writer makes reads back the same, at every bit count and header.
TEST(BmpWrite, RoundTripsEveryLayout) {
  // source chooses the picture: qv1g means a black-and-white pattern, anything else a three-colour
  // one.
  struct Case {
    const char* what;
    int32_t bps, spp;
    uint8_t version, compression;
    TQVPixelFormat source;
  } cases[] = {
      {"24 bits", 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED, qv24RGB},
      {"24 bits OS/2 1.x", 8, 3, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED, qv24RGB},
      {"24 bits OS/2 2.x", 8, 3, ioBMP_BMOS2V2, ioBMP_UNCOMPRESSED, qv24RGB},
      {"8 bits", 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, qv24RGB},
      {"8 bits RLE", 8, 1, ioBMP_BM3, ioBMP_RLE, qv24RGB},
      {"8 bits core", 8, 1, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED, qv24RGB},
      {"4 bits", 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, qv24RGB},
      {"4 bits RLE", 4, 1, ioBMP_BM3, ioBMP_RLE, qv24RGB},
      {"1 bit", 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, qv1g},
      {"1 bit core", 1, 1, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED, qv1g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The odd width of 37 forces row padding at each bit count: 111 bytes pad to 112 at 24 bits,
    // 19 to 20 at 4 bits, and 5 to 8 at 1 bit.
    TQVBitmap source(37, 11, qv24RGB);
    // Few colours, so the palette layouts hold them exactly.
    for (int32_t y = 0; y < 11; ++y)
      for (int32_t x = 0; x < 37; ++x)
        source.SetPixels(x, y, c.source == qv1g ? ((x + y) % 3 ? kWhite : kBlack)
                                               : (x / 5 + y) % 4 == 0 ? kRed : (x / 3) % 3 == 0 ? kBlue : kGreen);
    // Filled in RGB first, then converted, so the 1-bit cases start from a qv1g bitmap.
    if (c.source == qv1g) source.SetPixelFormat(qv1g);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    params.SetBMP_Version(c.version);
    params.SetBMP_Compression(c.compression);
    params.SetDpiX(150);
    params.SetDpiY(72);
    // Starts true, so a false afterwards shows the writer cleared it.
    bool aborted = true;
    const Bytes file = WriteBMP(source, params, false, &aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(file[0], 'B');
    TQVBitmap back;
    TIOParams read;
    const TReadResult r = ReadBMP(file, back, read);
    ASSERT_FALSE(r.Aborted) << r.Reason;
    EXPECT_EQ(RGBOf(back), RGBOf(source));
    // ioBMP_BM would read back as ioBMP_BM3; every other version must come back unchanged.
    EXPECT_EQ(read.BMP_Version(), c.version == ioBMP_BM ? ioBMP_BM3 : c.version);
    // The OS/2 1.x core header has no resolution fields, so DPI is checked only for the other
    // headers.
    if (c.version != ioBMP_BMOS2V1) {
      EXPECT_EQ(read.DpiX(), 150);
      EXPECT_EQ(read.DpiY(), 72);
    }
  }
}

// With save32BitAsAlpha the alpha values survive as a mask and four samples; without it, three
// samples are written and a fully transparent pixel comes back white.
TEST(BmpWrite, ThirtyTwoBitsCarryAlphaAndOtherwiseMergeItOverWhite) {
  TQVBitmap source(3, 2, qv24RGB);
  source.Fill(TRGBA{0, 0, 200, 255});
  source.SetAlpha(1, 0, 0);
  source.SetAlpha(2, 1, 128);
  TIOParams params;
  Bytes file = WriteBMP(source, params, true);
  TQVBitmap back;
  TIOParams read;
  TReadResult r = ReadBMP(file, back, read);
  ASSERT_NE(r.Alpha, nullptr);
  EXPECT_EQ(r.Alpha->GetPixel(1, 0), 0);
  EXPECT_EQ(r.Alpha->GetPixel(2, 1), 128);
  EXPECT_EQ(read.SamplesPerPixel(), 4);
  // Pixel (1, 0) had alpha 0, so merging it over white leaves pure white.
  file = WriteBMP(source, params, false);
  r = ReadBMP(file, back, read);
  EXPECT_EQ(r.Alpha, nullptr);
  EXPECT_EQ(back.Pixels(1, 0), kWhite);
  EXPECT_EQ(read.SamplesPerPixel(), 3);
  // The writer must flatten a copy, not the bitmap it was given.
  EXPECT_TRUE(source.HasAlphaChannel()) << "the caller's bitmap is left as it came";
}

// Two colours at one bit keep their own palette, darker first: blue, lower in luminance than red,
// becomes index 0, so the blue pixel reads false and the red ones true.
TEST(BmpWrite, TwoColourImageAtOneBitKeepsItsColoursDarkerFirst) {
  TQVBitmap source(9, 2, qv24RGB);
  // TRGBA takes kRed's fields blue first, so the fill is red.
  source.Fill(TRGBA{kRed.b, kRed.g, kRed.r, 255});
  source.SetPixels(3, 1, kBlue);
  TIOParams params;
  params.SetBitsPerSample(1);
  params.SetSamplesPerPixel(1);
  const Bytes file = WriteBMP(source, params);
  // The writer reports the palette it chose back through params.
  EXPECT_EQ(params.ColorMap(), (std::vector<TRGB>{kBlue, kRed}));
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadBMP(file, back, read).Aborted);
  EXPECT_EQ(read.ColorMap(), (std::vector<TRGB>{kBlue, kRed}));
  EXPECT_FALSE(back.Pixels_qv1g(3, 1));
  EXPECT_TRUE(back.Pixels_qv1g(0, 0));
}

// Index 200 does not fit in four bits, so the writer maps colours to a new palette instead of
// packing indices; only the colours are compared.
TEST(BmpWrite, FourBitsFromPaletteIndicesAbove15AreQuantizedNotPacked) {
  TQVBitmap source(4, 1, qv8p);
  // Every other entry is black, so only indices 3 and 200 carry colour.
  for (int32_t i = 0; i < 256; ++i) source.SetPalette(i, TRGB{0, 0, 0});
  source.SetPalette(3, kRed);
  source.SetPalette(200, kGreen);
  source.SetPixels_qv8(0, 0, 3);
  source.SetPixels_qv8(1, 0, 200);
  source.SetPixels_qv8(2, 0, 3);
  source.SetPixels_qv8(3, 0, 200);
  TIOParams params;
  params.SetBitsPerSample(4);
  params.SetSamplesPerPixel(1);
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadBMP(WriteBMP(source, params), back, read).Aborted);
  EXPECT_EQ(RGBOf(back), RGBOf(source));
}

// An empty bitmap, and a width over 65535 in the OS/2 1.x header, whose width field is 16 bits,
// each produce no bytes and set the abort flag.
TEST(BmpWrite, EmptyBitmapAndOversizedCoreHeaderWriteNothing) {
  TQVBitmap empty;
  TIOParams params;
  bool aborted = false;
  EXPECT_TRUE(WriteBMP(empty, params, false, &aborted).empty());
  EXPECT_TRUE(aborted);
  TQVBitmap wide(70000, 1, qv1g);
  params.SetBMP_Version(ioBMP_BMOS2V1);
  EXPECT_TRUE(WriteBMP(wide, params, false, &aborted).empty());
  EXPECT_TRUE(aborted);
}

// Broken files: each ends in the abort flag with a reason naming the fault, never a crash or
// a large allocation (the sanitizer build runs this table).
TEST(BmpHostile, BrokenFilesFailWithAReason) {
  // Caps the pixel count at 1 << 20 = 1,048,576 for this test, so a huge height must be refused
  // rather than allocated.
  ScopedPixelLimit limit(1 << 20);
  // The base file is 4 x 2 at 8 bits with two palette entries; each row holds four index-1 bytes
  // and needs no padding.
  const Bytes good = HandBMP(4, 2, 8, 0, {kRed, kGreen}, Bytes(8, 1));
  // Copies good with one field replaced, 32 bits wide by default or 16 when wide is false. The
  // offsets used are 0 signature, 10 pixel offset, 14 header size, 18 width, 22 height, 28 bit
  // count, 30 compression and 46 palette entries.
  auto with = [&](size_t at, uint32_t v, bool wide = true) {
    Bytes b = good;
    if (wide) Put32(b, at, v);
    else Put16(b, at, v);
    return b;
  };
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"header size 0", with(14, 0), "info header of 0 bytes"},
      {"header size 8", with(14, 8), "info header of 8 bytes"},
      {"header size -1", with(14, 0xFFFFFFFF), "info header of 4294967295 bytes"},
      {"header size past the end", with(14, 4000), "info header of 4000 bytes"},
      {"negative width", with(18, static_cast<uint32_t>(-5)), "width of -5"},
      {"INT_MIN height", with(22, 0x80000000u), "height of -2147483648"},
      {"huge height in a tiny file", with(22, 100000000), "100000000"},
      {"unknown bit count", with(28, 7, false), "7 bits per pixel"},
      {"JPEG compression", with(30, 4), "compression 4"},
      {"RLE8 at 24 bits", [&] { Bytes b = with(28, 24, false); Put32(b, 30, 1); return b; }(), "compression 1 at 24"},
      {"pixel offset past the end", with(10, 100000), "past the end"},
      {"palette past the end", with(46, 256), "palette of 256 entries"},
      {"not BM", with(0, 0x4D41, false), "not \"BM\""},
      {"cut rows", Bytes(good.begin(), good.end() - 3), "row 1 of 2"},
      {"zero width", with(18, 0), "nothing to decode"},
  };
  // Each case must set the abort flag and name its fault; the reason is matched as a substring, so
  // the wording around it may vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQVBitmap bitmap;
    TIOParams params;
    const TReadResult r = ReadBMP(c.file, bitmap, params);
    EXPECT_TRUE(r.Aborted);
    EXPECT_THAT(r.Reason, HasSubstr(c.reason));
  }
}

// A file size of 10, below the 54-byte header, leaves no length for RLE data, so the read decodes
// no runs and still succeeds. Raising both dimensions to 60000 then asks for 3.6 billion pixels,
// over the 1 << 20 limit, and the reason must name the size.
TEST(BmpHostile, BlockLengthBelowTheHeaderReadsNoRunsAndHugeRleIsRefusedByThePixelLimit) {
  ScopedPixelLimit limit(1 << 20);
  // The data is a run of four pixels of index 0, then 0, 1, which ends the bitmap.
  Bytes rle = HandBMP(4, 1, 8, 1, {kRed}, {4, 0, 0, 1});
  Put32(rle, 2, 10);  // bfSize below the header: no data length left
  TQVBitmap bitmap;
  TIOParams params;
  EXPECT_FALSE(ReadBMP(rle, bitmap, params).Aborted);
  Put32(rle, 18, 60000);
  Put32(rle, 22, 60000);
  const TReadResult r = ReadBMP(rle, bitmap, params);
  EXPECT_TRUE(r.Aborted);
  EXPECT_THAT(r.Reason, HasSubstr("60000"));
}

}  // namespace
