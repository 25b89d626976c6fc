/*
 * Runs qvtool's tiff-* commands by loading TIFFs into TQVTIFFHandler objects, rearranging their
 * pages and writing the result. QVToolRunTiffEdit dispatches each command name to one handler,
 * which checks the argument count with Expect, loads with Read, turns page text into zero-based
 * indexes through PageNumber or QVToolParsePageList, edits, and finishes with Write, which prints
 * the new page count. Malformed usage raises std::invalid_argument; read, write and range failures
 * raise std::runtime_error. Delete and Move overwrite FILE unless --output is given, while Extract
 * and Merge take OUT positionally.
 */
#include "tools/qvtool/tiff_edit.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "formats/tiff/tiffilt_handler.h"

namespace quarvel {

const char* const kTiffEditUsage =
    "  tiff-delete FILE PAGES [--output OUT]\n"
    "      removes PAGES (\"1\", \"0,3\", \"2-5\") from the TIFF FILE, or writes the rest to OUT\n"
    "  tiff-move FILE FROM TO [--output OUT]\n"
    "      moves page FROM of the TIFF FILE to position TO\n"
    "  tiff-extract IN PAGES OUT\n"
    "      PAGES of the TIFF IN, in the order given, as the new TIFF OUT\n"
    "  tiff-merge OUT IN...\n"
    "      every page of the TIFFs IN, one file after the other, as OUT\n"
    "      The tiff-* commands copy pages as they are (no pixel is decoded, nothing is\n"
    "      recompressed); merged files must share their byte order.\n";

namespace {

// Both bounds are inclusive; with too many arguments the message names the first surplus one,
// positional[max].
void Expect(const std::vector<std::string>& positional, size_t min, size_t max, const char* what) {
  if (positional.size() < min) throw std::invalid_argument(std::string("missing argument: ") + what);
  if (positional.size() > max) throw std::invalid_argument("unexpected argument " + positional[max]);
}

TQVTIFFHandler& Read(TQVTIFFHandler& handler, const std::string& file) {
  if (!handler.ReadFile(file)) throw std::runtime_error("cannot read \"" + file + "\": " + handler.LastError());
  return handler;
}

void Write(const TQVTIFFHandler& handler, const std::string& file) {
  if (!handler.WriteFile(file)) throw std::runtime_error("cannot write \"" + file + "\": " + handler.LastError());
  std::printf("%s: %d page%s\n", file.c_str(), handler.GetPagesCount(), handler.GetPagesCount() == 1 ? "" : "s");
}

// The whole text must parse as a number: "3x" fails on ptr != end, an overflow fails on ec, and
// "-1" parses but fails value < 0. With pages = 4, "4" raises "has 4 pages; there is no page 4".
int32_t PageNumber(const std::string& text, int32_t pages, const std::string& file) {
  int32_t value = -1;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0)
    throw std::invalid_argument("\"" + text + "\" is no page number");
  if (value >= pages)
    throw std::runtime_error("\"" + file + "\" has " + std::to_string(pages) + " page" + (pages == 1 ? "" : "s") +
                             "; there is no page " + text);
  return value;
}

int Delete(const std::vector<std::string>& args, const std::optional<std::string>& output) {
  Expect(args, 2, 2, "FILE PAGES");
  TQVTIFFHandler handler;
  Read(handler, args[0]);
  std::vector<int32_t> pages = QVToolParsePageList(args[1], handler.GetPagesCount(), args[0]);
  // Sorting and deduplicating make "1,1" or "0-2,1" delete each page once, so the count check
  // below compares distinct pages.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  if (static_cast<int32_t>(pages.size()) == handler.GetPagesCount())
    throw std::runtime_error("deleting all " + std::to_string(pages.size()) + " pages of \"" + args[0] +
                             "\" would leave no TIFF");
  // Deleting from the highest index down keeps pending indexes valid: for {1,3}, page 3 goes
  // first, whereas deleting 1 first would shift old page 3 to index 2.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) handler.DeletePage(*it);
  Write(handler, output.value_or(args[0]));
  return 0;
}

int Move(const std::vector<std::string>& args, const std::optional<std::string>& output) {
  Expect(args, 3, 3, "FILE FROM TO");
  TQVTIFFHandler handler;
  Read(handler, args[0]);
  // Both indexes are checked against the page count before MovePage sees them.
  const int32_t from = PageNumber(args[1], handler.GetPagesCount(), args[0]);
  const int32_t to = PageNumber(args[2], handler.GetPagesCount(), args[0]);
  handler.MovePage(from, to);
  Write(handler, output.value_or(args[0]));
  return 0;
}

int Extract(const std::vector<std::string>& args, const std::optional<std::string>& output) {
  Expect(args, 3, 3, "IN PAGES OUT");
  if (output) throw std::invalid_argument("tiff-extract takes OUT as its third argument, not --output");
  TQVTIFFHandler source, extracted;
  Read(source, args[0]);
  // The parsed list is neither sorted nor deduplicated, so its order and repeats pass to
  // InsertPage unchanged, and a negative result stops before OUT is written.
  for (int32_t page : QVToolParsePageList(args[1], source.GetPagesCount(), args[0]))
    if (extracted.InsertPage(-1, source, page) < 0)
      throw std::runtime_error("cannot copy page " + std::to_string(page) + ": " + extracted.LastError());
  Write(extracted, args[2]);
  return 0;
}

int Merge(const std::vector<std::string>& args, const std::optional<std::string>& output) {
  // SIZE_MAX lifts the upper bound, allowing any number of inputs after OUT.
  Expect(args, 2, SIZE_MAX, "OUT IN...");
  if (output) throw std::invalid_argument("tiff-merge takes OUT as its first argument, not --output");
  TQVTIFFHandler merged;
  // Starting at 1 skips args[0], which is OUT; the first failing input aborts the merge before
  // anything is written.
  for (size_t i = 1; i < args.size(); ++i)
    if (!merged.InsertTIFFFile(args[i], -1))
      throw std::runtime_error("cannot merge \"" + args[i] + "\": " + merged.LastError());
  Write(merged, args[0]);
  return 0;
}

}  // namespace

