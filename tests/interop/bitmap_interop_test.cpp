// An outside reader (Pillow) checks the row order and channel order of our pixels.
#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "support/pnm_dump.h"
#include "support/tempdir.h"

using namespace quarvel;

TEST(BitmapInterop, PillowReadsGradientFromEveryStorage) {
  // Skips rather than fails when python3 or its PIL module is absent; the import runs with its
  // error output discarded and is judged by its exit status.
  if (!test::HaveProgram("/usr/bin/python3") || test::RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
    GTEST_SKIP() << "Pillow is not installed";
  test::TempDir dir;
  // Pass 0 keeps the default storage, pass 1 caps allocation at six rows as QVBitmapRowLen gives
  // them for 24 bits so the bitmap is expected to be fragmented, and pass 2 sets DefMinFileSize to
  // 0 so the pixels are expected in a file buffer.
  for (int storage = 0; storage < 3; ++storage) {
    test::ScopedStorageSettings keep;
    QVGlobalSettings().DefTempPath = dir.path();
    QVGlobalSettings().DefMinFileSize = storage == 2 ? 0 : -1;
    const int32_t w = 37, h = 23;
    if (storage == 1) QVSetAllocationLimit(QVBitmapRowLen(w, 24, 32) * 6);
    TQVBitmap rgb(w, h, qv24RGB);
    TQVBitmap gray(w, h, qv8g);
    QVSetAllocationLimit(-1);
    ASSERT_FALSE(rgb.IsEmpty());
    if (storage == 1) {
      EXPECT_TRUE(rgb.IsFragmented());
    }
    if (storage == 2) {
      EXPECT_TRUE(rgb.FileBuffer().IsAllocated());
    }
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // TRGB's initialiser order is blue, green, red, so Pillow must report (x*6, y*10, 200); at
        // x=5, y=2 that is (30, 20, 200), and the largest values, 216, 220 and gray 218, still fit
        // a byte.
        rgb.SetPixels_qv24RGB(x, y, TRGB{static_cast<uint8_t>(200), static_cast<uint8_t>(y * 10), static_cast<uint8_t>(x * 6)});
        gray.SetPixels_qv8(x, y, static_cast<uint8_t>(x * 3 + y * 5));
      }
    const std::string p6 = dir.file("rgb" + std::to_string(storage) + ".ppm");
    const std::string p5 = dir.file("gray" + std::to_string(storage) + ".pgm");
    ASSERT_TRUE(test::DumpPNM(rgb, p6));
    ASSERT_TRUE(test::DumpPNM(gray, p5));
    const std::string script =
        "from PIL import Image\n"
        "a = Image.open('" + p6 + "'); g = Image.open('" + p5 + "')\n"
        "assert a.size == (37, 23) and a.mode == 'RGB'\n"
        "for y in range(23):\n"
        "  for x in range(37):\n"
        "    assert a.getpixel((x, y)) == (x * 6, y * 10, 200), (x, y, a.getpixel((x, y)))\n"
        "    assert g.getpixel((x, y)) == x * 3 + y * 5\n";
    EXPECT_EQ(test::RunCommand("/usr/bin/python3 -c \"" + script + "\""), 0) << "storage " << storage;
  }
}
