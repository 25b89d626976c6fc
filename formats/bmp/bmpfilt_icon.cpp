// Icons and cursors: reading one entry (colour and AND-mask rows, 32-bit alpha, PNG entries
// handed to the registered PNG reader) and writing icon files of one or several images.
#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/bmp/bmpfilt.h"
#include "formats/bmp/bmpfilt_internal.h"
#include "image/bitmap.h"
#include "image/indexed_rows.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "io/registry.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

using namespace bmpfilt;

namespace {

// Loops because one Read call can return fewer bytes than asked; stops at the first call that
// returns zero or less. Callers compare the returned total with `count` to detect a stream that is
// cut short.
int64_t ReadUpTo(TQVStream& stream, void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const int64_t got = stream.Read(p + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

// The smallest b with 2^b >= n.
int32_t NColToBitsPixel(int32_t n) {
  // Worked values: n = 16 gives 4, n = 255 gives 8, n = 256 gives 8, n = 17 gives 5; n of 0 or 1
  // gives 0. The loop stops at 31, so no n can push the shift past 31.
  int32_t b = 0;
  while (b < 31 && (int64_t{1} << b) < n) ++b;
  return b;
}

// One 16-byte directory entry, its fields in file order. A Width or Height of 0 is read as 256.
// For cursors, Planes and BitCount carry the hot spot's x and y.
struct TDirEntry {
  uint8_t Width = 0, Height = 0, ColorCount = 0, Reserved = 0;
  uint16_t Planes = 0, BitCount = 0;  // cursors: the hot spot
  uint32_t Bytes = 0, Offset = 0;
};

// Decodes 16 bytes at `e` with no length check; callers first read the whole directory into a
// buffer large enough for every entry they parse.
TDirEntry ParseEntry(const uint8_t* e) {
  TDirEntry d;
  d.Width = e[0];
  d.Height = e[1];
  d.ColorCount = e[2];
  d.Reserved = e[3];
  d.Planes = LE16(e + 4);
  d.BitCount = LE16(e + 6);
  d.Bytes = LE32(e + 8);
  d.Offset = LE32(e + 12);
  return d;
}

// Writes the exact inverse of ParseEntry. Entries that ICOWritePage carries over from an existing
// icon therefore keep every field except Offset, which WriteIconFile sets again.
void StoreEntry(uint8_t* e, const TDirEntry& d) {
  e[0] = d.Width;
  e[1] = d.Height;
  e[2] = d.ColorCount;
  e[3] = d.Reserved;
  Put16(e + 4, d.Planes);
  Put16(e + 6, d.BitCount);
  Put32(e + 8, d.Bytes);
  Put32(e + 12, d.Offset);
}

// Compared with the first 8 bytes of an entry's image in DecodeIconImage. A match sends the entry
// to the PNG reader instead of the 40-byte info header path.
constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG entries go to whatever PNG reader is registered.
void ReadPNGEntry(TQVStream& stream, int64_t at, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                  const char* module) {
  const TQVFileFormatInfo* png = QVFileFormatGetInfo(ioPNG);
  // A missing reader, a null function or the registry's placeholder all count as having no PNG
  // support, and the read aborts.
  if (!png || !png->HasReader || !png->ReadFunction || png->ReadFunction == QVPlaceholderRead) {
    progress.Fail(module, "PNG entry in icon not supported (the entry at byte %lld)", static_cast<long long>(at));
    return;
  }
  // The image count is saved here and restored after the PNG read, so it stays the icon
  // directory's count whatever the PNG reader sets.
  const int32_t count = params.ImageCount();
  // Rewinds to the entry's start, because the caller has already consumed up to 40 bytes looking
  // for the signature.
  stream.SetPosition(at);
  TQVBitmap scratch;
  // The PNG reader takes a reference; a null bitmap (a parameters-only read) decodes into a
  // scratch bitmap that is then discarded.
  png->ReadFunction(stream, bitmap ? *bitmap : scratch, params, progress, false);
  params.SetImageCount(count);
}

// State handed from ICOReadStream, CURReadStream and ReadDirectory to DecodeIconImage. SizeValid
// is set when any listed entry had a nonzero width, or for a resource. Resource means there is no
// directory: sizes come from the info header.
struct TIconRead {
  bool Cursor = false;
  const char* Module = "ICO";
  TDirEntry Entry;
  bool SizeValid = false;
  bool Resource = false;
};

// Decodes the image at the current position (its 40-byte info header) as the entry says.
void DecodeIconImage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, bool preview, TProgressRec& progress,
                     std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha, bool exceptionOnInvalidSize,
                     const TIconRead& how) {
  const char* module = how.Module;
  // headerPos is the point a PNG entry is re-read from, and the byte offset used in failure
  // messages.
  const int64_t headerPos = stream.Position();
  const int64_t size = stream.Size();
  uint8_t h[40] = {};
  const int64_t got = ReadUpTo(stream, h, 40);
  // The PNG signature needs only 8 bytes, so it is tested before the 40-byte length check. A short
  // PNG entry still reaches the PNG reader.
  if (got >= 8 && std::memcmp(h, kPNGSignature, 8) == 0) {
    ReadPNGEntry(stream, headerPos, bitmap, params, progress, module);
    return;
  }
  if (got != 40) {
    progress.Fail(module, "the 40-byte image header at byte %lld is cut short", static_cast<long long>(headerPos));
    return;
  }
  // biHeight counts colour rows plus mask rows, so the image height is half of it. A 32 x 32 icon
  // stores 64.
  const int32_t biWidth = static_cast<int32_t>(LE32(h + 4)), biHeight = static_cast<int32_t>(LE32(h + 8));
  const int32_t biBitCount = LE16(h + 14);
  const uint32_t biClrUsed = LE32(h + 32);
  TDirEntry entry = how.Entry;
  // A resource has no directory entry, so its size is taken from the header. A width of 256
  // truncates to a width byte of 0, which the size choice below replaces with biWidth.
  if (how.Resource) {
    params.SetImageIndex(0);
    params.SetICO_Sizes(0, TQVIconSize{biWidth, biHeight / 2});
    entry.Width = static_cast<uint8_t>(biWidth);
    entry.Height = static_cast<uint8_t>(biHeight / 2);
  }
  const int32_t pelsX = static_cast<int32_t>(LE32(h + 24)), pelsY = static_cast<int32_t>(LE32(h + 28));
  // Header offsets 24 and 28 hold pixels per metre. Zero or negative values fall back to the
  // global default DPI.
  params.SetDpiX(pelsX > 0 ? PelsToDpi(pelsX) : QVGlobalSettings().DefaultDPIX);
  params.SetDpiY(pelsY > 0 ? PelsToDpi(pelsY) : QVGlobalSettings().DefaultDPIY);

  // The bit count falls back in this order: the header, then (for icons only, since a cursor's
  // BitCount is its hot spot) the directory's BitCount, then the directory's colour count.
  // Example: a header with 0 bits and ColorCount 16 gives 4 bits.
  int32_t bits = biBitCount;
  if (bits == 0 && !how.Cursor) bits = entry.BitCount;
  if (bits == 0 && entry.ColorCount != 0) bits = NColToBitsPixel(entry.ColorCount);
  if (bits == 0) {
    progress.Fail(module, "the image at byte %lld gives no bit count", static_cast<long long>(headerPos));
    return;
  }
  // Cursors always report their bit count as one sample. Icons above 8 bits report 8 bits per
  // sample, with 4 samples for 32 bits and 3 otherwise.
  if (how.Cursor) {
    params.SetBitsPerSample(bits);
    params.SetSamplesPerPixel(1);
  } else if (bits <= 8) {
    params.SetBitsPerSample(bits);
    params.SetSamplesPerPixel(1);
  } else {
    params.SetBitsPerSample(8);
    params.SetSamplesPerPixel(bits == 32 ? 4 : 3);
  }
  const bool native = params.IsNativePixelFormat();
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    // Only a native-format icon read into a bitmap, outside preview, throws. Every other case
    // aborts through progress instead.
    if (native && !how.Cursor && bitmap && !preview) throw EQVException("Unsupported pixel format");
    progress.Fail(module, "%d bits per pixel cannot be read (1, 4, 8, 24 and 32 can)", bits);
    return;
  }

  int64_t width = 0, height = 0;
  // A cursor from a directory uses the entry's bytes, with 0 meaning 256. A cursor resource uses
  // the header. Icons use the entry's byte, or the header when the byte is 0.
  if (how.Cursor && !how.Resource) {
    width = entry.Width ? entry.Width : 256;
    height = entry.Height ? entry.Height : 256;
  } else if (how.Cursor) {
    width = biWidth;
    height = biHeight / 2;
  } else {
    width = entry.Width ? entry.Width : biWidth;
    height = entry.Height ? entry.Height : biHeight / 2;
    // The header wins over a width byte that disagrees with it.
    if (entry.Width != 0 && entry.Width != biWidth && biWidth != 0 && biWidth < 2048 && biHeight < 2048) {
      width = biWidth;
      height = biHeight / 2;
    }
  }
  // This catches zero sizes and negative header values, which would otherwise reach the stride and
  // allocation steps.
  if (width < 1 || height < 1) {
    progress.Fail(module, "an image of %lld x %lld pixels at byte %lld", static_cast<long long>(width),
                  static_cast<long long>(height), static_cast<long long>(headerPos));
    return;
  }
  const int64_t colourStride = Stride(width, bits), maskStride = Stride(width, 1);

  // The palette precedes the rows: as many entries as the header says when it says fewer
  // than the bit count allows, else the full table.
  std::vector<TRGB> colorMap;
  TPalette256 pal{};
  params.ColorMap().clear();
  int32_t colours = 0;
  // Example: 8 bits with biClrUsed 16 reads 16 entries. 8 bits with biClrUsed 0 reads all 256. A
  // cursor whose ColorCount is 255 reads min(2^bits, 256) entries. Palette slots past n stay
  // black, because pal is zero-initialised.
  if (bits <= 8) {
    colours = 1 << bits;
    int32_t n = colours;
    if (biClrUsed > 0 && biClrUsed < static_cast<uint32_t>(colours)) n = static_cast<int32_t>(biClrUsed);
    else if (how.Cursor && entry.ColorCount > 0)
      n = std::min(colours, entry.ColorCount == 255 ? 256 : static_cast<int32_t>(entry.ColorCount));
    std::vector<uint8_t> raw(static_cast<size_t>(n) * 4);
    if (ReadUpTo(stream, raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size())) {
      progress.Fail(module, "the palette of %d entries at byte %lld is cut short in a %lld-byte stream", n,
                    static_cast<long long>(headerPos + 40), static_cast<long long>(size));
      return;
    }
    colorMap.resize(static_cast<size_t>(n));
    // Each palette entry is 4 bytes in the file; the fourth byte is dropped.
    for (int32_t i = 0; i < n; ++i)
      colorMap[static_cast<size_t>(i)] = TRGB{raw[4 * static_cast<size_t>(i)], raw[4 * static_cast<size_t>(i) + 1],
                                              raw[4 * static_cast<size_t>(i) + 2]};
    std::copy(colorMap.begin(), colorMap.end(), pal.begin());
  }
  // The parameters are complete before the preview or null-bitmap return, so a preview still
  // reports size, bit layout, DPI and palette.
  params.SetColorMap(colorMap);
  params.SetWidth(static_cast<int32_t>(width));
  params.SetHeight(static_cast<int32_t>(height));
  params.SetOriginalWidth(static_cast<int32_t>(width));
  params.SetOriginalHeight(static_cast<int32_t>(height));
  if (preview || !bitmap) return;

  // 1 bit stays qv1g. 4 and 8 bits stay indexed (qv8p) only for native icon reads. Everything
  // else, including every cursor above 1 bit, is expanded to qv24RGB.
  TQVPixelFormat format = qv24RGB;
  if (bits == 1) format = qv1g;
  else if (bits <= 8 && native && !how.Cursor) format = qv8p;
  const int64_t dataPos = stream.Position();
  TQVImageSizeRequest request;
  request.Module = module;
  request.Width = width;
  request.Height = height;
  // The gate is told 8 extra bits a pixel when an alpha mask will also be allocated. It needs at
  // least one colour row of data after the palette.
  request.BitsPerPixel = PIXELFORMAT2BITCOUNT[format] + (ignoreAlpha ? 0 : 8);
  request.StreamBytes = std::max<int64_t>(0, size - dataPos);
  request.MinStreamBytes = colourStride;
  if (const TQVSizeVerdict verdict = QVImageSizeGate(request); !verdict) {
    // No module is passed here: the gate's reason is reported as it stands.
    progress.Fail(nullptr, "%s", verdict.Reason.c_str());
    return;
  }
  const int32_t w = static_cast<int32_t>(width), ht = static_cast<int32_t>(height);
  if (!bitmap->Allocate(w, ht, format)) {
    progress.Fail(module, "cannot allocate an image of %d x %d pixels", w, ht);
    return;
  }
  if (format == qv8p) {
    // All 1 << bits entries are set, not just the ones read, so out-of-range indices show black.
    for (int32_t i = 0; i < colours; ++i) bitmap->SetPalette(i, pal[static_cast<size_t>(i)]);
    bitmap->SetPaletteUsed(colours);
  }
  TQVMask* mask = nullptr;
  if (!ignoreAlpha) {
    if (!alpha) alpha = std::make_unique<TQVMask>();
    // The mask starts fully opaque. SetFull(false) marks it as not known to be full until SyncFull
    // recomputes that flag after decoding.
    alpha->AllocateBits(w, ht, 8);
    alpha->Fill(255);
    alpha->SetFull(false);
    mask = alpha->Bits() ? alpha.get() : nullptr;
    // On allocation failure the caller's alpha is reset, so a later AttachAlpha has nothing to
    // copy.
    if (!mask) {
      alpha.reset();
      progress.Fail(module, "cannot allocate the mask of %d x %d pixels", w, ht);
      return;
    }
  }

  // Colour rows, then mask rows; what the stream lacks reads as zeros (a missing mask is
  // opaque).
  const int64_t colourBytes = colourStride * height, maskBytes = maskStride * height;
  std::vector<uint8_t> colour(static_cast<size_t>(colourBytes));
  const int64_t colourGot = ReadUpTo(stream, colour.data(), colourBytes);
  // The mask's availability is measured from where the colour read stopped. A short colour section
  // leaves less for the mask.
  const int64_t maskLeft = std::max<int64_t>(0, size - stream.Position());
  const bool fullMask = maskLeft >= maskBytes;
  std::vector<uint8_t> andMask(static_cast<size_t>(maskBytes));
  // 24 and 32 bits take the AND mask only when it is all there.
  if (bits <= 8 || fullMask) ReadUpTo(stream, andMask.data(), maskBytes);
  // A set AND-mask bit means transparent. The leftmost pixel is the high bit: x = 10 tests byte 1,
  // bit 0x20.
  auto masked = [&](int64_t k, int32_t x) {
    return (andMask[static_cast<size_t>(k * maskStride + (x >> 3))] & (0x80 >> (x & 7))) != 0;
  };
  const TRGB background = how.Cursor ? params.CUR_Background() : params.ICO_Background();
  // With a white background, the 1-bit case below inverts the colour bit of masked pixels.
  const bool whiteBackground = background == TRGB{255, 255, 255};
  bool alphaSeen = false, alphaAllZero = true;
  for (int64_t k = 0; k < height; ++k) {
    if (progress.IsAborting()) break;
    // Rows are stored bottom first: with height 32, k = 0 fills bitmap row 31.
    const int32_t r = static_cast<int32_t>(height - 1 - k);
    uint8_t* line = bitmap->ScanLine(r);
    uint8_t* a = mask ? mask->ScanLine(r) : nullptr;
    if (!line) break;
    const uint8_t* src = colour.data() + k * colourStride;
    switch (bits) {
      case 1:
        std::memcpy(line, src, static_cast<size_t>(std::min<int64_t>(colourStride, bitmap->RowLen())));
        for (int32_t x = 0; x < w; ++x) {
          if (!masked(k, x)) continue;
          if (a) a[x] = 0;
          // A masked pixel's bit becomes its colour bit XOR whiteBackground. Its alpha becomes 0
          // whenever a mask exists.
          const bool bit = ((src[x >> 3] & (0x80 >> (x & 7))) != 0) != whiteBackground;
          if (bit) line[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
          else line[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
        }
        break;
      case 4: case 8:
        for (int32_t x = 0; x < w; ++x) {
          // At 4 bits the high nibble comes first: x = 3 reads src[1] & 15, and x = 2 reads src[1]
          // >> 4.
          const uint8_t index =
              bits == 8 ? src[x] : static_cast<uint8_t>((x & 1) ? src[x >> 1] & 15 : src[x >> 1] >> 4);
          const bool m = masked(k, x);
          if (m && a) a[x] = 0;
          // qv8p keeps the raw index and records transparency only in the alpha mask. Expanded
          // output paints masked pixels with the background colour.
          if (format == qv8p) line[x] = index;
          else reinterpret_cast<TRGB*>(line)[x] = m ? background : pal[index];
        }
        break;
      case 24:
        std::memcpy(line, src, static_cast<size_t>(w) * 3);
        // A 24-bit image takes alpha from the AND mask only when the whole mask is present;
        // otherwise alpha stays 255.
        if (a && fullMask)
          for (int32_t x = 0; x < w; ++x) a[x] = masked(k, x) ? 0 : 255;
        break;
      case 32:
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t* p = src + 4 * static_cast<size_t>(x);
          reinterpret_cast<TRGB*>(line)[x] = TRGB{p[0], p[1], p[2]};
          if (a) a[x] = p[3];
          // The first nonzero alpha byte marks the file as having real alpha. Only that first
          // occurrence runs the size check below.
          if (p[3] && !alphaSeen) {
            alphaSeen = true;
            alphaAllZero = false;
            // Guards against a 256 x 256 image whose directory gave no size.
            if (!how.Cursor && exceptionOnInvalidSize && !how.SizeValid && height == 256 && r < 66)
              throw EQVException("Not valid 256x256 Icon");
          }
        }
        break;
      default: break;
    }
  }
  // A 32-bit image whose alpha bytes are all zero takes its transparency from the AND mask
  // instead, when the full mask is present.
  if (bits == 32 && alphaAllZero && fullMask && mask)
    for (int64_t k = 0; k < height; ++k) {
      uint8_t* a = mask->ScanLine(static_cast<int32_t>(height - 1 - k));
      for (int32_t x = 0; x < w; ++x) a[x] = masked(k, x) ? 0 : 255;
    }
  // For icons, a mask that ended fully opaque is dropped, so the caller receives no alpha. Cursors
  // keep theirs.
  if (mask && !how.Cursor) {
    mask->SyncFull();
    if (mask->Full()) alpha.reset();
  }
  // A short colour section is reported after decoding. The rows already placed stay in the bitmap,
  // with the missing bytes read as zeros.
  if (colourGot < colourBytes)
    progress.Fail(module, "the colour rows of the %d x %d image need %lld bytes at byte %lld; %lld are there", w, ht,
                  static_cast<long long>(colourBytes), static_cast<long long>(dataPos),
                  static_cast<long long>(colourGot));
}

// Reads the directory at p0 up to entry `index`; false (abort set) when it is cut short or the
// entry's image lies outside the stream.
bool ReadDirectory(TQVStream& stream, int64_t p0, int32_t count, int32_t index, TIOParams& params, bool cursor,
                   TProgressRec& progress, TIconRead& how) {
  const char* module = how.Module;
  const int64_t size = stream.Size();
  // Only the first 16 entries fill the size and bit-count slots, but enough is read to reach
  // `index`. Example: count 20, index 18 reads 19 entries, 304 bytes.
  const int32_t listed = std::min(count, 16);
  const int32_t need = std::max(index + 1, listed);
  std::vector<uint8_t> raw(static_cast<size_t>(need) * 16);
  if (ReadUpTo(stream, raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size())) {
    progress.Fail(module, "the directory of %d entries is cut short in a %lld-byte stream", count,
                  static_cast<long long>(size - p0));
    return false;
  }
  if (!cursor) {
    // All 16 slots are cleared first, so slots past `listed` report no size.
    for (int32_t i = 0; i < 16; ++i) params.SetICO_Sizes(i, TQVIconSize{});
    for (int32_t i = 0; i < listed; ++i) {
      const TDirEntry d = ParseEntry(raw.data() + 16 * i);
      params.SetICO_Sizes(i, TQVIconSize{d.Width ? d.Width : 256, d.Height ? d.Height : 256});
      // For each entry's bit count: BitCount if set, else the bits for ColorCount (255 gives 8),
      // else 24.
      params.SetICO_BitCount(i, d.BitCount ? d.BitCount : d.ColorCount ? NColToBitsPixel(d.ColorCount) : 24);
      if (d.Width) how.SizeValid = true;
    }
  }
  how.Entry = ParseEntry(raw.data() + 16 * index);
  // The offset is relative to p0. At least the 40-byte header must fit. Widening to int64 keeps
  // offset + 40 from wrapping.
  if (int64_t{how.Entry.Offset} + 40 > size - p0) {
    progress.Fail(module, "entry %d's image at byte %u lies past the end of the %lld-byte stream", index,
                  how.Entry.Offset, static_cast<long long>(size - p0));
    return false;
  }
  stream.SetPosition(p0 + how.Entry.Offset);
  return true;
}

}  // namespace

int32_t _EnumICOImStream(TQVStream& stream) {
  try {
    // The position is restored before any return that follows a completed read.
    const int64_t p = stream.Position();
    uint8_t h[6];
    const int64_t got = ReadUpTo(stream, h, 6);
    stream.SetPosition(p);
    if (got < 2) return 0;
    // The bitmap signature counts as a single image, as the header describes. Otherwise the count
    // is bytes 4 and 5, and fewer than 6 bytes give 0.
    if (LE16(h) == 0x4D42) return 1;
    return got == 6 ? LE16(h + 4) : 0;
  } catch (...) {
    return 0;
  }
}

void ICOReadStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, bool preview, TProgressRec& progress,
                   std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha, bool exceptionOnInvalidSize) {
  const int64_t p0 = stream.Position();
  TIconRead how;
  // A resource starts at the image header with no directory. SizeValid is set, so the 256 x 256
  // check never fires for it.
  if (params.IsResource()) {
    how.Resource = true;
    how.SizeValid = true;
  } else {
    uint8_t dir[6];
    if (ReadUpTo(stream, dir, 6) != 6) {
      progress.Fail("ICO", "the 6-byte directory is cut short");
      return;
    }
    if (LE16(dir) == 0x4D42) {
      // The BMP reader gets everything from p0 to the end of the stream as its block.
      stream.SetPosition(p0);
      BMPReadStream(stream, bitmap, stream.Size() - p0, params, progress, preview, false, alpha, ignoreAlpha);
      return;
    }
    const int32_t count = LE16(dir + 4), index = params.ICO_ImageIndex();
    // An out-of-range index returns with no abort and without setting ImageCount. A count of 0
    // rejects every index.
    if (index < 0 || index >= count) return;
    // The count is set before the directory is read, so it is reported even when ReadDirectory
    // then fails.
    params.SetImageCount(count);
    if (!ReadDirectory(stream, p0, count, index, params, false, progress, how)) return;
  }
  DecodeIconImage(stream, bitmap, params, preview, progress, alpha, ignoreAlpha, exceptionOnInvalidSize, how);
}

void CURReadStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, bool preview, TProgressRec& progress,
                   std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha) {
  const int64_t p0 = stream.Position();
  TIconRead how;
  how.Cursor = true;
  how.Module = "CUR";
  if (params.IsResource()) {
    how.Resource = true;
    // A cursor resource begins with a 4-byte hot spot, x then y, ahead of the image header.
    uint8_t hot[4];
    if (ReadUpTo(stream, hot, 4) != 4) {
      progress.Fail("CUR", "the hot spot is cut short");
      return;
    }
    params.SetCUR_XHotSpot(LE16(hot));
    params.SetCUR_YHotSpot(LE16(hot + 2));
  } else {
    uint8_t dir[6];
    if (ReadUpTo(stream, dir, 6) != 6) {
      progress.Fail("CUR", "the 6-byte directory is cut short");
      return;
    }
    const int32_t count = LE16(dir + 4), index = params.CUR_ImageIndex();
    if (index < 0 || index >= count) return;
    // CURReadPage in bmp_register.cpp zeroes the count before this read and takes it afterwards,
    // so an out-of-range index reports 0 pages.
    params.SetImageCount(count);
    if (!ReadDirectory(stream, p0, count, index, params, true, progress, how)) return;
    // In a cursor directory, the Planes and BitCount fields hold the hot spot.
    params.SetCUR_XHotSpot(how.Entry.Planes);
    params.SetCUR_YHotSpot(how.Entry.BitCount);
  }
  DecodeIconImage(stream, bitmap, params, preview, progress, alpha, ignoreAlpha, false, how);
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

constexpr const char* kModule = "ICO";

// One encoded entry: its directory fields (Offset still unset) and its bytes, which are the
// header, palette, colour rows and mask rows. WriteIconFile assigns the offsets.
struct TEncodedEntry {
  TDirEntry Dir;
  std::vector<uint8_t> Data;
};

// Alpha of (x, y) of an alpha channel (qv8g or qv1g); 255 without one.
inline uint8_t AlphaAt(TQVBitmap* a, const uint8_t* row, int32_t x) {
  // Without an alpha channel every pixel is opaque. For qv1g, x = 9 tests row byte 1, bit 0x40.
  if (!a || !row) return 255;
  if (a->PixelFormat() == qv1g) return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  return row[x];
}

// One entry of `img` (already at its size, qv1g for 1 bit, qv24RGB or a fitting qv8p
// otherwise). `reserveBlack`: the 4- and 8-bit palettes start with black, which transparent
// pixels take. `sizeImage24`: 24-bit entries state their colour bytes.
bool EncodeEntry(TQVBitmap& img, int32_t bits, bool reserveBlack, bool sizeImage24, int32_t dpiX, int32_t dpiY,
                 std::vector<TRGB>& colorMap, TEncodedEntry& out, TProgressRec& progress) {
  const int32_t w = img.Width(), h = img.Height();
  TQVBitmap* alphaBitmap = img.HasAlphaChannel() ? img.AlphaChannel() : nullptr;
  const int64_t colourStride = Stride(w, bits), maskStride = Stride(w, 1);
  std::vector<uint8_t>& d = out.Data;
  d.assign(40, 0);
  Put32(d.data(), 40);
  Put32(d.data() + 4, static_cast<uint32_t>(w));
  // Twice the height, for colour rows plus mask rows. This matches the reader's halving.
  Put32(d.data() + 8, static_cast<uint32_t>(2 * h));
  Put16(d.data() + 12, 1);
  Put16(d.data() + 14, static_cast<uint32_t>(bits));
  uint32_t sizeImage = 0;
  // The mask term is w * h / 8 with no row padding: 32 x 32 gives 128. Entries of 4 bits or fewer
  // add it to the colour bytes; 24 bits state the colour bytes only when sizeImage24 is set; 32
  // bits store 0.
  const uint32_t maskTerm = static_cast<uint32_t>((int64_t{w} * h) / 8);
  if (bits == 1 || bits == 4 || bits == 8) sizeImage = static_cast<uint32_t>(h * colourStride) + maskTerm;
  else if (bits == 24 && sizeImage24) sizeImage = static_cast<uint32_t>(h * colourStride);
  Put32(d.data() + 20, sizeImage);
  Put32(d.data() + 24, static_cast<uint32_t>(DpiToPels(dpiX)));
  Put32(d.data() + 28, static_cast<uint32_t>(DpiToPels(dpiY)));

  // The palette goes back to the caller through colorMap. It comes from the indexed rows for 4 and
  // 8 bits, is fixed black then white for 1 bit, and is empty for 24 and 32 bits.
  std::unique_ptr<TQVIndexedRows> indexed;
  if (bits == 4 || bits == 8) {
    indexed = QVMakeIndexedRows(img, bits, reserveBlack);
    if (!indexed) {
      progress.Fail(kModule, "cannot allocate a copy of the %d x %d image", w, h);
      return false;
    }
    colorMap = indexed->Palette;
  } else if (bits == 1) {
    colorMap = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  } else {
    colorMap.clear();
  }
  // Each palette entry is written as blue, green, red, 0.
  for (const TRGB& c : colorMap) d.insert(d.end(), {c.b, c.g, c.r, 0});
  std::vector<uint8_t> row(static_cast<size_t>(colourStride)), indices(static_cast<size_t>(w));
  // Colour rows bottom first, then mask rows.
  for (int32_t y = h - 1; y >= 0; --y) {
    // Each row is zeroed because 4-bit pixels are OR-ed in as nibbles and the padding bytes must
    // stay 0.
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* line = img.ScanLine(y);
    const uint8_t* arow = alphaBitmap ? alphaBitmap->ScanLine(y) : nullptr;
    if (!line) return false;
    if (bits == 1) {
      std::copy_n(line, std::min<int64_t>(colourStride, img.RowLen()), row.begin());
    } else if (bits == 4 || bits == 8) {
      indexed->Row(y, indices.data());
      for (int32_t x = 0; x < w; ++x) {
        uint8_t i = indices[static_cast<size_t>(x)];
        // With reserveBlack, any pixel that is not fully opaque takes index 0, the black that
        // heads the palette.
        if (reserveBlack && AlphaAt(alphaBitmap, arow, x) < 255) i = 0;
        if (bits == 8) row[static_cast<size_t>(x)] = i;
        else row[static_cast<size_t>(x >> 1)] |= static_cast<uint8_t>((x & 1) ? i & 15 : i << 4);
      }
    } else {
      const auto* rgb = reinterpret_cast<const TRGB*>(line);
      for (int32_t x = 0; x < w; ++x) {
        // 3 bytes a pixel at 24 bits and 4 at 32, blue first. The fourth byte carries the alpha.
        uint8_t* p = row.data() + static_cast<size_t>(x) * (bits / 8);
        p[0] = rgb[x].b;
        p[1] = rgb[x].g;
        p[2] = rgb[x].r;
        if (bits == 32) p[3] = AlphaAt(alphaBitmap, arow, x);
      }
    }
    d.insert(d.end(), row.begin(), row.end());
  }
  std::vector<uint8_t> maskRow(static_cast<size_t>(maskStride));
  // Mask rows are written bottom first like the colour rows. A bit is set wherever alpha is below
  // 255. Without an alpha channel the mask is all zeros, which means opaque.
  for (int32_t y = h - 1; y >= 0; --y) {
    std::fill(maskRow.begin(), maskRow.end(), 0);
    const uint8_t* arow = alphaBitmap ? alphaBitmap->ScanLine(y) : nullptr;
    if (arow)
      for (int32_t x = 0; x < w; ++x)
        if (AlphaAt(alphaBitmap, arow, x) < 255) maskRow[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
    d.insert(d.end(), maskRow.begin(), maskRow.end());
  }
  TDirEntry& e = out.Dir;
  // A side of 256 stores 0, which the readers take as 256.
  e.Width = static_cast<uint8_t>(w & 255);
  e.Height = static_cast<uint8_t>(h & 255);
  if (bits >= 24) {
    e.ColorCount = 0;
    e.Planes = 1;
    e.BitCount = static_cast<uint16_t>(bits);
  } else {
    // Indexed entries store a colour count and leave BitCount 0. Readers then derive the bits from
    // the count: 8 bits store 255, which gives 8; 4 bits store 16, which gives 4.
    e.ColorCount = static_cast<uint8_t>(std::min(1 << bits, 255));
    e.Planes = 0;
    e.BitCount = 0;
  }
  // Bytes covers the whole entry; it is taken after all rows are appended.
  e.Bytes = static_cast<uint32_t>(d.size());
  return true;
}

// The copy an entry is made from: qv1g for 1 bit, a qv8p whose indices fit for 4 and 8 bits,
// qv24RGB otherwise; alpha kept.
std::unique_ptr<TQVBitmap> LayoutCopy(TQVBitmap& source, int32_t bits) {
  // Working on a copy leaves the caller's bitmap and its format untouched.
  auto copy = std::make_unique<TQVBitmap>(source);
  const TQVPixelFormat f = copy->PixelFormat();
  if (bits == 1) {
    if (f != qv1g) copy->SetPixelFormat(qv1g);
  } else if (!((bits == 4 || bits == 8) && f == qv8p) && f != qv24RGB) {
    copy->SetPixelFormat(qv24RGB);
  }
  // A conversion that leaves the copy empty gives null; callers report that as a failed entry.
  if (copy->IsEmpty()) return nullptr;
  return copy;
}

// Layout of BitsPerSample and SamplesPerPixel: 1, 4, 8, 24 or 32 bits.
int32_t LayoutBits(int32_t bps, int32_t spp) {
  if (spp == 1 && (bps == 1 || bps == 4 || bps == 8)) return bps;
  if (bps == 8 && spp == 4) return 32;
  if (bps == 8 && spp == 3) return 24;
  // Any other combination, for example 16 bits with 3 samples, falls back to 8 bits.
  return 8;
}

// Directory and entries, written in one go.
void WriteIconFile(TQVStream& stream, const std::vector<TEncodedEntry>& entries, TProgressRec& progress) {
  const size_t n = entries.size();
  std::vector<uint8_t> head(6 + 16 * n, 0);
  // Bytes 0 and 1 stay 0 and the type is 1, then the entry count. Data starts right after the
  // directory: with 2 entries, the first offset is 38.
  Put16(head.data() + 2, 1);
  Put16(head.data() + 4, static_cast<uint32_t>(n));
  uint64_t offset = head.size();
  for (size_t i = 0; i < n; ++i) {
    TDirEntry e = entries[i].Dir;
    // The offset limit is checked while the directory is built, so an oversized icon aborts before
    // any byte is written.
    if (offset > 0xFFFFFFFFu) {
      progress.Fail(kModule, "an icon of %llu bytes; offsets hold 32 bits", static_cast<unsigned long long>(offset));
      return;
    }
    e.Offset = static_cast<uint32_t>(offset);
    StoreEntry(head.data() + 6 + 16 * i, e);
    offset += entries[i].Data.size();
  }
  SafeStreamWrite(stream, progress, head.data(), static_cast<int64_t>(head.size()), kModule);
  for (const TEncodedEntry& e : entries)
    SafeStreamWrite(stream, progress, e.Data.data(), static_cast<int64_t>(e.Data.size()), kModule);
}

bool SizeFits(int64_t w, int64_t h) { return w >= 1 && w <= 256 && h >= 1 && h <= 256; }

}  // namespace

void ICOWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    const std::vector<TQVIconSize>& sizes, const std::vector<int32_t>& bitCounts) {
  const size_t n = sizes.size();
  // Every size is validated before any encoding, so a bad size writes nothing.
  if (n == 0) {
    progress.Fail(kModule, "no icon sizes given");
    return;
  }
  if (bitmap.IsEmpty()) {
    progress.Fail(kModule, "nothing to write: the image is %d x %d pixels", bitmap.Width(), bitmap.Height());
    return;
  }
  for (size_t i = 0; i < n; ++i)
    if (!SizeFits(sizes[i].Width, sizes[i].Height)) {
      progress.Fail(kModule, "icon %zu is %d x %d pixels; icons hold 1 to 256 pixels a side", i, sizes[i].Width,
                    sizes[i].Height);
      return;
    }
  params.ColorMap().clear();
  // A source that is not qv24RGB makes the parameters report 1 bit with 1 sample. An entry whose
  // bit count is 0 then becomes 1-bit through LayoutBits.
  if (bitmap.PixelFormat() != qv24RGB) {
    params.SetBitsPerSample(1);
    params.SetSamplesPerPixel(1);
  }
  std::vector<TEncodedEntry> entries(n);
  // Progress is reported as the percentage of entries done. An abort between entries returns
  // before anything is written.
  const double step = 100.0 / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    progress.Report(static_cast<int32_t>(static_cast<double>(i) * step));
    if (progress.IsAborting()) return;
    // For each entry's bit count: a missing or 0 entry comes from the parameters; 1, 4, 8 and 32
    // are kept; any other value, 24 included, gives 24.
    const int32_t bc = i < bitCounts.size() ? bitCounts[i] : 0;
    int32_t bits = 0;
    if (bc == 0) bits = LayoutBits(params.BitsPerSample(), params.SamplesPerPixel());
    else if (bc == 1 || bc == 4 || bc == 8 || bc == 32) bits = bc;
    else bits = 24;
    // The copy at the entry's size: one-bit images unfiltered, others resampled.
    const int32_t w = sizes[i].Width, h = sizes[i].Height;
    std::unique_ptr<TQVBitmap> resized;
    TQVBitmap* sized = &bitmap;
    if (w != bitmap.Width() || h != bitmap.Height()) {
      resized = std::make_unique<TQVBitmap>();
      const bool ok = bitmap.PixelFormat() == qv1g ? QVStretchBitmap(bitmap, *resized, w, h)
                                                   : QVResampleBitmap24(bitmap, *resized, w, h);
      // The alpha channel is stretched separately. If that fails, the entry is made without alpha
      // and the write still goes on.
      if (ok && bitmap.HasAlphaChannel()) {
        auto a = std::make_unique<TQVBitmap>();
        if (QVStretchBitmap(*bitmap.AlphaChannel(), *a, w, h)) resized->SetAlphaChannel(std::move(a));
      }
      if (!ok) {
        progress.Fail(kModule, "cannot resample the %d x %d image to %d x %d", bitmap.Width(), bitmap.Height(), w, h);
        return;
      }
      sized = resized.get();
    }
    auto copy = LayoutCopy(*sized, bits);
    std::vector<TRGB> colorMap;
    // Entries written here reserve black for transparent pixels and leave a 24-bit entry's image
    // size at 0.
    if (!copy || !EncodeEntry(*copy, bits, true, false, params.DpiX(), params.DpiY(), colorMap, entries[i], progress)) {
      progress.Fail(kModule, "cannot make icon %zu of %d x %d pixels", i, w, h);
      return;
    }
    // The parameters end up holding the palette of the last entry that had one.
    if (!colorMap.empty()) params.SetColorMap(colorMap);
  }
  WriteIconFile(stream, entries, progress);
}

