// The metadata blocks of a TIFF page: the descriptive tags of the main IFD, the EXIF, GPS and
// Interop directories, the user comment and maker note, and the opaque blocks (IPTC, XMP,
// ICC, Photoshop resources, the engine's own annotations), read into the parameters by the
// page decoder and written back by the page encoder. Not part of the codec's interface.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

class TQVStream;
class TQVTIFFIFDReader;
class TQVTIFFIFDWriter;
class TIOParams;
class TQVTagsHandler;
class TQVIPTCInfoList;

// Largest metadata block read from a file; a larger one is skipped.
constexpr int64_t QVTIFFMaxMetaBlock = int64_t{64} << 20;

// The bytes of a block tag: count x type size (64-bit, capped, inside the stream), as stored.
// False, with `bytes` empty, when the tag is absent or its bytes do not qualify.
bool QVTIFFReadBlock(TQVTIFFIFDReader& ifd, uint16_t tag, std::vector<uint8_t>& bytes);

// The EXIF fields: the descriptive tags of `main`, then the EXIF, GPS and Interop
// directories (each may be empty), the user comment and the maker note.
void QVTIFFReadEXIF(TQVTIFFIFDReader& main, TQVTIFFIFDReader& exif, TQVTIFFIFDReader& gps,
                    TQVTIFFIFDReader& interop, TIOParams& params);
// The opaque blocks of the main IFD.
void QVTIFFReadBlocks(TQVTIFFIFDReader& main, TIOParams& params);

void ReadEXIFUserComment(TQVTIFFIFDReader& ifd, TIOParams& params);
bool ReadEXIFMakerNote(TQVTIFFIFDReader& ifd, uint16_t tag, TQVTagsHandler& handler);

// GPSVersionID bytes <-> "2.2.0.0". At most four parts are taken; a part that is not a
// decimal 0..255 is 0.
std::string convVersionIDtoStr(const uint8_t id[4]);
void convVersionStrtoID(std::string_view text, uint8_t id[4]);

// Writers: tags into `ifd`, their out-of-line data into `stream`.
// The main-IFD descriptive tags, the EXIF directory (with user comment, maker note and
// Interop directory) and the GPS directory, with their pointers.
void WriteExifBlock(TQVStream& stream, TQVTIFFIFDWriter& ifd, const TIOParams& params, std::atomic<bool>& aborting);
void WriteIPTC(TQVStream& stream, TQVTIFFIFDWriter& ifd, const TIOParams& params, std::atomic<bool>& aborting);
void WriteXMP(TQVStream& stream, TQVTIFFIFDWriter& ifd, const TIOParams& params, std::atomic<bool>& aborting);
void WriteQuarvelAnnot(TQVStream& stream, TQVTIFFIFDWriter& ifd, const TIOParams& params, std::atomic<bool>& aborting);
void WriteICC(TQVStream& stream, TQVTIFFIFDWriter& ifd, const TIOParams& params, std::atomic<bool>& aborting);

}  // namespace quarvel
