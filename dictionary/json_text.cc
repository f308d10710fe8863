/*
 * Checks, skips and writes JSON text held in memory, byte by byte and without building a tree.
 * SkipJsonValue drives the private Skip helpers, which share one cursor `p`: it moves forward past
 * what is accepted, and on failure it stays where the grammar broke while `what` receives the
 * reason. Surrogate pairing is not part of that grammar check; FindEscapeFault looks at it
 * separately, on the text between the quotes. AppendJsonString goes the other way and escapes raw
 * text, and PositionOf turns a byte offset into a line and column.
 */
#include "dictionary/json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korva {
namespace {

// Just the four JSON whitespace characters; std::isspace would also take vertical tab and form
// feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void SkipSpace(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

// Steps over the string starting at the quote under `p`, checking its escapes.
bool SkipString(const char*& p, const char* end, std::string& what) {
  ++p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) {
      what = "control character inside a string";
      return false;
    }
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, so it ends up as an unterminated
      // string.
      if (p + 1 >= end) break;
      const char e = p[1];
      if (e == 'u') {
        // The escape takes six bytes: backslash, 'u' and four hex digits. The length test comes
        // first so that p[5] stays inside the buffer.
        if (end - p < 6 || !IsHex(p[2]) || !IsHex(p[3]) || !IsHex(p[4]) || !IsHex(p[5])) {
          what = "bad \\u escape in a string";
          return false;
        }
        p += 6;
        continue;
      }
      // strchr also finds the terminator of its list, so a NUL byte after the backslash needs its
      // own test.
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        what = "bad escape in a string";
        return false;
      }
      p += 2;
      continue;
    }
    ++p;
  }
  what = "unterminated string";
  return false;
}

bool SkipNumber(const char*& p, const char* end, std::string& what) {
  if (p < end && *p == '-') ++p;
  // A leading zero stands alone. For "012" this returns true with `p` on the '1', and the caller
  // then rejects that character.
  if (p < end && *p == '0') {
    ++p;
  } else if (p < end && IsDigit(*p)) {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    what = "bad number";
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !IsDigit(*p)) {
      what = "bad number";
      return false;
    }
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !IsDigit(*p)) {
      what = "bad number";
      return false;
    }
    while (p < end && IsDigit(*p)) ++p;
  }
  return true;
}

bool SkipLiteral(const char*& p, const char* end, std::string& what) {
  for (const char* word : {"true", "false", "null"}) {
    const size_t n = std::strlen(word);
    // The length test keeps memcmp within the buffer. A longer word such as "nullx" passes here
    // and fails at the caller's check of the next character.
    if (static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0) {
      p += n;
      return true;
    }
  }
  what = "expected a JSON value";
  return false;
}

}  // namespace

// Nesting is kept in a vector instead of by recursion, so deep input uses heap and not call stack.
// On success `p` is just past the value, and anything after its delimiter is left to the caller.
bool SkipJsonValue(const char*& p, const char* end, std::string& what) {
  // Open containers, innermost last: '{' or '['.
  std::vector<char> open;
  // The value is whole once no container is open; it must end at a
  // delimiter, so that "12abc" is not taken for a number.
  const auto finished = [&] {
    // The end of the buffer is a valid delimiter too. NUL is tested apart because strchr would
    // match it against the terminator.
    if (p < end && (*p == '\0' || std::strchr(",}] \t\r\n", *p) == nullptr)) {
      what = "unexpected character after a value";
      return false;
    }
    return true;
  };
  enum class Want { kValue, kKey, kAfterValue } want = Want::kValue;
  for (;;) {
    SkipSpace(p, end);
    if (want == Want::kKey) {
      if (p >= end || *p != '"') {
        what = "expected a member name";
        return false;
      }
      if (!SkipString(p, end, what)) return false;
      SkipSpace(p, end);
      if (p >= end || *p != ':') {
        what = "expected ':' after a member name";
        return false;
      }
      ++p;
      want = Want::kValue;
      continue;
    }
    if (want == Want::kValue) {
      if (p >= end) {
        what = "expected a JSON value";
        return false;
      }
      const char c = *p;
      if (c == '{' || c == '[') {
        ++p;
        SkipSpace(p, end);
        const char close = c == '{' ? '}' : ']';
        // An empty container is accepted only here, directly after its opening bracket, and is
        // never pushed. After a comma a key or value is required, so "[1,]" fails with "expected a
        // JSON value".
        if (p < end && *p == close) {
          ++p;
          if (open.empty()) return finished();
          want = Want::kAfterValue;
        } else {
          open.push_back(c);
          want = c == '{' ? Want::kKey : Want::kValue;
        }
        continue;
      }
      bool ok;
      if (c == '"') {
        ok = SkipString(p, end, what);
      } else if (c == '-' || IsDigit(c)) {
        ok = SkipNumber(p, end, what);
      } else {
        ok = SkipLiteral(p, end, what);
      }
      if (!ok) return false;
      if (open.empty()) return finished();
      // This state is entered only with a container open, which is what makes open.back() below
      // valid.
      want = Want::kAfterValue;
      continue;
    }
    // After a value inside a container: close it or move to the next element.
    const char container = open.back();
    if (p < end && *p == ',') {
      ++p;
      want = container == '{' ? Want::kKey : Want::kValue;
      continue;
    }
    const char close = container == '{' ? '}' : ']';
    if (p < end && *p == close) {
      ++p;
      open.pop_back();
      if (open.empty()) return finished();
      continue;
    }
    what = container == '{' ? "expected ',' or '}'" : "expected ',' or ']'";
    return false;
  }
}

