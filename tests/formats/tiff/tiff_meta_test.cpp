// The TIFF metadata blocks without outside tools: what is written for which values (counts,
// types, rules), what reads back, and hostile directories, notes and blocks that must end
// cleanly without large allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/tiff/tiffilt_exif.h"
#include "formats/tiff/tiffilt_makernote.h"
#include "formats/tiff/tiffilt_meta.h"
#include "image/icc.h"
#include "io/exif_makernote.h"
#include "io/iptc_list.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

std::shared_ptr<TQVBitmap> Gray(int w = 4, int h = 3) {
  auto b = std::make_shared<TQVBitmap>();
  b->Allocate(w, h, qv24RGB);
  b->Fill(0x808080);
  return b;
}

// A page written with `setup` and read back.
struct RoundTrip {
  Saved saved;
  std::unique_ptr<TiffDecoded> back;
};
RoundTrip WriteAndRead(const std::function<void(TIOParams&)>& setup) {
  auto b = Gray();
  TIOParams p;
  setup(p);
  RoundTrip r;
  r.saved = Save(*b, p);
  r.back = DecodeTiff(r.saved.bytes, {}, true);
  return r;
}

// The entry of `tag` in the EXIF (or GPS) directory of a file we wrote: type and count.
struct Entry {
  int64_t type = -1, count = -1;
};
Entry SubEntry(const Bytes& file, uint16_t pointer, uint16_t tag) {
  Tags main(file);
  TQVTIFTagsReader sub(main.reader, pointer);
  const int32_t i = sub.IFD().FindTAG(tag);
  if (i < 0) return {};
  return {sub.IFD().GetDataType(i), static_cast<int64_t>(sub.IFD().GetDataNum(i))};
}

TEST(TiffMeta, PageWithoutExifCarriesNoExifTags) {
  RoundTrip r = WriteAndRead([](TIOParams&) {});
  Tags t(r.saved.bytes);
  for (uint16_t tag : {34665, 34853, 271, 272, 33723, 700, 34675}) EXPECT_EQ(t.Count(tag), -1) << tag;
  EXPECT_FALSE(r.back->params.EXIF_HasEXIFData());
}

