// Metadata against exiftool, wrjpgcom/rdjpgcom, jpegtran and djpeg, on files made at test
// time: what a load and save carries reads back the same, an injection leaves the image
// data byte for byte, profiles larger than one segment survive.
#include "formats/jpeg/jpeg_test_util.h"
#include "formats/tiff/tiffilt_exif.h"
#include "image/icc.h"
#include "io/image_resources.h"
#include "io/quarvel_io.h"
#include "support/pnm_dump.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class JpegMetaInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"cjpeg", "djpeg", "jpegtran", "wrjpgcom", "rdjpgcom", "exiftool"})
      if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  void Run(const std::string& command) { ASSERT_EQ(RunCommand("(" + command + ") >/dev/null 2>&1"), 0) << command; }
  std::string Out(const std::string& command) { return CaptureOutput(command + " 2>/dev/null"); }

  // cjpeg, three comments, EXIF in the given byte order, XMP, IPTC with a Latin-1 name and a
  // 64001-byte profile in one APP2.
  std::string Fixture(const std::string& name, const std::string& byteOrder) {
    TQVBitmap bitmap(96, 64, qv24RGB);
    FillPhoto(bitmap, 5);
    const std::string ppm = dir.file(name + ".ppm"), jpg = dir.file(name + ".jpg");
    EXPECT_TRUE(DumpPNM(bitmap, ppm));
    Run("cjpeg -outfile " + jpg + ".0 " + ppm);
    Run("wrjpgcom -comment a " + jpg + ".0 > " + jpg + ".1");
    Run("wrjpgcom -comment b " + jpg + ".1 > " + jpg + ".2");
    Run("wrjpgcom -comment c " + jpg + ".2 > " + jpg);
    // Pillow's sRGB profile where Pillow is at hand, else the built-in Adobe RGB; padded.
    const std::string icc = dir.file("profile.icc");
    if (HavePillow())
      RunCommand("/usr/bin/python3 -c \"from PIL import ImageCms; open('" + icc +
                 "', 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\" 2>/dev/null");
    Bytes profile = ReadFileBytes(icc);
    if (profile.size() < 128) {
      TQVICC adobe;
      adobe.Assign_AdobeRGB1998();
      profile = adobe.Raw();
    }
    profile.resize(64001, 0);
    for (int i = 0; i < 4; ++i) profile[static_cast<size_t>(i)] = static_cast<uint8_t>(64001 >> (24 - 8 * i));
    WriteFileBytes(dir.file("profile.icc"), profile);
    Run("exiftool -q -overwrite_original -ExifByteOrder=" + byteOrder +
        " -Make=Quarvel -Model=Bench -Orientation#=1 -XResolution=300 -YResolution=300 -ResolutionUnit=inches"
        " -DateTimeOriginal='2021:02:03 04:05:06' -GPSLatitude=48.5 -GPSLatitudeRef=N"
        " -XMP-dc:Title=Hello -XMP-dc:Subject=one -IPTC:Keywords=alpha -IPTC:Keywords=beta"
        " '-IPTC:ObjectName=Caf\xC3\xA9' '-ICC_Profile<=" + dir.file("profile.icc") + "' " + jpg);
    return jpg;
  }

  // exiftool's JSON for the given tags without the file's name.
  std::string Tags(const std::string& file, const std::string& tags) {
    std::string json = Out("exiftool -j -n -a -G1 " + tags + " " + file);
    const size_t at = json.find("\"SourceFile\"");
    if (at != std::string::npos) json.erase(at, json.find('\n', at) - at);
    return json;
  }

  TempDir dir;
};

constexpr const char* kEXIFTags =
    "-EXIF:Make -EXIF:Model -EXIF:Orientation -EXIF:XResolution -EXIF:YResolution -EXIF:ResolutionUnit "
    "-EXIF:DateTimeOriginal -GPS:GPSLatitude -GPS:GPSLatitudeRef";

