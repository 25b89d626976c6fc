// The input is an XMP packet handed to the XMP_Info setter, which parses it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/io_params.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIOParams p;
  p.SetXMP_Info(std::string(reinterpret_cast<const char*>(data), size));
  TIOParams copy;
  copy.Assign(p);
  return 0;
}