// Returns the first bad escape if there is one, otherwise the first lone surrogate, otherwise a
// default EscapeFault. Offsets count from the start of `body`.
EscapeFault FindEscapeFault(std::string_view body) {
  // The four hex digits of the \u escape at `i`, or -1 when it is not one.
  const auto code_unit = [&](size_t i) -> int32_t {
    if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return -1;
    int32_t unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char c = body[k];
      if (!IsHex(c)) return -1;
      // Setting bit 0x20 lowercases a letter, so 'A' and 'a' both give 10.
      unit = unit * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
  };
  // A bad escape anywhere makes the text no JSON, which counts before a lone
  // surrogate: that is grammatical, only not a character.
  size_t lone = std::string_view::npos;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (i + 1 == body.size()) return {EscapeFault::kBadEscape, i};
    const char e = body[i + 1];
    if (e != 'u') {
      if (e == '\0' || std::strchr("\"\\/bfnrt", e) == nullptr) return {EscapeFault::kBadEscape, i};
      ++i;
      continue;
    }
    const int32_t unit = code_unit(i);
    if (unit < 0) return {EscapeFault::kBadEscape, i};
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    // For a high surrogate the partner must start right after its six bytes; code_unit gives -1 if
    // the text ends first.
    const int32_t low = high ? code_unit(i + 6) : -1;
    if (high && low >= 0xDC00 && low <= 0xDFFF) {
      i += 6;
    } else if ((high || (unit >= 0xDC00 && unit <= 0xDFFF)) && lone == std::string_view::npos) {
      lone = i;
    }
    i += 5;
  }
  if (lone != std::string_view::npos) return {EscapeFault::kLoneSurrogate, lone};
  return {};
}

// Returns the length of the UTF-8 character at `s`, or 0 if it is malformed or cut off.
// `available` must be at least 1, as s[0] is read unchecked.
size_t Utf8CharLength(const unsigned char* s, size_t available) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong form
    if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // no overlong form
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Continuation bytes, the always overlong leads 0xC0 and 0xC1, and leads above 0xF4 cannot
    // start a character.
    return 0;
  }
  if (available < length || s[1] < low || s[1] > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  }
  return length;
}

std::string_view SpecialName(int32_t code) {
  switch (code) {
    case MISSING: return "MISSING";
    case NOTAPPL: return "NOTAPPL";
    case DEFAULT: return "DEFAULT";
    default: return {};
  }
}

// Compares against SpecialName, so the spellings live in one place. The match is exact, and an
// unknown or empty name gives 0.
int32_t SpecialCodeOf(std::string_view name) {
  for (const int32_t code : {MISSING, NOTAPPL, DEFAULT}) {
    if (SpecialName(code) == name) return code;
  }
  return 0;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendJsonStringBody(out, text);
  out.push_back('"');
}

// Whether any of the eight bytes of `w` is a control byte, a quote or a
// backslash: each needs an escape.
bool NeedsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // Subtracting 1 from a zero byte sets its high bit, and `~x` discards bytes that had it already.
  // A borrow can mark a neighbouring byte wrongly, but only after a real match below it, so the
  // yes or no answer is exact.
  const auto zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return (((w - kOnes * 0x20) & ~w & kHigh) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'))) != 0;
}

// `text` must not view `out`, since appending may reallocate it. Bytes from 0x80 up are copied as
// they are, without a UTF-8 check.
void AppendJsonStringBody(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  // Most texts need no escape: eight bytes are looked at together.
  const char* p = run;
  for (uint64_t w; end - p >= 8; p += 8) {
    // memcpy because `p` may be unaligned. Byte order does not matter, as NeedsEscape asks about
    // any of the eight.
    std::memcpy(&w, p, 8);
    if (NeedsEscape(w)) break;
  }
  // Takes over at the first block with a hit, or at the last seven bytes or fewer. `run` still
  // marks the start of the text, so the skipped blocks are copied with the first append.
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
}

TextPosition PositionOf(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const int64_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const size_t last_newline = before.rfind('\n');
  const int64_t column = last_newline == std::string_view::npos ? static_cast<int64_t>(offset) + 1
                                                                : static_cast<int64_t>(offset - last_newline);
  return {line, column};
}

}  // namespace korva