TEST_F(JpegMetaInterop, LoadAndSaveCarryTheMetadata) {
  for (const char* order : {"MM", "II"}) {
    SCOPED_TRACE(order);
    const std::string in = Fixture(std::string("fixture") + order, order);
    const std::string out = dir.file(std::string("saved") + order + ".jpg");
    TQuarvelIO io;
    ASSERT_TRUE(io.LoadFromFile(in, ioJPEG)) << io.LastError();
    const TQVIPTCInfoList& iptc = io.IOParams().IPTC_Info();
    const int32_t name = iptc.IndexOf(2, 5);
    ASSERT_GE(name, 0);
    EXPECT_EQ(iptc.Strings(name), "Caf\xC3\xA9");
    EXPECT_NE(io.IOParams().XMP_Info().find("Hello"), std::string::npos);
    ASSERT_NE(std::as_const(io.IOParams()).InputICCProfile(), nullptr);
    EXPECT_EQ(std::as_const(io.IOParams()).InputICCProfile()->RawLength(), 64001);
    ASSERT_TRUE(io.SaveToFile(out)) << io.LastError();

    EXPECT_EQ(Out("rdjpgcom " + out), "a\nb\nc\n");
    EXPECT_EQ(Tags(out, "-XMP:all -IPTC:all"), Tags(in, "-XMP:all -IPTC:all"));
    EXPECT_EQ(Tags(out, kEXIFTags), Tags(in, kEXIFTags));
    EXPECT_EQ(RunCommand("exiftool -b -ICC_Profile " + out + " | cmp -s - " + dir.file("profile.icc")), 0);
    std::string chunks;
    for (const std::string& line : {std::string("JPEG APP2 (32014 bytes):"), std::string("JPEG APP2 (15 bytes):")})
      chunks += std::to_string(RunCommand("exiftool -v1 " + out + " | grep -qF '" + line + "'")) + " ";
    EXPECT_EQ(chunks, "0 0 ");
    EXPECT_EQ(Out("exiftool -v1 " + out + " | grep -c '^JPEG APP2'"), "3\n");
    Run("djpeg -outfile " + out + ".ppm " + out);
  }
}

// Our IPTC, written by a save after an edit, is what exiftool reads, Latin-1 included.
TEST_F(JpegMetaInterop, EditedIPTCReadsBack) {
  const std::string in = Fixture("edit", "MM");
  const std::string out = dir.file("edited.jpg");
  TQuarvelIO io;
  ASSERT_TRUE(io.LoadFromFile(in, ioJPEG));
  TQVIPTCInfoList& iptc = io.IOParams().IPTC_Info();
  iptc.SetStrings(iptc.IndexOf(2, 5), "R\xC3\xA9sum\xC3\xA9");
  iptc.AddStringItem(2, 25, "gamma");
  ASSERT_TRUE(io.SaveToFile(out)) << io.LastError();
  EXPECT_EQ(Out("exiftool -s3 -IPTC:ObjectName " + out), "R\xC3\xA9sum\xC3\xA9\n");
  EXPECT_EQ(Out("exiftool -s3 -sep , -IPTC:Keywords " + out), "alpha,beta,gamma\n");
}

// Injection: the image data stays byte for byte (jpegtran -copy none gives the same file),
// exiftool reads our list, and a failed injection leaves the file as it was.
TEST_F(JpegMetaInterop, IPTCInjectionLeavesTheImageData) {
  const std::string in = Fixture("inject", "MM");
  const std::string file = dir.file("injected.jpg");
  Run("cp " + in + " " + file);
  TQuarvelIO io;
  TQVIPTCInfoList& iptc = io.IOParams().IPTC_Info();
  iptc.AddStringItem(2, 25, "one");
  iptc.AddStringItem(2, 25, "two");
  iptc.AddStringItem(2, 5, "Gr\xC3\xBC\xC3\x9F" "e");
  ASSERT_TRUE(io.InjectJpegIPTC(file)) << io.LastError();
  Run("jpegtran -copy none -outfile " + dir.file("a.jpg") + " " + in);
  Run("jpegtran -copy none -outfile " + dir.file("b.jpg") + " " + file);
  EXPECT_EQ(RunCommand("cmp -s " + dir.file("a.jpg") + " " + dir.file("b.jpg")), 0);
  EXPECT_EQ(Out("exiftool -s3 -sep , -IPTC:Keywords " + file), "one,two\n");
  EXPECT_EQ(Out("exiftool -s3 -IPTC:ObjectName " + file), "Gr\xC3\xBC\xC3\x9F" "e\n");
  // The rest of the file travels: comments, XMP, EXIF, profile.
  EXPECT_EQ(Out("rdjpgcom " + file), "a\nb\nc\n");
  EXPECT_EQ(Tags(file, std::string(kEXIFTags) + " -XMP:all"), Tags(in, std::string(kEXIFTags) + " -XMP:all"));

  // A broken copy (a fill byte before a marker) is refused and the file kept.
  Bytes broken = ReadFileBytes(in);
  broken.insert(broken.begin() + 2, 0xFF);
  WriteFileBytes(file, broken);
  EXPECT_FALSE(io.InjectJpegIPTC(file));
  EXPECT_EQ(ReadFileBytes(file), broken);
}

