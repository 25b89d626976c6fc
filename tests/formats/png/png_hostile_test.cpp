// Broken and hostile PNG input ends with the abort flag set and a reason, never a crash, an
// escaping exception or an allocation past the pixel limit; and PNG entries in icon files.
#include <gmock/gmock.h>

#include <stdexcept>

#include "formats/bmp/bmpfilt.h"
#include "formats/png/png_test_util.h"
#include "io/detect.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Builds a 37 x 23 gradient with a single alpha value of 17 at (3, 4) and one text key and value.
// The icon test later reads that alpha back.
Bytes SmallPng(bool interlaced = false) {
  TQVBitmap bitmap(37, 23, qv24RGB);
  for (int32_t y = 0; y < 23; ++y)
    for (int32_t x = 0; x < 37; ++x)
      bitmap.SetPixels_qv24RGB(x, y, TRGB{uint8_t(x * 7), uint8_t(y * 11), uint8_t((x ^ y) * 5)});
  bitmap.SetAlpha(3, 4, 17);
  bitmap.AlphaChannel()->SetFull(false);
  TIOParams params;
  params.SetPNG_Interlaced(interlaced);
  params.PNG_TextKeys() = {"k"};
  params.PNG_TextValues() = {"v"};
  return WritePng(bitmap, params);
}

TEST(PngHostile, HugeHeaderIsRefusedBeforeAllocation) {
  // A limit of 1 << 20 allows about a million pixels, while the header declares 10^12. The read
  // must abort before the bitmap is allocated, which is why it stays empty.
  ScopedPixelLimit limit(1 << 20);
  Bytes png = Signature();
  AddChunk(png, "IHDR", IHDR(1000000, 1000000, 8, 6));
  AddChunk(png, "IDAT", Deflate({0, 1, 2, 3, 4}));
  AddChunk(png, "IEND", {});
  TQVBitmap bitmap;
  TIOParams params;
  const PngResult r = ReadPng(png, bitmap, params);
  EXPECT_TRUE(r.aborted);
  EXPECT_THAT(r.reason, ::testing::HasSubstr("1000000"));
  EXPECT_TRUE(bitmap.IsEmpty());
  // Within libpng's limits but past ours: the gate speaks.
  ScopedPixelLimit big(int64_t{1} << 30);
  Bytes wide = Signature();
  AddChunk(wide, "IHDR", IHDR(100000, 100000, 8, 2));
  AddChunk(wide, "IDAT", Deflate({0}));
  AddChunk(wide, "IEND", {});
  const PngResult r2 = ReadPng(wide, bitmap, params);
  EXPECT_TRUE(r2.aborted);
  EXPECT_THAT(r2.reason, ::testing::HasSubstr("100000"));
  // A parameters-only read still reports the size.
  EXPECT_FALSE(ReadPng(wide, bitmap, params, false, true).aborted);
  EXPECT_EQ(params.Width(), 100000);
}

// A tiny file whose ancillary chunk claims 755 MB: refused without allocating it (the
// fuzzer's malloc limit caught libpng allocating the claimed length up front).
TEST(PngHostile, HugeAncillaryChunk) {
  for (const char* type : {"tEXt", "zTXt", "iCCP", "quAr"}) {
    Bytes png = Signature();
    AddChunk(png, "IHDR", IHDR(9, 5, 8, 2));
    // The raw length field follows IHDR directly, and only ten bytes come after the type. The file
    // is far shorter than the length the chunk claims.
    Put32(png, 0x2D000025);
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), {'d', 'a', 't', 'e', 0, 0, 0, 0, '0', '6'});
    TQVBitmap bitmap;
    TIOParams params;
    const PngResult r = ReadPng(png, bitmap, params);
    EXPECT_TRUE(r.aborted) << type;
    EXPECT_FALSE(r.reason.empty()) << type;
    // tEXt is the chunk libpng buffers whole: the refusal is part of the reason.
    if (std::string(type) == "tEXt") EXPECT_THAT(r.reason, ::testing::HasSubstr("754974758 bytes")) << type;
  }
}

TEST(PngHostile, TruncatedFilesAbortWithAReason) {
  for (bool interlaced : {false, true}) {
    const Bytes whole = SmallPng(interlaced);
    // Prefixes are taken every 5 bytes, starting with the empty file; the complete file itself is
    // never among them. Each prefix must abort and give a reason.
    for (size_t cut = 0; cut < whole.size(); cut += 5) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
      TQVBitmap bitmap;
      TIOParams params;
      const PngResult r = ReadPng(part, bitmap, params);
      EXPECT_TRUE(r.aborted) << "cut at " << cut;
      EXPECT_FALSE(r.reason.empty()) << "cut at " << cut;
    }
  }
}

TEST(PngHostile, DamagedBytes) {
  const Bytes whole = SmallPng();
  size_t idat = 0;
  for (const Chunk& c : Chunks(whole))
    if (c.type == "IDAT") idat = c.offset;
  ASSERT_NE(idat, 0u);
  Bytes flipped = whole;
  // Skipping 8 bytes passes the chunk's length and type fields, so the flip lands 10 bytes into
  // the IDAT data.
  flipped[idat + 8 + 10] ^= 0x40;
  TQVBitmap bitmap;
  TIOParams params;
  const PngResult r = ReadPng(flipped, bitmap, params);
  EXPECT_TRUE(r.aborted);
  EXPECT_THAT(r.reason, ::testing::HasSubstr("IDAT"));
  // Every single byte flipped: ends one way or the other, cleanly.
  for (size_t i = 8; i < whole.size(); i += 3) {
    Bytes b = whole;
    b[i] ^= 0xA5;
    TQVBitmap bm;
    TIOParams p;
    ReadPng(b, bm, p);
  }
}

