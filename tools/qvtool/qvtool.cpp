// qvtool: the engine from the command line, for batch conversion and for checking the engine
// from outside. `pages` and `stream` drive the window's own commands class headless, so they
// measure and show exactly what the window's "Load" and "Stream" do.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "formats/tiff/tiff_codec.h"
#include "image/bitmap.h"
#include "image/multibitmap.h"
#include "image/mview.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"
#include "platform/safe_replace.h"
#include "platform/settings.h"
#include "platform/stream.h"
#include "tools/qvtool/pam_writer.h"
#include "tools/qvtool/tiff_edit.h"

namespace quarvel {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: qvtool COMMAND [ARGS]\n"
    "\n"
    "  info FILE\n"
    "      the detected format and page count, then one line per page: index, width, height,\n"
    "      pixel format, bits per sample, samples per pixel and, for TIFF, the compression\n"
    "  convert IN OUT [--page N | --all] [--compression NAME] [--quality Q]\n"
    "      page N (default 0) of IN, found by content, saved by OUT's extension; OUT.pam\n"
    "      holds the decoded pixels as 8-bit RGB or RGB_ALPHA; --all saves every image of IN\n"
    "      into OUT as one multi-image file (TIFF, GIF, ICO or DCX), page by page\n"
    "      NAME (TIFF): none, ccittrle, ccitt3, ccitt3-2d, ccitt4, lzw, ojpeg, jpeg, packbits,\n"
    "      zip, deflate; Q: JPEG quality 1..100\n"
    "  pages IN OUTDIR\n"
    "      every image of IN (format from its extension) as OUTDIR/page-0000.pam, ...\n"
    "  stream IN [--repeat K] [--dump DIR]\n"
    "      loads IN as the window's Load does, then K passes (default 1) of its Stream: each\n"
    "      image encoded as a JPEG-compressed TIFF in memory; prints one line per pass:\n"
    "      stream: N images, B bytes, S seconds\n"
    "      --dump DIR also writes the first pass's TIFFs as DIR/page-0000.tif, ...\n"
    "%s"  // the tiff-* page edits
    "\n"
    "An existing OUT (or a FILE edited in place) is replaced only by a whole new file: a\n"
    "failed or killed command leaves it as it was.\n"
    "\n"
    "Exit status: 0 success, 1 the engine failed, 2 usage error.\n";

// The engine's TIFF compression values by the names users type; `info` prints the same names.
const std::vector<std::pair<const char*, uint8_t>>& CompressionNames() { return QVTIFFCompressionNames(); }

std::string CompressionName(uint8_t value) {
  for (const auto& [name, v] : CompressionNames())
    if (v == value) return name;
  return "unknown";
}

// A usage error: the message goes to stderr and the exit status is 2.
struct TUsageError {
  std::string message;
};
// The engine failed: the message goes to stderr and the exit status is 1.
struct TEngineFailure {
  std::string message;
};

// The command's positional arguments and the options it accepts, each with one value.
struct TArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  std::optional<std::string> Option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// `allowed` options take a value; `flags` take none and are stored with an empty one.
TArgs ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& allowed,
                const std::vector<std::string>& flags = {}) {
  TArgs result;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      result.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    std::string name = a, value;
    bool hasValue = false;
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    bool known = false, flag = false;
    for (const auto& n : allowed) known = known || n == name;
    for (const auto& n : flags) flag = flag || n == name;
    if (flag) {
      if (hasValue) throw TUsageError{"option " + name + " takes no value"};
      result.options[name] = std::string();
      continue;
    }
    if (!known) throw TUsageError{"unknown option " + name};
    if (!hasValue) {
      if (i + 1 >= args.size()) throw TUsageError{"option " + name + " needs a value"};
      value = args[++i];
    }
    result.options[name] = value;
  }
  return result;
}

void ExpectPositional(const TArgs& args, size_t count, const char* what) {
  if (args.positional.size() < count) throw TUsageError{std::string("missing argument: ") + what};
  if (args.positional.size() > count) throw TUsageError{"unexpected argument " + args.positional[count]};
}

int32_t ParseNumber(const std::optional<std::string>& text, const char* option, int32_t def, int32_t lo, int32_t hi) {
  if (!text) return def;
  int32_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || ptr != end || value < lo || value > hi)
    throw TUsageError{std::string("bad number for ") + option + ": \"" + *text + "\" (" + std::to_string(lo) +
                      ".." + std::to_string(hi) + ")"};
  return value;
}

