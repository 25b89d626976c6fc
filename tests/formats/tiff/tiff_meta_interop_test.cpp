// Proof by exiftool for the metadata blocks: values set by exiftool on little- and big-endian
// TIFFs (and on a JPEG's EXIF block) read by us and written back read the same in exiftool;
// validation shows only the warnings the format's choices bring; maker notes keep their
// values where they move; IPTC, XMP and ICC keep their bytes; the EXIF thumbnail decodes
// with djpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/tiff/tiffilt_exif.h"
#include "io/iptc_list.h"
#include "io/streams.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

// Compares exiftool's JSON of two files on the tags the first one has among `names`
// (numbers within 1e-6); prints the differences, nothing when they agree.
constexpr const char* kCompare = R"PY(
import json, sys
a = json.load(open(sys.argv[1]))[0]
b = json.load(open(sys.argv[2]))[0]
names = sys.argv[3].split(',')
def strip(d):
    return {k.split(':')[-1]: v for k, v in d.items()}
a, b = strip(a), strip(b)
for n in names:
    if n not in a:
        print('input lacks', n)
        continue
    x, y = a[n], b.get(n)
    if isinstance(x, (int, float)) and isinstance(y, (int, float)):
        if abs(x - y) > 1e-6 * max(1, abs(x)):
            print(n, x, y)
    elif x != y:
        print(n, repr(x), repr(y))
)PY";

constexpr const char* kSetTags =
    "exiftool -q -overwrite_original -ExposureTime=1/125 -FNumber=2.8 -ISO=400 -ExposureCompensation=-0.7 "
    "-BrightnessValue=-1.5 '-DateTimeOriginal=2024:05:06 07:08:09' '-LensModel=Lens 50mm' '-Artist=Ann Artist' "
    "-XPTitle=Tïtle '-UserComment=Héllo wörld' -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 "
    "-GPSLongitudeRef=W -GPSAltitude=35.5 -GPSAltitudeRef=1 '-GPSDateStamp=2024:05:06' -Make=Maker -Model=M1 "
    "-IPTC:Keywords=alpha -IPTC:City=Paris '-XMP:Title=xmp title' ";
constexpr const char* kCheckedTags =
    "ExposureTime,FNumber,ISO,ExposureCompensation,BrightnessValue,DateTimeOriginal,LensModel,Artist,XPTitle,"
    "UserComment,GPSLatitude,GPSLatitudeRef,GPSLongitude,GPSLongitudeRef,GPSAltitude,GPSAltitudeRef,"
    "GPSVersionID,GPSDateStamp,Make,Model,Keywords,City,Title,ExifVersion";

bool HaveTools() { return HaveProgram("exiftool") && HaveProgram("/usr/bin/convert") && HaveProgram("/usr/bin/python3"); }

// Reads page 0 of `in` and writes it as a new file `out` (uncompressed).
void Rewrite(const std::string& in, const std::string& out) {
  auto d = DecodeTiff(ReadFileBytes(in));
  ASSERT_FALSE(d->aborted) << d->reason;
  d->params.SetTIFF_Compression(ioTIFF_UNCOMPRESSED);
  Saved s = Save(d->bitmap, d->params);
  ASSERT_FALSE(s.aborted) << s.reason;
  WriteFileBytes(out, s.bytes);
}

std::string Differences(const TempDir& dir, const std::string& a, const std::string& b, const std::string& names) {
  const std::string cd = "cd " + dir.path() + " && ";
  RunCommand(cd + "exiftool -j -n -a -G1 " + a + " > a.json");
  RunCommand(cd + "exiftool -j -n -a -G1 " + b + " > b.json");
  WriteFileBytes(dir.file("cmp.py"), Bytes(kCompare, kCompare + std::strlen(kCompare)));
  return CaptureOutput(cd + "/usr/bin/python3 cmp.py a.json b.json " + names);
}

// The warnings of `exiftool -validate` other than the accepted ones (versions stored as
// ASCII, tags the format does not require of us).
std::string UnacceptedWarnings(const TempDir& dir, const std::string& file) {
  return CaptureOutput("cd " + dir.path() + " && exiftool -validate -warning -a -s " + file +
                       " | grep -v 'Non-standard format (string)' | grep -v 'Missing required' | grep -v 'Validate'");
}

