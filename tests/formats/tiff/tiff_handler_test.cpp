// The page editor on hand-built files: the value table, page and tag operations, hostile files
// refused whole and quickly, byte orders that must not mix, and writes that fail without
// damage (a stream that stops, a file whose save is cut short, a file read from that changed
// before the write).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_handler.h"
#include "formats/tiff/tiffilt_handler_internal.h"
#include "io/probe_stream.h"
#include "io/quarvel_io.h"
#include "platform/safe_replace.h"
#include "support/small_fs.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

using qvtest::TiffTag;
using Kind = TQVTIFFHandler::TDataKind;

// Failures are reported here, and whatever bytes were written are returned anyway, empty or
// partial.
Bytes Write(const TQVTIFFHandler& h, int32_t page = -1) {
  TQVMemoryStream out;
  EXPECT_TRUE(h.WriteStream(out, page)) << h.LastError();
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// The handler reads through a stream over file's buffer.
bool Read(TQVTIFFHandler& h, const Bytes& file) {
  TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
  return h.ReadStream(s);
}

// A page of `width` x 3 gray pixels whose bytes start at `seed`, in strips of one row.
uint64_t AddPage(TiffBuilder& b, uint32_t width, uint8_t seed, std::vector<TiffTag> extra = {}) {
  Bytes px(width * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(seed + i);
  return b.AddImage(width, 3, 1, 8, 1, px, std::move(extra), 1);
}

// Three pages of widths 5, 6 and 7.
Bytes ThreePages(bool little = true) {
  TiffBuilder b(little);
  AddPage(b, 5, 10);
  AddPage(b, 6, 20);
  AddPage(b, 7, 30);
  return b.bytes;
}

std::vector<int64_t> Widths(const TQVTIFFHandler& h) {
  std::vector<int64_t> w;
  // One width per page, read by tag code.
  for (int32_t p = 0; p < h.GetPagesCount(); ++p) w.push_back(h.GetIntegerByCode(p, QVTIFFTAG_IMAGEWIDTH));
  return w;
}

// Widths and the pixels of every page, as the decoder reads the written file.
std::vector<std::string> DecodedPages(const Bytes& file) {
  std::vector<std::string> pages;
  // Decodes page after page by index. It stops at the first page the decoder aborts on, or once
  // the page count the decoder reports is reached.
  for (int32_t page = 0;; ++page) {
    auto d = DecodeTiff(file, [page](TIOParams& p) { p.SetTIFF_ImageIndex(page); });
    if (d->aborted) break;
    // Each page becomes its width followed by the red value of every pixel, row by row, such as
    // "5:10,11,...".
    std::string s = std::to_string(d->bitmap.Width()) + ":";
    for (int y = 0; y < d->bitmap.Height(); ++y)
      for (int x = 0; x < d->bitmap.Width(); ++x) s += std::to_string(d->bitmap.Pixels(x, y).r) + ",";
    pages.push_back(s);
    if (page + 1 >= d->numi) break;
  }
  return pages;
}

TEST(TiffHandlerValues, TableOfSetAndGet) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    TQVTIFFHandler h;
    // Page 0 takes every case; page 1 gets a rational at the end.
    ASSERT_TRUE(Read(h, ThreePages(little)));
    struct Case {
      const char* name;
      TQVTIFFValue value;
      uint16_t type;
      bool accepted;
      double asFloat;        // GetFloat afterwards (rational and floating types)
      int64_t asInteger;     // GetInteger afterwards (integer types)
      uint32_t num, den;     // the stored fraction (rational types)
    };
    // Expected fractions: 0.3 as 3000/10000, and 500000.5 as 500000500/1000 because 500000.5×10000
    // would pass 2^32−1. 4e9 is stored as 4000000000/1. Negative values, NaN and 5e9 do not fit an
    // unsigned 32-bit fraction, and 3e9 is past a signed one. SSHORT −1 reads back as 65535, while
    // SBYTE 0xFF reads back as −1.
    const Case cases[] = {
        {"0.3 rational", 0.3, QVTIFFTYPE_RATIONAL, true, 0.3, 0, 3000, 10000},
        {"500000.5 rational", 500000.5, QVTIFFTYPE_RATIONAL, true, 500000.5, 0, 500000500, 1000},
        {"4e9 rational", 4e9, QVTIFFTYPE_RATIONAL, true, 4e9, 0, 4000000000u, 1},
        {"-1 rational", -1.0, QVTIFFTYPE_RATIONAL, false, 0, 0, 0, 0},
        {"NaN rational", std::numeric_limits<double>::quiet_NaN(), QVTIFFTYPE_RATIONAL, false, 0, 0, 0, 0},
        {"5e9 rational", 5e9, QVTIFFTYPE_RATIONAL, false, 0, 0, 0, 0},
        {"-0.3 srational", -0.3, QVTIFFTYPE_SRATIONAL, true, -0.3, 0, static_cast<uint32_t>(-3000), 10000},
        {"-300000 srational", -300000.25, QVTIFFTYPE_SRATIONAL, true, -300000.25, 0, static_cast<uint32_t>(-300000250), 1000},
        {"3e9 srational", 3e9, QVTIFFTYPE_SRATIONAL, false, 0, 0, 0, 0},
        {"short", int64_t{65535}, QVTIFFTYPE_SHORT, true, 0, 65535, 0, 0},
        {"sshort reads unsigned", int64_t{-1}, QVTIFFTYPE_SSHORT, true, 0, 65535, 0, 0},
        {"sbyte sign-extended", int64_t{0xFF}, QVTIFFTYPE_SBYTE, true, 0, -1, 0, 0},
        {"long", int64_t{0xFFFFFFFF}, QVTIFFTYPE_LONG, true, 0, 0xFFFFFFFF, 0, 0},
        {"slong", int64_t{-5}, QVTIFFTYPE_SLONG, true, 0, -5, 0, 0},
        {"double", 2.5, QVTIFFTYPE_DOUBLE, true, 2.5, 0, 0, 0},
        {"float", 0.5, QVTIFFTYPE_FLOAT, true, 0.5, 0, 0, 0},
        {"text for a number type", std::string("x"), QVTIFFTYPE_SHORT, false, 0, 0, 0, 0},
        {"IFD type", int64_t{8}, QVTIFFTYPE_IFDPOINTER, false, 0, 0, 0, 0},
    };
    // A code in TIFF's private range, above 32767.
    constexpr uint16_t kTag = 50000;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts from SHORT 7, so a refused set can be seen to leave that value in place.
      ASSERT_TRUE(h.SetValue(0, kTag, int64_t{7}, QVTIFFTYPE_SHORT));
      EXPECT_EQ(h.SetValue(0, kTag, c.value, c.type), c.accepted);
      const int32_t tag = h.FindTag(0, kTag);
      ASSERT_GE(tag, 0);
      if (!c.accepted) {
        // Refused: the earlier value stays.
        EXPECT_EQ(h.GetTagType(0, tag), QVTIFFTYPE_SHORT);
        EXPECT_EQ(h.GetInteger(0, tag), 7);
        continue;
      }
      EXPECT_EQ(h.GetTagType(0, tag), c.type);
      EXPECT_EQ(h.GetTagLength(0, tag), 1u);
      if (c.type == QVTIFFTYPE_RATIONAL || c.type == QVTIFFTYPE_SRATIONAL) {
        const uint8_t* raw = h.GetValueRAW(0, tag);
        ASSERT_NE(raw, nullptr);
        uint32_t num = 0, den = 0;
        // The raw value is the numerator, then the denominator, each four bytes in the handler's
        // byte order. The loop reverses the bytes for big-endian.
        for (int i = 0; i < 4; ++i) {
          num |= uint32_t{raw[little ? i : 3 - i]} << (8 * i);
          den |= uint32_t{raw[4 + (little ? i : 3 - i)]} << (8 * i);
        }
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
      }
      // asFloat is nonzero only for float and rational cases. Integer cases expect GetValue to
      // hold an int64_t.
      if (c.asFloat != 0) {
        // The tolerance is relative: 1e-9 of the expected value.
        EXPECT_NEAR(h.GetFloat(0, tag), c.asFloat, 1e-9 * std::fabs(c.asFloat));
        EXPECT_TRUE(std::holds_alternative<double>(h.GetValue(0, tag)));
      } else {
        EXPECT_EQ(h.GetInteger(0, tag), c.asInteger);
        EXPECT_EQ(std::get<int64_t>(h.GetValue(0, tag)), c.asInteger);
      }
    }
    // Written and read again, the values come back in the same byte order.
    ASSERT_TRUE(h.SetValue(1, kTag, 0.3, QVTIFFTYPE_RATIONAL));
    TQVTIFFHandler again;
    ASSERT_TRUE(Read(again, Write(h)));
    EXPECT_EQ(again.GetLittleEndian(), little);
    // 0.3 comes back from its 3000/10000 fraction after the round trip.
    EXPECT_DOUBLE_EQ(again.GetFloat(1, again.FindTag(1, kTag)), 0.3);
  }
}

