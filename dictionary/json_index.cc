#include "dictionary/json_index.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <system_error>

#include "dictionary/json_tokens.h"

namespace korva {
namespace {

// A run of blanks outside strings this long stops the scan: the reading
// refuses runs of twice as many, and its step over then stops at a place
// that depends on how its reads fell. Where the scan stops, the reading
// steps over the value itself and finds what it would have found.
constexpr int64_t kMostBlanks = 1 << 19;

// Whether a bracket after the bytes `one` and `two` (nearest first) opens a
// member's value: a colon, or a colon and a blank, before it, as the step
// over of JsonScanner tells it.
bool AfterColon(char one, char two) { return one == ':' || (one == ' ' && two == ':'); }

// The bits set in `x`, without the call that x86-64 needs for a population
// count when built for no particular processor.
int Ones(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

bool ByStart(const BracketScan::Found& a, const BracketScan::Found& b) { return a.start < b.start; }

uint64_t Mask64(const char* p, unsigned (*mask)(const char*)) {
  uint64_t out = 0;
  for (int k = 0; k < 4; ++k) out |= uint64_t{mask(p + 16 * k)} << (16 * k);
  return out;
}

}  // namespace

void BracketScan::Restart(int64_t offset) {
  start_ = front_ = offset;
  failed_ = inString_ = escaped_ = false;
  prev1_ = prev2_ = '\0';
  lines_ = 0;
  lastNewline_ = -1;
  blankRun_ = 0;
  open_.clear();
}

bool BracketScan::Open(int64_t start) const {
  const auto at = std::lower_bound(open_.begin(), open_.end(), start,
                                   [](const Opened& o, int64_t offset) { return o.offset < offset; });
  return at != open_.end() && at->offset == start;
}

inline bool BracketScan::Structure(char c, int64_t offset, char one, char two, int64_t lines,
                                   int64_t lastNewline, std::vector<Found>& found) {
  if (c == '{' || c == '[') {
    if (open_.size() >= maxDepth_) return Fail();
    open_.push_back({offset, lines, c == '{', offset == start_ || AfterColon(one, two)});
    return true;
  }
  // A bracket closing what was open before the scan's start: the value the
  // scan started at and those after it are all closed.
  if (open_.empty()) return true;
  const Opened opened = open_.back();
  if (opened.curly != (c == '}')) return Fail();
  open_.pop_back();
  if (!opened.member || (offset + 1 - opened.offset < shortest_ && opened.offset != only_)) return true;
  const int64_t newlines = lines - opened.lines;
  const Found closed{opened.offset, {offset + 1, newlines, newlines > 0 ? lastNewline : -1}};
  const bool longOne = offset + 1 - opened.offset >= longLength_;
  // The value the scan started at is the one the reading asked about: its
  // end is kept as a long one's too, whatever else is dropped.
  if (longFound_ != nullptr && (longOne || opened.offset == start_)) longFound_->push_back(closed);
  if (longFound_ != nullptr && longOne) return true;
  if (only_ < 0 || opened.offset == only_) {
    found.push_back(closed);
  } else {
    lost_ = std::min(lost_, opened.offset);
  }
  return true;
}

bool BracketScan::Byte(char c, char one, char two, std::vector<Found>& found) {
  const int64_t at = front_;
  if (escaped_) {
    escaped_ = false;
  } else if (inString_) {
    blankRun_ = 0;
    if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
  } else {
    if (!IsSpace(c)) {
      blankRun_ = 0;
    } else if (++blankRun_ >= kMostBlanks) {
      return Fail();
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      if (!Structure(c, at, one, two, lines_, lastNewline_, found)) return false;
    }
  }
  if (c == '\n') {
    ++lines_;
    lastNewline_ = at;
  }
  prev2_ = prev1_;
  prev1_ = c;
  ++front_;
  return true;
}

bool BracketScan::Feed(const char* data, size_t size, std::vector<Found>& found, int64_t only,
                       std::vector<Found>* longFound) {
  if (failed_) return false;
  only_ = only;
  lost_ = INT64_MAX;
  longFound_ = longFound;
  size_t i = 0;
  while (i < size) {
    if (escaped_ || size - i < 64) {
      if (!Byte(data[i], prev1_, prev2_, found)) return false;
      ++i;
      continue;
    }
    const char* const p = data + i;
    const uint64_t slashes = Mask64(p, [](const char* q) { return ByteMask(q, '\\'); });
    if (slashes != 0) {
      // A backslash near: these bytes one at a time.
      for (const size_t end = i + 64; i < end; ++i) {
        if (!Byte(data[i], prev1_, prev2_, found)) return false;
      }
      continue;
    }
    // Sixty-four bytes without a backslash: which of them stand inside
    // strings follows from the quotes alone.
    const uint64_t quotes = Mask64(p, [](const char* q) { return ByteMask(q, '"'); });
    const uint64_t brackets = Mask64(p, BracketMask);
    const uint64_t newlines = Mask64(p, [](const char* q) { return ByteMask(q, '\n'); });
    const uint64_t inside = PrefixXor(quotes) ^ (inString_ ? ~uint64_t{0} : 0);
    const int64_t base = front_;
    for (uint64_t b = brackets & ~inside; b != 0; b &= b - 1) {
      const int k = std::countr_zero(b);
      const uint64_t before = newlines & ((uint64_t{1} << k) - 1);
      const int64_t lines = lines_ + Ones(before);
      const int64_t last = before != 0 ? base + 63 - std::countl_zero(before) : lastNewline_;
      const char one = k >= 1 ? p[k - 1] : prev1_;
      const char two = k >= 2 ? p[k - 2] : k == 1 ? prev1_ : prev2_;
      if (!Structure(p[k], base + k, one, two, lines, last, found)) return false;
    }
    inString_ = (inside >> 63) != 0;
    if (newlines != 0) {
      lines_ += Ones(newlines);
      lastNewline_ = base + 63 - std::countl_zero(newlines);
    }
    if (quotes == 0 && !inString_ && Mask64(p, BlankMask) == ~uint64_t{0}) {
      blankRun_ += 64;
      if (blankRun_ >= kMostBlanks) return Fail();
    } else {
      // Blanks at the end of these bytes are not counted: the bound is
      // half the reading's, far more than that short.
      blankRun_ = 0;
    }
    prev2_ = p[62];
    prev1_ = p[63];
    front_ += 64;
    i += 64;
  }
  return true;
}

BracketIndex::BracketIndex(const ChunkReaderAt& readAt, IndexBounds bounds)
    : readAt_(readAt), bounds_(bounds) {}

BracketIndex::~BracketIndex() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<ValueEnd> BracketIndex::EndOf(int64_t start, int64_t keepFrom) {
  if (threadless_) return std::nullopt;
  if (!started_) {
    Restart(start);
    return bounds_.wait ? Await(start) : std::nullopt;
  }
  if (start >= wakeAt_.load(std::memory_order_relaxed)) {
    {
      std::lock_guard lock(mutex_);
      walkAt_ = start;
      wakeAt_.store(INT64_MAX, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }
  if (more_.load(std::memory_order_acquire)) TakeFound();
  if (held() > bounds_.maxEnds / 2 && keepFrom > droppedAt_) Drop(keepFrom);
  if (const ValueEnd* held = Held(start)) return *held;
  if (!long_.empty()) {
    if (const auto used = TakeLong(start)) return used;
  }
  enum { kWait, kRestart, kNone } next;
  {
    std::lock_guard lock(mutex_);
    if (disabled_) return std::nullopt;
    if (std::binary_search(pending_.begin(), pending_.end(), start)) {
      // A value the scan is in: it finds the end before the reading would.
      next = kWait;
    } else if (start < coveredFrom_ || start >= front_ + static_cast<int64_t>(bounds_.window) ||
               (!keeping_ && start >= keptTo_)) {
      // Behind what the scan kept, or far from it.
      next = kRestart;
    } else {
      // A short value, or one the scan has not come to yet.
      next = kNone;
    }
  }
  if (next == kRestart) Restart(start);
  if (next == kWait || bounds_.wait) return Await(start);
  // The reading steps over this value itself, as fast as the scan would.
  return std::nullopt;
}

void BracketIndex::Restart(int64_t start) {
  // The ends held stay, but for those the new scan finds again.
  const BracketScan::Found key{start, {}};
  ends_.erase(std::max(std::lower_bound(ends_.begin(), ends_.end(), key, ByStart),
                       ends_.begin() + static_cast<ptrdiff_t>(first_)),
              ends_.end());
  apart_.erase(std::lower_bound(apart_.begin(), apart_.end(), key, ByStart), apart_.end());
  coveredFrom_ = start;
  droppedAt_ = start;
  {
    std::lock_guard lock(mutex_);
    if (disabled_) return;
    restartAt_ = start;
    found_.clear();
    pending_.clear();
    more_.store(false, std::memory_order_relaxed);
    held_ = held();
    ended_ = false;
    front_ = keptTo_ = start;
    keeping_ = true;
    walkAt_ = start;
    wakeAt_.store(INT64_MAX, std::memory_order_relaxed);
  }
  changed_.notify_all();
  if (started_) return;
  // Started once the place to start at is set: the thread scans nothing
  // before.
  started_ = true;
  // The thread takes no signal: they go to the threads that handle them.
  sigset_t all, old;
  sigfillset(&all);
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    threadless_ = true;
  }
  if (blocked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::optional<ValueEnd> BracketIndex::Await(int64_t start) {
  if (threadless_) return std::nullopt;
  std::unique_lock lock(mutex_);
  awaited_ = start;
  answered_ = false;
  walkAt_ = start;
  wakeAt_.store(INT64_MAX, std::memory_order_relaxed);
  changed_.notify_all();
  changed_.wait(lock, [this] { return answered_ || disabled_; });
  awaited_ = -1;
  const std::optional<ValueEnd> answer = answered_ ? answer_ : std::nullopt;
  answered_ = false;
  return answer;
}

std::optional<ValueEnd> BracketIndex::TakeLong(int64_t start) {
  const auto known = long_.find(start);
  if (known == long_.end()) return std::nullopt;
  const ValueEnd end = known->second;
  long_.erase(known);
  return end;
}

void BracketIndex::TakeFound() {
  {
    std::lock_guard lock(mutex_);
    for (const BracketScan::Found& f : foundLong_) {
      if (long_.size() < bounds_.maxLong) long_.insert_or_assign(f.start, f.end);
    }
    foundLong_.clear();
    taken_.swap(found_);
    more_.store(false, std::memory_order_relaxed);
    held_ = held() + taken_.size();
  }
  for (const BracketScan::Found& f : taken_) {
    if (ends_.size() == first_ || f.start > ends_.back().start) {
      ends_.push_back(f);
    } else {
      apart_.insert(std::upper_bound(apart_.begin(), apart_.end(), f, ByStart), f);
    }
  }
  taken_.clear();
}

const ValueEnd* BracketIndex::Held(int64_t start) const {
  const BracketScan::Found key{start, {}};
  if (const auto at =
          std::lower_bound(ends_.begin() + static_cast<ptrdiff_t>(first_), ends_.end(), key, ByStart);
      at != ends_.end() && at->start == start) {
    return &at->end;
  }
  if (const auto at = std::lower_bound(apart_.begin(), apart_.end(), key, ByStart);
      at != apart_.end() && at->start == start) {
    return &at->end;
  }
  return nullptr;
}

void BracketIndex::Drop(int64_t keepFrom) {
  // The ends of values the reading has passed, and will not come back to,
  // make room for those ahead.
  const BracketScan::Found key{keepFrom, {}};
  first_ = static_cast<size_t>(
      std::lower_bound(ends_.begin() + static_cast<ptrdiff_t>(first_), ends_.end(), key, ByStart) -
      ends_.begin());
  if (first_ > ends_.size() / 2) {
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<ptrdiff_t>(first_));
    first_ = 0;
  }
  apart_.erase(apart_.begin(), std::lower_bound(apart_.begin(), apart_.end(), key, ByStart));
  coveredFrom_ = std::max(coveredFrom_, keepFrom);
  // Looked at again once the reading has moved on.
  droppedAt_ = keepFrom + static_cast<int64_t>(bounds_.window / 4);
  {
    std::lock_guard lock(mutex_);
    held_ = held();
  }
  changed_.notify_all();
}

void BracketIndex::Run() {
  std::unique_lock lock(mutex_);
  try {
    std::vector<char> bytes(bounds_.read);
    std::vector<BracketScan::Found> batch;
    BracketScan scan(bounds_.maxDepth, bounds_.longLength, bounds_.shortest);
    std::vector<BracketScan::Found> batchLong;
    const int64_t window = static_cast<int64_t>(bounds_.window);
    for (;;) {
      if (stop_) return;
      if (restartAt_ >= 0) {
        scan.Restart(restartAt_);
        restartAt_ = -1;
      }
      const bool waited = awaited_ >= 0 && !answered_;
      if (waited && (disabled_ || ended_)) {
        // Whatever the scan found was handed over: no more to find.
        answer_.reset();
        answered_ = true;
        changed_.notify_all();
        continue;
      }
      const bool room = held_ + found_.size() < bounds_.maxEnds;
      const bool near = front_ < walkAt_ + window;
      if (disabled_ || ended_ || (!waited && !(keeping_ && room && near))) {
        // Nothing to do until the reading asks, comes nearer or makes room.
        if (!disabled_ && !ended_ && room)
          wakeAt_.store(front_ - window + window / 4, std::memory_order_relaxed);
        changed_.wait(lock);
        continue;
      }
      wakeAt_.store(INT64_MAX, std::memory_order_relaxed);
      const int64_t at = scan.front();
      // Past what it may keep, the scan looks for the awaited end alone.
      const int64_t only = keeping_ && room ? -1 : awaited_;
      lock.unlock();
      ssize_t n;
      do {
        n = readAt_(bytes.data(), bytes.size(), at);
      } while (n < 0 && errno == EINTR);
      const bool fed = n > 0 && scan.Feed(bytes.data(), static_cast<size_t>(n), batch, only, &batchLong);
      // In the order the reading looks them up, sorted here, off its thread.
      std::sort(batch.begin(), batch.end(), ByStart);
      lock.lock();
      // The ends of long values hold whatever scan found them.
      if (!batchLong.empty()) {
        if (foundLong_.size() < bounds_.maxLong)
          foundLong_.insert(foundLong_.end(), batchLong.begin(), batchLong.end());
        more_.store(true, std::memory_order_release);
      }
      if (restartAt_ >= 0) {
        // What else was found belongs to a scan the reading left.
        batch.clear();
        batchLong.clear();
        continue;
      }
      front_ = scan.front();
      if (n < 0 || (n > 0 && !fed)) disabled_ = true;
      if (n == 0) ended_ = true;
      if (awaited_ >= 0 && !answered_) {
        for (const auto* found : {&batch, &batchLong}) {
          for (const BracketScan::Found& f : *found) {
            if (f.start == awaited_) {
              answer_ = f.end;
              answered_ = true;
              break;
            }
          }
        }
        if (!answered_ && (disabled_ || ended_ || (awaited_ < front_ && !scan.Open(awaited_)))) {
          answer_.reset();
          answered_ = true;
        }
      }
      if (keeping_) {
        if (only < 0 && held_ + found_.size() + batch.size() <= bounds_.maxEnds) {
          found_.insert(found_.end(), batch.begin(), batch.end());
          if (!batch.empty()) more_.store(true, std::memory_order_release);
        } else {
          // From the first value whose end is not handed over, and those
          // still open, which will not be either, the reading finds no end
          // it can trust to be missing.
          keeping_ = false;
          keptTo_ = std::min(
              {keptTo_, scan.OldestOpen(), scan.lost(), batch.empty() ? INT64_MAX : batch.front().start});
        }
      }
      if (keeping_) keptTo_ = front_;
      pending_.clear();
      scan.OpenMembers(pending_, 64);
      batch.clear();
      batchLong.clear();
      changed_.notify_all();
    }
  } catch (const std::bad_alloc&) {
    if (!lock.owns_lock()) lock.lock();
    disabled_ = true;
    changed_.notify_all();
  }
}

}  // namespace korva
