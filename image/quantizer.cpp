// TQVQuantizer: exact colour list, median cut, and NeuQuant (Dekker's self-organising map
// with its published constants, sized to NCol neurons).
#include "image/quantizer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// Packs a colour as 0xRRGGBB, so each distinct colour gets its own 24-bit key.
uint32_t Key(TRGB c) { return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b; }

// Reads pixel number index of a 24-bit bitmap in row-major order. With width 1000, index 1005 is
// row 1 at byte offset 15. A row the bitmap cannot supply reads as black.
TRGB PixelAt(TQVBitmap& bmp, int64_t index) {
  const int32_t w = bmp.Width();
  const uint8_t* row = bmp.ScanLine(static_cast<int32_t>(index / w));
  if (!row) return TRGB{0, 0, 0};
  TRGB c;
  std::memcpy(&c, row + 3 * (index % w), 3);
  return c;
}

// ---------------------------------------------------------------------------------------
// Median cut over a 5-bit-per-channel histogram. The boxes always partition the whole
// histogram space, so every colour (also one not in the picture) falls in a box.

class TMedianCut final : public TQVQuantizerMethod {
 public:
  // Builds a 32x32x32 histogram from the top five bits of each channel, keeping the pixel count
  // and the channel sums of every bin. It then splits boxes until there are nCol of them or none
  // can be split, and finally maps each bin to its box and each box to its mean colour.
  TMedianCut(TQVBitmap& src, std::span<TRGB> colorMap, int32_t nCol) {
    std::vector<uint32_t> count(kBins);
    std::vector<uint64_t> sum(kBins * 3);
    for (int32_t y = 0; y < src.Height(); ++y) {
      const uint8_t* row = src.ScanLine(y);
      if (!row) continue;
      for (int32_t x = 0; x < src.Width(); ++x, row += 3) {
        const int32_t bin = BinOf(row[2], row[1], row[0]);
        // The count saturates instead of wrapping, while the sums are 64-bit.
        if (count[bin] != UINT32_MAX) ++count[bin];
        sum[bin * 3] += row[2];
        sum[bin * 3 + 1] += row[1];
        sum[bin * 3 + 2] += row[0];
      }
    }
    std::vector<Box> boxes{Box{{0, 0, 0}, {31, 31, 31}}};
    // Each round re-tightens every box and splits the splittable box holding the most pixels,
    // taking the first one found on ties.
    while (static_cast<int32_t>(boxes.size()) < nCol) {
      int32_t best = -1;
      uint64_t bestCount = 0;
      for (size_t i = 0; i < boxes.size(); ++i) {
        Tighten(boxes[i], count);
        if (boxes[i].splittable && (best < 0 || boxes[i].total > bestCount)) {
          best = static_cast<int32_t>(i);
          bestCount = boxes[i].total;
        }
      }
      if (best < 0) break;
      boxes.push_back(Split(boxes[static_cast<size_t>(best)], count));
    }
    // Every bin is assigned a box, so Index also answers colours that were not in the picture.
    fBoxOf.assign(kBins, 0);
    for (size_t k = 0; k < boxes.size(); ++k) {
      const Box& b = boxes[k];
      uint64_t n = 0, s[3] = {0, 0, 0};
      for (int r = b.lo[0]; r <= b.hi[0]; ++r)
        for (int g = b.lo[1]; g <= b.hi[1]; ++g)
          for (int bl = b.lo[2]; bl <= b.hi[2]; ++bl) {
            const int32_t bin = (r << 10) | (g << 5) | bl;
            fBoxOf[static_cast<size_t>(bin)] = static_cast<int16_t>(k);
            n += count[bin];
            for (int c = 0; c < 3; ++c) s[c] += sum[bin * 3 + c];
          }
      // An empty box keeps the black that the constructor wrote into its map slot.
      if (n > 0)
        colorMap[k] = TRGB{static_cast<uint8_t>(s[2] / n), static_cast<uint8_t>(s[1] / n), static_cast<uint8_t>(s[0] / n)};
    }
  }

  // The result is a box number, below the number of boxes and so at most nCol - 1.
  int32_t Index(TRGB c) const override { return fBoxOf[static_cast<size_t>(BinOf(c.r, c.g, c.b))]; }

