// UTF-8 as the edits read and write it: one character at a time, a code
// point appended, a text checked whole.
#ifndef KORVA_EDITS_UTF8_H_
#define KORVA_EDITS_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace korva {

// The length of the UTF-8 character at the start of `text` (its code point
// in `cp`), or 0 when none starts there: a bad lead byte, a continuation
// missing, an overlong form, a surrogate or a code point past U+10FFFF.
inline size_t Utf8Character(std::string_view text, char32_t& cp) {
  const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return length;
}

// `cp` appended to `out` in UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether `text` is well-formed UTF-8.
inline bool IsUtf8(std::string_view text) {
  for (size_t k = 0; k < text.size();) {
    char32_t cp;
    const size_t length = Utf8Character(text.substr(k), cp);
    if (length == 0) return false;
    k += length;
  }
  return true;
}

}  // namespace korva

#endif  // KORVA_EDITS_UTF8_H_