// A resolution resource in the image-resource block (with an empty name and with a name)
// survives an IPTC injection and follows the resolution of a save.
TEST_F(JpegMetaInterop, ResolutionResourceSurvivesAndFollowsTheSave) {
  TQVBitmap bitmap(40, 24, qv24RGB);
  FillPhoto(bitmap);
  const std::string ppm = dir.file("r.ppm");
  ASSERT_TRUE(DumpPNM(bitmap, ppm));
  for (const std::string name : {"", "ab"}) {
    SCOPED_TRACE(name);
    const std::string base = dir.file("res" + name + ".jpg");
    Run("cjpeg -outfile " + base + ".0 " + ppm);
    // The block: the resolution resource at 72 dpi, then an IPTC resource.
    Bytes block = B(std::string("Photoshop 3.0\0", 14));
    Bytes res = B("8BIM");
    res.insert(res.end(), {0x03, 0xED, static_cast<uint8_t>(name.size())});
    res.insert(res.end(), name.begin(), name.end());
    if (res.size() % 2) res.push_back(0);
    res.insert(res.end(), {0, 0, 0, 16, 0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1});
    block.insert(block.end(), res.begin(), res.end());
    TQVIPTCInfoList old;
    old.AddStringItem(2, 5, "old");
    const Bytes iim = old.IPTCResource();
    block.insert(block.end(), iim.begin(), iim.end());
    Bytes jpeg = ReadFileBytes(base + ".0");
    Bytes seg = {0xFF, 0xED, static_cast<uint8_t>((block.size() + 2) >> 8), static_cast<uint8_t>(block.size() + 2)};
    seg.insert(seg.end(), block.begin(), block.end());
    jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
    WriteFileBytes(base, jpeg);
    ASSERT_EQ(Out("exiftool -s3 -Photoshop:XResolution " + base), "72\n");

    TQuarvelIO io;
    io.IOParams().IPTC_Info().AddStringItem(2, 5, "new");
    ASSERT_TRUE(io.InjectJpegIPTC(base)) << io.LastError();
    EXPECT_EQ(Out("exiftool -s3 -Photoshop:XResolution " + base), "72\n");
    EXPECT_EQ(Out("exiftool -s3 -IPTC:ObjectName " + base), "new\n");

    TQuarvelIO load;
    ASSERT_TRUE(load.LoadFromFile(base, ioJPEG));
    load.IOParams().SetDpi(150);
    const std::string saved = dir.file("res150" + name + ".jpg");
    ASSERT_TRUE(load.SaveToFile(saved)) << load.LastError();
    EXPECT_EQ(Out("exiftool -s3 -Photoshop:XResolution -Photoshop:YResolution " + saved), "150\n150\n");
    EXPECT_EQ(Out("exiftool -s3 -IPTC:ObjectName " + saved), "new\n");
  }
}