 private:
  static constexpr int32_t kBins = 32 * 32 * 32;
  struct Box {
    int lo[3], hi[3];
    int tlo[3] = {0, 0, 0}, thi[3] = {0, 0, 0};  // bounds of the occupied bins
    uint64_t total = 0;
    bool splittable = false;
  };
  // The bin number is r5<<10 | g5<<5 | b5, built from the top five bits of each channel. For
  // example, (255,0,8) gives 31<<10 | 0 | 1 = 31745.
  static int32_t BinOf(int r, int g, int b) { return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3); }

  // Sums the pixels of the box and shrinks tlo/thi to the occupied bins. A box is splittable only
  // if it holds pixels spread over more than one bin along some axis.
  static void Tighten(Box& b, const std::vector<uint32_t>& count) {
    b.total = 0;
    for (int c = 0; c < 3; ++c) {
      b.tlo[c] = 32;
      b.thi[c] = -1;
    }
    for (int r = b.lo[0]; r <= b.hi[0]; ++r)
      for (int g = b.lo[1]; g <= b.hi[1]; ++g)
        for (int bl = b.lo[2]; bl <= b.hi[2]; ++bl) {
          const uint32_t n = count[static_cast<size_t>((r << 10) | (g << 5) | bl)];
          if (!n) continue;
          b.total += n;
          const int v[3] = {r, g, bl};
          for (int c = 0; c < 3; ++c) {
            b.tlo[c] = std::min(b.tlo[c], v[c]);
            b.thi[c] = std::max(b.thi[c], v[c]);
          }
        }
    b.splittable = b.total > 0 && (b.thi[0] > b.tlo[0] || b.thi[1] > b.tlo[1] || b.thi[2] > b.tlo[2]);
  }

  // Cuts `b` at the median of its widest occupied axis; `b` keeps the lower part.
  static Box Split(Box& b, const std::vector<uint32_t>& count) {
    // Picks the axis with the widest occupied span, preferring red, then green, then blue on ties.
    int axis = 0;
    for (int c = 1; c < 3; ++c)
      if (b.thi[c] - b.tlo[c] > b.thi[axis] - b.tlo[axis]) axis = c;
    std::vector<uint64_t> slice(32, 0);
    for (int r = b.lo[0]; r <= b.hi[0]; ++r)
      for (int g = b.lo[1]; g <= b.hi[1]; ++g)
        for (int bl = b.lo[2]; bl <= b.hi[2]; ++bl) {
          const int v[3] = {r, g, bl};
          slice[static_cast<size_t>(v[axis])] += count[static_cast<size_t>((r << 10) | (g << 5) | bl)];
        }
    uint64_t acc = 0;
    int cut = b.tlo[axis];
    // Stops at the first slice where the running count reaches half the total, and never goes past
    // thi - 1, so at least one occupied slice stays above the cut. For example, with slices 3:10,
    // 4:5 and 7:20 (total 35), half is never reached before 7, so the cut is 6.
    for (int i = b.tlo[axis]; i < b.thi[axis]; ++i) {
      acc += slice[static_cast<size_t>(i)];
      cut = i;
      if (2 * acc >= b.total) break;
    }
    Box upper = b;
    upper.lo[axis] = cut + 1;
    b.hi[axis] = cut;
    return upper;
  }

  std::vector<int16_t> fBoxOf;
};

// ---------------------------------------------------------------------------------------
// NeuQuant.

