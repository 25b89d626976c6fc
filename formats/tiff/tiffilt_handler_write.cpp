// The page editor's writer, the file forms of its operations and the pages made from images.
// Each directory is laid out once without writing (so its entries know where their data
// goes) and then written in one forward pass: any stream will do, and the output goes out in
// large writes. Strips left in their source file are copied from it in runs: into a file by
// the kernel, without passing through memory.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_handler.h"
#include "formats/tiff/tiffilt_handler_internal.h"
#include "formats/tiff/tiffilt_internal.h"
#include "formats/tiff/tiffilt_ojpeg.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/file_copy.h"
#include "platform/progress.h"
#include "platform/safe_replace.h"

namespace quarvel {

class TQVTIFFHandler::TWriter {
 public:
  TWriter(const TQVTIFFHandler& handler, TQVStream& stream) : h(handler), s(stream) {
    if (const auto* file = dynamic_cast<const TQVHandleStream*>(&stream)) fOutputHandle = file->Handle();
  }

  // The header and `pages` chained in order, at the stream's position.
  bool WriteFile(const std::vector<int32_t>& pages) {
    fPos = static_cast<uint64_t>(std::max<int64_t>(s.Position(), 0));
    const uint64_t first = (fPos + 8 + 1) & ~uint64_t{1};
    uint8_t header[8] = {static_cast<uint8_t>(h.fBigEndian ? 'M' : 'I'), static_cast<uint8_t>(h.fBigEndian ? 'M' : 'I')};
    const uint16_t version = h.xword(h.fVersion);
    std::memcpy(header + 2, &version, 2);
    if (first > UINT32_MAX) return h.FailF("TIFF: a TIFF cannot start at byte %llu (past 4 GiB)", ULL(fPos));
    QVTIFFPutRawField(header + 4, h.xdword(static_cast<uint32_t>(first)));
    for (int32_t page : pages)
      if (!AdmitSources(h.fPages[static_cast<size_t>(page)])) return false;
    if (!Put(header, 8)) return false;
    for (size_t i = 0; i < pages.size(); ++i) {
      fWhere = "page " + std::to_string(pages[i]);
      uint64_t at = 0;
      if (!EmitIFD(h.fPages[static_cast<size_t>(pages[i])], i + 1 < pages.size(), at)) return false;
    }
    return Finish();
  }

  // One directory alone at the stream's position (a tag's sub-directory saved to a file).
  bool WriteList(const TTagList& list) {
    fPos = static_cast<uint64_t>(std::max<int64_t>(s.Position(), 0));
    uint64_t at = 0;
    return AdmitSources(list) && EmitIFD(list, false, at) && Finish();
  }

  // The data of `blocks` one after the other (a tag's strips saved to a file; no offset limit).
  bool WriteBlocks(const std::vector<int32_t>& blocks) {
    fPos = static_cast<uint64_t>(std::max<int64_t>(s.Position(), 0));
    fLimit = UINT64_MAX / 2;
    for (int32_t b : blocks)
      if (const TBlock* block = BlockAt(b); block && block->Source && !Admit(*block->Source)) return false;
    for (int32_t b : blocks)
      if (const TBlock* block = BlockAt(b); block && !PutBlock(*block, block->Size())) return false;
    return Finish();
  }

 private:
  // A run of a source file waiting to be copied.
  struct TRange {
    const TQVTIFFSourceFile* source = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  static unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

