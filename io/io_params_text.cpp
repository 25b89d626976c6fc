// String access to TIOParams by property name. The name table is built once from the
// field table, plus the names that have no field of their own.
#include <charconv>
#include <limits>
#include <unordered_map>

#include "io/io_params.h"
#include "io/io_params_internal.h"

namespace quarvel {

namespace iop_internal {

// Whitespace here is any byte up to and including the space, so tabs, line breaks and other
// control bytes are stripped from both ends, while bytes of 128 and above are kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Trims, takes one optional sign, then needs at least one digit. It gives false for empty text, a
// lone sign, any non-digit (inner spaces included) or a result outside int32. out is written only
// on success, so '-2147483648' is accepted and '2147483648' is not.
bool ParseIntStrict(std::string_view s, int64_t& out) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stopping once v passes 2^32 keeps the next multiply far from int64 overflow however many
    // digits remain, and leading zeros leave v at 0, so '0000000007' is still 7.
    if (v > int64_t{1} << 32) return false;  // beyond 32 bits whatever follows
  }
  v = negative ? -v : v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = v;
  return true;
}

// Every failure folds into 0, so '0' and 'abc' read the same; only ParseIntStrict tells them
// apart.
int32_t ParseInt(std::string_view s) {
  int64_t v = 0;
  return ParseIntStrict(s, v) ? static_cast<int32_t>(v) : 0;
}

double ParseDouble(std::string_view s) {
  s = Trim(s);
  // from_chars accepts a leading '-' but not '+', so a plus is dropped here by hand; '+-1' then
  // fails as malformed.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text after the number, as in '1.5x', makes the whole result 0 rather than 1.5.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string DoubleToText(double v) {
  char buf[64];
  // to_chars with no format writes the shortest text that reads back to the same double, e.g. 0.1
  // gives '0.1', which ParseDouble turns back into 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace iop_internal

namespace {

using namespace iop_internal;

std::string ToText(int32_t v) { return std::to_string(v); }
// Widened so the byte prints as a number rather than as a character.
std::string ToText(uint8_t v) { return std::to_string(static_cast<unsigned>(v)); }
// Written as '1' or '0', both of which the bool FromText reads back to the same value.
std::string ToText(bool v) { return v ? "1" : "0"; }
std::string ToText(double v) { return DoubleToText(v); }
std::string ToText(const std::string& v) { return v; }
std::string ToText(TRGB c) {
  return std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b);
}

// False when the text changes nothing.
bool FromText(std::string_view s, int32_t& out) {
  // Malformed text yields 0 and is still written, so a bad integer resets the property to 0.
  out = ParseInt(s);
  return true;
}
bool FromText(std::string_view s, uint8_t& out) {
  const int32_t v = ParseInt(s);
  // Out-of-range values, negatives included, leave out untouched and return false, so the table's
  // setter is skipped; malformed text parses as 0 and is therefore stored.
  if (v < 0 || v > 255) return false;
  out = static_cast<uint8_t>(v);
  return true;
}
bool FromText(std::string_view s, bool& out) {
  // There is no trimming, so ' 1' is false. Only '1', 'TRUE' and 'T' in any letter case give true;
  // any other text, 'yes' included, stores false.
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  out = u == "1" || u == "TRUE" || u == "T";
  return true;
}
bool FromText(std::string_view s, double& out) {
  out = ParseDouble(s);
  return true;
}
bool FromText(std::string_view s, std::string& out) {
  out.assign(s);
  return true;
}
// "R, G, B": up to three decimals, missing ones 0; anything malformed is black.
bool FromText(std::string_view s, TRGB& out) {
  // e.g. '10, 20' gives 10, 20 and 0, while '1,2,3,4' and '1,2,' are malformed because a fourth
  // piece or an empty piece fails the check below.
  int64_t rgb[3] = {0, 0, 0};
  int32_t n = 0;
  bool ok = true;
  while (ok) {
    const size_t comma = s.find(',');
    int64_t v = 0;
    // ParseIntStrict trims each piece, so spaces after the commas are allowed; once ok turns false
    // the loop ends after this piece and the result is black.
    if (n == 3 || !ParseIntStrict(s.substr(0, comma), v) || v < 0 || v > 255) ok = false;
    else rgb[n++] = v;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  out = ok ? TRGB{static_cast<uint8_t>(rgb[2]), static_cast<uint8_t>(rgb[1]), static_cast<uint8_t>(rgb[0])}
           : kQVBlack;
  return true;
}

using TGetter = std::string (*)(const TIOParams&);
using TSetter = void (*)(TIOParams&, std::string_view);
// One table entry: Get renders the record's value as text, Set parses text and writes it into the
// record.
struct TProp {
  TGetter Get;
  TSetter Set;  // nullptr: read-only
};
using TPropTable = std::unordered_map<std::string_view, TProp>;

// A property name: characters below 32 and 127 removed, ASCII upper-cased.
std::string NormalizeName(std::string_view prop) {
  std::string name;
  name.reserve(prop.size());
  for (char ch : prop) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of 128 and above pass through unchanged, so only ASCII letters are folded, e.g.
    // 'tiff_Compression\t' becomes 'TIFF_COMPRESSION'.
    if (c < 32 || c == 127) continue;
    name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : ch);
  }
  return name;
}

