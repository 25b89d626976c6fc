// The imaging annotation block of TIFF tag 32932: its records parsed into the mark objects of
// a parameter record (TQVImagingAnnot) and written again from them. The block is
// little-endian whatever the TIFF's byte order. Marks are re-created when written: default
// blocks, file names, hyperlinks, group names and unknown blocks are dropped, group "0" and
// the mark's index are written afresh, text heights are rescaled when read.
//
// Everything read is hostile: every record, name, size, count and text is checked against
// the block's length, a record that runs past it ends the parsing (the marks read so far are
// kept), and an embedded image goes through the BMP reader over the block's bytes alone, so
// its size checks and pixel limit apply.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace quarvel {

class TIOParams;
class TQVFailure;
class TQVImagingAnnot;
class TQVStream;
class TQVTIFFIFDReader;
class TQVTIFFIFDWriter;

// Appends the marks of the `length`-byte block to `annot` (the objects already there stay)
// and clears its user-changed flag; a length of 0 does nothing. What was passed over (a
// block cut short, an image that cannot be read) goes to `warnings` when given. Never raises.
void LoadFromStandardBuffer(TQVImagingAnnot& annot, const uint8_t* buffer, int64_t length,
                            TQVFailure* warnings = nullptr);

// The block for every mark of `annot`, in list order; empty when there are no marks. A mark
// whose image or text is missing is written without the block that would carry it.
std::vector<uint8_t> SaveToStandardBuffer(const TQVImagingAnnot& annot);

// The page decoder's step: tag 32932 of the page's directory into the record's marks.
void LoadWang(TQVTIFFIFDReader& ifd, TIOParams& params, TQVFailure* warnings);

// The page encoder's step: the record's marks as tag 32932 (BYTE), at a word-aligned
// position; nothing when the record holds no marks.
void WriteWang(TQVStream& stream, TQVTIFFIFDWriter& ifd, std::atomic<bool>& aborting, const TIOParams& params);

}  // namespace quarvel
