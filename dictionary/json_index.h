// Where each list and object of a JSON text ends, found ahead of the reading
// on a thread of its own, so that stepping over a value is a look-up rather
// than a scan of its bytes on the reading's thread.
//
// The index reads the text by itself, at offsets (a regular file read with
// pread), from a place the reading gives, and looks only at quotes,
// backslashes, brackets and line breaks, as JsonScanner's step over does: an
// end it gives is the one that step over would find from the same place.
// It never says whether the text is JSON: a bracket that does not match, a
// text that ends inside a value, a read that fails, a run of blanks the
// reading would refuse, or nesting deeper than it keeps all leave it without
// an answer, and the reading steps over the value as it would without it.
//
// Its memory is bounded whatever the text: the ends of at most `maxEnds`
// values are held, read in stretches of `read` bytes at most `window` bytes
// ahead of the last place asked about. A question about a place it no longer
// covers (behind what it dropped, or past where it stopped keeping ends)
// starts its scan again there.
#ifndef KORVA_DICTIONARY_JSON_INDEX_H_
#define KORVA_DICTIONARY_JSON_INDEX_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korva {

// Fills `data` with up to `size` bytes of the text from `offset`, without
// moving any reading's place; returns how many, 0 past the text's end, or a
// negative number when the text cannot be read. Called from the index's
// thread while the reading reads.
using ChunkReaderAt = std::function<ssize_t(char* data, size_t size, int64_t offset)>;

// Where a value ends: the offset past its closing bracket, the line breaks
// from its first byte to there, and the offset of the last of them (when
// there is one), so that the reading knows the line and column it lands on.
struct ValueEnd {
  int64_t offset = 0;
  int64_t newlines = 0;
  int64_t lastNewline = -1;
  bool operator==(const ValueEnd&) const = default;
};

// How much the index holds and how far it reads ahead. Fuzzing builds scale
// them down to what inputs of a few KiB reach.
struct IndexBounds {
#ifdef KORVA_FUZZING
  size_t window = 256;
  size_t maxEnds = 8;
  size_t read = 37;
#else
  size_t window = 2 << 20;
  size_t maxEnds = 1 << 16;
  size_t read = 256 << 10;
#endif
  // Deeper nesting leaves the index without answers.
  size_t maxDepth = 1 << 16;
  // Values shorter than this are not held: the reading steps over them
  // itself, in its buffer, about as fast as it would look their ends up.
#ifdef KORVA_FUZZING
  int64_t shortest = 16;
#else
  int64_t shortest = 4 << 10;
#endif
  // The ends of values this long are kept apart, at most `maxLong` of them
  // until each is used, whatever the window: the reading comes back to
  // them after stepping over what holds them, far behind the scan.
#ifdef KORVA_FUZZING
  int64_t longLength = 64;
  size_t maxLong = 4;
#else
  int64_t longLength = 256 << 10;
  size_t maxLong = 1 << 14;
#endif
  // Whether the reading waits for the scan's answer rather than stepping
  // over a value itself: every step over the scan can answer is then a
  // look-up, whatever the threads' pace (for tests).
  bool wait = false;
};

// The scan itself, fed the text in pieces of any size from a place outside
// any string: the ends of the lists and objects opened after a colon (a
// member's value, as files are written; only those are stepped over), and
// of the one at the place the scan starts from. No thread, no reading.
class BracketScan {
 public:
  struct Found {
    int64_t start;
    ValueEnd end;
  };

  // Only the ends of values `shortest` bytes long or longer are found.
  explicit BracketScan(size_t maxDepth = IndexBounds().maxDepth,
                       int64_t longLength = IndexBounds().longLength, int64_t shortest = 0)
      : maxDepth_(maxDepth), longLength_(longLength), shortest_(shortest) {}

  // Starts again at `offset`, the first byte of a value.
  void Restart(int64_t offset);

  // Scans the next `size` bytes; each value that closes in them is appended
  // to `found`, or, when `only` is not negative, only the one that starts
  // there; but those `longLength` bytes long or longer, and the one the
  // scan started at, go to `longFound` when it is given, whatever `only` is. False once the scan can go no
  // further (a bracket that does not match, too deep, too many blanks): it then keeps failing until
  // restarted.
  bool Feed(const char* data, size_t size, std::vector<Found>& found, int64_t only = -1,
            std::vector<Found>* longFound = nullptr);

  // Where the next byte fed stands.
  int64_t front() const { return front_; }
  bool failed() const { return failed_; }
  // Whether the list or object starting at `start` is open at the front.
  bool Open(int64_t start) const;
  // Appends where the members' values open at the front start, the
  // outermost first, `most` of them at most.
  void OpenMembers(std::vector<int64_t>& out, size_t most) const {
    for (const Opened& o : open_) {
      if (out.size() >= most) break;
      if (o.member) out.push_back(o.offset);
    }
  }
  // Where the first value open at the front starts; INT64_MAX for none.
  int64_t OldestOpen() const { return open_.empty() ? INT64_MAX : open_.front().offset; }
  // Where the first value that closed in the latest Feed and went to no
  // list (for `only`) starts; INT64_MAX for none.
  int64_t lost() const { return lost_; }

