// Icons and cursors: entry selection, masks, palettes, layouts written, broken directories,
// and the multi-image controller's icon and cursor loads and icon save.
#include <gmock/gmock.h>

#include "formats/bmp/bmp_test_util.h"
#include "image/mview.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::HasSubstr;

namespace {

// Fixed colours for the hand-built palettes and for checking decoded pixels; kBlack is also the
// background that masked pixels take.
const TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// One icon entry by hand: 40-byte header, palette, colour rows, AND rows.
Bytes IconImage(int32_t w, int32_t h, int32_t bits, const std::vector<TRGB>& palette, const Bytes& colour,
                const Bytes& mask, uint32_t clrUsed = 0) {
  // The 40-byte info header starts zeroed, so compression, image size, resolution and
  // important-colour fields stay 0 unless set below.
  Bytes b(40, 0);
  Put32(b, 0, 40);
  Put32(b, 4, static_cast<uint32_t>(w));
  // Icon entries store twice the visible height, because the header covers the colour rows and the
  // AND-mask rows stacked together; a 4 x 2 image records 4.
  Put32(b, 8, static_cast<uint32_t>(2 * h));
  Put16(b, 12, 1);
  Put16(b, 14, static_cast<uint32_t>(bits));
  // A zero biClrUsed leaves the palette length to the bit count; FourBitIcon passes 4, so only
  // four quads follow instead of sixteen.
  Put32(b, 32, clrUsed);
  // Each palette entry is written as a four-byte quad: blue, green, red, then a zero byte.
  for (const TRGB& c : palette) b.insert(b.end(), {c.b, c.g, c.r, 0});
  // Colour rows and then mask rows go in exactly as given, bottom row first, each already padded
  // by the caller to a multiple of four bytes.
  b.insert(b.end(), colour.begin(), colour.end());
  b.insert(b.end(), mask.begin(), mask.end());
  return b;
}

// A directory (type 1 icons, 2 cursors) over the images given; each entry states w x h.
Bytes IconFile(int32_t type, const std::vector<std::pair<TQVIconSize, Bytes>>& images, uint8_t colorCount = 0) {
  // Six header bytes (reserved, type, count) plus sixteen per entry, all zeroed, so the reserved
  // fields stay 0.
  Bytes b(6 + 16 * images.size(), 0);
  Put16(b, 2, static_cast<uint32_t>(type));
  Put16(b, 4, static_cast<uint32_t>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t e = 6 + 16 * i;
    // Width and height are cut to one byte, so 256 becomes 0, as the directory format stores it.
    b[e] = static_cast<uint8_t>(images[i].first.Width);
    b[e + 1] = static_cast<uint8_t>(images[i].first.Height);
    b[e + 2] = colorCount;
    // For icons these two fields are planes 1 and bit count 0; for cursors they carry the hot spot
    // 3, 5 that the cursor test reads back.
    Put16(b, e + 4, type == 2 ? 3 : 1);  // cursors: hot spot x
    Put16(b, e + 6, type == 2 ? 5 : 0);  // cursors: hot spot y
    Put32(b, e + 8, static_cast<uint32_t>(images[i].second.size()));
    // Each image's offset is the file size before it is appended, so images follow the directory
    // back to back; with one entry the image starts at 6 + 16 = 22, the base the broken-file cases
    // patch from.
    Put32(b, e + 12, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), images[i].second.begin(), images[i].second.end());
  }
  return b;
}

// A 4 x 2 image at 4 bits: top row red green blue white, bottom row all red; the AND mask
// makes the top row's second pixel transparent.
Bytes FourBitIcon() {
  // Rows run bottom-up: the first four bytes are the bottom row, indices 0 0 0 0 (red), padded
  // from two bytes; the top row 0x01 0x23 holds indices 0, 1, 2, 3, that is red, green, blue,
  // white.
  const Bytes colour = {0x00, 0x00, 0, 0, /* top */ 0x01, 0x23, 0, 0};
  // One mask bit per pixel, each row padded to four bytes; 0x40 sets the second bit of the top
  // row, so pixel 1 of row 0 is masked.
  const Bytes mask = {0x00, 0, 0, 0, /* top */ 0x40, 0, 0, 0};
  return IconImage(4, 2, 4, {kRed, kGreen, kBlue, kWhite}, colour, mask, 4);
}