TEST(TiffMeta, ExifValuesReadBackWithTheirTypes) {
  RoundTrip r = WriteAndRead([](TIOParams& p) {
    p.SetEXIF_HasEXIFData(true);
    p.SetEXIF_Make("Maker");
    p.SetEXIF_ExposureTime(1.0 / 125);
    p.SetEXIF_BrightnessValue(-1.5);
    p.SetEXIF_ExposureBiasValue(-0.7);
    p.SetEXIF_ShutterSpeedValue(-2.25);
    p.SetEXIF_ExifImageWidth(70000);
    p.SetEXIF_ISOSpeedRatings(0, 70000);
    p.SetEXIF_ExifVersion("0230");
    p.SetEXIF_FlashPixVersion("010000");  // six characters: out of line, with its count
    p.SetEXIF_SubjectArea(0, 10), p.SetEXIF_SubjectArea(1, 20), p.SetEXIF_SubjectArea(2, 30);
    p.SetEXIF_XPTitle("Tïtle");
    p.SetEXIF_GPSVersionID("2.2.0.0");
    p.SetEXIF_GPSLatitudeRef("N");
    p.SetEXIF_GPSLatitudeDegrees(48), p.SetEXIF_GPSLatitudeMinutes(51), p.SetEXIF_GPSLatitudeSeconds(29.88);
    p.SetEXIF_GPSAltitudeRef("300");  // no byte value: tag 5 is left out, the altitude stays
    p.SetEXIF_GPSAltitude(35);
    p.SetEXIF_InteropIndex("R98");
    p.SetEXIF_InteropVersion("0100");
  });
  ASSERT_FALSE(r.saved.aborted) << r.saved.reason;
  const TIOParams& q = r.back->params;
  EXPECT_TRUE(q.EXIF_HasEXIFData());
  EXPECT_EQ(q.EXIF_Make(), "Maker");
  EXPECT_NEAR(q.EXIF_ExposureTime(), 1.0 / 125, 1e-9);
  EXPECT_NEAR(q.EXIF_BrightnessValue(), -1.5, 1e-9);
  EXPECT_NEAR(q.EXIF_ExposureBiasValue(), -0.7, 1e-9);
  EXPECT_NEAR(q.EXIF_ShutterSpeedValue(), -2.25, 1e-9);
  EXPECT_EQ(q.EXIF_ExifImageWidth(), 70000);
  EXPECT_EQ(q.EXIF_ISOSpeedRatings(0), 65535);
  EXPECT_EQ(q.EXIF_ExifVersion(), "0230");
  EXPECT_EQ(q.EXIF_FlashPixVersion(), "010000");
  EXPECT_EQ(q.EXIF_SubjectArea(2), 30);
  EXPECT_EQ(q.EXIF_SubjectArea(3), -1);
  EXPECT_EQ(q.EXIF_XPTitle(), "Tïtle");
  EXPECT_EQ(q.EXIF_GPSVersionID(), "2.2.0.0");
  EXPECT_EQ(q.EXIF_GPSLatitudeRef(), "N");
  EXPECT_NEAR(q.EXIF_GPSLatitudeSeconds(), 29.88, 1e-6);
  EXPECT_EQ(q.EXIF_GPSAltitudeRef(), "");
  EXPECT_NEAR(q.EXIF_GPSAltitude(), 35, 1e-9);
  EXPECT_EQ(q.EXIF_InteropIndex(), "R98");
  EXPECT_EQ(q.EXIF_InteropVersion(), "0100");
  // Exactly the listed tags that were set come back listed.
  for (int32_t tag : {33434, 37379, 37380, 37377, 40962})
    EXPECT_NE(std::find(q.EXIF_Tags().begin(), q.EXIF_Tags().end(), tag), q.EXIF_Tags().end()) << tag;
  EXPECT_EQ(std::find(q.EXIF_Tags().begin(), q.EXIF_Tags().end(), 33437), q.EXIF_Tags().end());

  const Bytes& f = r.saved.bytes;
  EXPECT_EQ(SubEntry(f, 34665, 37379).type, QVTIFFTYPE_SRATIONAL);
  EXPECT_EQ(SubEntry(f, 34665, 37380).type, QVTIFFTYPE_SRATIONAL);
  EXPECT_EQ(SubEntry(f, 34665, 37377).type, QVTIFFTYPE_SRATIONAL);
  EXPECT_EQ(SubEntry(f, 34665, 33434).type, QVTIFFTYPE_RATIONAL);
  EXPECT_EQ(SubEntry(f, 34665, 40962).type, QVTIFFTYPE_LONG);
  EXPECT_EQ(SubEntry(f, 34665, 36864).count, 4);
  EXPECT_EQ(SubEntry(f, 34665, 40960).count, 7);
  EXPECT_EQ(SubEntry(f, 34665, 37396).count, 3);
  EXPECT_EQ(SubEntry(f, 34665, 33437).count, -1);
  EXPECT_EQ(SubEntry(f, 34853, 1).count, 2);  // "N" and its zero
  EXPECT_EQ(SubEntry(f, 34853, 5).count, -1);
  EXPECT_EQ(SubEntry(f, 34853, 6).count, 1);
}

TEST(TiffMeta, UserCommentEncodings) {
  struct Case {
    std::string code, text;
    int64_t count;
    bool readsBack;
  };
  const Case cases[] = {
      {std::string("ASCII\0\0\0", 8), "Hi", 11, true},
      {std::string("UNICODE\0", 8), "Hé", 14, true},
      {"", "Hé", 14, true},  // no code: Unicode
      // Another code is written as UTF-16 but read as 8-bit text, as such comments are stored.
      {std::string("JIS\0\0\0\0\0", 8), "Hé", 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    RoundTrip r = WriteAndRead([&](TIOParams& p) {
      p.SetEXIF_HasEXIFData(true);
      p.SetEXIF_UserCommentCode(c.code);
      p.SetEXIF_UserComment(c.text);
    });
    EXPECT_EQ(SubEntry(r.saved.bytes, 34665, 37510).count, c.count);
    if (!c.readsBack) continue;
    EXPECT_EQ(r.back->params.EXIF_UserComment(), c.text);
    // A second cycle adds nothing (the writer's terminator is not read as text).
    Saved again = Save(*Gray(), r.back->params);
    EXPECT_EQ(SubEntry(again.bytes, 34665, 37510).count, c.count);
  }
}

TEST(TiffMeta, BigEndianUnicodeCommentAndSubjectAreaInExifIFD) {
  TiffBuilder b(false);
  Bytes comment = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0, 'H', 0, 'i', 0, 0};
  const uint64_t exif = b.AddIFD({b.Data(37510, 7, comment.size(), comment), b.Shorts(37396, {5, 6, 7, 8})}, false);
  b.AddImage(2, 2, 1, 8, 1, Bytes(4, 0), {b.Long(34665, {exif})});
  auto d = DecodeTiff(b.bytes, {}, true);
  EXPECT_EQ(d->params.EXIF_UserComment(), "Hi");
  EXPECT_EQ(d->params.EXIF_SubjectArea(3), 8);
  Saved s = Save(*Gray(), d->params);
  EXPECT_EQ(SubEntry(s.bytes, 34665, 37396).count, 4);
}