TEST(TiffHandlerValues, StringsRationalsAndIndexes) {
  // Built big-endian, so multi-byte values must be swapped on read.
  TiffBuilder b(false);
  // Adds five ASCII bytes with two NULs, a rational 7/0, two SHORTs, and one signed byte and one
  // signed short.
  AddPage(b, 5, 1,
          {b.Data(285, QVTIFFTYPE_ASCII, 5, {'a', 'b', 'c', 0, 0}), b.Data(286, QVTIFFTYPE_RATIONAL, 1, b.U32({7, 0})),
           b.Short(297, {1, 2}), b.Data(33000, QVTIFFTYPE_SBYTE, 1, {0xFF}),
           b.Data(33001, QVTIFFTYPE_SSHORT, 1, b.U16({0xFFFF}))});
  TQVTIFFHandler h;
  ASSERT_TRUE(Read(h, b.bytes));
  // The string ends at its first NUL.
  EXPECT_EQ(h.GetString(0, h.FindTag(0, 285)), "abc");
  EXPECT_EQ(h.GetFloat(0, h.FindTag(0, 286)), 7.0);  // x/0 is x
  // Two SHORTs in place in a big-endian entry: each swapped on its own.
  const int32_t pageNumber = h.FindTag(0, 297);
  EXPECT_EQ(h.GetInteger(0, pageNumber, 0), 1);
  EXPECT_EQ(h.GetInteger(0, pageNumber, 1), 2);
  // SBYTE 0xFF reads as −1, and SSHORT 0xFFFF as 65535, as in the table test.
  EXPECT_EQ(h.GetIntegerByCode(0, 33000), -1);
  EXPECT_EQ(h.GetIntegerByCode(0, 33001), 65535);
  // Indexes are checked at both ends.
  EXPECT_EQ(h.GetInteger(0, pageNumber, 2), 0);
  EXPECT_EQ(h.GetInteger(0, pageNumber, -1), 0);
  EXPECT_EQ(h.GetValueRAW(0, pageNumber, 2), nullptr);
  EXPECT_EQ(h.GetValueRAW(0, -1), nullptr);
  EXPECT_EQ(h.GetValueRAW(-1, 0), nullptr);
  EXPECT_EQ(h.GetTagCode(0, h.GetTagsCount(0)), -1);
  EXPECT_EQ(h.FindTag(3, 256), -1);
  // A missing code gives 0, like an index out of range.
  EXPECT_EQ(h.GetIntegerByCode(0, 12345), 0);
  // The file has one page, so page 1 does not exist.
  EXPECT_FALSE(h.SetValue(1, 300, int64_t{1}, QVTIFFTYPE_SHORT));
  EXPECT_FALSE(h.DeleteTag(0, -1));
  // count x size that overflows, and offset-holding codes, are refused.
  EXPECT_FALSE(h.SetValueRAW(0, 40000, nullptr, 0xFFFFFFFFu, QVTIFFTYPE_DOUBLE));
  // Offset tags cannot be set as raw values. Another tag cannot take the EXIF directory's code,
  // and StripOffsets cannot change its code.
  EXPECT_FALSE(h.SetValueRAW(0, QVTIFFTAG_STRIPOFFSETS, nullptr, 1, QVTIFFTYPE_LONG));
  EXPECT_FALSE(h.ChangeTagCode(0, h.FindTag(0, 285), QVTIFFTAG_EXIFIFD));
  EXPECT_FALSE(h.ChangeTagCode(0, h.FindTag(0, QVTIFFTAG_STRIPOFFSETS), 40000));
  // An ordinary tag may change its code and keeps its value.
  EXPECT_TRUE(h.ChangeTagCode(0, h.FindTag(0, 285), 269));
  EXPECT_EQ(h.GetString(0, h.FindTag(0, 269)), "abc");
  // A raw value with no buffer is zero-filled.
  ASSERT_TRUE(h.SetValueRAW(0, 40001, nullptr, 3, QVTIFFTYPE_LONG));
  EXPECT_EQ(h.GetTagLengthInBytes(0, h.FindTag(0, 40001)), 12u);
  EXPECT_EQ(h.GetIntegerByCode(0, 40001, 2), 0);

  // Descriptions come from a table indexed by code, and codes not in it give "Unknown".
  EXPECT_EQ(QVTIFFTagDescription(290), "GratResponseUnit");
  EXPECT_EQ(QVTIFFTagDescription(271), "Manufacturer");
  EXPECT_EQ(QVTIFFTagDescription(32932), "Imaging Wang annot.");
  EXPECT_EQ(QVTIFFTagDescription(999), "Unknown");
  EXPECT_EQ(h.GetTagDescription(0, h.FindTag(0, 257)), "ImageLength");
}

