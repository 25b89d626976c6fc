/*
 * Checks that FileTypeStr builds its text from the live registry: the format name, the extension
 * in parentheses and a TIFF compression suffix.
 */
#include <gtest/gtest.h>

#include "io/io_params.h"
#include "io/registry.h"
#include "platform/settings.h"

using namespace quarvel;

TEST(FileTypeStr, NamesComeFromTheRegistry) {
  QVInitEngine();
  const TQVFileFormatInfo* tiff = QVFileFormatGetInfo(ioTIFF);
  ASSERT_NE(tiff, nullptr);
  TIOParams p;
  p.SetFileType(ioTIFF);
  p.SetProperty("TIFF_COMPRESSION", "7");
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF) Jpeg");
}