TEST(TiffMetaInterop, ExiftoolValuesSurviveOurReadAndWriteInBothByteOrders) {
  if (!HaveTools()) GTEST_SKIP() << "exiftool, convert or python3 missing";
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  for (const std::string order : {"LSB", "MSB"}) {
    SCOPED_TRACE(order);
    ASSERT_EQ(RunCommand(cd + "/usr/bin/convert -size 16x12 gradient:red-blue -depth 8 -endian " + order + " in.tif"), 0);
    ASSERT_EQ(RunCommand(cd + kSetTags + "in.tif"), 0);
    Rewrite(dir.file("in.tif"), dir.file("out.tif"));
    EXPECT_EQ(Differences(dir, "in.tif", "out.tif", kCheckedTags), "");
    EXPECT_EQ(UnacceptedWarnings(dir, "out.tif"), "");
    // Signed values are SRATIONAL, so readers that go by the type see them negative.
    EXPECT_EQ(CaptureOutput(cd + "exiftool -v2 out.tif | grep -A1 BrightnessValue | grep -c 'rational64s'"), "1\n");
  }
}

TEST(TiffMetaInterop, JpegExifBlockReadAndRebuiltKeepsExiftoolValues) {
  if (!HaveTools()) GTEST_SKIP() << "exiftool, convert or python3 missing";
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  ASSERT_EQ(RunCommand(cd + "/usr/bin/convert -size 16x12 gradient:red-blue in.jpg"), 0);
  ASSERT_EQ(RunCommand(cd + kSetTags + "in.jpg"), 0);
  // exiftool's own EXIF block of a JPEG is big-endian.
  ASSERT_EQ(RunCommand(cd + "exiftool -b -EXIF in.jpg > in.exif"), 0);
  Bytes block = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes tiff = ReadFileBytes(dir.file("in.exif"));
  ASSERT_GT(tiff.size(), 8u);
  EXPECT_EQ(tiff[0], 'M');
  block.insert(block.end(), tiff.begin(), tiff.end());
  TIOParams params;
  ASSERT_TRUE(LoadEXIFFromStandardBuffer(block.data(), static_cast<int64_t>(block.size()), params));
  EXPECT_TRUE(params.EXIF_HasEXIFData());
  Bytes out;
  ASSERT_TRUE(SaveEXIFToStandardBuffer(params, out, false));
  WriteFileBytes(dir.file("out.exif"), out);
  EXPECT_EQ(Differences(dir, "in.exif", "out.exif",
                        "ExposureTime,FNumber,ISO,ExposureCompensation,BrightnessValue,DateTimeOriginal,LensModel,"
                        "Artist,XPTitle,UserComment,GPSLatitude,GPSLatitudeRef,GPSLongitude,GPSLongitudeRef,"
                        "GPSAltitude,GPSAltitudeRef,GPSDateStamp,Make,Model"),
            "");
}

// A maker note laid out as its signature says, with the Make exiftool pairs it with.
struct NoteCase {
  const char* name;
  const char* make;
  bool bigEndianFile;
  const char* tags;  // what exiftool -MakerNotes:all must show the same before and after
};

