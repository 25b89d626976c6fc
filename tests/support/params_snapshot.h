// A parameter record as comparable text: every property, plus the containers the texts do
// not show.
#pragma once
#include <string>
#include <vector>

#include "io/io_params.h"

namespace quarvel::test {

inline std::vector<std::string> ParamsSnapshot(const TIOParams& p) {
  std::vector<std::string> out;
  for (const std::string& name : TIOParams::PropertyNames())
    if (name != "COLORMAPITEM") out.push_back(name + "=" + p.GetProperty(name));
  out.push_back("IPTC " + std::to_string(p.IPTC_Info().Count()));
  out.push_back("markers " + std::to_string(p.JPEG_MarkerList().Count()));
  out.push_back("photoshop " + std::to_string(p.TIFF_PhotoshopImageResources().size()));
  return out;
}

}  // namespace quarvel::test