namespace {

bool EncodeHolder(const TQVIconHolder& holder, size_t i, TEncodedEntry& out, TProgressRec& progress) {
  TQVBitmap& bitmap = *holder.Bitmap;
  TIOParams& params = *holder.Params;
  // Each holder's own parameters are changed: the colour map is cleared, and non-qv24RGB, non-qv8p
  // sources are set to 1 bit.
  params.ColorMap().clear();
  if (bitmap.PixelFormat() != qv24RGB && bitmap.PixelFormat() != qv8p) {
    params.SetBitsPerSample(1);
    params.SetSamplesPerPixel(1);
  }
  const int32_t bits = LayoutBits(params.BitsPerSample(), params.SamplesPerPixel());
  auto copy = LayoutCopy(bitmap, bits);
  std::vector<TRGB> colorMap;
  // Holders keep their indices for transparent pixels (no reserved black) and state a 24-bit
  // entry's colour bytes.
  if (!copy || !EncodeEntry(*copy, bits, false, true, params.DpiX(), params.DpiY(), colorMap, out, progress)) {
    progress.Fail(kModule, "cannot make icon %zu of %d x %d pixels", i, bitmap.Width(), bitmap.Height());
    return false;
  }
  params.SetColorMap(colorMap);
  return true;
}

bool HolderFits(const TQVIconHolder& holder, size_t i, TProgressRec& progress) {
  // This fails on a null bitmap or parameters, an empty bitmap, or a side outside 1..256. The
  // failing index goes into the message.
  if (!holder.Bitmap || !holder.Params || holder.Bitmap->IsEmpty() ||
      !SizeFits(holder.Bitmap->Width(), holder.Bitmap->Height())) {
    progress.Fail(kModule, "image %zu is %d x %d pixels; icons hold 1 to 256 pixels a side", i,
                  holder.Bitmap ? holder.Bitmap->Width() : 0, holder.Bitmap ? holder.Bitmap->Height() : 0);
    return false;
  }
  return true;
}

}  // namespace

