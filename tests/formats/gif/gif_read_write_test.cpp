// Reading frames, writing and reading back, and broken files that must end cleanly.
#include <cstring>
#include "formats/gif/gif_test_util.h"
#include "io/quarvel_io.h"
#include "io/streams.h"
#include "support/file_bytes.h"

using namespace quarvel;
using namespace quarvel::test;
using namespace quarvel::test::gif;

namespace {

// Three 2x2 frames of indices 0, 1, 2 with delays 10, 20, 30.
Bytes ThreeFrames() {
  // Colours are packed as 0xRRGGBB, so table entry 1 is red and entry 3 is blue.
  Bytes b = Header(2, 2, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
  for (int i = 0; i < 3; ++i) {
    GCE(b, 1, 10 * (i + 1));
    // Frame i is filled entirely with index i and encoded at 2 bits.
    Image(b, 0, 0, 2, 2, Encode(std::vector<uint8_t>(4, static_cast<uint8_t>(i)), 2, 2, 2));
  }
  b.push_back(0x3B);
  return b;
}

TEST(GifRead, WantedFrameAndCount) {
  // Index 1 asks for the second frame; numi still counts all three, and that frame's GCE supplies
  // delay 20 and disposal 1.
  auto r = Read(ThreeFrames(), 1);
  ASSERT_FALSE(r->aborted) << r->reason;
  EXPECT_EQ(r->numi, 3);
  EXPECT_EQ(r->params.ImageCount(), 3);
  EXPECT_EQ(r->params.GIF_DelayTime(), 20);
  EXPECT_EQ(r->params.GIF_Action(), ioGIF_DontRemove);
  ASSERT_EQ(r->bitmap.PixelFormat(), qv24RGB);
  // Frame 1 uses index 3? No: it uses index 1, which is 0xFF0000; TRGB's first field is blue (see
  // the palette test below), so {0, 0, 255} is red.
  EXPECT_EQ(r->bitmap.Pixels(1, 1), (TRGB{0, 0, 255}));

  // Asking for frame 5 of 3 is not an abort: the count is still filled in and the bitmap is left
  // empty.
  auto past = Read(ThreeFrames(), 5);
  EXPECT_FALSE(past->aborted);
  EXPECT_EQ(past->numi, 3);
  EXPECT_TRUE(past->bitmap.IsEmpty());
}

TEST(GifRead, TwoToneOnlyForBlackThenWhite) {
  const std::vector<uint8_t> idx = {0, 1, 1, 0, 2, 3};  // 2 and 3 must not leak into the bits
  struct Case {
    std::vector<uint32_t> table;
    TQVPixelFormat format;
  };
  // Only a table of black followed by white gives a one-bit bitmap; white then black, or two
  // colours, gives 24-bit RGB.
  const Case cases[] = {{{0x000000, 0xFFFFFF}, qv1g}, {{0xFFFFFF, 0x000000}, qv24RGB}, {{0xFF0000, 0x0000FF}, qv24RGB}};
  for (const Case& c : cases) {
    Bytes b = Header(3, 2, c.table);
    Image(b, 0, 0, 3, 2, Encode(idx, 3, 2, 2));
    b.push_back(0x3B);
    auto r = Read(b);
    ASSERT_FALSE(r->aborted) << r->reason;
    ASSERT_EQ(r->bitmap.PixelFormat(), c.format);
    if (c.format == qv1g) {
      // Row 0 holds indices 0, 1, 1, which pack most significant bit first as 0110 0000, giving
      // 0x60; row 1's indices 2 and 3 lie past the two-entry table and must leave the byte 0.
      EXPECT_EQ(r->bitmap.ScanLine(0)[0], 0x60);
      EXPECT_EQ(r->bitmap.ScanLine(1)[0], 0x00);
    }
  }
}

TEST(GifRead, MaskOnlyWhenTheTransparentIndexOccurs) {
  // The frame's pixels are {0, 1}, so index 1 occurs and index 3 does not.
  for (int transparent : {1, 3}) {
    Bytes b = Header(2, 1, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
    GCE(b, 0, 0, transparent);
    Image(b, 0, 0, 2, 1, Encode({0, 1}, 2, 1, 2));
    b.push_back(0x3B);
    auto r = Read(b);
    ASSERT_FALSE(r->aborted);
    if (transparent == 1) {
      ASSERT_TRUE(r->alpha);
      EXPECT_EQ(r->alpha->GetPixel(0, 0), 255);
      EXPECT_EQ(r->alpha->GetPixel(1, 0), 0);
      // The same file read with ignoreAlpha set yields no mask.
      EXPECT_FALSE(Read(b, 0, true)->alpha);
    } else {
      EXPECT_FALSE(r->alpha);
    }
  }
}

TEST(GifRead, CommentsSubBlocksAndLengthOfTheGraphicControl) {
  Bytes b = Header(1, 1, {0x000000, 0xFFFFFF});
  // A comment extension with sub-blocks "abc", a single zero byte and "de"; the expected list is
  // just "abc" and "de".
  b.insert(b.end(), {0x21, 0xFE, 3, 'a', 'b', 'c', 1, 0, 2, 'd', 'e', 0});
  // A six-byte graphic control: its first four bytes count, the rest is skipped.
  b.insert(b.end(), {0x21, 0xF9, 6, 0x08, 7, 0, 0, 9, 9, 0});
  Image(b, 0, 0, 1, 1, Encode({1}, 1, 1, 1));
  b.push_back(0x3B);
  auto r = Read(b);
  ASSERT_FALSE(r->aborted) << r->reason;
  EXPECT_EQ(r->params.GIF_Comments(), (TQVStringList{"abc", "de"}));
  EXPECT_EQ(r->params.GIF_DelayTime(), 7);
  EXPECT_EQ(r->params.GIF_Action(), ioGIF_DrawBackground);
}

// Whether the file ends cleanly: the expected abort, and no more than the pixel limit.
TEST(GifRead, MalformedFilesEndCleanly) {
  // The limit is 1 << 22 = 4194304 pixels, far below the 65535x65535 frame, which therefore has to
  // abort.
  ScopedPixelLimit limit(int64_t{1} << 22);
  struct Case {
    const char* name;
    Bytes file;
    bool aborts;
  };
  std::vector<Case> cases;
  {
    Bytes b = Header(2, 2, {});
    Image(b, 0, 0, 2, 2, Encode({0, 7, 200, 255}, 2, 2, 8));
    b.push_back(0x3B);
    cases.push_back({"no colour table, indices up to 255", b, false});
  }
  {
    Bytes b = Header(2, 1, {0x000000, 0xFFFFFF});
    // The transparent index 200 and the pixel index 3 both lie past the two-entry table.
    GCE(b, 0, 0, 200);
    Image(b, 0, 0, 2, 1, Encode({3, 0}, 2, 1, 2));
    b.push_back(0x3B);
    cases.push_back({"indices and transparent index past the table", b, false});
  }
  {
    Bytes b = Header(65535, 65535, {0, 0xFFFFFF});
    Bytes lzw = {2, 10, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    Image(b, 0, 0, 65535, 65535, lzw);
    b.push_back(0x3B);
    cases.push_back({"a 65535x65535 frame with 10 data bytes", b, true});
  }
  {
    Bytes b = Header(4, 4, {0, 0xFFFFFF});
    // The sub-block claims 200 bytes, but only one byte follows before the file ends.
    b.insert(b.end(), {0x21, 0xFE, 200, 'x'});
    cases.push_back({"a comment cut inside its sub-block", b, false});
  }
  {
    Bytes b = Header(4, 4, {0, 0xFFFFFF});
    b.insert(b.end(), {0x21, 0xF9});
    cases.push_back({"a graphic control cut after its label", b, false});
  }
  {
    Bytes b = Header(4, 4, {0, 0xFFFFFF});
    b.push_back(0x3B);
    cases.push_back({"no frames", b, false});
  }
  // Unlike "no frames", which ends in a trailer and is read without aborting, a header alone must
  // abort with a reason.
  cases.push_back({"only the header", Header(4, 4, {0, 0xFFFFFF}), true});
  cases.push_back({"not a GIF", Bytes{'G', 'I', 'X', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0}, true});
  {
    Bytes b = Header(4, 4, {0, 0xFFFFFF});
    Bytes lzw = {11};
    SubBlocks(lzw, {1, 2, 3});
    Image(b, 0, 0, 4, 4, lzw);
    cases.push_back({"minimum code size 11", b, true});
  }
  {
    Bytes b = Header(4, 4, {0, 0xFFFFFF});
    Image(b, 0, 0, 4, 4, Encode(std::vector<uint8_t>(16, 1), 4, 4, 1));
    // Dropping the last 3 bytes cuts into the image data; the read still must not abort.
    b.resize(b.size() - 3);
    cases.push_back({"image data cut short", b, false});
  }
  for (const Case& c : cases) {
    auto r = Read(c.file);
    EXPECT_EQ(r->aborted, c.aborts) << c.name << ": " << r->reason;
    if (c.aborts) {
      EXPECT_FALSE(r->reason.empty()) << c.name;
    }
  }
}

// Found by fuzzing: a graphic control whose sub-blocks claim more bytes than the file has
// left the stream, after the failed load, past its end.
TEST(GifRead, SubBlocksPastTheEndLeaveTheStreamInside) {
  const Bytes file = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 8, 0, 0xF0, 0, 0, 0xFF, 0, 0, 0, 0, 0,
                      0x21, 0xF9, 0, 2, 7, 0x84, 0x8F, 0xA9, 0xCB, 0xED, 0x5D, 0, 0, 0x3B};
  TQVMemStream stream(file.data(), static_cast<int64_t>(file.size()));
  TQuarvelIO io;
  EXPECT_FALSE(io.LoadFromStream(stream, ioUnknown));
  // The failed load must leave the position at or before the end of the stream.
  EXPECT_LE(stream.Position(), stream.Size());
  EXPECT_NE(io.LastError().find("GIF: frame 0 was asked for; the file has 0 frames"), std::string::npos)
      << io.LastError();
}

TEST(GifWrite, TableTransparencyAndRoundTrip) {
  // Channels are x * 16 and y * 16, so the 15x16 image has 240 colours and fits a 256-entry table;
  // pixel (5, 9) reads back as {80, 144, 0}.
  TQVBitmap bmp(15, 16, qv24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 15; ++x)
      bmp.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 16), static_cast<uint8_t>(y * 16), 0});
  bmp.AlphaChannel()->Fill(255.0);
  bmp.SetAlpha(3, 4, 0);
  TIOParams params;
  params.SetBitsPerSample(8);
  params.SetGIF_DelayTime(70000);
  const Bytes file = WriteToBytes(bmp, params);
  ASSERT_GT(file.size(), 13u + 768u);
  EXPECT_EQ(file[10], 0xF7);  // global table of 256 entries
  // The GCE follows the 13 bytes of signature and screen descriptor plus the 768 bytes (256 x 3)
  // of the table.
  const size_t gce = 13 + 768;
  ASSERT_EQ(file[gce + 1], 0xF9);
  // The low bit of the packed byte is the transparency flag, set because pixel (3, 4) has alpha 0.
  EXPECT_EQ(file[gce + 3] & 1, 1);
  // 70000 does not fit the 16-bit delay field, so it is written as 65535.
  EXPECT_EQ(file[gce + 4] | (file[gce + 5] << 8), 65535);  // delay clamped
  // The transparent index is 255, the last table entry.
  EXPECT_EQ(file[gce + 6], 255);