// A stream whose reads throw after some bytes.
class ThrowingStream : public TQVMemoryStream {
 public:
  explicit ThrowingStream(int64_t budget) : fBudget(budget) {}
  // Reads are counted against the budget. A request larger than what remains throws before any
  // byte is read.
  int64_t Read(void* buffer, int64_t count) override {
    if (fBudget < count) throw std::runtime_error("device gone");
    fBudget -= count;
    return TQVMemoryStream::Read(buffer, count);
  }
  // Writes count against the budget only once fWriting is set.
  int64_t Write(const void* buffer, int64_t count) override {
    if (fWriting && fBudget < count) throw std::runtime_error("disk full");
    if (fWriting) fBudget -= count;
    return TQVMemoryStream::Write(buffer, count);
  }
  bool fWriting = false;

 private:
  int64_t fBudget;
};

TEST(PngHostile, StreamExceptionsStayInside) {
  QVInitEngine();
  const Bytes whole = SmallPng();
  for (int64_t budget : {0, 8, 40, 100}) {
    ThrowingStream stream(budget);
    // Filling the stream calls the base-class Write directly, so it never goes through the budget
    // check.
    stream.TQVMemoryStream::Write(whole.data(), static_cast<int64_t>(whole.size()));
    // Rewinds so the reader starts at the signature.
    stream.Seek(0, soBeginning);
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    TQVBitmap bitmap;
    TIOParams params;
    // Whichever read throws, the exception must not escape. It must end up as the abort flag, with
    // its message in the reason.
    EXPECT_NO_THROW(PNGReadFunction(stream, bitmap, params, progress, false));
    EXPECT_TRUE(aborting.load());
    EXPECT_THAT(failure.Reason(), ::testing::HasSubstr("device gone"));
  }
  for (int64_t budget : {0, 50, 200}) {
    ThrowingStream stream(budget);
    stream.fWriting = true;
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    TQVBitmap bitmap(300, 200, qv24RGB);
    TIOParams params;
    // The 300 x 200 image is large enough that the writer runs past each budget, and every budget
    // must end in an abort.
    EXPECT_NO_THROW(PNGWriteFunction(stream, bitmap, params, progress));
    EXPECT_TRUE(aborting.load()) << budget;
    EXPECT_THAT(failure.Reason(), ::testing::HasSubstr("disk full"));
  }
}

TEST(PngHostile, ContentTestKeepsThePosition) {
  QVInitEngine();
  const Bytes whole = SmallPng();
  for (size_t size : {size_t{0}, size_t{3}, size_t{7}, whole.size()}) {
    TQVMemoryStream stream;
    stream.Write(whole.data(), static_cast<int64_t>(size));
    stream.Seek(0, soBeginning);
    // The check is true only once the full 8-byte signature is present, and the position must be
    // back at 0 whether or not it passes.
    EXPECT_EQ(IsPNGStream(stream), size >= 8) << size;
    EXPECT_EQ(stream.Position(), 0) << size;
  }
}

// An icon whose entries are PNG streams is read through the PNG reader.
TEST(PngIcon, PngEntriesAreDecoded) {
  QVInitEngine();
  const Bytes a = SmallPng(), b = SmallPng(true);
  // The icon header holds three 16-bit fields: 0, a type of 1, and a count of 2.
  Bytes ico = {0, 0, 1, 0, 2, 0};
  // The 6-byte header plus two 16-byte directory entries puts the first PNG at byte 38; the second
  // PNG follows it.
  const uint32_t offA = 6 + 32, offB = offA + static_cast<uint32_t>(a.size());
  for (auto [data, off] : {std::pair{&a, offA}, std::pair{&b, offB}}) {
    // Each entry gives a width of 37, a height of 23, 1 plane and 32 bits, followed by the entry's
    // size and offset as little-endian 32-bit values.
    Bytes e = {37, 23, 0, 0, 1, 0, 32, 0};
    const uint32_t size = static_cast<uint32_t>(data->size());
    for (uint32_t v : {size, off}) e.insert(e.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    ico.insert(ico.end(), e.begin(), e.end());
  }
  ico.insert(ico.end(), a.begin(), a.end());
  ico.insert(ico.end(), b.begin(), b.end());
  for (int index : {0, 1}) {
    TQVMemoryStream stream;
    stream.Write(ico.data(), static_cast<int64_t>(ico.size()));
    stream.Seek(0, soBeginning);
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetICO_ImageIndex(index);
    std::unique_ptr<TQVMask> alpha;
    ICOReadStream(stream, &bitmap, params, false, progress, alpha, false, false);
    ASSERT_FALSE(aborting.load()) << failure.Reason();
    EXPECT_EQ(bitmap.Width(), 37);
    EXPECT_EQ(params.ImageCount(), 2);
    // From SmallPng's formula at (5, 6): 5 * 7 = 35, 6 * 11 = 66, and (5 ^ 6) * 5 = 3 * 5 = 15.
    EXPECT_EQ(bitmap.Pixels(5, 6), (TRGB{35, 66, 15}));
    ASSERT_TRUE(bitmap.HasAlphaChannel());
    // Both the plain entry and the interlaced entry must keep SmallPng's alpha of 17.
    EXPECT_EQ(bitmap.Alpha(3, 4), 17);
  }
}

}  // namespace