// Builds a little- or big-endian 8 x 8 gray TIFF with an EXIF IFD holding the note, placed
// after some padding so that moving it changes every offset.
Bytes NoteFile(const NoteCase& c) {
  TiffBuilder b(!c.bigEndianFile);
  const std::string name = c.name;
  Bytes note;
  auto put16 = [&](Bytes& v, uint32_t x, bool le) {
    v.push_back(static_cast<uint8_t>(le ? x : x >> 8));
    v.push_back(static_cast<uint8_t>(le ? x >> 8 : x));
  };
  auto put32 = [&](Bytes& v, uint32_t x, bool le) {
    for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * (le ? k : 3 - k))));
  };
  b.Append(Bytes(64, 0xEE));  // the note lands past this
  const uint64_t noteAt = (b.bytes.size() + 1) / 2 * 2;
  if (name == "nikon3") {
    // Signature, an inner big-endian TIFF header, then the IFD: ISO as two SHORTs in the
    // entry, Quality as 8 ASCII bytes out of line (offsets from the inner header).
    const char sig[] = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0};
    note.assign(sig, sig + 10);
    note.insert(note.end(), {'M', 'M', 0, 42, 0, 0, 0, 8});
    put16(note, 2, false);
    put16(note, 0x0002, false), put16(note, 3, false), put32(note, 2, false), put16(note, 0, false), put16(note, 200, false);
    put16(note, 0x0004, false), put16(note, 2, false), put32(note, 8, false), put32(note, 8 + 2 + 24 + 4, false);
    put32(note, 0, false);
    const char q[8] = {'F', 'I', 'N', 'E', ' ', ' ', ' ', 0};
    note.insert(note.end(), q, q + 8);
  } else if (name == "casio2") {
    // "QVC" and three zero bytes, big-endian entries, FocalLength as a RATIONAL out of line
    // at an offset from the TIFF header.
    note = {'Q', 'V', 'C', 0, 0, 0};
    put16(note, 2, false);
    put16(note, 0x0014, false), put16(note, 3, false), put32(note, 1, false), put16(note, 100, false), put16(note, 0, false);
    put16(note, 0x001d, false), put16(note, 5, false), put32(note, 1, false),
        put32(note, static_cast<uint32_t>(noteAt + 6 + 2 + 24 + 4), false);
    put32(note, 0, false);
    put32(note, 72, false), put32(note, 10, false);
  } else {
    // No signature: the directory at the note's start in the file's order; Canon's
    // ImageType and FirmwareVersion as texts out of line, offsets from the TIFF header.
    const bool le = !c.bigEndianFile;
    put16(note, 2, le);
    const std::string t1 = "IMG:Test JPEG", t2 = "Firmware 1.0.0";
    const uint32_t d1 = static_cast<uint32_t>(noteAt + 2 + 24 + 4), d2 = d1 + static_cast<uint32_t>(t1.size() + 1);
    put16(note, 0x0006, le), put16(note, 2, le), put32(note, static_cast<uint32_t>(t1.size() + 1), le), put32(note, d1, le);
    put16(note, 0x0007, le), put16(note, 2, le), put32(note, static_cast<uint32_t>(t2.size() + 1), le), put32(note, d2, le);
    put32(note, 0, le);
    note.insert(note.end(), t1.begin(), t1.end());
    note.push_back(0);
    note.insert(note.end(), t2.begin(), t2.end());
    note.push_back(0);
  }
  const uint64_t at = b.Append(note);
  EXPECT_EQ(at, noteAt);
  const uint64_t pixels = b.Append(Bytes(64, 0x80));
  qvtest::TiffTag noteTag = b.Raw(37500, 7, note.size(), at);
  const uint64_t exif = b.AddIFD({b.Raw(36864, 7, 4, c.bigEndianFile ? 0x30323330 : 0x30333230), noteTag}, false);
  b.AddIFD({b.Long(256, {8}), b.Long(257, {8}), b.Short(258, {8}), b.Short(259, {1}), b.Short(262, {1}),
            b.Ascii(271, c.make), b.Long(273, {pixels}), b.Short(277, {1}), b.Long(278, {8}), b.Long(279, {64}),
            b.Long(34665, {exif})});
  return b.bytes;
}

TEST(TiffMetaInterop, MakerNotesKeepTheirValuesWhereTheyMove) {
  if (!HaveTools()) GTEST_SKIP() << "exiftool, convert or python3 missing";
  const NoteCase cases[] = {
      {"nikon3", "NIKON CORPORATION", false, "ISO,Quality"},
      {"casio2", "CASIO COMPUTER CO.,LTD.", true, "ISO,FocalLength"},
      {"canon", "Canon", false, "CanonImageType,CanonFirmwareVersion"},
  };
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir.file("in.tif"), NoteFile(c));
    const std::string before = CaptureOutput(cd + "exiftool -s -s -s -MakerNotes:all in.tif");
    ASSERT_NE(before, "");
    Rewrite(dir.file("in.tif"), dir.file("out.tif"));
    EXPECT_EQ(Differences(dir, "in.tif", "out.tif", c.tags), "");
    EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -MakerNotes:all out.tif"), before);
    EXPECT_EQ(CaptureOutput(cd + "exiftool -warning -a -s out.tif | grep -i makernote"), "");
    // Through the EXIF block too, where the tags-only layout moves the note twice.
    auto d = DecodeTiff(ReadFileBytes(dir.file("in.tif")), {}, true);
    Bytes block;
    ASSERT_TRUE(SaveEXIFToStandardBuffer(d->params, block, false));
    WriteFileBytes(dir.file("out.exif"), block);
    EXPECT_EQ(Differences(dir, "in.tif", "out.exif", c.tags), "");
  }
}

