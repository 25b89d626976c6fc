// Writing PNM: always binary (P4, P5 or P6). The output is chosen from BitsPerSample,
// SamplesPerPixel and the pixel format, the first matching rule deciding; every rule reads its
// rows from a bitmap in the one pixel format it knows, converted when the image differs.
#include <memory>
#include <string>
#include <vector>

#include "formats/pnm/pnmfilt.h"
#include "formats/pnm/pnmfilt_internal.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

constexpr const char* kModule = "PNM";

// `bitmap` itself when it is in `format`, otherwise a converted copy kept in `copy`; null
// (and the failure said) when the copy cannot be made.
TQVBitmap* InFormat(TQVBitmap& bitmap, TQVPixelFormat format, std::unique_ptr<TQVBitmap>& copy,
                    const TProgressRec& progress) {
  if (bitmap.PixelFormat() == format) return &bitmap;
  auto converted = std::make_unique<TQVBitmap>();
  if (!converted->Allocate(bitmap.Width(), bitmap.Height(), format)) {
    progress.Fail(kModule, "no memory for a converted copy of the %d x %d image", bitmap.Width(), bitmap.Height());
    return nullptr;
  }
  converted->CopyAndConvertFormat(bitmap);
  copy = std::move(converted);
  return copy.get();
}

// A comment line ends at its own line break; one inside the text would start header tokens.
std::string CommentLine(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return "\n# " + line + "\n";
}

enum class TOut { Bits1, Gray8, Colour16From8, Colour16, Gray16, Colour8 };

}  // namespace

void PXMWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  try {
    if (bitmap.IsEmpty()) {
      progress.Fail(kModule, "the image to write is empty (%d x %d)", bitmap.Width(), bitmap.Height());
      return;
    }
    // The rules below read these four formats; anything else goes as 24-bit colour.
    std::unique_ptr<TQVBitmap> rgbCopy;
    TQVBitmap* image = &bitmap;
    const TQVPixelFormat pf = bitmap.PixelFormat();
    if (pf != qv1g && pf != qv24RGB && pf != qv48RGB && pf != qv16g) {
      image = InFormat(bitmap, qv24RGB, rgbCopy, progress);
      if (!image) return;
    }
    const int32_t bps = params.BitsPerSample(), spp = params.SamplesPerPixel();
    const TQVPixelFormat format = image->PixelFormat();
    TOut out;
    if ((bps == 1 && spp == 1) || format == qv1g) out = TOut::Bits1;
    else if (bps == 8 && spp == 1) out = TOut::Gray8;
    else if (bps == 16 && spp == 3 && format == qv24RGB) out = TOut::Colour16From8;
    else if (format == qv48RGB) out = TOut::Colour16;
    else if (format == qv16g) out = TOut::Gray16;
    else out = TOut::Colour8;

    TQVPixelFormat reads = format;
    if (out == TOut::Bits1) reads = qv1g;
    else if (out == TOut::Gray8 || out == TOut::Colour8 || out == TOut::Colour16From8) reads = qv24RGB;
    std::unique_ptr<TQVBitmap> caseCopy;
    TQVBitmap* rows = InFormat(*image, reads, caseCopy, progress);
    if (!rows) return;

    const int32_t width = rows->Width(), height = rows->Height();
    std::string header;
    switch (out) {
      case TOut::Bits1: header = "P4 "; break;
      case TOut::Gray8: case TOut::Gray16: header = "P5 "; break;
      default: header = "P6 "; break;
    }
    for (const std::string& comment : params.PXM_Comments()) header += CommentLine(comment);
    header += std::to_string(width) + " " + std::to_string(height);
    switch (out) {
      case TOut::Bits1: break;
      case TOut::Gray8: case TOut::Colour8: header += " 255"; break;
      default: header += " 65535"; break;
    }
    header += "\n";

    pnm::TSink sink(stream, progress, kModule);
    sink.Write(header);
    const int64_t w = width;
    std::vector<uint8_t> line;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* in = rows->ScanLine(y);
      switch (out) {
        case TOut::Bits1:
          line.assign(in, in + (w + 7) / 8);
          for (uint8_t& b : line) b = static_cast<uint8_t>(~b);  // PBM's 1 is black
          break;
        case TOut::Gray8:
          line.resize(static_cast<size_t>(w));
          QVDefaultConvertColorFunction(in, qvcmsBGR, line.data(), qvcmsGray8, width, &params);
          break;
        case TOut::Colour16From8:
          line.resize(static_cast<size_t>(w * 6));
          for (int64_t x = 0; x < w; ++x) {
            const TRGB& p = reinterpret_cast<const TRGB*>(in)[x];
            const uint8_t rgb[3] = {p.r, p.g, p.b};
            // v x 257 repeats the byte in both halves of the word.
            for (int c = 0; c < 3; ++c)
              line[static_cast<size_t>(x * 6 + c * 2)] = line[static_cast<size_t>(x * 6 + c * 2 + 1)] = rgb[c];
          }
          break;
        case TOut::Colour16:
          line.resize(static_cast<size_t>(w * 6));
          for (int64_t x = 0; x < w; ++x) {
            const TRGB48& p = reinterpret_cast<const TRGB48*>(in)[x];
            const uint16_t rgb[3] = {p.r, p.g, p.b};
            for (int c = 0; c < 3; ++c) {
              line[static_cast<size_t>(x * 6 + c * 2)] = static_cast<uint8_t>(rgb[c] >> 8);
              line[static_cast<size_t>(x * 6 + c * 2 + 1)] = static_cast<uint8_t>(rgb[c]);
            }
          }
          break;
        case TOut::Gray16:
          line.resize(static_cast<size_t>(w * 2));
          for (int64_t x = 0; x < w; ++x) {
            const uint16_t v = reinterpret_cast<const uint16_t*>(in)[x];
            line[static_cast<size_t>(x * 2)] = static_cast<uint8_t>(v >> 8);
            line[static_cast<size_t>(x * 2 + 1)] = static_cast<uint8_t>(v);
          }
          break;
        case TOut::Colour8:
          line.resize(static_cast<size_t>(w * 3));
          for (int64_t x = 0; x < w; ++x) {
            const TRGB& p = reinterpret_cast<const TRGB*>(in)[x];
            line[static_cast<size_t>(x * 3)] = p.r;
            line[static_cast<size_t>(x * 3 + 1)] = p.g;
            line[static_cast<size_t>(x * 3 + 2)] = p.b;
          }
          break;
      }
      sink.Write(line.data(), static_cast<int64_t>(line.size()));
      progress.Report(static_cast<int32_t>((y + 1) * 100LL / height));
    }
  } catch (const std::exception& e) {
    progress.Fail(kModule, "writing failed: %s", e.what());
  }
}

}  // namespace quarvel