class TNeuQuant final : public TQVQuantizerMethod {
 public:
  // Neurons start on the grey diagonal in units of 1/16, each with an equal share of kIntBias as
  // its frequency. With 256 neurons, neuron 128 starts at 2048, which is grey 128.
  TNeuQuant(TQVBitmap& src, std::span<TRGB> colorMap, int32_t nCol, int32_t sampleFactor)
      : fNetSize(nCol), fNetwork(static_cast<size_t>(nCol)), fBias(static_cast<size_t>(nCol)),
        fFreq(static_cast<size_t>(nCol)) {
    for (int32_t i = 0; i < fNetSize; ++i) {
      const int32_t v = (i << (kNetBiasShift + 8)) / fNetSize;
      fNetwork[static_cast<size_t>(i)] = {v, v, v, 0};
      fFreq[static_cast<size_t>(i)] = kIntBias / fNetSize;
      fBias[static_cast<size_t>(i)] = 0;
    }
    Learn(src, sampleFactor);
    Unbias();
    for (int32_t i = 0; i < fNetSize; ++i) {
      const auto& n = fNetwork[static_cast<size_t>(i)];
      // n[3] is the neuron's index before BuildIndex reorders the network, so the map slot and the
      // value Index returns always agree.
      colorMap[static_cast<size_t>(n[3])] =
          TRGB{static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]), static_cast<uint8_t>(n[2])};
    }
    BuildIndex();
  }

  int32_t Index(TRGB c) const override {
    const int32_t b = c.b, g = c.g, r = c.r;
    // 1000 exceeds any possible distance (3 x 255 = 765), so the first neuron examined always
    // becomes the best.
    int32_t bestd = 1000, best = 0;
    int32_t i = fNetIndex[static_cast<size_t>(g)], j = i - 1;
    // Searches outward from the first neuron of this green, up and down, while the green
    // distance alone can still beat the best.
    const auto consider = [&](const std::array<int32_t, 4>& p, int32_t greenDistance) {
      // Blue is added first, and red is added only if the sum still beats bestd.
      int32_t dist = greenDistance + std::abs(p[0] - b);
      if (dist < bestd) {
        dist += std::abs(p[2] - r);
        if (dist < bestd) {
          bestd = dist;
          best = p[3];
        }
      }
    };
    // The network is sorted by green, so once a neuron's green distance alone reaches bestd,
    // nothing further in that direction can win.
    while (i < fNetSize || j >= 0) {
      if (i < fNetSize) {
        const auto& p = fNetwork[static_cast<size_t>(i)];
        const int32_t dist = p[1] - g;
        if (dist >= bestd) {
          i = fNetSize;
        } else {
          ++i;
          consider(p, std::abs(dist));
        }
      }
      if (j >= 0) {
        const auto& p = fNetwork[static_cast<size_t>(j)];
        const int32_t dist = g - p[1];
        if (dist >= bestd) {
          j = -1;
        } else {
          --j;
          consider(p, std::abs(dist));
        }
      }
    }
    return best;
  }

 private:
  static constexpr int32_t kCycles = 100;
  static constexpr int32_t kNetBiasShift = 4;
  static constexpr int32_t kIntBiasShift = 16;
  static constexpr int32_t kIntBias = 1 << kIntBiasShift;
  static constexpr int32_t kGammaShift = 10;
  static constexpr int32_t kBetaShift = 10;
  // kBeta is 64 and kBetaGamma is 65536; frequencies and biases are kept in units of 1/65536.
  static constexpr int32_t kBeta = kIntBias >> kBetaShift;
  static constexpr int32_t kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
  static constexpr int32_t kRadiusBiasShift = 6;
  static constexpr int32_t kRadiusBias = 1 << kRadiusBiasShift;
  static constexpr int32_t kRadiusDec = 30;
  static constexpr int32_t kAlphaBiasShift = 10;
  static constexpr int32_t kInitAlpha = 1 << kAlphaBiasShift;
  static constexpr int32_t kRadBiasShift = 8;
  static constexpr int32_t kRadBias = 1 << kRadBiasShift;
  static constexpr int32_t kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
  static constexpr int32_t kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;
  // Pictures under 503 pixels (1509 bytes) are sampled pixel by pixel.
  static constexpr int64_t kMinPictureBytes = 3 * kPrime4;

  // Finds the neuron nearest to the sample and the neuron nearest once its bias is taken off. It
  // ages every neuron's frequency by 1/1024 into its bias, then rewards the plain winner. The
  // biased winner is returned, which lets neurons that seldom win still take samples.
  int32_t Contest(int32_t b, int32_t g, int32_t r) {
    int64_t bestd = INT64_MAX, bestbiasd = INT64_MAX;
    int32_t bestpos = 0, bestbiaspos = 0;
    for (int32_t i = 0; i < fNetSize; ++i) {
      const auto& n = fNetwork[static_cast<size_t>(i)];
      const int64_t dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      const int64_t biasdist = dist - (fBias[static_cast<size_t>(i)] >> (kIntBiasShift - kNetBiasShift));
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
      const int32_t betafreq = fFreq[static_cast<size_t>(i)] >> kBetaShift;
      fFreq[static_cast<size_t>(i)] -= betafreq;
      fBias[static_cast<size_t>(i)] += betafreq << kGammaShift;
    }
    fFreq[static_cast<size_t>(bestpos)] += kBeta;
    fBias[static_cast<size_t>(bestpos)] -= kBetaGamma;
    return bestbiaspos;
  }

  // Moves the neuron toward the sample by alpha/1024, so at alpha 1024 it lands exactly on the
  // sample.
  void AlterSingle(int32_t alpha, int32_t i, int32_t b, int32_t g, int32_t r) {
    auto& n = fNetwork[static_cast<size_t>(i)];
    n[0] -= (alpha * (n[0] - b)) / kInitAlpha;
    n[1] -= (alpha * (n[1] - g)) / kInitAlpha;
    n[2] -= (alpha * (n[2] - r)) / kInitAlpha;
  }

  // Pulls the neurons on both sides of i, nearest first, with weights fRadPower[1], fRadPower[2]
  // and so on, out of 2^18. lo and hi are exclusive bounds clamped to the network.
  void AlterNeighbours(int32_t rad, int32_t i, int32_t b, int32_t g, int32_t r) {
    const int32_t lo = std::max(i - rad, -1), hi = std::min(i + rad, fNetSize);
    int32_t j = i + 1, k = i - 1, q = 0;
    while (j < hi || k > lo) {
      const int64_t a = fRadPower[static_cast<size_t>(++q)];
      const auto pull = [&](int32_t n) {
        auto& p = fNetwork[static_cast<size_t>(n)];
        p[0] -= static_cast<int32_t>((a * (p[0] - b)) / kAlphaRadBias);
        p[1] -= static_cast<int32_t>((a * (p[1] - g)) / kAlphaRadBias);
        p[2] -= static_cast<int32_t>((a * (p[2] - r)) / kAlphaRadBias);
      };
      if (j < hi) pull(j++);
      if (k > lo) pull(k--);
    }
  }

  // Weights fall off quadratically with distance. With rad 32 and alpha 1024, distance 16 gives
  // 1024 x 192 = 196608, three quarters of kAlphaRadBias.
  void SetRadPower(int32_t rad, int32_t alpha) {
    for (int32_t i = 0; i < rad; ++i)
      fRadPower[static_cast<size_t>(i)] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  // Visits samplepixels pixels, stepping by the first of kPrime1 to kPrime3 that does not divide
  // the pixel count, so the walk reaches every pixel before it repeats. Alpha and the radius
  // shrink every delta samples.
  void Learn(TQVBitmap& src, int32_t sampleFactor) {
    const int64_t pixels = static_cast<int64_t>(src.Width()) * src.Height();
    if (pixels <= 0) return;
    int64_t step;
    if (3 * pixels < kMinPictureBytes) {
      sampleFactor = 1;
      step = 1;
    } else if (pixels % kPrime1 != 0) {
      step = kPrime1;
    } else if (pixels % kPrime2 != 0) {
      step = kPrime2;
    } else if (pixels % kPrime3 != 0) {
      step = kPrime3;
    } else {
      step = kPrime4;
    }
    // Larger sampling factors decay alpha more slowly; for example, factor 10 gives alphadec 33.
    const int32_t alphadec = 30 + ((sampleFactor - 1) / 3);
    const int64_t samplepixels = pixels / sampleFactor;
    // The published loop takes i mod (samples / 100): at least 1, or fewer than 100
    // samples would divide by zero.
    const int64_t delta = std::max<int64_t>(1, samplepixels / kCycles);
    int32_t alpha = kInitAlpha;
    // The radius starts at an eighth of the network in units of 1/64, so 256 neurons give 2048, a
    // rad of 32. A rad of 1 or less turns neighbour updates off.
    int32_t radius = (fNetSize >> 3) * kRadiusBias;
    int32_t rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    // Sized for the starting rad, which only shrinks from here.
    fRadPower.assign(static_cast<size_t>((fNetSize >> 3) + 1), 0);
    SetRadPower(rad, alpha);
    int64_t pos = 0;
    for (int64_t i = 0; i < samplepixels;) {
      const TRGB c = PixelAt(src, pos);
      const int32_t b = c.b << kNetBiasShift, g = c.g << kNetBiasShift, r = c.r << kNetBiasShift;
      const int32_t j = Contest(b, g, r);
      AlterSingle(alpha, j, b, g, r);
      if (rad) AlterNeighbours(rad, j, b, g, r);
      pos += step;
      if (pos >= pixels) pos -= pixels;
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
  }

  // Brings each channel back from units of 1/16 to 0..255 and records each neuron's position
  // before sorting.
  void Unbias() {
    for (int32_t i = 0; i < fNetSize; ++i) {
      auto& n = fNetwork[static_cast<size_t>(i)];
      for (int c = 0; c < 3; ++c) n[static_cast<size_t>(c)] = std::clamp(n[static_cast<size_t>(c)] >> kNetBiasShift, 0, 255);
      n[3] = i;
    }
  }

  // Sorts the network by green and indexes the first neuron of each green value.
  void BuildIndex() {
    // A selection sort by green. Each time the green value changes, the finished run's green
    // points at the middle of that run, and the skipped greens point at the start of the new run.
    int32_t previouscol = 0, startpos = 0;
    for (int32_t i = 0; i < fNetSize; ++i) {
      int32_t smallpos = i, smallval = fNetwork[static_cast<size_t>(i)][1];
      for (int32_t j = i + 1; j < fNetSize; ++j) {
        if (fNetwork[static_cast<size_t>(j)][1] < smallval) {
          smallpos = j;
          smallval = fNetwork[static_cast<size_t>(j)][1];
        }
      }
      if (i != smallpos) std::swap(fNetwork[static_cast<size_t>(i)], fNetwork[static_cast<size_t>(smallpos)]);
      if (smallval != previouscol) {
        fNetIndex[static_cast<size_t>(previouscol)] = (startpos + i) >> 1;
        for (int32_t j = previouscol + 1; j < smallval; ++j) fNetIndex[static_cast<size_t>(j)] = i;
        previouscol = smallval;
        startpos = i;
      }
    }
    const int32_t maxnetpos = fNetSize - 1;
    // The last run's green points at its middle, and every green above it points at the end of the
    // network.
    fNetIndex[static_cast<size_t>(previouscol)] = (startpos + maxnetpos) >> 1;
    for (int32_t j = previouscol + 1; j < 256; ++j) fNetIndex[static_cast<size_t>(j)] = maxnetpos;
  }

  int32_t fNetSize;
  std::vector<std::array<int32_t, 4>> fNetwork;  // b, g, r, original index
  // Per-neuron bias and frequency updated by Contest, and the neighbour weights written by
  // SetRadPower.
  std::vector<int32_t> fBias, fFreq, fRadPower;
  // For each green value, the position where Index starts its search in the sorted network.
  std::array<int32_t, 256> fNetIndex{};
};

}  // namespace