  // Output: small pieces are gathered, large ones go straight out, and ranges of source files
  // wait in fRange until the next piece shows whether it continues them. In a layout pass
  // (fDry) only the position moves.
  bool Fits(uint64_t n) {
    if (n <= fLimit && fPos + n <= fLimit) return true;
    return h.FailF("TIFF: %s: %llu bytes at byte %llu would pass the 4 GiB offset limit of a TIFF", fWhere.c_str(), ULL(n),
                   ULL(fPos));
  }
  bool Put(const void* data, uint64_t n) {
    if (!Fits(n)) return false;
    if (!fDry && n > 0) {
      if (!FlushRange()) return false;
      if (n >= kGather) {
        if (!Flush() || !Send(data, static_cast<int64_t>(n))) return false;
      } else {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        fPending.insert(fPending.end(), p, p + n);
        if (fPending.size() >= kGather && !Flush()) return false;
      }
    }
    fPos += n;
    return true;
  }
  bool Align() {
    static const uint8_t zero = 0;
    return (fPos & 1) == 0 || Put(&zero, 1);
  }
  // The first `n` bytes of a block's data: its bytes, or its range of the source file.
  bool PutBlock(const TBlock& block, uint64_t n) {
    if (!block.Source) return Put(block.Bytes.data(), n);
    if (!Fits(n)) return false;
    if (!fDry && n > 0) {
      if (!Flush()) return false;
      const bool continues = fRange.source == block.Source.get() && fRange.offset + fRange.length == block.Offset;
      if (!continues) {
        if (!FlushRange()) return false;
        fRange = {block.Source.get(), block.Offset, 0};
      }
      fRange.length += n;
    }
    fPos += n;
    return true;
  }
  bool Flush() {
    if (fPending.empty()) return true;
    const bool ok = Send(fPending.data(), static_cast<int64_t>(fPending.size()));
    fPending.clear();
    return ok;
  }
  // The waiting range into the output: copied file to file where the output is a file, else
  // read into a buffer and written.
  bool FlushRange() {
    const TRange r = fRange;
    fRange = {};
    if (!r.source || r.length == 0) return true;
    if (!Admit(*r.source)) return false;
    const int64_t at = s.Position();
    const int64_t length = static_cast<int64_t>(r.length), from = static_cast<int64_t>(r.offset);
    std::string why;
    if (fOutputHandle >= 0) {
      const int64_t copied = QVFileCopyRange(r.source->Handle(), from, fOutputHandle, at, length, why);
      s.Seek(at + copied, soBeginning);
      if (copied < length) return CopyFailed(*r.source, r, at, why);
      // What is copied starts for the disk while the rest is copied, so a sync at the end
      // (a safe save's) has little left to wait for.
      if (at + copied - fWrittenBack >= kWriteBackStep) {
        QVFileStartWriteBack(fOutputHandle, fWrittenBack, at + copied - fWrittenBack);
        fWrittenBack = at + copied;
      }
      return true;
    }
    fBuffer.resize(static_cast<size_t>(std::min<uint64_t>(r.length, kCopyBuffer)));
    for (int64_t done = 0; done < length;) {
      const int64_t piece = std::min<int64_t>(length - done, static_cast<int64_t>(fBuffer.size()));
      if (QVFileReadAt(r.source->Handle(), from + done, fBuffer.data(), piece, why) < piece)
        return CopyFailed(*r.source, r, at, why);
      if (!Send(fBuffer.data(), piece)) return false;
      done += piece;
    }
    return true;
  }
  bool CopyFailed(const TQVTIFFSourceFile& source, const TRange& r, int64_t at, const std::string& why) {
    return h.FailF("TIFF: %s: copying %llu bytes at byte %llu of \"%s\" to byte %lld of the output failed: %s",
                   fWhere.c_str(), ULL(r.length), ULL(r.offset), source.Name().c_str(), static_cast<long long>(at),
                   why.c_str());
  }
  // Every source file the data of `list` lies in, admitted before the first byte is written.
  bool AdmitSources(const TTagList& list) {
    for (const TTag& t : list) {
      if (t.Kind == TDataKind::Inline) continue;
      const std::vector<int32_t> children =
          t.Kind == TDataKind::Block ? std::vector<int32_t>{static_cast<int32_t>(h.xdword(QVTIFFRawField(t.DataPos)))}
                                     : h.ChildBlocks(t);
      const TQVTIFFSourceFile* last = nullptr;
      for (int32_t b : children) {
        const TBlock* block = BlockAt(b);
        if (!block) continue;
        if (block->List && !AdmitSources(*block->List)) return false;
        if (block->Source && block->Source.get() != last && !Admit(*block->Source)) return false;
        if (block->Source) last = block->Source.get();
      }
    }
    return true;
  }
  // A source file is read only while it is the file that was read (checked before anything is
  // written and again at the end) and is not the output itself.
  bool Admit(const TQVTIFFSourceFile& source) {
    if (std::find(fAdmitted.begin(), fAdmitted.end(), &source) != fAdmitted.end()) return true;
    std::string why;
    if (!source.Unchanged(why)) return h.FailF("TIFF: %s", why.c_str());
    if (fOutputHandle >= 0 && source.SameFileAs(fOutputHandle))
      return h.FailF("TIFF: the output is \"%s\", which the pages' strips are still read from; write it through WriteFile",
                     source.Name().c_str());
    fAdmitted.push_back(&source);
    return true;
  }
  // Everything out, and every source file still as it was read.
  bool Finish() {
    if (!Flush() || !FlushRange()) return false;
    std::string why;
    for (const TQVTIFFSourceFile* source : fAdmitted)
      if (!source->Unchanged(why)) return h.FailF("TIFF: %s", why.c_str());
    return true;
  }
  // The data of block `index` in memory: its bytes, or its range read from the source file
  // into `scratch`. Null after a failure (the reason is set); a missing block has no bytes.
  const std::vector<uint8_t>* LoadBlock(int32_t index, std::vector<uint8_t>& scratch) {
    static const std::vector<uint8_t> none;
    const TBlock* block = BlockAt(index);
    if (!block) return &none;
    if (!block->Source) return &block->Bytes;
    if (!Admit(*block->Source)) return nullptr;
    scratch.resize(static_cast<size_t>(block->Length));
    std::string why;
    if (QVFileReadAt(block->Source->Handle(), static_cast<int64_t>(block->Offset), scratch.data(),
                     static_cast<int64_t>(block->Length), why) < static_cast<int64_t>(block->Length)) {
      h.FailF("TIFF: %s: reading %llu bytes at byte %llu of \"%s\" failed: %s", fWhere.c_str(), ULL(block->Length),
              ULL(block->Offset), block->Source->Name().c_str(), why.c_str());
      return nullptr;
    }
    return &scratch;
  }
  bool Send(const void* data, int64_t n) {
    std::string why;
    if (QVWriteChecked(s, data, n, why) != n) return h.FailF("TIFF: %s: %s", fWhere.c_str(), why.c_str());
    return true;
  }

