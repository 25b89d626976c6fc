// The colour-space row converter the TIFF, JPEG and PNM codecs call (through the
// ConvertColorFunction setting): optional colour management with the profiles of the
// image's parameter record, then the built-in rules.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "image/conversions.h"
#include "image/icc.h"
#include "io/io_params.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

void SwapRedBluePlain(const uint8_t* in, uint8_t* out, int32_t w) {
  for (int32_t i = 0; i < w; ++i, in += 3, out += 3) {
    const uint8_t r = in[0];  // in and out may be the same row
    out[0] = in[2];
    out[1] = in[1];
    out[2] = r;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels a step with one byte shuffle: every uncompressed RGB TIFF page goes through
// here, and the byte loop ran at a fraction of memory speed.
__attribute__((target("ssse3"))) void SwapRedBlueSSSE3(const uint8_t* in, uint8_t* out, int32_t w) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  int32_t i = 0;
  // 16 bytes are read for 15: the last step that may do so leaves at least one pixel over.
  for (; i + 6 <= w; i += 5, in += 15, out += 15) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), order);
    // The 16th byte is written back as it was read, so a row converted in place keeps it.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
  SwapRedBluePlain(in, out, w - i);
}
#endif

void SwapRedBlue(const uint8_t* in, uint8_t* out, int32_t w) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3 && (in == out || in + 3 * static_cast<int64_t>(w) <= out || out + 3 * static_cast<int64_t>(w) <= in)) {
    SwapRedBlueSSSE3(in, out, w);
    return;
  }
#endif
  SwapRedBluePlain(in, out, w);
}

// Colour management (EnableCMS): the image's profile to the parameters' output profile.
// True when the row was converted.
bool ManagedConversion(const void* input, TQVColorSpace inputColorSpace, void* output, TQVColorSpace outputColorSpace,
                       int32_t width, TIOParams* params);

void BuiltIn(const uint8_t* in, TQVColorSpace inCs, uint8_t* out, TQVColorSpace outCs, int32_t w) {
  if (outCs == qvcmsBGR) {
    switch (inCs) {
      case qvcmsRGB: SwapRedBlue(in, out, w); return;
      case qvcmsBGR: std::memmove(out, in, static_cast<size_t>(w) * 3); return;
      case qvcmsCMYK:
        QVCMYK2RGBROW(reinterpret_cast<const TCMYK*>(in), reinterpret_cast<TRGB*>(out), w, nullptr);
        return;
      case qvcmsCMYK6: {
        // The ink values are inverted in the caller's row itself (codecs rely on it).
        auto* row = const_cast<uint8_t*>(in);
        for (int32_t i = 0; i < w; ++i, row += 6, out += 3) {
          for (int c = 0; c < 4; ++c) row[c] = static_cast<uint8_t>(255 - row[c]);
          TCMYK k;
          std::memcpy(&k, row, 4);
          const TRGB rgb = QVCMYK2RGB(k);
          std::memcpy(out, &rgb, 3);
        }
        return;
      }
      case qvcmsCIELab:
        QVCIELAB2RGBROW(reinterpret_cast<const TCIELab*>(in), reinterpret_cast<TRGB*>(out), w);
        return;
      case qvcmsGray8:
        for (int32_t i = 0; i < w; ++i, out += 3) out[0] = out[1] = out[2] = in[i];
        return;
      case qvcmsRGB48:
      case qvcmsRGB48_SE: {
        // The high byte of each word: the second of a little-endian word, the first of a
        // big-endian one.
        const int32_t high = inCs == qvcmsRGB48 ? 1 : 0;
        for (int32_t i = 0; i < w; ++i, in += 6, out += 3) {
          out[0] = in[4 + high];
          out[1] = in[2 + high];
          out[2] = in[high];
        }
        return;
      }
      case qvcmsYCBCR:
        for (int32_t i = 0; i < w; ++i, in += 3, out += 3) {
          TRGB rgb;
          QVYCbCr2RGB(rgb, in[0], in[1], in[2]);
          std::memcpy(out, &rgb, 3);
        }
        return;
      default: return;
    }
  }
  if (inCs != qvcmsBGR) return;
  switch (outCs) {
    case qvcmsCMYK: QVRGB2CMYKROW(reinterpret_cast<const TRGB*>(in), reinterpret_cast<TCMYK*>(out), w); return;
    case qvcmsCIELab:
      QVRGB2CIELABROW(reinterpret_cast<const TRGB*>(in), reinterpret_cast<TCIELab*>(out), w);
      return;
    case qvcmsGray8: {
      const TQVGray8 gray8;
      for (int32_t i = 0; i < w; ++i, in += 3) {
        TRGB rgb;
        std::memcpy(&rgb, in, 3);
        out[i] = static_cast<uint8_t>(gray8(rgb));
      }
      return;
    }
    default: return;
  }
}

}  // namespace

void QVSwapRedBlueRow(const uint8_t* in, uint8_t* out, int32_t count) { SwapRedBlue(in, out, count); }

void QVDefaultConvertColorFunction(const void* inputScanline, TQVColorSpace inputColorSpace, void* outputScanline,
                                   TQVColorSpace outputColorSpace, int32_t imageWidth, TIOParams* ioParams) {
  if (!inputScanline || !outputScanline || imageWidth <= 0) return;
  if (ioParams && QVGlobalSettings().EnableCMS &&
      ManagedConversion(inputScanline, inputColorSpace, outputScanline, outputColorSpace, imageWidth, ioParams))
    return;
  BuiltIn(static_cast<const uint8_t*>(inputScanline), inputColorSpace, static_cast<uint8_t*>(outputScanline),
          outputColorSpace, imageWidth);
}

TQVConvertColorFunction QVConvertColorFunction() {
  const TQVConvertColorFunction f = QVGlobalSettings().ConvertColorFunction;
  return f ? f : QVDefaultConvertColorFunction;
}

namespace {

bool ManagedConversion(const void* input, TQVColorSpace inputColorSpace, void* output, TQVColorSpace outputColorSpace,
                       int32_t width, TIOParams* params) {
  // The const accessors tell whether a profile exists without creating one.
  const TIOParams& existing = *params;
  const TQVICC* in = existing.InputICCProfile();
  const bool useInput = !existing.DefaultICCProfile() || (in && in->IsValid());
  if (!(useInput ? in : existing.DefaultICCProfile())) return false;
  TQVICC* chosen = useInput ? params->InputICCProfile() : params->DefaultICCProfile();
  if (!chosen->IsValid() || chosen->IsApplied()) return false;
  TQVICC* destination = params->OutputICCProfile();  // created holding sRGB on first read
  if (!destination || !destination->IsValid() || !chosen->CheckTransform(inputColorSpace)) return false;
  return chosen->Transform(destination, inputColorSpace, outputColorSpace, 0, 0, input, output, width);
}

}  // namespace

}  // namespace quarvel