// The exact colour list in order of first appearance, with a hash index for lookups.
struct TQVQuantizer::TExactList {
  std::vector<TRGB> colours;
  static constexpr uint32_t kSlots = 1024;  // > 2 x 256, so probing stays short
  uint32_t key[kSlots];                     // colour + 1; 0 = empty
  int16_t index[kSlots];

  TExactList() { std::memset(key, 0, sizeof key); }
  // A multiplicative hash that keeps the top 10 bits of the 32-bit product, giving a slot in
  // 0..1023.
  static uint32_t Slot(uint32_t k) { return (k * 2654435761u) >> 22; }
  // The colour's index, or -1.
  int32_t Find(uint32_t k) const {
    // Linear probing wraps with the power-of-two mask. TryExactList adds at most fNCol (at most
    // 256) colours, so an empty slot always ends the search.
    for (uint32_t s = Slot(k);; s = (s + 1) & (kSlots - 1)) {
      if (key[s] == 0) return -1;
      if (key[s] == k + 1) return index[s];
    }
  }
  void Add(uint32_t k, TRGB c) {
    uint32_t s = Slot(k);
    while (key[s] != 0) s = (s + 1) & (kSlots - 1);
    key[s] = k + 1;
    index[s] = static_cast<int16_t>(colours.size());
    colours.push_back(c);
  }
};

