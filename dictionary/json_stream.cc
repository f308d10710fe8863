#include "dictionary/json_stream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "dictionary/json_reader.h"
#include "dictionary/json_text.h"

namespace korva {
namespace {

// Read size; the buffer grows past it only for a single token that is longer.
constexpr size_t kChunk = 256 * 1024;
// The writer hands the sink pieces of about this size.
constexpr size_t kFlushSize = 1 << 20;
// The notes go to their sink in pieces of about this size.
constexpr size_t kNoteFlushSize = 64 << 10;
// The longest value set kept whole in the buffer to be copied as it stands.
constexpr size_t kMaxCopied = 4 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Sixteen bytes looked at together: bit i of each mask stands for byte i.
// SSE2 is part of every x86-64; elsewhere the same masks come a byte at a
// time.
#if defined(__SSE2__)
__m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
unsigned Mask16(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
unsigned EqualMask(const char* p, char c) { return Mask16(_mm_cmpeq_epi8(Load16(p), _mm_set1_epi8(c))); }
unsigned BlankMask(const char* p) {
  const __m128i v = Load16(p);
  return Mask16(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))));
}
// The bytes a string's scan must stop at: a quote, a backslash, a control
// byte, and (by the signed compare) every byte of 0x80 and above.
unsigned StringStopMask(const char* p) {
  const __m128i v = Load16(p);
  return Mask16(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
}
unsigned SameMask(const char* a, const char* b) { return Mask16(_mm_cmpeq_epi8(Load16(a), Load16(b))); }
#else
template <class Test>
unsigned MaskOf(Test test) {
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) mask |= static_cast<unsigned>(test(i)) << i;
  return mask;
}
unsigned EqualMask(const char* p, char c) {
  return MaskOf([&](unsigned i) { return p[i] == c; });
}
unsigned BlankMask(const char* p) {
  return MaskOf([&](unsigned i) { return IsSpace(p[i]); });
}
unsigned StringStopMask(const char* p) {
  return MaskOf([&](unsigned i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  });
}
unsigned SameMask(const char* a, const char* b) {
  return MaskOf([&](unsigned i) { return a[i] == b[i]; });
}
#endif