  // A directory at the next even position: its entries, then its data; `chained` pages get
  // the position after their data as next offset. `at` receives where it starts.
  bool EmitIFD(const TTagList& list, bool chained, uint64_t& at) {
    if (!Align()) return false;
    at = fPos;
    TTagList tags = list;
    std::stable_sort(tags.begin(), tags.end(), [](const TTag& a, const TTag& b) { return a.IdTag < b.IdTag; });
    // An old-style JPEG page without StripOffsets gets one at the scan of its interchange
    // stream (readers need it); it goes into this copy only, in tag order.
    // The reader drops such an entry again only under the same conditions: Compression 6
    // as a number, and a StripByteCounts kept from the file (if any) that is a number
    // fitting from the scan on (else the entry would point readers past the stream).
    // As on reading, the first entry of a code decides when a directory repeats it.
    auto first = [&tags](uint16_t code) -> const TTag* {
      for (const TTag& t : tags)
        if (t.IdTag == code) return &t;
      return nullptr;
    };
    int64_t scan = -1;
    std::vector<uint64_t> values;
    const TTag* compression = first(QVTIFFTAG_COMPRESSION);
    const TTag* stream = first(QVTIFFTAG_JPEGIFOFFSET);
    const bool oldJpeg =
        compression && h.IntegerValues(*compression, false, values) && !values.empty() && values[0] == 6;
    if (oldJpeg && !first(QVTIFFTAG_STRIPOFFSETS) && stream && stream->Kind == TDataKind::Strips &&
        stream->DataNum >= 1) {
      std::vector<uint8_t> scratch;
      const std::vector<uint8_t>* held = LoadBlock(h.ChildBlocks(*stream)[0], scratch);
      if (!held) return false;
      const std::vector<uint8_t>& bytes = *held;
      scan = QVJpegScanOffset(bytes.data(), static_cast<int64_t>(bytes.size()));
      if (const TTag* counts = first(QVTIFFTAG_STRIPBYTECOUNTS))
        if (!h.IntegerValues(*counts, false, values) ||
            (!values.empty() && (scan < 0 || values[0] > bytes.size() - static_cast<uint64_t>(scan))))
          scan = -1;
    }
    if (scan >= 0) {
      TTag strip;
      strip.IdTag = QVTIFFTAG_STRIPOFFSETS;
      strip.DataType = QVTIFFTYPE_LONG;
      strip.DataNum = 1;
      tags.insert(std::upper_bound(tags.begin(), tags.end(), strip,
                                   [](const TTag& a, const TTag& b) { return a.IdTag < b.IdTag; }),
                  strip);
    }
    if (tags.size() > 0xFFFF) return h.FailF("TIFF: %s: %zu entries do not fit one directory", fWhere.c_str(), tags.size());
    const uint64_t dataStart = at + 2 + 12 * tags.size() + 4;

    // Layout pass: where every datum goes, and where the data ends.
    std::vector<uint32_t> fields;
    const bool wasDry = fDry;
    fDry = true;
    fPos = dataStart;
    if (!Data(tags, scan, fields)) return false;
    const uint64_t dataEnd = fPos;
    fDry = wasDry;
    fPos = at;

    std::vector<uint8_t> ifd(static_cast<size_t>(dataStart - at));
    const uint16_t count = h.xword(static_cast<uint16_t>(tags.size()));
    std::memcpy(ifd.data(), &count, 2);
    for (size_t i = 0; i < tags.size(); ++i) {
      uint8_t* e = ifd.data() + 2 + 12 * i;
      const uint16_t code = h.xword(tags[i].IdTag), type = h.xword(tags[i].DataType);
      std::memcpy(e, &code, 2);
      std::memcpy(e + 2, &type, 2);
      QVTIFFPutRawField(e + 4, h.xdword(tags[i].DataNum));
      QVTIFFPutRawField(e + 8, fields[i]);
    }
    const uint64_t next = chained ? (dataEnd + 1) & ~uint64_t{1} : 0;
    if (next > UINT32_MAX) return h.FailF("TIFF: %s: the next page would start past the 4 GiB offset limit", fWhere.c_str());
    QVTIFFPutRawField(ifd.data() + ifd.size() - 4, h.xdword(static_cast<uint32_t>(next)));
    if (!Put(ifd.data(), ifd.size())) return false;
    std::vector<uint32_t> written;
    return Data(tags, scan, written);
  }

