// TIFF page decoding, row level: rows from the codec table's decoders, byte order, predictor,
// sub-byte samples, the conversion of each photometric interpretation into the bitmap's
// format, and the EXIF orientation.
#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/tiff/tiff_predictor.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "image/bitmap.h"
#include "image/color_space.h"
#include "platform/progress.h"

namespace quarvel {

namespace {

// Reads two bytes in host order through memcpy, so the pointer need not be aligned for uint16_t;
// Store16 writes them back the same way.
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Builds, at compile time, a 256-entry table that maps each byte to its bit-reversed value: bit b
// of the index sets bit 7-b of the entry, so 0x01 gives 0x80 and 0x06 gives 0x60.
struct TReverseTable {
  uint8_t t[256];
  constexpr TReverseTable() : t() {
    for (int32_t i = 0; i < 256; ++i) {
      uint8_t r = 0;
      for (int32_t b = 0; b < 8; ++b)
        if (i & (1 << b)) r = static_cast<uint8_t>(r | (0x80 >> b));
      t[i] = r;
    }
  }
};
constexpr TReverseTable kReverse;

}  // namespace

// A single table lookup; every uint8_t is a valid index, so no range check is needed.
uint8_t QVTIFFReverseBits(uint8_t b) { return kReverse.t[b]; }

// ---------------------------------------------------------------------------------------
// TTIFFRowSource

TTIFFRowSource::TTIFFRowSource() = default;

TTIFFRowSource::~TTIFFRowSource() { Release(); }

// Ends the previous decoder's run first. The decoder is kept while the compression number is
// unchanged and is otherwise replaced from the codec table. An unknown codec, or one without
// MakeDecoder, leaves fDecoder null.
void TTIFFRowSource::Begin(uint8_t* input, int64_t inputSize, uint16_t compression, const TTIFFStripLayout& layout,
                           const TTIFFCodecContext& codecs) {
  Release();
  if (!fDecoder || fCompression != compression) {
    const TTIFFCodecInfo* codec = QVTIFFCodecByNumber(compression);
    fDecoder = codec && codec->MakeDecoder ? codec->MakeDecoder(codecs) : nullptr;
    fCompression = compression;
  }
  // Recomputed on every Begin, so a row failure in one strip does not carry into the next strip
  // when a decoder exists; with no decoder Next returns null before touching fDecoder.
  fFailed = !fDecoder;
  if (fDecoder) fDecoder->Begin(input, inputSize, layout);
}

// Only closes the decoder's current run; the decoder object stays for reuse by the next Begin with
// the same compression.
void TTIFFRowSource::Release() {
  if (fDecoder) fDecoder->End();
}

// False when there is no decoder, so a source that could not start is never mistaken for one that
// simply ran out of bytes.
bool TTIFFRowSource::Exhausted() const { return fDecoder && fDecoder->Exhausted(); }

// Without a decoder the reason comes from the compression number, with a separate message for LZW;
// otherwise the decoder reports its own reason.
std::string TTIFFRowSource::Why() const {
  if (!fDecoder) {
    if (fCompression == tcLZW) return "no LZW decoder is set";
    return QVReason(nullptr, "compression %d cannot be decoded", static_cast<int>(fCompression));
  }
  return fDecoder->Why();
}

// Once a row fails, fFailed latches and every later call returns null without asking the decoder
// again.
uint8_t* TTIFFRowSource::Next() {
  if (fFailed) return nullptr;
  uint8_t* row = fDecoder->Next();
  if (!row) fFailed = true;
  return row;
}

// ---------------------------------------------------------------------------------------
// Row preparation.

const uint8_t* TTIFFReaderContext::PrepareRow(uint8_t* raw, int32_t width, int32_t samples, int64_t rowBytes) {
  const int32_t bps = BitsPerSample;
  // Number of samples to handle, capped by what rowBytes can hold: width 10, 3 samples, 4 bits and
  // 12 row bytes give min(30, 24) = 24.
  const int64_t values = std::min(static_cast<int64_t>(width) * samples, rowBytes * 8 / bps);
  // 16-bit data is brought to host order once, before the predictor sees sample values.
  if (fSwap16)
    for (int64_t k = 0; k + 1 < rowBytes; k += 2) std::swap(raw[k], raw[k + 1]);
  // The 8-bit case is delegated; the 16-bit case runs from k = samples, so the first pixel keeps
  // its stored values and sums wrap modulo 65536: stored 100, 5, 0xFFFF with one sample gives 100,
  // 105, 104. Other depths are left unchanged.
  if (Predictor == 2 && fCodec && fCodec->AcceptsPredictor) {
    // Each sample adds the same sample of the previous pixel, for any sample count.
    if (bps == 8) {
      QVTIFFUndoPredictor8(raw, values, samples);
    } else if (bps == 16) {
      for (int64_t k = samples; k < values; ++k)
        Store16(raw + 2 * k, static_cast<uint16_t>(Load16(raw + 2 * k) + Load16(raw + 2 * (k - samples))));
    }
  }
  // Rows of 8 or more bits and 1-bit rows are used in place; 1-bit rows stay packed because the
  // bilevel and 1-bit palette paths read bits themselves. Only depths 2 to 7 are expanded.
  if (bps >= 8 || bps == 1) return raw;
  // One byte per sample, holding the sample's value; gray is scaled to 8 bits.
  if (static_cast<int64_t>(fExpanded.size()) < values) fExpanded.resize(static_cast<size_t>(values));
  uint8_t* out = fExpanded.data();
  // Each sample is read from a 16-bit window made of the byte holding its first bit and the next
  // byte (0 past the row's end). The window is shifted so the sample's bits land at the bottom.
  // For 4 bits and k = 1: bit 4, byte 0, shift 16-4-4 = 8, giving the low nibble of raw[0].
  const uint32_t mask = (1u << bps) - 1;
  uint64_t bit = 0;
  for (int64_t k = 0; k < values; ++k, bit += static_cast<uint64_t>(bps)) {
    const uint64_t byte = bit >> 3;
    const uint32_t pair = static_cast<uint32_t>(raw[byte] << 8) | (byte + 1 < static_cast<uint64_t>(rowBytes) ? raw[byte + 1] : 0);
    out[k] = static_cast<uint8_t>((pair >> (16 - bps - (bit & 7))) & mask);
  }
  // Gray interpretations 0 and 1 are scaled: 4-bit 15 times 17 and 2-bit 3 times 85 both reach
  // 255, and 7-bit 127 times 2 gives 254. Depths 3, 5 and 6 and all palette indices are left as
  // read.
  if (PhotometricInterpretation <= 1) {
    const int32_t scale = bps == 4 ? 17 : bps == 2 ? 85 : bps == 7 ? 2 : 1;
    if (scale != 1)
      for (int64_t k = 0; k < values; ++k) out[k] = static_cast<uint8_t>(out[k] * scale);
  }
  return out;
}

// Does nothing when no converter is set; the output space is always qvcmsBGR and RefParams is
// passed through.
void TTIFFReaderContext::Convert(const void* input, int32_t inputSpace, void* output, int32_t n) {
  if (fConverter) fConverter(input, static_cast<TQVColorSpace>(inputSpace), output, qvcmsBGR, n, RefParams);
}

// Counts every row, even without a callback. The percent is val times per1, truncated, and is
// reported only when it changes, so with per1 = 0.05 rows 20 to 39 all give 1 and report once.
void TTIFFReaderContext::RowDone() {
  ++fProgress->val;
  if (!fProgress->fOnProgress) return;
  const int32_t per = static_cast<int32_t>(fProgress->val * fProgress->per1);
  if (per != fLastPercent) {
    fLastPercent = per;
    fProgress->Report(per);
  }
}

// ---------------------------------------------------------------------------------------
// Sample conversion.

// RGB samples: 8 and 16 bits, alpha and extra samples, 5-5-5.
void TTIFFReaderContext::ConvertRGB(const uint8_t* s, const TRowTarget& t) {
  // rgb points into the bitmap row at pixel x0 in 3-byte pixels; mask is the mask row at x0, or
  // null when the bitmap has no mask.
  const auto& [row, format, mask, rgb, scratch, x0, n, spp, white0, map] = t;
  switch (fConv) {
    case TTIFFConv::RGB8:
      if (spp == 3) {
        Convert(s, qvcmsRGB, rgb, n);
      } else {
        // Gather keeps the first three bytes of each spp-byte pixel, dropping the extra samples
        // before conversion.
        Gather(s, scratch, n, spp, 3);
        Convert(scratch, qvcmsRGB, rgb, n);
      }
      break;
    case TTIFFConv::RGBA8:
      for (int32_t i = 0; i < n; ++i, s += 4) {
        // TRGB is filled from the samples in reverse order, s[2] first, and the fourth byte goes
        // to the mask unchanged.
        rgb[i] = TRGB{s[2], s[1], s[0]};
        mask[i] = s[3];
      }
      fMask->SetFull(false);
      break;
    case TTIFFConv::RGBExtra8:
      for (int32_t i = 0; i < n; ++i, s += spp) {
        uint32_t b = s[2], g = s[1], r = s[0];
        const int32_t extras = std::min(ExtraSamplesCount, spp - 3);
        // Extra sample value 1 sets the mask and un-premultiplies the colour, value 2 only sets
        // the mask, and other values are ignored; a later alpha sample overwrites an earlier one.
        // With no mask the colour stays as stored. For c = 64 and a = 128 the result is 127; for c
        // = 200 and a = 100 it is 510, clamped to 255.
        for (int32_t j = 0; j < extras && mask; ++j) {
          const uint32_t a = s[3 + j];
          if (ExtraSamplesVal[j] == 1) {
            mask[i] = static_cast<uint8_t>(a);
            // Un-premultiplied colours are clamped: a colour above its alpha is corrupt.
            auto un = [a](uint32_t c) { return std::min<uint32_t>(a == 0 ? c * 255 : c * 255 / a, 255); };
            b = un(b);
            g = un(g);
            r = un(r);
          } else if (ExtraSamplesVal[j] == 2) {
            mask[i] = static_cast<uint8_t>(a);
          }
        }
        rgb[i] = TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
      }
      if (mask) fMask->SetFull(false);
      break;
    case TTIFFConv::RGB16:
      if (format == qv48RGB) {
        // For 48-bit output the host-order samples are copied as they are, six bytes per pixel.
        std::memcpy(row + 6 * static_cast<int64_t>(x0), s, static_cast<size_t>(n) * 6);
      } else if (spp == 3) {
        Convert(s, qvcmsRGB48, rgb, n);
      } else {
        Gather(s, scratch, n, spp * 2, 6);
        Convert(scratch, qvcmsRGB48, rgb, n);
      }
      break;
    case TTIFFConv::RGB555:
      for (int32_t i = 0; i < n; ++i) {
        // Built little-endian from two bytes; each 5-bit field is multiplied by 8, so 31 gives
        // 248, and the low five bits fill the first TRGB field.
        const uint32_t v = s[2 * i] | (s[2 * i + 1] << 8);
        rgb[i] = TRGB{static_cast<uint8_t>((v & 31) * 8), static_cast<uint8_t>(((v >> 5) & 31) * 8),
                      static_cast<uint8_t>(((v >> 10) & 31) * 8)};
      }
      break;
    default:
      break;
  }
}

// Palette indices, with alpha.
void TTIFFReaderContext::ConvertIndexed(const uint8_t* s, const TRowTarget& t) {
  const auto& [row, format, mask, rgb, scratch, x0, n, spp, white0, map] = t;
  switch (fConv) {
    case TTIFFConv::Palette1:
      for (int32_t i = 0; i < n; ++i) {
        // Bit i of the packed row is tested with qvbitmask1, giving index 0 or 1, which is stored
        // as is for qv8p output and looked up in the colour map otherwise.
        const uint8_t index = (s[i >> 3] & qvbitmask1[i & 7]) ? 1 : 0;
        if (format == qv8p) row[x0 + i] = index;
        else rgb[i] = map[index];
      }
      break;
    case TTIFFConv::Palette:
      if (format == qv8p) std::memcpy(row + x0, s, static_cast<size_t>(n));
      else
        for (int32_t i = 0; i < n; ++i) rgb[i] = map[s[i]];
      break;
    case TTIFFConv::PaletteAlpha:
      for (int32_t i = 0; i < n; ++i) {
        // Two bytes per pixel, index then alpha; the mask receives 255 minus the alpha byte.
        rgb[i] = map[s[2 * i]];
        if (mask) mask[i] = static_cast<uint8_t>(255 - s[2 * i + 1]);
      }
      if (mask) fMask->SetFull(false);
      break;
    default:
      break;
  }
}

// Gray of 1 to 16 bits, with extra samples.
void TTIFFReaderContext::ConvertGray(const uint8_t* s, const TRowTarget& t) {
  const auto& [row, format, mask, rgb, scratch, x0, n, spp, white0, map] = t;
  switch (fConv) {
    case TTIFFConv::Gray8:
      if (format == qv8g) {
        uint8_t* out = row + x0;
        // white0 means white-is-zero, so values are inverted: 0 becomes 255.
        if (white0)
          for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(255 - s[i]);
        else std::memcpy(out, s, static_cast<size_t>(n));
      } else {
        for (int32_t i = 0; i < n; ++i) {
          const uint8_t v = white0 ? static_cast<uint8_t>(255 - s[i]) : s[i];
          rgb[i] = TRGB{v, v, v};
        }
      }
      break;
    case TTIFFConv::GrayN8:
      // With several samples per pixel only the first is used as gray. White-is-zero is inverted
      // directly and skips the converter, and the mask takes the second sample of each pixel.
      if (white0) {
        for (int32_t i = 0; i < n; ++i) {
          const uint8_t v = static_cast<uint8_t>(255 - s[static_cast<int64_t>(i) * spp]);
          rgb[i] = TRGB{v, v, v};
        }
      } else {
        Gather(s, scratch, n, spp, 1);
        Convert(scratch, qvcmsGray8, rgb, n);
      }
      if (mask) {
        for (int32_t i = 0; i < n; ++i) mask[i] = s[static_cast<int64_t>(i) * spp + 1];
        fMask->SetFull(false);
      }
      break;
    case TTIFFConv::Gray16: {
      // Signed samples are biased by 0x8000 so -32768 maps to 0, and -1 (0xFFFF) maps to 0x7FFF.
      const uint16_t sign = SampleFormat == 2 ? 0x8000 : 0;
      // For 8-bit output the top byte is kept, unless fLookAtMolli is set; then bits 4 to 11 are
      // kept, so 0x0ABC gives 0xAB where a shift of 8 gives 0x0A.
      const int32_t shift = fLookAtMolli ? 4 : 8;
      for (int32_t i = 0; i < n; ++i) {
        uint16_t w = static_cast<uint16_t>(Load16(s + 2 * i) + sign);
        if (white0) w = static_cast<uint16_t>(~w);
        if (format == qv16g) {
          Store16(row + 2 * (static_cast<int64_t>(x0) + i), w);
        } else {
          const uint8_t v = static_cast<uint8_t>(w >> shift);
          rgb[i] = TRGB{v, v, v};
        }
      }
      break;
    }
    case TTIFFConv::Gray12:
      for (int32_t i = 0; i < n; ++i) {
        // Two samples share three packed bytes: AB CD EF gives 0xABC for the even pixel and 0xDEF
        // for the odd one. 16-bit output stores 0xABC0 and 8-bit output keeps 0xAB.
        const uint8_t* g = s + 3 * (i / 2);
        const uint16_t v = (i & 1) ? static_cast<uint16_t>(((g[1] & 15) << 8) | g[2])
                                   : static_cast<uint16_t>((g[0] << 4) | (g[1] >> 4));
        if (format == qv16g) {
          Store16(row + 2 * (static_cast<int64_t>(x0) + i), static_cast<uint16_t>(v << 4));
        } else {
          const uint8_t b = static_cast<uint8_t>(v >> 4);
          rgb[i] = TRGB{b, b, b};
        }
      }
      break;
    case TTIFFConv::Gray1: {
      // qv1g keeps 1 = white; the file's 1 is white only for black-is-zero.
      // Fax decoders give 1 = white whatever the photometric says.
      const bool fax = fCodec && fCodec->BilevelOnly;
      // Photometric 0 from a non-fax codec and photometric 1 from a fax codec are inverted; the
      // other two combinations are copied.
      const bool invert = (white0 && !fax) || (PhotometricInterpretation == 1 && fax);
      uint8_t* out = row + x0 / 8;
      // Whole bytes are written from byte x0/8, so the last partial byte of the span is replaced
      // in full.
      const int32_t bytes = (n + 7) / 8;
      if (invert)
        for (int32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~s[i]);
      else std::memcpy(out, s, static_cast<size_t>(bytes));
      break;
    }
    default:
      break;
  }
}

// CMYK, CIE L*a*b* and subsampled YCbCr.
void TTIFFReaderContext::ConvertInk(const uint8_t* s, const TRowTarget& t) {
  const auto& [row, format, mask, rgb, scratch, x0, n, spp, white0, map] = t;
  switch (fConv) {
    case TTIFFConv::CMYK8:
    case TTIFFConv::CMYK16: {
      // TCMYK stores no ink as 255; 16-bit samples take their high byte, then the same path.
      uint8_t* cmyk = format == qvCMYK ? row + 4 * static_cast<int64_t>(x0) : scratch;
      // 16-bit pixels are spp times 2 bytes apart. Alpha is taken only from 8-bit data that has a
      // fifth sample and at least one declared extra sample.
      const bool wide = fConv == TTIFFConv::CMYK16;
      for (int32_t i = 0; i < n; ++i) {
        const uint8_t* px = s + static_cast<int64_t>(i) * spp * (wide ? 2 : 1);
        for (int32_t c = 0; c < 4; ++c)
          cmyk[4 * i + c] = static_cast<uint8_t>(255 - (wide ? Load16(px + 2 * c) >> 8 : px[c]));
        if (mask && !wide && spp >= 5 && ExtraSamples >= 1) mask[i] = px[4];
      }
      if (mask && !wide && spp >= 5 && ExtraSamples >= 1) fMask->SetFull(false);
      if (format != qvCMYK) Convert(scratch, qvcmsCMYK, rgb, n);
      break;
    }
    case TTIFFConv::Lab8:
      // The samples go straight to the converter with no gather, three bytes per pixel.
      Convert(s, qvcmsCIELab, rgb, n);
      break;
    case TTIFFConv::YCbCr21:
      // Each group Y0 Y1 Cb Cr gives two pixels; the second only inside the row.
      for (int32_t i = 0; i < n; i += 2) {
        // Groups are four bytes apart because i steps by two. With an odd n the last group yields
        // only pixel n-1, and its Y1 is not used.
        const uint8_t* g = s + 2 * static_cast<int64_t>(i);
        uint8_t* d = scratch + 3 * static_cast<int64_t>(i);
        d[0] = g[0];
        d[1] = g[2];
        d[2] = g[3];
        if (i + 1 < n) {
          d[3] = g[1];
          d[4] = g[2];
          d[5] = g[3];
        }
      }
      Convert(scratch, qvcmsYCBCR, rgb, n);
      break;
    default:
      break;
  }
}

// Copies `bytes` from the start of each pixel, with pixels `stride` apart, into a dense scratch
// buffer.
void TTIFFReaderContext::Gather(const uint8_t* s, uint8_t* scratch, int32_t count, int32_t stride, int32_t bytes) {
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(scratch + static_cast<int64_t>(i) * bytes, s + static_cast<int64_t>(i) * stride, static_cast<size_t>(bytes));
}

void TTIFFReaderContext::ConvertRow(const uint8_t* s, int32_t y, int32_t x0, int32_t n) {
  uint8_t* row = fBitmap->ScanLine(y);
  if (!row) {
    Fail("row %d of the %d-row page could not be mapped", y, fBitmap->Height());
    return;
  }
  if (static_cast<int64_t>(fScratch.size()) < static_cast<int64_t>(n) * 6 + 6)
    fScratch.resize(static_cast<size_t>(n) * 6 + 6);
  // Scratch holds at least 6n+6 bytes, enough for 48-bit gathers and the 3-byte-per-pixel YCbCr
  // output with an odd n. white0 is photometric 0.
  const TRowTarget t{row,      fBitmap->PixelFormat(), fMask ? fMask->ScanLine(y) + x0 : nullptr,
                     reinterpret_cast<TRGB*>(row + 3 * static_cast<int64_t>(x0)),
                     fScratch.data(), x0, n, SamplesPerPixel, PhotometricInterpretation == 0, ColorMap.data()};
  switch (fConv) {
    case TTIFFConv::Palette1:
    case TTIFFConv::Palette:
    case TTIFFConv::PaletteAlpha: ConvertIndexed(s, t); break;
    case TTIFFConv::Gray8:
    case TTIFFConv::GrayN8:
    case TTIFFConv::Gray16:
    case TTIFFConv::Gray12:
    case TTIFFConv::Gray1: ConvertGray(s, t); break;
    case TTIFFConv::CMYK8:
    case TTIFFConv::CMYK16:
    case TTIFFConv::Lab8:
    case TTIFFConv::YCbCr21: ConvertInk(s, t); break;
    // Every RGB variant, and any value not listed, goes to ConvertRGB, whose default case leaves
    // the row untouched.
    default: ConvertRGB(s, t); break;
  }
}

// p[c] is the prepared row of plane c; planar rows are always written from x = 0 across n pixels.
void TTIFFReaderContext::ConvertPlanarRow(const uint8_t* const* p, int32_t y, int32_t n) {
  uint8_t* row = fBitmap->ScanLine(y);
  if (!row) {
    Fail("row %d of the %d-row page could not be mapped", y, fBitmap->Height());
    return;
  }
  const TQVPixelFormat format = fBitmap->PixelFormat();
  TRGB* rgb = reinterpret_cast<TRGB*>(row);
  if (static_cast<int64_t>(fScratch.size()) < static_cast<int64_t>(n) * 6) fScratch.resize(static_cast<size_t>(n) * 6);
  uint8_t* scratch = fScratch.data();
  switch (fConv) {
    case TTIFFConv::PlanarRGB8:
      for (int32_t i = 0; i < n; ++i) rgb[i] = TRGB{p[2][i], p[1][i], p[0][i]};
      break;
    case TTIFFConv::PlanarRGB16: {
      // 48-bit output receives the interleaved samples in place; otherwise they pass through
      // scratch and the converter.
      uint8_t* out = format == qv48RGB ? row : scratch;
      for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < 3; ++c) std::memcpy(out + 6 * static_cast<int64_t>(i) + 2 * c, p[c] + 2 * static_cast<int64_t>(i), 2);
      if (format != qv48RGB) Convert(scratch, qvcmsRGB48, rgb, n);
      break;
    }
    case TTIFFConv::PlanarCMYK8: {
      uint8_t* cmyk = format == qvCMYK ? row : scratch;
      for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < 4; ++c) cmyk[4 * static_cast<int64_t>(i) + c] = static_cast<uint8_t>(255 - p[c][i]);
      if (format != qvCMYK) Convert(scratch, qvcmsCMYK, rgb, n);
      break;
    }
    default:
      break;
  }
}

