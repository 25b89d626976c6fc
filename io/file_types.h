// File type identifiers: the numeric id every format carries in the registry, in the
// parameter record (`FileType`) and in the controllers' dispatch.
#pragma once
#include <cstdint>

namespace quarvel {

using TQVFileType = int32_t;

constexpr TQVFileType ioUnknown = 0;
constexpr TQVFileType ioTIFF = 1;
constexpr TQVFileType ioGIF = 2;
constexpr TQVFileType ioJPEG = 3;
constexpr TQVFileType ioPCX = 4;
constexpr TQVFileType ioBMP = 5;
constexpr TQVFileType ioICO = 6;
constexpr TQVFileType ioCUR = 7;
constexpr TQVFileType ioPNG = 8;
constexpr TQVFileType ioWMF = 9;
constexpr TQVFileType ioEMF = 10;
constexpr TQVFileType ioTGA = 11;
constexpr TQVFileType ioPXM = 12;
constexpr TQVFileType ioJP2 = 13;
constexpr TQVFileType ioJ2K = 14;
constexpr TQVFileType ioAVI = 15;
constexpr TQVFileType ioWBMP = 16;
constexpr TQVFileType ioPS = 17;
constexpr TQVFileType ioPDF = 18;
constexpr TQVFileType ioDCX = 19;
constexpr TQVFileType ioRAW = 20;
constexpr TQVFileType ioBMPRAW = 21;
constexpr TQVFileType ioWMV = 22;
constexpr TQVFileType ioMPEG = 23;
constexpr TQVFileType ioPSD = 24;
constexpr TQVFileType ioQVV = 25;
constexpr TQVFileType ioLYR = 26;
constexpr TQVFileType ioALL = 27;
constexpr TQVFileType ioDICOM = 28;
constexpr TQVFileType ioHDP = 29;
constexpr TQVFileType ioRAS = 30;

// First ids of formats from external plug-in libraries, of the optional extra plug-in,
// and of formats an application registers itself.
constexpr TQVFileType ioOtherDLLPlugIns = 4097;
constexpr TQVFileType ioMiscDLLPlugIns = 8192;
constexpr TQVFileType ioUSER = 10000;

}  // namespace quarvel