TEST(TiffHandlerPages, MoveExchangeDeleteInsert) {
  const Bytes file = ThreePages();
  TQVTIFFHandler h;
  ASSERT_TRUE(Read(h, file));
  const std::vector<std::string> original = DecodedPages(file);
  ASSERT_EQ(original.size(), 3u);
  // Strips become block indexes on loading.
  EXPECT_EQ(h.GetTagKind(0, h.FindTag(0, QVTIFFTAG_STRIPOFFSETS)), Kind::Strips);
  EXPECT_EQ(h.GetTagLength(0, h.FindTag(0, QVTIFFTAG_STRIPOFFSETS)), 3u);

  // Widths 5, 6, 7 become 6, 7, 5 after moving page 0 to index 2, then 5, 7, 6 after swapping the
  // ends.
  h.MovePage(0, 2);
  EXPECT_EQ(Widths(h), (std::vector<int64_t>{6, 7, 5}));
  h.ExchangePage(0, 2);
  EXPECT_EQ(Widths(h), (std::vector<int64_t>{5, 7, 6}));
  // A self-exchange, a move to index 3 of three pages and a negative index all leave the order
  // unchanged.
  h.ExchangePage(1, 1);
  h.MovePage(0, 3);
  h.ExchangePage(-1, 0);
  EXPECT_EQ(Widths(h), (std::vector<int64_t>{5, 7, 6}));
  EXPECT_EQ(DecodedPages(Write(h)), (std::vector<std::string>{original[0], original[2], original[1]}));

  // Deleting page 1 (width 7) leaves widths 5 and 6, so index 2 no longer exists.
  EXPECT_TRUE(h.DeletePage(1));
  EXPECT_FALSE(h.DeletePage(2));
  EXPECT_EQ(DecodedPages(Write(h)), (std::vector<std::string>{original[0], original[1]}));

  // A copy from another handler survives that handler; past the end appends.
  {
    TQVTIFFHandler other;
    ASSERT_TRUE(Read(other, file));
    // Index 99 appends the copy, at index 2. The source has no page 3.
    EXPECT_EQ(h.InsertPage(99, other, 2), 2);
    EXPECT_EQ(h.InsertPage(0, other, 3), -1);
  }
  EXPECT_EQ(DecodedPages(Write(h)), (std::vector<std::string>{original[0], original[1], original[2]}));
  // A page copied within one handler, and an empty page appended.
  EXPECT_EQ(h.InsertPage(0, h, 2), 0);
  // With no source, an empty page is appended at the end, index 4.
  EXPECT_EQ(h.InsertPage(-5), 4);
  EXPECT_EQ(h.GetTagsCount(4), 0);
  EXPECT_TRUE(h.DeletePage(4));
  EXPECT_EQ(DecodedPages(Write(h)), (std::vector<std::string>{original[2], original[0], original[1], original[2]}));
  // One page alone.
  EXPECT_EQ(DecodedPages(Write(h, 1)), (std::vector<std::string>{original[0]}));
}