TEST(IcoRead, EntrySelectionAndDirectoryParameters) {
  const Bytes a = FourBitIcon();
  // A 1 x 1 image at 24 bits: three colour bytes plus one pad byte, and a four-byte mask row with
  // the pixel left clear.
  Bytes b24 = IconImage(1, 1, 24, {}, {1, 2, 3, 0}, {0, 0, 0, 0});
  const Bytes file = IconFile(1, {{{4, 2}, a}, {{4, 2}, a}, {{1, 1}, b24}});
  TQVBitmap bitmap;
  TIOParams params;
  // Indices are zero-based, so 2 picks the third entry, the 1 x 1 image, rather than either 4 x 2
  // one.
  params.SetICO_ImageIndex(2);
  ASSERT_FALSE(ReadIcon(file, bitmap, params).Aborted);
  EXPECT_EQ(bitmap.Width(), 1);
  // The stored bytes 1, 2, 3 come back in the same TRGB field order.
  EXPECT_EQ(bitmap.Pixels(0, 0), (TRGB{1, 2, 3}));
  // The count and sizes describe the whole directory, not just the entry that was read.
  EXPECT_EQ(params.ImageCount(), 3);
  EXPECT_EQ(params.ICO_Sizes(2), (TQVIconSize{1, 1}));
  // Entry 0's directory record has bit count 0 and colour count 0, and the expected 24 differs
  // from the four bits of the image it points at.
  EXPECT_EQ(params.ICO_BitCount(0), 24) << "no bit count and no colour count in the entry";
  // Index 3 of 3: nothing read, no failure.
  TQVBitmap untouched;
  TIOParams p3;
  // One past the last entry: the read neither fails nor fills the bitmap.
  p3.SetICO_ImageIndex(3);
  const TReadResult r = ReadIcon(file, untouched, p3);
  EXPECT_FALSE(r.Aborted);
  EXPECT_TRUE(untouched.IsEmpty());
}

TEST(IcoRead, FourBitsShowTheBackgroundWhereMaskedAndGiveAZeroMask) {
  const Bytes file = IconFile(1, {{{4, 2}, FourBitIcon()}});
  TQVBitmap bitmap;
  TIOParams params;
  params.SetICO_Background(kBlack);
  const TReadResult r = ReadIcon(file, bitmap, params);
  ASSERT_FALSE(r.Aborted) << r.Reason;
  EXPECT_EQ(bitmap.Pixels(0, 0), kRed);
  // Pixel 1 of the top row is set in the AND mask, so it takes the background set above instead of
  // its palette green.
  EXPECT_EQ(bitmap.Pixels(1, 0), kBlack) << "masked: the background";
  EXPECT_EQ(bitmap.Pixels(3, 0), kWhite);
  // The returned alpha follows the AND mask: 0 where the bit is set, 255 elsewhere.
  ASSERT_NE(r.Alpha, nullptr);
  EXPECT_EQ(r.Alpha->GetPixel(1, 0), 0);
  EXPECT_EQ(r.Alpha->GetPixel(0, 0), 255);
  EXPECT_EQ(params.ColorMapCount(), 4) << "biClrUsed entries, not 16";
  // Natively: palette indices.
  params.SetIsNativePixelFormat(true);
  ASSERT_FALSE(ReadIcon(file, bitmap, params).Aborted);
  EXPECT_EQ(bitmap.PixelFormat(), qv8p);
  EXPECT_EQ(bitmap.Pixels_qv8(2, 0), 2);
}

