// Reading TGA: the footer and extension area (from the end of the stream), the header, the
// ID field and colour map, then the pixel lines, raw or run-length packets. Every size and
// offset from the file is checked against the stream before it is used; data that ends
// early aborts and keeps the rows decoded so far.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tga/tgafilt.h"
#include "formats/tga/tgafilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/byte_order.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

constexpr const char* kModule = "TGA";

// A field of at most `size` bytes, up to its first zero.
std::string ZeroTerminated(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

struct TDecoded {
  // Alpha defaults to opaque, so depths that carry no alpha decode as 255.
  uint8_t b = 0, g = 0, r = 0, a = 255;
};

// Decodes one pixel line per call into 3-byte BGR plus an alpha byte. Run-length packet state is
// kept in the object, because a packet may span a line end.
class TLineDecoder {
 public:
  TLineDecoder(TQVByteReader& in, int32_t depth, bool rle, int32_t width, const TRGB* palette,
               const uint8_t* paletteAlpha, bool paletteAlphaUsed)
      : fIn(in), fDepth(depth), fRle(rle), fWidth(width), fPalette(palette), fPaletteAlpha(paletteAlpha),
        fPaletteAlphaUsed(paletteAlphaUsed) {}

  // One line: three bytes a pixel (blue, green, red) in `line`, alpha in `alphaLine`, or the
  // packed bits for depth 1.
  void Decode(uint8_t* line, uint8_t* alphaLine) {
    if (fDepth == 1) {
      // 1-bit lines are copied as packed bits; run-length encoded 1-bit images are refused before
      // any decoding.
      fIn.Read(line, (int64_t{fWidth} + 7) / 8);
      return;
    }
    int32_t x = 0;
    while (x < fWidth) {
      if (fLeft == 0) {
        if (!fRle) {
          // Without compression, the rest of the line is treated as one raw packet.
          fLeft = fWidth - x;
          fRun = false;
        } else {
          const uint8_t h = fIn.U8();
          // The low 7 bits hold the count minus one: 0x85 is a run of 6 copies of one pixel, and
          // 0x05 is 6 raw pixels.
          fLeft = (h & 127) + 1;
          fRun = (h & 128) != 0;
          // A run's value is read once and then repeated.
          if (fRun) fValue = Pixel();
        }
        // On overrun the caller's check of the reader ends decoding.
        if (fIn.Overrun()) return;
      }
      // A packet longer than the rest of the line leaves fLeft for the next call.
      const int32_t n = std::min(fLeft, fWidth - x);
      for (int32_t i = 0; i < n; ++i, ++x) {
        const TDecoded p = fRun ? fValue : Pixel();
        line[3 * x] = p.b;
        line[3 * x + 1] = p.g;
        line[3 * x + 2] = p.r;
        alphaLine[x] = p.a;
      }
      fLeft -= n;
      if (fIn.Overrun()) return;
    }
  }

 private:
  TDecoded Pixel() {
    TDecoded p;
    switch (fDepth) {
      case 8: {
        // Any byte is a valid index into the 256-entry palette.
        const uint8_t i = fIn.U8();
        p.b = fPalette[i].b, p.g = fPalette[i].g, p.r = fPalette[i].r;
        if (fPaletteAlphaUsed) p.a = fPaletteAlpha[i];
        break;
      }
      case 16: {
        // 5 bits per channel with red highest, each multiplied by 8: 0x7FFF gives 248 for all
        // three. The top bit is ignored.
        const uint16_t w = fIn.LE16();
        p.r = static_cast<uint8_t>(((w >> 10) & 31) * 8);
        p.g = static_cast<uint8_t>(((w >> 5) & 31) * 8);
        p.b = static_cast<uint8_t>((w & 31) * 8);
        break;
      }
      case 24:
        p.b = fIn.U8(), p.g = fIn.U8(), p.r = fIn.U8();
        break;
      // 32-bit pixels are blue, green, red, alpha.
      default:
        p.b = fIn.U8(), p.g = fIn.U8(), p.r = fIn.U8(), p.a = fIn.U8();
        break;
    }
    return p;
  }

  TQVByteReader& fIn;
  const int32_t fDepth;
  const bool fRle;
  const int32_t fWidth;
  const TRGB* fPalette;
  const uint8_t* fPaletteAlpha;
  const bool fPaletteAlphaUsed;
  // The packet in progress; it may carry over into the next line.
  int32_t fLeft = 0;
  bool fRun = false;
  TDecoded fValue;
};

// Reverses a line left to right. 1-bit lines are rebuilt bit by bit into a zeroed copy, so for
// width 10 bit 0 moves to bit 9. Other depths swap 3-byte pixels and their alpha bytes.
void MirrorLine(uint8_t* line, uint8_t* alphaLine, int32_t width, int32_t depth) {
  if (depth == 1) {
    std::vector<uint8_t> bits(static_cast<size_t>((int64_t{width} + 7) / 8), 0);
    for (int32_t x = 0; x < width; ++x)
      if (line[x >> 3] & qvbitmask1[x & 7])
        bits[static_cast<size_t>((width - 1 - x) >> 3)] |= qvbitmask1[(width - 1 - x) & 7];
    std::copy(bits.begin(), bits.end(), line);
    return;
  }
  // With an odd width the middle pixel stays where it is.
  for (int32_t l = 0, r = width - 1; l < r; ++l, --r) {
    for (int c = 0; c < 3; ++c) std::swap(line[3 * l + c], line[3 * r + c]);
    std::swap(alphaLine[l], alphaLine[r]);
  }
}

}  // namespace

