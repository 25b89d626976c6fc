/*
 * Checks the file-format registry: the built-in table's order and sample entries, GIF status
 * following the LZW hooks, filter strings, extension extraction and lookup, the type chosen for
 * saving by name, and adding or removing entries. Tests built on RegistryTest may change the table
 * or the global GIF hooks, because TearDown restores the hooks and re-registers the formats. The
 * plain TEST cases only read the table that QVInitEngine set up, through the fixture runs or other
 * earlier initialisation.
 */
#include "io/registry.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/formats.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

namespace {

// Does nothing and reports success; only its being non-null matters to QVUpdateGIFStatus.
bool FakeGifDecoder(TQVStream*, int32_t, int32_t, bool, uint8_t*) { return true; }

// Tests that change the registry or the GIF hooks put both back.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialising first means the saved hooks are the engine's own values, not leftovers.
    QVInitEngine();
    auto& s = QVGlobalSettings();
    fDec = s.DefGIF_LZWDECOMPFUNC;
    fComp = s.DefGIF_LZWCOMPFUNC;
  }
  void TearDown() override {
    auto& s = QVGlobalSettings();
    s.DefGIF_LZWDECOMPFUNC = fDec;
    s.DefGIF_LZWCOMPFUNC = fComp;
    // Rebuilds the table after the hooks are back, undoing any QVFileFormatAdd/Remove or GIF
    // status change made by the test.
    QVRegisterFormats();
  }
  GIFLZWDecompFunc fDec;
  GIFLZWCompFunc fComp;
};

}  // namespace

TEST_F(RegistryTest, BuiltInTableInRegistrationOrder) {
  const std::vector<TQVFileType> order = {ioTIFF, ioGIF,  ioJPEG, ioPCX, ioBMP, ioBMPRAW, ioICO, ioCUR, ioPNG,
                                          ioDICOM, ioWMF, ioEMF, ioTGA, ioPXM, ioWBMP,  ioJP2, ioJ2K, ioPS,
                                          ioPDF,  ioDCX,  ioRAW, ioPSD, ioQVV, ioLYR,   ioALL};
  const auto& formats = QVFileFormats();
  // The exact size check means any new built-in format must be added to `order` as well.
  ASSERT_EQ(formats.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(formats[i]->FileType, order[i]) << i;
    EXPECT_TRUE(formats[i]->InternalFormat);
  }
  // The table lacks these ids even though name lookups elsewhere return ioHDP (.jxr) and ioAVI.
  EXPECT_EQ(QVFileFormatGetInfo(ioHDP), nullptr);  // no decoding component here
  EXPECT_EQ(QVFileFormatGetInfo(ioUnknown), nullptr);
  EXPECT_EQ(QVFileFormatGetInfo(ioAVI), nullptr);

  struct Row {
    TQVFileType type;
    const char* name;
    const char* suitable;
    TPreviewParams page;
    bool reader, writer;
  } rows[] = {
      {ioTIFF, "TIFF Image", "tiff", QVPreviewSet(ppTIFF), true, true},
      {ioBMPRAW, "Raw Bitmap", "", 0, true, true},
      {ioCUR, "Windows Cursor", "cur", 0, true, false},
      {ioWMF, "Windows Metafile", "wmf", 0, true, false},
      {ioTGA, "Targa Image", "targa", QVPreviewSet(ppTGA), true, true},
      {ioJ2K, "JPEG2000 Code Stream", "j2k", QVPreviewSet(ppJ2000), true, true},
      {ioRAW, "Camera Raw Image", "raw", 0, true, false},
  };
  for (const Row& r : rows) {
    const TQVFileFormatInfo* e = QVFileFormatGetInfo(r.type);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FullName, r.name);
    EXPECT_EQ(e->SuitableExtension, r.suitable);
    EXPECT_EQ(e->DialogPage, r.page);
    EXPECT_EQ(e->HasReader, r.reader) << r.name;
    EXPECT_EQ(e->HasWriter, r.writer) << r.name;
  }
  // TIFF lists six extensions at indexes 0..5, so index 6 falls past the end and gives an empty
  // string.
  EXPECT_EQ(QVFileFormatGetExtCount(ioRAW), 35);
  EXPECT_EQ(QVFileFormatGetExt(ioTIFF, 5), "XIF");
  EXPECT_EQ(QVFileFormatGetExt(ioTIFF, 6), "");
  EXPECT_EQ(QVFileFormatGetExtCount(ioBMPRAW), 0);
}

