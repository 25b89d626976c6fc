// UTF-8 and UTF-16 conversions for the texts files store as UTF-16 (EXIF's wide tags and
// comments) or as character references (XMP). Invalid sequences become U+FFFD.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// Appends code point `cp` (at most U+10FFFF) as UTF-8.
void QVAppendUTF8(std::string& out, uint32_t cp);
std::u16string QVUTF8ToUTF16(std::string_view text);
std::string QVUTF16ToUTF8(std::u16string_view text);

}  // namespace quarvel