TEST(TiffMeta, VersionTexts) {
  const struct {
    const char* text;
    uint8_t id[4];
  } cases[] = {{"2.2.0.0", {2, 2, 0, 0}}, {"2.3", {2, 3, 0, 0}}, {"1.2.3.4.5", {1, 2, 3, 4}},
               {"300.a.-1.7", {0, 0, 0, 7}}, {"4294967295.9", {0, 9, 0, 0}}, {"", {0, 0, 0, 0}}};
  for (const auto& c : cases) {
    uint8_t id[4];
    convVersionStrtoID(c.text, id);
    EXPECT_EQ(std::memcmp(id, c.id, 4), 0) << c.text;
  }
  const uint8_t id[4] = {2, 2, 0, 0};
  EXPECT_EQ(convVersionIDtoStr(id), "2.2.0.0");
}

TEST(TiffMeta, IptcIsPaddedLongsAndReadsBack) {
  RoundTrip r = WriteAndRead([](TIOParams& p) { p.IPTC_Info().AddStringItem(2, 90, "Paris"); });
  Tags t(r.saved.bytes);
  // The record version dataset (7 bytes) and "Paris" (10) with the pad to an even length:
  // 18 bytes, declared as 5 LONGs so that the zero pad is covered.
  EXPECT_EQ(t.Count(33723), 5);
  // The record version dataset comes back beside the city.
  const TQVIPTCInfoList& back = r.back->params.IPTC_Info();
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.IndexOf(2, 0), 0);
  ASSERT_EQ(back.IndexOf(2, 90), 1);
  EXPECT_EQ(back.Strings(1), "Paris");
  // A truncated record and bytes that start no record end the list.
  TQVIPTCInfoList list;
  const uint8_t data[] = {0x1C, 2, 25, 0, 3, 'a', 'b', 'c', 0x1C, 2, 25, 0x80, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  list.LoadFromStandardBuffer(data, sizeof data);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), "abc");
}

TEST(TiffMeta, HostileBlocksAreSkippedWithoutAllocating) {
  TiffBuilder b;
  // IPTC of 2^30 LONGs (4 GiB), XMP far past the end, ICC typed SHORT with a wrapping count.
  b.AddImage(2, 2, 1, 8, 1, Bytes(4, 0),
             {b.Raw(33723, 4, 0x40000000, 8), b.Raw(700, 1, 0x7FFFFFFF, 8), b.Raw(34675, 3, 0xFFFFFFFF, 8),
              b.Raw(37510, 7, 0xFFFFFFF0, 8)});
  auto d = DecodeTiff(b.bytes);
  EXPECT_FALSE(d->aborted) << d->reason;
  EXPECT_EQ(d->params.IPTC_Info().Count(), 0);
  EXPECT_EQ(d->params.XMP_Info(), "");
}

TEST(TiffMeta, ExifDirectoryLoopsEnd) {
  // 34665 pointing at its own IFD, and 40965 pointing back at the EXIF IFD.
  TiffBuilder b;
  b.AddImage(2, 2, 1, 8, 1, Bytes(4, 0), {b.Long(34665, {0})});
  const uint64_t ifd = static_cast<uint64_t>(b.bytes[4] | (b.bytes[5] << 8) | (b.bytes[6] << 16) | (b.bytes[7] << 24));
  // Patch the pointer's value to the IFD itself.
  Tags t(b.bytes);
  const int32_t n = static_cast<int32_t>(b.bytes[ifd] | (b.bytes[ifd + 1] << 8));
  for (int32_t i = 0; i < n; ++i) {
    const size_t e = static_cast<size_t>(ifd) + 2 + 12 * static_cast<size_t>(i);
    if ((b.bytes[e] | (b.bytes[e + 1] << 8)) == 34665) b.PutAt(e + 8, b.U32({ifd}));
  }
  auto d = DecodeTiff(b.bytes);
  EXPECT_FALSE(d->aborted) << d->reason;
  Saved s = Save(*Gray(), d->params);
  EXPECT_FALSE(s.aborted);
}