size_t CountNewlines(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) count += static_cast<size_t>(__builtin_popcount(EqualMask(p + i, '\n')));
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// Appends the UTF-8 form of `cp`.
void AppendUtf8(std::string& out, uint32_t cp) {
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

uint32_t Hex4(const char* p) {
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
bool Unescape(std::string_view body, std::string& out) {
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

// Output in the making: the text of the dictionary and the visitor's notes.
// Parts of the text that the input gives out of the layout's order are made
// in channels of their own and joined in order later.
struct Channel {
  std::string text;
  std::string notes;
  void Append(const Channel& other) {
    text.append(other.text);
    notes.append(other.notes);
  }
};

// A comma, a line break and room for the deepest indentation the layout
// has (a pair's members stand at depth 13), so that a line's start is one
// append.
constexpr int kMaxDepth = 64;
struct LineStarts {
  char text[2 + 2 * kMaxDepth + 16];  // and what a 16-byte compare reads past
  constexpr LineStarts() : text{} {
    text[0] = ',';
    text[1] = '\n';
    for (size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr LineStarts kLineStarts;

void Newline(std::string& out, int depth) {
  out.append(kLineStarts.text + 1, 1 + 2 * static_cast<size_t>(depth));
}

// Starts a member of an object whose members stand at `depth`; `quoted` is
// the member's name with its quotes, colon and blank.
template <size_t N>
void Key(std::string& out, bool first, int depth, const char (&quoted)[N]) {
  const size_t skip = first ? 1 : 0;
  out.append(kLineStarts.text + skip, 2 - skip + 2 * static_cast<size_t>(depth));
  out.append(quoted, N - 1);
}

void Key(std::string& out, bool first, int depth, std::string_view name) {
  const size_t skip = first ? 1 : 0;
  out.append(kLineStarts.text + skip, 2 - skip + 2 * static_cast<size_t>(depth));
  out.push_back('"');
  out.append(name);
  out.append("\": ");
}

void WriteUnknown(std::string& out, int depth, const UnknownMembers& unknown) {
  for (const UnknownMember& member : unknown) {
    out.push_back(',');
    Newline(out, depth);
    out.append(member.key);
    out.append(": ");
    out.append(member.value);
  }
}

// The known members of one object written in the layout's order although
// they are read in any: member i goes straight to the output when every
// member before it is out, else into a channel of its own held until then.
template <size_t N>
class Slots {
 public:
  explicit Slots(Channel*& current) : current_(current) {}

  template <class Write>
  bool Put(size_t i, Write write) {
    if (i == next_) {
      if (!write()) return false;
      ++next_;
      Drain();
      return true;
    }
    held_[i].emplace();
    Channel* saved = current_;
    current_ = &*held_[i];
    const bool ok = write();
    current_ = saved;
    return ok;
  }

  // At the object's end: the members still out of place, each member that
  // never came by write_default(i).
  template <class WriteDefault>
  void Finish(WriteDefault write_default) {
    while (next_ < N) {
      if (held_[next_]) {
        current_->Append(*held_[next_]);
        held_[next_].reset();
      } else {
        write_default(next_);
      }
      ++next_;
    }
  }

 private:
  void Drain() {
    while (next_ < N && held_[next_]) {
      current_->Append(*held_[next_]);
      held_[next_].reset();
      ++next_;
    }
  }

  Channel*& current_;
  size_t next_ = 0;
  std::array<std::optional<Channel>, N> held_;
};

class Streamer {
 public:
  Streamer(const ChunkReader& read, const ValueSetVisitor& visit, StreamTarget& target)
      : read_(read), visit_(visit), target_(target), buf_(kChunk), writing_(static_cast<bool>(target.sink)) {}

  Error Run() {
    if (!Body() && error_.ok()) Fail("not valid JSON");
    if (!error_.ok()) return error_;
    root_.text.push_back('\n');
    Flush();
    if (target_.noteSink) {
      if (!root_.notes.empty()) target_.noteSink(root_.notes);
    } else {
      target_.notes = std::move(root_.notes);
    }
    return error_;
  }

 private:
  // ---- Input ------------------------------------------------------------

  // Reads more behind what is there, keeping the bytes from pos_ on; `i`, an
  // index into the buffer at or past pos_, follows the bytes it points to.
  // Returns false at the end of the text or on a read error.
  bool Fill(size_t& i) {
    if (eof_) return false;
    // A value set that may be copied as it stands keeps its text in the
    // buffer, up to a bound; past it, it is written from what was read.
    if (marked_ && mayDropMark_ && pos_ - mark_ > kMaxCopied) marked_ = false;
    const size_t keep = marked_ ? mark_ : valueMarked_ ? valueMark_ : pos_;
    if (keep > 0) {
      const size_t dropped = keep;
      const size_t lines = CountNewlines(buf_.data(), dropped);
      if (lines > 0) {
        lines_ += lines;
        const void* last = memrchr(buf_.data(), '\n', dropped);
        lastNewline_ = base_ + static_cast<int64_t>(static_cast<const char*>(last) - buf_.data());
      }
      std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
      base_ += static_cast<int64_t>(dropped);
      end_ -= dropped;
      i -= dropped;
      pos_ -= dropped;
      mark_ -= std::min(mark_, dropped);
      valueMark_ -= std::min(valueMark_, dropped);
    }
    if (end_ + kChunk / 2 > buf_.size()) buf_.resize(std::max(buf_.size() * 2, end_ + kChunk));
    for (;;) {
      const ssize_t n = read_(buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = {ErrorKind::kUnreadable, std::string("cannot read the dictionary: ") + std::strerror(errno)};
        eof_ = true;
        return false;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  bool Fill() {
    size_t unused = pos_;
    return Fill(unused);
  }

  // The byte at pos_, or -1 at the end of the text.
  int Peek() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }

  int SkipSpace() {
    for (;;) {
      if (pos_ < end_ && !IsSpace(buf_[pos_])) return static_cast<unsigned char>(buf_[pos_]);
      // The layout's indentation makes long runs: 16 bytes at a time.
      while (pos_ + 16 <= end_) {
        const unsigned other = ~BlankMask(buf_.data() + pos_) & 0xFFFFu;
        if (other != 0) {
          pos_ += static_cast<size_t>(__builtin_ctz(other));
          return static_cast<unsigned char>(buf_[pos_]);
        }
        pos_ += 16;
      }
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (!IsSpace(c)) return static_cast<unsigned char>(c);
        ++pos_;
      }
      if (!Fill()) return -1;
    }
  }

  // The offset in the file of the byte at pos_.
  int64_t Here() const { return base_ + static_cast<int64_t>(pos_); }
  int64_t OffsetOf(size_t i) const { return base_ + static_cast<int64_t>(i); }

  bool Fail(std::string what) { return FailAt(std::move(what), Here()); }

  // Refuses the text for a fault at `offset` in the file. The line is
  // counted in what is still in the buffer, so a fault found after its
  // place was dropped from it is given at the start of the buffer.
  bool FailAt(std::string what, int64_t offset) {
    if (!error_.ok()) return false;
    offset = std::max(offset, base_);
    const size_t at = std::min(static_cast<size_t>(offset - base_), end_);
    offset = base_ + static_cast<int64_t>(at);
    const size_t lines = CountNewlines(buf_.data(), at);
    int64_t lastNewline = lastNewline_;
    if (lines > 0) {
      const void* last = memrchr(buf_.data(), '\n', at);
      lastNewline = base_ + static_cast<int64_t>(static_cast<const char*>(last) - buf_.data());
    }
    error_ = {ErrorKind::kRefused, std::move(what), 1 + lines_ + static_cast<int64_t>(lines),
              offset - lastNewline};
    return false;
  }

  // Scans the string whose quote is at pos_ and steps over it. `body` views
  // the bytes between the quotes, valid until the next read; `escaped` says
  // whether it holds a backslash. Checks UTF-8, control characters and the
  // form of each escape; what an escape stands for is checked by Unescape.
  bool ScanString(std::string_view& body, bool& escaped) {
    escaped = false;
    size_t i = pos_ + 1;
    for (;;) {
      // Plain printable ASCII needs no look: step over it 16 bytes at a time.
      // A signed compare with 0x20 catches control bytes and every byte of
      // 0x80 and above.
      while (i + 16 <= end_) {
        const unsigned mask = StringStopMask(buf_.data() + i);
        if (mask == 0) {
          i += 16;
          continue;
        }
        i += static_cast<size_t>(__builtin_ctz(mask));
        break;
      }
      if (i >= end_) {
        if (!Fill(i)) return FailAt("not valid JSON: a string is never closed", OffsetOf(i));
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(buf_[i]);
      if (c == '"') {
        body = std::string_view(buf_.data() + pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') {
        while (end_ - i < 6 && Fill(i)) {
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
      while (end_ - i < 4 && Fill(i)) {
      }
      const size_t len = Utf8CharLength(reinterpret_cast<const unsigned char*>(buf_.data() + i), end_ - i);
      if (len == 0) return FailAt("not valid UTF-8", OffsetOf(i));
      i += len;
    }
  }

  // ---- Known members ----------------------------------------------------

  // A known text whose escapes the scanner found well formed but which
  // cannot be decoded: it holds a lone surrogate, said as the model says it.
  bool FailLoneSurrogate(std::string_view member, std::string_view body, int64_t quote) {
    const EscapeFault fault = FindEscapeFault(body);
    return FailAt("'" + std::string(member) + "' holds a lone surrogate escape (" +
                      std::string(body.substr(fault.offset, 6)) + ")",
                  quote + 1 + static_cast<int64_t>(fault.offset));
  }

  // A known text member into `out`, its escapes decoded.
  bool ReadText(std::string_view member, std::string& out) {
    if (SkipSpace() != '"') return Fail("'" + std::string(member) + "' must be a string");
    const int64_t at = Here();
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped)) return false;
    if (!escaped) {
      out.assign(body);
      return true;
    }
    if (!Unescape(body, out)) return FailLoneSurrogate(member, body, at);
    if (out.find('\0') != std::string::npos) {
      return FailAt("'" + std::string(member) + "' holds the character U+0000", at);
    }
    return true;
  }

  // A known text member, appended to `out` as the writer writes it. A text
  // without escapes is written as it was read: it holds no character the
  // writer would escape.
  bool CopyText(std::string_view member, std::string& out) {
    if (SkipSpace() != '"') return Fail("'" + std::string(member) + "' must be a string");
    const int64_t at = Here();
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped)) return false;
    if (!escaped) {
      out.push_back('"');
      out.append(body);
      out.push_back('"');
      return true;
    }
    if (!Unescape(body, scratch_)) return FailLoneSurrogate(member, body, at);
    if (scratch_.find('\0') != std::string::npos) {
      return FailAt("'" + std::string(member) + "' holds the character U+0000", at);
    }
    AppendJsonString(out, scratch_);
    return true;
  }

  // An integer written as JSON writes integers (no fraction, no exponent,
  // no leading zero) from lo to hi.
  bool ReadInteger(std::string_view member, int64_t lo, int64_t hi, int64_t& out) {
    const std::string range = "'" + std::string(member) + "' must be an integer from " + std::to_string(lo) +
                              " to " + std::to_string(hi);
    int c = SkipSpace();
    const int64_t at = Here();
    if (c != '-' && !(c >= '0' && c <= '9')) return Fail(range);
    const bool negative = c == '-';
    if (negative) {
      ++pos_;
      c = Peek();
    }
    uint64_t magnitude = 0;
    int digits = 0;
    bool leadingZero = false;
    while (c >= '0' && c <= '9') {
      if (digits == 0 && c == '0') leadingZero = true;
      if (++digits > 19) return FailAt(range, at);
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      ++pos_;
      c = Peek();
    }
    if (digits == 0 || (leadingZero && digits > 1)) return FailAt("not valid JSON: bad number", at);
    if (c != -1 && !IsSpace(static_cast<char>(c)) && c != ',' && c != '}' && c != ']')
      return FailAt(range, at);
    // Past 19 digits was refused above; 19 digits may still pass int64.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return FailAt(range, at);
    const int64_t n = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (n < lo || n > hi) return FailAt(range, at);
    out = n;
    return true;
  }

  // ---- Objects ----------------------------------------------------------

  // Steps over the member name at pos_ and its colon. `index` is the name's
  // place in `names`, or N when the member is unknown; then `rawKey` holds
  // the name as written, quotes included.
  template <size_t N>
  bool ReadKey(const std::array<std::string_view, N>& names, size_t& index, std::string& rawKey) {
    if (SkipSpace() != '"') return Fail("not valid JSON: expected a member name");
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
    while (index < N && names[index] != key) ++index;
    if (index == N) {
      rawKey.assign(1, '"');
      rawKey.append(body);
      rawKey.push_back('"');
    }
    keyAt_ = at;
    if (SkipSpace() != ':') return Fail("not valid JSON: expected ':' after a member name");
    ++pos_;
    return true;
  }

  // Walks the object at pos_, `what` naming it for the message when it is
  // not one. Members named in `names` go to known(index), each at most once;
  // the others are kept in `unknown` as written.
  template <size_t N, class Known>
  bool Members(std::string_view what, const std::array<std::string_view, N>& names, UnknownMembers& unknown,
               uint32_t& seen, Known known) {
    seen = 0;
    const int c = SkipSpace();
    if (c != '{') {
      if (c == -1) return Fail("not valid JSON: the text ends too soon");
      return Fail(std::string(what) + " must be a JSON object");
    }
    ++pos_;
    if (SkipSpace() == '}') {
      ++pos_;
      return true;
    }
    return MoreMembers(names, unknown, seen, known, false);
  }

  // The members of an object from the next one on, or, when `afterMember`,
  // from what follows a member already read.
  template <size_t N, class Known>
  bool MoreMembers(const std::array<std::string_view, N>& names, UnknownMembers& unknown, uint32_t& seen,
                   Known known, bool afterMember) {
    for (;;) {
      if (!afterMember) {
        size_t index = N;
        std::string rawKey;
        if (!ReadKey(names, index, rawKey)) return false;
        if (index == N) {
          std::string value;
          if (!CaptureValue(value)) return false;
          unknown.push_back({std::move(rawKey), std::move(value)});
        } else {
          if (seen & (1u << index)) {
            return FailAt("member '" + std::string(names[index]) + "' appears twice in one object", keyAt_);
          }
          seen |= 1u << index;
          if (!known(index)) return false;
        }
      }
      afterMember = false;
      const int next = SkipSpace();
      ++pos_;
      if (next == '}') return true;
      if (next != ',') {
        --pos_;
        return Fail("not valid JSON: expected ',' or '}'");
      }
    }
  }

  // Walks the array at pos_, calling element(first) for each element.
  template <class Element>
  bool Elements(std::string_view member, Element element) {
    if (SkipSpace() != '[') return Fail("'" + std::string(member) + "' must be an array");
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
        return Fail("not valid JSON: expected ',' or ']'");
      }
    }
  }

  // An array written in the layout, elements at depth + 1.
  template <class Element>
  bool List(std::string_view member, int depth, Element element) {
    bool any = false;
    const bool ok = Elements(member, [&](bool first) {
      Text().append(first ? "[" : ",");
      Newline(Text(), depth + 1);
      any = true;
      MaybeFlush();
      return element(depth + 1);
    });
    if (!ok) return false;
    if (any) {
      Newline(Text(), depth);
      Text().push_back(']');
    } else {
      Text().append("[]");
    }
    return true;
  }

  // The value of an unknown member, checked as the model loader checks it
  // and kept as written from its first byte to its last.
  bool CaptureValue(std::string& out) {
    int c = SkipSpace();
    const int64_t at = Here();
    if (c == -1) return Fail("not valid JSON: expected a JSON value");
    if (c != '{' && c != '[' && c != '"') {
      // A number or a literal runs to the next delimiter.
      for (;;) {
        while (pos_ < end_) {
          const char b = buf_[pos_];
          if (IsSpace(b) || b == ',' || b == '}' || b == ']') break;
          out.push_back(b);
          ++pos_;
        }
        if (pos_ < end_ || !Fill()) break;
      }
    } else {
      // Strings, brackets and braces, to the bracket that closes the first.
      size_t depth = 0;
      do {
        c = SkipSpaceInto(out);
        if (c == -1) return Fail("not valid JSON: the text ends too soon");
        if (c == '"') {
          std::string_view body;
          bool escaped;
          if (!ScanString(body, escaped)) return false;
          out.push_back('"');
          out.append(body);
          out.push_back('"');
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (depth == 0) return Fail("not valid JSON: unexpected closing bracket");
          --depth;
        }
        out.push_back(static_cast<char>(c));
        ++pos_;
      } while (depth > 0);
    }
    const char* p = out.data();
    std::string why;
    if (!SkipJsonValue(p, out.data() + out.size(), why)) {
      return FailAt("not valid JSON: " + why, at + (p - out.data()));
    }
    if (p != out.data() + out.size()) return FailAt("not valid JSON: unexpected character after a value", at);
    return true;
  }

  // Like SkipSpace, keeping the white space in `out`.
  int SkipSpaceInto(std::string& out) {
    for (;;) {
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (!IsSpace(c)) return static_cast<unsigned char>(c);
        out.push_back(c);
        ++pos_;
      }
      if (!Fill()) return -1;
    }
  }

  // ---- The dictionary -----------------------------------------------------

  std::string& Text() { return current_->text; }

  void MaybeFlush() {
    if (current_ != &root_) return;
    if (root_.text.size() >= kFlushSize) Flush();
    if (target_.noteSink && root_.notes.size() >= kNoteFlushSize) {
      target_.noteSink(root_.notes);
      root_.notes.clear();
    }
  }

  void Flush() {
    if (writing_ && !root_.text.empty() && !target_.sink(root_.text)) {
      writing_ = false;
      target_.sinkFailed = true;
    }
    root_.text.clear();
  }

  bool Body() {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (end_ < kBom.size() && Fill()) {
    }
    if (!error_.ok()) return false;
    if (std::string_view(buf_.data(), std::min(end_, kBom.size())) == kBom) pos_ = kBom.size();
    const int c = SkipSpace();
    if (c == -1) return Fail("the file holds no JSON value");
    if (c != '{') return Fail("the dictionary must be a JSON object");
    if (!Dictionary()) return false;
    if (SkipSpace() != -1) return Fail("more than one JSON value in the file");
    return error_.ok();
  }

  bool Dictionary() {
    static constexpr std::array<std::string_view, 4> kNames = {"name", "label", "levels", "version"};
    const int64_t at = Here();
    Text().append("{\n  \"version\": 1");
    Slots<3> slots(current_);
    UnknownMembers unknown;
    uint32_t seen;
    const bool ok = Members("the dictionary", kNames, unknown, seen, [&](size_t i) {
      switch (i) {
        case 0: return slots.Put(0, [&] { return PutText(false, 1, "name"); });
        case 1: return slots.Put(1, [&] { return PutText(false, 1, "label"); });
        case 2:
          return slots.Put(2, [&] {
            Key(Text(), false, 1, "\"levels\": ");
            return List("levels", 1, [&](int depth) { return Level(depth); });
          });
        default: {
          SkipSpace();
          const int64_t versionAt = Here();
          int64_t version;
          if (!ReadInteger("version", std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), version)) {
            return false;
          }
          if (version != 1) {
            return FailAt("unsupported version " + std::to_string(version) + "; only version 1 is read",
                          versionAt);
          }
          return true;
        }
      }
    });
    if (!ok) return false;
    if (!(seen & 4u)) return FailAt("the dictionary has no 'levels'", at);
    slots.Finish([&](size_t i) { WriteDefault(i, 1, {"name", "label", "levels"}); });
    WriteUnknown(Text(), 1, unknown);
    Text().append("\n}");
    return true;
  }

  // A known text member, key and value, as the writer writes it.
  bool PutText(bool first, int depth, std::string_view member) {
    Key(Text(), first, depth, member);
    return CopyText(member, Text());
  }

  // The member `names[i]` of an object at `depth`, absent from the file: an
  // empty text or an empty list. A name opens its object, but for the
  // dictionary's (depth 1), which follows the version.
  void WriteDefault(size_t i, int depth, std::array<std::string_view, 3> names) {
    Key(Text(), i == 0 && depth > 1, depth, names[i]);
    Text().append(i < 2 ? "\"\"" : "[]");
  }

  bool Level(int depth) {
    static constexpr std::array<std::string_view, 4> kNames = {"name", "label", "head", "records"};
    const int inner = depth + 1;
    Text().push_back('{');
    Slots<4> slots(current_);
    UnknownMembers unknown;
    uint32_t seen;
    const bool ok = Members("a level", kNames, unknown, seen, [&](size_t i) {
      switch (i) {
        case 0: return slots.Put(0, [&] { return PutText(true, inner, "name"); });
        case 1: return slots.Put(1, [&] { return PutText(false, inner, "label"); });
        case 2:
          return slots.Put(2, [&] {
            Key(Text(), false, inner, "\"head\": ");
            return Record(inner, "'head'");
          });
        default:
          return slots.Put(3, [&] {
            Key(Text(), false, inner, "\"records\": ");
            return List("records", inner, [&](int d) { return Record(d, "a record"); });
          });
      }
    });
    if (!ok) return false;
    slots.Finish([&](size_t i) {
      if (i == 2) {
        Key(Text(), false, inner, "\"head\": ");
        Text().push_back('{');
        WriteDefault(0, inner + 1, {"name", "label", "items"});
        WriteDefault(1, inner + 1, {"name", "label", "items"});
        WriteDefault(2, inner + 1, {"name", "label", "items"});
        Newline(Text(), inner);
        Text().push_back('}');
      } else {
        WriteDefault(i == 3 ? 2 : i, inner, {"name", "label", "records"});
      }
    });
    WriteUnknown(Text(), inner, unknown);
    Newline(Text(), depth);
    Text().push_back('}');
    return true;
  }

  // A record whose opening brace is at `depth` (its members at depth + 1).
  bool Record(int depth, std::string_view what) {
    static constexpr std::array<std::string_view, 3> kNames = {"name", "label", "items"};
    const int inner = depth + 1;
    Text().push_back('{');
    Slots<3> slots(current_);
    UnknownMembers unknown;
    uint32_t seen;
    const bool ok = Members(what, kNames, unknown, seen, [&](size_t i) {
      switch (i) {
        case 0: return slots.Put(0, [&] { return PutText(true, inner, "name"); });
        case 1: return slots.Put(1, [&] { return PutText(false, inner, "label"); });
        default:
          return slots.Put(2, [&] {
            Key(Text(), false, inner, "\"items\": ");
            return List("items", inner, [&](int d) { return Item(d); });
          });
      }
    });
    if (!ok) return false;
    slots.Finish([&](size_t i) { WriteDefault(i, inner, {"name", "label", "items"}); });
    WriteUnknown(Text(), inner, unknown);
    Newline(Text(), depth);
    Text().push_back('}');
    return true;
  }

  bool Item(int depth) {
    static constexpr std::array<std::string_view, 5> kNames = {"name", "label", "length", "contentType",
                                                               "valueSets"};
    const int inner = depth + 1;
    const int64_t at = Here();
    Text().push_back('{');
    Slots<5> slots(current_);
    UnknownMembers unknown;
    uint32_t seen = 0;
    CDictItem item;
    // Value sets read before their item's name, length and type: visited
    // once those are known.
    std::optional<std::vector<CDictVSet>> pending;
    const auto known = [&] { return (seen & 0b1101u) == 0b1101u; };
    const auto putPending = [&] {
      return slots.Put(4, [&] {
        Key(Text(), false, inner, "\"valueSets\": ");
        if (pending->empty()) {
          Text().append("[]");
          return true;
        }
        for (size_t k = 0; k < pending->size(); ++k) {
          Text().append(k == 0 ? "[" : ",");
          Newline(Text(), inner + 1);
          Visit(item, (*pending)[k], inner + 2);
        }
        Newline(Text(), inner);
        Text().push_back(']');
        pending.reset();
        return true;
      });
    };
    const bool ok = Members("an item", kNames, unknown, seen, [&](size_t i) {
      bool done;
      switch (i) {
        case 0:
          done = slots.Put(0, [&] {
            if (!ReadText("name", item.name)) return false;
            Key(Text(), true, inner, "\"name\": ");
            AppendJsonString(Text(), item.name);
            return true;
          });
          break;
        case 1: done = slots.Put(1, [&] { return PutText(false, inner, "label"); }); break;
        case 2:
          done = slots.Put(2, [&] {
            int64_t length;
            if (!ReadInteger("length", 0, kMaxItemLength, length)) return false;
            item.length = static_cast<int32_t>(length);
            Key(Text(), false, inner, "\"length\": ");
            Text().append(std::to_string(length));
            return true;
          });
          break;
        case 3:
          done = slots.Put(3, [&] {
            SkipSpace();
            const int64_t typeAt = Here();
            std::string type;
            if (!ReadText("contentType", type)) return false;
            if (type == "numeric") {
              item.contentType = 0;
            } else if (type == "alpha") {
              item.contentType = 1;
            } else {
              return FailAt("'contentType' must be \"numeric\" or \"alpha\"", typeAt);
            }
            Key(Text(), false, inner, "\"contentType\": ");
            Text().append(item.contentType == 0 ? "\"numeric\"" : "\"alpha\"");
            return true;
          });
          break;
        default:
          if (!known()) {
            pending.emplace();
            return Elements("valueSets", [&](bool) {
              pending->emplace_back();
              return ValueSet(pending->back());
            });
          }
          return slots.Put(4, [&] {
            Key(Text(), false, inner, "\"valueSets\": ");
            return List("valueSets", inner, [&](int d) { return NextValueSet(item, d + 1); });
          });
      }
      if (done && pending && known()) return putPending();
      return done;
    });
    if (!ok) return false;
    if (!(seen & 1u)) return FailAt("an item has no 'name'", at);
    if (!(seen & 4u)) return FailAt("item '" + item.name + "' has no 'length'", at);
    if (pending) putPending();
    slots.Finish([&](size_t i) {
      switch (i) {
        case 1: WriteDefault(1, inner, {"name", "label", "valueSets"}); break;
        case 3:
          Key(Text(), false, inner, "\"contentType\": ");
          Text().append("\"numeric\"");
          break;
        case 4: WriteDefault(2, inner, {"name", "label", "valueSets"}); break;
        default: break;  // name and length were required above
      }
    });
    WriteUnknown(Text(), inner, unknown);
    Newline(Text(), depth);
    Text().push_back('}');
    return true;
  }

  // Hands a value set to the visitor and writes it, members at `depth`.
  bool Visit(const CDictItem& item, CDictVSet& vset, int depth) {
    visit_(item, vset, current_->notes);
    if (writing_) AppendValueSet(Text(), depth - 1, vset);
    return true;
  }

  // ---- Value sets, read whole ---------------------------------------------

  static constexpr std::array<std::string_view, 3> kValueSetNames = {"name", "label", "values"};

  auto ValueSetMember(CDictVSet& vset, size_t& count) {
    return [this, &vset, &count](size_t i) {
      switch (i) {
        case 0: return ReadText("name", vset.name);
        case 1: return ReadText("label", vset.label);
        default:
          return Elements("values", [&](bool) {
            if (count == vset.values.size()) vset.values.emplace_back();
            return Value(vset.values[count++]);
          });
      }
    };
  }

  // Reads the value set at pos_ into `vset`, reusing the room it holds.
  bool ValueSet(CDictVSet& vset) {
    vset.name.clear();
    vset.label.clear();
    vset.unknown.clear();
    size_t count = 0;
    uint32_t seen;
    const bool ok = Members("a value set", kValueSetNames, vset.unknown, seen, ValueSetMember(vset, count));
    vset.values.resize(count);
    return ok;
  }

  bool Value(CDictValue& value) {
    static constexpr std::array<std::string_view, 4> kNames = {"label", "keyword", "special", "pairs"};
    value.label.clear();
    value.keyword.clear();
    value.isSpecial = false;
    value.specialCode = 0;
    value.unknown.clear();
    size_t count = 0;
    uint32_t seen;
    const bool ok = Members("a value", kNames, value.unknown, seen, [&](size_t i) {
      switch (i) {
        case 0: return ReadText("label", value.label);
        case 1: return ReadText("keyword", value.keyword);
        case 2: return Special(value);
        default:
          return Elements("pairs", [&](bool) {
            if (count == value.pairs.size()) value.pairs.emplace_back();
            return Pair(value.pairs[count++]);
          });
      }
    });
    value.pairs.resize(count);
    return ok;
  }

  bool Special(CDictValue& value) {
    const int c = SkipSpace();
    const int64_t at = Here();
    value.isSpecial = true;
    if (c == '"') {
      if (!ReadText("special", scratch_)) return false;
      value.specialCode = SpecialCodeOf(scratch_);
      return value.specialCode != 0 || FailAt(std::string(kSpecialRefusal), at);
    }
    if (c != '-' && !(c >= '0' && c <= '9')) return Fail(std::string(kSpecialRefusal));
    int64_t code;
    if (!ReadInteger("special", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                     code)) {
      return false;
    }
    value.specialCode = static_cast<int32_t>(code);
    return true;
  }

  bool Pair(CDictVPair& pair) {
    static constexpr std::array<std::string_view, 2> kNames = {"from", "to"};
    pair.from.clear();
    pair.to.clear();
    pair.unknown.clear();
    uint32_t seen;
    return Members("a pair", kNames, pair.unknown, seen,
                   [&](size_t i) { return ReadText(i == 0 ? "from" : "to", i == 0 ? pair.from : pair.to); });
  }

  // ---- Value sets already in the layout -----------------------------------

  // Steps over `text` when the input continues with it. The length is known
  // when this is compiled, so the compare is a few instructions.
  template <size_t N>
  __attribute__((always_inline)) bool Literal(const char (&text)[N]) {
    constexpr size_t n = N - 1;
    while (end_ - pos_ < n) {
      if (!Fill()) return false;
    }
    if (__builtin_memcmp(buf_.data() + pos_, text, n) != 0) return false;
    pos_ += n;
    return true;
  }

  // A line break and the indentation of `depth`, compared 16 bytes at a time.
  __attribute__((always_inline)) bool Indent(int depth) {
    if (depth < 0 || depth >= kMaxDepth) return false;
    const char* const want = kLineStarts.text + 1;
    const size_t n = 1 + 2 * static_cast<size_t>(depth);
    if (end_ - pos_ < n + 16) {
      while (end_ - pos_ < n + 16 && Fill()) {
      }
      if (end_ - pos_ < n + 16) {
        if (end_ - pos_ < n || std::memcmp(buf_.data() + pos_, want, n) != 0) return false;
        pos_ += n;
        return true;
      }
    }
    const char* const have = buf_.data() + pos_;
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
      if (SameMask(have + k, want + k) != 0xFFFF) return false;
    }
    if (k < n) {
      // Of the last 16 bytes compared, only the first n - k count.
      const unsigned count = (1u << (n - k)) - 1;
      if ((SameMask(have + k, want + k) & count) != count) return false;
    }
    pos_ += n;
    return true;
  }

  // A text without escapes, as the writer writes every text it can.
  bool PlainText(std::string& out) {
    if (Peek() != '"') return false;
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped) || escaped) return false;
    out.assign(body);
    return true;
  }

  // Reads the value at pos_ if its text is exactly what the writer would
  // write for it, members at `depth`; false as soon as it is not.
  bool LaidOutValue(CDictValue& value, int depth) {
    value.keyword.clear();
    value.isSpecial = false;
    value.specialCode = 0;
    value.unknown.clear();
    size_t count = 0;
    const bool ok = [&] {
      if (!Literal("{") || !Indent(depth) || !Literal("\"label\": ") || !PlainText(value.label) ||
          !Literal(",") || !Indent(depth)) {
        return false;
      }
      if (Literal("\"keyword\": ")) {
        if (!PlainText(value.keyword) || value.keyword.empty() || !Literal(",") || !Indent(depth))
          return false;
      }
      if (Literal("\"special\": ")) {
        value.isSpecial = true;
        if (Literal("\"MISSING\"")) {
          value.specialCode = MISSING;
        } else if (Literal("\"NOTAPPL\"")) {
          value.specialCode = NOTAPPL;
        } else if (Literal("\"DEFAULT\"")) {
          value.specialCode = DEFAULT;
        } else {
          return false;
        }
        if (!Literal(",") || !Indent(depth)) return false;
      }
      if (!Literal("\"pairs\": ")) return false;
      if (!Literal("[]")) {
        if (!Literal("[")) return false;
        do {
          if (count == value.pairs.size()) value.pairs.emplace_back();
          CDictVPair& pair = value.pairs[count++];
          pair.to.clear();
          pair.unknown.clear();
          if (!Indent(depth + 1) || !Literal("{") || !Indent(depth + 2) || !Literal("\"from\": ") ||
              !PlainText(pair.from)) {
            return false;
          }
          if (Literal(",")) {
            if (!Indent(depth + 2) || !Literal("\"to\": ") || !PlainText(pair.to) || pair.to.empty())
              return false;
          }
          if (!Indent(depth + 1) || !Literal("}")) return false;
        } while (Literal(","));
        if (!Indent(depth) || !Literal("]")) return false;
      }
      return Indent(depth - 1) && Literal("}");
    }();
    value.pairs.resize(count);
    return ok;
  }

  // Reads the next value set of a list, visits it and writes it, members at
  // `depth`. Text in the writer's layout is matched as a whole, which is
  // faster than reading it token by token; where the text leaves the layout,
  // the general reader takes over from the last value, or from the start
  // for the value set's own members. A value set wholly in the layout that
  // the visitor leaves as it is goes to the output as the bytes it was read
  // from.
  bool NextValueSet(const CDictItem& item, int depth) {
    CDictVSet& vset = vset_;
    if (SkipSpace() != '{') return ValueSet(vset) && Visit(item, vset, depth);
    mark_ = pos_;
    marked_ = true;
    mayDropMark_ = false;
    vset.name.clear();
    vset.label.clear();
    vset.unknown.clear();
    if (!(Literal("{") && Indent(depth) && Literal("\"name\": ") && PlainText(vset.name) && Literal(",") &&
          Indent(depth) && Literal("\"label\": ") && PlainText(vset.label) && Literal(",") && Indent(depth) &&
          Literal("\"values\": "))) {
      if (!error_.ok()) return false;
      pos_ = mark_;
      marked_ = false;
      return ValueSet(vset) && Visit(item, vset, depth);
    }
    mayDropMark_ = true;
    bool laidOut = true;
    size_t count = 0;
    const bool ok = [&] {
      if (Literal("[]")) return true;
      if (!Literal("[")) {
        laidOut = false;
        return Elements("values", [&](bool) {
          if (count == vset.values.size()) vset.values.emplace_back();
          return Value(vset.values[count++]);
        });
      }
      for (;;) {
        if (count == vset.values.size()) vset.values.emplace_back();
        CDictValue& value = vset.values[count++];
        valueMark_ = pos_;
        valueMarked_ = true;
        if (!(Indent(depth + 1) && LaidOutValue(value, depth + 2))) {
          if (!error_.ok()) return false;
          pos_ = valueMark_;
          laidOut = false;
          // An empty list with white space inside, "[ ]", has no first value.
          if (count == 1 && SkipSpace() == ']') {
            ++pos_;
            count = 0;
            return true;
          }
          if (!Value(value)) return false;
        }
        valueMarked_ = false;
        if (Literal(",")) continue;
        if (Indent(depth) && Literal("]")) return true;
        laidOut = false;
        const int next = SkipSpace();
        ++pos_;
        if (next == ']') return true;
        if (next != ',') {
          --pos_;
          return Fail("not valid JSON: expected ',' or ']'");
        }
      }
    }();
    valueMarked_ = false;
    vset.values.resize(count);
    if (!ok) return false;
    if (!(Indent(depth - 1) && Literal("}"))) {
      if (!error_.ok()) return false;
      laidOut = false;
      uint32_t seen = 7;
      if (!MoreMembers(kValueSetNames, vset.unknown, seen, ValueSetMember(vset, count), true)) return false;
    }
    const bool copy = laidOut && marked_;
    marked_ = false;
    if (!copy) return Visit(item, vset, depth);
    const bool changed = visit_(item, vset, current_->notes);
    if (writing_) {
      if (changed) {
        AppendValueSet(Text(), depth - 1, vset);
      } else {
        Text().append(buf_.data() + mark_, pos_ - mark_);
      }
    }
    return true;
  }

  const ChunkReader& read_;
  const ValueSetVisitor& visit_;
  StreamTarget& target_;

  std::vector<char> buf_;
  size_t pos_ = 0;  // next byte to read
  size_t end_ = 0;  // end of the bytes read
  bool eof_ = false;
  int64_t base_ = 0;          // offset in the file of buf_[0]
  int64_t lines_ = 0;         // newlines before buf_[0]
  int64_t lastNewline_ = -1;  // offset of the last of them
  int64_t keyAt_ = 0;         // where the last member name started
  // The buffer keeps the bytes from mark_ on while marked_ (a value set that
  // may be copied as it stands, or read again when it leaves the layout), and
  // from valueMark_ on while valueMarked_ (a value that may be read again).
  size_t mark_ = 0;
  bool marked_ = false;
  bool mayDropMark_ = false;  // past its members before 'values': only a copy is lost
  size_t valueMark_ = 0;
  bool valueMarked_ = false;

  Error error_;
  Channel root_;
  Channel* current_ = &root_;
  bool writing_;
  CDictVSet vset_;
  std::string scratch_;
  std::string keyScratch_;
};

}  // namespace

Error StreamDictionary(const ChunkReader& read, const ValueSetVisitor& visit, StreamTarget& target) {
  target.sinkFailed = false;
  target.notes.clear();
  return Streamer(read, visit, target).Run();
}

}  // namespace korva