namespace tga {

double DateToDays(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // For example, 1900-01-01 12:00:00 gives 2 days plus 0.5, that is 2.5.
  const int64_t days = (sys_days{ymd} - sys_days{1899y / December / 30}).count();
  return static_cast<double>(days) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

bool DaysToDate(double value, int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute,
                int32_t& second) {
  using namespace std::chrono;
  // Days 1 Jan 1 to 31 Dec 9999 lie well inside these bounds; anything further is no date.
  if (!std::isfinite(value) || std::fabs(value) > 4e6) return false;
  // Rounding to whole seconds first means 23:59:59.6 rolls over into the next day.
  const int64_t total = std::llround(value * 86400.0);
  int64_t days = total / 86400, seconds = total % 86400;
  // Corrects division that truncates toward zero: -0.25 gives days 0 and seconds -21600, which
  // become day -1 at 64800 seconds, so 1899-12-29 18:00.
  if (seconds < 0) seconds += 86400, --days;
  const year_month_day ymd{sys_days{1899y / December / 30} + std::chrono::days{days}};
  // 9999-12-31 is day 2958465; values beyond the year range are refused here.
  if (!ymd.ok() || int{ymd.year()} < 1 || int{ymd.year()} > 9999) return false;
  year = int{ymd.year()};
  month = static_cast<int32_t>(unsigned{ymd.month()});
  day = static_cast<int32_t>(unsigned{ymd.day()});
  hour = static_cast<int32_t>(seconds / 3600);
  minute = static_cast<int32_t>(seconds / 60 % 60);
  second = static_cast<int32_t>(seconds % 60);
  return true;
}

}  // namespace tga

void ReadTGAStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview,
                   std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha) {
  try {
    // The extension offset and the header are taken relative to the stream's position at entry.
    const int64_t start = stream.Position();
    const int64_t size = stream.Size();

    // Footer and extension area: the footer is the last 26 bytes of the stream.
    params.SetTGA_Author("");
    params.SetTGA_ImageName("");
    params.SetTGA_Date(QVParamsToday());
    params.SetTGA_Background(TRGB{0, 0, 0});
    params.SetTGA_AspectRatio(1.0);
    params.SetTGA_Gamma(2.2);
    // The footer is only looked for when the stream holds at least a header plus a footer.
    if (size - start >= 18 + 26) {
      uint8_t footer[26];
      QVReadAt(stream, size - 26, footer, 26);
      // The first 4 footer bytes give the extension offset, and the 18-byte signature, including
      // its NUL, starts at byte 8.
      const uint32_t extension = LE32(footer);
      if (std::memcmp(footer + 8, "TRUEVISION-XFILE.\0", 18) == 0 && extension != 0 &&
          QVRangeInside(start + extension, 495, size)) {
        uint8_t e[495];
        QVReadAt(stream, start + extension, e, 495);
        params.SetTGA_Author(ZeroTerminated(e + 2, 41));
        params.SetTGA_ImageName(ZeroTerminated(e + 379, 41));
        // The stamp is stored as month, day, year, then hour, minute, second.
        const int32_t month = LE16(e + 367), day = LE16(e + 369), year = LE16(e + 371);
        const int32_t hour = LE16(e + 373), minute = LE16(e + 375), second = LE16(e + 377);
        const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                              std::chrono::day{static_cast<unsigned>(day)}};
        // Any zero or out-of-range field, or a date that does not exist such as 31 February,
        // leaves today's date in place.
        if (month != 0 && day != 0 && year != 0 && year < 2500 && month < 13 && day < 32 && hour < 24 &&
            minute < 60 && second < 60 && ymd.ok())
          params.SetTGA_Date(tga::DateToDays(year, month, day, hour, minute, second));
        params.SetTGA_Background(TRGB{e[473], e[472], e[471]});
        // A ratio is taken only when both of its terms are nonzero, for example 4/3.
        if (LE16(e + 474) != 0 && LE16(e + 476) != 0)
          params.SetTGA_AspectRatio(static_cast<double>(LE16(e + 474)) / LE16(e + 476));
        if (LE16(e + 478) != 0 && LE16(e + 480) != 0)
          params.SetTGA_Gamma(static_cast<double>(LE16(e + 478)) / LE16(e + 480));
      }
    }

    TQVByteReader in(stream, start);
    uint8_t h[18];
    in.Read(h, 18);
    if (in.Overrun()) {
      progress.Fail(kModule, "the stream holds %lld bytes, fewer than the 18 of a header",
                    static_cast<long long>(std::max<int64_t>(size - start, 0)));
      return;
    }
    const int32_t idLength = h[0], mapType = h[1], type = h[2];
    const int32_t mapFirst = LE16(h + 3), mapLength = LE16(h + 5), mapEntryBits = h[7];
    const int32_t width = LE16(h + 12), height = LE16(h + 14), depth = h[16], descriptor = h[17];
    params.SetTGA_XPos(LE16(h + 8));
    params.SetTGA_YPos(LE16(h + 10));
    // Types 1 to 3 are raw and 9 to 11 are run-length encoded. 4-bit pixels pass this check but
    // are refused further on.
    const bool typeOk = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
    if (!typeOk || !(depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32)) {
      progress.Fail(kModule, "image type %d with %d-bit pixels is no TGA image (types 1-3 and 9-11; 1, 4, 8, 16, 24 "
                    "or 32 bits)", type, depth);
      return;
    }
    std::string id(static_cast<size_t>(idLength), '\0');
    in.Read(id.data(), idLength);
    params.SetTGA_Descriptor(id);

    // The default palette: 3-3-2 colour cube.
    TRGB palette[256];
    uint8_t paletteAlpha[256];
    // Palette alpha stays opaque unless 32-bit map entries replace it.
    std::fill(std::begin(paletteAlpha), std::end(paletteAlpha), 255);
    bool paletteAlphaUsed = false;
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 4; ++l)
          palette[j * 32 + k * 4 + l] = TRGB{static_cast<uint8_t>(l * 64 + 60), static_cast<uint8_t>(k * 32 + 28),
                                             static_cast<uint8_t>(j * 32 + 28)};
    const bool mapped = mapType == 1;
    if (mapped) {
      // 15 and 16 bits take 2 bytes, 24 take 3, and 32 take 4.
      const int64_t entryBytes = (mapEntryBits + 7) / 8;
      const int64_t mapBytes = int64_t{mapLength} * entryBytes;
      // The whole map is checked against the stream before any entry is read.
      if (!QVRangeInside(in.Position(), mapBytes, size)) {
        progress.Fail(kModule,
                      "the colour map of %d %d-bit entries (%lld bytes) runs past the end of the %lld-byte "
                      "stream",
                      mapLength, mapEntryBits, static_cast<long long>(mapBytes), static_cast<long long>(size));
        return;
      }
      if (mapEntryBits == 15 || mapEntryBits == 16 || mapEntryBits == 24 || mapEntryBits == 32) {
        for (int32_t i = 0; i < mapLength; ++i) {
          TRGB c{};
          uint8_t a = 255;
          if (entryBytes == 2) {
            const uint16_t w = in.LE16();
            // The low 5 bits go to the first TRGB field, matching the 5-5-5 pixel decode; the top
            // bit is ignored.
            c = TRGB{static_cast<uint8_t>((w & 31) * 8), static_cast<uint8_t>(((w >> 5) & 31) * 8),
                     static_cast<uint8_t>(((w >> 10) & 31) * 8)};
          } else {
            c.b = in.U8(), c.g = in.U8(), c.r = in.U8();
            if (entryBytes == 4) a = in.U8();
          }
          // Entries that land past the 256-entry palette are read over, not stored.
          const int32_t at = mapFirst + i;
          if (at < 256) {
            palette[at] = c;
            paletteAlpha[at] = a;
          }
        }
        paletteAlphaUsed = mapEntryBits == 32;
      } else {
        in.Skip(mapBytes);  // an entry size nothing here decodes: the default palette stays
      }
      // The reported map holds at most 256 entries; a length of 0 gives an empty map.
      params.SetColorMap(std::vector<TRGB>(palette, palette + std::min(mapLength, 256)));
      params.SetTGA_GrayLevel(false);
    } else {
      params.SetColorMap({});
      // Gray types get a ramp; 8-bit true colour keeps the 3-3-2 cube.
      const bool gray = type == 3 || type == 11;
      params.SetTGA_GrayLevel(depth == 8 && gray);
      if (depth == 8 && gray) {
        for (int i = 0; i < 256; ++i) palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      } else if (depth == 1) {
        palette[0] = TRGB{0, 0, 0};
        palette[1] = TRGB{255, 255, 255};
      }
    }
    const bool rle = type >= 9;
    params.SetTGA_Compressed(rle);

    params.SetWidth(width);
    params.SetHeight(height);
    params.SetOriginalWidth(width);
    params.SetOriginalHeight(height);
    params.SetImageCount(1);
    params.SetDpiX(QVGlobalSettings().DefaultDPIX);
    params.SetDpiY(QVGlobalSettings().DefaultDPIY);
    switch (depth) {
      case 1: params.SetBitsPerSample(1); params.SetSamplesPerPixel(1); break;
      case 4: params.SetBitsPerSample(4); params.SetSamplesPerPixel(1); break;
      case 8: params.SetBitsPerSample(8); params.SetSamplesPerPixel(1); break;
      // 16-bit pixels are reported as three 5-bit samples.
      case 16: params.SetBitsPerSample(5); params.SetSamplesPerPixel(3); break;
      case 24: params.SetBitsPerSample(8); params.SetSamplesPerPixel(3); break;
      default: params.SetBitsPerSample(8); params.SetSamplesPerPixel(4); break;
    }
    // The parameters are already filled in, so the caller sees them even when this check fails;
    // the same holds for the depth check below, which also applies to previews.
    if (width == 0 || height == 0) {
      progress.Fail(kModule, "the header claims a %d x %d image", width, height);
      return;
    }
    if (depth == 4 || (depth == 1 && rle)) {
      progress.Fail(kModule, "%s %d-bit pixels are not decoded", rle ? "run-length encoded" : "uncompressed", depth);
      return;
    }
    if (preview) return;

    TQVImageSizeRequest request;
    request.Module = kModule;
    request.Width = width;
    request.Height = height;
    // Every depth except 1 decodes into 24-bit BGR, so the gate counts 24 bits.
    request.BitsPerPixel = depth == 1 ? 1 : 24;
    request.StreamBytes = std::max<int64_t>(size - in.Position(), 0);
    // The fewest bytes even 1/16 of the image takes at the best expansion: a byte a byte
    // raw, 128 pixels a 2-byte packet run-length encoded. A cut file keeps its first rows.
    const int64_t pixels = int64_t{width} * height;
    // For 100 x 100 pixels: run-length encoded needs (10000+127)/128*2/16 = 9 bytes, 24-bit raw
    // needs 30000/16 = 1875 bytes, and 1-bit needs 13*100/16 = 81 bytes.
    request.MinStreamBytes = rle ? (pixels + 127) / 128 * 2 / 16
                                 : (depth == 1 ? (int64_t{width} + 7) / 8 * height : pixels * (depth / 8)) / 16;
    const TQVSizeVerdict verdict = QVImageSizeGate(request);
    if (!verdict) {
      progress.Fail(nullptr, "%s", verdict.Reason.c_str());
      return;
    }
    if (!bitmap.Allocate(width, height, depth == 1 ? qv1g : qv24RGB)) {
      progress.Fail(kModule, "no memory for a %d x %d image", width, height);
      return;
    }
    // Alpha comes from 32-bit pixels, or from 8-bit pixels that index 32-bit map entries.
    const bool wantAlpha = !ignoreAlpha && (depth == 32 || (mapped && mapEntryBits == 32 && depth == 8));
    if (wantAlpha) {
      if (!alpha) alpha = std::make_unique<TQVMask>();
      // The mask is filled with 255, so rows left undecoded after an early end stay opaque.
      alpha->AllocateBits(width, height, 8);
      alpha->Fill(255);
      alpha->SetFull(false);
    } else {
      alpha.reset();
    }
    std::vector<uint8_t> line(static_cast<size_t>(depth == 1 ? (int64_t{width} + 7) / 8 : int64_t{width} * 3));
    std::vector<uint8_t> alphaLine(static_cast<size_t>(width), 255);
    // Palette alpha is applied only when a mask is wanted; otherwise every alpha is 255.
    TLineDecoder decoder(in, depth, rle, width, palette, paletteAlpha, paletteAlphaUsed && wantAlpha);
    // Descriptor bit 5 means top-down order; otherwise the first decoded line goes to the last
    // row. Bit 4 mirrors each line.
    const bool topDown = (descriptor & 0x20) != 0;
    const bool mirror = (descriptor & 0x10) != 0;
    for (int32_t count = 0; count < height; ++count) {
      const int32_t row = topDown ? count : height - 1 - count;
      decoder.Decode(line.data(), alphaLine.data());
      // The rows already stored are kept; the failure flags the early end.
      if (in.Overrun()) {
        progress.Fail(kModule, "the pixel data ends in line %d of %d, at byte %lld", count + 1, height,
                      static_cast<long long>(std::min(in.Position(), size)));
        break;
      }
      if (mirror) MirrorLine(line.data(), alphaLine.data(), width, depth);
      std::memcpy(bitmap.ScanLine(row), line.data(), line.size());
      if (alpha) std::memcpy(alpha->ScanLine(row), alphaLine.data(), alphaLine.size());
      progress.Report(static_cast<int32_t>((count + 1) * 100LL / height));
      // An abort requested through progress stops decoding after the current line.
      if (progress.IsAborting()) break;
    }
    if (alpha) {
      bool any = false;
      for (int32_t y = 0; y < height && !any; ++y) {
        const uint8_t* a = alpha->ScanLine(y);
        any = std::any_of(a, a + width, [](uint8_t v) { return v != 0; });
      }
      // A mask in which every alpha is 0 is dropped.
      if (any) alpha->SyncFull();
      else alpha.reset();
    }
  } catch (const std::exception& e) {
    progress.Fail(kModule, "reading failed: %s", e.what());
  }
}

void TGAReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  std::unique_ptr<TQVMask> alpha;
  // Removed first, so an alpha channel left from earlier does not survive a file without alpha.
  bitmap.RemoveAlphaChannel();
  ReadTGAStream(stream, bitmap, params, progress, preview, alpha, false);
  // Copied only when decoding produced a mask and the bitmap holds pixels.
  if (alpha && !preview && !bitmap.IsEmpty()) bitmap.AlphaChannel()->CopyFromTQVMask(alpha.get());
}

}  // namespace quarvel
