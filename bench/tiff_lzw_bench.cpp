// LZW strips, ours against libtiff's, on the same data. Fixtures are made at run time by
// ImageMagick and tiffcp: a 2048 x 2048 RGB plasma, a 2048 x 2048 gray page of lines and
// rectangles, 1024 x 1024 RGB noise; each with -c lzw and -c lzw:2, in default strips and as
// one strip.
//   Decode: libtiff's TIFFReadEncodedStrip over every strip, against the same raw strips
//   (read once, outside the timing) through our decoder plus the predictor.
//   Encode: the decoded rows of each file compressed strip by strip, libtiff's
//   TIFFWriteEncodedStrip into memory against our encoder into a memory stream.
// Repetitions interleave the two sides; the figures are medians of CPU time. Prints libtiff's time
// divided by ours (above 1: we are faster).
#include <tiffio.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tiff/tiff_lzw.h"
#include "formats/tiff/tiff_predictor.h"
#include "platform/stream.h"

namespace {

using namespace quarvel;
// The thread's CPU time: the machine is shared, and time spent waiting for a core belongs to
// neither side.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
};

double Seconds(double a, double b) { return b - a; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Fixture {
  std::string name, file;
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t spp = 1, predictor = 1;
  std::vector<std::vector<uint8_t>> raw;      // compressed strips
  std::vector<std::vector<uint8_t>> decoded;  // libtiff's decode of each strip
  TIFF* tif = nullptr;                        // kept open (memory-mapped) for libtiff's side
  int64_t RowBytes() const { return static_cast<int64_t>(width) * spp; }
  uint32_t Rows(size_t strip) const {
    return std::min<uint32_t>(rowsPerStrip, height - static_cast<uint32_t>(strip) * rowsPerStrip);
  }
};

bool Load(Fixture& f) {
  TIFF* t = TIFFOpen(f.file.c_str(), "r");
  if (!t) return false;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &f.rowsPerStrip);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &f.predictor);
  f.rowsPerStrip = std::min(f.rowsPerStrip, f.height);
  const tstrip_t n = TIFFNumberOfStrips(t);
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (tstrip_t s = 0; s < n; ++s) {
    std::vector<uint8_t> raw(counts[s]);
    TIFFReadRawStrip(t, s, raw.data(), static_cast<tmsize_t>(raw.size()));
    f.raw.push_back(std::move(raw));
    std::vector<uint8_t> dec(static_cast<size_t>(TIFFStripSize(t)));
    TIFFReadEncodedStrip(t, s, dec.data(), static_cast<tmsize_t>(dec.size()));
    f.decoded.push_back(std::move(dec));
  }
  f.tif = t;
  return true;
}

// Ours: every row of every strip, the predictor undone as the reader does it.
void OurDecode(const Fixture& f, std::vector<uint8_t>& out) {
  const int64_t rowBytes = f.RowBytes();
  out.resize(static_cast<size_t>(rowBytes) * f.height);
  uint8_t* o = out.data();
  for (size_t s = 0; s < f.raw.size(); ++s) {
    TTIFLZWDec* state = nullptr;
    const uint32_t rows = f.Rows(s);
    for (uint32_t r = 0; r < rows; ++r, o += rowBytes) {
      const uint8_t* row = TIFFLZWDecompress(f.raw[s].data(), static_cast<int64_t>(f.raw[s].size()),
                                             static_cast<int32_t>(rowBytes), state, 1);
      if (!row) std::abort();
      std::memcpy(o, row, static_cast<size_t>(rowBytes));
      if (f.predictor == 2) QVTIFFUndoPredictor8(o, rowBytes, f.spp);  // as the reader does
    }
    TIFFLZWFreeDecoder(state);
  }
}

void LibtiffDecode(const Fixture& f, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(f.RowBytes()) * f.height);
  TIFF* t = f.tif;
  const tstrip_t n = TIFFNumberOfStrips(t);
  const int64_t stripBytes = f.RowBytes() * f.rowsPerStrip;
  for (tstrip_t s = 0; s < n; ++s)
    TIFFReadEncodedStrip(t, s, out.data() + s * stripBytes, static_cast<tmsize_t>(f.RowBytes() * f.Rows(s)));
}

// libtiff writing into memory.
struct MemFile {
  std::vector<uint8_t> data;
  toff_t pos = 0;
};
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  const tmsize_t k = std::max<tmsize_t>(0, std::min<tmsize_t>(n, static_cast<tmsize_t>(m->data.size()) - m->pos));
  if (k > 0) std::memcpy(buf, m->data.data() + m->pos, static_cast<size_t>(k));
  m->pos += k;
  return k;
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  if (m->pos + n > m->data.size()) m->data.resize(m->pos + n);
  std::memcpy(m->data.data() + m->pos, buf, static_cast<size_t>(n));
  m->pos += n;
  return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->data.size() + off;
  return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// Ours: each row differenced as the writer forms it (predictor 2), then encoded; strips from
// `first` on (their row counts follow the file's).
size_t OurEncode(const Fixture& f, const std::vector<std::vector<uint8_t>>& strips, TQVMemoryStream& out,
                 size_t first = 0) {
  out.SetSize(0);
  out.Seek(0, soBeginning);
  const int64_t rowBytes = f.RowBytes();
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (size_t s = 0; s < strips.size(); ++s) {
    TLZWCompRecord* state = nullptr;
    for (uint32_t r = 0; r < f.Rows(first + s); ++r) {
      const uint8_t* src = strips[s].data() + r * rowBytes;
      if (f.predictor == 2) {
        for (int64_t k = rowBytes - 1; k >= f.spp; --k) row[k] = static_cast<uint8_t>(src[k] - src[k - f.spp]);
        for (int64_t k = 0; k < f.spp; ++k) row[k] = src[k];
        src = row.data();
      }
      TIFFLZWCompress(src, static_cast<int32_t>(rowBytes), &out, state);
    }
    TIFFLZWCompress(nullptr, 0, &out, state);
  }
  return static_cast<size_t>(out.Size());
}