TEST(TiffHandlerPages, CopyTagIsDeepAndSaysWhetherItCopied) {
  TiffBuilder b;
  // An EXIF directory with two entries, a text and the rational 1/250, reached only through page
  // 0's EXIFIFD entry.
  const uint64_t exif = b.AddIFD({b.Ascii(36867, "2020:01:02 03:04:05"), b.Rational(33434, 1, 250)}, false);
  AddPage(b, 5, 1, {b.Long(QVTIFFTAG_EXIFIFD, {exif})});
  TQVTIFFHandler source;
  ASSERT_TRUE(Read(source, b.bytes));
  const int32_t exifTag = source.FindTag(0, QVTIFFTAG_EXIFIFD);
  ASSERT_EQ(source.GetTagKind(0, exifTag), Kind::Nested);

  TQVTIFFHandler target;
  ASSERT_TRUE(Read(target, ThreePages()));
  // The arguments, as used here, are source page, source tag index, target page and source
  // handler. Page 0's EXIF tag goes to target page 1.
  EXPECT_TRUE(target.CopyTag(0, exifTag, 1, source));
  // Page 0's StripOffsets goes from the source to target page 2.
  EXPECT_TRUE(target.CopyTag(0, source.FindTag(0, QVTIFFTAG_STRIPOFFSETS), 2, source));
  // A bad tag index and a target page past the end are both refused.
  EXPECT_FALSE(target.CopyTag(0, -1, 1, source));
  EXPECT_FALSE(target.CopyTag(0, exifTag, 7, source));
  // The source frees its data, and the target's copies must still write.
  source.FreeData();  // nothing is shared
  TQVTIFFHandler back;
  ASSERT_TRUE(Read(back, Write(target)));
  EXPECT_EQ(back.GetTagKind(1, back.FindTag(1, QVTIFFTAG_EXIFIFD)), Kind::Nested);
  // Page 2 now has page 0's single strip of 15 bytes under its own three byte counts.
  EXPECT_EQ(back.GetTagLength(2, back.FindTag(2, QVTIFFTAG_STRIPOFFSETS)), 3u);

  TQVTIFFHandler bigEndian;
  ASSERT_TRUE(Read(bigEndian, ThreePages(false)));
  // A big-endian source cannot give a tag to a little-endian target.
  EXPECT_FALSE(target.CopyTag(0, 0, 0, bigEndian));
}

TEST(TiffHandlerPages, ByteOrdersDoNotMix) {
  const Bytes little = ThreePages(true), big = ThreePages(false);
  TQVTIFFHandler h;
  ASSERT_TRUE(Read(h, little));
  TQVMemStream bigStream(big.data(), static_cast<int64_t>(big.size()));
  // The big-endian stream is refused whole, the message names the other byte order, and the page
  // count stays 3.
  EXPECT_FALSE(h.InsertTIFFStream(bigStream, 0));
  EXPECT_NE(h.LastError().find("big-endian"), std::string::npos) << h.LastError();
  EXPECT_EQ(h.GetPagesCount(), 3);
  TQVTIFFHandler other;
  ASSERT_TRUE(Read(other, big));
  // Copying a single page across byte orders is refused the same way.
  EXPECT_EQ(h.InsertPage(0, other, 0), -1);

  // An empty handler takes the source's byte order.
  TQVTIFFHandler empty;
  // The refused insert already read from the stream, so it is rewound first.
  bigStream.Seek(0, soBeginning);
  ASSERT_TRUE(empty.InsertTIFFStream(bigStream, 0));
  EXPECT_FALSE(empty.GetLittleEndian());
  const Bytes out = Write(empty);
  EXPECT_EQ(out[0], 'M');
  // Both builds hold the same pixels, so the decoded pages match.
  EXPECT_EQ(DecodedPages(out), DecodedPages(little));
}

TEST(TiffHandlerWrite, LayoutIsEvenAndRewritesAreIdentical) {
  TiffBuilder b;
  // Odd-sized values and strips, so padding is needed everywhere.
  AddPage(b, 5, 1, {b.Ascii(305, "odd text")});
  AddPage(b, 3, 2, {b.Ascii(305, "x")});
  TQVTIFFHandler h;
  ASSERT_TRUE(Read(h, b.bytes));
  const Bytes once = Write(h);
  TQVTIFFHandler again;
  ASSERT_TRUE(Read(again, once));
  // A second read and write gives the first output byte for byte.
  EXPECT_EQ(Write(again), once);
  // Every directory at an even offset.
  TiffBuilder view;
  view.bytes = once;
  int32_t directories = 0;
  // The chain is followed through each directory's next-offset slot, and the cap of 10 stops a
  // loop.
  for (uint64_t ifd = view.Read(4, 4); ifd != 0 && directories < 10; ifd = view.Read(view.NextSlot(ifd), 4)) {
    EXPECT_EQ(ifd % 2, 0u);
    ++directories;
  }
  EXPECT_EQ(directories, 2);
  EXPECT_EQ(DecodedPages(once), DecodedPages(b.bytes));
}