TEST(TiffMetaInterop, BlocksKeepTheirBytes) {
  if (!HaveTools()) GTEST_SKIP() << "exiftool, convert or python3 missing";
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  ASSERT_EQ(RunCommand(cd + "/usr/bin/python3 -c \"from PIL import ImageCms; "
                            "open('p.icc','wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\""),
            0);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
  auto d = DecodeTiff([&] {
    TiffBuilder b;
    const uint64_t pixels = b.Append(Bytes(64, 0x80));
    b.AddIFD({b.Long(256, {8}), b.Long(257, {8}), b.Short(258, {8}), b.Short(259, {1}), b.Short(262, {1}),
              b.Long(273, {pixels}), b.Short(277, {1}), b.Long(278, {8}), b.Long(279, {64})});
    return b.bytes;
  }());
  ASSERT_FALSE(d->aborted);
  const Bytes icc = ReadFileBytes(dir.file("p.icc"));
  ASSERT_FALSE(icc.empty());
  ASSERT_TRUE(d->params.InputICCProfile()->LoadFromBuffer(icc.data(), static_cast<int64_t>(icc.size())));
  d->params.SetXMP_Info(xmp);
  // 18 bytes: the record version dataset (7), "Paris" with its 5-byte head (10), the even pad.
  d->params.IPTC_Info().AddStringItem(2, 90, "Paris");
  Saved s = Save(d->bitmap, d->params);
  ASSERT_FALSE(s.aborted) << s.reason;
  WriteFileBytes(dir.file("out.tif"), s.bytes);
  EXPECT_NE(CaptureOutput(cd + "tiffdump out.tif | grep '^33723'").find("LONG (4) 5<"), std::string::npos)
      << CaptureOutput(cd + "tiffdump out.tif");
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -IPTC:City out.tif"), "Paris\n");
  RunCommand(cd + "exiftool -b -ICC_Profile out.tif > back.icc; exiftool -b -XMP out.tif > back.xmp");
  EXPECT_EQ(ReadFileBytes(dir.file("back.icc")), icc);
  EXPECT_EQ(ReadFileBytes(dir.file("back.xmp")), Bytes(xmp.begin(), xmp.end()));
  // IPTC as the file's last block: its pad is inside the declared count.
  auto only = DecodeTiff(s.bytes);
  only->params.FreeInputICCProfile();
  only->params.SetXMP_Info("");
  Saved s2 = Save(only->bitmap, only->params);
  WriteFileBytes(dir.file("last.tif"), s2.bytes);
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -IPTC:City last.tif"), "Paris\n");
  EXPECT_EQ(CaptureOutput(cd + "exiftool -warning -s last.tif"), "");
}