void TTIFFReaderContext::Decompress1(TTIFFRowSource& source, int32_t y, int32_t rows, int32_t x0, int32_t width,
                                     int32_t writeWidth, int64_t rowBytes) {
  // Stops between rows when aborting. PrepareRow unpacks `width` pixels, while only writeWidth of
  // them are written, starting at x0.
  for (int32_t r = 0; r < rows && !Aborting(); ++r) {
    // Bilevel strips stop once their bytes are used up; the rest stays as it is.
    if (fConv == TTIFFConv::Gray1 && source.Exhausted()) break;
    uint8_t* raw = source.Next();
    if (!raw) {
      // A failed row ends the run, and the rows below it are left as they were.
      Fail("%s, at page row %d", source.Why().c_str(), y + r);
      return;
    }
    ConvertRow(PrepareRow(raw, width, SamplesPerPixel, rowBytes), y + r, x0, writeWidth);
    RowDone();
  }
}

void TTIFFReaderContext::Decompress2(std::vector<std::unique_ptr<TTIFFRowSource>>& planes, int32_t y, int32_t rows) {
  // Each plane row holds one sample per pixel, sized from the full image width.
  const int64_t planeRowBytes = PlanarRowBytes(ImageWidth);
  const uint8_t* p[QVMAXEXTRASAMPLES] = {};
  const size_t used = planes.size();
  for (int32_t r = 0; r < rows && !Aborting(); ++r) {
    for (size_t j = 0; j < used; ++j) {
      // Planes are read in order, one row from each, before the pixel row is converted; a failure
      // in any plane ends the run.
      uint8_t* raw = planes[j]->Next();
      if (!raw) {
        Fail("plane %zu: %s, at page row %d", j, planes[j]->Why().c_str(), y + r);
        return;
      }
      p[j] = PrepareRow(raw, ImageWidth, 1, planeRowBytes);
    }
    ConvertPlanarRow(p, y + r, ImageWidth);
    RowDone();
  }
}

