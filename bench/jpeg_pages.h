// Shared by the JPEG benchmarks: the photo-like page they encode, and the limit they are
// measured against.
#pragma once
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "image/bitmap.h"

namespace quarvel {

// Gradients, edges and noise, so the entropy coder has real work. `shift` moves the
// gradients, so the pages of a document differ.
inline void QVFillPhotoPage(TQVBitmap& b, uint32_t seed, int32_t shift = 0) {
  const int32_t width = b.Width(), height = b.Height();
  uint32_t s = seed;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < width; ++x) {
      s = s * 1664525u + 1013904223u;
      const int32_t noise = static_cast<int32_t>((s >> 24) & 7) - 4;
      const bool edge = ((x / 97) + (y / 61)) % 2 == 0;
      row[3 * x + 0] = static_cast<uint8_t>(((x + y + shift) / 23) % 256 + noise);
      row[3 * x + 1] = static_cast<uint8_t>((y * 255) / height + (edge ? 30 : 0) + noise);
      row[3 * x + 2] = static_cast<uint8_t>(((x + shift) * 255) / width + noise);
    }
  }
}

// libjpeg-turbo called directly: blue-green-red rows, YCbCr with the library's 4:2:0, the
// given quality, 300 dpi, into *buffer (grown by the library as needed, jpeg_mem_dest).
inline void QVDirectJpegEncode(JSAMPARRAY rows, int32_t width, int32_t height, int32_t quality,
                               unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.density_unit = 1;
  cinfo.X_density = cinfo.Y_density = 300;
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height)
    jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
}

}  // namespace quarvel