// The flag is reachable only when the record is attached to an owner reporting okController; any
// other owner, or none, gives nullptr.
std::atomic<bool>* ControllerAbortFlag(const TIOParams& p) {
  TIOParamsOwner* owner = p.AttachedTo();
  if (!owner || owner->ParamsOwnerKind() != TIOParamsOwner::okController) return nullptr;
  return owner->ParamsOwnerAborting();
}

// The value indexes the list, e.g. a TIFF_Compression of 9 gives 'ZIP'; any value past the end of
// the list gives 'UNKNOWN'.
const char* EnumText(uint8_t v, std::initializer_list<const char*> names) {
  return v < names.size() ? names.begin()[v] : "UNKNOWN";
}

// Runs after the field entries are added, and emplace keeps an existing key, so a name here that
// also came from the field table keeps the field's entry.
void AddSpecialNames(TPropTable& t) {
  t.emplace("FILETYPESTR", TProp{[](const TIOParams& p) { return p.FileTypeStr(); }, nullptr});
  t.emplace("COLORMAPCOUNT", TProp{[](const TIOParams& p) { return ToText(p.ColorMapCount()); }, nullptr});
  // Reading gives empty text when no controller is attached; a write is parsed as a bool and
  // dropped in that case.
  t.emplace("ABORTING", TProp{[](const TIOParams& p) {
                                std::atomic<bool>* flag = ControllerAbortFlag(p);
                                return flag ? ToText(flag->load()) : std::string();
                              },
                              [](TIOParams& p, std::string_view s) {
                                bool v = false;
                                FromText(s, v);
                                if (std::atomic<bool>* flag = ControllerAbortFlag(p)) flag->store(v);
                              }});
  t.emplace("TIFF_COMPRESSIONSTR", TProp{[](const TIOParams& p) -> std::string {
                                           return EnumText(p.TIFF_Compression(),
                                                           {"UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX",
                                                            "LZW", "OLDJPEG", "JPEG", "PACKBITS", "ZIP", "DEFLATE"});
                                         },
                                         nullptr});
  t.emplace("TIFF_PHOTOMETINTEPRETSTR",
            TProp{[](const TIOParams& p) -> std::string {
                    return EnumText(p.TIFF_PhotometInterpret(), {"WHITEISZERO", "BLACKISZERO", "RGB", "RGBPALETTE",
                                                                 "TRANSPMASK", "CMYK", "YCBCR", "CIELAB"});
                  },
                  nullptr});
  t.emplace("EXIF_GPSLATITUDE", TProp{[](const TIOParams& p) { return ToText(p.EXIF_GPSLatitude()); },
                                      [](TIOParams& p, std::string_view s) { p.SetEXIF_GPSLatitude(ParseDouble(s)); }});
  t.emplace("EXIF_GPSLONGITUDE",
            TProp{[](const TIOParams& p) { return ToText(p.EXIF_GPSLongitude()); },
                  [](TIOParams& p, std::string_view s) { p.SetEXIF_GPSLongitude(ParseDouble(s)); }});
// Each use adds one name bound to one array slot: the getter renders Field(Index), and the setter
// parses into a value of the getter's type and calls SetField(Index, v) only when FromText accepts
// it.
#define QV_ARRAY_NAME(Name, Field, Index)                                                       \
  t.emplace(Name, TProp{[](const TIOParams& p) { return ToText(p.Field(Index)); },             \
                        [](TIOParams& p, std::string_view s) {                                  \
                          std::remove_cvref_t<decltype(p.Field(Index))> v{};                   \
                          if (FromText(s, v)) p.Set##Field(Index, v);                           \
                        }});
  QV_ARRAY_NAME("EXIF_ISOSPEEDRATINGS0", EXIF_ISOSpeedRatings, 0)
  QV_ARRAY_NAME("EXIF_ISOSPEEDRATINGS1", EXIF_ISOSpeedRatings, 1)
  QV_ARRAY_NAME("EXIF_WHITEPOINT0", EXIF_WhitePoint, 0)
  QV_ARRAY_NAME("EXIF_WHITEPOINT1", EXIF_WhitePoint, 1)
  QV_ARRAY_NAME("EXIF_YCBCRCOEFFICIENTS0", EXIF_YCbCrCoefficients, 0)
  QV_ARRAY_NAME("EXIF_YCBCRCOEFFICIENTS1", EXIF_YCbCrCoefficients, 1)
  QV_ARRAY_NAME("EXIF_YCBCRCOEFFICIENTS2", EXIF_YCbCrCoefficients, 2)
#undef QV_ARRAY_NAME
}