TEST(IcoRead, PlainBitmapReadsAsAnIconAndCountsOnce) {
  TQVBitmap pic(5, 3, qv24RGB);
  FillPicture(pic);
  TIOParams wp;
  const Bytes bmp = WriteBMP(pic, wp);
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadIcon(bmp, bitmap, params).Aborted);
  EXPECT_EQ(RGBOf(bitmap), RGBOf(pic));
  // Enumerating the raw bytes counts a plain bitmap as exactly one image.
  TQVMemStream stream(bmp.data(), static_cast<int64_t>(bmp.size()));
  EXPECT_EQ(_EnumICOImStream(stream), 1);
}

TEST(CurRead, HotSpotAndBitCountDecideTheFormat) {
  // 8-bit data under a colour count of 2: read as 8 bits, not as one bit.
  Bytes colour(8, 0);
  // Each row is two pixels padded to four bytes, so byte 0 is the first pixel of the bottom row;
  // it reads back at y 1 as index 1, green.
  colour[0] = 1;
  const Bytes image = IconImage(2, 2, 8, {kRed, kGreen}, colour, Bytes(8, 0), 2);
  // The directory's colour count of 2 alone would suggest one bit; the header's eight bits decide
  // the format, as the checks below show.
  const Bytes file = IconFile(2, {{{2, 2}, image}}, 2);
  TQVBitmap bitmap;
  TIOParams params;
  // The last argument reads the data as a cursor, which is what fills in the hot spot.
  const TReadResult r = ReadIcon(file, bitmap, params, true);
  ASSERT_FALSE(r.Aborted) << r.Reason;
  EXPECT_EQ(bitmap.PixelFormat(), qv24RGB);
  EXPECT_EQ(bitmap.Pixels(0, 1), kGreen);
  EXPECT_EQ(bitmap.Pixels(1, 1), kRed);
  EXPECT_EQ(params.CUR_XHotSpot(), 3);
  EXPECT_EQ(params.CUR_YHotSpot(), 5);
  EXPECT_EQ(params.BitsPerSample(), 8);
}

TEST(IcoWrite, SizesLayoutsAndDirectory) {
  TQVBitmap pic(40, 40, qv24RGB);
  FillPicture(pic);
  TIOParams params;
  const Bytes ico = WriteICO(pic, params, {{64, 64}, {32, 32}, {256, 256}}, {32, 4, 1});
  // At least the six header bytes and three sixteen-byte entries must be present.
  ASSERT_GE(ico.size(), 6u + 48u);
  EXPECT_EQ(ico[4], 3);
  EXPECT_EQ(ico[6], 64);
  // The third entry starts at 6 + 2 x 16 = 38, and its width byte for 256 is 0.
  EXPECT_EQ(ico[6 + 32], 0) << "256 is stored as 0";
  // Byte 2 of the second entry is the colour count: 2 to the power 4 = 16 for the 4-bit entry.
  EXPECT_EQ(ico[6 + 16 + 2], 16) << "colour count of the 4-bit entry";
  for (int32_t i = 0; i < 3; ++i) {
    // The offset is read little-endian from the low three bytes of the entry's offset field.
    const uint32_t offset = ico[6 + 16 * i + 12] | (ico[6 + 16 * i + 13] << 8) | (ico[6 + 16 * i + 14] << 16);
    // The first byte at each offset is the low byte of biSize, 40.
    EXPECT_EQ(ico[offset], 40) << "entry " << i << " points at its info header";
  }
  TQVBitmap back;
  TIOParams read;
  read.SetICO_ImageIndex(1);
  ASSERT_FALSE(ReadIcon(ico, back, read).Aborted);
  EXPECT_EQ(back.Width(), 32);
  // Entry 1 was written at 4 bits, and the read reports exactly that.
  EXPECT_EQ(read.BitsPerSample(), 4);
}

TEST(IcoWrite, RefusesSizesOutsideOneTo256AndEmptyLists) {
  TQVBitmap pic(4, 4, qv24RGB);
  TIOParams params;
  // The three lists: a size above 256, no sizes at all, and a zero height.
  for (const std::vector<TQVIconSize>& sizes : {std::vector<TQVIconSize>{{300, 300}}, std::vector<TQVIconSize>{},
                                                std::vector<TQVIconSize>{{16, 0}}}) {
    bool aborted = false;
    std::string reason;
    EXPECT_TRUE(WriteICO(pic, params, sizes, {}, &aborted, &reason).empty());
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(reason.empty());
  }
}