// Quality -1 picks a factor from the pixel count: 1 under 2000 pixels, otherwise (pixels - 2000) x
// 13 / 148000 + 2 rounded and kept within 1..30, so 150000 pixels give 15. Any other quality maps
// 100 to 1 and 0 to 30, and 50 gives trunc(14.5) + 1 = 15.
int32_t TQVQuantizer::NeuQuantSamplingFactor(int64_t pixels, int32_t quality) {
  if (quality == -1) {
    if (pixels < 2000) return 1;
    const long double f = std::nearbyint((pixels - 2000) * 13.0L / 148000.0L + 2.0L);
    return static_cast<int32_t>(std::clamp(f, 1.0L, 30.0L));
  }
  // Outside 0..100 the formula would give a factor of zero or below.
  const int32_t q = std::clamp(quality, 0, 100);
  return static_cast<int32_t>(std::trunc((100 - q) / 100.0L * 29.0L)) + 1;
}

TQVQuantizer::TQVQuantizer(TQVBitmap& srcBitmap, std::span<TRGB> colorMap, int32_t nCol)
    : fSrcBmp(&srcBitmap), fGrayScale(srcBitmap.IsGrayScale()) {
  // Unused map slots stay black.
  std::fill(colorMap.begin(), colorMap.end(), TRGB{0, 0, 0});
  // NCol comes from files (a BMP's colours-used field): keep it inside the map.
  fNCol = std::clamp<int32_t>(nCol, 1, static_cast<int32_t>(std::min<size_t>(256, colorMap.size())));
  if (colorMap.empty()) return;
  const TQVPixelFormat format = srcBitmap.PixelFormat();
  // A paletted source keeps its palette both for filling the map and for the exact search in
  // GetRGBIndex.
  if (format == qv8p) {
    fPaletteSource = true;
    fSourcePalette.assign(srcBitmap.GetPaletteBuffer(), srcBitmap.GetPaletteBuffer() + srcBitmap.GetPaletteLen());
  }
  if (fGrayScale || format != qv24RGB) {
    if (format == qv8p) {
      for (int32_t i = 0; i < fNCol; ++i)
        colorMap[static_cast<size_t>(i)] = i < static_cast<int32_t>(fSourcePalette.size()) ? fSourcePalette[static_cast<size_t>(i)]
                                                                                        : TRGB{0, 0, 0};
    } else if (fGrayScale) {
      for (int32_t i = 0; i < fNCol; ++i) {
        // Builds evenly spaced greys; for example, 4 colours give 0, 64, 128 and 192.
        const uint8_t g = static_cast<uint8_t>(std::min<long double>(std::trunc(256.0L / fNCol * i), 255.0L));
        colorMap[static_cast<size_t>(i)] = TRGB{g, g, g};
      }
    } else {
      assert(!"the colour quantizer reads qv24RGB colour sources only");
    }
    return;
  }
  // When the picture has no more than fNCol distinct colours, they are used as they are and no
  // method is built.
  if (TryExactList(srcBitmap, colorMap)) return;
  const int32_t algorithm = QVGlobalSettings().ColorReductionAlgorithm;
  // Setting -1 chooses median cut below 128 colours and NeuQuant otherwise; 1 forces median cut,
  // and any other value forces NeuQuant.
  if (algorithm == -1) fMethod = fNCol < 128 ? 1 : 0;
  else fMethod = algorithm == 1 ? 1 : 0;
  if (fMethod == 1) {
    fQT = std::make_unique<TMedianCut>(srcBitmap, colorMap, fNCol);
  } else {
    const int64_t pixels = static_cast<int64_t>(srcBitmap.Width()) * srcBitmap.Height();
    const int32_t factor = NeuQuantSamplingFactor(pixels, QVGlobalSettings().ColorReductionQuality);
    fQT = std::make_unique<TNeuQuant>(srcBitmap, colorMap, fNCol, factor);
  }
}

