#include "dictionary/json_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

JsonInput::JsonInput(const ChunkReader& read, const ChunkSeeker& seek, const Tap& tap)
    : read_(read), seek_(seek), tap_(tap), buf_(kChunk) {}

bool JsonInput::Fill(size_t& i) {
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
    if (tap_ && to > tapped_) {
      const size_t skip = static_cast<size_t>(std::max<int64_t>(tapped_ - from, 0));
      tap_(std::string_view(buf_.data() + (end_ - static_cast<size_t>(n)) + skip,
                            static_cast<size_t>(n) - skip));
    }
    tapped_ = std::max(tapped_, to);
    return true;
  }
}

bool JsonInput::Fail(std::string what) { return FailAt(std::move(what), Here()); }

bool JsonInput::FailAt(std::string what, Position at) {
  if (!error_.ok()) return false;
  error_ = {ErrorKind::kRefused, std::move(what), at.line, at.column};
  return false;
}

bool JsonInput::FailAt(std::string what, int64_t offset) {
  if (!error_.ok()) return false;
  return FailAt(std::move(what), Locate(offset));
}

bool JsonInput::RefuseBlankRun(int64_t limit) {
  FailAt("more than 1 MiB of white space in a row", limit);
  return true;
}

bool JsonInput::GoTo(const Mark& mark) {
  if (mark.offset >= base_ && mark.offset <= base_ + static_cast<int64_t>(end_)) {
    pos_ = static_cast<size_t>(mark.offset - base_);
    // The line breaks are counted on from the mark: a place located later
    // is then reached counting forward, not back.
    lines_ = mark.at.line - 1;
    lastNewline_ = mark.offset - mark.at.column;
    countedTo_ = mark.offset;
    return true;
  }
  // errno says why only when a seek was made and failed: a value left
  // over from an earlier call must not be given as the reason.
  errno = 0;
  if (!seek_ || !seek_(mark.offset)) {
    const int saved = seek_ ? errno : 0;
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

bool JsonInput::Unreadable(int saved) {
  if (!error_.ok()) return false;
  error_ = {ErrorKind::kUnreadable, std::string("cannot read the dictionary again: ") +
                                        (saved != 0 ? std::strerror(saved) : "the input cannot go back")};
  eof_ = true;
  return false;
}

}  // namespace korva
