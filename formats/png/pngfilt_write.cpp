// Writing PNG through libpng: the colour type and depth from SamplesPerPixel and
// BitsPerSample, a working bitmap in a format with a row rule, the ancillary chunks (pHYs,
// bKGD at the output depth, text), then the rows. An interlaced image's rows are converted
// once into an image-sized buffer, since libpng asks for every row on each of 7 passes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/png/pngfilt.h"
#include "formats/png/pngfilt_internal.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/quantizer.h"
#include "io/io_params.h"
#include "platform/latin1.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

using namespace pngfilt;

namespace {

constexpr const char* kModule = "PNG";

// Owns the libpng write and info structs for one image. The destructor frees both, passing the
// info pointer only when it was created, and copying is deleted so nothing is freed twice.
class TWriter {
 public:
  explicit TWriter(TLibState& state) {
    // The state's address becomes libpng's error pointer, so the error and warning callbacks reach
    // the same TLibState as the write callback.
    fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, ErrorCallback, WarningCallback);
    if (fPng) fInfo = png_create_info_struct(fPng);
  }
  ~TWriter() {
    if (fPng) png_destroy_write_struct(&fPng, fInfo ? &fInfo : nullptr);
  }
  TWriter(const TWriter&) = delete;
  TWriter& operator=(const TWriter&) = delete;
  bool Created() const { return fPng && fInfo; }
  png_structp Png() const { return fPng; }
  png_infop Info() const { return fInfo; }

 private:
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
};

// Throws with the text left in state.Message, or with a generic one when that text is empty.
[[noreturn]] void Raise(const TLibState& state) {
  throw EQVException(std::string("Error on creating PNG: ") + (state.Message[0] ? state.Message : "library error"));
}

// Maps the io filter setting to libpng's mask; any value not listed gives PNG_FILTER_NONE.
int FilterMask(uint8_t filter) {
  switch (filter) {
    case ioPNG_FILTER_SUB: return PNG_FILTER_SUB;
    case ioPNG_FILTER_PAETH: return PNG_FILTER_PAETH;
    case ioPNG_FILTER_UP: return PNG_FILTER_UP;
    case ioPNG_FILTER_AVG: return PNG_FILTER_AVG;
    case ioPNG_FILTER_ALL: return PNG_ALL_FILTERS;
    default: return PNG_FILTER_NONE;
  }
}

// The output layout. It fixes the colour type, depth, bytes per pixel, the bKGD form and how
// makeRow fills each row.
enum class TKind { Gray1, Gray8, Gray16, PaletteAlpha, Palette, RGB, RGBA };