// An output folder named on the command line; made when missing (not its parents).
void EnsureDirectory(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (!std::filesystem::create_directory(dir, ec) || ec)
    throw TEngineFailure{"cannot create folder \"" + dir + "\": " + ec.message()};
}

std::string PageFileName(const std::string& dir, int32_t idx, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "/page-%04d.%s", idx, ext);
  return dir + name;
}

void RequireFile(const std::string& fileName) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) throw TEngineFailure{"cannot open \"" + fileName + "\""};
}

// "<what>: <the engine's reason>", or what alone when the engine gave none.
std::string Because(const std::string& what, const std::string& reason) {
  return reason.empty() ? what : what + ": " + reason;
}

// What a load tolerated, on stderr: the output stays usable, the user learns the file is damaged.
void PrintWarnings(const std::vector<std::string>& warnings, const std::string& where) {
  for (const std::string& w : warnings) std::fprintf(stderr, "qvtool: warning: %s%s\n", where.c_str(), w.c_str());
}

std::string FormatName(TQVFileType type) {
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(type);
  return info ? info->FullName : "format " + std::to_string(type);
}

// -- info --
int RunInfo(const TArgs& args) {
  ExpectPositional(args, 1, "FILE");
  const std::string& in = args.positional[0];
  RequireFile(in);
  // Formats without a signature (WBMP) are known by their extension.
  const TQVFileType type = FindFileFormat(in, ffFallbackToExtension);
  if (type == ioUnknown) throw TEngineFailure{"\"" + in + "\" is no image file the engine knows"};
  TQuarvelIO io;
  TIOParams& params = io.IOParams();
  std::vector<std::string> lines;
  int32_t pages = 1;
  auto print = [&] {
    std::printf("format: %s\npages: %d\n", FormatName(type).c_str(), pages);
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
  };
  // Page 0 tells how many pages there are; each page is decoded, so the pixel format shown
  // is the one a load gives.
  for (int32_t page = 0; page < pages; ++page) {
    params.SetImageIndex(page);
    if (!io.LoadFromFile(in, type)) {
      // The pages read so far are still shown: a damaged document says where it breaks.
      if (page > 0) print();
      throw TEngineFailure{Because("cannot load page " + std::to_string(page) + " of \"" + in + "\"", io.LastError())};
    }
    PrintWarnings(io.LastWarnings(), "page " + std::to_string(page) + ": ");
    if (page == 0) pages = std::max<int32_t>(1, params.ImageCount());
    const TQVBitmap& bitmap = *io.QVBitmap();
    std::string line = std::to_string(page) + " width=" + std::to_string(bitmap.Width()) +
                       " height=" + std::to_string(bitmap.Height()) +
                       " format=" + QVPixelFormatName(bitmap.PixelFormat()) +
                       " bits=" + std::to_string(params.BitsPerSample()) +
                       " samples=" + std::to_string(params.SamplesPerPixel());
    if (type == ioTIFF) line += " compression=" + CompressionName(params.TIFF_Compression());
    lines.push_back(std::move(line));
  }
  print();
  return kExitOk;
}

// -- convert --
struct TSaveOptions {
  std::optional<uint8_t> compression;
  int32_t quality = 0;  // 0: not given
  void ApplyTo(TIOParams& params) const {
    if (compression) params.SetTIFF_Compression(*compression);
    if (quality > 0) {
      params.SetJPEG_Quality(quality);
      params.SetTIFF_JPEGQuality(quality);
    }
  }
};

// Every image of IN into OUT through the multi-image save, which writes page by page; the
// pages wait in the pixel store's temporary file, so long documents stay out of memory.
int ConvertAll(const std::string& in, const std::string& out, const TSaveOptions& options) {
  TQVMultiBitmap pages(true);
  TQuarvelMIO mio(&pages);
  if (!mio.LoadFromFileAuto(in)) throw TEngineFailure{Because("cannot load \"" + in + "\"", mio.LastError())};
  PrintWarnings(mio.LastWarnings(), "");
  for (int32_t i = 0; i < mio.ParamsCount(); ++i) options.ApplyTo(*mio.Params(i));
  if (!mio.SaveToFile(out)) throw TEngineFailure{Because("cannot save \"" + out + "\"", mio.LastError())};
  return kExitOk;
}

