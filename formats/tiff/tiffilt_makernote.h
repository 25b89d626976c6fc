// The camera maker note of the EXIF directory: recognising its layout by the signature it
// starts with, parsing it for reading, and moving its offsets when it is written elsewhere.
// The note's bytes are hostile like the rest of the file. Not part of the codec's interface.
#pragma once
#include <cstdint>

namespace quarvel {

class TQVStream;
class TQVTagsHandler;
struct TQVMakerNoteLayout;

// Largest note read or moved.
constexpr int64_t QVMaxMakerNote = int64_t{64} << 20;

// Finds where the note's directory lies: the signature, the inner header or offset, the byte
// order and an entry count of 1..256 whose entries lie in the note. A note whose count is
// implausible in the EXIF directory's order is tried in the other one (notes keep their own
// order when a block is rewritten little-endian). False when none fits.
bool QVMakerNoteLayoutOf(const uint8_t* data, int64_t size, bool exifLittleEndian, TQVMakerNoteLayout& layout);

// Parses the note found at `position` (counted from the TIFF header) into `handler`: the raw
// bytes, the layout, and the entries in host order with their out-of-line values copied
// after them (entries whose values do not lie in the note are zeroed). A note that cannot
// be parsed leaves the handler empty and answers false.
bool QVParseMakerNote(const uint8_t* data, int64_t size, int64_t position, bool exifLittleEndian,
                      TQVTagsHandler& handler);

// Adds `delta` to every out-of-line offset of a note whose offsets count from the TIFF header
// (bases 0 and 2), in the note's own byte order; notes of base 1 move as they are.
void QVShiftMakerNote(uint8_t* data, int64_t size, const TQVMakerNoteLayout& layout, int64_t delta);

// The same for a note of `length` bytes written at `position` of `stream`.
void QVRelocateMakerNote(TQVStream& stream, int64_t position, uint64_t length, bool exifLittleEndian, uint32_t offset);

}  // namespace quarvel
