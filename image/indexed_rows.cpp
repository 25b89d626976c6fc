// Bitmap rows as palette indices for the writers of palette-based files.
#include "image/indexed_rows.h"

#include <algorithm>
#include <span>

#include "image/bitmap.h"
#include "image/quantizer.h"

namespace quarvel {

namespace {

// qv8p rows taken as they are (qv8g: the ramp i -> i).
class TPaletteRows : public TQVIndexedRows {
 public:
  // Gray bitmaps get a ramp of `entries` greys. Palette bitmaps copy their own entries, and slots
  // past the bitmap's palette length keep their initial value.
  TPaletteRows(TQVBitmap& bitmap, int32_t entries) {
    Source = &bitmap;
    Palette.resize(static_cast<size_t>(entries));
    for (int32_t i = 0; i < entries; ++i) {
      if (bitmap.PixelFormat() == qv8g)
        Palette[static_cast<size_t>(i)] = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
      else if (i < bitmap.GetPaletteLen())
        Palette[static_cast<size_t>(i)] = bitmap.GetPalette(i);
    }
  }
  // Both formats use one byte per pixel, so a row is Width bytes copied as they are; a null line
  // leaves `indices` unchanged.
  void Row(int32_t row, uint8_t* indices) override {
    const uint8_t* line = Source->ScanLine(row);
    if (line) std::copy_n(line, Source->Width(), indices);
  }
};

// Colour rows through the quantizer's choice of colours.
class TQuantizedRows : public TQVIndexedRows {
 public:
  // fCopy owns the converted bitmap that Source may point to, so that bitmap lives as long as the
  // rows.
  TQuantizedRows(std::unique_ptr<TQVBitmap> copy, TQVBitmap& rgb, int32_t entries, bool reserveBlack)
      : fCopy(std::move(copy)), fReserve(reserveBlack ? 1 : 0) {
    Source = &rgb;
    Palette.assign(static_cast<size_t>(entries), TRGB{0, 0, 0});
    // The quantizer fills the palette after the reserved black slot with entries - fReserve
    // colours.
    std::span<TRGB> chosen(Palette.data() + fReserve, Palette.size() - static_cast<size_t>(fReserve));
    fQuantizer = std::make_unique<TQVQuantizer>(rgb, chosen, entries - fReserve);
  }
  void Row(int32_t row, uint8_t* indices) override {
    const auto* line = reinterpret_cast<const TRGB*>(Source->ScanLine(row));
    if (!line) return;
    for (int32_t x = 0; x < Source->Width(); ++x) {
      const int32_t i = fQuantizer->GetRGBIndex(line[x]);
      // A negative index becomes 0; others shift past the reserved slot, so quantizer index 0 is
      // written as 1.
      indices[x] = static_cast<uint8_t>(i < 0 ? 0 : i + fReserve);
    }
  }

 private:
  std::unique_ptr<TQVBitmap> fCopy;
  int32_t fReserve;
  std::unique_ptr<TQVQuantizer> fQuantizer;
};

bool IndicesBelow(TQVBitmap& bitmap, int32_t limit) {
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* line = bitmap.ScanLine(y);
    // A missing row counts as not fitting, which sends the image to the quantizer.
    if (!line) return false;
    for (int32_t x = 0; x < bitmap.Width(); ++x)
      if (line[x] >= limit) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<TQVIndexedRows> QVMakeIndexedRows(TQVBitmap& bitmap, int32_t bits, bool reserveBlack) {
  const int32_t entries = 1 << bits;
  const TQVPixelFormat f = bitmap.PixelFormat();
  // Palette rows stand as they are only when every index fits the layout; gray levels are
  // indices of the 256-entry ramp only.
  if ((f == qv8p && (bits == 8 || IndicesBelow(bitmap, entries))) || (f == qv8g && bits == 8))
    return std::make_unique<TPaletteRows>(bitmap, entries);
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* rgb = &bitmap;
  if (f != qv24RGB) {
    copy = std::make_unique<TQVBitmap>(bitmap);
    copy->SetPixelFormat(qv24RGB);
    // A failed conversion or an empty copy gives nullptr.
    if (copy->PixelFormat() != qv24RGB || copy->IsEmpty()) return nullptr;
    rgb = copy.get();
  }
  return std::make_unique<TQuantizedRows>(std::move(copy), *rgb, entries, reserveBlack);
}

}  // namespace quarvel
