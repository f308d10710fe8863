// The tokens of a JSON text, read from the bytes of a JsonInput: strings
// (checked, decoded, or copied a piece at a time), integers, member names
// matched against a table of names, and values stepped over, checked or
// copied as written, none of them held whole. Of what the text describes it
// knows only the table of names it is given (format.h's rows).
//
// Stepping over a list or an object by its brackets finds where the members'
// values inside it end. Those ends are remembered, so that a reader that
// steps over a value to read it later, and then steps over what it holds,
// jumps instead of reading the same bytes again.
#ifndef KORVA_DICTIONARY_JSON_SCANNER_H_
#define KORVA_DICTIONARY_JSON_SCANNER_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dictionary/format.h"
#include "dictionary/json_input.h"
#include "dictionary/json_text.h"
#include "dictionary/json_tokens.h"

namespace korva {

// A member's name and its closing quote in 16 bytes, and a mask of those
// that count, so that a name written plainly is matched by one compare. A
// name of 16 bytes or more has none: its mask asks for a 17th byte, which
// no compare gives.
struct NamePattern {
  std::array<char, 16> bytes{};
  unsigned mask = 1u << 16;
};

// The patterns of a table of members, in its order.
template <const auto& Rows>
inline constexpr auto kNamePatterns = [] {
  std::array<NamePattern, std::size(Rows)> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string_view name = Rows[i].name;
    if (name.size() >= 16) continue;
    for (size_t k = 0; k < name.size(); ++k) out[i].bytes[k] = name[k];
    out[i].bytes[name.size()] = '"';
    out[i].mask = (1u << (name.size() + 1)) - 1;
  }
  return out;
}();

class JsonScanner : public JsonInput {
 public:
  // Given each member name that ReadKey finds in no row of its table: the
  // table, the name (escapes read; empty for one holding a lone surrogate),
  // and the line and column of its opening quote.
  using UnknownMember =
      std::function<void(std::span<const Member> known, std::string_view name, int64_t line, int64_t column)>;

  // `unknownMember` (which may be empty) is kept by reference, as the
  // input's functions are.
  JsonScanner(const ChunkReader& read, const ChunkSeeker& seek, const Tap& tap,
              const UnknownMember& unknownMember)
      : JsonInput(read, seek, tap), unknownMember_(unknownMember) {}

  // Makes `text` the output: PassString, CopyText and CopyValue, appending
  // to it, call `grew` as it grows, so that what they copy, of any length,
  // is handed on in pieces rather than held.
  using Grew = void (*)(JsonScanner& scanner);
  void FlushAsItGrows(std::string& text, Grew grew) {
    output_ = &text;
    grew_ = grew;
  }

  // Steps over the value at pos_; the reader's own rules, and the JSON's
  // finer ones, are checked when it is read again. First by its brackets and
  // quotes alone, fast; where that finds no end, as JSON; and a fault of the
  // JSON is told as a reading of the value would tell it: the value is read
  // again from `start` to find it.
  template <class Read>
  bool SkipValue(const Mark& start, Read read) {
    // Only a list or an object has a remembered end or brackets to step
    // over by; stepping over a text or a number leaves the ends that the
    // latest step over found for the values read after it.
    if (const int first = Peek(); first == '{' || first == '[') {
      if (JumpOver()) return true;
      if (SkipBrackets()) return true;
    }
    if (!error_.ok() || !GoTo(start)) return false;
    if (SkipJson()) return true;
    if (error_.kind == ErrorKind::kUnreadable) return false;
    Error skipped = std::move(error_);
    error_ = {};
    if (!GoTo(start)) return false;
    read();
    // Should the reading find nothing, the skip's own reason stands.
    if (error_.ok()) error_ = std::move(skipped);
    return false;
  }

  // Steps over one JSON value without keeping it.
  bool SkipJson();

  // Whether the value at pos_ (after white space) is a text longer than
  // kMaxHeldText: one whose closing quote does not come within that many
  // bytes. Looks ahead only; a text that never closes counts as long, and
  // its fault is found where it is stepped over.
  bool LongText() {
    if (SkipSpace() != '"') return false;
    size_t i = pos_ + 1;
    for (;;) {
      i = PlainRun(i);
      if (i - pos_ > kMaxHeldText) return true;
      if (i + 1 >= end_) {
        // An escape's second byte must be in the buffer too.
        if (!Fill(i)) return true;
        continue;
      }
      const char c = buf_[i];
      if (c == '"') return false;
      i += c == '\\' ? 2 : 1;
    }
  }

  // Scans the string whose quote is at pos_ and steps over it. `body` views
  // the bytes between the quotes, valid until the next read; `escaped` says
  // whether it holds a backslash. Checks UTF-8, control characters and the
  // form of each escape; what an escape stands for is checked by Unescape.
  // Without `keep`, for a string only stepped over, what was scanned may
  // leave the buffer as the reading goes on, and `body` is not set.
  bool ScanString(std::string_view& body, bool& escaped, bool keep = true) {
    escaped = false;
    size_t i = pos_ + 1;
    const auto fill = [&] {
      if (!keep) pos_ = i;
      return Fill(i);
    };
    for (;;) {
      i = PlainRun(i);
      if (i >= end_) {
        if (!fill()) return FailAt("not valid JSON: a string is never closed", OffsetOf(i));
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(buf_[i]);
      if (c == '"') {
        if (keep) body = std::string_view(buf_.data() + pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') {
        while (end_ - i < 6 && fill()) {
        }
        if (i + 1 >= end_) return FailAt("not valid JSON: a string is never closed", OffsetOf(i));
        const char e = buf_[i + 1];
        if (e == 'u') {
          if (end_ - i < 6 || !std::isxdigit(static_cast<unsigned char>(buf_[i + 2])) ||
              !std::isxdigit(static_cast<unsigned char>(buf_[i + 3])) ||
              !std::isxdigit(static_cast<unsigned char>(buf_[i + 4])) ||
              !std::isxdigit(static_cast<unsigned char>(buf_[i + 5]))) {
            return FailAt("not valid JSON: bad \\u escape in a string", OffsetOf(i));
          }
          i += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                   e == 't') {
          i += 2;
        } else {
          return FailAt("not valid JSON: bad escape in a string", OffsetOf(i));
        }
        escaped = true;
        continue;
      }
      if (c < 0x20) return FailAt("not valid JSON: control character inside a string", OffsetOf(i));
      if (c < 0x80) {
        ++i;
        continue;
      }
      // A multi-byte sequence: the same checks as the model loader's.
      while (end_ - i < 4 && fill()) {
      }
      const size_t len = Utf8CharLength(reinterpret_cast<const unsigned char*>(buf_.data() + i), end_ - i);
      if (len == 0) return FailAt("not valid UTF-8", OffsetOf(i));
      i += len;
    }
  }

  // A known text member into `out`, its escapes decoded.
  bool ReadText(std::string_view member, std::string& out) {
    if (SkipSpace() != '"') return WrongValue(Quoted(member) + " must be a string");
    const int64_t at = Here();
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped)) return false;
    if (!escaped) {
      // clear and append: cheaper than assign, which allows for overlap.
      out.clear();
      out.append(body.data(), body.size());
      return true;
    }
    if (!Unescape(body, out)) return FailLoneSurrogate(member, body, at);
    if (out.find('\0') != std::string::npos) {
      return FailAt(Quoted(member) + " holds the character U+0000", at);
    }
    return true;
  }