  const TBlock* BlockAt(int32_t index) const {
    const bool held = index >= 0 && static_cast<size_t>(index) < h.fBuffers.size() && h.fBuffers[static_cast<size_t>(index)];
    return held ? h.fBuffers[static_cast<size_t>(index)].get() : nullptr;
  }

  // The data of `tags` from the current position; `fields` receives each entry's
  // value/offset field (file order).
  bool Data(const TTagList& tags, int64_t scan, std::vector<uint32_t>& fields) {
    fields.assign(tags.size(), 0);
    size_t scanEntry = tags.size();
    uint64_t interchangeAt = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
      const TTag& t = tags[i];
      switch (t.Kind) {
        case TDataKind::Inline:
          fields[i] = QVTIFFRawField(t.DataPos);
          if (scan >= 0 && t.IdTag == QVTIFFTAG_STRIPOFFSETS) scanEntry = i;
          break;
        case TDataKind::Block: {
          const uint64_t length = static_cast<uint64_t>(QVTIFFCalcTagSize(t.DataType)) * t.DataNum;
          const TBlock* block = BlockAt(static_cast<int32_t>(h.xdword(QVTIFFRawField(t.DataPos))));
          const uint64_t held = block ? block->Size() : 0;
          if (held < length)
            return h.FailF("TIFF: %s: tag %u holds %llu of its %llu bytes", fWhere.c_str(), t.IdTag, ULL(held), ULL(length));
          if (!Align()) return false;
          fields[i] = h.xdword(static_cast<uint32_t>(fPos));
          if (block && !PutBlock(*block, length)) return false;  // no block: nothing to put
          break;
        }
        case TDataKind::Strips:
        case TDataKind::Nested: {
          std::vector<uint32_t> positions;
          // The strips of one tag follow each other unpadded (only directories and values
          // need even offsets), so strips that lay together in their file go out in one copy.
          if (t.Kind == TDataKind::Strips && t.DataNum > 0 && !Align()) return false;
          for (int32_t b : h.ChildBlocks(t)) {
            uint64_t where = 0;
            if (t.Kind == TDataKind::Strips) {
              // An empty strip points at 0, not at whatever follows it: at an old-style JPEG
              // stream it would read back as part of that stream and be dropped.
              const TBlock* block = BlockAt(b);
              if (block && block->Size() > 0) {
                where = fPos;
                if (!PutBlock(*block, block->Size())) return false;
              }
            } else {
              const bool list = b >= 0 && static_cast<size_t>(b) < h.fBuffers.size() && h.fBuffers[static_cast<size_t>(b)] &&
                                h.fBuffers[static_cast<size_t>(b)]->List;
              static const TTagList empty;
              const std::string outer = fWhere;
              fWhere = outer + ", tag " + std::to_string(t.IdTag);
              if (!EmitIFD(list ? *h.fBuffers[static_cast<size_t>(b)]->List : empty, false, where)) return false;
              fWhere = outer;
            }
            positions.push_back(h.xdword(static_cast<uint32_t>(where)));
          }
          if (t.IdTag == QVTIFFTAG_JPEGIFOFFSET && !positions.empty()) interchangeAt = h.xdword(positions[0]);
          if (positions.size() == 1) {
            fields[i] = positions[0];
          } else if (positions.size() > 1) {
            if (!Align()) return false;
            fields[i] = h.xdword(static_cast<uint32_t>(fPos));
            if (!Put(positions.data(), 4 * positions.size())) return false;
          }
          break;
        }
      }
    }
    if (scanEntry < tags.size()) {
      if (interchangeAt + static_cast<uint64_t>(scan) > UINT32_MAX)
        return h.FailF("TIFF: %s: the scan would lie past the 4 GiB offset limit", fWhere.c_str());
      fields[scanEntry] = h.xdword(static_cast<uint32_t>(interchangeAt + static_cast<uint64_t>(scan)));
    }
    return true;
  }

