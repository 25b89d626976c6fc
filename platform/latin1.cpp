/*
 * Converts between Latin-1 and UTF-8, where each Latin-1 byte is the code point of the same value.
 * Bytes below 0x80 copy through, and the rest become two-byte sequences. The reverse accepts only
 * those two-byte forms and substitutes or stops on anything else.
 */
#include "platform/latin1.h"

namespace quarvel {

std::string QVLatin1ToUTF8(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // 0xE9 becomes 0xC3 0xA9: 0xC0 | (0xE9 >> 6 = 3) and 0x80 | (0xE9 & 0x3F = 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool QVUTF8ToLatin1(const std::string& text, std::string& out, char substitute) {
  out.clear();
  bool whole = true;
  auto continuation = [&text](size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && continuation(i + 1)) {
      // Only lead bytes C2 and C3 cover U+0080 to U+00FF; C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      whole = false;
      if (!substitute) return false;
      out += substitute;
      // The rest of the character's sequence goes with it.
      while (continuation(i + 1)) ++i;
    }
  }
  return whole;
}

}  // namespace quarvel