TEST_F(RegistryTest, GifStatusFollowsTheLzwHooks) {
  auto& s = QVGlobalSettings();
  s.DefGIF_LZWDECOMPFUNC = nullptr;
  s.DefGIF_LZWCOMPFUNC = nullptr;
  // The entry's flags change only when this is called after the hooks are set. A decoder alone
  // turns on reading, while writing stays off with no compressor.
  QVUpdateGIFStatus();
  EXPECT_FALSE(QVFileFormatGetInfo(ioGIF)->HasReader);
  EXPECT_FALSE(IsKnownFormat("a.gif", false));
  s.DefGIF_LZWDECOMPFUNC = FakeGifDecoder;
  QVUpdateGIFStatus();
  EXPECT_TRUE(QVFileFormatGetInfo(ioGIF)->HasReader);
  EXPECT_FALSE(QVFileFormatGetInfo(ioGIF)->HasWriter);
  EXPECT_TRUE(IsKnownFormat("a.gif", false));
  // Loadable filter: the six TIFF patterns, then GIF; no trailing separator.
  const std::string all = GetAllSupportedFileExtensions(true, false, false);
  // rfind with position 0 succeeds only at the start, so this is a prefix test.
  EXPECT_EQ(all.rfind("*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif;*.gif;*.jpg;", 0), 0u) << all;
  EXPECT_NE(all.back(), ';');
  // Save-only: GIF (no encoder) and CUR (no writer) are left out.
  const std::string save = GetAllSupportedFileExtensions(false, true, false);
  EXPECT_EQ(save.find("*.gif"), std::string::npos);
  EXPECT_EQ(save.find("*.cur"), std::string::npos);
  EXPECT_NE(save.find("*.ico"), std::string::npos);
}