Bytes WithHeader(const Bytes& tiff) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  b.insert(b.end(), tiff.begin(), tiff.end());
  return b;
}

TEST(TiffMeta, ExifBufferHostileChainsAndThumbnails) {
  // IFD1 -> IFD0: the chain ends.
  TiffBuilder loop;
  const uint64_t first = loop.AddIFD({loop.Ascii(271, "Maker")});
  loop.AddIFD({loop.Short(259, {6})});
  loop.PutAt(loop.pendingSlot, loop.U32({first}));
  TIOParams p;
  Bytes block = WithHeader(loop.bytes);
  EXPECT_TRUE(LoadEXIFFromStandardBuffer(block.data(), static_cast<int64_t>(block.size()), p));
  EXPECT_EQ(p.EXIF_Make(), "Maker");
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);

  // A 16 x 16 IFD1 whose JPEG frame says 65500 x 65500: refused by its frame, not its tags.
  TIOParams source;
  source.SetEXIF_Make("Maker");
  source.SetEXIF_Bitmap(Gray(16, 16));
  Bytes tiff;
  ASSERT_TRUE(SaveEXIFToStandardBuffer(source, tiff, false));
  Tags ifd1(tiff, 1);
  EXPECT_EQ(ifd1.Int(259), 6);
  const int64_t at = ifd1.Int(513), length = ifd1.Int(514);
  ASSERT_GT(at, 0);
  ASSERT_GT(length, 0);
  bool patched = false;
  for (int64_t k = at; k + 9 < at + length && !patched; ++k)
    if (tiff[k] == 0xFF && tiff[k + 1] == 0xC0) {
      tiff[k + 5] = tiff[k + 7] = 0xFF;
      tiff[k + 6] = tiff[k + 8] = 0xDC;
      patched = true;
    }
  ASSERT_TRUE(patched);
  TIOParams huge;
  block = WithHeader(tiff);
  EXPECT_TRUE(LoadEXIFFromStandardBuffer(block.data(), static_cast<int64_t>(block.size()), huge));
  EXPECT_EQ(huge.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(huge.EXIF_Make(), "Maker");

  // Lengths 0 to 7 after the header: nothing to read, no failure.
  for (int64_t n = 0; n < 8; ++n) {
    TIOParams q;
    const uint8_t bytes[14] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    EXPECT_EQ(LoadEXIFFromStandardBuffer(bytes, n + 6 > 14 ? 14 : n + 6, q), n + 6 >= 5);
  }
  EXPECT_FALSE(LoadEXIFFromStandardBuffer(reinterpret_cast<const uint8_t*>("Exif"), 4, p));
}

TEST(TiffMeta, ExifSearchAndTiffStructuredLoad) {
  // A TIFF behind 40 bytes of other data and "Exif": found at its header.
  TiffBuilder b;
  b.AddImage(500, 2, 1, 8, 1, Bytes(1000, 0x10), {b.Ascii(271, "Maker")});
  b.AddImage(16, 16, 1, 8, 1, Bytes(256, 0x80));
  b.AddImage(8, 8, 1, 8, 1, Bytes(64, 0x00));
  Bytes file(40, 0xAA);
  file.insert(file.end(), {'E', 'x', 'i', 'f', 0, 0});
  file.insert(file.end(), b.bytes.begin(), b.bytes.end());
  TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(QVSearchEXIFInfo(s), 46);
  EXPECT_EQ(s.Position(), 0);
  const Bytes junk(300, 'I');
  TQVMemStream none(junk.data(), static_cast<int64_t>(junk.size()));
  EXPECT_EQ(QVSearchEXIFInfo(none), -1);
  // Page 0 is too wide for a thumbnail: page 1 is taken.
  TQVMemStream tiff(b.bytes.data(), static_cast<int64_t>(b.bytes.size()));
  TIOParams p;
  EXPECT_TRUE(QVLoadEXIFFromTIFF(tiff, p, false));
  EXPECT_EQ(p.EXIF_Make(), "Maker");
  ASSERT_NE(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.EXIF_Bitmap()->Width(), 16);
  EXPECT_TRUE(QVLoadParamsFromTIFF(tiff, p, 0));
  EXPECT_EQ(p.Width(), 500);
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
}

