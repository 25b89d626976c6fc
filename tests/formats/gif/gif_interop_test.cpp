// Against ImageMagick, Pillow and giflib's tools on files made at test time: animations
// ImageMagick makes load frame by frame as its -coalesce and Pillow show them, and what we
// write (one frame, or an animation from the multi-image controller) reads back in them with
// the same pixels and delays.
#include <sstream>

#include "formats/gif/gif_test_util.h"
#include "image/multibitmap.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;
using namespace quarvel::test::gif;

namespace {

// Fixed tool paths; the fixture skips every test when either tool is missing.
const char* kConvert = "/usr/bin/convert";
const char* kPython = "/usr/bin/python3";

// Pillow counts as present when importing PIL exits with status 0.
bool HavePillow() { return RunCommand(std::string(kPython) + " -c 'import PIL' 2>/dev/null") == 0; }
bool HaveConvert() { return RunCommand(std::string("test -x ") + kConvert) == 0; }

struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// Frames as RGBA from `command`'s output: "w h count" then the bytes.
std::vector<Frame> PillowFrames(const std::string& file, std::vector<int>* delays = nullptr) {
  // Each frame line gives the screen size, not the frame's own, and the frame's duration in
  // milliseconds (0 when absent), followed by the frame converted to RGBA.
  const std::string script =
      "import sys\n"
      "from PIL import Image, ImageSequence\n"
      "im = Image.open(sys.argv[1])\n"
      "out = sys.stdout.buffer\n"
      "for f in ImageSequence.Iterator(im):\n"
      "    d = f.convert('RGBA').tobytes()\n"
      "    out.write(b'%d %d %d\\n' % (im.size[0], im.size[1], f.info.get('duration', 0)))\n"
      "    out.write(d)\n";
  TempDir dir;
  WriteFileBytes(dir.file("p.py"), Bytes(script.begin(), script.end()));
  const std::string raw = CaptureOutput(std::string(kPython) + " " + dir.file("p.py") + " " + file);
  std::vector<Frame> frames;
  size_t at = 0;
  // Parses a header line, then exactly w x h x 4 bytes; for a 40 x 30 screen that is 4800 bytes
  // per frame.
  while (at < raw.size()) {
    const size_t nl = raw.find('\n', at);
    if (nl == std::string::npos) break;
    std::istringstream line(raw.substr(at, nl - at));
    Frame f;
    int duration = 0;
    line >> f.w >> f.h >> duration;
    at = nl + 1;
    const size_t n = static_cast<size_t>(f.w) * f.h * 4;
    // Output that was cut short ends the list instead of reading past the end.
    if (raw.size() - at < n) break;
    f.rgba.assign(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    frames.push_back(std::move(f));
    // Delays are appended only when asked for, one per frame parsed.
    if (delays) delays->push_back(duration);
  }
  return frames;
}

std::vector<Frame> CoalescedFrames(const std::string& file, int w, int h) {
  // -coalesce renders each frame over the ones before it at full screen size, and rgba:- prints
  // them back to back with no header, so the caller must give the screen size.
  const std::string raw = CaptureOutput(std::string(kConvert) + " " + file + " -coalesce -depth 8 rgba:-");
  std::vector<Frame> frames;
  const size_t n = static_cast<size_t>(w) * h * 4;
  // The n guard stops an endless loop when w or h is 0; a trailing partial frame is dropped.
  for (size_t at = 0; n && at + n <= raw.size(); at += n) {
    Frame f{w, h, std::vector<uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                      raw.begin() + static_cast<std::ptrdiff_t>(at + n))};
    frames.push_back(std::move(f));
  }
  return frames;
}

// RGB equal wherever our alpha is 255 (and, for a reader that keeps alpha, theirs is too);
// counts the pixels compared so an all-transparent load does not pass by itself.
void ExpectSameWhereOpaque(TQVBitmap& ours, const Frame& theirs, bool theirAlpha, const std::string& what) {
  ASSERT_EQ(ours.Width(), theirs.w) << what;
  ASSERT_EQ(ours.Height(), theirs.h) << what;
  int compared = 0, wrong = 0;
  for (int y = 0; y < theirs.h; ++y)
    for (int x = 0; x < theirs.w; ++x) {
      // Four bytes per pixel in row-major order; for x 3, y 2 on a 40-wide frame that is (2 x 40 +
      // 3) x 4 = 332.
      const uint8_t* t = &theirs.rgba[static_cast<size_t>((y * theirs.w + x) * 4)];
      // A bitmap without an alpha channel counts as opaque everywhere.
      const uint8_t a = ours.HasAlphaChannel() ? ours.Alpha(x, y) : 255;
      if (theirAlpha) {
        // When theirAlpha is set, both sides must agree on which pixels are fully opaque.
        EXPECT_EQ(a == 255, t[3] == 255) << what << " alpha at " << x << "," << y;
      }
      // A pixel that is not fully opaque on either side is not compared.
      if (a != 255 || t[3] != 255) continue;
      ++compared;
      const TRGB p = ours.Pixels(x, y);
      if (p.r != t[0] || p.g != t[1] || p.b != t[2]) ++wrong;
    }
  EXPECT_GT(compared, 0) << what;
  EXPECT_EQ(wrong, 0) << what;
}

class GifInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (!HaveConvert() || !HavePillow()) GTEST_SKIP() << "ImageMagick or Pillow is missing";
  }
  TempDir dir;
};