TQVQuantizer::~TQVQuantizer() = default;

bool TQVQuantizer::TryExactList(TQVBitmap& src, std::span<TRGB> colorMap) {
  auto list = std::make_unique<TExactList>();
  // Runs of consecutive pixels with the same colour skip the hash lookup.
  uint32_t last = UINT32_MAX;
  for (int32_t y = 0; y < src.Height(); ++y) {
    const uint8_t* row = src.ScanLine(y);
    if (!row) continue;
    for (int32_t x = 0; x < src.Width(); ++x, row += 3) {
      TRGB c;
      std::memcpy(&c, row, 3);
      const uint32_t k = Key(c);
      if (k == last || list->Find(k) >= 0) {
        last = k;
        continue;
      }
      // A new colour past fNCol means the list cannot hold the picture, so the partial list is
      // dropped.
      if (static_cast<int32_t>(list->colours.size()) == fNCol) return false;
      list->Add(k, c);
      last = k;
    }
  }
  // Colours go into the map in order of first appearance, matching the indices that Find returns.
  std::copy(list->colours.begin(), list->colours.end(), colorMap.begin());
  fSQ = std::move(list);
  return true;
}

// Tries the lookups in a fixed order. The exact list comes first and answers -1 for a colour it
// never saw. Then come the grey ramp, the quantizer method and an exact search of the source
// palette, and 0 is returned when none applies.
int32_t TQVQuantizer::GetRGBIndex(TRGB c) const {
  if (fSQ) return fSQ->Find(Key(c));
  // Grey uses the red channel only; for example, r 200 with 4 colours gives 3.
  if (fGrayScale) return c.r * fNCol / 256;
  if (fQT) return fQT->Index(c);
  if (fPaletteSource) {
    for (size_t i = 0; i < fSourcePalette.size(); ++i)
      if (fSourcePalette[i] == c) return static_cast<int32_t>(i);
  }
  return 0;
}

}  // namespace quarvel