TEST(TiffHandlerPages, PagesFromImagesOfOtherFormats) {
  QVInitEngine();
  TempDir dir;
  // A 24x16 gradient, saved through the engine as JPEG and as PNG.
  TQVBitmap picture(24, 16, qv24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) picture.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 15), 90});
  TQuarvelIO writer(&picture);
  ASSERT_TRUE(writer.SaveToFile(dir.file("p.jpg")));
  ASSERT_TRUE(writer.SaveToFile(dir.file("p.png")));

  TQVTIFFHandler h;
  // The JPEG file becomes page 0.
  ASSERT_TRUE(h.InsertPageAsFile(dir.file("p.jpg"), 0)) << h.LastError();
  EXPECT_EQ(h.GetIntegerByCode(0, QVTIFFTAG_COMPRESSION), 7);  // a JPEG stays JPEG
  const Bytes png = ReadFileBytes(dir.file("p.png"));
  TQVMemStream pngStream(png.data(), static_cast<int64_t>(png.size()));
  // The PNG stream goes in at index 0 and pushes the JPEG page to 1. The PNG page is not
  // JPEG-compressed.
  ASSERT_TRUE(h.InsertPageAsStream(pngStream, 0)) << h.LastError();
  EXPECT_NE(h.GetIntegerByCode(0, QVTIFFTAG_COMPRESSION), 7);
  // Index 99 appends the picture itself, as page 2.
  ASSERT_TRUE(h.InsertPageAsImage(writer, 99));
  EXPECT_EQ(h.GetPagesCount(), 3);
  for (int32_t page = 0; page < 3; ++page) EXPECT_EQ(h.GetIntegerByCode(page, QVTIFFTAG_IMAGEWIDTH), 24);
  EXPECT_EQ(DecodedPages(Write(h)).size(), 3u);
  // A missing file is refused, with a message saying so.
  EXPECT_FALSE(h.InsertPageAsFile(dir.file("none.png"), 0));
  EXPECT_NE(h.LastError().find("does not exist"), std::string::npos);

  // The engine writes little-endian pages, which a big-endian file cannot take.
  TQVTIFFHandler big;
  ASSERT_TRUE(Read(big, ThreePages(false)));
  EXPECT_FALSE(big.InsertPageAsFile(dir.file("p.png"), 0));
  EXPECT_EQ(big.GetPagesCount(), 3);

  // A tag's bytes saved alone.
  ASSERT_TRUE(h.SetValue(1, QVTIFFTAG_SOFTWARE, std::string("editor"), QVTIFFTYPE_ASCII));
  ASSERT_TRUE(h.SaveTagToFile(1, h.FindTag(1, QVTIFFTAG_SOFTWARE), dir.file("tag.bin")));
  // The saved bytes are the value with its terminating NUL, seven bytes in all.
  EXPECT_EQ(ReadFileBytes(dir.file("tag.bin")), (Bytes{'e', 'd', 'i', 't', 'o', 'r', 0}));
}

TEST(TiffHandlerPages, VersionDecidesTheExtraPairs) {
  // 42 is the classic TIFF version; 444 is a second value the handler reads.
  for (uint16_t version : {42, 444}) {
    SCOPED_TRACE(version);
    TiffBuilder b;
    const uint64_t data = b.Append({1, 2, 3, 4, 5, 6});
    // 48320 holds the offset of six bytes, and 48321 their count.
    AddPage(b, 5, 1, {b.Long(48320, {data}), b.Long(48321, {6})});
    // The header's version field, bytes 2 and 3, is overwritten after the build.
    b.PutAt(2, b.U16({version}));
    TQVTIFFHandler h;
    ASSERT_TRUE(Read(h, b.bytes)) << h.LastError();
    EXPECT_EQ(h.GetVersion(), version);
    // Under 444 the pair becomes a strip block; under 42, 48320 stays a plain value.
    EXPECT_EQ(h.GetTagKind(0, h.FindTag(0, 48320)), version == 444 ? Kind::Strips : Kind::Inline);
    const Bytes out = Write(h);
    // Read as little-endian, the builder's default order here.
    EXPECT_EQ(out[2] | (out[3] << 8), version);
    if (version == 444) {
      TQVTIFFHandler back;
      ASSERT_TRUE(Read(back, out));
      TQVTIFFHandler little;
      ASSERT_TRUE(Read(little, ThreePages()));
      EXPECT_EQ(little.InsertPage(0, back, 0), -1);  // versions do not mix
    }
  }
}

// ---------------------------------------------------------------------------------------
// Hostile files: each is refused (or, for a page loop, read once) in well under a second,
// and a refused read leaves nothing behind.

struct Hostile {
  const char* name;
  Bytes file;
  bool accepted;
  // The page count expected after the read.
  int32_t pages;
  // This text must appear in LastError.
  const char* reason;  // part of the failure's sentence
};

