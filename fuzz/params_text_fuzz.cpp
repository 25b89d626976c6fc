// Name/value lines ("NAME=value") from the input go to SetProperty; then every name is
// read back and the record is described, copied and reset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/io_params.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIOParams p;
  p.SetColorMap({TRGB{1, 2, 3}, TRGB{4, 5, 6}});
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      p.GetProperty(line);
    else
      p.SetProperty(line.substr(0, eq), line.substr(eq + 1));
  }
  for (const std::string& name : TIOParams::PropertyNames()) p.GetProperty(name);
  for (int i = -1; i < 4; ++i) p.GetProperty("COLORMAPITEM" + std::to_string(i));
  p.FileTypeStr();
  p.ImageDelayTime();
  p.EXIF_GPSLatitude_Str();
  p.AdjustGPSCoordinates();
  TIOParams copy;
  copy.Assign(p);
  copy.AssignCompressionInfo(p);
  copy.ResetInfo();
  copy.SetDefaultParams();
  return 0;
}
