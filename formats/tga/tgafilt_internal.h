// Date conversions of the TGA extension area, shared by its reader and writer.
#pragma once
#include <cstdint>

namespace quarvel::tga {

// A calendar date and time of day as a date-time value (days since 1899-12-30); the date
// must be valid.
double DateToDays(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
// The other way, rounded to the nearest second; false for values that are not finite or
// fall outside years 1 to 9999.
bool DaysToDate(double value, int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute,
                int32_t& second);

}  // namespace quarvel::tga
