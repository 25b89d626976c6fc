// Latin-1 text (PNG's tEXt, IPTC without a coded character set) to and from UTF-8.
#pragma once
#include <cstddef>
#include <string>

namespace quarvel {

std::string QVLatin1ToUTF8(const char* text, size_t length);
// False when a character has no Latin-1 form or the text is not UTF-8. With a `substitute`
// such a character becomes that byte and the conversion goes on; without, it stops there.
bool QVUTF8ToLatin1(const std::string& text, std::string& out, char substitute = 0);

}  // namespace quarvel