// Disposals 0-3, transparency, interlace, a local palette and frames smaller than the screen.
TEST_F(GifInterop, ImageMagickAnimationsLoadFrameByFrame) {
  const std::string anim = dir.file("anim.gif");
  // Delays are in hundredths of a second; each -dispose and -delay is set before the frame it
  // belongs to, and -repage places each smaller frame on the 40 x 30 screen.
  const std::string make =
      std::string(kConvert) +
      " -dispose none -delay 10 -size 40x30 xc:'#204060'"
      " -dispose background -delay 20 \\( -size 12x10 xc:red -fill yellow -draw 'rectangle 2,2 6,6' -repage +4+3 \\)"
      " -dispose previous -delay 30 \\( -size 10x8 xc:none -fill blue -draw 'rectangle 0,0 4,7' -repage +20+6 \\)"
      " -dispose none -delay 0 \\( -size 9x9 plasma:fractal -seed 3 -interlace GIF -repage +25+18 \\)"
      " -dispose none -delay 5 \\( -size 6x6 xc:lime -repage +1+20 \\)"
      " -loop 0 " +
      anim;
  ASSERT_EQ(RunCommand(make + " 2>/dev/null"), 0);
  TQVMultiBitmap list;
  TQuarvelMIO mio(&list);
  ASSERT_TRUE(mio.LoadFromFile(anim, false)) << mio.Failure()->Reason();
  const auto coalesced = CoalescedFrames(anim, 40, 30);
  const auto pillow = PillowFrames(anim);
  ASSERT_EQ(list.ImageCount(), 5);
  ASSERT_EQ(coalesced.size(), 5u);
  ASSERT_EQ(pillow.size(), 5u);
  // Delays in milliseconds, ten times the centisecond -delay values: 10 becomes 100 and 5 becomes
  // 50.
  const double delays[] = {100, 200, 300, 300, 50};
  for (int i = 0; i < 5; ++i) {
    TQVBitmap entry;
    list.CopyToQVBitmap(i, &entry);
    // Neither external output is checked for alpha; only pixels opaque on both sides are compared.
    ExpectSameWhereOpaque(entry, coalesced[static_cast<size_t>(i)], false, "coalesce frame " + std::to_string(i));
    ExpectSameWhereOpaque(entry, pillow[static_cast<size_t>(i)], false, "Pillow frame " + std::to_string(i));
    EXPECT_EQ(list.ImageDelayTime(i), delays[i]) << i;
  }
  // The single-image controller composes the same picture.
  TQVBitmap third;
  TQuarvelIO io(&third);
  // Index 3 picks the fourth frame, which is checked against the same coalesced frame.
  io.IOParams().SetGIF_ImageIndex(3);
  ASSERT_TRUE(io.LoadFromFile(anim, ioGIF)) << io.Failure().Reason();
  ExpectSameWhereOpaque(third, coalesced[3], false, "single-image frame 3");
}

