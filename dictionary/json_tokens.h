// JSON's tokens, apart from what a dictionary means: the bytes that matter
// sixteen at a time, line breaks counted, escapes decoded, the reasons a
// text is refused where a value, a separator or a name should stand, and the
// order of a value's tokens checked as they stream by. The reader
// (json_stream.cc) walks the dictionary's objects on top of these; nothing
// here knows a member name.
#ifndef KORVA_DICTIONARY_JSON_TOKENS_H_
#define KORVA_DICTIONARY_JSON_TOKENS_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Sixteen bytes looked at together: bit i of each mask stands for byte i.
// SSE2 is part of every x86-64; elsewhere the same masks come a byte at a
// time.
#if defined(__SSE2__)
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned Mask16(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
inline unsigned BlankMask(const char* p) {
  const __m128i v = Load16(p);
  return Mask16(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))));
}
// The bytes a string's scan must stop at: a quote, a backslash, a control
// byte, and (by the signed compare) every byte of 0x80 and above.
inline unsigned StringStopMask(const char* p) {
  const __m128i v = Load16(p);
  return Mask16(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
}
inline unsigned SameMask(const char* a, const char* b) {
  return Mask16(_mm_cmpeq_epi8(Load16(a), Load16(b)));
}
inline unsigned ByteMask(const char* p, char c) {
  return Mask16(_mm_cmpeq_epi8(Load16(p), _mm_set1_epi8(c)));
}
// Brackets: '[' and ']' differ from '{' and '}' in one bit (0x20).
inline unsigned BracketMask(const char* p) {
  const __m128i folded = _mm_or_si128(Load16(p), _mm_set1_epi8(0x20));
  return Mask16(
      _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
}
#else
template <class Test>
inline unsigned MaskOf(Test test) {
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) mask |= static_cast<unsigned>(test(i)) << i;
  return mask;
}
inline unsigned BlankMask(const char* p) {
  return MaskOf([&](unsigned i) { return IsSpace(p[i]); });
}
inline unsigned StringStopMask(const char* p) {
  return MaskOf([&](unsigned i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  });
}
inline unsigned SameMask(const char* a, const char* b) {
  return MaskOf([&](unsigned i) { return a[i] == b[i]; });
}
inline unsigned ByteMask(const char* p, char c) {
  return MaskOf([&](unsigned i) { return p[i] == c; });
}
inline unsigned BracketMask(const char* p) {
  return MaskOf([&](unsigned i) { return p[i] == '{' || p[i] == '}' || p[i] == '[' || p[i] == ']'; });
}
#endif

// Bit i set where an odd number of the bits 0..i of `x` are.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

inline size_t CountNewlines(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Byte counters summed 16 bytes at a time, emptied before they can wrap:
  // no population count, which x86-64 without -march has only as a call.
  const __m128i newline = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    __m128i counters = _mm_setzero_si128();
    // 63 rounds of four loads, then single ones: at most 255 in a counter.
    for (int k = 0; k < 63 && i + 64 <= n; ++k, i += 64) {
      const __m128i a =
          _mm_add_epi8(_mm_cmpeq_epi8(Load16(p + i), newline), _mm_cmpeq_epi8(Load16(p + i + 16), newline));
      const __m128i b = _mm_add_epi8(_mm_cmpeq_epi8(Load16(p + i + 32), newline),
                                     _mm_cmpeq_epi8(Load16(p + i + 48), newline));
      counters = _mm_sub_epi8(counters, _mm_add_epi8(a, b));
    }
    for (int k = 0; k < 3 && i + 16 <= n; ++k, i += 16) {
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(Load16(p + i), newline));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#else
  for (; i + 16 <= n; i += 16) count += static_cast<size_t>(__builtin_popcount(ByteMask(p + i, '\n')));
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// Appends the UTF-8 form of `cp`.
inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline uint32_t Hex4(const char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Decodes the escapes of a string body whose escapes the scanner has found
// well formed. As the model loader does, a \u escape of a high surrogate must
// be followed by one of a low surrogate, and a low surrogate alone is refused.
inline bool Unescape(std::string_view body, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < body.size()) {
    const size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, slash - i));
    const char e = body[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = Hex4(body.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return false;
          const uint32_t low = Hex4(body.data() + i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
          i += 6;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out.push_back(e);  // '"', '\\' or '/'
    }
  }
  return true;
}

inline constexpr std::string_view kEndsBeforeValue =
    "not valid JSON: the text ends where a value should start";

// Whether `c` may start a JSON value.
inline bool StartsValue(int c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

inline std::string CannotStartValue(int c) {
  if (c > 0x20 && c < 0x7F)
    return std::string("not valid JSON: a JSON value cannot start with '") + char(c) + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("not valid JSON: a JSON value cannot start with the byte 0x") + kHex[(c >> 4) & 15] +
         kHex[c & 15];
}

// Why the text is refused at `c` (-1: its end) where the grammar wants
// something else: a separator, a member name, the end of a list.
inline std::string Misplaced(int c) {
  if (c == -1) return "not valid JSON: the text ends too soon";
  return "not valid JSON: a comma, colon, bracket or brace is missing or out of place";
}

// The order of a JSON value's tokens checked as SkipJsonValue checks a
// value held whole, with its reasons and at its places, while the value
// streams by: it is shown the bytes outside the value's strings (a run of
// blanks as one), each string whole (the reader checks what is inside),
// and the value's end. The first fault stands; what comes after it is not
// looked at. The brackets open take a bit each.
class ValueShape {
 public:
  static constexpr int kBlank = -2;
  static constexpr int kString = -3;
  static constexpr int kEnd = -4;

  // `c` a byte (0 to 255) or one of the above, at `at` in the file; false
  // once a fault is found (reason() and at() then say which).
  bool Step(int c, int64_t at) {
    if (!why_.empty()) return false;
    for (;;) {
      switch (want_) {
        case Want::kValue:
          if (c == kBlank) return true;
          if (c == kString) return Complete();
          if (c == '{' || c == '[') {
            opened_ = c == '{';
            want_ = Want::kOpened;
            return true;
          }
          if (c == kEnd) return Fail("expected a JSON value", at);
          if (c == '-' || IsDigit(c)) {
            want_ = Want::kNumber;
            number_ = c == '-' ? Number::kSign : c == '0' ? Number::kZero : Number::kInt;
            return true;
          }
          word_ = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
          if (word_.empty()) return Fail("expected a JSON value", at);
          wordAt_ = at;
          matched_ = 1;
          want_ = Want::kLiteral;
          return true;
        case Want::kOpened:
          if (c == kBlank) return true;
          if (c == (opened_ ? '}' : ']')) return Complete();
          open_.push_back(opened_);
          want_ = opened_ ? Want::kKey : Want::kValue;
          continue;
        case Want::kKey:
          if (c == kBlank) return true;
          if (c != kString) return Fail("expected a member name", at);
          want_ = Want::kColon;
          return true;
        case Want::kColon:
          if (c == kBlank) return true;
          if (c != ':') return Fail("expected ':' after a member name", at);
          want_ = Want::kValue;
          return true;
        case Want::kAfterValue: {
          if (c == kBlank) return true;
          const bool curly = open_.back();
          if (c == ',') {
            want_ = curly ? Want::kKey : Want::kValue;
            return true;
          }
          if (c != (curly ? '}' : ']'))
            return Fail(curly ? "expected ',' or '}'" : "expected ',' or ']'", at);
          open_.pop_back();
          return Complete();
        }
        case Want::kNumber:
          if (!MoreNumber(c)) return Fail("bad number", at);
          if (want_ == Want::kNumber) return true;
          continue;  // the number ended before c
        case Want::kLiteral:
          if (c != static_cast<unsigned char>(word_[matched_])) return Fail("expected a JSON value", wordAt_);
          if (++matched_ == word_.size()) Complete();
          return true;
        case Want::kDone:
          if (c == kBlank || c == kEnd) return true;
          return Fail("unexpected character after a value", at);
      }
    }
  }

  // What may come next inside a list or an object whose tokens so far were
  // in order.
  enum class Next : uint8_t {
    kValue,       // a value: after '[', ',' in a list, or ':'
    kOpened,      // a value, a name or the closing bracket, after '[' or '{'
    kKey,         // a member name, after ',' in an object
    kColon,       // ':', after a member name
    kAfterValue,  // ',' or the closing bracket
  };

  // Takes the check up where the tokens shown elsewhere left it: the
  // brackets open (`open`, outermost first, true for a brace; for kOpened the
  // last is the one just opened) and what comes next. A check taken up so
  // goes on as if it had been shown those tokens itself.
  void Resume(Next next, std::vector<bool> open) {
    open_ = std::move(open);
    switch (next) {
      case Next::kValue: want_ = Want::kValue; break;
      case Next::kOpened:
        opened_ = open_.back();
        open_.pop_back();
        want_ = Want::kOpened;
        break;
      case Next::kKey: want_ = Want::kKey; break;
      case Next::kColon: want_ = Want::kColon; break;
      case Next::kAfterValue: want_ = Want::kAfterValue; break;
    }
  }

  const std::string& reason() const { return why_; }
  int64_t at() const { return at_; }
  // Where a fault found later may yet be said to be, behind the token now
  // shown: a literal's start; -1 when nowhere.
  int64_t Pending() const { return want_ == Want::kLiteral ? wordAt_ : -1; }

 private:
  enum class Want : uint8_t { kValue, kOpened, kKey, kColon, kAfterValue, kNumber, kLiteral, kDone };
  enum class Number : uint8_t { kSign, kZero, kInt, kDot, kFrac, kE, kESign, kExp };

  static bool IsDigit(int c) { return c >= '0' && c <= '9'; }

  // A value ended: the next is a separator, or nothing.
  bool Complete() {
    want_ = open_.empty() ? Want::kDone : Want::kAfterValue;
    return true;
  }

  // Takes `c` into the number; or ends it before `c` (Complete); false
  // when the number may neither go on with `c` nor end before it.
  bool MoreNumber(int c) {
    const bool digit = IsDigit(c);
    switch (number_) {
      case Number::kSign: number_ = c == '0' ? Number::kZero : Number::kInt; return digit;
      case Number::kDot: number_ = Number::kFrac; return digit;
      case Number::kE:
        if (c == '+' || c == '-') {
          number_ = Number::kESign;
          return true;
        }
        [[fallthrough]];
      case Number::kESign: number_ = Number::kExp; return digit;
      case Number::kInt:
        if (digit) return true;
        [[fallthrough]];
      case Number::kZero:
        if (c == '.') {
          number_ = Number::kDot;
          return true;
        }
        [[fallthrough]];
      case Number::kFrac:
        if (digit && number_ == Number::kFrac) return true;
        if (c == 'e' || c == 'E') {
          number_ = Number::kE;
          return true;
        }
        break;
      case Number::kExp:
        if (digit) return true;
        break;
    }
    Complete();
    return true;
  }

  bool Fail(std::string_view why, int64_t at) {
    why_ = why;
    at_ = at;
    return false;
  }

  Want want_ = Want::kValue;
  Number number_ = Number::kInt;
  bool opened_ = false;
  std::vector<bool> open_;  // true for a brace
  std::string_view word_;
  size_t matched_ = 0;
  int64_t wordAt_ = 0;
  std::string why_;
  int64_t at_ = 0;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_TOKENS_H_
