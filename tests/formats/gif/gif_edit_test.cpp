// Inserting and deleting frames, the looping extension, and files the editors must leave as
// they are.
#include "formats/gif/gif_test_util.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;
using namespace quarvel::test::gif;

namespace {

// Frames of one colour index each (0, 1, 2 ...), 2x2, with a comment after the last.
Bytes Frames(int n) {
  // Index i is black, red, green, blue in turn, so the red channel is 0 for frame 0, 255 for frame
  // 1 and 0 for frame 2.
  Bytes b = Header(2, 2, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
  for (int i = 0; i < n; ++i) {
    // Frame i gets keep disposal and delay i + 1, the second value that Summary reports.
    GCE(b, 1, i + 1);
    Image(b, 0, 0, 2, 2, Encode(std::vector<uint8_t>(4, static_cast<uint8_t>(i)), 2, 2, 2));
  }
  // A comment extension with one data byte 'c', then the trailer, so every edit also has to pass a
  // block that is not a frame.
  b.insert(b.end(), {0x21, 0xFE, 1, 'c', 0});
  b.push_back(0x3B);
  return b;
}

// The red channel of every frame's top-left pixel and its delay, read through the codec.
std::vector<std::pair<int, int>> Summary(const Bytes& file) {
  std::vector<std::pair<int, int>> out;
  // The first read only supplies the frame count numi.
  const int n = Read(file, 0, false, true)->numi;
  for (int i = 0; i < n; ++i) {
    auto r = Read(file, i);
    EXPECT_FALSE(r->aborted) << r->reason;
    // Stops at the first frame that yields no bitmap, so a shorter file shows up as a shorter
    // list.
    if (r->bitmap.IsEmpty()) return out;
    out.push_back({r->bitmap.Pixels(0, 0).r, r->params.GIF_DelayTime()});
  }
  return out;
}

TEST(GifEdit, InsertAtEveryPlace) {
  TQVBitmap white(2, 2, qv24RGB);
  white.Fill(TRGBA{255, 255, 255, 255});
  // Pairs of top-left red value and delay: frame 0 black with delay 1, frame 1 red with delay 2,
  // and the inserted white frame with delay 9.
  const std::pair<int, int> f0{0, 1}, f1{255, 2}, w{255, 9};
  struct Case {
    int index;
    std::vector<std::pair<int, int>> expected;
  };
  // Index 2 equals the frame count, which appends after the last frame.
  const Case cases[] = {{0, {w, f0, f1}}, {1, {f0, w, f1}}, {2, {f0, f1, w}}};
  for (const Case& c : cases) {
    TIOParams params;
    params.SetGIF_ImageIndex(c.index);
    params.SetGIF_DelayTime(9);
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, false);
    Bytes out;
    // The call returns the new frame count.
    ASSERT_EQ(GIFInsertFrameBytes(Frames(2), white, params, progress, out), 3) << c.index;
    EXPECT_EQ(Summary(out), c.expected) << c.index;
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "GIF89a");
  }
  // Outside 0 .. count nothing is made.
  for (int bad : {-1, 3}) {
    TIOParams params;
    params.SetGIF_ImageIndex(bad);
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, false);
    Bytes out;
    EXPECT_EQ(GIFInsertFrameBytes(Frames(2), white, params, progress, out), 0) << bad;
  }
}

TEST(GifEdit, DeleteDropsTheFrameAndItsControl) {
  Bytes out;
  // Index -1 deletes nothing and returns the unchanged count of 3.
  EXPECT_EQ(GIFDeleteFrameBytes(Frames(3), -1, out), 3);
  out.clear();
  EXPECT_EQ(GIFDeleteFrameBytes(Frames(3), 1, out), 2);
  // After frame 1 is deleted, frame 2 (green, red channel 0, delay 3) follows frame 0.
  const std::pair<int, int> f0{0, 1}, f2{0, 3};
  EXPECT_EQ(Summary(out), (std::vector<std::pair<int, int>>{f0, f2}));
}

TEST(GifEdit, LoopExtensionOnceAndScreenEnlarged) {
  TempDir dir;
  const std::string name = dir.file("a.gif");
  WriteFileBytes(name, Frames(2));
  ASSERT_TRUE(_GIFMakeAnimate(name, 3, 10, 1));
  // A second call with zeros must not add a second application block, so NETSCAPE2.0 has to occur
  // exactly once.
  ASSERT_TRUE(_GIFMakeAnimate(name, 0, 0, 0));
  const Bytes file = ReadFileBytes(name);
  const std::string text(file.begin(), file.end());
  EXPECT_EQ(text.find("NETSCAPE2.0"), text.rfind("NETSCAPE2.0"));
  EXPECT_TRUE(GIFHasLoopExtension(file));
  // The logical screen width and height have their low bytes at offsets 6 and 8.
  EXPECT_EQ(file[6], 10);
  EXPECT_EQ(file[8], 2);
  EXPECT_EQ(Summary(file).size(), 2u);
  if (HaveProgram("giftext")) {
    const std::string dump = CaptureOutput("giftext " + name + " 2>&1");
    EXPECT_NE(dump.find("application block"), std::string::npos) << dump;
    EXPECT_NE(dump.find("terminated normally"), std::string::npos) << dump;
  }
  // Returns the number of frames that remain.
  EXPECT_EQ(DeleteGIFIm(name, 0), 1);
  EXPECT_EQ(Summary(ReadFileBytes(name)).size(), 1u);
}

TEST(GifEdit, BrokenFilesAreLeftAlone) {
  TempDir dir;
  Bytes cut = Frames(2);
  cut.resize(cut.size() - 12);  // the second frame's data runs past the end
  const Bytes notGif = {'P', '5', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 0};
  TQVBitmap white(2, 2, qv24RGB);
  for (const Bytes& original : {cut, notGif}) {
    const std::string name = dir.file("x.gif");
    WriteFileBytes(name, original);
    // Each editor must return 0 here, and the file is checked as unchanged at the end.
    EXPECT_EQ(_DeleteGIFIm(name, 0, true), 0);
    TIOParams params;
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, false, &failure);
    EXPECT_EQ(_InsertGIFIm(name, white, params, progress), 0);
    EXPECT_FALSE(failure.Reason().empty());
    if (original == notGif) {
      // Only the non-GIF file is given to _GIFMakeAnimate.
      EXPECT_FALSE(_GIFMakeAnimate(name, 0, 0, 0));
    }
    EXPECT_EQ(ReadFileBytes(name), original);
  }
}

}  // namespace