  auto r = Read(file);
  ASSERT_FALSE(r->aborted) << r->reason;
  ASSERT_TRUE(r->alpha);
  EXPECT_EQ(r->alpha->GetPixel(3, 4), 0);
  EXPECT_EQ(r->alpha->GetPixel(4, 4), 255);
  EXPECT_EQ(r->bitmap.Pixels(5, 9), (TRGB{80, 144, 0}));
}

TEST(GifWrite, OneBitImages) {
  // Red and blue at one bit: black and white, the top-left colour black.
  TQVBitmap two(4, 1, qv24RGB);
  const TRGB red{0, 0, 255}, blue{255, 0, 0};
  // Blue, red, blue, red becomes 0, 1, 0, 1 with the top-left blue as black, so the high nibble is
  // 0101, giving 0x50.
  two.SetPixels(0, 0, blue);
  two.SetPixels(1, 0, red);
  two.SetPixels(2, 0, blue);
  two.SetPixels(3, 0, red);
  TIOParams p1;
  p1.SetBitsPerSample(1);
  auto r = Read(WriteToBytes(two, p1));
  ASSERT_EQ(r->bitmap.PixelFormat(), qv1g);
  EXPECT_EQ(r->bitmap.ScanLine(0)[0] & 0xF0, 0x50);

  // One bit with an alpha channel keeps white opaque (it goes to two bits).
  TQVBitmap bw(2, 1, qv1g);
  bw.SetPixels(0, 0, TRGB{255, 255, 255});
  bw.AlphaChannel()->Fill(255.0);
  bw.SetAlpha(1, 0, 0);
  TIOParams p2;
  p2.SetBitsPerSample(1);
  auto r2 = Read(WriteToBytes(bw, p2));
  ASSERT_TRUE(r2->alpha);
  EXPECT_EQ(r2->alpha->GetPixel(0, 0), 255);
  EXPECT_EQ(r2->alpha->GetPixel(1, 0), 0);
  EXPECT_EQ(r2->bitmap.Pixels(0, 0), (TRGB{255, 255, 255}));
}

