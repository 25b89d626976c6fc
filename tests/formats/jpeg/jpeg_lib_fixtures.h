// Streams only the library itself can make: component counts our writer never produces,
// and abbreviated table and image streams as JPEG-in-TIFF stores them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace quarvel::test {

struct LibJpegOut {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  LibJpegOut() {
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
  }
  ~LibJpegOut() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
  std::vector<uint8_t> Take() const { return std::vector<uint8_t>(buffer, buffer + size); }
  // A fresh memory destination (the previous bytes are dropped).
  void Restart() {
    std::free(buffer);
    buffer = nullptr;
    size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
  }
};

// Writes `height` rows of `components` samples each from `sample(x, y, c)`.
template <class Sample>
void WriteRows(jpeg_compress_struct& cinfo, int32_t width, int32_t height, int32_t components, Sample sample) {
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * components);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x)
      for (int32_t c = 0; c < components; ++c) row[static_cast<size_t>(x * components + c)] = sample(x, y, c);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
}

// A baseline stream with `components` components in the library's "unknown" colour space.
inline std::vector<uint8_t> MakeUnknownColorSpaceJpeg(int32_t components, int32_t width, int32_t height) {
  LibJpegOut out;
  out.cinfo.image_width = static_cast<JDIMENSION>(width);
  out.cinfo.image_height = static_cast<JDIMENSION>(height);
  out.cinfo.input_components = components;
  out.cinfo.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&out.cinfo);
  jpeg_set_colorspace(&out.cinfo, JCS_UNKNOWN);
  jpeg_start_compress(&out.cinfo, TRUE);
  WriteRows(out.cinfo, width, height, components, [](int32_t x, int32_t y, int32_t c) {
    return static_cast<JSAMPLE>((x * 7 + y * 3 + c * 50) & 255);
  });
  jpeg_finish_compress(&out.cinfo);
  return out.Take();
}

// A tables-only stream, the abbreviated image stream that needs it, and the same image as
// one complete stream (same tables), all from one RGB-ordered pattern.
struct AbbreviatedJpeg {
  std::vector<uint8_t> tables, image, complete;
};

inline AbbreviatedJpeg MakeAbbreviatedJpeg(int32_t width, int32_t height) {
  auto pattern = [](int32_t x, int32_t y, int32_t c) {
    return static_cast<JSAMPLE>(c == 0 ? x * 5 : c == 1 ? y * 9 : (x ^ y) * 3);
  };
  LibJpegOut out;
  out.cinfo.image_width = static_cast<JDIMENSION>(width);
  out.cinfo.image_height = static_cast<JDIMENSION>(height);
  out.cinfo.input_components = 3;
  out.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&out.cinfo);
  jpeg_set_quality(&out.cinfo, 75, TRUE);
  AbbreviatedJpeg result;
  jpeg_start_compress(&out.cinfo, TRUE);
  WriteRows(out.cinfo, width, height, 3, pattern);
  jpeg_finish_compress(&out.cinfo);
  result.complete = out.Take();

  out.Restart();
  jpeg_suppress_tables(&out.cinfo, FALSE);  // the complete stream marked them as sent
  jpeg_write_tables(&out.cinfo);
  result.tables = out.Take();

  out.Restart();
  jpeg_start_compress(&out.cinfo, FALSE);  // the tables were marked as written
  WriteRows(out.cinfo, width, height, 3, pattern);
  jpeg_finish_compress(&out.cinfo);
  result.image = out.Take();
  return result;
}

}  // namespace quarvel::test