std::vector<Hostile> HostileFiles() {
  std::vector<Hostile> cases;
  {
    TiffBuilder b;
    const uint64_t first = AddPage(b, 5, 1);
    const uint64_t second = AddPage(b, 6, 2);
    // The second page's next pointer leads back to the first, and the read stops at the repeat
    // with two pages.
    b.SetNext(second, first);
    cases.push_back({"two-page loop", b.bytes, true, 2, ""});
  }
  {
    TiffBuilder b;
    // The next even position, where AddIFD places the directory: a 9-byte file gives 10. The
    // EXPECT checks that prediction.
    const uint64_t exif = (b.bytes.size() + 1) & ~size_t{1};
    EXPECT_EQ(b.AddIFD({b.Long(QVTIFFTAG_EXIFIFD, {exif})}, false), exif);
    AddPage(b, 5, 1, {b.Long(QVTIFFTAG_EXIFIFD, {exif})});
    cases.push_back({"EXIF directory pointing at itself", b.bytes, false, 0, "read already"});
  }
  {
    TiffBuilder b;
    uint64_t inner = b.AddIFD({b.Short(1, {1})}, false);
    // One innermost directory wrapped four times gives five levels below the page.
    for (int depth = 0; depth < 4; ++depth) inner = b.AddIFD({b.Long(QVTIFFTAG_EXIFIFD, {inner})}, false);
    AddPage(b, 5, 1, {b.Long(QVTIFFTAG_EXIFIFD, {inner})});
    cases.push_back({"directories five deep", b.bytes, false, 0, "deeper than 4"});
  }
  {
    TiffBuilder b;
    const uint64_t page = AddPage(b, 5, 1);
    // A SubIFDs entry pointing at page 0's own directory.
    AddPage(b, 6, 2, {b.Long(QVTIFFTAG_SUBIFD, {page})});
    cases.push_back({"sub-directory that is a page", b.bytes, false, 0, "read already"});
  }
  {
    TiffBuilder b;
    const uint64_t entries = 65535;
    // 8 header bytes, plus a 2-byte count, plus 12 per entry, plus a 4-byte next offset: 786434
    // bytes for 65535 entries.
    const uint64_t size = 8 + 2 + 12 * entries + 4;
    std::vector<TiffTag> tags;
    // Each entry claims size−1 bytes at offset 1, nearly the whole file, so together they claim
    // far more than twice the file's size.
    for (uint64_t i = 0; i < entries; ++i) tags.push_back(b.Raw(static_cast<uint16_t>(i + 1), QVTIFFTYPE_BYTE, size - 1, 1));
    b.AddIFD(tags);
    EXPECT_EQ(b.bytes.size(), size);
    cases.push_back({"65535 entries of the file's size", b.bytes, false, 0, "twice the"});
  }
  {
    TiffBuilder b;
    const uint64_t region = b.Append(Bytes(64, 7));
    // A million 64-byte strips on one region claim 64 MB. The file is some 8 MB of offset and
    // count tables, so that is far beyond twice its size.
    std::vector<uint64_t> offsets(1000000, region), counts(1000000, 64);
    b.AddIFD({b.Long(256, {8}), b.Long(257, {1000000}), b.Short(258, {8}), b.Short(259, {1}), b.Short(262, {1}),
              b.Longs(273, offsets), b.Long(278, {1}), b.Longs(279, counts)});
    cases.push_back({"a million strips on one region", b.bytes, false, 0, "twice the"});
  }
  {
    TiffBuilder b;
    // Two offsets but only one count.
    b.AddIFD({b.Long(256, {4}), b.Long(257, {2}), b.Short(258, {8}), b.Short(262, {1}), b.Longs(273, {8, 12}),
              b.Long(278, {1}), b.Long(279, {4})});
    cases.push_back({"StripByteCounts shorter than StripOffsets", b.bytes, false, 0, "holds 1 byte counts for the 2"});
  }
  {
    TiffBuilder b;
    b.AddIFD({b.Long(256, {4}), b.Long(257, {2}), b.Short(258, {8}), b.Short(262, {1}), b.Longs(273, {8, 12})});
    cases.push_back({"StripOffsets without StripByteCounts", b.bytes, false, 0, "is missing"});
  }
  {
    TiffBuilder b;
    // A 40-byte text at byte 100000 of a small file.
    AddPage(b, 5, 1, {b.Raw(305, QVTIFFTYPE_ASCII, 40, 100000)});
    cases.push_back({"values past the end", b.bytes, false, 0, "ends past the"});
  }
  {
    TiffBuilder b;
    // One 4-byte strip at byte 100000.
    b.AddIFD({b.Long(256, {4}), b.Long(257, {1}), b.Short(258, {8}), b.Short(262, {1}), b.Long(273, {100000}),
              b.Long(279, {4})});
    cases.push_back({"strip past the end", b.bytes, false, 0, "strip 0 of 4 bytes at byte 100000"});
  }
  {
    // The builder's second flag makes a BigTIFF header, which the handler refuses.
    TiffBuilder b(true, true);
    AddPage(b, 5, 1);
    cases.push_back({"BigTIFF", b.bytes, false, 0, "BigTIFF"});
  }
  {
    TiffBuilder b;
    // Tag 519, given with only an offset.
    AddPage(b, 5, 1, {b.Long(519, {8})});
    cases.push_back({"JPEG tables by offset alone", b.bytes, false, 0, "tag 519"});
  }
  {
    // An old-style page without StripOffsets whose byte count runs past its stream: no
    // entry is made at the scan, so the written file reads back the same.
    TiffBuilder b;
    // A minimal JPEG: start of image, a scan marker with length 2, two data bytes, end of image.
    // The byte count of 1000 runs past its 10 bytes.
    const uint64_t stream = b.Append({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9});
    b.AddIFD({b.Long(256, {8}), b.Long(257, {8}), b.Short(259, {6}), b.Short(262, {6}), b.Long(279, {1000}),
              b.Long(513, {stream}), b.Long(514, {10})});
    cases.push_back({"old-style JPEG count past its stream", b.bytes, true, 1, ""});
  }
  {
    TiffBuilder b;
    const uint64_t stream = b.Append({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9});
    // Type 4100 is no TIFF type, yet the page is still read.
    b.AddIFD({b.Long(256, {8}), b.Long(257, {8}), b.Short(259, {6}), b.Short(262, {6}), b.Raw(279, 4100, 1, 5),
              b.Long(513, {stream}), b.Long(514, {10})});
    cases.push_back({"old-style JPEG count of no known type", b.bytes, true, 1, ""});
  }
  {
    TiffBuilder b;
    const uint64_t ifd = AddPage(b, 5, 1);
    // The directory is cut after three entries, though its count claims more.
    b.bytes.resize(ifd + 2 + 12 * 3);
    cases.push_back({"directory cut short", b.bytes, false, 0, "entries, which end past"});
  }
  return cases;
}