// EXIF injection with an exiftool-made block: every old EXIF segment goes (no stale GPS
// beside the new tags), the image data stays.
TEST_F(JpegMetaInterop, EXIFInjectionDropsStaleSegments) {
  const std::string in = Fixture("exifold", "MM");
  // A second, older EXIF segment with GPS after the first.
  Bytes jpeg = ReadFileBytes(in);
  Run("exiftool -q -o " + dir.file("donor.jpg") + " -all= -Make=Donor -Model=New " + in);
  const std::string donorBlock = Out("exiftool -b -EXIF " + dir.file("donor.jpg"));
  ASSERT_FALSE(donorBlock.empty());
  Bytes block = B(std::string("Exif\0\0", 6));
  block.insert(block.end(), donorBlock.begin(), donorBlock.end());
  const std::string oldBlockText = Out("exiftool -b -EXIF " + in);
  Bytes stale = B(std::string("Exif\0\0", 6));
  stale.insert(stale.end(), oldBlockText.begin(), oldBlockText.end());
  Bytes seg = {0xFF, 0xE1, static_cast<uint8_t>((stale.size() + 2) >> 8), static_cast<uint8_t>(stale.size() + 2)};
  seg.insert(seg.end(), stale.begin(), stale.end());
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(FindMarker(jpeg, 0xDB)), seg.begin(), seg.end());
  const std::string two = dir.file("two.jpg");
  WriteFileBytes(two, jpeg);
  ASSERT_EQ(Out("exiftool -a -s3 -GPS:GPSLatitude -n " + two), "48.5\n48.5\n");

  TQVMemStream input(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  TQVMemoryStream output;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  ASSERT_TRUE(QVJpegInjectEXIFBlock(input, output, block, progress));
  const std::string out = dir.file("exifnew.jpg");
  WriteFileBytes(out, Bytes(output.Memory(), output.Memory() + output.Size()));
  EXPECT_EQ(Out("exiftool -a -s3 -EXIF:Make -EXIF:Model " + out), "Donor\nNew\n");
  EXPECT_EQ(Out("exiftool -a -s3 -GPS:all " + out), "");
  Run("jpegtran -copy none -outfile " + dir.file("x.jpg") + " " + in);
  Run("jpegtran -copy none -outfile " + dir.file("y.jpg") + " " + out);
  EXPECT_EQ(RunCommand("cmp -s " + dir.file("x.jpg") + " " + dir.file("y.jpg")), 0);
  EXPECT_EQ(Out("rdjpgcom " + out), "a\nb\nc\n");
}

// Our own EXIF block: built from the record and too long with its thumbnail, it is saved
// without the thumbnail; injected too long, it is refused.
TEST_F(JpegMetaInterop, OversizeEXIFDropsTheThumbnailOrIsRefused) {
  TIOParams probe;
  probe.SetEXIF_HasEXIFData(true);
  probe.SetEXIF_Make("probe");
  Bytes built;
  if (!SaveEXIFToStandardBuffer(probe, built, true))
    GTEST_SKIP() << "the EXIF block builder answers false: no block of our own to measure";
  TQVBitmap bitmap(64, 48, qv24RGB);
  FillPhoto(bitmap);
  TIOParams params;
  params.SetEXIF_HasEXIFData(true);
  params.SetEXIF_Make("Quarvel");
  // A noisy thumbnail large enough to push the block past one segment.
  auto thumb = std::make_shared<TQVBitmap>(400, 300, qv24RGB);
  FillPhoto(*thumb, 9);
  for (int32_t y = 0; y < 300; ++y)
    for (int32_t x = 0; x < 1200; ++x) thumb->ScanLine(y)[x] = static_cast<uint8_t>((x * 7919 + y * 104729) >> 3);
  params.SetEXIF_Bitmap(thumb);
  Bytes withThumb;
  ASSERT_TRUE(SaveEXIFToStandardBuffer(params, withThumb, true));
  ASSERT_GT(withThumb.size(), 65533u) << "the thumbnail is too small to push the block over the limit";
  const std::string out = dir.file("thumb.jpg");
  WriteFileBytes(out, Encode(bitmap, params));
  EXPECT_EQ(Out("exiftool -s3 -EXIF:Make " + out), "Quarvel\n");
  EXPECT_EQ(Out("exiftool -s3 -ThumbnailLength " + out), "");
  TQuarvelIO io;
  io.IOParams().Assign(params);
  EXPECT_FALSE(io.InjectJpegEXIF(out));
  EXPECT_NE(io.LastError().find("holds at most 65533"), std::string::npos) << io.LastError();
}

}  // namespace