TEST_F(RegistryTest, FilterStrings) {
  EXPECT_EQ(GetFileExtensionsOfType(ioTIFF), "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
  EXPECT_EQ(GetFileExtensionsOfType(ioBMPRAW), "");
  EXPECT_EQ(GetFileExtensionsOfType(ioHDP), "");
  EXPECT_EQ(GetAllSupportedFileExtensions(false, false, false), "");
  // The video flag alone yields just "*.avi", while with loadable formats the full video list ends
  // the string.
  EXPECT_EQ(GetAllSupportedFileExtensions(false, false, true), "*.avi");
  const std::string withVideo = GetAllSupportedFileExtensions(true, false, true);
  const std::string tail = ";*.avi;*.mpe;*.mpg;*.mpeg;*.wmv";
  EXPECT_EQ(withVideo.substr(withVideo.size() - tail.size()), tail);
  EXPECT_NE(withVideo.find("*.crw;*.cr2;*.dng"), std::string::npos);
}

TEST(RegistryExtensions, ExtractAndMatch) {
  struct {
    const char* name;
    const char* ext;
  } extract[] = {
      {"/a/b/photo.TIF", ".tif"}, {"photo.tar.GZ", ".gz"}, {"/dir.d/noext", ""}, {"noext", ""},
      {"c:\\x\\y.PnG", ".png"},   {"file.", "."},          {"/a/.hidden", ".hidden"},
      {"\xc3\x89T\xc3\x89.JPG", ".jpg"},  // bytes outside ASCII are left alone
  };
  for (const auto& c : extract) {
    EXPECT_EQ(QVExtractFileExtW(c.name, true), c.ext) << c.name;
    // The form without the dot drops the expected value's first character, and an empty result
    // stays empty.
    EXPECT_EQ(QVExtractFileExtW(c.name, false), *c.ext ? c.ext + 1 : "") << c.name;
  }
  // Whole-token lookup.
  EXPECT_EQ(QVFileFormatGetInfo2(".TIF")->FileType, ioTIFF);
  EXPECT_EQ(QVFileFormatGetInfo2("xif")->FileType, ioTIFF);
  EXPECT_EQ(QVFileFormatGetInfo2("pix")->FileType, ioTGA);
  EXPECT_EQ(QVFileFormatGetInfo2("Cr2")->FileType, ioRAW);
  // Lookup needs a whole extension: "jp" is no match for "jpg", and of "..tif" only one leading
  // dot is dropped.
  EXPECT_EQ(QVFileFormatGetInfo2("jp"), nullptr);
  EXPECT_EQ(QVFileFormatGetInfo2(""), nullptr);
  EXPECT_EQ(QVFileFormatGetInfo2("."), nullptr);
  EXPECT_EQ(QVFileFormatGetInfo2("..tif"), nullptr);
  // Substring matcher: kept as it is, including its partial matches.
  EXPECT_TRUE(QVFileExtInExtensions("TIFF", "*.tif;*.tiff"));
  EXPECT_TRUE(QVFileExtInExtensions(".gz", "*.tar.gz;*.bmp"));
  EXPECT_TRUE(QVFileExtInExtensions(".anything", "*.*"));
  EXPECT_TRUE(QVFileExtInExtensions("", "*.*;"));
  EXPECT_FALSE(QVFileExtInExtensions("", "*.tif"));
  EXPECT_FALSE(QVFileExtInExtensions(".ti", "*.tif;*.tiff"));
  EXPECT_TRUE(QVFileExtInExtensions(".cr2", "*.CRW;*.CR2;*.DNG"));

  // Video types are not table entries, yet the extension mapping still knows them.
  EXPECT_EQ(QVExtToFileFormat(".MPG"), ioMPEG);
  EXPECT_EQ(QVExtToFileFormat("tif"), ioTIFF);
  EXPECT_EQ(QVExtToFileFormat(".wmv"), ioWMV);
  EXPECT_EQ(QVExtToFileFormat(".xyz"), ioUnknown);
  EXPECT_EQ(QVFilenameToFileFormat("/x/y.Jpeg"), ioJPEG);
}

TEST(RegistryExtensions, InternalFileTypeForSaving) {
  struct {
    const char* name;
    bool multi;
    TQVFileType type;
  } cases[] = {
      {"a.jpe", false, ioJPEG}, {"a.tiff", false, ioTIFF}, {"a.win", false, ioTGA},  {"a.pix", false, ioUnknown},
      {"a.xif", false, ioUnknown}, {"a.nef", false, ioRAW}, {"a.SRW", false, ioRAW}, {"a.jxr", false, ioHDP},
      {"a.v2", false, ioDICOM}, {"a.avi", false, ioUnknown}, {"a.avi", true, ioAVI}, {"a.cur", false, ioCUR},
      {"noext", true, ioUnknown}, {"a.psb", false, ioPSD},
  };
  // .pix and .xif give ioUnknown for saving while IsKnownFormat accepts them for loading; .avi
  // maps to ioAVI only when multi is true.
  for (const auto& c : cases) EXPECT_EQ(QVFilenameToInternalFileType(c.name, c.multi), c.type) << c.name;
  EXPECT_TRUE(IsKnownFormat("a.xif", false));
  EXPECT_TRUE(IsKnownFormat("a.pix", false));
  EXPECT_TRUE(IsKnownFormat("a.wbmp", false));
  EXPECT_FALSE(IsKnownFormat("a.avi", false));
  EXPECT_TRUE(IsKnownFormat("a.MPEG", true));
  EXPECT_FALSE(IsKnownFormat("a.txt", true));
}

TEST_F(RegistryTest, AddRemoveAndPlaceholders) {
  auto plugin = std::make_unique<TQVFileFormatInfo>();
  plugin->FileType = ioUSER;
  plugin->FullName = "User";
  plugin->Extensions = "USR;US2";
  plugin->HasReader = true;
  QVFileFormatAdd(std::move(plugin));
  // With no SuitableExtension given, the first token of Extensions is reported.
  EXPECT_EQ(QVFileFormatGetInfo(ioUSER)->SuitableExtension, "USR");
  EXPECT_EQ(QVFileFormatGetInfo2(".us2")->FileType, ioUSER);
  // A second entry with the same id is never found.
  auto shadow = std::make_unique<TQVFileFormatInfo>();
  shadow->FileType = ioUSER;
  shadow->Extensions = "SHD";
  // The earlier entry with this id wins every lookup. Each QVFileFormatRemove takes out only the
  // first match, which exposes the shadow.
  QVFileFormatAdd(std::move(shadow));
  EXPECT_EQ(QVFileFormatGetInfo(ioUSER)->FullName, "User");
  QVFileFormatRemove(ioUSER);
  EXPECT_EQ(QVFileFormatGetInfo(ioUSER)->Extensions, "SHD");
  QVFileFormatRemove(ioUSER);
  EXPECT_EQ(QVFileFormatGetInfo(ioUSER), nullptr);
  QVFileFormatRemove(ioUSER);  // nothing left: no effect

  // Internal entries' placeholders report failure, not success.
  std::atomic<bool> aborting{false};
  // Binds the aborting flag, which the placeholder functions set to signal failure.
  TProgressRec progress = NullProgressRec(aborting, true);
  TQVMemoryStream stream;
  // The placeholders never touch the image or the parameters.
  alignas(64) static unsigned char dummy[64];
  auto& bitmap = *reinterpret_cast<TQVBitmap*>(dummy);
  auto& params = *reinterpret_cast<TIOParams*>(dummy);
  const TQVFileFormatInfo* raw = QVFileFormatGetInfo(ioBMPRAW);
  raw->ReadFunction(stream, bitmap, params, progress, false);
  // The flag is cleared so the write placeholder's effect is seen on its own.
  EXPECT_TRUE(aborting.load());
  aborting = false;
  QVFileFormatGetInfo(ioPDF)->WriteFunction(stream, bitmap, params, progress);
  EXPECT_TRUE(aborting.load());
  // The placeholder try function rejects the stream.
  EXPECT_FALSE(raw->TryFunction(stream, ioBMPRAW));
}