// ---------------------------------------------------------------------------------------
// Orientation.

namespace {

// Where destination pixel (x, y) comes from, for a source of w x h pixels:
// sx = ax + bx * x + cx * y, sy = ay + by * x + cy * y.
struct TOrientMap {
  // Coefficients of the affine map from destination to source coordinates. swapsSize marks
  // orientations whose destination is h by w.
  int64_t ax, bx, cx, ay, by, cy;
  bool swapsSize;
};

// Orientation 6 with w = 4 and h = 3 gives sx = y and sy = 2 - x, so destination (0, 0) takes
// source (0, 2). Orientation 1 and unknown values return false, and the caller leaves the image
// untouched.
bool OrientMap(int32_t orientation, int32_t w, int32_t h, TOrientMap& m) {
  const int64_t W = w - 1, H = h - 1;
  switch (orientation) {
    case 2: m = {W, -1, 0, 0, 0, 1, false}; return true;     // mirror
    case 3: m = {W, -1, 0, H, 0, -1, false}; return true;    // half turn
    case 4: m = {0, 1, 0, H, 0, -1, false}; return true;     // flip
    case 5: m = {0, 0, 1, 0, 1, 0, true}; return true;       // transpose
    case 6: m = {0, 0, 1, H, -1, 0, true}; return true;      // quarter turn clockwise
    case 7: m = {W, 0, -1, H, -1, 0, true}; return true;     // transverse
    case 8: m = {W, 0, -1, 0, 1, 0, true}; return true;      // quarter turn counter-clockwise
    default: return false;
  }
}

// Rearranges a plane of `bits`-bit pixels; rows are `rowBytes` apart in both buffers.
void OrientPixels(const uint8_t* src, int64_t srcRowBytes, uint8_t* dst, int64_t dstRowBytes, int32_t dw, int32_t dh,
                  int32_t bits, const TOrientMap& m) {
  // Whole-byte pixels are copied bits/8 bytes at a time; 1-bit pixels are handled bit by bit.
  const int32_t bytes = bits / 8;
  for (int32_t y = 0; y < dh; ++y) {
    uint8_t* d = dst + y * dstRowBytes;
    // Source coordinates start at the destination row's origin and step by bx and by per pixel, so
    // the source row is recomputed for each pixel.
    int64_t sx = m.ax + m.cx * y, sy = m.ay + m.cy * y;
    for (int32_t x = 0; x < dw; ++x, sx += m.bx, sy += m.by) {
      const uint8_t* srow = src + sy * srcRowBytes;
      // Both setting and clearing the bit are done, so the destination's earlier contents do not
      // matter for 1-bit pixels.
      if (bits == 1) {
        if (srow[sx >> 3] & qvbitmask1[sx & 7]) d[x >> 3] |= qvbitmask1[x & 7];
        else d[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
      } else {
        std::memcpy(d + static_cast<int64_t>(x) * bytes, srow + sx * bytes, static_cast<size_t>(bytes));
      }
    }
  }
}

}  // namespace

void QVAdjustEXIFOrientation(TQVBitmap& bitmap, int32_t orientation) {
  TOrientMap m;
  if (bitmap.IsEmpty() || !OrientMap(orientation, bitmap.Width(), bitmap.Height(), m)) return;
  // The alpha channel is oriented first, through the same function, so it already has its new
  // layout when it is carried across any re-allocation below.
  if (bitmap.HasAlphaChannel()) QVAdjustEXIFOrientation(*bitmap.AlphaChannel(), orientation);
  const int32_t w = bitmap.Width(), h = bitmap.Height(), bits = bitmap.BitCount();
  // Rows are packed without padding: 10 pixels of 1 bit take 2 bytes.
  const int64_t rowBytes = (static_cast<int64_t>(w) * bits + 7) / 8;
  // The source is copied out whole: a turn reads every row for each row it writes.
  std::vector<uint8_t> src(static_cast<size_t>(rowBytes * h));
  for (int32_t y = 0; y < h; ++y) std::memcpy(src.data() + y * rowBytes, bitmap.ScanLine(y), static_cast<size_t>(rowBytes));
  const int32_t dw = m.swapsSize ? h : w, dh = m.swapsSize ? w : h;
  const int64_t dstRowBytes = (static_cast<int64_t>(dw) * bits + 7) / 8;
  std::vector<uint8_t> dst(static_cast<size_t>(dstRowBytes * dh), 0);
  OrientPixels(src.data(), rowBytes, dst.data(), dstRowBytes, dw, dh, bits, m);
  // The source copy is released before the re-allocation, so only the destination copy and the
  // bitmap are held across it.
  src.clear();
  src.shrink_to_fit();
  if (m.swapsSize) {
    // Re-allocation drops the palette, profile and alpha channel: keep them across it.
    std::vector<TRGB> palette(bitmap.GetPaletteBuffer(), bitmap.GetPaletteBuffer() + bitmap.GetPaletteLen());
    const TQVICC profile = bitmap.ColorProfile();
    std::unique_ptr<TQVBitmap> alpha;
    if (bitmap.HasAlphaChannel()) alpha = std::make_unique<TQVBitmap>(*bitmap.AlphaChannel());
    const TQVPixelFormat format = bitmap.PixelFormat();
    bitmap.FreeImage(true);
    if (!bitmap.Allocate(dw, dh, format)) return;
    // Only entries that fit both the old and the new palette are restored.
    for (int32_t k = 0; k < static_cast<int32_t>(palette.size()) && k < bitmap.GetPaletteLen(); ++k)
      bitmap.SetPalette(k, palette[k]);
    bitmap.ColorProfile().Assign(&profile);
    if (alpha) bitmap.SetAlphaChannel(std::move(alpha));
  }
  // Rows are written back into the bitmap's own scanlines, whether or not it was re-allocated.
  for (int32_t y = 0; y < dh; ++y) std::memcpy(bitmap.ScanLine(y), dst.data() + y * dstRowBytes, static_cast<size_t>(dstRowBytes));
  bitmap.UnMapAll();
}

void QVAdjustEXIFOrientation(TQVMask& mask, int32_t orientation) {
  TOrientMap m;
  // The mask's own Rowlen is used as the row stride in both buffers, so any padding is copied
  // along.
  const int32_t w = mask.Width(), h = mask.Height(), bits = mask.BitsPerPixel();
  if (w <= 0 || h <= 0 || !OrientMap(orientation, w, h, m)) return;
  const int64_t rowBytes = mask.Rowlen();
  std::vector<uint8_t> src(static_cast<size_t>(rowBytes * h));
  for (int32_t y = 0; y < h; ++y) std::memcpy(src.data() + y * rowBytes, mask.ScanLine(y), static_cast<size_t>(rowBytes));
  // Full is read before AllocateBits and restored after it.
  const bool full = mask.Full();
  const int32_t dw = m.swapsSize ? h : w, dh = m.swapsSize ? w : h;
  mask.AllocateBits(dw, dh, bits);
  const int64_t dstRowBytes = mask.Rowlen();
  std::vector<uint8_t> dst(static_cast<size_t>(dstRowBytes * dh), 0);
  OrientPixels(src.data(), rowBytes, dst.data(), dstRowBytes, dw, dh, bits, m);
  for (int32_t y = 0; y < dh; ++y) std::memcpy(mask.ScanLine(y), dst.data() + y * dstRowBytes, static_cast<size_t>(dstRowBytes));
  mask.SetFull(full);
}

}  // namespace quarvel
