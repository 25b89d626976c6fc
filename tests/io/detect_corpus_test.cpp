// Detection and frame counts on files written by other programs (ImageMagick, libtiff's
// tools, exiftool), checked against a table and against `file` as an independent oracle.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/registry.h"
#include "platform/settings.h"
#include "support/tempdir.h"

using namespace quarvel;
using test::HaveProgram;
using test::RunCommand;

namespace {

const char* kConvert = "/usr/bin/convert";

std::string Output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// What `file --brief` says, as a file type; ioUnknown when it names no format of ours.
TQVFileType OracleType(const std::string& text) {
  static const struct {
    const char* prefix;
    TQVFileType type;
  } kMap[] = {
      {"TIFF image data", ioTIFF}, {"Big TIFF image data", ioTIFF}, {"GIF image data", ioGIF},
      {"JPEG image data", ioJPEG}, {"PCX ver.", ioPCX},            {"PC bitmap", ioBMP},
      {"PNG image data", ioPNG},   {"Targa image data", ioTGA},     {"Netpbm image data", ioPXM},
      {"DCX multi-page", ioDCX},   {"JPEG 2000 Part 1 (JP2)", ioJP2}, {"JPEG 2000 codestream", ioJ2K},
      {"Adobe Photoshop Image", ioPSD},
  };
  for (const auto& m : kMap)
    if (text.rfind(m.prefix, 0) == 0) return m.type;
  if (text.rfind("MS Windows icon resource", 0) == 0) return ioICO;
  if (text.rfind("MS Windows cursor resource", 0) == 0) return ioCUR;
  return ioUnknown;
}

struct CorpusFile {
  std::string name;     // as written, with its proper extension
  std::string command;  // makes it in the corpus folder
  TQVFileType content;  // by content alone
  TQVFileType byName;   // verified by its own extension
};

class DetectCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram(kConvert)) return;
    dir = new test::TempDir();
    const std::string d = dir->path() + "/";
    const std::string red = std::string(kConvert) + " -size 8x8 xc:red ";
    files = {
        {"a.tif", red + "tif:" + d + "a.tif", ioTIFF, ioTIFF},
        {"b.tif", red + "TIFF64:" + d + "b.tif", ioTIFF, ioTIFF},
        {"c.gif", red + d + "c.gif", ioGIF, ioGIF},
        {"d.jpg", red + d + "d.jpg", ioJPEG, ioJPEG},
        {"e.pcx", red + d + "e.pcx", ioPCX, ioPCX},
        {"f.bmp", red + d + "f.bmp", ioBMP, ioBMP},
        {"g.ico", red + d + "g.ico", ioICO, ioICO},
        {"h.cur", red + d + "h.cur", ioICO, ioCUR},  // written as an icon directory; the name makes it a cursor
        {"i.png", red + d + "i.png", ioPNG, ioPNG},
        {"j.tga", red + d + "j.tga", ioTGA, ioTGA},
        {"k.ppm", red + d + "k.ppm", ioPXM, ioPXM},
        {"l.pgm", red + d + "l.pgm", ioPXM, ioPXM},
        {"m.pbm", red + d + "m.pbm", ioPXM, ioPXM},
        {"n.dcx", red + d + "n.dcx", ioDCX, ioDCX},
        {"o.jp2", red + d + "o.jp2", ioJP2, ioJP2},
        {"p.j2k", red + d + "p.j2k", ioJ2K, ioJ2K},
        {"q.psd", red + d + "q.psd", ioPSD, ioPSD},
        {"r.wbmp", red + d + "r.wbmp", ioUnknown, ioUnknown},  // WBMP has no content test
        {"s.tif", "tiffcp -B " + d + "a.tif " + d + "s.tif", ioTIFF, ioTIFF},
        {"t.dng", "cp " + d + "a.tif " + d + "t.dng && exiftool -q -overwrite_original -DNGVersion=1.4.0.0 " + d + "t.dng",
         ioUnknown, ioUnknown},  // a DNG is never TIFF; it falls through to the (absent) raw test
    };
    for (auto& f : files)
      if (RunCommand(f.command + " >/dev/null 2>&1") != 0) f.name.clear();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!dir) GTEST_SKIP() << "ImageMagick is not installed";
    QVInitEngine();
  }
  static test::TempDir* dir;
  static std::vector<CorpusFile> files;
};

