// The process-wide settings object. Units that own a setting document it where it is used;
// this object only holds the values and their defaults.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/export.h"

namespace quarvel {

class TQVStream;
class TIOParams;
struct TTIFLZWDec;
struct TLZWCompRecord;
enum TQVColorSpace : int32_t;

// Row converter between colour spaces (see the conversions unit).
using TQVConvertColorFunction = void (*)(const void* input, TQVColorSpace inputColorSpace, void* output,
                                         TQVColorSpace outputColorSpace, int32_t imageWidth, TIOParams* params);
// TIFF LZW: the decoder returns the next row of a strip (nullptr on a corrupt stream or when
// freeing); the input size bounds every read of the compressed bytes.
using TIFFLZWDecompFunc = uint8_t* (*)(const uint8_t* input, int64_t inputSize, int32_t rowLength,
                                       TTIFLZWDec*& state, int32_t fillOrder);
using TIFFLZWCompFunc = void (*)(const uint8_t* row, int32_t count, TQVStream* stream, TLZWCompRecord*& state);
// GIF LZW over a whole frame of one byte per pixel; the decoder answers false on corrupt data.
using GIFLZWDecompFunc = bool (*)(TQVStream* stream, int32_t height, int32_t width, bool interlaced,
                                  uint8_t* pixels);
using GIFLZWCompFunc = void (*)(TQVStream* stream, int32_t height, int32_t width, bool interlaced,
                                const uint8_t* pixels, int32_t bitsPerPixel);

class QUARVEL_EXPORT TQVQuarvelGlobalSettings {
 public:
  // Image bitmap storage.
  int64_t DefMinFileSize = -1;
  bool AutoLocateOnDisk = true;
  bool AutoFragmentBitmap = true;
  std::string DefTempPath;

  // Colour.
  int32_t RedToGrayCoef = 21;
  int32_t GreenToGrayCoef = 71;
  int32_t BlueToGrayCoef = 8;
  bool UseCMYKProfile = true;
  bool EnableCMS = false;
  TQVConvertColorFunction ConvertColorFunction = nullptr;  // set by QVInitEngine
  int32_t ColorReductionAlgorithm = -1;
  int32_t ColorReductionQuality = -1;

  // I/O.
  int32_t DefaultDPIX = 300;
  int32_t DefaultDPIY = 300;
  // The screen's resolution, written into the placement data of embedded-image annotations.
  int32_t SystemDPIX = 96;
  int32_t SystemDPIY = 96;
  bool UseRelativeStreams = false;
  bool UseDefaultFileExists = false;
  int32_t EXIFInteroperabilityIndexUsage = 0;
  TIFFLZWDecompFunc DefTIFF_LZWDECOMPFUNC = nullptr;
  TIFFLZWCompFunc DefTIFF_LZWCOMPFUNC = nullptr;
  GIFLZWDecompFunc DefGIF_LZWDECOMPFUNC = nullptr;
  GIFLZWCompFunc DefGIF_LZWCOMPFUNC = nullptr;
  int32_t ObjectsTIFFTag = 40101;
  // Largest image (width x height) a decoder allocates: every decoder refuses files that
  // claim more before allocating anything. Tests and fuzzers lower it.
  int64_t MaxImagePixels = int64_t{1} << 30;
};

// Created on first use and never destroyed, so no unit depends on static-initialisation
// or destruction order.
QUARVEL_EXPORT TQVQuarvelGlobalSettings& QVGlobalSettings();

// Engine start-up: sets the hooks and the registry in their required order. Idempotent;
// every entry point that needs the registry calls it.
QUARVEL_EXPORT void QVInitEngine();

}  // namespace quarvel
