// Composition through the multi-image controller on handmade animations: disposals, frames
// that reach past the screen, black-and-white frames over colour, and loads that must stop.
#include "formats/gif/gif_test_util.h"
#include "image/multibitmap.h"
#include "io/quarvel_mio.h"
#include "support/file_bytes.h"

using namespace quarvel;
using namespace quarvel::test;
using namespace quarvel::test::gif;

namespace {

// Palette: 0 black, 1 white, 2 red, 3 green.
const std::vector<uint32_t> kColors = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00};

void Frame(Bytes& b, int disposal, int x, int y, int w, int h, uint8_t index, int transparent = -1) {
  GCE(b, disposal, 1, transparent);
  Image(b, x, y, w, h, Encode(std::vector<uint8_t>(static_cast<size_t>(w) * h, index), w, h, 2));
}

struct Loaded {
  TQVMultiBitmap list;
  std::unique_ptr<TQuarvelMIO> mio;
  bool ok = false;
};

std::unique_ptr<Loaded> Load(const Bytes& file) {
  auto l = std::make_unique<Loaded>();
  l->mio = std::make_unique<TQuarvelMIO>(&l->list);
  l->ok = l->mio->LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), ioGIF);
  return l;
}

// "R" red, "G" green, "W" white, "K" black, "." transparent, per pixel of row y.
std::string Row(TQVMultiBitmap& list, int entry, int y) {
  TQVBitmap b;
  list.CopyToQVBitmap(entry, &b);
  std::string s;
  for (int x = 0; x < b.Width(); ++x) {
    if (b.HasAlphaChannel() && b.Alpha(x, y) == 0) {
      s += '.';
      continue;
    }
    const TRGB c = b.Pixels(x, y);
    s += c.r == 255 && c.g == 0 ? 'R' : c.g == 255 && c.r == 0 ? 'G' : c.r == 255 ? 'W' : c.r == 0 ? 'K' : '?';
  }
  return s;
}

TEST(GifCompose, DisposalMethods) {
  struct Case {
    const char* name;
    int disposal0, disposal1;
    std::vector<std::string> rows;  // row 0 of entries 0, 1, 2
  };
  // Frame 0: red over the whole 4x1 screen; frame 1: green at x 1..2; frame 2: white at x 3.
  const Case cases[] = {
      {"none", 0, 0, {"RRRR", "RGGR", "RGGW"}},
      {"keep", 1, 1, {"RRRR", "RGGR", "RGGW"}},
      {"background", 2, 2, {"RRRR", ".GG.", "...W"}},
      {"previous", 3, 3, {"RRRR", ".GG.", "...W"}},
      {"keep, then previous", 1, 3, {"RRRR", "RGGR", "RRRW"}},
  };
  for (const Case& c : cases) {
    Bytes b = Header(4, 1, kColors);
    Frame(b, c.disposal0, 0, 0, 4, 1, 2);
    Frame(b, c.disposal1, 1, 0, 2, 1, 3);
    Frame(b, 1, 3, 0, 1, 1, 1);
    b.push_back(0x3B);
    auto l = Load(b);
    ASSERT_TRUE(l->ok) << c.name << ": " << l->mio->Failure()->Reason();
    ASSERT_EQ(l->list.ImageCount(), 3) << c.name;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Row(l->list, i, 0), c.rows[static_cast<size_t>(i)]) << c.name << " entry " << i;
  }
}

TEST(GifCompose, TransparencyFramesPastTheScreenAndTwoToneOverColour) {
  // A 4x2 screen; frame 1 is white and black (a two-tone table) and reaches past the right
  // edge and the bottom; its transparent index keeps the red below.
  Bytes b = Header(4, 2, kColors);
  Frame(b, 1, 0, 0, 4, 2, 2);
  GCE(b, 1, 1, 0);
  Image(b, 2, 1, 5, 3, Encode({1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, 5, 3, 1), false, {0x000000, 0xFFFFFF});
  b.push_back(0x3B);
  auto l = Load(b);
  ASSERT_TRUE(l->ok) << l->mio->Failure()->Reason();
  ASSERT_EQ(l->list.ImageCount(), 2);
  // The canvas grows to the frame's own size (5x3), content at the top left.
  EXPECT_EQ(Row(l->list, 1, 0), "RRRRK");
  EXPECT_EQ(Row(l->list, 1, 1), "RRWRW");
  TQVBitmap entry;
  l->list.CopyToQVBitmap(1, &entry);
  EXPECT_EQ(entry.PixelFormat(), qv24RGB);  // colour stays although the frame was two-tone
  EXPECT_EQ(l->mio->Params(1)->BitsPerSample(), 8);
}

TEST(GifCompose, LoadsThatMustStop) {
  {
    Bytes b = Header(4, 4, kColors);
    b.push_back(0x3B);
    auto l = Load(b);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->list.ImageCount(), 0);
    EXPECT_FALSE(l->mio->Failure()->Reason().empty());
  }
  {
    // Frame 1 has no pixels: the load ends there with frame 0 kept.
    Bytes b = Header(4, 4, kColors);
    Frame(b, 1, 0, 0, 4, 4, 2);
    GCE(b, 1, 1);
    Image(b, 0, 0, 0, 4, Encode({0}, 1, 1, 2));
    Frame(b, 1, 0, 0, 4, 4, 3);
    b.push_back(0x3B);
    auto l = Load(b);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->list.ImageCount(), 1);
    EXPECT_NE(l->mio->Failure()->Reason().find("0x4"), std::string::npos) << l->mio->Failure()->Reason();
  }
  {
    // 10 000 1x1 frames on a 65535x65535 screen: refused before any canvas is made.
    ScopedPixelLimit limit(int64_t{1} << 24);
    Bytes b = Header(65535, 65535, kColors);
    const Bytes one = Encode({1}, 1, 1, 2);
    for (int i = 0; i < 10000; ++i) Image(b, 0, 0, 1, 1, one);
    b.push_back(0x3B);
    auto l = Load(b);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->list.ImageCount(), 0);
    EXPECT_NE(l->mio->Failure()->Reason().find("65535"), std::string::npos) << l->mio->Failure()->Reason();
  }
  {
    // Many canvases within the limit each, too many together: the entries before stay.
    ScopedPixelLimit limit(64 * 64 * 10);
    Bytes b = Header(64, 64, kColors);
    const Bytes one = Encode({1}, 1, 1, 2);
    for (int i = 0; i < 30; ++i) Image(b, i, 0, 1, 1, one);
    b.push_back(0x3B);
    auto l = Load(b);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->list.ImageCount(), 10);
    EXPECT_NE(l->mio->Failure()->Reason().find("limit"), std::string::npos) << l->mio->Failure()->Reason();
  }
}

}  // namespace
