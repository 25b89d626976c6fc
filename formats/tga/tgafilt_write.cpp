// Writing TGA: header, ID field, colour map, rows from the top (run-length packets per row
// for 8- and 24-bit output when asked), then the TGA 2.0 extension area and footer. Every
// pixel format is written: the rows come from a copy in the layout the output reads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/tga/tgafilt.h"
#include "formats/tga/tgafilt_internal.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/quantizer.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

constexpr const char* kModule = "TGA";

// Appends the low 16 bits of v little-endian, so 0x1234 becomes the bytes 34 12; any higher bits
// are dropped.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Writes through to the stream; the first short write or stream error fails the save with
// its numbers. Later writes are still made.
class TSink {
 public:
  // Holds references only, so the stream and progress record must outlive the sink.
  TSink(TQVStream& stream, const TProgressRec& progress) : fStream(stream), fProgress(progress) {}
  void Write(const std::vector<uint8_t>& bytes) { Write(bytes.data(), static_cast<int64_t>(bytes.size())); }
  void Write(const uint8_t* data, int64_t count) {
    if (count <= 0) return;
    std::string why;
    if (QVWriteChecked(fStream, data, count, why) == count || fFailed) return;
    fFailed = true;
    fProgress.Fail(kModule, "%s", why.c_str());
  }

 private:
  TQVStream& fStream;
  const TProgressRec& fProgress;
  bool fFailed = false;
};

// A ratio as numerator / denominator of 16 bits: four decimals where they fit, fewer for
// large values; 0 / 0 (read back as the default) for negative or non-finite ones.
void PutRatio(std::vector<uint8_t>& out, double v) {
  // The denominator drops a decimal at a time until the numerator fits in 16 bits. For example,
  // 2.2 gives 22000/10000; 10 first gives 100000, so it becomes 10000/1000; 100000 reaches a
  // denominator of 1 and is capped at 65535/1.
  uint32_t num = 0, den = 0;
  if (std::isfinite(v) && v >= 0) {
    den = 10000;
    double n = std::trunc(v * den);
    while (n > 65535 && den > 1) {
      den /= 10;
      n = std::trunc(v * den);
    }
    num = static_cast<uint32_t>(std::min(n, 65535.0));
  }
  Put16(out, num);
  Put16(out, den);
}

// Copies at most field - 1 bytes and zero-fills the rest, so the field always ends in at least one
// NUL. A 41-byte field keeps 40 characters.
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t field) {
  const size_t n = std::min(text.size(), field - 1);
  const size_t at = out.size();
  out.resize(at + field, 0);
  std::memcpy(out.data() + at, text.data(), n);
}

// Builds a fixed 495-byte extension area whose first word is its own size. Each resize pads to the
// next fixed offset: the author field ends at 43 and is padded to 367. The date takes the area to
// 379 and the image name to 420, which is padded to 470. The key colour and the two ratios take it
// to 482, and the last resize pads to 495.
std::vector<uint8_t> Extension(const TIOParams& params) {
  std::vector<uint8_t> e;
  Put16(e, 495);
  PutText(e, params.TGA_Author(), 41);
  e.resize(367, 0);  // author comments
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // A date that cannot be converted is written as all zeros.
  if (!tga::DaysToDate(params.TGA_Date(), year, month, day, hour, minute, second))
    year = month = day = hour = minute = second = 0;
  // The six 16-bit date fields go in this order: month, day, year, hour, minute, second.
  for (int32_t v : {month, day, year, hour, minute, second}) Put16(e, static_cast<uint32_t>(v));
  PutText(e, params.TGA_ImageName(), 41);
  e.resize(470, 0);  // job time, software id and version
  const TRGB key = params.TGA_Background();
  e.insert(e.end(), {0, key.r, key.g, key.b});
  PutRatio(e, params.TGA_AspectRatio());
  PutRatio(e, params.TGA_Gamma());
  e.resize(495, 0);
  return e;
}

// The output kind decides the image type, pixel depth, colour map and descriptor byte written
// below.
enum class TOut { Gray8, Mapped, True24, True32 };

}  // namespace

// Packets are headed by one byte. The high bit marks a run, and the low seven bits hold the count
// minus 1. For example, 1-byte pixels A A A B C C give 82 A 00 B 81 C. Runs hold up to 128 pixels
// and raw packets up to 127.
std::vector<uint8_t> TGACompress(const uint8_t* row, int32_t pixels, int32_t bytesPerPixel) {
  const size_t bpp = static_cast<size_t>(bytesPerPixel);
  auto same = [&](int32_t a, int32_t b) { return std::memcmp(row + a * bpp, row + b * bpp, bpp) == 0; };
  std::vector<uint8_t> out;
  // Reserves for the worst case, in which every pixel is raw and there is one header per 127
  // pixels.
  out.reserve(static_cast<size_t>(pixels) * bpp + static_cast<size_t>(pixels) / 127 + 1);
  int32_t i = 0;
  while (i < pixels) {
    int32_t run = 1;
    while (i + run < pixels && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(0x80 + run - 1));
      out.insert(out.end(), row + i * bpp, row + (i + 1) * bpp);
      i += run;
      continue;
    }
    // A raw packet stops before a pixel that equals its successor.
    const int32_t first = i;
    while (i < pixels && i - first < 127 && !(i + 1 < pixels && same(i, i + 1))) ++i;
    out.push_back(static_cast<uint8_t>(i - first - 1));
    out.insert(out.end(), row + first * bpp, row + i * bpp);
  }
  return out;
}

void WriteTGAStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    TQVMask* alpha) {
  try {
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (bitmap.IsEmpty()) {
      progress.Fail(kModule, "the image to write is empty (%d x %d)", width, height);
      return;
    }
    // The header stores width and height in 16-bit fields.
    if (width > 65535 || height > 65535) {
      progress.Fail(kModule, "a %d x %d image does not fit TGA's 16-bit sides", width, height);
      return;
    }
    // Kept so that the extension offset in the footer is relative to where this image begins in
    // the stream.
    const int64_t start = stream.Position();
    std::vector<uint8_t> grayLevels;
    const int32_t bps = params.BitsPerSample(), spp = params.SamplesPerPixel();
    TOut out = TOut::True24;
    int32_t colours = 256;
    if (spp == 1 && bps == 1) {
      // 1-bit TGA is read by few programs: it goes out as 8-bit gray, 0 and 255.
      out = TOut::Gray8;
      params.SetTGA_Compressed(false);
    } else if (spp == 1 && bps == 4) {
      // 4 bits is no TGA depth: 16 colours in an 8-bit colour-mapped file.
      out = TOut::Mapped;
      colours = 16;
      params.SetTGA_Compressed(false);
    } else if (spp == 1 && bps == 8) {
      out = params.TGA_GrayLevel() ? TOut::Gray8 : TOut::Mapped;
    } else if (alpha && alpha->Width() == width && alpha->Height() == height) {
      out = TOut::True32;
      params.SetTGA_Compressed(false);
    }
    // 32-bit output is always written uncompressed.
    const bool rle = params.TGA_Compressed() && out != TOut::True32;

    // The rows in qv24RGB, or in qv1g for a 1-bit request (written as black and white).
    const bool fromBits = spp == 1 && bps == 1;
    const TQVPixelFormat rowFormat = fromBits ? qv1g : qv24RGB;
    std::unique_ptr<TQVBitmap> copy;
    TQVBitmap* image = &bitmap;
    if (bitmap.PixelFormat() != rowFormat) {
      copy = std::make_unique<TQVBitmap>();
      // The copy is converted from the original bitmap in a single call, so one allocation covers
      // every row.
      if (!copy->Allocate(width, height, rowFormat)) {
        progress.Fail(kModule, "no memory for a converted copy of the %d x %d image", width, height);
        return;
      }
      copy->CopyAndConvertFormat(bitmap);
      image = copy.get();
    }

    std::vector<TRGB> palette;
    std::unique_ptr<TQVQuantizer> quantizer;
    // Gray output from colour: each pixel's quantized colour gives its gray level.
    const bool grayOfIndex = out == TOut::Gray8 && !fromBits;
    if (grayOfIndex) {
      std::vector<TRGB> levels(256, TRGB{0, 0, 0});
      quantizer = std::make_unique<TQVQuantizer>(*image, std::span<TRGB>(levels), 256);
      // The colour map chosen by the quantizer is stored back into params.
      params.SetColorMap(levels);
      grayLevels.resize(256);
      for (int i = 0; i < 256; ++i)
        grayLevels[static_cast<size_t>(i)] = static_cast<uint8_t>(QVGray8(levels[static_cast<size_t>(i)]));
    }
    if (out == TOut::Mapped) {
      palette.assign(static_cast<size_t>(colours), TRGB{0, 0, 0});
      quantizer = std::make_unique<TQVQuantizer>(*image, std::span<TRGB>(palette), colours);
      params.SetColorMap(palette);
    }

    // At most 254 characters plus a terminating NUL, so the ID length fits in the header's single
    // length byte. An empty descriptor becomes a 1-byte ID.
    std::string id = params.TGA_Descriptor().substr(0, 254);
    if (id.empty() || id.back() != '\0') id.push_back('\0');

    std::vector<uint8_t> head;
    head.push_back(static_cast<uint8_t>(id.size()));
    // The colour map type is 1 only for mapped output.
    head.push_back(out == TOut::Mapped ? 1 : 0);
    // The image type is 1 for colour-mapped, 3 for gray and 2 for true colour; adding 8 gives the
    // RLE forms 9, 11 and 10.
    uint8_t type = out == TOut::Mapped ? 1 : out == TOut::Gray8 ? 3 : 2;
    if (rle) type += 8;
    head.push_back(type);
    // The colour map starts at entry 0, has `colours` entries of 24 bits each, and is empty for
    // true colour.
    Put16(head, 0);
    Put16(head, out == TOut::True24 || out == TOut::True32 ? 0 : static_cast<uint32_t>(colours));
    head.push_back(out == TOut::True24 || out == TOut::True32 ? 0 : 24);
    Put16(head, static_cast<uint32_t>(std::clamp(params.TGA_XPos(), 0, 65535)));
    Put16(head, static_cast<uint32_t>(std::clamp(params.TGA_YPos(), 0, 65535)));
    Put16(head, static_cast<uint32_t>(width));
    Put16(head, static_cast<uint32_t>(height));
    head.push_back(out == TOut::True32 ? 32 : out == TOut::True24 ? 24 : 8);
    // Bit 0x20 puts the origin at the top, matching the row order written below. The 8 in 0x28
    // declares 8 alpha bits per pixel.
    head.push_back(out == TOut::True32 ? 0x28 : 0x20);
    head.insert(head.end(), id.begin(), id.end());
    // Colour map entries are stored in the order blue, green, red.
    for (const TRGB& c : palette) head.insert(head.end(), {c.b, c.g, c.r});

    TSink sink(stream, progress);
    sink.Write(head);
    const TQVGray8 gray;
    const int32_t bytesPerPixel = out == TOut::True32 ? 4 : out == TOut::True24 ? 3 : 1;
    std::vector<uint8_t> line(static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel));
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* in = image->ScanLine(y);
      switch (out) {
        case TOut::Gray8:
          for (int32_t x = 0; x < width; ++x) {
            // For 1-bit rows, c is unused and the bit is read directly from the packed row.
            const TRGB c = fromBits ? TRGB{} : reinterpret_cast<const TRGB*>(in)[x];
            if (fromBits)
              line[static_cast<size_t>(x)] = (in[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0;
            else if (grayOfIndex)
              line[static_cast<size_t>(x)] = grayLevels[static_cast<size_t>(std::max(quantizer->GetRGBIndex(c), 0))];
            else line[static_cast<size_t>(x)] = static_cast<uint8_t>(gray(c));
          }
          break;
        case TOut::Mapped:
          for (int32_t x = 0; x < width; ++x)
            line[static_cast<size_t>(x)] =
                static_cast<uint8_t>(std::max(quantizer->GetRGBIndex(reinterpret_cast<const TRGB*>(in)[x]), 0));
          break;
        // qv24RGB rows are already 3 bytes per pixel, so they are copied unchanged.
        case TOut::True24: std::memcpy(line.data(), in, line.size()); break;
        case TOut::True32: {
          const uint8_t* a = alpha->ScanLine(y);
          for (int32_t x = 0; x < width; ++x) {
            // Three colour bytes are followed by alpha. A 1-bit mask expands to 0 or 255, and an
            // 8-bit mask is copied as is.
            std::memcpy(&line[static_cast<size_t>(x) * 4], in + 3 * static_cast<int64_t>(x), 3);
            line[static_cast<size_t>(x) * 4 + 3] =
                alpha->BitsPerPixel() == 1 ? ((a[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0) : a[x];
          }
          break;
        }
      }
      if (rle) sink.Write(TGACompress(line.data(), width, bytesPerPixel));
      else sink.Write(line);
      // The 64-bit multiply avoids overflow. For example, y = 0 with height 3 reports 33.
      progress.Report(static_cast<int32_t>((y + 1) * 100LL / height));
    }

    // The extension's offset counts from the start of the image.
    const int64_t extensionAt = stream.Position() - start;
    sink.Write(Extension(params));
    std::vector<uint8_t> footer;
    // The 32-bit extension offset is written as its low word, then its high word. The 4 zero bytes
    // that follow give a developer-area offset of 0.
    Put16(footer, static_cast<uint32_t>(extensionAt & 0xFFFF));
    Put16(footer, static_cast<uint32_t>(extensionAt >> 16));
    footer.insert(footer.end(), 4, 0);
    // The 18 bytes include the terminating NUL, which ends the TGA 2.0 signature.
    static const char kSignature[18] = "TRUEVISION-XFILE.";
    footer.insert(footer.end(), kSignature, kSignature + 18);
    sink.Write(footer);
  } catch (const std::exception& e) {
    // Exceptions from conversion, quantizing or the stream are turned into a failed save instead
    // of propagating.
    progress.Fail(kModule, "writing failed: %s", e.what());
  }
}

void TGAWriteFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  // A copy of the alpha channel, if any, is passed as a mask. Without one, alpha is null and the
  // image cannot be written as 32-bit.
  std::unique_ptr<TQVMask> alpha;
  if (bitmap.HasAlphaChannel()) {
    alpha = std::make_unique<TQVMask>();
    bitmap.AlphaChannel()->CopyToTQVMask(*alpha);
  }
  WriteTGAStream(stream, bitmap, params, progress, alpha.get());
}

}  // namespace quarvel