TEST(IcoWrite, OneBitBitmapAtTheDefaultEightBitsIsConvertedNotMisread) {
  TQVBitmap bw(16, 16, qv1g);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) bw.SetPixels_qv1g(x, y, (x + y) % 2 == 0);
  TIOParams params;
  const Bytes ico = WriteICO(bw, params, {{16, 16}}, {8});
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadIcon(ico, back, read).Aborted);
  // Gray images quantize to the ramp trunc(256 / 255 x i): white is 254.
  EXPECT_GE(back.Pixels(0, 0).r, 254);
  // Pixel (1, 0) has an odd x + y, so it was clear and reads back as black.
  EXPECT_EQ(back.Pixels(1, 0), kBlack);
}

TEST(IcoHostile, BrokenIconsAndCursorsFailWithAReason) {
  // Decoded pixels are capped at 1 << 20 = 1 048 576, so the huge-header case is refused by its
  // size.
  ScopedPixelLimit limit(1 << 20);
  const Bytes good = IconFile(1, {{{4, 2}, FourBitIcon()}});
  // Copies the good file and overwrites one little-endian 32-bit field; 6 + 12 = 18 is the only
  // entry's image offset.
  auto with32 = [&](size_t at, uint32_t v) {
    Bytes b = good;
    Put32(b, at, v);
    return b;
  };
  Bytes manyEntries = good;
  // The directory claims 500 entries while the file holds only one.
  Put16(manyEntries, 4, 500);
  Bytes zeroSize = good;
  // Directory width byte 0 and header width 0 at 22 + 4; the header height of 4 halves to the 2 in
  // the expected reason.
  zeroSize[6] = 0;
  Put32(zeroSize, 22 + 4, 0);
  Bytes negative = good;
  negative[6] = 0;
  negative[7] = 0;
  // Header width -8, stored as a 32-bit two's-complement value.
  Put32(negative, 22 + 4, static_cast<uint32_t>(-8));
  Bytes badBits = good;
  // biBitCount sits at 22 + 14, and 2 is not a depth the reader accepts.
  Put16(badBits, 22 + 14, 2);
  Bytes bigHeader = good;
  bigHeader[6] = 0;
  bigHeader[7] = 0;
  // 100000 wide and 200000 / 2 = 100000 high is 10^10 pixels, far above the limit set at the top.
  Put32(bigHeader, 22 + 4, 100000);
  Put32(bigHeader, 22 + 8, 200000);
  struct Case {
    const char* what;
    Bytes file;
    bool cursor;
    const char* reason;
  } cases[] = {
      {"offset past the end", with32(6 + 12, 5000), false, "past the end"},
      {"offset wrapping 32 bits", with32(6 + 12, 0xFFFFFFF0u), false, "past the end"},
      {"cursor offset past the end", [&] { Bytes b = with32(6 + 12, 5000); Put16(b, 2, 2); return b; }(), true,
       "past the end"},
      {"idCount beyond the entries", manyEntries, false, "cut short"},
      {"zero width", zeroSize, false, "0 x 2"},
      {"negative header width", negative, false, "-8"},
      {"two bits per pixel", badBits, false, "2 bits per pixel"},
      {"huge header size", bigHeader, false, "100000"},
      {"cut colour rows", Bytes(good.begin(), good.end() - 12), false, "colour rows"},
  };
  // The good image is 40 + 16 + 8 + 8 = 72 bytes, so cutting 12 removes the whole mask and the top
  // colour row, which is why that case names colour rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQVBitmap bitmap;
    TIOParams params;
    // Each case gets a fresh bitmap and params; the cursor flag is set only for the case whose
    // type was patched to 2.
    const TReadResult r = ReadIcon(c.file, bitmap, params, c.cursor);
    EXPECT_TRUE(r.Aborted);
    EXPECT_THAT(r.Reason, HasSubstr(c.reason));
  }
}

