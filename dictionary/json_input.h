// The bytes of a JSON text, read in chunks: a buffer holding what the
// reading still needs, the place of each byte in the file (its offset; its
// line and column, counted only as far as a place is asked for), going back
// to a place read before, and the first fault found. Of JSON it knows only
// white space; what the bytes mean is for the scanner built on it
// (json_scanner.h).
//
// A refill drops the bytes before the reading's place (pos_), but for those
// the reading says it will come back to: the marks, the pin and the places
// to come back to (the fields below). Going back to a place no longer in the
// buffer is a seek of the input and a read anew from there.
#ifndef KORVA_DICTIONARY_JSON_INPUT_H_
#define KORVA_DICTIONARY_JSON_INPUT_H_

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/error.h"
#include "dictionary/json_tokens.h"

namespace korva {

// Fills `data` with up to `size` bytes of the text; returns how many, 0 at
// its end, or a negative number when the text cannot be read.
using ChunkReader = std::function<ssize_t(char* data, size_t size)>;

// Makes the next read of a ChunkReader start at `offset` in the text, a
// place it has already handed out; returns false when it cannot (errno
// then says why, when a system call failed).
using ChunkSeeker = std::function<bool(int64_t offset)>;

// A place in the file, 1-based; the column counts bytes.
struct Position {
  int64_t line = 1;
  int64_t column = 1;
};

class JsonInput {
 public:
  // Given each piece of the text as it is read, in order, once: bytes read
  // again after going back are not given again. May be empty.
  using Tap = std::function<void(std::string_view)>;

  // `read`, `seek` and `tap` are kept by reference. Without a seeker (an
  // empty one), going back to a place that left the buffer fails.
  JsonInput(const ChunkReader& read, const ChunkSeeker& seek, const Tap& tap);
  JsonInput(const JsonInput&) = delete;
  JsonInput& operator=(const JsonInput&) = delete;

  // The first fault found: a refusal (Fail, FailAt) or a failed read.
  const Error& error() const { return error_; }

  // Reads more behind what is there; false at the end of the text or on a
  // read error.
  bool Fill() {
    size_t unused = pos_;
    return Fill(unused);
  }

  // The byte at pos_, or -1 at the end of the text.
  [[gnu::always_inline]] int Peek() {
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

  // The offset in the file of the byte at pos_.
  int64_t Here() const { return base_ + static_cast<int64_t>(pos_); }

  bool Fail(std::string what);

  // Refuses the text for a fault at `at`; only the first fault counts.
  bool FailAt(std::string what, Position at);

  // The same for a fault at `offset` in the file, which must still be in
  // the buffer: a place that may leave it before its fault is known is
  // taken as a Position while it is there (Locate).
  bool FailAt(std::string what, int64_t offset);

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
  bool GoTo(const Mark& mark);

 protected:
  // Read size; the buffer grows past it only for a single token that is longer.
  static constexpr size_t kChunk = 256 * 1024;
  // The longest value set kept whole in the buffer to be copied as it stands.
  static constexpr size_t kMaxCopied = 4 << 20;
  // The longest run of white space read: a file in any layout stays far below.
  static constexpr int64_t kMaxBlankRun = 1 << 20;
  // How far behind the read a member skipped to be read again is kept in the
  // buffer; past it, going back to it is a read at its offset. Fuzzing builds
  // scale it down to what small inputs reach.
#ifdef KORVA_FUZZING
  static constexpr size_t kMaxKeptBehind = 256;
#else
  static constexpr size_t kMaxKeptBehind = 2 << 20;
#endif

  // Reads more behind what is there, keeping the bytes from pos_ on; `i`, an
  // index into the buffer at or past pos_, follows the bytes it points to.
  // Returns false at the end of the text or on a read error.
  bool Fill(size_t& i);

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
    return RefuseBlankRun(limit);
  }
  // Refuses the run of blanks at `limit`; true.
  bool RefuseBlankRun(int64_t limit);

  int64_t OffsetOf(size_t i) const { return base_ + static_cast<int64_t>(i); }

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

  bool Unreadable(int saved);

  const ChunkReader& read_;
  const ChunkSeeker& seek_;
  const Tap& tap_;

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
  // The buffer keeps the bytes from mark_ on while marked_ (a value set that
  // may be copied as it stands, or read again when it leaves the layout), and
  // from valueMark_ on while valueMarked_ (a value that may be read again).
  size_t mark_ = 0;
  bool marked_ = false;
  bool mayDropMark_ = false;  // past its members before 'values': only a copy is lost
  size_t valueMark_ = 0;
  bool valueMarked_ = false;

  Error error_;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_INPUT_H_
