// WBMP type 0: four variable-length integers (type, fixed header, width, height), then rows
// of one bit a pixel, most significant first, 1 = white (as qv1g keeps them).
#include <algorithm>
#include <memory>
#include <vector>

#include "formats/pnm/pnmfilt.h"
#include "formats/pnm/pnmfilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

constexpr const char* kModule = "WBMP";
// The writer shrinks larger images until neither side exceeds this.
constexpr int32_t kMaxSide = 255;

// One variable-length integer of at most 4 bytes (7 bits each); false when the data ends
// inside it.
bool ParseUINTVar(pnm::TSource& source, uint32_t& value) {
  // The high bit of each byte marks that another follows, so 0x81 0x00 gives 128. At most 4 bytes
  // (28 bits) are read, so the value cannot overflow.
  value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = 0;
    if (!source.Next(b)) return false;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  return true;
}

// The 7-bit groups are collected least significant first and written most significant first. For
// example, 300 becomes groups 0x2C, 0x02, which are written as 0x82 0x2C. Zero still writes one 0
// byte, and five groups hold all 32 bits.
void PutUINTVar(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// Nearest-neighbour copy of a qv1g image at another size.
std::unique_ptr<TQVBitmap> Shrunk(TQVBitmap& source, int32_t width, int32_t height) {
  auto out = std::make_unique<TQVBitmap>();
  if (!out->Allocate(width, height, qv1g)) return nullptr;
  const int64_t sw = source.Width(), sh = source.Height();
  // One source row is copied out before its bits are sampled.
  std::vector<uint8_t> row(static_cast<size_t>((sw + 7) / 8));
  for (int32_t y = 0; y < height; ++y) {
    // For example, 1000 source rows shrunk to 255 map row 254 to source row 254*1000/255 = 996.
    const uint8_t* in = source.ScanLine(static_cast<int32_t>(y * sh / height));
    std::copy(in, in + row.size(), row.begin());
    uint8_t* line = out->ScanLine(y);
    for (int32_t x = 0; x < width; ++x) {
      const int64_t sx = x * sw / width;
      // Every bit is either set or cleared, so whatever the new bitmap held before does not
      // matter.
      if (row[static_cast<size_t>(sx >> 3)] & qvbitmask1[sx & 7]) line[x >> 3] |= qvbitmask1[x & 7];
      else line[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
    }
  }
  return out;
}

}  // namespace

void WBMPReadStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  try {
    pnm::TSource source(stream);
    uint32_t field[4];
    static const char* const kNames[4] = {"type", "fixed header", "width", "height"};
    // Type, fixed header, width and height are read in that order.
    for (int i = 0; i < 4; ++i)
      if (!ParseUINTVar(source, field[i])) {
        progress.Fail(kModule, "the data ends inside the %s field, after %lld bytes", kNames[i],
                      static_cast<long long>(source.Consumed()));
        return;
      }
    // Only the low 8 bits of type and fixed header are compared with 0.
    if ((field[0] & 0xFF) != 0 || (field[1] & 0xFF) != 0) {
      progress.Fail(kModule, "type %u with fixed header %u; only type 0 with fixed header 0 is known", field[0],
                    field[1]);
      return;
    }
    const int64_t width = field[2], height = field[3];
    // A zero side is rejected here; larger sizes are left to the size gate below.
    if (width == 0 || height == 0) {
      progress.Fail(kModule, "the header claims a %lld x %lld image", static_cast<long long>(width),
                    static_cast<long long>(height));
      return;
    }
    params.SetBitsPerSample(1);
    params.SetSamplesPerPixel(1);
    params.SetWidth(static_cast<int32_t>(width));
    params.SetHeight(static_cast<int32_t>(height));
    params.SetOriginalWidth(static_cast<int32_t>(width));
    params.SetOriginalHeight(static_cast<int32_t>(height));
    params.SetDpiX(QVGlobalSettings().DefaultDPIX);
    params.SetDpiY(QVGlobalSettings().DefaultDPIY);
    params.SetImageCount(1);
    params.SetColorMap({});
    // A preview stops once the parameters are set.
    if (preview) return;

    // Rounded up to whole bytes: width 9 takes 2 bytes.
    const int64_t rowBytes = (width - 1) / 8 + 1;
    TQVImageSizeRequest request;
    request.Module = kModule;
    request.Width = width;
    request.Height = height;
    request.BitsPerPixel = 1;
    request.StreamBytes = source.Left();
    // A cut file still gives its first rows; one with nearly no data is no image.
    request.MinStreamBytes = QVSaturatedMul(rowBytes, height) / 16;
    const TQVSizeVerdict verdict = QVImageSizeGate(request);
    if (!verdict) {
      progress.Fail(nullptr, "%s", verdict.Reason.c_str());
      return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), qv1g)) {
      progress.Fail(kModule, "no memory for a %lld x %lld image", static_cast<long long>(width),
                    static_cast<long long>(height));
      return;
    }
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    // Progress is reported before each row.
    for (int32_t y = 0; y < static_cast<int32_t>(height); ++y) {
      progress.Report(static_cast<int32_t>(y * 100LL / height));
      // ReadBlock returns fewer bytes only when the data ends.
      const int64_t got = source.ReadBlock(row.data(), rowBytes);
      // Only the bytes actually read are copied into the row.
      std::copy(row.begin(), row.begin() + got, bitmap.ScanLine(y));
      // A short file gives a warning, not a failure, and the rows decoded so far are kept.
      if (got < rowBytes) {
        progress.Warn(QVReason(kModule, "the data ends in row %d of %lld; the rest is left blank", y + 1,
                               static_cast<long long>(height)));
        return;
      }
    }
  } catch (const std::exception& e) {
    progress.Fail(kModule, "reading failed: %s", e.what());
  }
}

void WBMPWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams&, TProgressRec& progress) {
  try {
    if (bitmap.IsEmpty()) {
      progress.Fail(kModule, "the image to write is empty (%d x %d)", bitmap.Width(), bitmap.Height());
      return;
    }
    std::unique_ptr<TQVBitmap> copy;
    TQVBitmap* image = &bitmap;
    // Any other pixel format is converted to 1-bit first.
    if (bitmap.PixelFormat() != qv1g) {
      copy = std::make_unique<TQVBitmap>();
      if (!copy->Allocate(bitmap.Width(), bitmap.Height(), qv1g)) {
        progress.Fail(kModule, "no memory for a 1-bit copy of the %d x %d image", bitmap.Width(), bitmap.Height());
        return;
      }
      copy->CopyAndConvertFormat(bitmap);
      image = copy.get();
    }
    int64_t width = image->Width(), height = image->Height();
    // For example, 1000 x 400 becomes 255 x 102; 1000 x 2 would give a height of 0, which is
    // raised to 1.
    if (width > kMaxSide || height > kMaxSide) {
      // Aspect kept; a side never shrinks to nothing.
      if (width > height) {
        height = std::max<int64_t>(height * kMaxSide / width, 1);
        width = kMaxSide;
      } else {
        width = std::max<int64_t>(width * kMaxSide / height, 1);
        height = kMaxSide;
      }
      std::unique_ptr<TQVBitmap> small = Shrunk(*image, static_cast<int32_t>(width), static_cast<int32_t>(height));
      if (!small) {
        progress.Fail(kModule, "no memory for the %lld x %lld shrunk copy", static_cast<long long>(width),
                      static_cast<long long>(height));
        return;
      }
      copy = std::move(small);
      image = copy.get();
    }
    std::vector<uint8_t> header;
    // Type 0 with fixed header 0, the only kind the reader accepts.
    PutUINTVar(header, 0);
    PutUINTVar(header, 0);
    PutUINTVar(header, static_cast<uint32_t>(width));
    PutUINTVar(header, static_cast<uint32_t>(height));
    pnm::TSink sink(stream, progress, kModule);
    sink.Write(header.data(), static_cast<int64_t>(header.size()));
    // Rows are written as whole bytes, the same rounding the reader uses.
    const int64_t rowBytes = (width + 7) / 8;
    // Writing stops after the first failed write.
    for (int32_t y = 0; y < static_cast<int32_t>(height) && !sink.Failed(); ++y) {
      progress.Report(static_cast<int32_t>(y * 100LL / height));
      sink.Write(image->ScanLine(y), rowBytes);
    }
  } catch (const std::exception& e) {
    progress.Fail(kModule, "writing failed: %s", e.what());
  }
}

}  // namespace quarvel