// libtiff encodes the same data (it applies the predictor itself).
size_t LibtiffEncode(const Fixture& f, MemFile& m) {
  m.data.clear();
  m.data.reserve(f.RowBytes() * f.height);
  m.pos = 0;
  TIFF* t = TIFFClientOpen("mem", "w", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_PREDICTOR, f.predictor);
  for (size_t s = 0; s < f.decoded.size(); ++s) {
    std::vector<uint8_t> copy(f.decoded[s].begin(), f.decoded[s].begin() + f.RowBytes() * f.Rows(s));
    TIFFWriteEncodedStrip(t, static_cast<uint32_t>(s), copy.data(), static_cast<tmsize_t>(copy.size()));
  }
  TIFFClose(t);
  return m.data.size();
}

int Run(const char* cmd) { return std::system(cmd); }

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 9;
  TIFFSetWarningHandler(nullptr);
  char tmpl[] = "/tmp/qvlzwbench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string cd = "cd " + dir + " && ";
  const int made = Run((cd + "/usr/bin/convert -size 2048x2048 -seed 7 plasma:fractal -depth 8 -type TrueColor plasma.tif && "
                             "/usr/bin/convert -size 2048x2048 xc:white -fill none -stroke black -strokewidth 3 "
                             "-draw 'line 0,100 2047,1900' -draw 'rectangle 200,200 1800,1500' -draw 'line 1000,0 1000,2047' "
                             "-fill gray60 -draw 'rectangle 300,1600 900,1950' -colorspace gray -type Grayscale -depth 8 drawing.tif && "
                             "/usr/bin/convert -size 1024x1024 xc:gray +noise Random -type TrueColor -depth 8 noise.tif")
                           .c_str());
  if (made != 0) {
    std::fprintf(stderr, "convert could not make the fixtures\n");
    return 1;
  }
  std::vector<Fixture> fixtures;
  for (const char* src : {"plasma", "drawing", "noise"})
    for (const char* comp : {"lzw", "lzw:2"})
      for (bool single : {false, true}) {
        Fixture f;
        f.name = std::string(src) + " " + comp + (single ? " one strip" : " strips");
        f.file = dir + "/" + src + "-" + (comp[3] ? "p" : "n") + (single ? "1" : "s") + ".tif";
        const std::string cmd = cd + "tiffcp -c " + comp + (single ? " -r 100000 " : " ") + src + ".tif " + f.file;
        if (Run(cmd.c_str()) != 0 || !Load(f)) {
          std::fprintf(stderr, "could not make %s\n", f.name.c_str());
          return 1;
        }
        fixtures.push_back(std::move(f));
      }

  std::printf("%-26s %9s %9s %7s   %9s %9s %7s  %s\n", "fixture", "libtiff", "ours", "ratio", "libtiff", "ours",
              "ratio", "(decode | encode, ms; ratio = libtiff / ours)");
  double worstDecode = 1e9, worstEncode = 1e9;
  for (const Fixture& f : fixtures) {
    std::vector<uint8_t> ours, theirs;
    OurDecode(f, ours);
    LibtiffDecode(f, theirs);
    if (ours != theirs) {
      std::fprintf(stderr, "%s: our pixels differ from libtiff's\n", f.name.c_str());
      return 1;
    }
    const auto& input = f.decoded;
    TQVMemoryStream stream;
    MemFile mem;
    OurEncode(f, input, stream);
    // Our strips must decode back to the rows.
    {
      Fixture back = f;
      back.raw.clear();
      for (size_t k = 0; k < input.size(); ++k) {
        TQVMemoryStream one;
        OurEncode(f, {input[k]}, one, k);
        back.raw.emplace_back(one.Memory(), one.Memory() + one.Size());
      }
      std::vector<uint8_t> again;
      OurDecode(back, again);
      if (again != theirs) {
        std::fprintf(stderr, "%s: our encoding does not decode back\n", f.name.c_str());
        return 1;
      }
    }
    std::vector<double> dOurs, dTheirs, eOurs, eTheirs;
    size_t ourBytes = 0, theirBytes = 0;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      OurDecode(f, ours);
      auto t1 = Clock::now();
      LibtiffDecode(f, theirs);
      auto t2 = Clock::now();
      ourBytes = OurEncode(f, input, stream);
      auto t3 = Clock::now();
      theirBytes = LibtiffEncode(f, mem);
      auto t4 = Clock::now();
      dOurs.push_back(Seconds(t0, t1));
      dTheirs.push_back(Seconds(t1, t2));
      eOurs.push_back(Seconds(t2, t3));
      eTheirs.push_back(Seconds(t3, t4));
    }
    const double dr = Median(dTheirs) / Median(dOurs), er = Median(eTheirs) / Median(eOurs);
    worstDecode = std::min(worstDecode, dr);
    worstEncode = std::min(worstEncode, er);
    std::printf("%-26s %9.2f %9.2f %7.2f   %9.2f %9.2f %7.2f  (%zu vs libtiff's file of %zu bytes)\n", f.name.c_str(),
                Median(dTheirs) * 1e3, Median(dOurs) * 1e3, dr, Median(eTheirs) * 1e3, Median(eOurs) * 1e3, er,
                ourBytes, theirBytes);
  }
  std::printf("lowest ratio: decode %.2f, encode %.2f\n", worstDecode, worstEncode);
  for (Fixture& f : fixtures) TIFFClose(f.tif);
  Run(("rm -rf " + dir).c_str());
  return 0;
}
