// A program using the installed engine: opens a multi-page TIFF, prints each page's size and
// saves page 0 as a JPEG file.
//   tiff_pages IN.tif OUT.jpg
#include <cstdio>
#include <exception>

#include <quarvel/image/bitmap.h>
#include <quarvel/image/multibitmap.h>
#include <quarvel/io/quarvel_io.h>
#include <quarvel/io/quarvel_mio.h>
#include <quarvel/platform/settings.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.tif OUT.jpg\n", argv[0]);
    return 2;
  }
  quarvel::QVInitEngine();  // settings and the format registry, once per process

  // Every page goes into the list; its pixels wait in a temporary file, not in memory.
  quarvel::TQVMultiBitmap pages;
  quarvel::TQuarvelMIO loader(&pages);
  if (!loader.LoadFromFileTIFF(argv[1])) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], loader.LastError().c_str());
    return 1;
  }
  for (int32_t i = 0; i < pages.ImageCount(); ++i)
    std::printf("page %d: %d x %d\n", i, pages.GetImageWidth(i), pages.GetImageHeight(i));

  // Misuse and platform errors (no such page, a full temporary folder) come as exceptions.
  try {
    quarvel::TQVBitmap page0;
    pages.CopyToQVBitmap(0, &page0);
    quarvel::TQuarvelIO saver(&page0);
    if (!saver.SaveToFile(argv[2], quarvel::ioJPEG)) {
      std::fprintf(stderr, "cannot save %s: %s\n", argv[2], saver.LastError().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot save %s: %s\n", argv[2], e.what());
    return 1;
  }
  return 0;
}