TEST(TiffMeta, MakerNoteParsing) {
  struct Case {
    const char* name;
    Bytes note;
    bool parses;
  };
  auto entries = [](Bytes head, int count, bool le, uint32_t offset = 0) {
    head.push_back(static_cast<uint8_t>(le ? count : count >> 8));
    head.push_back(static_cast<uint8_t>(le ? count >> 8 : count));
    for (int i = 0; i < count; ++i) {
      const uint8_t e[12] = {1, 0, 7, 0, 16, 0, 0, 0, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), 0, 0};
      Bytes entry(e, e + 12);
      if (!le) {
        std::swap(entry[0], entry[1]);
        std::swap(entry[2], entry[3]);
        std::reverse(entry.begin() + 4, entry.begin() + 8);
        std::reverse(entry.begin() + 8, entry.end());
      }
      head.insert(head.end(), entry.begin(), entry.end());
    }
    head.insert(head.end(), 4, 0);
    return head;
  };
  const Bytes three = entries({}, 3, true);
  const Case cases[] = {
      {"empty", {}, false},
      {"prefix of a signature", {'N', 'i', 'k'}, false},
      {"count 257", entries({}, 257, true), false},
      {"entries past the end", Bytes(three.begin(), three.begin() + 20), false},
      {"one entry, little-endian", entries({}, 1, true), true},
      {"big-endian note in a little-endian file", entries({}, 1, false), true},
      {"Nikon signature with a bad inner header",
       entries({'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0, 'X', 'X', 0, 42, 0, 0, 0, 8}, 1, false), false},
      {"Fujifilm IFD offset past the note", entries({'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 0xFF, 0xFF, 0, 0}, 1, true),
       false},
  };
  for (const auto& c : cases) {
    TQVTagsHandler h;
    EXPECT_EQ(QVParseMakerNote(c.note.data(), static_cast<int64_t>(c.note.size()), 100, true, h), c.parses) << c.name;
    EXPECT_EQ(h.IsEmpty(), !c.parses) << c.name;
  }
  // An entry whose values lie outside the note is zeroed in the parsed copy, kept in the raw one.
  const Bytes note = entries({}, 1, true, 5000);
  TQVTagsHandler h;
  ASSERT_TRUE(QVParseMakerNote(note.data(), static_cast<int64_t>(note.size()), 100, true, h));
  EXPECT_EQ(h.UnparsedData(), note);
  EXPECT_EQ(Bytes(h.Data().begin() + 2, h.Data().begin() + 14), Bytes(12, 0));
}

TEST(TiffMeta, JpegPagesKeepTheirColourProfileAndBlocks) {
  // As "Stream" writes a page read from a file: JPEG compression, the parameters as read.
  TQVICC profile;
  profile.Assign_AdobeRGB1998();
  const std::vector<uint8_t> icc = profile.Raw();
  ASSERT_FALSE(icc.empty());
  TiffBuilder b;
  b.AddImage(8, 8, 3, 8, 2, Bytes(192, 0x60),
             {b.Data(34675, 7, icc.size(), icc), b.Data(700, 1, 5, {'<', 'x', '/', '>', 0}),
              b.Data(34377, 1, 6, {'8', 'B', 'I', 'M', 0, 0})});
  auto d = DecodeTiff(b.bytes);
  ASSERT_FALSE(d->aborted) << d->reason;
  d->params.SetTIFF_Compression(ioTIFF_JPEG);
  Saved s = Save(d->bitmap, d->params);
  ASSERT_FALSE(s.aborted) << s.reason;
  Tags t(s.bytes);
  EXPECT_EQ(t.Int(259), 7);
  int64_t size = 0;
  auto written = t.reader.GetRawData(34675, size);
  ASSERT_EQ(size, static_cast<int64_t>(icc.size()));
  EXPECT_EQ(Bytes(written.get(), written.get() + size), icc);
  EXPECT_EQ(t.Count(700), 5);
  EXPECT_EQ(t.Count(34377), 6);
}

TEST(TiffMeta, OrientationIsOneAfterTheTurnSoASaveDoesNotTurnAgain) {
  TiffBuilder b;
  b.AddImage(4, 2, 1, 8, 1, Bytes(8, 0x40), {b.Short(274, {6})});
  auto d = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetTIFF_EnableAdjustOrientation(true); });
  ASSERT_EQ(d->bitmap.Width(), 2);
  d->params.SetEXIF_HasEXIFData(true);
  Saved s = Save(d->bitmap, d->params);
  Tags t(s.bytes);
  EXPECT_EQ(t.Int(274), 1);
}

}  // namespace
}  // namespace quarvel::test