TEST(TiffHandlerHostile, RefusedWholeAndFast) {
  for (const Hostile& c : HostileFiles()) {
    SCOPED_TRACE(c.name);
    TQVTIFFHandler h;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Read(h, c.file);
    // Only the read itself is timed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(ok, c.accepted) << h.LastError();
    EXPECT_EQ(h.GetPagesCount(), c.pages);
    if (!c.accepted) {
      // The reason must be part of the error text.
      EXPECT_NE(h.LastError().find(c.reason), std::string::npos) << h.LastError();
    }
    // Accepted files, the page loop included, must rewrite and read back with the same pages and
    // tag counts.
    if (ok) {
      TQVTIFFHandler again;
      EXPECT_TRUE(Read(again, Write(h))) << again.LastError();
      EXPECT_EQ(again.GetPagesCount(), c.pages);
      for (int32_t page = 0; page < c.pages; ++page) EXPECT_EQ(again.GetTagsCount(page), h.GetTagsCount(page));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writes that fail.

TEST(TiffHandlerWrite, StreamThatStopsFailsTheWrite) {
  TQVTIFFHandler h;
  ASSERT_TRUE(Read(h, ThreePages()));
  const int64_t whole = static_cast<int64_t>(Write(h).size());
  // A cut every seventh byte, from 0 to just below the full size. Each one must fail with a
  // message containing "took".
  for (int64_t n = 0; n < whole; n += 7) {
    ProbeStream s;
    s.failAfter = n;
    EXPECT_FALSE(h.WriteStream(s)) << n;
    EXPECT_NE(h.LastError().find("took"), std::string::npos) << h.LastError();
  }
  ProbeStream s;
  // A stream that takes exactly the full size succeeds.
  s.failAfter = whole;
  EXPECT_TRUE(h.WriteStream(s));
}

TEST(TiffHandlerWrite, OffsetsPastFourGigabytesAreRefused) {
  TQVTIFFHandler h;
  ASSERT_TRUE(Read(h, ThreePages()));
  const int64_t whole = static_cast<int64_t>(Write(h).size());
  // Started just low enough, the file fits; a byte later its last datum would not.
  const int64_t low = (int64_t{UINT32_MAX} - whole - 16) & ~int64_t{1};
  for (const int64_t start : {low, low + 200}) {
    // TNulStream keeps no bytes, and the seek makes every offset the writer records start near 4
    // GiB.
    TNulStream counter;
    counter.Seek(start, soBeginning);
    const bool fits = start == low;
    EXPECT_EQ(h.WriteStream(counter), fits) << start;
    if (!fits) {
      EXPECT_NE(h.LastError().find("4 GiB"), std::string::npos) << h.LastError();
    }
  }
}

TEST(TiffHandlerWrite, FailedFileWriteLeavesTheOriginal) {
  TempDir dir;
  const std::string target = dir.file("doc.tif");
  // Large enough that a 20 KB file-size limit cuts the save short.
  TiffBuilder b;
  // Eight 64x64 pages of 4096 bytes each, over 32 KB, well past the 20 KB limit.
  for (int i = 0; i < 8; ++i) b.AddImage(64, 64, 1, 8, 1, Bytes(64 * 64, static_cast<uint8_t>(i)));
  WriteFileBytes(target, b.bytes);
  // Mode 0640 is set so the replacement's permission bits can be checked after the later write.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  TQVTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(target));
  // Moving a page makes the write differ from the file.
  h.MovePage(0, 7);
  {
    // The limit holds only inside this block.
    ScopedFileSizeLimit limit(20000);
    EXPECT_FALSE(h.WriteFile(target));
  }
  EXPECT_FALSE(h.LastError().empty());
  // The original bytes survive the cut-short save.
  EXPECT_EQ(ReadFileBytes(target), b.bytes);
  EXPECT_EQ(dir.entries().size(), 1u);  // no new file left beside it

  // With the limit gone, the same write succeeds over the file.
  ASSERT_TRUE(h.WriteFile(target)) << h.LastError();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file keeps mode 0640 after being replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.entries().size(), 1u);
  TQVTIFFHandler back;
  ASSERT_TRUE(back.ReadFile(target));
  EXPECT_EQ(back.GetIntegerByCode(7, QVTIFFTAG_IMAGEWIDTH), 64);
  // A failed read leaves the handler with no pages.
  EXPECT_FALSE(back.ReadFile(dir.file("missing.tif")));
  EXPECT_EQ(back.GetPagesCount(), 0);
}

// ---------------------------------------------------------------------------------------
// Strips left in the file that was read.

void SetModified(const std::string& file, int64_t secondsLater) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The access time is kept, and the modification time moves forward by secondsLater, nanoseconds
  // included.
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + secondsLater, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(TiffHandlerWrite, SourceChangedSinceTheReadFailsTheWriteAndKeepsTheTarget) {
  TempDir dir;
  const Bytes original = ThreePages(), kept = {'k', 'e', 'p', 't'};
  const std::string source = dir.file("doc.tif"), target = dir.file("target.tif");
  const std::string size = std::to_string(original.size());
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string says;
  };
  // Three changes: 4 bytes appended, a cut to 100 bytes, and an overwrite past the header with the
  // modification time moved 7 seconds.
  const std::vector<Change> changes = {
      {"grown", [&] { std::ofstream(source, std::ios::binary | std::ios::app) << "more"; },
       "held " + size + " bytes and now holds " + std::to_string(original.size() + 4)},
      {"cut", [&] { ASSERT_EQ(::truncate(source.c_str(), 100), 0); }, "held " + size + " bytes and now holds 100"},
      {"rewritten in place",
       [&] {
         const int fd = ::open(source.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // The overwrite keeps the file's size, so only the time shows the change.
         const Bytes other(original.size() - 8, 0x5A);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 8), static_cast<ssize_t>(other.size()));
         ::close(fd);
         SetModified(source, 7);
       },
       "modification time moved"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(source, original);
    WriteFileBytes(target, kept);
    TQVTIFFHandler h;
    ASSERT_TRUE(h.ReadFile(source)) << h.LastError();
    // Deleting page 0 still leaves pages whose strips come from the source.
    ASSERT_TRUE(h.DeletePage(0));
    c.apply();
    const Bytes changed = ReadFileBytes(source);
    // A write to another file is refused, and that file keeps its contents.
    EXPECT_FALSE(h.WriteFile(target));
    EXPECT_NE(h.LastError().find("changed since it was read"), std::string::npos) << h.LastError();
    EXPECT_NE(h.LastError().find(c.says), std::string::npos) << h.LastError();
    EXPECT_EQ(ReadFileBytes(target), kept);
    // A write over the source is refused too, and the changed bytes stay.
    EXPECT_FALSE(h.WriteFile(source));
    EXPECT_EQ(ReadFileBytes(source), changed);
    TQVMemoryStream memory;
    // A write to memory fails as well, since every write copies strips from the source.
    EXPECT_FALSE(h.WriteStream(memory));
    EXPECT_EQ(dir.entries().size(), 2u);  // nothing left beside them
  }

  // A file rewritten while it is read is refused by the read itself; a stream opened for
  // writing on the file the strips come from is refused before it is touched.
  WriteFileBytes(source, original);
  TQVTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(source)) << h.LastError();
  {
    // Opens the source for reading and writing; the write to it is refused before any byte reaches
    // it.
    TQVWideFileStream same(source, fmOpenReadWrite);
    EXPECT_FALSE(h.WriteStream(same));
    EXPECT_NE(h.LastError().find("still read from"), std::string::npos) << h.LastError();
  }
  EXPECT_EQ(ReadFileBytes(source), original);
  ASSERT_TRUE(h.WriteFile(source)) << h.LastError();  // the new file replaces it by rename
  EXPECT_EQ(DecodedPages(ReadFileBytes(source)), DecodedPages(original));
}

