// The TIFF, DNG and HD Photo content tests and the page counter, as the registry and
// detection include them; they are part of the TIFF codec (tiffilt.h).
#pragma once
#include "formats/tiff/tiffilt.h"