// The multi-image controller: every entry of an icon one list entry, a plain bitmap named
// .ico once, a cursor once; the list saved as an icon reads back entry for entry.
TEST(IcoMIO, LoadsIconsAndCursorsAndSavesTheListAsOneIcon) {
  InitOnce();
  TempDir dir;
  TQVBitmap pic(24, 16, qv24RGB);
  FillPicture(pic);
  TIOParams params;
  // Three sizes at 32, 8 and 24 bits, all produced from the one 24 x 16 picture.
  WriteFileBytes(dir.file("three.ico"), WriteICO(pic, params, {{24, 16}, {12, 8}, {48, 32}}, {32, 8, 24}));
  TIOParams bp;
  WriteFileBytes(dir.file("plain.ico"), WriteBMP(pic, bp));
  Bytes colour(8, 0);
  // A 2 x 2 eight-bit cursor whose palette holds only red.
  WriteFileBytes(dir.file("one.cur"), IconFile(2, {{{2, 2}, IconImage(2, 2, 8, {kRed}, colour, Bytes(8, 0), 1)}}));

  TQuarvelMIO mio;
  ASSERT_TRUE(mio.LoadFromFile(dir.file("three.ico"), false)) << mio.LastError();
  // Each icon entry becomes its own list entry.
  ASSERT_EQ(mio.AttachedQVMBitmap()->ImageCount(), 3);
  EXPECT_EQ(mio.Params(1)->FileType(), ioICO);
  EXPECT_EQ(mio.Params(2)->Width(), 48);
  // ImageIndex is the entry's position within its source file, here the third.
  EXPECT_EQ(mio.Params(2)->ImageIndex(), 2);
  ASSERT_TRUE(mio.LoadFromFile(dir.file("plain.ico"), false)) << mio.LastError();
  // Loading adds to the list: the plain bitmap makes four entries and the cursor five.
  EXPECT_EQ(mio.AttachedQVMBitmap()->ImageCount(), 4);
  ASSERT_TRUE(mio.LoadFromFile(dir.file("one.cur"), false)) << mio.LastError();
  EXPECT_EQ(mio.AttachedQVMBitmap()->ImageCount(), 5);
  EXPECT_EQ(mio.Params(4)->FileType(), ioCUR);

  // Saving: one entry an image, each at its own size.
  const std::string saved = dir.file("saved.ico");
  ASSERT_TRUE(mio.SaveToFile(saved)) << mio.LastError();
  const Bytes file = ReadFileBytes(saved);
  ASSERT_GE(file.size(), 6u);
  // Byte 4 is the entry count, so all five list entries, the cursor included, go into the one
  // icon.
  EXPECT_EQ(file[4], 5);
  TQuarvelMIO again;
  ASSERT_TRUE(again.LoadFromFile(saved, false)) << again.LastError();
  ASSERT_EQ(again.AttachedQVMBitmap()->ImageCount(), 5);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(again.Params(i)->Width(), mio.Params(i)->Width()) << "entry " << i;
  }
  TQVBitmap first, firstBack;
  mio.AttachedQVMBitmap()->CopyToQVBitmap(0, &first);
  again.AttachedQVMBitmap()->CopyToQVBitmap(0, &firstBack);
  // Entry 0 came from a 32-bit icon entry, so its RGB is expected to survive the save unchanged.
  EXPECT_EQ(RGBOf(firstBack), RGBOf(first)) << "a 32-bit entry saves exactly";
  // A list image larger than an icon holds leaves the old file as it was.
  TQVBitmap big(300, 10, qv24RGB);
  // 300 wide is past the 256 that an icon entry can state.
  mio.AttachedQVMBitmap()->AppendImage(&big);
  EXPECT_FALSE(mio.SaveToFile(saved));
  EXPECT_THAT(mio.LastError(), HasSubstr("1 to 256"));
  // The failed save leaves the earlier file byte for byte.
  EXPECT_EQ(ReadFileBytes(saved), file);
}

}  // namespace