bool QVToolIsTiffEdit(const std::string& command) {
  return command == "tiff-delete" || command == "tiff-move" || command == "tiff-extract" || command == "tiff-merge";
}

int QVToolRunTiffEdit(const std::string& command, const std::vector<std::string>& positional,
                      const std::optional<std::string>& output) {
  if (command == "tiff-delete") return Delete(positional, output);
  if (command == "tiff-move") return Move(positional, output);
  if (command == "tiff-extract") return Extract(positional, output);
  if (command == "tiff-merge") return Merge(positional, output);
  // Reached only for a name that QVToolIsTiffEdit would reject.
  throw std::invalid_argument("unknown command \"" + command + "\"");
}

// Items are comma-separated, each a single index or an inclusive "first-last" range, so "0,2,5-7"
// yields 0, 2, 5, 6, 7. Running while at <= size parses the item after the last comma, so empty
// text or a trailing comma gives an empty item that PageNumber rejects.
std::vector<int32_t> QVToolParsePageList(const std::string& text, int32_t pages, const std::string& file) {
  std::vector<int32_t> list;
  size_t at = 0;
  while (at <= text.size()) {
    // When no comma remains, find returns npos, which is clamped to the end so the last item
    // reaches it.
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    // Only the first dash splits: in "-3" the empty first part is rejected, and in "2-5-7" the
    // second part "5-7" fails PageNumber.
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      list.push_back(PageNumber(item, pages, file));
    } else {
      const int32_t first = PageNumber(item.substr(0, dash), pages, file);
      const int32_t last = PageNumber(item.substr(dash + 1), pages, file);
      if (last < first) throw std::invalid_argument("the page range \"" + item + "\" runs backwards");
      for (int32_t p = first; p <= last; ++p) list.push_back(p);
    }
    // After the last item this becomes size + 1, which ends the loop.
    at = comma + 1;
  }
  return list;
}

}  // namespace quarvel