 private:
  struct Opened {
    int64_t offset;
    int64_t lines;  // line breaks before it since the restart
    bool curly;
    bool member;
  };

  bool Fail() {
    failed_ = true;
    open_.clear();
    return false;
  }
  // One byte of structure outside a string at `offset`, with the two bytes
  // before it and the line breaks before it.
  bool Structure(char c, int64_t offset, char one, char two, int64_t lines, int64_t lastNewline,
                 std::vector<Found>& found);
  bool Byte(char c, char one, char two, std::vector<Found>& found);

  size_t maxDepth_;
  int64_t longLength_;
  int64_t shortest_;
  int64_t start_ = 0;  // where the scan started
  int64_t front_ = 0;
  bool failed_ = true;
  bool inString_ = false;
  bool escaped_ = false;
  char prev1_ = '\0';  // the two bytes before the front
  char prev2_ = '\0';
  int64_t lines_ = 0;         // line breaks since the restart
  int64_t lastNewline_ = -1;  // the offset of the last of them
  int64_t blankRun_ = 0;      // blanks outside strings just before the front
  std::vector<Opened> open_;
  int64_t only_ = -1;  // Feed's
  int64_t lost_ = INT64_MAX;
  std::vector<Found>* longFound_ = nullptr;
};

// The scan on a thread of its own, ahead of the reading, and the look-up the
// reading makes. Only the thread that made it may call EndOf.
class BracketIndex {
 public:
  // `readAt` is kept by reference and called from the index's thread.
  explicit BracketIndex(const ChunkReaderAt& readAt, IndexBounds bounds = IndexBounds());
  ~BracketIndex();
  BracketIndex(const BracketIndex&) = delete;
  BracketIndex& operator=(const BracketIndex&) = delete;

  // Where the list or object whose first byte is at `start` ends, or
  // nothing when the index cannot tell. `start` must be the place of a
  // value the reading is at (never inside a string); `keepFrom` is the
  // earliest place the reading may still come back to, before which the
  // ends held may be dropped. May wait for the index's thread to reach the
  // value's end.
  std::optional<ValueEnd> EndOf(int64_t start, int64_t keepFrom);

 private:
  void Run();
  // Starts the scan again at `start`, without waiting.
  void Restart(int64_t start);
  std::optional<ValueEnd> Await(int64_t start);
  void TakeFound();
  const ValueEnd* Held(int64_t start) const;
  size_t held() const { return ends_.size() - first_ + apart_.size(); }
  // Found in long_ and used: no longer held.
  std::optional<ValueEnd> TakeLong(int64_t start);
  void Drop(int64_t keepFrom);

  const ChunkReaderAt& readAt_;
  const IndexBounds bounds_;

  // The reading's own: the ends taken from the scan, by where their values
  // start. The scan hands them over in stretches, each in that order; those
  // that start before the last one held (values that closed in a later
  // stretch than they opened in: few) are held apart.
  std::vector<BracketScan::Found> ends_;
  size_t first_ = 0;  // those before it are dropped
  std::vector<BracketScan::Found> apart_;
  std::vector<BracketScan::Found> taken_;  // the stretch being taken
  std::unordered_map<int64_t, ValueEnd> long_;
  int64_t coveredFrom_ = 0;  // no end held starts before it
  int64_t droppedAt_ = 0;    // what is held is not looked through before then
  bool started_ = false;
  bool threadless_ = false;  // no thread could be started

  // Shared with the index's thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int64_t restartAt_ = -1;  // the place the scan must start again at
  int64_t walkAt_ = 0;      // the last place asked about
  int64_t awaited_ = -1;    // the value the reading waits for
  bool answered_ = false;   // whether answer_ is awaited_'s
  std::optional<ValueEnd> answer_;
  std::vector<BracketScan::Found> found_;  // not yet taken by the reading
  std::vector<BracketScan::Found> foundLong_;
  // The members' values open where the scan stands: a question about one
  // of them waits for the scan to find its end.
  std::vector<int64_t> pending_;
  size_t held_ = 0;        // ends the reading holds
  bool disabled_ = false;  // the text is not one the index can help with
  bool ended_ = false;     // the scan reached the text's end
  int64_t front_ = 0;      // where the scan stands
  int64_t keptTo_ = 0;     // every end from the restart to here was kept
  bool keeping_ = true;    // whether ends are still kept since the restart
  // Set by the thread when it waits for the reading to come nearer: the
  // place the reading must reach to wake it.
  std::atomic<int64_t> wakeAt_{INT64_MAX};
  std::atomic<bool> more_{false};  // found_ holds ends not taken yet

  std::thread thread_;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_INDEX_H_