  // A known text member of which only the start is needed: at least its
  // first `head` bytes (all of it when it is shorter) go to `out`, decoded;
  // the text is read in pieces and checked whole, never held.
  bool ReadTextHead(std::string_view member, std::string& out, size_t head) {
    if (SkipSpace() != '"') return WrongValue(Quoted(member) + " must be a string");
    if (head > (std::string::npos - 2) / 6) return ReadText(member, out);
    // The writer's form of a text takes at most six bytes (\u00XX) for one
    // of the text; the quotes two more.
    const size_t keep = 2 + 6 * head;
    std::string written;
    bool cut = false;
    if (!PassString(written, &member, keep, &cut)) return false;
    std::string_view body(written);
    body.remove_prefix(1);
    if (!cut) body.remove_suffix(1);  // the closing quote
    out.clear();
    for (size_t i = 0; i < body.size();) {
      const size_t slash = body.find('\\', i);
      if (slash == std::string_view::npos) {
        out.append(body.substr(i));
        break;
      }
      out.append(body.substr(i, slash - i));
      // The writer's escapes: a byte escaped by name, or \u00XX. One that
      // the cut left short ends what is decoded.
      if (slash + 1 >= body.size()) break;
      const char e = body[slash + 1];
      if (e == 'u') {
        if (slash + 6 > body.size()) break;
        out.push_back(static_cast<char>(Hex4(body.data() + slash + 2)));
        i = slash + 6;
        continue;
      }
      static constexpr std::string_view kNamed = "b\bf\fn\nr\rt\t";
      const size_t named = kNamed.find(e);
      out.push_back(named != std::string_view::npos && named % 2 == 0 ? kNamed[named + 1] : e);
      i = slash + 2;
    }
    return true;
  }

  // A known text member, appended to `out` as the writer writes it, a piece
  // at a time: a text of any length passes through the buffer without being
  // held whole.
  bool CopyText(std::string_view member, std::string& out) {
    if (SkipSpace() != '"') return WrongValue(Quoted(member) + " must be a string");
    return PassString(out, &member);
  }