void ICOWriteStream2(TQVStream& stream, const std::vector<TQVIconHolder>& holders, TProgressRec& progress) {
  const size_t n = holders.size();
  if (n == 0) {
    progress.Fail(kModule, "no images to write");
    return;
  }
  // All holders are checked before any is encoded, so one bad holder writes nothing.
  for (size_t i = 0; i < n; ++i)
    if (!HolderFits(holders[i], i, progress)) return;
  std::vector<TEncodedEntry> entries(n);
  const double step = 100.0 / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    progress.Report(static_cast<int32_t>(static_cast<double>(i) * step));
    if (progress.IsAborting()) return;
    if (!EncodeHolder(holders[i], i, entries[i], progress)) return;
  }
  WriteIconFile(stream, entries, progress);
}

// The multi-image controller's icon save, one image at a time: a new icon, or the icon at
// the stream position rewritten with the image inserted as entry params.ImageIndex().
int32_t ICOWritePage(TQVStream& stream, bool insert, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  const int64_t p0 = stream.Position();
  std::vector<TEncodedEntry> entries;
  if (insert) {
    const int64_t size = stream.Size() - p0;
    uint8_t dir[6];
    // An insert needs an icon directory at p0: reserved 0 and type 1.
    if (ReadUpTo(stream, dir, 6) != 6 || LE16(dir) != 0 || LE16(dir + 2) != 1) {
      progress.Fail(kModule, "no icon directory at byte %lld to insert into", static_cast<long long>(p0));
      return 0;
    }
    const int32_t count = LE16(dir + 4);
    std::vector<uint8_t> raw(static_cast<size_t>(count) * 16);
    if (ReadUpTo(stream, raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size())) {
      progress.Fail(kModule, "the directory of %d entries is cut short", count);
      return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
      TEncodedEntry e;
      e.Dir = ParseEntry(raw.data() + 16 * i);
      // Each existing entry must lie inside the stream measured from p0, or nothing is written.
      if (!QVRangeInside(e.Dir.Offset, e.Dir.Bytes, size)) {
        progress.Fail(kModule, "entry %d (%u bytes at byte %u) lies outside the %lld-byte icon", i, e.Dir.Bytes,
                      e.Dir.Offset, static_cast<long long>(size));
        return 0;
      }
      // Existing entries are copied byte for byte, not re-encoded. Only their offsets change when
      // the file is rewritten.
      e.Data.resize(e.Dir.Bytes);
      stream.SetPosition(p0 + e.Dir.Offset);
      ReadUpTo(stream, e.Data.data(), e.Dir.Bytes);
      entries.push_back(std::move(e));
    }
  }
  if (!bitmap) {
    progress.Fail(kModule, "no image to write");
    return 0;
  }
  TIOParams own;
  // The image is encoded with a copy of the parameters, so its bit layout and colour map changes
  // do not reach the caller's.
  own.Assign(params);
  TQVIconHolder holder{bitmap, &own};
  // entries.size() is the index the new image has when appended; it is used only in messages.
  if (!HolderFits(holder, entries.size(), progress)) return 0;
  TEncodedEntry added;
  if (!EncodeHolder(holder, entries.size(), added, progress)) return 0;
  const int32_t at = params.ImageIndex();
  // Example: with 3 entries, index 1 puts the image between the first two; index 7 or −1 appends
  // it as entry 3.
  const size_t pos = at < 0 || static_cast<size_t>(at) > entries.size() ? entries.size() : static_cast<size_t>(at);
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(added));
  // The directory's count field holds 16 bits.
  if (entries.size() > 0xFFFF) {
    progress.Fail(kModule, "an icon holds at most 65535 images");
    return 0;
  }
  // The whole icon is rewritten from p0 over the old one.
  stream.SetPosition(p0);
  WriteIconFile(stream, entries, progress);
  // An abort during the write gives 0; otherwise the return is the new entry count.
  return progress.IsAborting() ? 0 : static_cast<int32_t>(entries.size());
}

}  // namespace quarvel