TEST(GifWrite, PaletteIndicesPastTheTableAreRequantized) {
  TQVBitmap p(4, 1, qv8p);
  // Each palette entry's first (blue) channel equals its index, so reading .b back recovers the
  // original index.
  for (int i = 0; i < 256; ++i) p.SetPalette(i, TRGB{static_cast<uint8_t>(i), 0, 0});
  p.SetPaletteUsed(256);
  const uint8_t idx[4] = {0, 9, 200, 255};
  std::memcpy(p.ScanLine(0), idx, 4);
  TIOParams params;
  params.SetBitsPerSample(2);  // four entries: the palette's own indices do not fit
  auto r = Read(WriteToBytes(p, params));
  ASSERT_FALSE(r->aborted) << r->reason;
  // Only four distinct colours are used, so the two-bit table holds them exactly.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(r->bitmap.Pixels(x, 0).b, idx[x]) << x;
}

TEST(GifWrite, RefusalsAndComments) {
  TIOParams params;
  TQVBitmap empty;
  bool aborted = false;
  std::string why;
  // An empty bitmap is refused with a reason that mentions "empty".
  WriteToBytes(empty, params, &aborted, &why);
  EXPECT_TRUE(aborted);
  EXPECT_NE(why.find("empty"), std::string::npos) << why;

  TQVBitmap small(2, 2, qv24RGB);
  params.SetGIF_XPos(10);
  params.SetGIF_YPos(10);
  // The requested "GIF88a" is written as "GIF89a".
  params.SetGIF_Version("GIF88a");
  // The empty comment is dropped and the 300-byte one comes back as 255 and 45 bytes.
  params.SetGIF_Comments({"", std::string(300, 'x'), "end"});
  const Bytes file = WriteToBytes(small, params, &aborted);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
  // The low byte of the screen width is the frame's 2 pixels plus its x offset of 10, which is 12.
  EXPECT_EQ(file[6], 12);  // the screen holds the frame at 10,10
  auto r = Read(file);
  ASSERT_FALSE(r->aborted) << r->reason;
  EXPECT_EQ(r->params.GIF_Comments(), (TQVStringList{std::string(255, 'x'), std::string(45, 'x'), "end"}));
}

}  // namespace