test::TempDir* DetectCorpus::dir = nullptr;
std::vector<CorpusFile> DetectCorpus::files;

}  // namespace

TEST_F(DetectCorpus, ByContentByNameAndUnderAWrongName) {
  for (const CorpusFile& f : files) {
    if (f.name.empty()) continue;  // the tool could not write it here
    const std::string path = dir->file(f.name);
    EXPECT_EQ(FindFileFormat(path, ffContentOnly), f.content) << f.name;
    EXPECT_EQ(FindFileFormat(path, ffVerifyByExtension), f.byName) << f.name;
    const TQVFileType byExtension = QVFilenameToFileFormat(path);
    EXPECT_EQ(FindFileFormat(path, ffFallbackToExtension), f.content != ioUnknown ? f.content : byExtension)
        << f.name;
    // The same bytes under a name that says nothing.
    const std::string renamed = dir->file("renamed-" + f.name + ".dat");
    ASSERT_EQ(RunCommand("cp " + path + " " + renamed), 0);
    EXPECT_EQ(FindFileFormat(renamed, ffContentOnly), f.content) << f.name;
    EXPECT_EQ(FindFileFormat(renamed, ffVerifyByExtension), ioUnknown) << f.name;
    EXPECT_EQ(FindFileFormat(renamed, ffFallbackToExtension), f.content) << f.name;
  }
  // The DNG by its name is camera raw.
  EXPECT_EQ(FindFileFormat(dir->file("t.dng"), ffFallbackToExtension), ioRAW);
}

TEST_F(DetectCorpus, AgreesWithTheFileCommand) {
  if (!HaveProgram("file")) GTEST_SKIP() << "file is not installed";
  int compared = 0;
  for (const CorpusFile& f : files) {
    if (f.name.empty()) continue;
    const std::string path = dir->file(f.name);
    const std::string text = Output("file --brief " + path);
    const TQVFileType oracle = OracleType(text);
    if (oracle == ioUnknown) continue;  // `file` names nothing of ours (WBMP, or DNG as TIFF below)
    TQVFileType ours = FindFileFormat(path, ffContentOnly);
    if (f.name == "t.dng") continue;  // `file` sees the TIFF structure; we refuse DNG as TIFF on purpose
    if (oracle == ioICO && ours == ioCUR) ours = ioICO;
    EXPECT_EQ(ours, oracle) << f.name << ": " << text;
    ++compared;
  }
  EXPECT_GE(compared, 15);
}

TEST_F(DetectCorpus, FrameCountsAgreeWithIdentifyAndTiffinfo) {
  const std::string d = dir->path() + "/";
  const std::string c = kConvert;
  ASSERT_EQ(RunCommand(c + " -size 8x8 xc:red xc:green xc:blue " + d + "three.tif"), 0);
  ASSERT_EQ(RunCommand(c + " -size 8x8 xc:red xc:blue " + d + "two.dcx"), 0);
  ASSERT_EQ(RunCommand(c + " -size 32x32 xc:red -define icon:auto-resize=16,32 " + d + "two.ico"), 0);
  if (HaveProgram("tiffinfo")) {
    EXPECT_EQ(Output("tiffinfo " + d + "three.tif 2>/dev/null | grep -c 'TIFF Directory'"), "3");
  }
  for (const char* name : {"three.tif", "two.dcx", "two.ico", "a.tif", "b.tif", "s.tif"}) {
    const std::string path = d + name;
    const std::string frames = Output("/usr/bin/identify " + path + " 2>/dev/null | wc -l");
    EXPECT_EQ(std::to_string(QVGetFileFramesCount(path)), frames) << name;
  }
  EXPECT_EQ(QVGetFileFramesCount(d + "i.png"), 1);
}
