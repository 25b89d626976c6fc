// Bounded reading of a TIFF header and of the IFD chain: enough to recognise TIFF, DNG and
// HD Photo content and to count pages. Safe on hostile input: visited offsets end cycles,
// the chain is capped, and no entry array is larger than the bytes that can hold it.
#pragma once
#include <cstdint>
#include <vector>

namespace quarvel {

class TQVStream;

// Longest IFD chain walked; a longer chain counts this many pages.
constexpr int32_t QVTIFFMaxIFDs = 65536;
// BigTIFF entry counts above this are corrupt (a classic count cannot exceed it).
constexpr uint64_t QVTIFFMaxIFDEntries = 65535;

// One IFD entry: tag, type and count in host order; the value field as stored, so values
// held in place keep the file's byte order and are swapped when read (GetItem).
struct TQVTIFFScanEntry {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  uint64_t DataNum = 0;
  uint8_t DataPos[8] = {};
};

class TQVTIFFDirScan {
 public:
  explicit TQVTIFFDirScan(TQVStream& stream) : fStream(&stream) {}

  // Reads the classic or BigTIFF header at the current position; true when the byte order
  // is valid and the first IFD lies inside the stream.
  bool ReadHeader();
  // Walks the chain from `ifdPosition`, keeps the entries of IFD number `pageIndex` and
  // counts the IFDs of the chain in `count`. With `stopAfterPage` the walk ends once that
  // IFD is read (the count is then incomplete). False when no entries were kept.
  bool ReadIFD(int32_t pageIndex, uint64_t ifdPosition, int32_t& count, bool stopAfterPage = false);

  int32_t FindTAG(uint16_t tag) const;
  // Value `valueIndex` of entry `index`, zero-extended; 0 past the count or on a short read.
  uint64_t GetItem(int32_t index, uint64_t valueIndex);
  uint64_t ReadInteger(uint16_t tag, uint64_t defaultValue);

  bool LittleEndian = true;
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4;
  uint64_t IFDPosition = 0;
  int64_t StreamBase = 0;  // added to every offset before seeking
  std::vector<TQVTIFFScanEntry> Entries;

 private:
  bool ReadAt(int64_t position, void* buffer, int64_t count);
  uint64_t Word(const uint8_t* p, int32_t bytes) const;
  TQVStream* fStream;
};

// Size of one value of a field type; 0 for types outside 1..18.
int32_t QVTIFFTypeSize(uint16_t dataType);

// Content tests; each leaves the stream position where it found it.
bool IsTIFFStream(TQVStream& stream);
bool IsDNGStream(TQVStream& stream);
bool IsHDPStream(TQVStream& stream);

// Pages of the TIFF at the current position (the IFDs of its main chain, offsets relative
// to that position); 0 when the header is invalid. The position is restored.
int32_t QVTIFFCountPages(TQVStream& stream);

}  // namespace quarvel