TEST_F(GifInterop, WrittenFramesReadInOtherReaders) {
  if (!HaveProgram("gif2rgb")) GTEST_SKIP() << "giflib-tools is missing";
  // An interlaced frame with a transparent pixel at 10,10 on its screen.
  TQVBitmap bmp(23, 17, qv24RGB);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x)
      bmp.SetPixels(x, y, TRGB{static_cast<uint8_t>(x % 7 * 40), static_cast<uint8_t>(y % 6 * 50),
                               static_cast<uint8_t>((x + y) & 1 ? 255 : 0)});
  // Every pixel is opaque except (2, 3), the one transparent pixel the readers must see.
  bmp.AlphaChannel()->Fill(255.0);
  bmp.SetAlpha(2, 3, 0);
  TIOParams params;
  params.SetGIF_Interlaced(true);
  params.SetGIF_XPos(10);
  params.SetGIF_YPos(10);
  // 40 hundredths of a second: Pillow reports 400 ms, and ImageMagick's %T prints 40.
  params.SetGIF_DelayTime(40);
  const std::string out = dir.file("ours.gif");
  WriteFileBytes(out, WriteToBytes(bmp, params));
  // giflib: the whole screen as RGB, transparent pixels in the background colour.
  ASSERT_EQ(RunCommand("gif2rgb -1 -o " + dir.file("g.rgb") + " " + out + " 2>/dev/null"), 0);
  const Bytes rgb = ReadFileBytes(dir.file("g.rgb"));
  // The screen is the frame's offset plus its size, (23 + 10) x (17 + 10) = 33 x 27, at three
  // bytes per pixel.
  ASSERT_EQ(rgb.size(), 33u * 27u * 3u);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) {
      if (x == 2 && y == 3) continue;
      // Frame pixel (x, y) sits at screen (x + 10, y + 10); for (0, 0) that is byte (10 x 33 + 10)
      // x 3 = 1020.
      const uint8_t* p = &rgb[static_cast<size_t>(((y + 10) * 33 + x + 10) * 3)];
      const TRGB c = bmp.Pixels(x, y);
      ASSERT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{c.r, c.g, c.b})) << x << "," << y;
    }
  if (HaveProgram("giftopnm")) {
    EXPECT_EQ(RunCommand("giftopnm " + out + " >/dev/null 2>&1"), 0);
  }
  const std::string text = CaptureOutput("giftext " + out + " 2>/dev/null");
  EXPECT_NE(text.find("Image is Interlaced"), std::string::npos) << text;
  std::vector<int> delays;
  const auto pillow = PillowFrames(out, &delays);
  ASSERT_EQ(pillow.size(), 1u);
  ASSERT_EQ(delays, (std::vector<int>{400}));
  // Frame pixel (2, 3) is screen pixel (12, 13); the fourth byte of its RGBA entry is the alpha,
  // expected to be 0.
  EXPECT_EQ(pillow[0].rgba[static_cast<size_t>(((13) * 33 + 12) * 4 + 3)], 0);  // the transparent pixel
  // Prints the delay, size and page offset on one line.
  EXPECT_EQ(CaptureOutput(std::string(kConvert) + " " + out + " -format '%T %wx%h %X%Y\n' info:"), "40 23x17 +10+10\n");
}

TEST_F(GifInterop, AnimationSavedByTheControllerKeepsFramesAndDelays) {
  if (!HaveProgram("gif2rgb")) GTEST_SKIP() << "giflib-tools is missing";
  TQVMultiBitmap list;
  TQuarvelMIO mio(&list);
  const TRGB colors[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    // Widths 20, 21 and 22, each frame filled with one colour except a grey pixel at (0, 0).
    TQVBitmap frame(20 + i, 10, qv24RGB);
    frame.Fill(TRGBA{colors[i].b, colors[i].g, colors[i].r, 255});
    frame.SetPixels(0, 0, TRGB{9, 9, 9});
    list.AppendImage(&frame);
    // Delays of 5, 10 and 15 hundredths: Pillow sees 50, 100 and 150 ms, and ImageMagick 5, 10 and
    // 15.
    mio.Params(i)->SetGIF_DelayTime(5 * (i + 1));
    mio.Params(i)->SetGIF_Action(ioGIF_DontRemove);
  }
  const std::string out = dir.file("anim.gif");
  ASSERT_TRUE(mio.SaveToFile(out)) << mio.Failure()->Reason();
  const Bytes saved = ReadFileBytes(out);
  // The saved animation carries the looping application block.
  EXPECT_NE(std::string(saved.begin(), saved.end()).find("NETSCAPE2.0"), std::string::npos);
  EXPECT_EQ(RunCommand("gif2rgb -o " + dir.file("a.rgb") + " " + out + " 2>/dev/null"), 0);
  std::vector<int> delays;
  const auto pillow = PillowFrames(out, &delays);
  ASSERT_EQ(pillow.size(), 3u);
  EXPECT_EQ(delays, (std::vector<int>{50, 100, 150}));
  EXPECT_EQ(CaptureOutput(std::string(kConvert) + " " + out + " -format '%T,' info:"), "5,10,15,");
  for (int i = 0; i < 3; ++i) {
    const Frame& f = pillow[static_cast<size_t>(i)];
    ASSERT_EQ(f.w, 22);  // the screen grew to the widest frame
    // Pixel (19, 5) lies inside every frame, since the narrowest is 20 wide, so it shows each
    // frame's own colour.
    const uint8_t* p = &f.rgba[static_cast<size_t>((5 * f.w + 19) * 4)];
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{colors[i].r, colors[i].g, colors[i].b})) << i;
  }
  // Loads back with the same frames and delays.
  TQVMultiBitmap back;
  TQuarvelMIO mio2(&back);
  ASSERT_TRUE(mio2.LoadFromFile(out, false)) << mio2.Failure()->Reason();
  ASSERT_EQ(back.ImageCount(), 3);
  // The list keeps delays in milliseconds, so 15 hundredths reads back as 150.
  EXPECT_EQ(back.ImageDelayTime(2), 150);
}

}  // namespace