// A copy of `source` in `format`; null when memory runs out.
std::unique_ptr<TQVBitmap> ConvertedCopy(TQVBitmap& source, TQVPixelFormat format) {
  try {
    auto copy = std::make_unique<TQVBitmap>(source);
    // The copy drops its alpha channel before conversion, because alpha reaches the writer only
    // through the separate mask.
    copy->RemoveAlphaChannel();
    copy->ConvertToPixelFormat(format);
    // A conversion that leaves the copy empty or in another format counts as a failure, as
    // bad_alloc does, and the caller reports it as lack of memory.
    if (copy->IsEmpty() || copy->PixelFormat() != format) return nullptr;
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void WritePNGStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    TQVMask* alphaChannel) {
  if (bitmap.IsEmpty()) {
    progress.Fail(kModule, "there is no image to write");
    return;
  }
  int32_t samples = params.SamplesPerPixel();
  int32_t bits = params.BitsPerSample();
  // A one-sample request with an unsupported depth is written at 8 bits: a BitsPerSample of 4
  // becomes 8.
  if (samples == 1 && bits != 1 && bits != 8 && bits != 16) bits = 8;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  // The mask is used only when it is not fully opaque, covers every pixel and has one byte per
  // pixel, which makeRow relies on when it reads alpha[x].
  const bool maskUsable = alphaChannel && !alphaChannel->Full() && alphaChannel->Width() >= w &&
                          alphaChannel->Height() >= h && alphaChannel->BitsPerPixel() == 8;
  const bool hasAlpha = maskUsable;

  // The working bitmap: one with a row rule for the chosen output.
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* work = &bitmap;
  const TQVPixelFormat f = bitmap.PixelFormat();
  // Swaps in a converted copy. On failure work becomes null and the check below aborts.
  auto useCopy = [&](TQVPixelFormat format) {
    copy = ConvertedCopy(bitmap, format);
    work = copy.get();
  };
  if (samples == 1 && bits == 1) {
    if (f != qv1g) useCopy(qv1g);
  } else if (samples == 1) {
    // These are the formats makeRow reads directly: 24-bit RGB (quantized later), 16-bit gray for
    // 16-bit output without alpha, 8-bit gray without alpha, and a coloured palette without alpha.
    // Everything else goes through 24-bit RGB.
    const bool keepAsIs = (f == qv24RGB) || (f == qv16g && bits == 16 && !hasAlpha) ||
                          (f == qv8g && !hasAlpha) || (f == qv8p && !hasAlpha && !bitmap.IsGrayScale());
    if (!keepAsIs) useCopy(qv24RGB);
  } else if (f != qv24RGB) {
    // Output with more than one sample is always built from 24-bit RGB.
    useCopy(qv24RGB);
  }
  if (!work) {
    progress.Fail(kModule, "no memory for a working copy of the %d x %d image", w, h);
    return;
  }

  // Colour type, depth and palette.
  TKind kind;
  std::unique_ptr<TQVQuantizer> quantizer;
  // Holds the quantizer's colours. PaletteAlpha fills only the first 255, because palette slot 0
  // is kept for transparency.
  TRGB quantized[256] = {};
  std::vector<png_color> plte;
  // For exact gray, maps each gray level present to its slot, before makeRow adds its shift of
  // one.
  int16_t grayIndex[256] = {};
  bool exactGray = false;
  const TRGB background = params.PNG_Background();
  if (samples == 1 && bits == 1) {
    kind = TKind::Gray1;
  } else if (samples == 1) {
    const TQVPixelFormat wf = work->PixelFormat();
    if (hasAlpha) {
      kind = TKind::PaletteAlpha;
      quantizer = std::make_unique<TQVQuantizer>(*work, std::span<TRGB>(quantized, 255), 255);
      // A gray image gets the quantizer's even ramp, which moves every level a little; when
      // it holds no more than 255 levels they are written exactly instead.
      if (quantizer->GrayScale()) {
        bool used[256] = {};
        for (int32_t y = 0; y < h; ++y) {
          const uint8_t* src = work->ScanLine(y);
          // The first byte of each 24-bit pixel stands for the level, since a gray image has equal
          // channels.
          for (int32_t x = 0; x < w; ++x) used[src[3 * static_cast<size_t>(x)]] = true;
        }
        int n = 0;
        // Levels get consecutive slots in rising order. For example, levels 0, 128 and 255 take
        // slots 0, 1 and 2 and are written as bytes 1, 2 and 3.
        for (int v = 0; v < 256; ++v)
          if (used[v]) grayIndex[v] = static_cast<int16_t>(n++);
        // When all 256 levels occur they cannot fit 255 slots, so the quantizer's ramp is kept.
        if (n <= 255) {
          exactGray = true;
          for (int v = 0; v < 256; ++v)
            if (used[v]) quantized[grayIndex[v]] = TRGB{uint8_t(v), uint8_t(v), uint8_t(v)};
          for (int i = n; i < 255; ++i) quantized[i] = TRGB{0, 0, 0};
        }
      }
      // Slot 0 holds the background colour and is made fully transparent by tRNS; slots 1 to 255
      // hold quantized[0..254].
      plte.push_back(png_color{background.r, background.g, background.b});
      for (int i = 0; i < 255; ++i) plte.push_back(png_color{quantized[i].r, quantized[i].g, quantized[i].b});
    } else if (wf == qv8g || wf == qv16g) {
      kind = bits == 16 ? TKind::Gray16 : TKind::Gray8;
    } else if (wf == qv8p) {
      kind = TKind::Palette;
      for (int i = 0; i < 256; ++i) {
        // The written palette always has 256 entries; entries past the bitmap's palette length are
        // black.
        const TRGB c = i < work->GetPaletteLen() ? work->GetPalette(i) : TRGB{0, 0, 0};
        plte.push_back(png_color{c.r, c.g, c.b});
      }
    } else {
      // A 24-bit source for one-sample output. A gray result is written as gray levels taken from
      // the quantizer's indices, anything else as a 256-colour palette.
      quantizer = std::make_unique<TQVQuantizer>(*work, std::span<TRGB>(quantized, 256), 256);
      if (quantizer->GrayScale()) {
        kind = bits == 16 ? TKind::Gray16 : TKind::Gray8;
      } else {
        kind = TKind::Palette;
        for (int i = 0; i < 256; ++i) plte.push_back(png_color{quantized[i].r, quantized[i].g, quantized[i].b});
      }
    }
  } else {
    kind = hasAlpha ? TKind::RGBA : TKind::RGB;
  }
  int colorType = PNG_COLOR_TYPE_GRAY, depth = 8, bytesPerPixel = 1;
  switch (kind) {
    case TKind::Gray1: depth = 1; break;
    case TKind::Gray8: break;
    case TKind::Gray16: depth = 16; bytesPerPixel = 2; break;
    case TKind::PaletteAlpha:
    case TKind::Palette: colorType = PNG_COLOR_TYPE_PALETTE; break;
    case TKind::RGB: colorType = PNG_COLOR_TYPE_RGB; bytesPerPixel = 3; break;
    case TKind::RGBA: colorType = PNG_COLOR_TYPE_RGB_ALPHA; bytesPerPixel = 4; break;
  }
  size_t rowBytes = 0;
  // 1-bit rows pack 8 pixels per byte, rounded up, so 10 pixels take 2 bytes. A product that
  // overflows leaves rowBytes at 0, which the buffer check refuses.
  if (kind == TKind::Gray1) rowBytes = (static_cast<size_t>(w) + 7) / 8;
  else if (!QVCheckedMul<size_t>(rowBytes, static_cast<size_t>(w), static_cast<size_t>(bytesPerPixel))) rowBytes = 0;

  // bKGD at the output depth.
  png_color_16 bkgd{};
  switch (kind) {
    case TKind::RGB:
    case TKind::RGBA:
      bkgd.red = background.r, bkgd.green = background.g, bkgd.blue = background.b;
      break;
    // One-bit gray gets white when the background's gray level is 128 or more.
    case TKind::Gray1: bkgd.gray = QVGray8(background) >= 128 ? 1 : 0; break;
    case TKind::Gray8: bkgd.gray = static_cast<png_uint_16>(QVGray8(background)); break;
    // Multiplying by 257 spreads 8 bits over 16: 255 becomes 65535 and 128 becomes 32896.
    case TKind::Gray16: bkgd.gray = static_cast<png_uint_16>(QVGray8(background) * 257); break;
    case TKind::PaletteAlpha: bkgd.index = 0; break;
    case TKind::Palette: {
      TRGB entries[256];
      // TRGB's brace order is blue, green, red, so each entry keeps its channels. The palette
      // colour nearest the background becomes the bKGD index.
      for (size_t i = 0; i < 256; ++i) entries[i] = TRGB{plte[i].blue, plte[i].green, plte[i].red};
      bkgd.index = static_cast<png_byte>(QVFindNearestColor(background, entries, 256));
      break;
    }
  }

  // Text: Latin-1 keys (empty or unrepresentable ones skipped); values in tEXt when Latin-1
  // holds them, else in uncompressed iTXt.
  std::vector<std::string> keys, values;
  std::vector<int> compression;
  {
    const auto& k = params.PNG_TextKeys();
    const auto& v = params.PNG_TextValues();
    // Keys and values are paired by position; entries past the shorter list are dropped.
    for (size_t i = 0; i < std::min(k.size(), v.size()); ++i) {
      std::string key, value;
      if (k[i].empty() || !QVUTF8ToLatin1(k[i], key) || key.empty()) continue;
      const bool latin = QVUTF8ToLatin1(v[i], value);
      keys.push_back(key);
      // A value with no Latin-1 form stays in UTF-8 and goes into iTXt.
      values.push_back(latin ? value : v[i]);
      compression.push_back(latin ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE);
    }
  }
  std::vector<png_text> text(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    text[i].compression = compression[i];
    // The png_text entries point into keys and values, which are not changed again in this
    // function.
    text[i].key = keys[i].data();
    text[i].text = values[i].data();
    if (compression[i] == PNG_TEXT_COMPRESSION_NONE) text[i].text_length = values[i].size();
    else text[i].itxt_length = values[i].size();
  }

  const bool interlaced = params.PNG_Interlaced();
  // Output rows: one buffer row, or every row for an interlaced image.
  std::vector<uint8_t> rows;
  {
    size_t bytes = 0;
    // Interlaced output buffers every row, other output one row. For example, 1000 RGBA pixels
    // give rowBytes 4000, and 500 interlaced rows need 2,000,000 bytes.
    if (rowBytes == 0 || !QVCheckedMul<size_t>(bytes, rowBytes, interlaced ? static_cast<size_t>(h) : size_t{1})) {
      progress.Fail(kModule, "the %d x %d image's rows do not fit memory", w, h);
      return;
    }
    try {
      rows.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      progress.Fail(kModule, "no memory for the %zu-byte row buffer of the %d x %d image", bytes, w, h);
      return;
    }
  }
  auto makeRow = [&](int32_t y, uint8_t* out) {
    const uint8_t* src = work->ScanLine(y);
    const uint8_t* alpha = hasAlpha ? alphaChannel->ScanLine(y) : nullptr;
    switch (kind) {
      // qv1g keeps white as 1, as PNG's 1-bit gray does, so its packed bytes copy as they stand.
      case TKind::Gray1: std::memcpy(out, src, rowBytes); break;
      // Bytes keep the bitmap's channel order; png_set_bgr below makes libpng reorder them.
      case TKind::RGB: std::memcpy(out, src, rowBytes); break;
      case TKind::RGBA:
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(out + 4 * static_cast<size_t>(x), src + 3 * static_cast<size_t>(x), 3);
          out[4 * static_cast<size_t>(x) + 3] = alpha[x];
        }
        break;
      case TKind::PaletteAlpha:
        for (int32_t x = 0; x < w; ++x) {
          // Any alpha below 255 maps to transparent slot 0, so partial transparency becomes full.
          if (alpha[x] < 255) {
            out[x] = 0;
          } else {
            TRGB c;
            std::memcpy(&c, src + 3 * static_cast<size_t>(x), 3);
            const int32_t index = exactGray ? grayIndex[c.r] : quantizer->GetRGBIndex(c);
            // The index is shifted past slot 0, so quantizer index 254 is written as byte 255.
            out[x] = static_cast<uint8_t>(std::clamp(index, 0, 254) + 1);
          }
        }
        break;
      case TKind::Palette:
        if (work->PixelFormat() == qv8p) {
          std::memcpy(out, src, rowBytes);
        } else {
          for (int32_t x = 0; x < w; ++x) {
            TRGB c;
            std::memcpy(&c, src + 3 * static_cast<size_t>(x), 3);
            out[x] = static_cast<uint8_t>(std::clamp(quantizer->GetRGBIndex(c), 0, 255));
          }
        }
        break;
      case TKind::Gray8:
        if (work->PixelFormat() == qv8g) {
          std::memcpy(out, src, rowBytes);
        } else {
          for (int32_t x = 0; x < w; ++x) {
            TRGB c;
            std::memcpy(&c, src + 3 * static_cast<size_t>(x), 3);
            // Gray output built from the 24-bit source writes the quantizer's index as the level.
            out[x] = static_cast<uint8_t>(std::clamp(quantizer->GetRGBIndex(c), 0, 255));
          }
        }
        break;
      case TKind::Gray16:
        for (int32_t x = 0; x < w; ++x) {
          uint16_t v;
          if (work->PixelFormat() == qv16g) {
            std::memcpy(&v, src + 2 * static_cast<size_t>(x), 2);
          } else if (work->PixelFormat() == qv8g) {
            v = static_cast<uint16_t>(src[x] * 257);
          } else {
            TRGB c;
            std::memcpy(&c, src + 3 * static_cast<size_t>(x), 3);
            v = static_cast<uint16_t>(std::clamp(quantizer->GetRGBIndex(c), 0, 255) * 257);
          }
          // PNG stores 16-bit samples high byte first.
          out[2 * static_cast<size_t>(x)] = static_cast<uint8_t>(v >> 8);
          out[2 * static_cast<size_t>(x) + 1] = static_cast<uint8_t>(v);
        }
        break;
    }
  };

  // Declared before the writer so it outlives the libpng structs whose callbacks use it.
  TLibState state;
  state.Stream = &stream;
  state.Progress = &progress;
  TWriter writer(state);
  // This exception reaches PNGWriteFunction, which turns it into a progress failure.
  if (!writer.Created()) throw EQVException("Error on creating PNG");
  png_structp png = writer.Png();
  png_infop info = writer.Info();
  png_set_write_fn(png, &state, WriteCallback, FlushCallback);

  // Converts dots per inch to dots per metre, rounded and never negative: 300 dpi gives 11811.
  const png_uint_32 ppmX = static_cast<png_uint_32>(std::max<long>(0, std::lround(params.DpiX() * 100.0 / 2.54)));
  const png_uint_32 ppmY = static_cast<png_uint_32>(std::max<long>(0, std::lround(params.DpiY() * 100.0 / 2.54)));
  const int level = params.PNG_Compression();
  const int filters = FilterMask(params.PNG_Filter());
  const png_uint_32 uw = static_cast<png_uint_32>(w), uh = static_cast<png_uint_32>(h);
  int passes = 1;
  {
    png_color* plteData = plte.data();
    const int plteCount = static_cast<int>(plte.size());
    // The tRNS alpha for slot 0. With one entry, all other slots stay opaque.
    png_byte transparent = 0;
    png_text* textData = text.data();
    const int textCount = static_cast<int>(text.size());
    // True only for RGB and RGBA: the palette type has the colour bit too, but its rows hold
    // indices.
    const bool rgbOrder = colorType & PNG_COLOR_MASK_COLOR && colorType != PNG_COLOR_TYPE_PALETTE;
    // Every header call runs inside Guard, whose false result makes Raise throw. png_write_info
    // writes the settings given before it.
    auto setup = [&] {
      png_set_IHDR(png, info, uw, uh, depth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      if (plteCount > 0) png_set_PLTE(png, info, plteData, plteCount);
      if (kind == TKind::PaletteAlpha) png_set_tRNS(png, info, &transparent, 1, nullptr);
      png_set_pHYs(png, info, ppmX, ppmY, PNG_RESOLUTION_METER);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
      png_set_bKGD(png, info, &bkgd);
      png_set_compression_level(png, level);
      if (rgbOrder) png_set_bgr(png);
      if (textCount > 0) png_set_text(png, info, textData, textCount);
      png_write_info(png, info);
      // Gives 7 for Adam7 and 1 otherwise; each pass asks for every row again.
      passes = png_set_interlace_handling(png);
    };
    if (!Guard(png, setup)) Raise(state);
  }

  // Progress spans all rows of all passes: 100 rows in 7 passes give a step of 100/700, which
  // reaches 100 at the 700th row written.
  const double step = 100.0 / (static_cast<double>(h) * passes);
  progress.val = 0;
  int64_t count = 0;
  if (interlaced) {
    for (int32_t y = 0; y < h; ++y) makeRow(y, rows.data() + static_cast<size_t>(y) * rowBytes);
  }
  for (int pass = 0; pass < passes && !progress.IsAborting(); ++pass) {
    for (int32_t y = 0; y < h; ++y) {
      png_bytep row = rows.data();
      if (interlaced) row += static_cast<size_t>(y) * rowBytes;
      else makeRow(y, row);
      // png_write_rows takes an array of row pointers; row serves as a one-element array.
      auto call = [png, &row] { png_write_rows(png, &row, 1); };
      if (!Guard(png, call)) Raise(state);
      ++count;
      progress.Report(static_cast<int32_t>(std::trunc(static_cast<double>(count) * step)));
      if (progress.IsAborting()) break;
    }
  }
  // An abort leaves the image without png_write_end.
  if (progress.IsAborting()) return;
  auto finish = [png, info] { png_write_end(png, info); };
  if (!Guard(png, finish)) Raise(state);
}

void PNGWriteFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  try {
    std::unique_ptr<TQVMask> alpha;
    // The bitmap's alpha channel is copied into a mask for the writer; with none, no alpha is
    // written.
    if (bitmap.HasAlphaChannel()) {
      alpha = std::make_unique<TQVMask>();
      bitmap.AlphaChannel()->CopyToTQVMask(*alpha);
    }
    WritePNGStream(stream, bitmap, params, progress, alpha.get());
  } catch (const std::exception& e) {
    progress.Fail(kModule, "%s", e.what());
  } catch (...) {
    progress.Fail(kModule, "Error on creating PNG");
  }
}

}  // namespace quarvel
