#include "dictionary/json_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "dictionary/format.h"
#include "dictionary/json_layout.h"
#include "dictionary/json_text.h"
#include "dictionary/json_tokens.h"

namespace korva {
namespace {

// Read size; the buffer grows past it only for a single token that is longer.
constexpr size_t kChunk = 256 * 1024;
// The longest value set kept whole in the buffer to be copied as it stands.
constexpr size_t kMaxCopied = 4 << 20;
// The longest run of white space read: a file in any layout stays far below.
constexpr int64_t kMaxBlankRun = 1 << 20;
// How far behind the read a member skipped to be read again is kept in the
// buffer; past it, going back to it is a read at its offset. A list or
// object as long as kRememberedLength, met inside one stepped over, has its
// end remembered, so that stepping over it again is a jump; at most
// kMaxRemembered ends are kept at once. Shorter ones met inside the latest
// step over are remembered too, at most kMaxNear: the reading comes back to
// them soon after. Fuzzing builds scale the lengths down to what small
// inputs reach.
// A text that waits for members the layout writes before it is held while
// it is at most kMaxHeldText bytes long, else stepped over and read again
// in its turn, as a list is.
#ifdef KORVA_FUZZING
constexpr size_t kMaxKeptBehind = 256;
constexpr int64_t kRememberedLength = 64;
constexpr size_t kMaxHeldText = 24;
#else
constexpr size_t kMaxKeptBehind = 2 << 20;
constexpr int64_t kRememberedLength = 256 << 10;
constexpr size_t kMaxHeldText = 64 << 10;
#endif
constexpr size_t kMaxRemembered = 1 << 14;
constexpr size_t kMaxNear = 1 << 12;

// A member's name and its closing quote in 16 bytes, and a mask of those
// that count, so that a name written plainly is matched by one compare. A
// name of 16 bytes or more has none: its mask asks for a 17th byte, which
// no compare gives.
struct NamePattern {
  std::array<char, 16> bytes{};
  unsigned mask = 1u << 16;
};

template <const auto& Rows>
constexpr auto kNamePatterns = [] {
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

// The patterns of one of the format's tables of members.
std::span<const NamePattern> NamePatternsOf(std::span<const Member> rows) {
  if (rows.data() == kItemMembers) return kNamePatterns<kItemMembers>;
  if (rows.data() == kValueMembers) return kNamePatterns<kValueMembers>;
  if (rows.data() == kPairMembers) return kNamePatterns<kPairMembers>;
  if (rows.data() == kValueSetMembers) return kNamePatterns<kValueSetMembers>;
  if (rows.data() == kRecordMembers) return kNamePatterns<kRecordMembers>;
  if (rows.data() == kLevelMembers) return kNamePatterns<kLevelMembers>;
  if (rows.data() == kDictionaryMembers) return kNamePatterns<kDictionaryMembers>;
  return {};  // any other table: the general path alone
}

// A place in the file, 1-based; the column counts bytes.
struct Position {
  int64_t line = 1;
  int64_t column = 1;
};

class Streamer : private LayoutWriter {
 public:
  Streamer(const ChunkReader& read, const ChunkSeeker& seek, const StreamVisitor& visit, StreamTarget& target)
      : LayoutWriter(target), read_(read), seek_(seek), visit_(visit), buf_(kChunk) {}

  Error Run() {
    if (!Body() && error_.ok()) Fail("not valid JSON");
    if (!error_.ok()) return error_;
    End();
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
    size_t keep = marked_ ? mark_ : valueMarked_ ? valueMark_ : pos_;
    if (pinned_ >= 0) keep = std::min(keep, static_cast<size_t>(pinned_ - base_));
    // A member skipped to be read again later stays in the buffer while it
    // is short: going back to it is then only a move of pos_.
    for (const int64_t back : comeBack_) {
      if (back >= base_ && Here() - back <= static_cast<int64_t>(kMaxKeptBehind)) {
        keep = std::min(keep, static_cast<size_t>(back - base_));
      }
    }
    if (keep > 0) {
      const size_t dropped = keep;
      CountTo(base_ + static_cast<int64_t>(keep));
      if (const void* last = memrchr(buf_.data(), '\n', dropped)) {
        baseLastNewline_ = base_ + static_cast<int64_t>(static_cast<const char*>(last) - buf_.data());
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
      // A read of at most kChunk, whatever room the buffer has grown to:
      // what is handed on as it was read comes in pieces of that size.
      const ssize_t n = read_(buf_.data() + end_, std::min(buf_.size() - end_, kChunk));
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
      // Bytes read again after a step back were handed to the tap already.
      const int64_t from = base_ + static_cast<int64_t>(end_);
      end_ += static_cast<size_t>(n);
      const int64_t to = base_ + static_cast<int64_t>(end_);
      if (target_.tap && to > tapped_) {
        const size_t skip = static_cast<size_t>(std::max<int64_t>(tapped_ - from, 0));
        target_.tap(std::string_view(buf_.data() + (end_ - static_cast<size_t>(n)) + skip,
                                     static_cast<size_t>(n) - skip));
      }
      tapped_ = std::max(tapped_, to);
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

  // Steps over white space to the next byte, and returns it; -1 at the end
  // of the text, or once a run of white space is found too long.
  // The common cases inline: no blank, or one between two tokens.
  [[gnu::always_inline]] int SkipSpace() {
    if (pos_ < end_ && !IsSpace(buf_[pos_])) return static_cast<unsigned char>(buf_[pos_]);
    if (pos_ + 1 < end_ && !IsSpace(buf_[pos_ + 1])) return static_cast<unsigned char>(buf_[++pos_]);
    return SkipBlanks();
  }

  [[gnu::noinline]] int SkipBlanks() {
    const int64_t limit = Here() + kMaxBlankRun;
    for (;;) {
      // The layout's indentation makes long runs: 16 bytes at a time.
      while (pos_ + 16 <= end_) {
        const unsigned other = ~BlankMask(buf_.data() + pos_) & 0xFFFFu;
        if (other != 0) {
          pos_ += static_cast<size_t>(__builtin_ctz(other));
          return BlanksEnd(limit);
        }
        pos_ += 16;
      }
      while (pos_ < end_) {
        if (!IsSpace(buf_[pos_])) return BlanksEnd(limit);
        ++pos_;
      }
      if (TooManyBlanks(limit) || !Fill()) return -1;
    }
  }

  // The byte at pos_, after white space that may run on to `limit` at most:
  // past it, the text is refused there, and -1 is returned. A run of blanks
  // longer than any layout makes is the sign of a stream that would never
  // end (a pipe sending blanks forever); it is turned away at once. The byte
  // at `limit` is still in the buffer: nothing at or past it was dropped by
  // the refills since.
  int BlanksEnd(int64_t limit) { return TooManyBlanks(limit) ? -1 : static_cast<unsigned char>(buf_[pos_]); }

  bool TooManyBlanks(int64_t limit) {
    if (Here() <= limit) return false;
    FailAt("more than 1 MiB of white space in a row", limit);
    return true;
  }

  // The offset in the file of the byte at pos_.
  int64_t Here() const { return base_ + static_cast<int64_t>(pos_); }
  int64_t OffsetOf(size_t i) const { return base_ + static_cast<int64_t>(i); }

  bool Fail(std::string what) { return FailAt(std::move(what), Here()); }

  // Refuses the text for a fault at `at`; only the first fault counts.
  bool FailAt(std::string what, Position at) {
    if (!error_.ok()) return false;
    error_ = {ErrorKind::kRefused, std::move(what), at.line, at.column};
    return false;
  }

  // The same for a fault at `offset` in the file, which must still be in
  // the buffer: a place that may leave it before its fault is known is
  // taken as a Position while it is there (Locate).
  bool FailAt(std::string what, int64_t offset) {
    if (!error_.ok()) return false;
    return FailAt(std::move(what), Locate(offset));
  }

  // Counts the line breaks of the text up to `offset`, which lies in the
  // buffer: each byte is counted once, when it is dropped from the buffer
  // or when a place past it is located, whichever comes first.
  void CountTo(int64_t offset) {
    if (offset <= countedTo_) return;
    const size_t from = static_cast<size_t>(countedTo_ - base_);
    const size_t n = static_cast<size_t>(offset - countedTo_);
    if (const size_t lines = CountNewlines(buf_.data() + from, n); lines > 0) {
      lines_ += static_cast<int64_t>(lines);
      const void* last = memrchr(buf_.data() + from, '\n', n);
      lastNewline_ = base_ + static_cast<int64_t>(static_cast<const char*>(last) - buf_.data());
    }
    countedTo_ = offset;
  }

  // The line and column of the byte at `offset` in the file, which lies in
  // the buffer (an offset before it is taken as its first byte).
  Position Locate(int64_t offset) {
    offset = std::clamp(offset, base_, base_ + static_cast<int64_t>(end_));
    if (offset >= countedTo_) {
      CountTo(offset);
      return {1 + lines_, offset - lastNewline_};
    }
    // Behind what was counted: count back.
    const size_t at = static_cast<size_t>(offset - base_);
    const int64_t after =
        static_cast<int64_t>(CountNewlines(buf_.data() + at, static_cast<size_t>(countedTo_ - offset)));
    const void* last = at > 0 ? memrchr(buf_.data(), '\n', at) : nullptr;
    const int64_t lastNewline =
        last != nullptr ? base_ + static_cast<int64_t>(static_cast<const char*>(last) - buf_.data())
                        : baseLastNewline_;
    return {1 + lines_ - after, offset - lastNewline};
  }

  // ---- Going back --------------------------------------------------------

  // A place in the text the stream may come back to: its offset and its line
  // and column, so that a fault found there later is still told where it is.
  struct Mark {
    int64_t offset = 0;
    Position at;
  };

  // The place of the byte at pos_, which must be in the buffer.
  Mark MarkHere() { return {Here(), Locate(Here())}; }

  // Goes to `mark`, a place read before. While it is still in the buffer
  // that is a move; else the buffer starts again at it, read anew.
  bool GoTo(const Mark& mark) {
    if (mark.offset >= base_ && mark.offset <= base_ + static_cast<int64_t>(end_)) {
      pos_ = static_cast<size_t>(mark.offset - base_);
      // The line breaks are counted on from the mark: a place located later
      // is then reached counting forward, not back.
      lines_ = mark.at.line - 1;
      lastNewline_ = mark.offset - mark.at.column;
      countedTo_ = mark.offset;
      return true;
    }
    if (!seek_ || !seek_(mark.offset)) {
      const int saved = errno;
      return Unreadable(saved);
    }
    base_ = mark.offset;
    pos_ = end_ = 0;
    eof_ = false;
    lines_ = mark.at.line - 1;
    lastNewline_ = mark.offset - mark.at.column;
    baseLastNewline_ = lastNewline_;
    countedTo_ = mark.offset;
    return true;
  }

  bool Unreadable(int saved) {
    if (!error_.ok()) return false;
    error_ = {ErrorKind::kUnreadable, std::string("cannot read the dictionary again: ") +
                                          (saved != 0 ? std::strerror(saved) : "the input cannot go back")};
    eof_ = true;
    return false;
  }

  // Unknown members that follow one another in an object: where the first
  // one's name starts, and how many.
  struct UnknownRun {
    Mark start;
    size_t count = 0;
  };

  // The unknown members of the object being read. Those of an object held
  // whole (a value set, a value, or any object when a model is loaded) are
  // kept in `held`, as written. The others are checked and stepped over as
  // they are read and, when they are to be written (`remember`), read
  // again in their turn, after the known members: none is held, whatever
  // its length or their number. A run of them ends at a known member, met
  // at most once: an object has at most one run more than it has known
  // members.
  struct Unknowns {
    Unknowns() = default;
    explicit Unknowns(UnknownMembers& kept) : held(&kept) {}
    UnknownMembers* held = nullptr;
    bool remember = false;
    std::vector<UnknownRun> runs;
    bool inRun = false;  // whether the member read last was unknown
  };

  // Those of an object held whole, kept in `held`; or those of one that
  // streams, read again in their turn when they are written.
  Unknowns StreamedOr(bool holdWhole, UnknownMembers& held) {
    if (holdWhole) return Unknowns(held);
    Unknowns streamed;
    streamed.remember = writing_;
    return streamed;
  }

  // Steps over the value at pos_; the dictionary's own rules, and the JSON's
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

  // Steps over one JSON value without keeping it.
  bool SkipJson() {
    std::vector<char> open;  // the brackets still open, innermost last
    for (;;) {
      // A value.
      int c = SkipSpace();
      if (c == -1) return error_.ok() ? Fail(std::string(kEndsBeforeValue)) : false;
      if (c == '}' || c == ']' || c == ',' || c == ':') return Fail(Misplaced(c));
      if (!StartsValue(c)) return Fail(CannotStartValue(c));
      if (c == '"') {
        std::string_view body;
        bool escaped;
        if (!ScanString(body, escaped, false)) return false;
      } else if (c == '{' || c == '[') {
        ++pos_;
        const int first = SkipSpace();
        if (first == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(static_cast<char>(c));
          if (c == '{' && !SkipKey()) return false;
          continue;
        }
      } else if (!SkipScalar()) {
        return false;
      }
      // What follows a value: a comma, or the end of what holds it.
      for (;;) {
        if (open.empty()) return true;
        const int next = SkipSpace();
        const char close = open.back() == '{' ? '}' : ']';
        if (next == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (next != ',') return Fail(Misplaced(next));
        ++pos_;
        if (open.back() == '{' && !SkipKey()) return false;
        break;
      }
    }
  }

  // A member's name and its colon.
  bool SkipKey() {
    if (const int c = SkipSpace(); c != '"') return Fail(Misplaced(c));
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped, false)) return false;
    if (const int c = SkipSpace(); c != ':') return Fail(Misplaced(c));
    ++pos_;
    return true;
  }

  // A number or a literal, checked as it is stepped over.
  bool SkipScalar() {
    const int64_t at = Here();
    const auto bad = [&] { return FailAt("not valid JSON: bad number", at); };
    int c = Peek();
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (const char w : word) {
        if (Peek() != w) return FailAt("not valid JSON: bad literal", at);
        ++pos_;
      }
      return true;
    }
    const auto digits = [&] {
      int n = 0;
      while ((c = Peek()) >= '0' && c <= '9') {
        ++pos_;
        ++n;
      }
      return n;
    };
    if (c == '-') {
      ++pos_;
      c = Peek();
    }
    if (c == '0') {
      ++pos_;
      c = Peek();
    } else if (digits() == 0) {
      return bad();
    }
    if (c == '.') {
      ++pos_;
      if (digits() == 0) return bad();
    }
    if (c == 'e' || c == 'E') {
      ++pos_;
      c = Peek();
      if (c == '+' || c == '-') ++pos_;
      if (digits() == 0) return bad();
    }
    return true;
  }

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
    if (SkipSpace() != '"') return WrongValue("'" + std::string(member) + "' must be a string");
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
      return FailAt("'" + std::string(member) + "' holds the character U+0000", at);
    }
    return true;
  }

  // A known text member of which only the start is needed: at least its
  // first `head` bytes (all of it when it is shorter) go to `out`, decoded;
  // the text is read in pieces and checked whole, never held.
  bool ReadTextHead(std::string_view member, std::string& out, size_t head) {
    if (SkipSpace() != '"') return WrongValue("'" + std::string(member) + "' must be a string");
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
    if (SkipSpace() != '"') return WrongValue("'" + std::string(member) + "' must be a string");
    return PassString(out, &member);
  }

  // Steps over the string whose quote is at pos_, appending it to `out` a
  // piece at a time, so that the buffer need not hold it whole; `out` is
  // flushed as it grows when it is the output's. With `member` null, the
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
      if (&out == &root_.text) MaybeFlush();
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
          return FailAt("'" + std::string(*member) + "' holds a lone surrogate escape (" + lone + ")",
                        *loneAt);
        }
        if (nul) {
          return FailAt("'" + std::string(*member) + "' holds the character U+0000",
                        quoteAt ? *quoteAt : Locate(quote));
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
              scratch_.clear();
              AppendUtf8(scratch_, cp);
              AppendJsonStringBody(out, scratch_);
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
  bool WrongValue(std::string rule) {
    const int c = SkipSpace();
    const Position at = Locate(Here());
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    if (c == '}' || c == ']' || c == ',' || c == ':') return Fail(Misplaced(c));
    if (!StartsValue(c)) return Fail(CannotStartValue(c));
    if (c != '{' && c != '[') {
      std::string value;
      if (!CaptureValue(value)) return false;
    }
    return FailAt(std::move(rule), at);
  }

  // An integer written as JSON writes integers (no fraction, no exponent,
  // no leading zero) from lo to hi. A text that is no JSON number (`01`,
  // `1.`, `1e+`) is refused as such before it is taken for a number out of
  // range or with a fraction.
  bool ReadInteger(std::string_view member, int64_t lo, int64_t hi, int64_t& out) {
    const auto range = [&] {
      return "'" + std::string(member) + "' must be an integer from " + std::to_string(lo) + " to " +
             std::to_string(hi);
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

  // ---- Objects ----------------------------------------------------------

  // Steps over the member name at pos_ and its colon. `index` is the name's
  // place in `names`, or N when the member is unknown; then `rawKey` holds
  // the name as written, quotes included.
  bool ReadKey(std::span<const Member> rows, std::span<const NamePattern> patterns, const Seen& seen,
               size_t& index, std::string& rawKey) {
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
    if (index == N && target_.unknownMember) {
      const Position place = Locate(at);
      target_.unknownMember(rows, key, place.line, place.column);
    }
    if (index == N) {
      rawKey.assign(1, '"');
      rawKey.append(body);
      rawKey.push_back('"');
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
  // the others to `unknown`.
  template <class Known>
  bool Members(std::string_view what, std::span<const Member> rows, UnknownMembers& unknown, Seen& seen,
               Known known) {
    Unknowns held(unknown);
    return Members(what, rows, held, seen, known);
  }
  template <class Known>
  bool Members(std::string_view what, std::span<const Member> rows, Unknowns& unknown, Seen& seen,
               Known known) {
    seen = Seen();
    const int c = SkipSpace();
    if (c != '{') return WrongValue(std::string(what) + " must be a JSON object");
    ++pos_;
    if (SkipSpace() == '}') {
      ++pos_;
      return true;
    }
    return MoreMembers(rows, unknown, seen, known, false);
  }

  // The members of an object from the next one on, or, when `afterMember`,
  // from what follows a member already read.
  template <class Known>
  bool MoreMembers(std::span<const Member> rows, UnknownMembers& unknown, Seen& seen, Known known,
                   bool afterMember) {
    Unknowns held(unknown);
    return MoreMembers(rows, held, seen, known, afterMember);
  }
  template <class Known>
  bool MoreMembers(std::span<const Member> rows, Unknowns& unknown, Seen& seen, Known known,
                   bool afterMember) {
    const std::span<const NamePattern> patterns = NamePatternsOf(rows);
    for (;;) {
      if (!afterMember) {
        size_t index = rows.size();
        std::string rawKey;
        // A run of unknown members is gone back to from its first name,
        // which stays in the buffer until its place is taken.
        int64_t keyAt = -1;
        if (unknown.remember) {
          SkipSpace();
          keyAt = pinned_ = Here();
        }
        const bool read = ReadKey(rows, patterns, seen, index, rawKey);
        pinned_ = -1;
        if (!read) return false;
        if (index == rows.size()) {
          if (!Unknown(unknown, std::move(rawKey), keyAt)) return false;
        } else {
          unknown.inRun = false;
          seen.Add(index);
          if (!known(index)) return false;
        }
      }
      afterMember = false;
      const int next = SkipSpace();
      ++pos_;
      if (next == '}') return true;
      if (next != ',') {
        --pos_;
        return Fail(Misplaced(next));
      }
    }
  }

  // Walks the array at pos_, calling element(first) for each element.
  template <class Element>
  bool Elements(std::string_view member, Element element) {
    if (SkipSpace() != '[') return WrongValue("'" + std::string(member) + "' must be an array");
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

  // An array written in the layout, elements at depth + 1.
  template <class Element>
  bool List(std::string_view member, int depth, Element element) {
    bool any = false;
    const bool ok = Elements(member, [&](bool first) {
      Text().append(first ? "[" : ",");
      PutNewline(depth + 1);
      any = true;
      MaybeFlush();
      return element(depth + 1);
    });
    if (!ok) return false;
    if (any) {
      PutNewline(depth);
      Text().push_back(']');
    } else {
      Text().append("[]");
    }
    return true;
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
  // is flushed as it grows when it is the output's.
  bool CopyValue(std::string& out) {
    int c = SkipSpace();
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    const bool output = &out == &root_.text;
    if (c != '{' && c != '[' && c != '"') {
      for (;;) {
        while (pos_ < end_) {
          const char b = buf_[pos_];
          if (IsSpace(b) || b == ',' || b == '}' || b == ']') break;
          out.push_back(b);
          ++pos_;
        }
        if (output) MaybeFlush();
        if (pos_ < end_ || !Fill()) break;
      }
      return true;
    }
    size_t depth = 0;
    do {
      c = SkipSpaceInto(out);
      if (c == -1) return Fail(Misplaced(c));
      if (output) MaybeFlush();
      if (c == '"') {
        if (!PassString(out, nullptr)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return Fail(Misplaced(c));
        --depth;
      }
      out.push_back(static_cast<char>(c));
      ++pos_;
    } while (depth > 0);
    return true;
  }

  // Steps over the value of an unknown member at pos_, finding the faults
  // CaptureValue finds, where it finds them, without keeping the value: a
  // value of any length passes through the buffer. CopyValue's walk finds
  // the value's end and the faults of its strings, which count first;
  // ValueShape follows it and says what is out of order.
  bool CheckValue() {
    int c = SkipSpace();
    if (c == -1) return Fail(std::string(kEndsBeforeValue));
    ValueShape shape;
    std::optional<Position> fault;
    // Located when found: the place may leave the buffer before the end.
    // A literal may be refused at its start: that stays in the buffer.
    const auto step = [&](int token, int64_t at) {
      if (fault) return;
      if (!shape.Step(token, at)) fault = Locate(shape.at());
      pinned_ = fault ? -1 : shape.Pending();
    };
    struct Unpin {
      int64_t& pinned;
      ~Unpin() { pinned = -1; }
    } unpin{pinned_};
    if (c != '{' && c != '[' && c != '"') {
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
      size_t depth = 0;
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

  // An unknown member, its name read: kept, when its object is held whole;
  // else checked and stepped over, and its place taken, when it is to be
  // read again in its turn.
  bool Unknown(Unknowns& unknown, std::string rawKey, int64_t keyAt) {
    if (unknown.held != nullptr) {
      std::string value;
      if (!CaptureValue(value)) return false;
      unknown.held->push_back({std::move(rawKey), std::move(value)});
      return true;
    }
    if (unknown.remember) {
      if (!unknown.inRun) {
        unknown.runs.push_back({Mark{keyAt, Locate(keyAt)}, 0});
        comeBack_.push_back(keyAt);
        unknown.inRun = true;
      }
      ++unknown.runs.back().count;
    }
    return CheckValue();
  }

  // The unknown members of an object stepped over as it was read, from
  // where its reading ended: written at `depth` as the writer writes them,
  // or, with `keep` set, kept there instead. The reading goes back to each
  // run of them, and on again from where it was.
  bool PutUnknown(Unknowns& unknown, int depth, UnknownMembers* keep) {
    if (unknown.runs.empty()) return true;
    std::vector<UnknownRun> runs = std::move(unknown.runs);
    unknown.runs.clear();
    for (const UnknownRun& run : runs) {
      comeBack_.erase(std::find(comeBack_.rbegin(), comeBack_.rend(), run.start.offset).base() - 1);
    }
    if (keep == nullptr && !writing_) return true;
    const Mark resume = MarkHere();
    for (const UnknownRun& run : runs) {
      if (!GoTo(run.start)) return false;
      for (size_t k = 0; k < run.count; ++k) {
        if (k > 0) {
          SkipSpace();  // the comma between two of them
          ++pos_;
        }
        SkipSpace();
        std::string* key = &Text();
        if (keep != nullptr) {
          keep->emplace_back();
          key = &keep->back().key;
        } else {
          key->push_back(',');
          Newline(*key, depth);
        }
        if (!PassString(*key, nullptr)) return false;
        SkipSpace();  // the colon
        ++pos_;
        if (keep != nullptr) {
          if (!CaptureValue(keep->back().value)) return false;
          continue;
        }
        Text().append(": ");
        if (!CopyValue(Text())) return false;
      }
    }
    return GoTo(resume);
  }

  // The place of byte `k` of `text`, which starts at `start` in the file.
  static Position Within(Position start, std::string_view text, size_t k) {
    const std::string_view before = text.substr(0, k);
    const size_t lines = CountNewlines(before.data(), before.size());
    if (lines == 0) return {start.line, start.column + static_cast<int64_t>(k)};
    return {start.line + static_cast<int64_t>(lines), static_cast<int64_t>(k - before.rfind('\n'))};
  }

  // Like SkipSpace, keeping the white space in `out`.
  int SkipSpaceInto(std::string& out) {
    const int64_t limit = Here() + kMaxBlankRun;
    for (;;) {
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (!IsSpace(c)) return BlanksEnd(limit);
        out.push_back(c);
        ++pos_;
      }
      if (TooManyBlanks(limit) || !Fill()) return -1;
    }
  }

  // ---- Members in the layout's order -------------------------------------

  // The known members of one object written in the layout's order although
  // they are read in any. Member i goes straight to the output when every
  // member before it is out. Else a list or an object is skipped, and read
  // again once its turn comes; a scalar is written into a channel of its own,
  // held until then.
  template <size_t N>
  class Slots {
   public:
    Slots(Streamer& stream, const Member (&rows)[N]) : s_(stream), rows_(rows) {}

    // Member i, at pos_, read and written by `write`. With `later`, a
    // scalar out of place is skipped and read again too: one whose writing
    // needs members that come before it.
    template <class Write>
    bool Put(size_t i, Write write, bool later = false) {
      if (i == next_) {
        if (!write()) return false;
        ++next_;
        return Drain();
      }
      if (later || rows_[i].kind == ValueKind::kList || rows_[i].kind == ValueKind::kObject ||
          s_.LongText()) {
        s_.SkipSpace();
        later_[i].emplace(Later{s_.MarkHere(), std::function<bool()>(write)});
        s_.comeBack_.push_back(later_[i]->mark.offset);
        return s_.SkipValue(later_[i]->mark, write);
      }
      held_[i].emplace();
      Channel* saved = s_.current_;
      s_.current_ = &*held_[i];
      const bool ok = write();
      s_.current_ = saved;
      return ok;
    }

    // At the object's end: the members still out of place, each member that
    // never came by write_default(i).
    template <class WriteDefault>
    bool Finish(WriteDefault write_default) {
      for (; next_ < N; ++next_) {
        if (!Placed()) write_default(next_);
      }
      return ok_;
    }

   private:
    struct Later {
      Mark mark;
      std::function<bool()> write;
    };

    // Writes the member at next_ if it was read out of place; false when it
    // was not, or when its reading fails (error_ then says why).
    bool Placed() {
      if (held_[next_]) {
        s_.current_->Append(*held_[next_]);
        held_[next_].reset();
        return true;
      }
      if (!later_[next_]) return false;
      const Later later = std::move(*later_[next_]);
      later_[next_].reset();
      std::vector<int64_t>& back = s_.comeBack_;
      back.erase(std::find(back.rbegin(), back.rend(), later.mark.offset).base() - 1);
      // Back to the member, and on from where the reading was.
      const Mark resume = s_.MarkHere();
      ok_ = ok_ && s_.GoTo(later.mark) && later.write() && s_.GoTo(resume);
      return true;
    }

    bool Drain() {
      while (next_ < N && (held_[next_] || later_[next_])) {
        Placed();
        ++next_;
      }
      return ok_;
    }

    Streamer& s_;
    const Member (&rows_)[N];
    size_t next_ = 0;
    bool ok_ = true;
    std::array<std::optional<Channel>, N> held_;
    std::array<std::optional<Later>, N> later_;
  };

  // ---- One object, of any kind --------------------------------------------

  // The moments at which a kind of object does something of its own while
  // Object reads it. A kind's hooks are lambdas, each taking its moment's
  // tag first; a kind leaves out those it has nothing to do at.
  struct Opened {};    // (Opened, Slots&): its brace written, its members not yet read
  struct Known {};     // (Known, place, Slots&) -> bool: the known member at pos_; every kind has it
  struct Named {};     // (Named, const Seen&) -> std::string: what a missing member's refusal calls it
  struct Checked {};   // (Checked, Position brace) -> bool: its members read, none required missing
  struct Absent {};    // (Absent, place): a member the file lacks, in its turn; else its default
  struct Finished {};  // (Finished): its known members written, its unknown ones not yet
  struct Keeps {};     // (Keeps) -> bool: whether the unknown members read again are kept, not written

  template <class... Hook>
  struct Kind : Hook... {
    using Hook::operator()...;
  };
  template <class... Hook>
  static Kind<Hook...> Hooks(Hook... hook) {
    return {hook...};
  }
  // Whether `Hook` is a hook of one of the moments: one that is not would
  // never be called, as if left out.
  template <class Hook, class ObjectSlots>
  static constexpr bool kIsHook =
      std::is_invocable_v<Hook, Opened, ObjectSlots&> ||
      std::is_invocable_v<Hook, Known, size_t, ObjectSlots&> ||
      std::is_invocable_v<Hook, Named, const Seen&> || std::is_invocable_v<Hook, Checked, Position> ||
      std::is_invocable_v<Hook, Absent, size_t> || std::is_invocable_v<Hook, Finished> ||
      std::is_invocable_v<Hook, Keeps>;

  // How Object treats an object: `what` names it where it is not one, or
  // lacks a member it must have; its brace stands at `depth`, its members at
  // depth + 1. Its unknown members go to `unknown`, each as written, when it
  // is held whole; else they are checked and stepped over as they are read,
  // and read again after its known members, to be written (when the output
  // is, or with `remember`).
  struct Plan {
    std::string_view what;
    int depth;
    UnknownMembers& unknown;
    bool holdWhole;
    bool remember = false;
  };

  static constexpr bool HasRequired(std::span<const Member> rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const Member& member) { return member.presence == Presence::kRequired; });
  }

  // Reads the object at pos_ whose known members are the rows `Rows`, and
  // writes it in the layout as it reads: the brace, the known members in
  // the layout's order whatever the file's (Slots), an absent member's
  // default in its turn, the unknown members after them, the closing brace.
  // A member the file must have and lacks is refused at the brace. Each
  // known member goes to `kind`, which says what it does, and what else the
  // kind does at the moments above.
  template <const auto& Rows, class... Hook>
  bool Object(const Plan& plan, Kind<Hook...> kind) {
    static_assert((kIsHook<Hook, Slots<std::size(Rows)>> && ...), "a hook of no moment");
    static_assert(std::is_invocable_v<decltype(kind), Known, size_t, Slots<std::size(Rows)>&>);
    const int inner = plan.depth + 1;
    // Where a refusal for a missing member points: the brace, which may have
    // left the buffer by then.
    constexpr bool kMayLack = HasRequired(Rows);
    Position brace;
    if constexpr (kMayLack) brace = Locate(Here());
    Text().push_back('{');
    Slots<std::size(Rows)> slots(*this, Rows);
    if constexpr (requires { kind(Opened{}, slots); }) kind(Opened{}, slots);
    Unknowns unknowns = StreamedOr(plan.holdWhole, plan.unknown);
    unknowns.remember = unknowns.remember || plan.remember;
    Seen seen;
    if (!Members(plan.what, Rows, unknowns, seen,
                 [&](size_t place) { return kind(Known{}, place, slots); })) {
      return false;
    }
    if constexpr (kMayLack) {
      if (const size_t missing = seen.FirstMissing(Rows); missing < std::size(Rows)) {
        std::string why;
        if constexpr (requires { kind(Named{}, seen); }) {
          why = kind(Named{}, seen);
        } else {
          why = plan.what;
        }
        why.append(" has no '").append(Rows[missing].name).append("'");
        return FailAt(std::move(why), brace);
      }
    }
    if constexpr (requires { kind(Checked{}, brace); }) {
      if (!kind(Checked{}, brace)) return false;
    }
    const bool finished = slots.Finish([&](size_t place) {
      if constexpr (requires { kind(Absent{}, place); }) {
        kind(Absent{}, place);
      } else {
        WriteAbsent(Rows, place, inner);
      }
    });
    if (!finished) return false;
    if constexpr (requires { kind(Finished{}); }) kind(Finished{});
    bool keeps = false;
    if constexpr (requires { kind(Keeps{}); }) keeps = kind(Keeps{});
    if (!PutUnknown(unknowns, inner, keeps ? &plan.unknown : nullptr)) return false;
    WriteUnknown(Text(), inner, plan.unknown);
    PutNewline(plan.depth);
    Text().push_back('}');
    return true;
  }

  // ---- The dictionary -----------------------------------------------------

  // Tells the place visitor, if any, that a level or a record begins.
  void Begin(Place place) {
    if (target_.place) target_.place(place, nullptr, current_->notes);
  }

  // The name of a level or a record, written as PutText writes it (and kept
  // in `keep`, when it is set) and handed to the place visitor, if any.
  bool PutName(Place place, int depth, const Member& member, std::string* keep) {
    if (!target_.place) return PutText(true, depth, member, keep);
    std::string name;
    if (!ReadText(member.name, name)) return false;
    PutKey(true, depth, member.name);
    PutString(name);
    target_.place(place, &name, current_->notes);
    if (keep != nullptr) *keep = std::move(name);
    return true;
  }

  bool Body() {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (end_ < kBom.size() && Fill()) {
    }
    if (!error_.ok()) return false;
    if (std::string_view(buf_.data(), std::min(end_, kBom.size())) == kBom) pos_ = kBom.size();
    const int c = SkipSpace();
    if (c == -1) return Fail("the file holds no JSON value");
    if (c != '{') return Fail(StartsValue(c) ? "the dictionary must be a JSON object" : CannotStartValue(c));
    FindIndentUnit();
    if (!Dictionary()) return false;
    if (SkipSpace() != -1) return Fail("more than one JSON value in the file");
    return error_.ok();
  }

  // The blanks a step of indentation takes in the file, from the line of
  // its first member: the layout's two, or another number when the file is
  // laid out as the layout but for that. Such a file's values are matched
  // as fast, and written anew rather than copied as read.
  void FindIndentUnit() {
    const size_t want = 3 + kMaxIndentUnit;  // the brace, the line break, the blanks, a quote
    while (end_ - pos_ < want && Fill()) {
    }
    if (end_ - pos_ < 3 || buf_[pos_ + 1] != '\n') return;
    size_t blanks = 0;
    while (pos_ + 2 + blanks < end_ && buf_[pos_ + 2 + blanks] == ' ') ++blanks;
    if (blanks >= 1 && blanks <= kMaxIndentUnit && pos_ + 2 + blanks < end_ &&
        buf_[pos_ + 2 + blanks] == '"') {
      indentUnit_ = blanks;
    }
  }

  // Whether text matched as the layout is the layout's own, and may be
  // copied as it was read.
  bool CopiesAsRead() const { return indentUnit_ == 2; }

  bool Dictionary() {
    const std::span<const Member> rows = kDictionaryMembers;
    CDataDict* const keep = visit_.keep;
    // The version written is always this program's: it comes first.
    const auto opened = [&](Opened, auto& slots) {
      slots.Put(kDictionaryVersion, [&] {
        PutKey(true, 1, rows[kDictionaryVersion].name);
        Text().append(std::to_string(kFormatVersion));
        return true;
      });
    };
    const auto known = [&](Known, size_t place, auto& slots) {
      switch (place) {
        case kDictionaryName:
          return slots.Put(
              place, [&, place] { return PutText(false, 1, rows[place], keep ? &keep->name : nullptr); });
        case kDictionaryLabel:
          return slots.Put(
              place, [&, place] { return PutText(false, 1, rows[place], keep ? &keep->label : nullptr); });
        case kDictionaryLevels:
          return slots.Put(place, [&, place] {
            PutKey(false, 1, rows[place].name);
            return List(rows[place].name, 1, [&](int depth) {
              return Level(depth, keep ? &keep->levels.emplace_back() : nullptr);
            });
          });
        default: {
          SkipSpace();
          const Position versionAt = Locate(Here());
          int64_t version;
          if (!ReadInteger(rows[place].name, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), version)) {
            return false;
          }
          if (version != kFormatVersion) {
            return FailAt("unsupported version " + std::to_string(version) + "; only version " +
                              std::to_string(kFormatVersion) + " is read",
                          versionAt);
          }
          return true;
        }
      }
    };
    UnknownMembers unknown;
    const Plan plan{.what = "the dictionary", .depth = 0, .unknown = unknown, .holdWhole = keep != nullptr};
    if (!Object<kDictionaryMembers>(plan, Hooks(opened, known))) return false;
    if (keep) keep->unknown = std::move(unknown);
    return true;
  }

  // A known integer member from `lo` to `hi` that the writer leaves out when
  // it is 0, kept in `keep`.
  bool PutCount(int depth, const Member& member, int32_t lo, int32_t hi, int32_t& keep) {
    int64_t n;
    if (!ReadInteger(member.name, lo, hi, n)) return false;
    keep = static_cast<int32_t>(n);
    if (n == 0) return true;
    PutKey(false, depth, member.name);
    if (writing_) Text().append(std::to_string(n));
    return true;
  }

  // A known text member, key and value, as the writer writes it.
  // Kept in `keep` as well, when it is set.
  bool PutText(bool first, int depth, const Member& member, std::string* keep = nullptr) {
    PutKey(first, depth, member.name);
    if (keep == nullptr) return CopyText(member.name, Text());
    if (!ReadText(member.name, *keep)) return false;
    PutString(*keep);
    return true;
  }

  bool Level(int depth, CDictLevel* keep) {
    const std::span<const Member> rows = kLevelMembers;
    const int inner = depth + 1;
    const auto opened = [&](Opened, auto&) { Begin(Place::kLevel); };
    const auto known = [&](Known, size_t place, auto& slots) {
      switch (place) {
        case kLevelName:
          return slots.Put(place, [&, place] {
            return PutName(Place::kLevel, inner, rows[place], keep ? &keep->name : nullptr);
          });
        case kLevelLabel:
          return slots.Put(place, [&, place] {
            return PutText(false, inner, rows[place], keep ? &keep->label : nullptr);
          });
        case kLevelHead:
          return slots.Put(place, [&, place] {
            PutKey(false, inner, rows[place].name);
            return Record(inner, "'head'", keep ? &keep->head : nullptr);
          });
        default:
          return slots.Put(place, [&, place] {
            PutKey(false, inner, rows[place].name);
            return List(rows[place].name, inner, [&](int d) {
              return Record(d, "a record", keep ? &keep->records.emplace_back() : nullptr);
            });
          });
      }
    };
    UnknownMembers unknown;
    const Plan plan{.what = "a level", .depth = depth, .unknown = unknown, .holdWhole = keep != nullptr};
    if (!Object<kLevelMembers>(plan, Hooks(opened, known))) return false;
    if (keep) keep->unknown = std::move(unknown);
    return true;
  }

  // A record whose opening brace is at `depth` (its members at depth + 1).
  bool Record(int depth, std::string_view what, CDictRecord* keep) {
    const std::span<const Member> rows = kRecordMembers;
    const int inner = depth + 1;
    // The record's own members, kept when the record is or when a record
    // visitor is shown them.
    CDictRecord shown;
    CDictRecord* const head = keep ? keep : visit_.record ? &shown : nullptr;
    const auto opened = [&](Opened, auto&) { Begin(Place::kRecord); };
    const auto known = [&](Known, size_t place, auto& slots) {
      switch (place) {
        case kRecordName:
          return slots.Put(place, [&, place] {
            return PutName(Place::kRecord, inner, rows[place], head ? &head->name : nullptr);
          });
        case kRecordLabel:
          return slots.Put(place, [&, place] {
            return PutText(false, inner, rows[place], head ? &head->label : nullptr);
          });
        case kRecordTypeCode:
          return slots.Put(place, [&, place] {
            std::string code;
            if (!ReadText(rows[place].name, code)) return false;
            if (!code.empty()) {
              PutKey(false, inner, rows[place].name);
              PutString(code);
            }
            if (head) head->typeCode = std::move(code);
            return true;
          });
        case kRecordTypeStart:
          return slots.Put(place, [&, place] {
            int32_t column = 0;
            if (!PutCount(inner, rows[place], 1, kMaxColumn, column)) return false;
            if (head) head->typeStart = column;
            return true;
          });
        default:
          return slots.Put(place, [&, place] {
            PutKey(false, inner, rows[place].name);
            return List(rows[place].name, inner,
                        [&](int d) { return Item(d, keep ? &keep->items : nullptr); });
          });
      }
    };
    const auto finished = [&](Finished) {
      if (visit_.record) visit_.record(*head);
    };
    UnknownMembers unknown;
    const Plan plan{.what = what, .depth = depth, .unknown = unknown, .holdWhole = keep != nullptr};
    if (!Object<kRecordMembers>(plan, Hooks(opened, known, finished))) return false;
    if (keep) keep->unknown = std::move(unknown);
    return true;
  }

  // Appends the item to `keep` when it is set.
  bool Item(int depth, std::vector<CDictItem>* keep) {
    const std::span<const Member> rows = kItemMembers;
    const int inner = depth + 1;
    // An item that may be edited whole stays in the output until its end
    // (nothing of it is flushed), where the text written for it is replaced
    // when the edit changes the item.
    const bool itemGrain = keep != nullptr || static_cast<bool>(visit_.item.visit);
    Channel* const out = current_;
    const size_t start = out->text.size();
    struct HoldFlush {
      bool& held;
      const bool was;
      ~HoldFlush() { held = was; }
    } holdFlush{flushHeld_, flushHeld_};
    flushHeld_ = flushHeld_ || itemGrain;
    CDictItem item;
    // Whether the item is held whole: decided once its name is known, before
    // its first value set is visited.
    std::optional<bool> holding;
    const auto hold = [&] {
      if (!holding) {
        holding = keep != nullptr || (itemGrain && (!visit_.item.wants || visit_.item.wants(item.name)));
      }
      heldSets_ = *holding ? &item.valueSets : nullptr;
    };
    heldSets_ = nullptr;
    // Whether the item is edited as it streams: decided once its name is
    // known, before its label is written.
    const bool mayEdit = static_cast<bool>(visit_.item.values.value);
    std::optional<bool> editing;
    const auto edited = [&] {
      if (!editing) editing = mayEdit && (!visit_.item.wants || visit_.item.wants(item.name));
      return *editing;
    };
    // The label, given to the edit first when the item is edited.
    const auto putLabel = [&](std::string label) {
      if (edited() && visit_.item.label) visit_.item.label(label);
      PutKey(false, inner, rows[kItemLabel].name);
      PutString(label);
      item.label = std::move(label);
    };
    const auto known = [&](Known, size_t place, auto& slots) {
      const Member& member = rows[place];
      switch (place) {
        case kItemName:
          return slots.Put(place, [&, &member = member] {
            if (!ReadText(member.name, item.name)) return false;
            PutKey(true, inner, member.name);
            PutString(item.name);
            return true;
          });
        case kItemLabel:
          if (mayEdit) {
            return slots.Put(
                place,
                [&, &member = member] {
                  // Read only where the edit takes it, as much as it takes.
                  if (!edited()) return PutText(false, inner, member);
                  std::string label;
                  if (!ReadTextHead(member.name, label, visit_.item.labelHead)) return false;
                  putLabel(std::move(label));
                  return true;
                },
                true);
          }
          return slots.Put(place, [&, &member = member] {
            return PutText(false, inner, member, itemGrain ? &item.label : nullptr);
          });
        case kItemLength:
          return slots.Put(place, [&, &member = member] {
            int64_t length;
            if (!ReadInteger(member.name, 0, kMaxItemLength, length)) return false;
            item.length = static_cast<int32_t>(length);
            PutKey(false, inner, member.name);
            if (writing_) Text().append(std::to_string(length));
            return true;
          });
        case kItemStart:
          return slots.Put(
              place, [&, &member = member] { return PutCount(inner, member, 1, kMaxColumn, item.start); });
        case kItemDecimals:
          return slots.Put(place, [&, &member = member] {
            return PutCount(inner, member, 0, kMaxDecimals, item.decimals);
          });
        case kItemContentType:
          return slots.Put(place, [&, &member = member] {
            SkipSpace();
            const int64_t typeAt = Here();
            std::string type;
            if (!ReadText(member.name, type)) return false;
            const auto word = std::find(std::begin(kContentTypeWords), std::end(kContentTypeWords), type);
            if (word == std::end(kContentTypeWords)) {
              return FailAt("'contentType' must be \"numeric\" or \"alpha\"", typeAt);
            }
            item.contentType = static_cast<int32_t>(word - std::begin(kContentTypeWords));
            PutKey(false, inner, member.name);
            PutString(*word);
            return true;
          });
        default:
          // Its turn comes once the item's name, length and type are known:
          // the value sets are visited with them.
          return slots.Put(place, [&, &member = member] {
            hold();
            itemEdit_ = mayEdit && edited() ? &visit_.item.values : nullptr;
            PutKey(false, inner, member.name);
            const bool listed = List(member.name, inner, [&](int d) { return NextValueSet(item, d + 1); });
            itemEdit_ = nullptr;
            return listed;
          });
      }
    };
    // Once its name is read, the item is named by it.
    const auto named = [&](Named, const Seen& seen) {
      return seen.Has(kItemName) ? "item '" + item.name + "'" : std::string("an item");
    };
    const auto checked = [&](Checked, Position at) {
      if (item.decimals > 0 && item.contentType != 0) {
        return FailAt("item '" + item.name + "' is alpha and has 'decimals'", at);
      }
      if (item.decimals > item.length) {
        return FailAt("item '" + item.name + "' has more 'decimals' than its 'length'", at);
      }
      return true;
    };
    const auto absent = [&](Absent, size_t place) {
      if (place == kItemLabel && mayEdit) return putLabel({});
      WriteAbsent(rows, place, inner);
    };
    const auto finished = [&](Finished) {
      if (itemGrain) hold();
    };
    const auto keeps = [&](Keeps) { return itemGrain && *holding; };
    // An item held whole for an edit keeps its unknown members; whether it
    // is held is known once its name is read, so they are read again then.
    UnknownMembers unknown;
    const Plan plan{.what = "an item",
                    .depth = depth,
                    .unknown = unknown,
                    .holdWhole = keep != nullptr,
                    .remember = itemGrain};
    if (!Object<kItemMembers>(plan, Hooks(known, named, checked, absent, finished, keeps))) return false;
    if (!itemGrain) return true;
    hold();
    heldSets_ = nullptr;
    if (!*holding) return true;
    item.unknown = std::move(unknown);
    if (visit_.item.visit && visit_.item.visit(item, current_->notes)) {
      out->text.resize(start);
      if (writing_) AppendItem(out->text, depth, item);
    }
    if (keep) keep->push_back(std::move(item));
    return true;
  }

  // Hands a value set to the visitor and writes it, members at `depth`.
  bool Visit(const CDictItem& item, CDictVSet& vset, int depth) {
    if (visit_.valueSet) visit_.valueSet(item, vset, current_->notes);
    if (writing_) AppendValueSet(Text(), depth - 1, vset);
    Hold(vset);
    return true;
  }

  // Keeps the value set, visited and written, in the item held whole.
  void Hold(CDictVSet& vset) {
    if (heldSets_ != nullptr) heldSets_->push_back(std::move(vset));
  }

  // ---- Value sets, read whole ---------------------------------------------

  auto ValueSetMember(CDictVSet& vset, size_t& count) {
    return [this, &vset, &count](size_t place) {
      const std::string_view name = kValueSetMembers[place].name;
      switch (place) {
        case kValueSetName: return ReadText(name, vset.name);
        case kValueSetLabel: return ReadText(name, vset.label);
        default:
          return Elements(name, [&](bool) {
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
    Seen seen;
    const bool ok = Members("a value set", kValueSetMembers, vset.unknown, seen, ValueSetMember(vset, count));
    vset.values.resize(count);
    return ok;
  }

  bool Value(CDictValue& value) {
    value.label.clear();
    value.keyword.clear();
    value.isSpecial = false;
    value.specialCode = 0;
    value.unknown.clear();
    size_t count = 0;
    Seen seen;
    const bool ok = Members("a value", kValueMembers, value.unknown, seen, [&](size_t place) {
      const std::string_view name = kValueMembers[place].name;
      switch (place) {
        case kValueLabel: return ReadText(name, value.label);
        case kValueKeyword: return ReadText(name, value.keyword);
        case kValueSpecial: return Special(value);
        default:
          return Elements(name, [&](bool) {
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
      if (!ReadText(kValueMembers[kValueSpecial].name, scratch_)) return false;
      value.specialCode = SpecialCodeOf(scratch_);
      return value.specialCode != 0 || FailAt(std::string(kSpecialRefusal), at);
    }
    if (c != '-' && !(c >= '0' && c <= '9')) return WrongValue(std::string(kSpecialRefusal));
    int64_t code;
    if (!ReadInteger(kValueMembers[kValueSpecial].name, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), code)) {
      return false;
    }
    value.specialCode = static_cast<int32_t>(code);
    return true;
  }

  bool Pair(CDictVPair& pair) {
    pair.from.clear();
    pair.to.clear();
    pair.unknown.clear();
    Seen seen;
    return Members("a pair", kPairMembers, pair.unknown, seen, [&](size_t place) {
      return ReadText(kPairMembers[place].name, place == kPairFrom ? pair.from : pair.to);
    });
  }

  // ---- Value sets, value by value ------------------------------------------

  // Reads the next value set of a list and writes it as the edit of values
  // has it, members at `depth`, holding one value at a time.
  bool StreamValueSet(const CDictItem& item, int depth) {
    CDictVSet& head = vset_;
    head.name.clear();
    head.label.clear();
    head.unknown.clear();
    head.values.clear();
    uint32_t state = 0;
    if (SkipSpace() != '{') return WrongValue("a value set must be a JSON object");
    // The members before the values as the writer writes them: copied.
    mark_ = pos_;
    marked_ = true;
    mayDropMark_ = false;
    if (Literal("{") && Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetName>) &&
        PlainText(head.name) && Literal(",") && Indent(depth) &&
        Literal(kKeyText<kValueSetMembers, kValueSetLabel>) && PlainText(head.label) && Literal(",") &&
        Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetValues>)) {
      marked_ = false;
      if (edit_->head || !CopiesAsRead()) {
        Text().push_back('{');
        WriteHead(item, head, depth);
        PutKey(false, depth, kValueSetMembers[kValueSetValues].name);
      } else if (writing_) {
        Text().append(buf_.data() + mark_, pos_ - mark_);
      }
      if (!Values(item, head, depth, state)) return false;
      if (Indent(depth - 1) && Literal("}")) {
        PutNewline(depth - 1);
        Text().push_back('}');
        return true;
      }
      if (!error_.ok()) return false;
      // Every known member was met in the layout: any of them again is twice.
      Seen seen;
      seen.AddBefore(std::size(kValueSetMembers));
      if (!MoreMembers(
              kValueSetMembers, head.unknown, seen, [](size_t) { return false; }, true))
        return false;
      WriteUnknown(Text(), depth, head.unknown);
      PutNewline(depth - 1);
      Text().push_back('}');
      return true;
    }
    marked_ = false;
    if (!error_.ok()) return false;
    pos_ = mark_;
    // Any other shape: member by member.
    const std::span<const Member> rows = kValueSetMembers;
    // With an edit of the head, the name and label are written with the
    // values, once the edit has seen both.
    const bool rewrite = static_cast<bool>(edit_->head);
    const auto values = [&, depth] {
      if (rewrite) WriteHead(item, head, depth);
      PutKey(false, depth, kValueSetMembers[kValueSetValues].name);
      return Values(item, head, depth, state);
    };
    const auto known = [&](Known, size_t place, auto& slots) {
      if (place == kValueSetValues) return slots.Put(place, values);
      return slots.Put(place, [&, place] {
        std::string& text = place == kValueSetName ? head.name : head.label;
        if (!ReadText(rows[place].name, text)) return false;
        if (rewrite) return true;
        PutKey(place == 0, depth, rows[place].name);
        PutString(text);
        return true;
      });
    };
    bool none = false;
    const auto absent = [&](Absent, size_t place) {
      if (place != kValueSetValues) {
        if (!rewrite) WriteAbsent(rows, place, depth);
        return;
      }
      // No values: the edit may still add some.
      if (rewrite) WriteHead(item, head, depth);
      PutKey(false, depth, rows[place].name);
      none = true;
    };
    const auto finished = [&](Finished) {
      if (none) EndValues(item, head, depth, state, false);
    };
    const Plan plan{.what = "a value set", .depth = depth - 1, .unknown = head.unknown, .holdWhole = true};
    return Object<kValueSetMembers>(plan, Hooks(known, absent, finished));
  }

  // The name and label of a value set, as the edit of its head, if any,
  // leaves them.
  void WriteHead(const CDictItem& item, CDictVSet& head, int depth) {
    if (edit_->head) edit_->head(item, head);
    PutKey(true, depth, kValueSetMembers[kValueSetName].name);
    PutString(head.name);
    PutKey(false, depth, kValueSetMembers[kValueSetLabel].name);
    PutString(head.label);
  }

  // The values of a value set whose members stand at `depth`: the list at
  // pos_, each value shown to the edit, kept ones written, then the edit's
  // own.
  bool Values(const CDictItem& item, const CDictVSet& head, int depth, uint32_t& state) {
    if (SkipSpace() != '[')
      return WrongValue("'" + std::string(kValueSetMembers[kValueSetValues].name) + "' must be an array");
    ++pos_;
    bool any = false;
    CDictValue& value = value_;
    for (bool first = true;; first = false) {
      // A value in the layout is matched as a whole; where the text leaves
      // the layout, the general reader takes over from the value's start.
      valueMark_ = pos_;
      valueMarked_ = true;
      // Where the value's brace stands, past valueMark_ (which the buffer's
      // refills move).
      size_t brace = 0;
      const bool laidOut = Indent(depth + 1) && (brace = pos_ - valueMark_, LaidOutValue(value, depth + 2));
      if (!laidOut) {
        if (!error_.ok()) return false;
        pos_ = valueMark_;
        // An empty list, with white space inside or none.
        if (first && SkipSpace() == ']') {
          ++pos_;
          break;
        }
        if (!Value(value)) return false;
      }
      const ValueFate fate = edit_->value(item, head, value, state, current_->notes);
      if (fate != ValueFate::kDrop) {
        if (writing_) {
          Text().append(any ? "," : "[");
          PutNewline(depth + 1);
          if (laidOut && fate == ValueFate::kKeep && CopiesAsRead()) {
            Text().append(buf_.data() + valueMark_ + brace, pos_ - valueMark_ - brace);
          } else {
            AppendValue(Text(), depth + 1, value);
          }
        }
        any = true;
      }
      valueMarked_ = false;
      MaybeFlush();
      if (Literal(",")) continue;
      if (Indent(depth) && Literal("]")) break;
      const int next = SkipSpace();
      ++pos_;
      if (next == ']') break;
      if (next != ',') {
        --pos_;
        return Fail(Misplaced(next));
      }
    }
    valueMarked_ = false;
    EndValues(item, head, depth, state, any);
    return true;
  }

  // The values the edit adds at the end, and the list's close.
  void EndValues(const CDictItem& item, const CDictVSet& head, int depth, uint32_t state, bool any) {
    more_.clear();
    if (edit_->end) edit_->end(item, head, state, more_, current_->notes);
    for (const CDictValue& extra : more_) {
      Text().append(any ? "," : "[");
      PutNewline(depth + 1);
      Text().append(AddedValueText(extra, depth + 1));
      any = true;
    }
    if (any) {
      PutNewline(depth);
      Text().push_back(']');
    } else {
      Text().append("[]");
    }
  }

  // ---- Value sets already in the layout -----------------------------------

  // Steps over `text` when the input continues with it. The length is known
  // when this is compiled, so the compare is a few instructions.
  template <size_t N>
  __attribute__((always_inline)) bool Literal(const char (&text)[N]) {
    return Literal<N - 1>(text);
  }
  // A key of the layout (format.h's kKeyText), its NUL left out.
  template <size_t N>
  __attribute__((always_inline)) bool Literal(const std::array<char, N>& text) {
    return Literal<N - 1>(text.data());
  }
  template <size_t n>
  __attribute__((always_inline)) bool Literal(const char* text) {
    while (end_ - pos_ < n) {
      if (!Fill()) return false;
    }
    if (!SameBytes<n>(buf_.data() + pos_, text)) return false;
    pos_ += n;
    return true;
  }

  // Whether the n bytes at `a` and `b` are the same, n known when this is
  // compiled: two loads of each that may overlap, not a call.
  template <size_t n>
  __attribute__((always_inline)) static bool SameBytes(const char* a, const char* b) {
    if constexpr (n >= 8 && n <= 16) {
      return SameEnds<uint64_t, n>(a, b);
    } else if constexpr (n >= 4 && n < 8) {
      return SameEnds<uint32_t, n>(a, b);
    } else {
      return __builtin_memcmp(a, b, n) == 0;
    }
  }
  // The first and the last word of the n bytes, which together cover them.
  template <class Word, size_t n>
  __attribute__((always_inline)) static bool SameEnds(const char* a, const char* b) {
    Word first[2], last[2];
    std::memcpy(&first[0], a, sizeof(Word));
    std::memcpy(&first[1], b, sizeof(Word));
    std::memcpy(&last[0], a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&last[1], b + n - sizeof(Word), sizeof(Word));
    return ((first[0] ^ first[1]) | (last[0] ^ last[1])) == 0;
  }

  // A line break and the indentation of `depth`, compared 16 bytes at a time.
  __attribute__((always_inline)) bool Indent(int depth) {
    if (depth < 0 || depth >= kMaxDepth) return false;
    const char* const want = kLineStarts.text + 1;
    const size_t n = 1 + indentUnit_ * static_cast<size_t>(depth);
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
    out.clear();
    out.append(body.data(), body.size());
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
      if (!Literal("{") || !Indent(depth) || !Literal(kKeyText<kValueMembers, kValueLabel>) ||
          !PlainText(value.label) || !Literal(",") || !Indent(depth)) {
        return false;
      }
      if (Literal(kKeyText<kValueMembers, kValueKeyword>)) {
        if (!PlainText(value.keyword) || value.keyword.empty() || !Literal(",") || !Indent(depth))
          return false;
      }
      if (Literal(kKeyText<kValueMembers, kValueSpecial>)) {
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
      if (!Literal(kKeyText<kValueMembers, kValuePairs>)) return false;
      if (!Literal("[]")) {
        if (!Literal("[")) return false;
        do {
          if (count == value.pairs.size()) value.pairs.emplace_back();
          CDictVPair& pair = value.pairs[count++];
          pair.to.clear();
          pair.unknown.clear();
          if (!Indent(depth + 1) || !Literal("{") || !Indent(depth + 2) ||
              !Literal(kKeyText<kPairMembers, kPairFrom>) || !PlainText(pair.from)) {
            return false;
          }
          if (Literal(",")) {
            if (!Indent(depth + 2) || !Literal(kKeyText<kPairMembers, kPairTo>) || !PlainText(pair.to) ||
                pair.to.empty())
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
    // A value set that is neither held nor shown whole to a visitor streams,
    // a value at a time.
    if (heldSets_ == nullptr && !visit_.valueSet) {
      edit_ = itemEdit_ != nullptr ? itemEdit_ : visit_.values.value ? &visit_.values : &keepEveryValue_;
      return StreamValueSet(item, depth);
    }
    CDictVSet& vset = vset_;
    if (SkipSpace() != '{') return ValueSet(vset) && Visit(item, vset, depth);
    mark_ = pos_;
    marked_ = true;
    mayDropMark_ = false;
    vset.name.clear();
    vset.label.clear();
    vset.unknown.clear();
    if (!(Literal("{") && Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetName>) &&
          PlainText(vset.name) && Literal(",") && Indent(depth) &&
          Literal(kKeyText<kValueSetMembers, kValueSetLabel>) && PlainText(vset.label) && Literal(",") &&
          Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetValues>))) {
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
        return Elements(kValueSetMembers[kValueSetValues].name, [&](bool) {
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
          return Fail(Misplaced(next));
        }
      }
    }();
    valueMarked_ = false;
    vset.values.resize(count);
    if (!ok) return false;
    if (!(Indent(depth - 1) && Literal("}"))) {
      if (!error_.ok()) return false;
      laidOut = false;
      // Every known member was met in the layout: any of them again is twice.
      Seen seen;
      seen.AddBefore(std::size(kValueSetMembers));
      if (!MoreMembers(kValueSetMembers, vset.unknown, seen, ValueSetMember(vset, count), true)) return false;
    }
    const bool copy = laidOut && marked_ && CopiesAsRead();
    marked_ = false;
    if (!copy) return Visit(item, vset, depth);
    const bool changed = visit_.valueSet && visit_.valueSet(item, vset, current_->notes);
    if (writing_) {
      if (changed) {
        AppendValueSet(Text(), depth - 1, vset);
      } else {
        Text().append(buf_.data() + mark_, pos_ - mark_);
      }
    }
    Hold(vset);
    return true;
  }

  const ChunkReader& read_;
  const ChunkSeeker& seek_;
  const StreamVisitor& visit_;

  std::vector<char> buf_;
  size_t pos_ = 0;  // next byte to read
  size_t end_ = 0;  // end of the bytes read
  bool eof_ = false;
  int64_t base_ = 0;              // offset in the file of buf_[0]
  int64_t lines_ = 0;             // newlines before buf_[0]
  int64_t lastNewline_ = -1;      // offset of the last of them
  int64_t countedTo_ = 0;         // where the count of lines_ stops
  int64_t pinned_ = -1;           // when not negative, kept in the buffer with what follows
  int64_t baseLastNewline_ = -1;  // offset of the last line break before buf_[0]
  int64_t tapped_ = 0;            // the bytes before it went to the tap
  // The offsets of the members skipped, to be read again, not yet read.
  std::vector<int64_t> comeBack_;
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
  // The buffer keeps the bytes from mark_ on while marked_ (a value set that
  // may be copied as it stands, or read again when it leaves the layout), and
  // from valueMark_ on while valueMarked_ (a value that may be read again).
  size_t mark_ = 0;
  bool marked_ = false;
  bool mayDropMark_ = false;  // past its members before 'values': only a copy is lost
  size_t valueMark_ = 0;
  bool valueMarked_ = false;

  Error error_;
  size_t indentUnit_ = 2;  // blanks a step of indentation in the file
  CDictVSet vset_;
  CDictValue value_;
  std::vector<CDictValue> more_;
  // The edit of values of the value set being read, while one is, and that
  // of the item being read, while it is edited as it streams.
  const ValueEdit* edit_ = nullptr;
  const ValueEdit* itemEdit_ = nullptr;
  // The edit of values that changes nothing.
  const ValueEdit keepEveryValue_ = [] {
    ValueEdit edit;
    edit.value = [](const CDictItem&, const CDictVSet&, CDictValue&, uint32_t&, std::string&) {
      return ValueFate::kKeep;
    };
    return edit;
  }();
  // The value sets of the item held whole, while one is.
  std::vector<CDictVSet>* heldSets_ = nullptr;
  std::string scratch_;
  std::string keyScratch_;
};

}  // namespace

Error StreamDictionary(const ChunkReader& read, const ChunkSeeker& seek, const StreamVisitor& visit,
                       StreamTarget& target) {
  target.sinkFailed = false;
  target.notes.clear();
  return Streamer(read, seek, visit, target).Run();
}

Error StreamDictionary(const ChunkReader& read, const StreamVisitor& visit, StreamTarget& target) {
  std::string seen;  // everything read, to go back to
  size_t at = 0;     // where the next read starts in it
  const ChunkReader again = [&](char* data, size_t size) -> ssize_t {
    if (at < seen.size()) {
      const size_t n = std::min(size, seen.size() - at);
      std::memcpy(data, seen.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    }
    const ssize_t n = read(data, size);
    if (n > 0) {
      seen.append(data, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
    }
    return n;
  };
  const ChunkSeeker seek = [&](int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) > seen.size()) return false;
    at = static_cast<size_t>(offset);
    return true;
  };
  return StreamDictionary(again, seek, visit, target);
}

Error ParseDictionary(std::string_view text, CDataDict& dict) {
  dict = CDataDict();
  size_t offset = 0, reached = 0;
  const ChunkReader read = [text, &offset, &reached](char* data, size_t size) {
    const size_t n = std::min(size, text.size() - offset);
    std::memcpy(data, text.data() + offset, n);
    offset += n;
    reached = std::max(reached, offset);
    return static_cast<ssize_t>(n);
  };
  const ChunkSeeker seek = [&offset, &reached](int64_t to) {
    if (to < 0 || static_cast<uint64_t>(to) > reached) {
      errno = EINVAL;
      return false;
    }
    offset = static_cast<size_t>(to);
    return true;
  };
  StreamVisitor keep;
  keep.keep = &dict;
  StreamTarget target;
  Error error;
  try {
    error = StreamDictionary(read, seek, keep, target);
  } catch (const std::bad_alloc&) {
    error = {ErrorKind::kUnreadable, "not enough memory to load the dictionary"};
  }
  if (!error.ok()) dict = CDataDict();
  return error;
}

}  // namespace korva