// Strips out of order, apart, empty and shared in the file: only runs that lie together in
// the file may go out as one copy.
TEST(TiffHandlerWrite, StripsInAnyOrderInTheFileWriteTheBytesOfAMemoryRead) {
  TempDir dir;
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    TiffBuilder b(little);
    std::vector<Bytes> rows;
    // Five rows, with values 1, 41, 81, 121 and 161.
    for (uint8_t r = 0; r < 5; ++r) rows.push_back(Bytes(5, static_cast<uint8_t>(40 * r + 1)));
    // Rows 2 and 0 are appended next to each other, then 3 bytes of 0xEE, then rows 3 and 1.
    const uint64_t row2 = b.Append(rows[2], false), row0 = b.Append(rows[0], false);
    b.Append(Bytes(3, 0xEE), false);
    const uint64_t row3 = b.Append(rows[3], false), row1 = b.Append(rows[1], false);
    // Rows 2 and 0 lie together, row 3 sits after a gap, row 4 shares row 1's bytes and an
    // empty strip past the image follows.
    b.AddIFD({b.Long(256, {5}), b.Long(257, {5}), b.Short(258, {8}), b.Short(259, {1}), b.Short(262, {1}),
              b.Long(273, {row0, row1, row2, row3, row1, row3}), b.Long(278, {1}), b.Long(279, {5, 5, 5, 5, 5, 0})});
    // A second page, of width 4.
    AddPage(b, 4, 90);
    const std::string file = dir.file(little ? "le.tif" : "be.tif"), out = dir.file("out.tif");
    WriteFileBytes(file, b.bytes);
    TQVTIFFHandler memory, fromFile;
    ASSERT_TRUE(Read(memory, b.bytes)) << memory.LastError();
    ASSERT_TRUE(fromFile.ReadFile(file)) << fromFile.LastError();
    // The hand-laid page moves to index 1 in both handlers.
    for (TQVTIFFHandler* h : {&memory, &fromFile}) h->MovePage(0, 1);
    const Bytes expected = Write(memory);
    EXPECT_EQ(Write(fromFile), expected);
    ASSERT_TRUE(fromFile.WriteFile(out)) << fromFile.LastError();
    EXPECT_EQ(ReadFileBytes(out), expected);
    TQVTIFFHandler back;
    ASSERT_TRUE(Read(back, expected));
    const std::vector<std::string> pages = DecodedPages(expected);
    ASSERT_EQ(pages.size(), 2u);
    // Rows 0 to 3, then row 1's bytes again. The empty sixth strip adds nothing.
    EXPECT_EQ(pages[1], "5:1,1,1,1,1,41,41,41,41,41,81,81,81,81,81,121,121,121,121,121,41,41,41,41,41,");
  }
}

TEST(TiffHandlerWrite, FilesPastTheDescriptorCapAreHeldInMemory) {
  TempDir dir;
  const Bytes original = ThreePages();
  TQVTIFFHandler inMemory;
  ASSERT_TRUE(Read(inMemory, original));
  const Bytes expected = Write(inMemory);
  // MaxOpen is the number of files the handlers keep open at once, and three more handlers read
  // files past it.
  const int32_t cap = TQVTIFFSourceFile::MaxOpen(), extra = 3;
  std::vector<std::unique_ptr<TQVTIFFHandler>> handlers;
  for (int32_t i = 0; i < cap + extra; ++i) {
    const std::string name = dir.file(std::to_string(i) + ".tif");
    WriteFileBytes(name, original);
    // The constructor that takes a name reads the file.
    handlers.push_back(std::make_unique<TQVTIFFHandler>(name));
    ASSERT_EQ(handlers.back()->GetPagesCount(), 3) << i << ": " << handlers.back()->LastError();
  }
  // Cut every file: the handlers that kept their strips in it refuse to write, the others
  // write what they read.
  for (int32_t i = 0; i < cap + extra; ++i) ASSERT_EQ(::truncate(dir.file(std::to_string(i) + ".tif").c_str(), 8), 0);
  int32_t refused = 0;
  for (const auto& h : handlers) {
    TQVMemoryStream out;
    if (h->WriteStream(out)) {
      EXPECT_EQ(Bytes(out.Memory(), out.Memory() + out.Size()), expected);
    } else {
      ++refused;
    }
  }
  // Exactly cap handlers kept their files open and refuse. The three past the cap hold their bytes
  // in memory and write the expected file.
  EXPECT_EQ(refused, cap);
  // Freed handlers give their descriptors back.
  handlers.clear();
  const std::string again = dir.file("again.tif");
  WriteFileBytes(again, original);
  TQVTIFFHandler h(again);
  ASSERT_EQ(h.GetPagesCount(), 3);
  ASSERT_EQ(::truncate(again.c_str(), 8), 0);
  TQVMemoryStream out;
  // The write fails, so this handler's strips were left in the file.
  EXPECT_FALSE(h.WriteStream(out));
}

}  // namespace
}  // namespace quarvel::test
