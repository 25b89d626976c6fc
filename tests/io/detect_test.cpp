// Content detection: one small file per format with a content test, the detection order,
// the file rules of FindFileFormat, frame counts and hostile input.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/tiff/tiffilt.h"
#include "io/detect.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/settings.h"
#include "support/tempdir.h"

using namespace quarvel;

namespace {

using Bytes = std::string;

void Put16(Bytes& b, size_t at, uint16_t v, bool le = true) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at + (le ? 0 : 1)] = static_cast<char>(v & 0xFF);
  b[at + (le ? 1 : 0)] = static_cast<char>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v, bool le = true) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + (le ? i : 3 - i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  if (b.size() < at + 8) b.resize(at + 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
Bytes Padded(Bytes b, size_t size) {
  if (b.size() < size) b.resize(size);
  return b;
}

struct Tag {
  uint16_t tag, type;
  uint32_t count, value;
};

// A classic TIFF: header, then one IFD per tag list at the given offsets, chained in order
// (the last one's next offset is `lastNext`).
Bytes Tiff(bool le, const std::vector<std::vector<Tag>>& ifds, uint32_t lastNext = 0, Bytes bytes8to15 = "") {
  Bytes b = le ? Bytes("II*\0", 4) : Bytes("MM\0*", 4);
  b += bytes8to15.empty() ? Bytes() : Bytes(4, '\0') + bytes8to15;
  uint32_t at = bytes8to15.empty() ? 8 : 16;
  Put32(b, 4, at, le);
  for (size_t i = 0; i < ifds.size(); ++i) {
    const auto& tags = ifds[i];
    Put16(b, at, static_cast<uint16_t>(tags.size()), le);
    for (size_t t = 0; t < tags.size(); ++t) {
      const size_t e = at + 2 + t * 12;
      Put16(b, e, tags[t].tag, le);
      Put16(b, e + 2, tags[t].type, le);
      Put32(b, e + 4, tags[t].count, le);
      if (tags[t].type == 3 && tags[t].count == 1) Put16(b, e + 8, static_cast<uint16_t>(tags[t].value), le);
      else Put32(b, e + 8, tags[t].value, le);
    }
    const uint32_t next = at + 2 + static_cast<uint32_t>(tags.size()) * 12;
    const uint32_t nextIFD = i + 1 < ifds.size() ? next + 4 : lastNext;
    Put32(b, next, nextIFD, le);
    at = next + 4;
  }
  return Padded(b, at + 16);
}

const std::vector<Tag> kImage = {{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}};

Bytes Icon(uint16_t type) {
  Bytes b;
  Put16(b, 0, 0);
  Put16(b, 2, type);
  Put16(b, 4, 1);
  b += Bytes("\x08\x08\x00\x00", 4);
  Put16(b, 10, 1);
  Put16(b, 12, 32);
  Put32(b, 14, 40);
  Put32(b, 18, 22);
  return Padded(b, 62);
}

Bytes Tga() {
  Bytes b(18, '\0');
  b[2] = 2;
  Put16(b, 12, 1);
  Put16(b, 14, 1);
  b[16] = 24;
  return b + Bytes(3, '\x7f');
}

Bytes Psd() {
  Bytes b("8BPS", 4);
  Put16(b, 4, 1, false);
  Put16(b, 12, 3, false);
  Put32(b, 14, 8, false);
  Put32(b, 18, 8, false);
  Put16(b, 22, 8, false);
  Put16(b, 24, 3, false);
  return Padded(b, 40);
}

Bytes Wmf(bool placeable) {
  Bytes b;
  if (placeable) {
    Put32(b, 0, 0x9AC6CDD7u);
    b.resize(22);
  }
  const size_t h = b.size();
  Put16(b, h, 1);
  Put16(b, h + 2, 9);
  Put16(b, h + 4, 0x300);
  Put32(b, h + 6, 100);
  Put16(b, h + 10, 0);
  Put32(b, h + 12, 10);
  Put16(b, h + 16, 0);
  return Padded(b, h + 30);
}

Bytes Layers() {
  Bytes b("QUARVELLAYERS", 13);
  Put32(b, 13, 2);
  return Padded(b, 30);
}

Bytes LayersAndObjects() {
  Bytes b;
  Put32(b, 0, 4 + 17);
  b += Bytes("QUARVELLAYERS", 13);
  Put32(b, 17, 1);
  b += "QVV3";
  return Padded(b, 40);
}

Bytes Dcx() {
  Bytes b;
  Put32(b, 0, 0x3ADE68B1u);
  Put32(b, 4, 12);
  Put32(b, 8, 0);
  return Padded(b, 20);
}

TQVFileType Detect(const Bytes& b) {
  TQVMemStream s(b.data(), static_cast<int64_t>(b.size()));
  const TQVFileType t = FindStreamFormat(s);
  EXPECT_EQ(s.Position(), 0);
  return t;
}

void WriteFile(const std::string& name, const Bytes& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

struct DetectCase {
  const char* what;
  Bytes bytes;
  TQVFileType expected;
};

// In the order of detection: each file is caught by its own test and by none before it.
std::vector<DetectCase> DetectionTable() {
  return {
      {"JFIF stream header", Padded(Bytes("JFIF\0", 5), 13), ioJPEG},
      {"GIF", Padded("GIF89a", 14), ioGIF},
      {"PCX2 stream header", Padded(Bytes("PCX2\0", 5), 13), ioPCX},
      {"PCX stream header", Padded(Bytes("PCX\0", 4), 5), ioPCX},
      {"BMP", Padded("BM", 15), ioBMP},
      {"PCX", Padded(Bytes("\x0a\x05\x01\x08", 4), 129), ioPCX},
      {"TIFF stream header", Padded(Bytes("TIFF\0", 5), 13), ioTIFF},
      {"HD Photo",
       Tiff(true, {{{48129, 1, 1, 0}, {48256, 4, 1, 0}, {48257, 4, 1, 0}, {48320, 4, 1, 0}, {48321, 4, 1, 0}}}), ioHDP},
      {"TIFF", Tiff(true, {kImage}), ioTIFF},
      {"big-endian TIFF", Tiff(false, {kImage}), ioTIFF},
      {"CR2-like raw", Tiff(true, {kImage}, 0, Bytes("CR\x02\0\0\0\0\0", 8)), ioRAW},
      {"PNG", Padded(Bytes("\x89PNG\r\n\x1a\n", 8), 16), ioPNG},
      {"DICOM", Padded(Bytes(128, '\0') + "DICM", 140), ioDICOM},
      {"ICO", Icon(1), ioICO},
      {"CUR", Icon(2), ioCUR},
      {"TGA", Tga(), ioTGA},
      {"PPM", Bytes("P6\n# made by hand\n2 2\n255\n") + Bytes(12, '\x10'), ioPXM},
      {"PBM", Bytes("P1 3 1 101"), ioPXM},
      {"JP2", Padded(Bytes("\0\0\0\x0cjP  \r\n\x87\n", 12), 24), ioJP2},
      {"J2K", Padded(Bytes("\xff\x4f\xff\x51", 4), 24), ioJ2K},
      {"AVI", Padded(Bytes("RIFF\x10\0\0\0AVI LIST", 16), 24), ioAVI},
      {"DCX", Dcx(), ioDCX},
      {"WMF", Wmf(false), ioWMF},
      {"placeable WMF", Wmf(true), ioWMF},
      {"EMF", [] { Bytes b; Put32(b, 0, 1); Put32(b, 40, 0x464D4520u); return Padded(b, 60); }(), ioEMF},
      {"PSD", Psd(), ioPSD},
      {"vector objects", Padded("QVV1", 20), ioQVV},
      {"layers", Layers(), ioLYR},
      {"layers and objects", LayersAndObjects(), ioALL},
      {"JPEG after 100 bytes", Bytes(100, '\0') + Bytes("\xff\xd8\xff\xe0", 4) + Bytes(20, '\0'), ioJPEG},
  };
}

}  // namespace

TEST(Detection, TableInDetectionOrder) {
  QVInitEngine();
  for (const DetectCase& c : DetectionTable()) EXPECT_EQ(Detect(c.bytes), c.expected) << c.what;
}

TEST(Detection, OrderQuirksAndGates) {
  // Header words compare exactly, up to the first zero byte.
  EXPECT_EQ(Detect(Padded("JFIFX", 13)), ioUnknown);
  EXPECT_EQ(Detect(Padded(Bytes("PCX\0", 4), 13)), ioPCX);
  EXPECT_EQ(Detect(Padded(Bytes("PCXA", 4), 13)), ioUnknown);
  // Size gates look at the whole size: 12 bytes are too few for the stream headers.
  EXPECT_EQ(Detect(Padded(Bytes("JFIF\0", 5), 12)), ioUnknown);
  EXPECT_EQ(Detect(Padded("BM", 14)), ioUnknown);
  EXPECT_EQ(Detect(Padded("GIF", 13)), ioUnknown);
  // A TGA of more than 128 bytes whose first bytes look like a PCX header is PCX.
  Bytes tga = Tga();
  tga[0] = 10;  // an ID field of 10 bytes
  tga[1] = 0;
  EXPECT_EQ(Detect(Padded(tga, 129)), ioPCX);
  EXPECT_EQ(Detect(Padded(tga, 100)), ioTGA);
  // A DNG is never TIFF; nothing else claims it here.
  EXPECT_EQ(Detect(Tiff(true, {{{256, 3, 1, 8}, {257, 3, 1, 8}, {50706, 1, 4, 0x00000401}}})), ioUnknown);
  EXPECT_EQ(Detect(Tiff(true, {{{256, 3, 1, 8}, {257, 3, 1, 8}, {262, 3, 1, 32803}}})), ioUnknown);
  EXPECT_EQ(Detect(Tiff(false, {{{256, 3, 1, 100}, {257, 3, 1, 100}, {330, 4, 1, 0}, {37398, 1, 4, 0}}})), ioUnknown);
  EXPECT_EQ(Detect(Tiff(false, {{{256, 3, 1, 300}, {257, 3, 1, 100}, {330, 4, 1, 0}, {37398, 1, 4, 0}}})), ioTIFF);
  // TIFF needs both dimensions and more than 20 bytes.
  EXPECT_EQ(Detect(Tiff(true, {{{256, 3, 1, 8}, {258, 3, 1, 8}}})), ioUnknown);
  EXPECT_EQ(Detect(Tiff(true, {{{256, 3, 1, 8}}}).substr(0, 20)), ioUnknown);
  // A camera raw signature keeps the lenient JPEG search from claiming the file.
  EXPECT_EQ(Detect(Bytes("FUJIFILMCCD-RAW ", 16) + Bytes("\xff\xd8\xff\xe0", 4) + Bytes(20, '\0')), ioUnknown);
  EXPECT_EQ(Detect(Bytes(150, '\0') + Bytes("\xff\xd8\xff", 3) + Bytes(20, '\0')), ioUnknown);
  EXPECT_EQ(Detect(Bytes(149, '\0') + Bytes("\xff\xd8\xff", 3) + Bytes(20, '\0')), ioJPEG);
  // Formats without a content test.
  EXPECT_EQ(Detect(Bytes("\0\0\x08\x08", 4) + Bytes(8, '\xff')), ioUnknown);  // WBMP
  EXPECT_EQ(Detect(Padded("%PDF-1.4\n", 40)), ioUnknown);
  EXPECT_EQ(Detect(Padded("%!PS-Adobe-3.0\n", 40)), ioUnknown);
  EXPECT_EQ(Detect(""), ioUnknown);
  EXPECT_EQ(Detect("P"), ioUnknown);
  EXPECT_EQ(Detect(Bytes(1, '\0')), ioUnknown);
}

TEST(Detection, EmbeddedStreamsAndPositionRestored) {
  QVInitEngine();
  auto& settings = QVGlobalSettings();
  const bool savedRelative = settings.UseRelativeStreams;
  for (bool relative : {false, true}) {
    settings.UseRelativeStreams = relative;
    for (const DetectCase& c : DetectionTable()) {
      // Seven bytes of something else in front; detection reads from the current position.
      const Bytes b = Bytes("garbage") + c.bytes;
      TQVMemStream s(b.data(), static_cast<int64_t>(b.size()));
      s.Seek(7, soBeginning);
      const TQVFileType t = FindStreamFormat(s);
      EXPECT_EQ(s.Position(), 7) << c.what;
      // Offsets inside a TIFF count from its header only with relative streams; the
      // JPEG search reports where it found the marker, which is still a JPEG.
      const bool tiffStructured = c.expected == ioHDP || c.expected == ioRAW || std::string(c.what).find("TIFF") == 0 ||
                                  std::string(c.what) == "big-endian TIFF";
      if (tiffStructured && !relative) continue;
      if (c.expected == ioRAW || c.expected == ioHDP) continue;  // the DNG/raw tests read absolute offsets
      // The icon test compares entry offsets (from the directory) with absolute positions.
      if (c.expected == ioICO || c.expected == ioCUR) continue;
      EXPECT_EQ(t, c.expected) << c.what << (relative ? " (relative)" : "");
    }
  }
  settings.UseRelativeStreams = savedRelative;
}

TEST(Detection, ReplacedAndRegisteredContentTests) {
  QVInitEngine();
  const Bytes custom = Padded("CUSTOMFORMAT", 40);
  EXPECT_EQ(Detect(custom), ioUnknown);
  // A plug-in's own test takes part after the built-in ones.
  auto plugin = std::make_unique<TQVFileFormatInfo>();
  plugin->FileType = ioUSER + 1;
  plugin->Extensions = "CUS";
  plugin->TryFunction = [](TQVStream& s, int32_t trying) {
    char h[6] = {};
    return s.Read(h, 6) == 6 && std::memcmp(h, "CUSTOM", 6) == 0 && trying == ioUSER + 1;
  };
  QVFileFormatAdd(std::move(plugin));
  EXPECT_EQ(Detect(custom), ioUSER + 1);
  EXPECT_EQ(Detect(Psd()), ioPSD);  // still the built-in answer first
  // A codec that lands can replace a built-in test in its place of the order.
  ASSERT_TRUE(QVSetFormatFunctions(ioTGA, nullptr, nullptr,
                                   [](TQVStream& s, int32_t) {
                                     char h[6] = {};
                                     return s.Read(h, 6) == 6 && std::memcmp(h, "CUSTOM", 6) == 0;
                                   }));
  EXPECT_EQ(Detect(custom), ioTGA);
  EXPECT_EQ(Detect(Tga()), ioUnknown);
  EXPECT_FALSE(QVSetFormatFunctions(ioJPEG, nullptr, nullptr, QVPlaceholderTry));  // no replaceable test
  EXPECT_FALSE(QVSetFormatFunctions(ioHDP, nullptr, nullptr, nullptr));            // no entry
  QVSetContentTest(ioTGA, nullptr);
  QVFileFormatRemove(ioUSER + 1);
  EXPECT_EQ(Detect(Tga()), ioTGA);
  EXPECT_EQ(Detect(custom), ioUnknown);
}

TEST(Detection, TiffAndHdPhotoTestsComeFromTheTiffRegistration) {
  QVInitEngine();
  const Bytes tiff = Tiff(true, {kImage});
  const Bytes raw = Tiff(true, {kImage}, 0, Bytes("CR\x02\0\0\0\0\0", 8));
  const Bytes hdp =
      Tiff(true, {{{48129, 1, 1, 0}, {48256, 4, 1, 0}, {48257, 4, 1, 0}, {48320, 4, 1, 0}, {48321, 4, 1, 0}}});
  // Detection alone knows neither container.
  QVSetContentTest(ioTIFF, nullptr);
  QVSetContentTest(ioHDP, nullptr);
  EXPECT_NE(Detect(tiff), ioTIFF);
  EXPECT_NE(Detect(hdp), ioHDP);
  QVRegisterTIFF();
  EXPECT_EQ(Detect(tiff), ioTIFF);
  EXPECT_EQ(Detect(raw), ioRAW);  // raw marks still win over TIFF at TIFF's place
  EXPECT_EQ(Detect(hdp), ioHDP);
}

TEST(Detection, HostileInputEndsQuickly) {
  const auto start = std::chrono::steady_clock::now();
  // Two IFDs pointing at each other.
  const Bytes cycle = Tiff(true, {kImage, kImage}, 8);
  EXPECT_EQ(Detect(cycle), ioTIFF);
  {
    TQVMemStream s(cycle.data(), static_cast<int64_t>(cycle.size()));
    EXPECT_EQ(QVTIFFCountPages(s), 2);
  }
  // A longer cycle through three IFDs, entered at the second.
  {
    Bytes three = Tiff(true, {kImage, kImage, kImage}, 8);
    TQVMemStream s(three.data(), static_cast<int64_t>(three.size()));
    EXPECT_EQ(QVTIFFCountPages(s), 3);
  }
  // BigTIFF whose entry count is 2^40.
  Bytes big("II+\0", 4);
  Put16(big, 4, 8);
  Put16(big, 6, 0);
  Put64(big, 8, 16);
  Put64(big, 16, uint64_t{1} << 40);
  big = Padded(big, 200);
  EXPECT_EQ(Detect(big), ioUnknown);
  {
    TQVMemStream s(big.data(), static_cast<int64_t>(big.size()));
    EXPECT_FALSE(IsTIFFStream(s));
    EXPECT_EQ(QVTIFFCountPages(s), 0);
  }
  // A valid BigTIFF is still recognised.
  Bytes bigOk("II+\0", 4);
  Put16(bigOk, 4, 8);
  Put64(bigOk, 8, 16);
  Put64(bigOk, 16, 2);
  for (int i = 0; i < 2; ++i) {
    const size_t e = 24 + i * 20;
    Put16(bigOk, e, static_cast<uint16_t>(256 + i));
    Put16(bigOk, e + 2, 3);
    Put64(bigOk, e + 4, 1);
    Put16(bigOk, e + 12, 8);
  }
  Put64(bigOk, 64, 0);
  EXPECT_EQ(Detect(Padded(bigOk, 100)), ioTIFF);
  // An entry count larger than the bytes left: only what is there is read.
  Bytes truncated = Tiff(true, {kImage});
  Put16(truncated, 8, 60000);
  EXPECT_EQ(Detect(truncated), ioTIFF);
  // Out-of-range and overflowing offsets.
  Bytes farOut = Tiff(true, {{{256, 3, 3, 0xFFFFFFF0u}, {257, 3, 1, 8}, {262, 3, 2, 0xFFFFFFFFu}}});
  EXPECT_EQ(Detect(farOut), ioTIFF);
  Put32(farOut, 4, 0xFFFFFFFFu);
  EXPECT_EQ(Detect(farOut), ioUnknown);
  // A PNM whose comment runs for 100 MB.
  Bytes pnm = Bytes("P6\n#") + Bytes(100u << 20, 'c');
  EXPECT_EQ(Detect(pnm), ioUnknown);
  {
    Bytes shortComment = Bytes("P6\n#") + Bytes(1000, 'c') + "\n4 4\n255\n";
    TQVMemStream s(shortComment.data(), static_cast<int64_t>(shortComment.size()));
    EXPECT_TRUE(TryPXM(s));
  }
  // An icon directory claiming 65535 entries in a small file.
  Bytes icons = Icon(1);
  Put16(icons, 4, 65535);
  EXPECT_EQ(Detect(icons), ioUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- files ----

class FileDetection : public ::testing::Test {
 protected:
  void SetUp() override { QVInitEngine(); }
  std::string Make(const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    WriteFile(path, bytes);
    return path;
  }
  test::TempDir dir;
};

TEST_F(FileDetection, ModesCombineContentAndExtension) {
  const Bytes bmp = Padded("BM", 40);
  const Bytes tiff = Tiff(true, {kImage});
  const Bytes cr2 = Tiff(true, {kImage}, 0, Bytes("CR\x02\0\0\0\0\0", 8));
  struct Case {
    std::string name;
    Bytes bytes;
    TQVFileType content, verify, fallback;
  } cases[] = {
      {"a.bmp", bmp, ioBMP, ioBMP, ioBMP},
      {"b.jpg", bmp, ioBMP, ioUnknown, ioBMP},
      {"c.bin", bmp, ioBMP, ioUnknown, ioBMP},
      {"d.cur", Icon(1), ioICO, ioCUR, ioICO},  // icons and cursors: the extension decides
      {"e.ico", Icon(2), ioCUR, ioICO, ioCUR},
      {"f.png", Icon(1), ioICO, ioUnknown, ioICO},  // an icon is not verified as PNG
      {"g.tif", tiff, ioTIFF, ioTIFF, ioTIFF},
      {"h.nef", tiff, ioRAW, ioRAW, ioRAW},  // raw extension on TIFF structure
      {"i.tif", cr2, ioRAW, ioUnknown, ioRAW},
      {"j.png", Bytes("nothing to see"), ioUnknown, ioUnknown, ioPNG},
      {"k", Bytes("nothing"), ioUnknown, ioUnknown, ioUnknown},
      {"l.avi", Padded(Bytes("RIFF\0\0\0\0AVI ", 12), 20), ioAVI, ioAVI, ioAVI},
      {"m.bin", Padded(Bytes("RIFF\0\0\0\0AVI ", 12), 20), ioAVI, ioUnknown, ioAVI},
  };
  for (const Case& c : cases) {
    const std::string path = Make(c.name, c.bytes);
    EXPECT_EQ(FindFileFormat(path, ffContentOnly), c.content) << c.name;
    EXPECT_EQ(FindFileFormat(path, ffVerifyByExtension), c.verify) << c.name;
    EXPECT_EQ(FindFileFormat(path, ffFallbackToExtension), c.fallback) << c.name;
  }
  EXPECT_EQ(FindFileFormat("", ffContentOnly), ioUnknown);
  EXPECT_EQ(FindFileFormat("", ffFallbackToExtension), ioUnknown);
  // A missing file: only the extension rules.
  EXPECT_EQ(FindFileFormat(dir.file("missing.png"), ffContentOnly), ioUnknown);
  EXPECT_EQ(FindFileFormat(dir.file("missing.png"), ffVerifyByExtension), ioUnknown);
  EXPECT_EQ(FindFileFormat(dir.file("missing.png"), ffFallbackToExtension), ioPNG);
  // An external format registered for an extension wins whatever the content.
  auto plugin = std::make_unique<TQVFileFormatInfo>();
  plugin->FileType = ioUSER + 2;
  plugin->Extensions = "ZZB";
  QVFileFormatAdd(std::move(plugin));
  EXPECT_EQ(FindFileFormat(Make("n.zzb", bmp), ffContentOnly), ioUSER + 2);
  QVFileFormatRemove(ioUSER + 2);
}

TEST_F(FileDetection, SpecialFilesGiveNoContent) {
  const std::string fifo = dir.file("x.tif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("d.tif");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  alarm(10);  // a FIFO that blocked the open would end the process here
  EXPECT_EQ(FindFileFormat(fifo, ffContentOnly), ioUnknown);
  EXPECT_EQ(FindFileFormat(fifo, ffFallbackToExtension), ioTIFF);
  EXPECT_EQ(FindFileFormat(folder, ffContentOnly), ioUnknown);
  auto& settings = QVGlobalSettings();
  settings.UseDefaultFileExists = true;  // the directory now "exists"; the open still refuses it
  EXPECT_EQ(FindFileFormat(folder, ffContentOnly), ioUnknown);
  settings.UseDefaultFileExists = false;
  EXPECT_EQ(FindFileFormat("/dev/null", ffContentOnly), ioUnknown);
  alarm(0);
}

TEST_F(FileDetection, SizeAboveFourGiBIsNotTruncated) {
  // A 20-byte BMP header in a sparse file of 4 GiB + 10 bytes: read as 32 bits the size
  // would be 10 and fail the "more than 14 bytes" gate.
  const std::string path = Make("big.dat", Padded("BM", 20));
  if (::truncate(path.c_str(), 4294967306LL) != 0) GTEST_SKIP() << "no sparse files here";
  EXPECT_EQ(FindFileFormat(path, ffContentOnly), ioBMP);
  // The same size with a comment-only PNM: the comment cap ends the test quickly.
  const std::string pnm = Make("comment.ppm", "P6\n#");
  ASSERT_EQ(::truncate(pnm.c_str(), 100LL << 20), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FindFileFormat(pnm, ffContentOnly), ioUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FileDetection, FrameCounts) {
  const std::string tif = Make("three.tif", Tiff(false, {kImage, kImage, kImage}));
  EXPECT_EQ(QVGetFileFramesCount(tif), 3);
  const std::string cycle = Make("cycle.tif", Tiff(true, {kImage, kImage}, 8));
  EXPECT_EQ(QVGetFileFramesCount(cycle), 2);
  Bytes icons = Icon(1);
  Put16(icons, 4, 2);
  EXPECT_EQ(QVGetFileFramesCount(Make("two.ico", icons)), 2);
  Bytes dcx = Dcx();
  Put32(dcx, 8, 14);
  Put32(dcx, 12, 0);
  EXPECT_EQ(QVGetFileFramesCount(Make("two.dcx", dcx)), 2);
  EXPECT_EQ(QVGetFileFramesCount(Make("one.png", "whatever")), 1);
  EXPECT_EQ(QVGetFileFramesCount(Make("clip.avi", "whatever")), 0);
  EXPECT_EQ(QVGetFileFramesCount(Make("x.unknownext", "whatever")), 0);
  EXPECT_EQ(QVGetFileFramesCount(Make("x.dcm", "whatever")), 0);  // no DICOM counter
  EXPECT_EQ(QVGetFileFramesCount(Make("x.txt.tif", "not a tiff at all")), 0);
  // The file-open error comes through, except for GIF.
  EXPECT_THROW(QVGetFileFramesCount(dir.file("missing.tif")), EQVFOpenError);
  EXPECT_EQ(EnumGIFIm(dir.file("missing.gif")), 0);
  // A codec that lands registers its counter.
  QVSetFormatFrameCounter(ioGIF, [](TQVStream&) { return 7; });
  EXPECT_EQ(QVGetFileFramesCount(Make("anim.gif", "GIF89a")), 7);
  QVSetFormatFrameCounter(ioGIF, nullptr);
  EXPECT_EQ(QVGetFileFramesCount(dir.file("anim.gif")), 0);
}
