// The colour quantizer: chooses up to NCol palette colours for a bitmap (the exact colours
// when there are few enough, else median cut or NeuQuant) and maps colours to indices. Used
// by the qv24RGB -> qv8p conversion and by the palette writers.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/pixel_types.h"

namespace quarvel {

class TQVBitmap;

// The reduction method's lookup state (median cut or NeuQuant).
class TQVQuantizerMethod {
 public:
  virtual ~TQVQuantizerMethod() = default;
  virtual int32_t Index(TRGB c) const = 0;
};

class TQVQuantizer {
 public:
  // Writes the chosen colours into colorMap[0 .. NCol - 1]. NCol is limited to
  // 1 .. min(256, colorMap.size()). The bitmap is read here and must outlive the lookups
  // only when it is qv8p (its palette is copied, so later changes are not followed).
  TQVQuantizer(TQVBitmap& srcBitmap, std::span<TRGB> colorMap, int32_t nCol);
  ~TQVQuantizer();
  TQVQuantizer(const TQVQuantizer&) = delete;
  TQVQuantizer& operator=(const TQVQuantizer&) = delete;

  // Palette index of a colour (-1 when an exact list does not hold it).
  int32_t GetRGBIndex(TRGB c) const;

  bool GrayScale() const { return fGrayScale; }
  int32_t NCol() const { return fNCol; }
  // 0 NeuQuant, 1 median cut; -1 when no method ran.
  int32_t Method() const { return fMethod; }
  bool HasExactList() const { return fSQ != nullptr; }
  TQVBitmap* SrcBitmap() const { return fSrcBmp; }

  // NeuQuant's sampling factor for a picture of `pixels` pixels at ColorReductionQuality
  // `quality` (-1 automatic; other values are limited to 0..100).
  static int32_t NeuQuantSamplingFactor(int64_t pixels, int32_t quality);

 private:
  struct TExactList;
  bool TryExactList(TQVBitmap& src, std::span<TRGB> colorMap);

  TQVBitmap* fSrcBmp = nullptr;
  int32_t fNCol = 0;
  bool fGrayScale = false;
  int32_t fMethod = -1;
  std::unique_ptr<TQVQuantizerMethod> fQT;
  std::unique_ptr<TExactList> fSQ;
  bool fPaletteSource = false;
  std::vector<TRGB> fSourcePalette;
};

}  // namespace quarvel