int RunConvert(const TArgs& args) {
  ExpectPositional(args, 2, "IN OUT");
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];
  const bool all = args.Option("--all").has_value();
  if (all && args.Option("--page")) throw TUsageError{"--page and --all exclude each other"};
  const int32_t page = ParseNumber(args.Option("--page"), "--page", 0, 0, INT32_MAX);
  TSaveOptions options;
  options.quality = ParseNumber(args.Option("--quality"), "--quality", 0, 1, 100);
  if (const auto name = args.Option("--compression")) {
    for (const auto& [n, v] : CompressionNames())
      if (*name == n) options.compression = v;
    if (!options.compression) throw TUsageError{"unknown compression \"" + *name + "\""};
  }
  RequireFile(in);
  if (all) return ConvertAll(in, out, options);
  TQuarvelIO io;
  TIOParams& params = io.IOParams();
  params.SetImageIndex(page);
  if (!io.LoadFromFile(in, FindFileFormat(in, ffFallbackToExtension)))
    throw TEngineFailure{Because("cannot load page " + std::to_string(page) + " of \"" + in + "\"", io.LastError())};
  PrintWarnings(io.LastWarnings(), "");
  // Single-image readers ignore the index: past their one image there is no page N.
  if (page > 0 && page >= std::max<int32_t>(1, params.ImageCount()))
    throw TEngineFailure{"\"" + in + "\" has no page " + std::to_string(page)};
  if (QVExtractFileExtW(out, false) == "pam") {
    std::string why;
    if (!QVWritePAM(*io.QVBitmap(), out, &why)) throw TEngineFailure{Because("cannot write \"" + out + "\"", why)};
    return kExitOk;
  }
  options.ApplyTo(params);
  if (!io.SaveToFile(out)) throw TEngineFailure{Because("cannot save \"" + out + "\"", io.LastError())};
  return kExitOk;
}

// -- tiff-delete, tiff-move, tiff-extract, tiff-merge: pages copied as they are --
int RunTiffEdit(const std::string& command, const std::vector<std::string>& args) {
  const TArgs parsed = ParseArgs(args, {"--output"});
  try {
    return QVToolRunTiffEdit(command, parsed.positional, parsed.Option("--output"));
  } catch (const std::invalid_argument& e) {
    throw TUsageError{e.what()};
  } catch (const std::runtime_error& e) {
    throw TEngineFailure{e.what()};
  }
}

// -- pages and stream: the window's commands over a headless grid --
std::string ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("./") : exe.parent_path().string() + "/";
}

// A grid set up as the window's, with its commands; the file "chosen" is always IN.
class THeadlessWindow {
 public:
  explicit THeadlessWindow(const std::string& in)
      : fCommands(fGrid, ExecutableDir(), [in](const std::string&) { return std::optional<std::string>(in); },
                  TQVNotifier{[](const std::string&) {}, [this](const std::string& text) { fError = text; }}) {
    fGrid.SetStoreType(qvtNormal);  // full images, so Stream encodes them whole
    fGrid.SetThumbWidth(150);
    fGrid.SetThumbHeight(150);
    fGrid.SetEnableMultiSelect(true);
  }
  TQuarvelMView& Grid() { return fGrid; }
  TQVShellCommands& Commands() { return fCommands; }
  // Runs one command; its error box becomes an engine failure.
  void Run(void (TQVShellCommands::*command)()) {
    fError.clear();
    (fCommands.*command)();
    if (!fError.empty()) throw TEngineFailure{fError};
  }
  void PrintLoadWarnings() {
    if (TQVMultiImageIO* mio = fGrid.MIO())
      if (const TQVFailure* failure = mio->Failure()) PrintWarnings(failure->Warnings(), "");
  }

 private:
  TQuarvelMView fGrid;
  std::string fError;
  TQVShellCommands fCommands;
};