const TPropTable& PropTable() {
  // Built on first use. C++ runs this initializer once even when first calls race, and every later
  // call shares the same table.
  static const TPropTable* table = [] {
    auto* t = new TPropTable();
#define QV_T_ENTRY(Prop, Flags, Getter, Setter)                                              \
  t->emplace(Prop, TProp{[](const TIOParams& p) { return ToText(p.Getter()); },              \
                         ((Flags) & iopf::RO) ? TSetter(nullptr) : TSetter([](TIOParams& p, std::string_view s) { \
                           std::remove_cvref_t<decltype(p.Getter())> v{};                     \
                           if (FromText(s, v)) p.Setter(std::move(v));                        \
                         })});
#define QV_T_P(T, Name, Def, Prop, Flags) QV_T_ENTRY(Prop, Flags, Name, Set##Name)
#define QV_T_E(T, Name, Def, Prop, Tag) QV_T_ENTRY(Prop, 0, Name, Set##Name)
#define QV_T_G(T, Name, Target, Prop, Flags) QV_T_ENTRY(Prop, Flags, Name, Set##Name)
#define QV_T_N(Target, Prop, Flags) QV_T_ENTRY(Prop, Flags, Target, Set##Target)
#define QV_T_NONE(...)
    // Only the field kinds given a QV_T_* entry macro here get names, and kinds passed QV_T_NONE
    // are left out. QV_T_E entries are always writable because they pass no flags.
    QV_IOPARAMS_FIELDS(QV_T_P, QV_T_P, QV_T_E, QV_T_NONE, QV_T_NONE, QV_T_G, QV_T_N, QV_T_NONE)
#undef QV_T_ENTRY
#undef QV_T_P
#undef QV_T_E
#undef QV_T_G
#undef QV_T_N
#undef QV_T_NONE
    AddSpecialNames(*t);
    return t;
  }();
  return *table;
}

constexpr std::string_view kColorMapItem = "COLORMAPITEM";

// The index after "COLORMAPITEM": digits only, inside the colour map.
bool ColorMapIndex(std::string_view digits, int32_t count, int32_t& index) {
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // A count of 0 rejects every index. Because v stays below count, which fits int32, v * 10
    // cannot overflow int64. e.g. '12' with 10 entries fails at the second digit.
    if (v >= count) return false;
  }
  index = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::string TIOParams::GetProperty(std::string_view prop) const {
  const std::string name = NormalizeName(prop);
  // Colour map names are matched after normalising, so 'ColorMapItem3' reads entry 3 as 'r, g, b';
  // a missing, non-digit or out-of-range index gives empty text.
  if (name.starts_with(kColorMapItem)) {
    int32_t i = 0;
    if (!ColorMapIndex(std::string_view(name).substr(kColorMapItem.size()), ColorMapCount(), i)) return {};
    return ToText(fColorMap[static_cast<size_t>(i)]);
  }
  const TPropTable& table = PropTable();
  auto it = table.find(name);
  // Unknown names give empty text.
  return it == table.end() ? std::string() : it->second.Get(*this);
}

void TIOParams::SetProperty(std::string_view prop, std::string_view value) {
  const std::string name = NormalizeName(prop);
  if (name.starts_with(kColorMapItem)) {
    int32_t i = 0;
    if (ColorMapIndex(std::string_view(name).substr(kColorMapItem.size()), ColorMapCount(), i))
      FromText(value, fColorMap[static_cast<size_t>(i)]);
    return;
  }
  const TPropTable& table = PropTable();
  auto it = table.find(name);
  // Unknown and read-only names are ignored without any error.
  if (it != table.end() && it->second.Set) it->second.Set(*this, value);
}

std::vector<std::string> TIOParams::PropertyNames() {
  // COLORMAPITEM stands for the whole family of indexed names. The remaining names follow
  // unordered_map iteration, so their order is unspecified.
  std::vector<std::string> names{std::string(kColorMapItem)};
  for (const auto& [name, prop] : PropTable()) names.emplace_back(name);
  return names;
}

bool TIOParams::IsReadOnlyProperty(std::string_view prop) {
  const TPropTable& table = PropTable();
  auto it = table.find(NormalizeName(prop));
  // COLORMAPITEM names are not in the table, so they report false, as unknown names do.
  return it != table.end() && !it->second.Set;
}

}  // namespace quarvel