  // Steps over the string whose quote is at pos_, appending it to `out` a
  // piece at a time, so that the buffer need not hold it whole; `out` is
  // flushed as it grows when it is the output
  // (FlushAsItGrows). With `member` null, the
  // string is appended as written. With it, the string is a known text
  // member's, appended as the writer writes it: a run without escapes as it
  // was read, as it holds no character the writer would escape; each escape
  // decoded and written again by the writer's rule, a surrogate pair as its
  // one character. The checks are ScanString's, at the same places; a known
  // text's are ReadText's too, in the same order: a fault of the JSON counts
  // first wherever it stands, then the first lone surrogate, then U+0000,
  // said at the quote. The reads are those of ScanString, so that a failing
  // read is met where it would be met there.
  //
  // With `keep`, at most that many bytes of it stay in `out` (which is then
  // no output): the string is still checked whole.
  bool PassString(std::string& out, const std::string_view* member, size_t keep = std::string::npos,
                  bool* cut = nullptr) {
    const size_t start = out.size();
    const auto trim = [&] {
      if (out.size() - start <= keep) return;
      out.resize(start + keep);
      if (cut != nullptr) *cut = true;
    };
    const int64_t quote = Here();
    // Taken before the quote may leave the buffer.
    std::optional<Position> quoteAt;
    std::optional<Position> loneAt;
    std::string lone;  // the lone surrogate's escape as written
    bool nul = false;
    out.push_back('"');
    size_t i = ++pos_;
    // Writes the bytes from pos_ to i, all of them plain, and steps over them.
    const auto release = [&] {
      out.append(buf_.data() + pos_, i - pos_);
      pos_ = i;
    };
    const auto more = [&] {
      release();
      trim();
      if (!quoteAt) quoteAt = Locate(quote);
      if (&out == output_) grew_(*this);
      return Fill(i);
    };
    const auto neverClosed = [&] { return FailAt("not valid JSON: a string is never closed", OffsetOf(i)); };
    const auto hex4 = [&](size_t at) {
      for (size_t k = at; k < at + 4; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(buf_[k]))) return false;
      }
      return true;
    };
    for (;;) {
      i = PlainRun(i);
      if (i >= end_) {
        if (!more()) return neverClosed();
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(buf_[i]);
      if (c == '"') {
        release();
        out.push_back('"');
        ++pos_;
        if (loneAt) {
          return FailAt(Quoted(*member) + " holds a lone surrogate escape (" + lone + ")", *loneAt);
        }
        if (nul) {
          return FailAt(Quoted(*member) + " holds the character U+0000", quoteAt ? *quoteAt : Locate(quote));
        }
        trim();
        return true;
      }
      if (c == '\\') {
        release();
        while (end_ - i < 6 && more()) {
        }
        if (i + 1 >= end_) return neverClosed();
        const char e = buf_[i + 1];
        char decoded = e;
        size_t length = 2;
        switch (e) {
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          case '"':
          case '\\':
          case '/': break;
          case 'u': {
            if (end_ - i < 6 || !hex4(i + 2)) {
              return FailAt("not valid JSON: bad \\u escape in a string", OffsetOf(i));
            }
            length = 6;
            if (member == nullptr) break;
            uint32_t cp = Hex4(buf_.data() + i + 2);
            if (cp >= 0xD800 && cp < 0xDC00) {
              // Its low half, when an escape follows.
              while (end_ - i < 7 && more()) {
              }
              const bool escape = end_ - i >= 7 && buf_[i + 6] == '\\';
              if (escape) {
                while (end_ - i < 12 && more()) {
                }
              }
              if (escape && end_ - i >= 12 && buf_[i + 7] == 'u' && hex4(i + 8)) {
                const uint32_t low = Hex4(buf_.data() + i + 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
                  length = 12;
                }
              }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              if (!loneAt) {
                loneAt = Locate(OffsetOf(i));
                lone.assign(buf_.data() + i, 6);
              }
            } else {
              nul = nul || cp == 0;
              decoded_.clear();
              AppendUtf8(decoded_, cp);
              AppendJsonStringBody(out, decoded_);
            }
            break;
          }
          default: return FailAt("not valid JSON: bad escape in a string", OffsetOf(i));
        }
        if (member == nullptr) {
          out.append(buf_.data() + i, length);
        } else if (length == 2) {
          AppendJsonStringBody(out, std::string_view(&decoded, 1));
        }
        i += length;
        pos_ = i;
        continue;
      }
      if (c < 0x20) return FailAt("not valid JSON: control character inside a string", OffsetOf(i));
      if (c < 0x80) {
        ++i;
        continue;
      }
      while (end_ - i < 4 && more()) {
      }
      const size_t len = Utf8CharLength(reinterpret_cast<const unsigned char*>(buf_.data() + i), end_ - i);
      if (len == 0) return FailAt("not valid UTF-8", OffsetOf(i));
      i += len;
    }
  }

  // Refuses the value at pos_, which the known member being read may not
  // hold, for `rule`; but a fault of the JSON itself counts first: the text
  // ending, a byte no value starts with, a scalar that is no JSON.
  bool WrongValue(std::string rule);

  // An integer written as JSON writes integers (no fraction, no exponent,
  // no leading zero) from lo to hi. A text that is no JSON number (`01`,
  // `1.`, `1e+`) is refused as such before it is taken for a number out of
  // range or with a fraction.
  bool ReadInteger(std::string_view member, int64_t lo, int64_t hi, int64_t& out) {
    const auto range = [&] {
      return Quoted(member) + " must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    };
    int c = SkipSpace();
    if (c != '-' && !(c >= '0' && c <= '9')) return WrongValue(range());
    // A number is short: its first byte stays in the buffer until it is read,
    // or until it has run on so long that its place is taken instead.
    const int64_t at = Here();
    pinned_ = at;
    struct Unpin {
      int64_t& pinned;
      ~Unpin() { pinned = -1; }
    } unpin{pinned_};
    std::optional<Position> place;
    const auto fail = [&](std::string why) {
      return place ? FailAt(std::move(why), *place) : FailAt(why, at);
    };
    const auto next = [&] {
      ++pos_;
      if (!place && Here() - at > 64) {
        place = Locate(at);
        pinned_ = -1;
      }
      return Peek();
    };
    const auto isDigit = [](int b) { return b >= '0' && b <= '9'; };
    const bool negative = c == '-';
    if (negative) c = next();
    uint64_t magnitude = 0;
    int digits = 0;
    const bool leadingZero = c == '0';
    for (; isDigit(c); c = next()) {
      if (++digits <= 19) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits == 0 || (leadingZero && digits > 1)) return fail("not valid JSON: bad number");
    if (c == '.' || c == 'e' || c == 'E') {
      // A fraction, an exponent: well formed, a number that is no integer.
      if (c == '.') {
        c = next();
        if (!isDigit(c)) return fail("not valid JSON: bad number");
        while (isDigit(c)) c = next();
      }
      if (c == 'e' || c == 'E') {
        c = next();
        if (c == '+' || c == '-') c = next();
        if (!isDigit(c)) return fail("not valid JSON: bad number");
      }
      return fail(range());
    }
    if (digits > 19 || (c != -1 && !IsSpace(static_cast<char>(c)) && c != ',' && c != '}' && c != ']')) {
      return fail(range());
    }
    // 19 digits may still pass int64.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return fail(range());
    const int64_t n = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (n < lo || n > hi) return fail(range());
    out = n;
    return true;
  }

  // Steps over the member name at pos_ and its colon. `index` is the name's
  // place in `names`, or N when the member is unknown; then `rawKey`, unless
  // null, holds the name as written, quotes included (only an unknown member
  // kept whole needs it: the others are read again from the file).
  bool ReadKey(std::span<const Member> rows, std::span<const NamePattern> patterns, const Seen& seen,
               size_t& index, std::string* rawKey) {
    const size_t N = rows.size();
    if (const int c = SkipSpace(); c != '"') return Fail(Misplaced(c));
    // Most names are a known one not yet met, written plainly: its bytes
    // and a closing quote are that string, with nothing to check. Every
    // name is compared, without a branch each: which one matches is not
    // foreseeable.
    if (patterns.size() == N && end_ - pos_ > 16) {
      const char* const at = buf_.data() + pos_ + 1;
      uint32_t found = 0;
      for (size_t row = 0; row < N; ++row) {
        const NamePattern& want = patterns[row];
        found |= static_cast<uint32_t>((SameMask(at, want.bytes.data()) & want.mask) == want.mask) << row;
      }
      found &= ~seen.Bits();
      if (found != 0) {
        index = static_cast<size_t>(std::countr_zero(found));
        pos_ += rows[index].name.size() + 2;
        if (const int c = SkipSpace(); c != ':') return Fail(Misplaced(c));
        ++pos_;
        return true;
      }
    }
    const int64_t at = Here();
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped)) return false;
    std::string_view key = body;
    if (escaped) {
      // A name with a lone surrogate is no known name: it is kept as
      // written, like any unknown member.
      key = Unescape(body, keyScratch_) ? std::string_view(keyScratch_) : std::string_view();
    }
    index = 0;
    while (index < N && rows[index].name != key) ++index;
    if (index == N && unknownMember_) {
      const Position place = Locate(at);
      unknownMember_(rows, key, place.line, place.column);
    }
    if (index == N && rawKey != nullptr) {
      rawKey->assign(1, '"');
      rawKey->append(body);
      rawKey->push_back('"');
    }
    if (index < N && seen.Has(index)) {
      return FailAt("member '" + std::string(rows[index].name) + "' appears twice in one object", at);
    }
    if (const int c = SkipSpace(); c != ':') return Fail(Misplaced(c));
    ++pos_;
    return true;
  }

  // Walks the object at pos_, `what` naming it for the message when it is
  // not one. The members of `rows` go to known(place), each at most once;

  // Walks the array at pos_, calling element(first) for each element.
  template <class Element>
  bool Elements(std::string_view member, Element element) {
    if (SkipSpace() != '[') return WrongValue(Quoted(member) + " must be an array");
    ++pos_;
    if (SkipSpace() == ']') {
      ++pos_;
      return true;
    }
    for (bool first = true;; first = false) {
      if (!element(first)) return false;
      const int next = SkipSpace();
      ++pos_;
      if (next == ']') return true;
      if (next != ',') {
        --pos_;
        return Fail(Misplaced(next));
      }
    }
  }

  // The value of an unknown member, checked as the model loader checks it
  // and kept as written from its first byte to its last.
  bool CaptureValue(std::string& out) {
    const int c = SkipSpace();
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    const Position start = Locate(Here());
    if (!CopyValue(out)) return false;
    const char* p = out.data();
    std::string why;
    if (!SkipJsonValue(p, out.data() + out.size(), why)) {
      return FailAt("not valid JSON: " + why, Within(start, out, static_cast<size_t>(p - out.data())));
    }
    if (p != out.data() + out.size())
      return FailAt("not valid JSON: unexpected character after a value", start);
    return true;
  }

  // The value at pos_ appended to `out` as written, from its first byte to
  // its last: a number or a literal to the next delimiter; else strings,
  // brackets and braces, to the bracket that closes the first. The strings'
  // own faults are found; the order of the tokens is not looked at. `out`
  // is flushed as it grows when it is the output (FlushAsItGrows).
  //
  // What the buffer holds is appended in runs: a list or an object is
  // looked at 64 bytes at a time (CopyRuns), and a token at a time
  // (CopyToken) only where that cannot tell what the bytes are: a string
  // with an escape or a byte that needs a closer look, a long run of white
  // space, the last bytes read.
  bool CopyValue(std::string& out) {
    int c = SkipSpace();
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    const bool output = &out == output_;
    if (c != '{' && c != '[' && c != '"') {
      for (;;) {
        size_t i = pos_;
        while (i < end_) {
          const char b = buf_[i];
          if (IsSpace(b) || b == ',' || b == '}' || b == ']') break;
          ++i;
        }
        out.append(buf_.data() + pos_, i - pos_);
        pos_ = i;
        if (output) grew_(*this);
        if (pos_ < end_ || !Fill()) break;
      }
      return true;
    }
    size_t depth = 0;
    if (c == '"') return CopyToken(out, depth);
    for (;;) {
      if (CopyRuns(out, depth)) return true;
      if (!CopyToken(out, depth)) return false;
      if (depth == 0) return true;
    }
  }

  // The same copy a token at a time: what CopyValue must append and find.
  bool CopyValueTokenByToken(std::string& out) {
    if (SkipSpace() == -1) return Fail(std::string(kEndsBeforeValue));
    const int c = Peek();
    if (c != '{' && c != '[' && c != '"') return CopyValue(out);
    size_t depth = 0;
    do {
      if (!CopyToken(out, depth)) return false;
    } while (depth > 0);
    return true;
  }

  // Steps over the value of an unknown member at pos_, finding the faults
  // CaptureValue finds, where it finds them, without keeping the value: a
  // value of any length passes through the buffer. A number or a literal
  // whole in the buffer, and a list or an object, are checked in tight loops
  // (ScalarEnd, CheckBracketed); at the first token those do not take, the
  // step-by-step check (CheckTokens) takes over from that token in the same
  // state, and says what and where the fault is. Inlined into its one
  // caller: a call for each unknown member is measurable.
  [[gnu::always_inline]] bool CheckValue() {
    const int c = SkipSpace();
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    // A text, the commonest such value: its scan checks all there is.
    if (c == '"') return CheckText();
    if (c == '{' || c == '[') return CheckBracketed();
    if (const size_t end = ScalarEnd(buf_.data(), end_, pos_); end < kMore) {
      const char b = buf_[end];
      if (IsSpace(b) || b == ',' || b == '}' || b == ']') {
        pos_ = end;
        return error_.ok();
      }
    }
    return CheckValueStepByStep();
  }

  // The same check, each byte outside the strings shown to ValueShape: what
  // CheckValue must find, and where.
  bool CheckValueStepByStep() {
    const int c = SkipSpace();
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    if (c == '"') return CheckText();
    ValueShape shape;
    return CheckTokens(shape, 0);
  }

 private:
  // Steps over the text at pos_, an unknown member's whole value, checking
  // it as it streams by.
  bool CheckText() {
    pinned_ = -1;
    std::string_view body;
    bool escaped;
    return ScanString(body, escaped, false) && error_.ok();
  }

  // Where the number or the literal at buf[i] ends, before `end`: kNoEnd
  // when what is there is neither, kMore when it may go on past the bytes
  // read.
  static constexpr size_t kNoEnd = ~size_t{0};
  static constexpr size_t kMore = ~size_t{0} - 1;
  [[gnu::always_inline]] static size_t ScalarEnd(const char* buf, size_t end, size_t i) {
    const auto digit = [&](size_t k) { return static_cast<unsigned char>(buf[k] - '0') < 10; };
    const char first = buf[i];
    if (first == 't' || first == 'n' || first == 'f') {
      // The four bytes after an 'f', or from a 't' or an 'n', compared at once.
      const size_t at = first == 'f' ? i + 1 : i;
      if (end - at <= 4) return kMore;
      uint32_t word;
      std::memcpy(&word, buf + at, 4);
      uint32_t want;
      std::memcpy(&want, first == 't' ? "true" : first == 'n' ? "null" : "alse", 4);
      return word == want ? at + 4 : kNoEnd;
    }
    // Each byte looked at is in the buffer: past its end, kMore.
    if (first == '-' && ++i == end) return kMore;
    if (!digit(i)) return kNoEnd;
    if (buf[i++] != '0') {
      while (i < end && digit(i)) ++i;
    }
    if (i < end && buf[i] == '.') {
      if (++i == end) return kMore;
      if (!digit(i)) return kNoEnd;
      while (i < end && digit(i)) ++i;
    }
    if (i < end && (buf[i] | 0x20) == 'e') {
      if (++i == end) return kMore;
      if ((buf[i] == '+' || buf[i] == '-') && ++i == end) return kMore;
      if (!digit(i)) return kNoEnd;
      while (i < end && digit(i)) ++i;
    }
    return i < end ? i : kMore;
  }

  // How long a number CheckBracketed reads more of the text to take whole;
  // a longer one, which could make the buffer grow, goes to CheckTokens.
  static constexpr size_t kLongestQuickNumber = 4096;

  // The bytes CheckBracketed wants in the buffer from the token it looks
  // at: a literal and the byte after it, a blank and the byte after it, a
  // short string whole.
  static constexpr size_t kCheckAhead = 64;

  // Checks the list or object at pos_ a token at a time, the brackets open
  // kept as bits (`openBits_`), each state of ValueShape's a place in the
  // code of its own. A blank run past the buffer's end, and a string, go
  // through SkipSpace and ScanString as in the step-by-step check; a token
  // out of order, or a number or a literal that may go on past the buffer's
  // end, hands the check to CheckTokens at that token, with ValueShape taken
  // up where this one stands.
  bool CheckBracketed() {
    using Next = ValueShape::Next;
    std::vector<uint64_t>& words = openBits_;
    size_t depth = 0;
    bool inObject = false;  // whether the innermost bracket open is a brace
    const auto push = [&](bool curly) __attribute__((always_inline)) {
      const size_t w = depth >> 6;
      if (w == words.size()) words.push_back(0);
      const uint64_t bit = uint64_t{1} << (depth & 63);
      words[w] = curly ? words[w] | bit : words[w] & ~bit;
      ++depth;
      inObject = curly;
    };
    // Closes the innermost bracket; false when none is left open.
    const auto pop = [&]() __attribute__((always_inline)) {
      if (--depth == 0) return false;
      inObject = ((words[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1) != 0;
      return true;
    };
    const auto closes = [&](int c) { return c == (inObject ? '}' : ']'); };
    // The reading's place and the buffer, held here while no call can
    // move them, and handed back and forth around those that can.
    const char* data = buf_.data();
    size_t at = pos_;
    size_t end = end_;
    const auto put = [&] { pos_ = at; };
    const auto get = [&] {
      data = buf_.data();
      at = pos_;
      end = end_;
    };
    // The next token's first byte, white space stepped over, with at least
    // kCheckAhead - 1 bytes in the buffer from it; kShort when the text
    // ends within kCheckAhead bytes or cannot be read past them, kFailed
    // when a run of white space is refused or ends the text.
    constexpr int kShort = -2;
    constexpr int kFailed = -3;
    const auto token = [&]() __attribute__((always_inline))->int {
      for (;;) {
        if (end - at < kCheckAhead) [[unlikely]] {
          put();
          while (end_ - pos_ < kCheckAhead && Fill()) {
          }
          get();
          if (end - at < kCheckAhead) return kShort;
        }
        const char c = data[at];
        if (!IsSpace(c)) return static_cast<unsigned char>(c);
        if (!IsSpace(data[at + 1])) return static_cast<unsigned char>(data[++at]);
        put();
        const int after = SkipSpace();
        get();
        if (after == -1) return kFailed;
      }
    };
    const auto stop = [&](int c, Next next) {
      put();
      return c == kFailed ? Fail(Misplaced(-1)) : HandOver(next, depth);
    };
    const auto handOver = [&](Next next) {
      put();
      return HandOver(next, depth);
    };
    const auto done = [&] {
      put();
      return error_.ok();
    };
    // A string at `at`: one of fewer than 16 plain bytes at once, any
    // other through ScanString.
    const auto string = [&]() __attribute__((always_inline)) {
      if (const unsigned stops = StringStopMask(data + at + 1); stops != 0) {
        const size_t quote = at + 1 + static_cast<size_t>(std::countr_zero(stops));
        if (data[quote] == '"') {
          at = quote + 1;
          return true;
        }
      }
      std::string_view body;
      bool escaped;
      put();
      const bool ok = ScanString(body, escaped, false);
      get();
      return ok;
    };
    int c;
  value:
    c = token();
    if (c < 0) return stop(c, Next::kValue);
    if (c == '"') {
      if (!string()) return false;
      goto afterValue;
    }
    if (c == '[' || c == '{') {
      push(c == '{');
      ++at;
      goto opened;
    }
    {
      size_t scalar = ScalarEnd(data, end, at);
      while (scalar == kMore && end - at < kLongestQuickNumber) {
        put();
        const bool more = Fill();
        get();
        if (!more) break;
        scalar = ScalarEnd(data, end, at);
      }
      if (scalar >= kMore) return handOver(Next::kValue);
      at = scalar;
      goto afterValue;
    }
  opened:
    c = token();
    if (c < 0) return stop(c, Next::kOpened);
    if (closes(c)) {
      ++at;
      if (!pop()) return done();
      goto afterValue;
    }
    if (!inObject) goto value;
  key:
    c = token();
    if (c < 0) return stop(c, Next::kKey);
    if (c != '"') return handOver(Next::kKey);
    if (!string()) return false;
    c = token();
    if (c < 0) return stop(c, Next::kColon);
    if (c != ':') return handOver(Next::kColon);
    ++at;
    goto value;
  afterValue:
    c = token();
    if (c < 0) return stop(c, Next::kAfterValue);
    if (c == ',') {
      ++at;
      if (inObject) goto key;
      goto value;
    }
    if (!closes(c)) return handOver(Next::kAfterValue);
    ++at;
    if (!pop()) return done();
    goto afterValue;
  }

  // Hands CheckBracketed's check to CheckTokens: `depth` brackets open,
  // their kinds in openBits_.
  [[gnu::noinline]] bool HandOver(ValueShape::Next next, size_t depth) {
    std::vector<bool> open(depth);
    for (size_t k = 0; k < depth; ++k) open[k] = ((openBits_[k >> 6] >> (k & 63)) & 1) != 0;
    ValueShape shape;
    shape.Resume(next, std::move(open));
    return CheckTokens(shape, depth);
  }

  // The step-by-step check from pos_ on, `shape` having been shown what
  // came before and `depth` brackets open (none: the value starts here).
  // CopyValue's walk finds the value's end and the faults of its strings,
  // which count first; ValueShape follows it and says what is out of order.
  bool CheckTokens(ValueShape& shape, size_t depth) {
    int c = Peek();
    std::optional<Position> fault;
    // Located when found: the place may leave the buffer before the end.
    // A literal may be refused at its start: that stays in the buffer.
    const auto step = [&](int token, int64_t at) __attribute__((always_inline)) {
      if (fault) return;
      if (!shape.Step(token, at)) fault = Locate(shape.at());
      pinned_ = fault ? -1 : shape.Pending();
    };
    struct Unpin {
      int64_t& pinned;
      ~Unpin() { pinned = -1; }
    } unpin{pinned_};
    if (depth == 0 && c != '{' && c != '[') {
      for (;;) {
        while (pos_ < end_) {
          const char b = buf_[pos_];
          if (IsSpace(b) || b == ',' || b == '}' || b == ']') break;
          step(static_cast<unsigned char>(b), Here());
          ++pos_;
        }
        if (pos_ < end_ || !Fill()) break;
      }
    } else {
      do {
        // Each shown before it is stepped over: its start leaves the buffer.
        c = Peek();
        if (c != -1 && IsSpace(static_cast<char>(c))) {
          step(ValueShape::kBlank, Here());
          c = SkipSpace();
        }
        if (c == -1) return Fail(Misplaced(c));
        if (c == '"') {
          step(ValueShape::kString, Here());
          std::string_view body;
          bool escaped;
          if (!ScanString(body, escaped, false)) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (depth == 0) return Fail(Misplaced(c));
          --depth;
        }
        step(c, Here());
        ++pos_;
      } while (depth > 0);
    }
    step(ValueShape::kEnd, Here());
    if (!error_.ok()) return false;
    if (fault) return FailAt("not valid JSON: " + shape.reason(), *fault);
    return true;
  }

  // One token of a list or an object copied by CopyValue from pos_, with
  // the white space before it: a string, a bracket (`depth` counting those
  // open) or a byte of anything else.
  bool CopyToken(std::string& out, size_t& depth) {
    const int c = SkipSpaceInto(out);
    if (c == -1) return Fail(Misplaced(c));
    if (&out == output_) grew_(*this);
    if (c == '"') return PassString(out, nullptr);
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return Fail(Misplaced(c));
      --depth;
    }
    out.push_back(static_cast<char>(c));
    ++pos_;
    return true;
  }

  // The longest run of white space CopyRuns takes; a longer one is left to
  // CopyToken, which refuses one longer than kMaxBlankRun where it ends.
  static constexpr int64_t kCopiedBlankRun = 64 << 10;

  // Copies what it can of the list or object at pos_ from the buffer, 64
  // bytes at a time, `depth` counting the brackets open outside strings:
  // true once the value's last bracket is copied. Else it stops, the bytes
  // before pos_ copied, where CopyToken must take the next token: before a
  // string holding a backslash, a control byte or one of 0x80 and above
  // (or a backslash anywhere), before a long run of white space, and before
  // the last 64 bytes in the buffer. pos_ then stands after the last byte
  // copied other than white space outside strings, where CopyToken would
  // stand after copying it.
  bool CopyRuns(std::string& out, size_t& depth) {
    size_t i = pos_;
    size_t resume = pos_;  // after the last byte other than a blank outside strings
    bool inString = false;
    bool ended = false;
    // Moves `resume` past the last of the bytes of `solid` (bit k for
    // buf_[i + k]).
    const auto after = [&](uint64_t solid) {
      if (solid != 0) resume = i + 64 - static_cast<size_t>(std::countl_zero(solid));
    };
    while (end_ - i >= 64) {
      const char* const p = buf_.data() + i;
      uint64_t quotes = 0, slashes = 0, brackets = 0, blanks = 0, unusual = 0;
      for (int k = 0; k < 4; ++k) {
        const unsigned q = ByteMask(p + 16 * k, '"');
        const unsigned s = ByteMask(p + 16 * k, '\\');
        quotes |= uint64_t{q} << (16 * k);
        slashes |= uint64_t{s} << (16 * k);
        brackets |= uint64_t{BracketMask(p + 16 * k)} << (16 * k);
        blanks |= uint64_t{BlankMask(p + 16 * k)} << (16 * k);
        unusual |= uint64_t{StringStopMask(p + 16 * k) & ~(q | s)} << (16 * k);
      }
      // Which bytes stand inside strings (an opening quote does, a closing
      // one does not) follows from the quotes alone before a backslash.
      const uint64_t inside = PrefixXor(quotes) ^ (inString ? ~uint64_t{0} : 0);
      const uint64_t trouble = slashes | (unusual & inside);
      const uint64_t before = trouble == 0 ? ~uint64_t{0} : (uint64_t{1} << std::countr_zero(trouble)) - 1;
      const uint64_t solid = ~inside & ~blanks & before;
      for (uint64_t b = brackets & ~inside & before; b != 0; b &= b - 1) {
        const size_t k = static_cast<size_t>(std::countr_zero(b));
        if ((p[k] | 0x20) == '{') {
          ++depth;
        } else if (depth == 0) {
          // No list's or object's: left to CopyToken, which refuses it.
          after(solid & ((uint64_t{1} << k) - 1));
          goto stop;
        } else if (--depth == 0) {
          resume = i + k + 1;
          ended = true;
          goto stop;
        }
      }
      after(solid);
      if (trouble != 0) break;
      inString = (inside >> 63) != 0;
      if (solid == 0 && !inString && static_cast<int64_t>(i + 64 - resume) > kCopiedBlankRun) break;
      i += 64;
    }
  stop:
    out.append(buf_.data() + pos_, resume - pos_);
    pos_ = resume;
    if (&out == output_) grew_(*this);
    return ended;
  }

  // How long a list or object stepped over must be for its end to be
  // remembered until it is used; at most kMaxRemembered such ends are kept
  // at once. Shorter ones met inside the latest step over are remembered
  // too, at most kMaxNear: the reading comes back to them soon after. A text
  // longer than kMaxHeldText is long (LongText). Fuzzing builds scale the
  // lengths down to what small inputs reach.
#ifdef KORVA_FUZZING
  static constexpr int64_t kRememberedLength = 64;
  static constexpr size_t kMaxHeldText = 24;
#else
  static constexpr int64_t kRememberedLength = 256 << 10;
  static constexpr size_t kMaxHeldText = 64 << 10;
#endif
  static constexpr size_t kMaxRemembered = 1 << 14;
  static constexpr size_t kMaxNear = 1 << 12;

  // Steps over the value at pos_ when an earlier step over the value that
  // holds it found where it ends; false, having moved nothing, when none
  // did. A value short enough to be kept behind the read is read on to its
  // end without a look, as the reading will come back to it; past a longer
  // one the reading goes on from its end, unless the buffer must keep what
  // it holds.
  bool JumpOver() {
    if (JumpNear()) return true;
    if (ends_.empty()) return false;
    const auto known = ends_.find(Here());
    if (known == ends_.end()) return false;
    const Mark end = known->second;
    ends_.erase(known);
    if (end.offset - Here() <= static_cast<int64_t>(kMaxKeptBehind)) {
      size_t i = pos_;
      while (end.offset > base_ + static_cast<int64_t>(end_)) {
        if (!Fill(i)) return false;
      }
    } else if (marked_ || valueMarked_ || pinned_ >= 0) {
      return false;
    }
    return GoTo(end);
  }

  // The same for a value the latest step over met: it is short, and the
  // reading only reads on to its end. The reading comes to these values in
  // the order they start, and looks for each once.
  bool JumpNear() {
    const int64_t here = Here();
    while (nearNext_ < nearEnds_.size() && nearEnds_[nearNext_].start < here) ++nearNext_;
    if (nearNext_ == nearEnds_.size() || nearEnds_[nearNext_].start != here) return false;
    const int64_t end = nearEnds_[nearNext_++].end;
    size_t i = pos_;
    while (end > base_ + static_cast<int64_t>(end_)) {
      if (!Fill(i)) return false;
    }
    // Forward only: the line count goes on from where it stands.
    pos_ = static_cast<size_t>(end - base_);
    return true;
  }

  // The brackets SkipBrackets found open, innermost last: the outermost
  // with where they stand and whether they open a member's value (which may
  // be stepped over in its turn; an element of a list is not), those nested
  // deeper than them as a bit each.
  struct OpenBrackets {
    static constexpr size_t kPlaced = 1024;
    struct Open {
      int64_t offset;
      bool curly;
      bool member;
    };
    std::vector<Open> placed;
    std::vector<bool> deeper;
    void Clear() {
      placed.clear();
      deeper.clear();
    }
    void Push(bool curly, int64_t offset, bool member) {
      if (placed.size() < kPlaced) [[likely]] {
        placed.push_back({offset, curly, member});
      } else {
        deeper.push_back(curly);
      }
    }
  };

  // Whether the bracket at buf_[i] follows a colon, or a colon and a blank:
  // whether it opens a member's value as files are written. One written
  // otherwise is only not remembered.
  bool AfterColon(size_t i) const {
    const char one = i >= 1 ? buf_[i - 1] : '\0';
    const char two = i >= 2 ? buf_[i - 2] : '\0';
    return (one == ':') | ((one == ' ') & (two == ':'));
  }

  // Steps over the list or object at pos_ to the bracket that closes it,
  // looking only at brackets, quotes and backslashes, 64 bytes at a time.
  // False, with pos_ anywhere, when the value is no list or object, a
  // bracket does not match, the text ends, or a run of blanks is longer than
  // the reading takes; the caller then steps over the value as JSON. The
  // ends of the members' values met inside are remembered for JumpOver: the
  // long ones until each is used, the short ones until the next step over.
  bool SkipBrackets() {
    nearEnds_.clear();
    nearNext_ = 0;
    const int first = Peek();
    if (first != '{' && first != '[') return false;
    OpenBrackets& open = open_;
    open.Clear();
    bool inString = false;
    size_t i = pos_;
    int64_t solid = OffsetOf(i);  // the last byte seen other than white space
    size_t slowTo = 0;            // up to here, one byte at a time (a backslash is near)
    for (;;) {
      if (i >= slowTo && end_ - i >= 64) {
        // Sixty-four bytes without a backslash at once: which of them stand
        // inside strings follows from the quotes alone.
        const char* const p = buf_.data() + i;
        uint64_t quotes = 0, slashes = 0, brackets = 0;
        unsigned blanks = 0xFFFFu;
        for (int k = 0; k < 4; ++k) {
          quotes |= uint64_t{ByteMask(p + 16 * k, '"')} << (16 * k);
          slashes |= uint64_t{ByteMask(p + 16 * k, '\\')} << (16 * k);
          brackets |= uint64_t{BracketMask(p + 16 * k)} << (16 * k);
          blanks &= BlankMask(p + 16 * k);
        }
        if (slashes != 0) {
          slowTo = i + 64;
          continue;
        }
        const uint64_t inside = PrefixXor(quotes) ^ (inString ? ~uint64_t{0} : 0);
        inString = (inside >> 63) != 0;
        if (blanks != 0xFFFFu || quotes != 0) {
          solid = OffsetOf(i + 63);
        } else if (!inString && OffsetOf(i + 64) - solid > kMaxBlankRun) {
          return false;
        }
        for (uint64_t b = brackets & ~inside; b != 0; b &= b - 1) {
          const size_t k = static_cast<size_t>(__builtin_ctzll(b));
          if ((p[k] | 0x20) == '{') {  // '{' or '['
            open.Push(p[k] == '{', OffsetOf(i + k), AfterColon(i + k));
            continue;
          }
          if (!Close(p[k], i + k, open)) return false;
          if (open.placed.empty()) {
            pos_ = i + k + 1;
            return SteppedOver();
          }
        }
        i += 64;
        continue;
      }
      // One byte at a time: the last bytes read, or a stretch with a backslash.
      if (i >= end_) {
        pos_ = i;  // what is behind need not stay in the buffer
        if (!Fill(i)) return false;
        continue;
      }
      const char c = buf_[i];
      if (inString) {
        if (c == '\\') {
          pos_ = i;
          if (end_ - i < 2 && !Fill(i)) return false;
          i += 2;
          continue;
        }
        if (c == '"') inString = false;
        ++i;
        continue;
      }
      if (!IsSpace(c)) {
        solid = OffsetOf(i);
      } else if (OffsetOf(i) - solid > kMaxBlankRun) {
        return false;
      }
      if (!Bracket(c, i, open, inString)) return false;
      ++i;
      if (open.placed.empty()) {
        pos_ = i;
        return SteppedOver();
      }
    }
  }

  // The end of a step over: the short values met inside, found innermost
  // first, are put in the order the reading comes to them.
  bool SteppedOver() {
    std::sort(nearEnds_.begin(), nearEnds_.end(),
              [](const NearEnd& a, const NearEnd& b) { return a.start < b.start; });
    return true;
  }

  // One byte of structure outside a string, at buf_[i]: a quote, or a
  // bracket opened or closed; false for a closing bracket that does not
  // match.
  bool Bracket(char c, size_t i, OpenBrackets& open, bool& inString) {
    switch (c) {
      case '"': inString = true; return true;
      case '{':
      case '[': open.Push(c == '{', OffsetOf(i), AfterColon(i)); return true;
      case '}':
      case ']': return Close(c, i, open);
      default: return true;
    }
  }

  // The closing bracket `c` at buf_[i]; false when it does not match.
  [[gnu::always_inline]] bool Close(char c, size_t i, OpenBrackets& open) {
    if (!open.deeper.empty()) {
      if (open.deeper.back() != (c == '}')) return false;
      open.deeper.pop_back();
      return true;
    }
    if (open.placed.empty() || open.placed.back().curly != (c == '}')) return false;
    const OpenBrackets::Open closed = open.placed.back();
    open.placed.pop_back();
    // The value stepped over is read next, not stepped over: only those
    // inside it are remembered.
    if (!closed.member || open.placed.empty()) return true;
    const int64_t end = OffsetOf(i + 1);
    if (end - closed.offset < kRememberedLength) {
      if (nearEnds_.size() < kMaxNear) nearEnds_.push_back({closed.offset, end});
    } else if (ends_.size() < kMaxRemembered) [[unlikely]] {
      ends_.emplace(closed.offset, Mark{end, Locate(end)});
    }
    return true;
  }

  // A member's name and its colon.
  bool SkipKey();

  // A number or a literal, checked as it is stepped over.
  bool SkipScalar();

  // Steps from `i` over plain printable ASCII inside a string, which needs no
  // look, 16 bytes at a time, to the first byte that does (a signed compare
  // with 0x20 catches control bytes and every byte of 0x80 and above), or to
  // where fewer than 16 bytes are left.
  size_t PlainRun(size_t i) const {
    while (i + 16 <= end_) {
      if (const unsigned mask = StringStopMask(buf_.data() + i); mask != 0) {
        return i + static_cast<size_t>(__builtin_ctz(mask));
      }
      i += 16;
    }
    return i;
  }

  // A known text whose escapes the scanner found well formed but which
  // cannot be decoded: it holds a lone surrogate, said as the model says it.
  bool FailLoneSurrogate(std::string_view member, std::string_view body, int64_t quote);

  // The place of byte `k` of `text`, which starts at `start` in the file.
  static Position Within(Position start, std::string_view text, size_t k);

  // `name` in single quotes, as the messages name a member. (Built by
  // appending: g++ 12 at -O3 takes "'" + std::string(...) for an overlapping
  // copy, a false alarm.)
  static std::string Quoted(std::string_view name);

  const UnknownMember& unknownMember_;
  // The output, and what to call as it grows.
  std::string* output_ = nullptr;
  Grew grew_ = [](JsonScanner&) {};
  // Where long values that a step over met inside end, by where they start.
  std::unordered_map<int64_t, Mark> ends_;
  // Where shorter values that the latest step over met inside end, in the
  // order they start; those before nearNext_ are passed.
  struct NearEnd {
    int64_t start;
    int64_t end;
  };
  std::vector<NearEnd> nearEnds_;
  size_t nearNext_ = 0;
  // The brackets open in a step over, kept from one to the next.
  OpenBrackets open_;
  std::string decoded_;  // a character decoded from an escape
  std::string keyScratch_;
  // The brackets open in CheckBracketed, a bit each (set for a brace),
  // kept from one check to the next.
  std::vector<uint64_t> openBits_;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_SCANNER_H_
