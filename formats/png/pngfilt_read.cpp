// Reading PNG through libpng: the header chunks, the parameters (size, depth, resolution,
// palette, background, text), then the rows pass by pass. Every buffer is sized in checked
// arithmetic after the size gate; libpng's own limits follow the engine's pixel limit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/png/pngfilt.h"
#include "formats/png/pngfilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/latin1.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

using namespace pngfilt;

namespace {

constexpr const char* kModule = "PNG";
// Passed to png_set_chunk_malloc_max as the limit on what one compressed ancillary chunk may
// expand to.
constexpr png_alloc_size_t kChunkMallocMax = 8000000;

// The read and info structures, destroyed together.
class TReader {
 public:
  // The state serves as libpng's error, I/O and memory pointer, so every callback finds it. The
  // info structure is made only when the read structure was.
  TReader(TLibState& state) {
    fPng = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, ErrorCallback, WarningCallback, &state,
                                    MallocCallback, FreeCallback);
    if (fPng) fInfo = png_create_info_struct(fPng);
  }
  ~TReader() {
    if (fPng) png_destroy_read_struct(&fPng, fInfo ? &fInfo : nullptr, nullptr);
  }
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;
  bool Created() const { return fPng && fInfo; }
  png_structp Png() const { return fPng; }
  png_infop Info() const { return fInfo; }

 private:
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
};

// Pixels per metre divided by 100 gives pixels per centimetre, and times 2.54 gives pixels per
// inch: 2835 becomes 72.009, rounded to 72. Zero, or a result outside 1 to 2147483646, gives the
// fallback.
int32_t DpiOf(png_uint_32 pixelsPerMetre, int32_t fallback) {
  if (pixelsPerMetre == 0) return fallback;
  const double dpi = std::round(pixelsPerMetre / 100.0 * 2.54);
  return dpi > 0 && dpi < 2147483647.0 ? static_cast<int32_t>(dpi) : fallback;
}

// The bKGD colour at the image's own depth, as 8-bit channels.
TRGB BackgroundOf(const png_color_16& bg, int colorType, int depth) {
  auto to8 = [depth](png_uint_16 v) -> uint8_t {
    if (depth == 16) return static_cast<uint8_t>(v >> 8);
    return static_cast<uint8_t>(v);
  };
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
    uint8_t g;
    if (depth == 16) g = static_cast<uint8_t>(bg.gray >> 8);
    else g = static_cast<uint8_t>(std::min<uint32_t>(bg.gray, (1u << depth) - 1) * 255u / ((1u << depth) - 1));
    return TRGB{g, g, g};
  }
  return TRGB{to8(bg.blue), to8(bg.green), to8(bg.red)};
}

// Step is the percentage one row is worth. Count runs across all passes, so the last row of the
// last pass reaches 100. Report is called only when the whole percentage changes.
struct TRowProgress {
  const TProgressRec& Progress;
  double Step;
  int64_t Count = 0;
  int32_t Last = -1;
  // Counts a row; false when the operation was stopped.
  bool Row() {
    ++Count;
    const int32_t per = static_cast<int32_t>(std::trunc(static_cast<double>(Count) * Step));
    if (per != Last) {
      Last = per;
      Progress.Report(per);
    }
    return !Progress.IsAborting();
  }
};

void FailWithLibrary(const TProgressRec& progress, const TLibState& state, const char* during) {
  const char* message = state.Message[0] ? state.Message : "library error";
  // When the allocator refused a block, that refusal is appended, since it usually explains
  // libpng's out-of-memory message.
  if (state.Refused[0]) progress.Fail(kModule, "%s, after %s (while %s)", message, state.Refused, during);
  else progress.Fail(kModule, "%s (while %s)", message, during);
}

}  // namespace