TEST(TiffMetaInterop, ExifThumbnailIsAnOldStyleJpegPageThatDjpegDecodes) {
  if (!HaveTools() || !HaveProgram("djpeg")) GTEST_SKIP() << "exiftool or djpeg missing";
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  TIOParams params;
  params.SetEXIF_Make("Maker");
  params.SetEXIF_ExposureTime(0.01);
  auto thumb = std::make_shared<TQVBitmap>();
  ASSERT_TRUE(thumb->Allocate(40, 30, qv24RGB));
  thumb->Fill(0x336699);
  params.SetEXIF_Bitmap(thumb);
  Bytes block;
  ASSERT_TRUE(SaveEXIFToStandardBuffer(params, block, false));
  WriteFileBytes(dir.file("t.exif"), block);
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -IFD1:Compression -n t.exif"), "6\n");
  EXPECT_EQ(RunCommand(cd + "exiftool -b -ThumbnailImage t.exif | djpeg -pnm > t.ppm"), 0);
  EXPECT_EQ(CaptureOutput(cd + "head -c 9 t.ppm | tr '\\n' ' '"), "P6 40 30 ");
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -ExposureTime t.exif"), "1/100\n");
  // And back: the thumbnail returns at its size.
  Bytes withHeader = {'E', 'x', 'i', 'f', 0, 0};
  withHeader.insert(withHeader.end(), block.begin(), block.end());
  TIOParams back;
  ASSERT_TRUE(LoadEXIFFromStandardBuffer(withHeader.data(), static_cast<int64_t>(withHeader.size()), back));
  ASSERT_NE(back.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(back.EXIF_Bitmap()->Width(), 40);
  EXPECT_EQ(back.EXIF_Bitmap()->Height(), 30);
  EXPECT_EQ(back.EXIF_Make(), "Maker");
}

TEST(TiffMetaInterop, InjectedExifReplacesThePagesExifAndLeavesOtherFilesAlone) {
  if (!HaveTools() || !HaveProgram("tiffcp") || !HaveProgram("tiffinfo")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  ASSERT_EQ(RunCommand(cd + "/usr/bin/convert -size 16x12 gradient:red-blue -depth 8 a.tif && "
                            "/usr/bin/convert -size 8x8 xc:gray -depth 8 b.tif && tiffcp a.tif b.tif two.tif && "
                            "exiftool -q -overwrite_original -GPSLatitude=10 -GPSLatitudeRef=S -Artist=Old "
                            "'-IFD0:Software=Old one' -ExposureTime=1/2 two.tif"),
            0);
  const std::string pagesBefore = CaptureOutput(cd + "tiffinfo two.tif 2>/dev/null | grep -c 'Image Width'");
  TIOParams params;
  params.SetEXIF_Artist("New Artist");
  params.SetEXIF_ExposureTime(1.0 / 250);
  params.SetEXIF_ExifVersion("0230");
  ASSERT_TRUE(QVInjectTIFFEXIF(dir.file("two.tif"), dir.file("two.tif"), params, 0));
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -Artist -ExposureTime two.tif"), "New Artist\n1/250\n");
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -GPS:all -IFD0:Software two.tif"), "");
  EXPECT_EQ(CaptureOutput(cd + "tiffinfo -D two.tif 2>&1 >/dev/null | grep -ci error"), "0\n");
  EXPECT_EQ(CaptureOutput(cd + "tiffinfo two.tif 2>/dev/null | grep -c 'Image Width'"), pagesBefore);
  EXPECT_EQ(UnacceptedWarnings(dir, "two.tif"), "");

  // A big-endian target cannot take the little-endian block: false, and the file unchanged.
  ASSERT_EQ(RunCommand(cd + "tiffcp -B a.tif be.tif && cp be.tif be-before.tif"), 0);
  EXPECT_FALSE(QVInjectTIFFEXIF(dir.file("be.tif"), dir.file("be.tif"), params, 0));
  EXPECT_EQ(ReadFileBytes(dir.file("be.tif")), ReadFileBytes(dir.file("be-before.tif")));
  EXPECT_FALSE(QVInjectTIFFEXIF(dir.file("two.tif"), dir.file("x.tif"), params, 5));
  EXPECT_TRUE(ReadFileBytes(dir.file("x.tif")).empty());
}

TEST(TiffMetaInterop, InjectedMakerNoteKeepsItsValues) {
  if (!HaveTools() || !HaveProgram("tiffcp")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  const std::string cd = "cd " + dir.path() + " && ";
  WriteFileBytes(dir.file("in.tif"), NoteFile({"canon", "Canon", false, ""}));
  auto d = DecodeTiff(ReadFileBytes(dir.file("in.tif")), {}, true);
  ASSERT_EQ(RunCommand(cd + "/usr/bin/convert -size 16x12 gradient:red-blue -depth 8 t.tif"), 0);
  TQVWideFileStream file(dir.file("t.tif"), fmOpenReadWrite);
  ASSERT_TRUE(QVInjectTIFFEXIF(file, file, d->params, 0));
  EXPECT_EQ(CaptureOutput(cd + "exiftool -s -s -s -Make -CanonImageType -CanonFirmwareVersion t.tif"),
            "Canon\nIMG:Test JPEG\nFirmware 1.0.0\n");
}

}  // namespace
}  // namespace quarvel::test
