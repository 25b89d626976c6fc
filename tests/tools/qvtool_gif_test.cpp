// qvtool with GIF: info counts the frames, pages writes one composed picture per frame,
// convert goes both ways, --all writes an animation, and a broken file says why.
#include <gtest/gtest.h>

#include <string>

#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel::test;

namespace {

const std::string kQvtool = QV_QVTOOL_PATH;

TEST(QvtoolGif, InfoPagesConvertAndFailures) {
  if (!HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  const std::string anim = dir.file("a.gif");
  // The three frames are a 30x20 red canvas (delay 10), an 8x8 blue square at +5+5 that is
  // disposed back to the previous state (delay 20), and a 4x4 lime square at +20+10 (delay 30).
  ASSERT_EQ(RunCommand("/usr/bin/convert -dispose none -delay 10 -size 30x20 xc:red -dispose previous -delay 20"
                       " \\( -size 8x8 xc:blue -repage +5+5 \\) -dispose none -delay 30 \\( -size 4x4 xc:lime"
                       " -repage +20+10 \\) -loop 0 " + anim + " 2>/dev/null"),
            0);
  const std::string info = CaptureOutput(kQvtool + " info " + anim);
  EXPECT_NE(info.find("pages: 3"), std::string::npos) << info;
  // The last frame is expected at the 30x20 canvas size, not its own 4x4 size.
  EXPECT_NE(info.find("2 width=30 height=20"), std::string::npos) << info;

  ASSERT_EQ(RunCommand(kQvtool + " pages " + anim + " " + dir.path() + " >/dev/null 2>&1"), 0);
  // Frame 2: frame 1 (blue, disposal 3) is gone again, lime drawn over red.
  const std::string probe = " -format '%[pixel:p{6,6}] %[pixel:p{21,11}]' info:";
  // Pixel (6,6) lies inside the blue square's area (5..12), and pixel (21,11) lies inside the lime
  // one (20..23, 10..13).
  EXPECT_EQ(CaptureOutput("/usr/bin/convert " + dir.file("page-0002.pam") + probe),
            "srgba(255,0,0,1) srgba(0,255,0,1)");

  ASSERT_EQ(RunCommand(kQvtool + " convert " + anim + " " + dir.file("all.gif") + " --all >/dev/null 2>&1"), 0);
  // %T prints each frame's delay, so every frame must keep its delay and the full canvas size.
  EXPECT_EQ(CaptureOutput("/usr/bin/identify -format '%T %wx%h,' " + dir.file("all.gif")),
            "10 30x20,20 30x20,30 30x20,");
  // Page 1 is blue over red, so the TIFF-to-GIF round trip must keep blue at (6,6) and red at
  // (1,1).
  ASSERT_EQ(RunCommand(kQvtool + " convert " + anim + " " + dir.file("one.tif") + " --page 1 >/dev/null 2>&1"), 0);
  ASSERT_EQ(RunCommand(kQvtool + " convert " + dir.file("one.tif") + " " + dir.file("back.gif") + " >/dev/null 2>&1"),
            0);
  const std::string probe2 = " -format '%[pixel:p{6,6}] %[pixel:p{1,1}]' info:";
  EXPECT_EQ(CaptureOutput("/usr/bin/convert " + dir.file("back.gif") + probe2),
            "srgb(0,0,255) srgb(255,0,0)");

  std::vector<uint8_t> broken = ReadFileBytes(anim);
  // Keeping only the first 40 bytes cuts the file short, and the error must then name the GIF
  // reader.
  broken.resize(40);
  WriteFileBytes(dir.file("broken.gif"), broken);
  const std::string err =
      CaptureOutput(kQvtool + " convert " + dir.file("broken.gif") + " " + dir.file("x.tif") + " 2>&1");
  EXPECT_NE(err.find("GIF:"), std::string::npos) << err;
}

}  // namespace