  static constexpr size_t kGather = 1 << 16;
  static constexpr uint64_t kCopyBuffer = 1 << 20;
  static constexpr int64_t kWriteBackStep = int64_t{8} << 20;
  const TQVTIFFHandler& h;
  TQVStream& s;
  int fOutputHandle = -1;  // the output's descriptor when it is a file
  int64_t fWrittenBack = 0;  // the output's bytes before this are on their way to the disk
  uint64_t fPos = 0;
  uint64_t fLimit = UINT32_MAX;
  bool fDry = false;
  std::vector<uint8_t> fPending;
  TRange fRange;
  std::vector<const TQVTIFFSourceFile*> fAdmitted;
  std::vector<uint8_t> fBuffer;
  std::string fWhere;
};

bool TQVTIFFHandler::WriteStream(TQVStream& stream, int32_t page) const {
  fLastError.clear();
  if (fPages.empty()) return Fail("TIFF: there is no page to write");
  std::vector<int32_t> pages;
  if (Page(page)) {
    pages.push_back(page);
  } else {
    for (int32_t i = 0; i < GetPagesCount(); ++i) pages.push_back(i);
  }
  try {
    TWriter writer(*this, stream);
    return writer.WriteFile(pages);
  } catch (const std::bad_alloc&) {
    return Fail("TIFF: out of memory while writing");
  } catch (const std::exception& e) {
    return Fail(std::string("TIFF: ") + e.what());
  }
}

bool TQVTIFFHandler::WriteFile(const std::string& fileName, int32_t page) const {
  fLastError.clear();
  std::string why;
  const bool ok = QVSafeWriteFile(fileName, [&](TQVStream& file) { return WriteStream(file, page); }, &why);
  // The writer's own reason says more than the file's, when it gave one.
  if (!ok) Fail(why);
  return ok;
}

bool TQVTIFFHandler::SaveTagToFile(int32_t page, int32_t tag, const std::string& fileName) const {
  fLastError.clear();
  const TTag* t = Tag(page, tag);
  if (!t) return Fail(QVReason("TIFF", "page %d has no tag %d", page, tag));
  const TTag record = *t;
  std::string why;
  const bool ok = QVSafeWriteFile(
      fileName,
      [&](TQVStream& file) {
        std::string failure;
        switch (record.Kind) {
          case TDataKind::Inline:
          case TDataKind::Block: {
            const uint8_t* p = ValueBytes(record);
            const int64_t length = static_cast<int64_t>(GetTagLengthInBytes(page, tag));
            if (!p) return Fail("TIFF: the tag's data is missing");
            if (QVWriteChecked(file, p, length, failure) != length) return Fail("TIFF: " + failure);
            return true;
          }
          case TDataKind::Strips: {
            TWriter writer(*this, file);
            return writer.WriteBlocks(ChildBlocks(record));
          }
          case TDataKind::Nested:
            for (int32_t b : ChildBlocks(record)) {
              if (b < 0 || static_cast<size_t>(b) >= fBuffers.size() || !fBuffers[static_cast<size_t>(b)] ||
                  !fBuffers[static_cast<size_t>(b)]->List)
                continue;
              TWriter writer(*this, file);
              if (!writer.WriteList(*fBuffers[static_cast<size_t>(b)]->List)) return false;
            }
            return true;
        }
        return false;
      },
      &why);
  if (!ok) Fail(why);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Pages made from images: the engine's own TIFF of the image, inserted like a file.

bool TQVTIFFHandler::InsertPageAsImage(TQuarvelIO& io, int32_t pageIndex) {
  fLastError.clear();
  TQVBitmap* bitmap = io.QVBitmap();
  if (!bitmap || bitmap->Width() <= 0 || bitmap->Height() <= 0) return Fail("TIFF: the controller holds no image");
  TQVMemoryStream tiff;
  if (!io.SaveToStream(tiff, ioTIFF))
    return Fail(io.LastError().empty() ? "TIFF: the image could not be written as a TIFF page" : io.LastError());
  tiff.Seek(0, soBeginning);
  return InsertTIFFStream(tiff, pageIndex);
}

namespace {
// A JPEG source keeps its compression in the page made from it.
void KeepJpeg(TQuarvelIO& io, TQVFileType type) {
  if (type == ioJPEG) io.IOParams().SetTIFF_Compression(ioTIFF_JPEG);
}
}  // namespace

bool TQVTIFFHandler::InsertPageAsStream(TQVStream& stream, int32_t pageIndex) {
  fLastError.clear();
  TQuarvelIO io;
  const TQVFileType type = FindStreamFormat(stream);
  if (!io.LoadFromStream(stream, type))
    return Fail(io.LastError().empty() ? "TIFF: the inserted image could not be loaded" : io.LastError());
  KeepJpeg(io, type);
  return InsertPageAsImage(io, pageIndex);
}

bool TQVTIFFHandler::InsertPageAsFile(const std::string& fileName, int32_t pageIndex) {
  fLastError.clear();
  if (!QVFileExists(fileName)) return Fail(QVReason("TIFF", "\"%s\" does not exist", fileName.c_str()));
  TQuarvelIO io;
  const TQVFileType type = FindFileFormat(fileName, ffFallbackToExtension);
  if (!io.LoadFromFile(fileName, type))
    return Fail(io.LastError().empty() ? "TIFF: \"" + fileName + "\" could not be loaded" : io.LastError());
  KeepJpeg(io, type);
  return InsertPageAsImage(io, pageIndex);
}

}  // namespace quarvel