int RunPages(const TArgs& args) {
  ExpectPositional(args, 2, "IN OUTDIR");
  const std::string& in = args.positional[0];
  const std::string& outDir = args.positional[1];
  RequireFile(in);
  THeadlessWindow window(in);
  window.Run(&TQVShellCommands::Load);
  window.PrintLoadWarnings();
  EnsureDirectory(outDir);
  TQuarvelMView& grid = window.Grid();
  // Files are written side by side; pages are handed out and given back here in order, and
  // the first page that fails (in page order) ends the command.
  struct TJob {
    int32_t idx;
    std::future<std::string> why;  // empty when written
  };
  std::deque<TJob> jobs;
  // More files than cores at a time: much of a file's time is the wait for its sync.
  constexpr size_t workers = 4;
  auto finishOldest = [&] {
    TJob job = std::move(jobs.front());
    jobs.pop_front();
    const std::string why = job.why.get();
    grid.ReleaseBitmap(job.idx, false);
    if (!why.empty()) throw TEngineFailure{why};
  };
  for (int32_t i = 0; i < grid.ImageCount(); ++i) {
    if (jobs.size() == workers) finishOldest();
    TQVBitmap* bitmap = grid.GetTQVBitmapToRead(i);
    if (!bitmap) throw TEngineFailure{"image " + std::to_string(i) + " has no pixels"};
    const std::string name = PageFileName(outDir, i, "pam");
    jobs.push_back({i, std::async(std::launch::async, [bitmap, name] {
                      std::string why;
                      try {
                        if (QVWritePAM(*bitmap, name, &why)) return std::string();
                      } catch (const std::exception& e) {
                        why = e.what();
                      }
                      return Because("cannot write \"" + name + "\"", why);
                    })});
  }
  while (!jobs.empty()) finishOldest();
  return kExitOk;
}

int RunStream(const TArgs& args) {
  ExpectPositional(args, 1, "IN");
  const std::string& in = args.positional[0];
  const int32_t repeat = ParseNumber(args.Option("--repeat"), "--repeat", 1, 1, INT32_MAX);
  const std::optional<std::string> dumpDir = args.Option("--dump");
  RequireFile(in);
  THeadlessWindow window(in);
  window.Run(&TQVShellCommands::Load);
  window.PrintLoadWarnings();
  if (dumpDir) EnsureDirectory(*dumpDir);

  int32_t pass = 0;
  int64_t bytes = 0;
  window.Commands().SetOnImageStreamed([&](int32_t idx, TQVMemoryStream& stream) {
    bytes += stream.Size();
    // The passes encode alike, so one copy on disk is enough and later passes time encoding only.
    if (!dumpDir || pass != 0) return;
    const std::string name = PageFileName(*dumpDir, idx, "tif");
    std::string why;
    const bool written = QVSafeWriteFile(
        name,
        [&stream](TQVStream& file) {
          file.WriteBuffer(stream.Memory(), stream.Size());
          return true;
        },
        &why);
    if (!written) throw std::runtime_error(Because("cannot write \"" + name + "\"", why));
  });
  for (pass = 0; pass < repeat; ++pass) {
    bytes = 0;
    const int32_t images = window.Grid().ImageCount();
    const auto start = std::chrono::steady_clock::now();
    window.Run(&TQVShellCommands::Stream);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("stream: %d images, %lld bytes, %.6f seconds\n", images, static_cast<long long>(bytes),
                seconds.count());
    std::fflush(stdout);
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  // A file-size limit then fails the write with "File too large" instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::string usage = kUsage;
      usage.replace(usage.find("%s"), 2, kTiffEditUsage);
      std::fputs(usage.c_str(), stdout);
      return kExitOk;
    }
  try {
    if (args.empty()) throw TUsageError{"no command given"};
    const std::string command = args.front();
    args.erase(args.begin());
    QVInitEngine();
    if (command == "info") return RunInfo(ParseArgs(args, {}));
    if (command == "convert")
      return RunConvert(ParseArgs(args, {"--page", "--compression", "--quality"}, {"--all"}));
    if (command == "pages") return RunPages(ParseArgs(args, {}));
    if (command == "stream") return RunStream(ParseArgs(args, {"--repeat", "--dump"}));
    if (QVToolIsTiffEdit(command)) return RunTiffEdit(command, args);
    throw TUsageError{"unknown command \"" + command + "\""};
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "qvtool: %s\n%s", e.message.c_str(), "Try 'qvtool --help'.\n");
    return kExitUsage;
  } catch (const TEngineFailure& e) {
    std::fprintf(stderr, "qvtool: %s\n", e.message.c_str());
    return kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvtool: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::Main(argc, argv); }