// The order of work is header chunks, then parameters, then (unless preview) transformations, the
// size gate, allocation, rows pass by pass, and finally the trailing chunks and palette alpha.
void ReadPNGStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  TLibState state;
  state.Stream = &stream;
  state.Progress = &progress;
  TReader reader(state);
  if (!reader.Created()) {
    progress.Fail(kModule, "the library's read structures cannot be created (libpng %s)", PNG_LIBPNG_VER_STRING);
    return;
  }
  png_structp png = reader.Png();
  png_infop info = reader.Info();
  png_set_read_fn(png, &state, ReadCallback);
  // libpng's own side limits follow the engine's pixel limit (the gate below decides).
  const int64_t maxPixels = std::max<int64_t>(QVGlobalSettings().MaxImagePixels, 1);
  // No side may exceed the whole pixel budget. The area itself is checked by QVImageSizeGate once
  // the transformations are known.
  const png_uint_32 maxSide = static_cast<png_uint_32>(std::min<int64_t>(maxPixels, 0x7fffffff));
  png_set_user_limits(png, maxSide, maxSide);
  // How many ancillary chunks are kept, and how much a compressed one may expand to, as
  // libpng's safe defaults have it (single blocks are bounded by the allocator).
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  png_set_chunk_cache_max(png, 1000);

  {
    // The lambda captures only pointers, so libpng jumping out of it leaves nothing to destroy.
    auto call = [png, info] { png_read_info(png, info); };
    if (!Guard(png, call)) return FailWithLibrary(progress, state, "reading the header chunks");
  }
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);

  // The key and value lists are refilled in parallel, so index i of each belongs to the same text
  // chunk.
  params.PNG_TextKeys().clear();
  params.PNG_TextValues().clear();
  {
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
      // Compression values of PNG_ITXT_COMPRESSION_NONE and above mark iTXt. Its text is already
      // UTF-8, and its length is in itxt_length. tEXt and zTXt are converted from Latin-1.
      const bool international = text[i].compression >= PNG_ITXT_COMPRESSION_NONE;
      const char* key = text[i].key ? text[i].key : "";
      const char* value = text[i].text ? text[i].text : "";
      const size_t valueLength = international ? text[i].itxt_length : text[i].text_length;
      params.PNG_TextKeys().push_back(QVLatin1ToUTF8(key, std::strlen(key)));
      params.PNG_TextValues().push_back(international ? std::string(value, valueLength)
                                                      : QVLatin1ToUTF8(value, valueLength));
    }
  }
  {
    png_color_16p bg = nullptr;
    if (png_get_bKGD(png, info, &bg) && bg) params.SetPNG_Background(BackgroundOf(*bg, colorType, depth));
  }

  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool gray = colorType == PNG_COLOR_TYPE_GRAY;
  // These parameters describe the file as stored, before any transformation below.
  params.SetImageCount(1);
  params.SetWidth(static_cast<int32_t>(width));
  params.SetHeight(static_cast<int32_t>(height));
  params.SetOriginalWidth(static_cast<int32_t>(width));
  params.SetOriginalHeight(static_cast<int32_t>(height));
  params.SetBitsPerSample(depth);
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: params.SetSamplesPerPixel(3); break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.SetSamplesPerPixel(2); break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.SetSamplesPerPixel(4); break;
    default: params.SetSamplesPerPixel(1); break;
  }
  params.SetDpiX(DpiOf(png_get_x_pixels_per_meter(png, info), QVGlobalSettings().DefaultDPIX));
  params.SetDpiY(DpiOf(png_get_y_pixels_per_meter(png, info), QVGlobalSettings().DefaultDPIY));
  // Lookups go through a 256-entry table padded with black; ColorMap keeps the PLTE count.
  TRGB lookup[256] = {};
  {
    std::vector<TRGB> map;
    png_colorp plte = nullptr;
    int count = 0;
    if (palette && png_get_PLTE(png, info, &plte, &count) && plte) {
      // A palette of more than 256 entries is cut at 256, and unused lookup entries stay black.
      count = std::clamp(count, 0, 256);
      for (int i = 0; i < count; ++i) {
        map.push_back(TRGB{plte[i].blue, plte[i].green, plte[i].red});
        lookup[i] = map.back();
      }
    }
    params.SetColorMap(std::move(map));
  }
  params.SetPNG_Interlaced(interlace != PNG_INTERLACE_NONE);
  // A preview stops before any transformation, the size gate or any allocation.
  if (preview) return;

  // Indices or gray samples are kept only when the caller asked for native formats and the depth
  // is 8 or 16. Otherwise the result is 8-bit BGR, with alpha where there is any. 1-bit gray and
  // 1-bit palette images stay packed.
  const bool keep = params.IsNativePixelFormat() && (depth == 8 || depth == 16) && (gray || palette);
  if (!keep) {
    // A 1-bit palette image is not expanded; its packed bits are decoded through `lookup` in the
    // row loop.
    if (palette && depth >= 2) png_set_expand(png);
    if (gray && depth >= 2 && depth <= 7) png_set_expand(png);
    if (depth == 16) png_set_strip_16(png);
    if (depth >= 2 && depth <= 7) png_set_packing(png);
    if ((gray || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) && depth > 1) png_set_gray_to_rgb(png);
    if (depth > 1) png_set_bgr(png);
    if (depth > 1 && png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  } else if (depth == 16) {
    // Kept 16-bit samples are byte-swapped from the file's big-endian order.
    png_set_swap(png);
  }
  TQVImageSizeRequest request;
  request.Module = kModule;
  request.Width = width;
  request.Height = height;
  // The gate is sized for four channels: 32 bits a pixel, or 64 when 16-bit samples are kept.
  request.BitsPerPixel = 4 * (keep && depth == 16 ? 16 : 8);
  const TQVSizeVerdict verdict = QVImageSizeGate(request);
  if (!verdict) {
    progress.Fail(nullptr, "%s", verdict.Reason.c_str());
    return;
  }
  // libpng's row buffers: a row at up to 8 bytes a pixel, twice, besides the chunk blocks.
  state.AllocLimit = std::max(state.AllocLimit, static_cast<size_t>(width) * 8 + 4096);
  // This returns 7 passes for Adam7 interlacing and 1 otherwise.
  const int passes = png_set_interlace_handling(png);
  {
    auto call = [png, info] { png_read_update_info(png, info); };
    if (!Guard(png, call)) return FailWithLibrary(progress, state, "setting up the transformations");
  }
  // Both values are read after png_read_update_info, so they describe the transformed rows.
  const int channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);

  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);

  TQVPixelFormat format = qv24RGB;
  // A 1-bit gray row is stored straight into the qv1g scan line; a 1-bit palette image becomes
  // qv24RGB.
  if (depth == 1 && !palette) format = qv1g;
  else if (keep && palette) format = qv8p;
  else if (keep && gray) format = depth == 8 ? qv8g : qv16g;

  // Any alpha from an earlier image is dropped before the bitmap is reallocated.
  bitmap.RemoveAlphaChannel();
  if (!bitmap.Allocate(w, h, format)) {
    progress.Fail(kModule, "no memory for the %d x %d image", w, h);
    return;
  }
  if (format == qv8p) {
    for (int i = 0; i < 256; ++i) bitmap.SetPalette(i, lookup[i]);
    // A depth of 8 marks all 256 entries as used, and a depth of 16 cannot reach here for a
    // palette.
    bitmap.SetPaletteUsed(1 << depth);
  }

  // Four channels come from RGBA, from gray with alpha made RGB, or from tRNS turned into alpha.
  const bool withAlpha = channels == 4;
  const bool packedPalette = palette && depth == 1 && format == qv24RGB;
  const bool interlaced = passes > 1;
  // Rows read into a buffer of our own: with alpha, or packed palette bits; an interlaced
  // image needs every row kept, so later passes complete earlier rows.
  std::vector<uint8_t> buffer;
  if (withAlpha || packedPalette) {
    size_t bytes = 0;
    // An interlaced image keeps every row in the buffer; otherwise one row is reused.
    if (!QVCheckedMul<size_t>(bytes, rowBytes, interlaced ? static_cast<size_t>(h) : size_t{1})) {
      progress.Fail(kModule, "the %d x %d image's row buffer does not fit memory", w, h);
      return;
    }
    try {
      buffer.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      progress.Fail(kModule, "no memory for the %zu-byte row buffer of the %d x %d image", bytes, w, h);
      return;
    }
    if (withAlpha) bitmap.AlphaChannel()->SetFull(false);
  } else if (static_cast<int64_t>(rowBytes) > bitmap.GetRowLen()) {
    progress.Fail(kModule, "a decoded row takes %zu bytes, the bitmap's row only %lld", rowBytes,
                  static_cast<long long>(bitmap.GetRowLen()));
    return;
  }

  TRowProgress rows{progress, 100.0 / (static_cast<double>(h) * passes)};
  bool stopped = false;
  for (int pass = 0; pass < passes && !stopped; ++pass) {
    rows.Last = -1;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* target = nullptr;
      // Without interlacing, every row reuses the buffer's start.
      if (withAlpha || packedPalette) target = buffer.data() + (interlaced ? static_cast<size_t>(y) * rowBytes : 0);
      else target = bitmap.ScanLine(y);
      png_bytep row = target;
      // png_read_rows takes an array of row pointers, so the lambda holds `row` by reference.
      auto call = [png, &row] { png_read_rows(png, &row, nullptr, 1); };
      if (!Guard(png, call)) {
        FailWithLibrary(progress, state, "reading the image rows");
        return;
      }
      // This copy runs on every pass, so the bitmap is complete once the last pass has filled in
      // each row.
      if (withAlpha) {
        uint8_t* dst = bitmap.ScanLine(y);
        for (int32_t x = 0; x < w; ++x) std::memcpy(dst + 3 * static_cast<size_t>(x), target + 4 * static_cast<size_t>(x), 3);
        uint8_t* alpha = bitmap.AlphaChannel()->ScanLine(y);
        for (int32_t x = 0; x < w; ++x) alpha[x] = target[4 * static_cast<size_t>(x) + 3];
      } else if (packedPalette) {
        uint8_t* dst = bitmap.ScanLine(y);
        for (int32_t x = 0; x < w; ++x) {
          // Bits are read high bit first: x = 10 reads byte 1 shifted right by 5.
          const TRGB c = lookup[(target[x >> 3] >> (7 - (x & 7))) & 1];
          std::memcpy(dst + 3 * static_cast<size_t>(x), &c, 3);
        }
      }
      if (!rows.Row()) {
        stopped = true;
        break;
      }
    }
  }
  // A stopped read skips the trailing chunks and palette alpha, and keeps the rows read so far.
  if (stopped) return;
  {
    auto call = [png, info] { png_read_end(png, info); };
    if (!Guard(png, call)) return FailWithLibrary(progress, state, "reading the chunks after the image data");
  }
  // Each palette index gets its alpha from tRNS. Indices beyond the tRNS count stay opaque at 255.
  if (format == qv8p && png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_bytep trans = nullptr;
    int count = 0;
    png_get_tRNS(png, info, &trans, &count, nullptr);
    uint8_t alphaOf[256];
    std::fill(std::begin(alphaOf), std::end(alphaOf), uint8_t{255});
    for (int i = 0; i < std::clamp(count, 0, 256) && trans; ++i) alphaOf[i] = trans[i];
    TQVBitmap* alpha = bitmap.AlphaChannel();
    alpha->SetFull(false);
    for (int32_t y = 0; y < h; ++y) {
      // One row of the image at a time: a file-backed bitmap keeps one row mapped.
      const uint8_t* row = bitmap.ScanLine(y);
      // The indices are copied before the alpha row is fetched.
      std::vector<uint8_t> indices(row, row + w);
      uint8_t* a = alpha->ScanLine(y);
      for (int32_t x = 0; x < w; ++x) a[x] = alphaOf[indices[static_cast<size_t>(x)]];
    }
  }
}

void PNGReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  // This forwards directly, with alpha going through the bitmap's alpha channel.
  ReadPNGStream(stream, bitmap, params, progress, preview);
}

}  // namespace quarvel
