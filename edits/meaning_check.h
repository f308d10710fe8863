// The checks of a dictionary's meaning, past what the reader refuses: names
// that must be unique, columns, codes and their items, records' type codes.
// `korva-dict check` prints every fault; `korva-dict export` refuses the
// file at the first error, with the same message and place. The list of
// faults, and which are errors, is in docs/bad-input.md.
//
// The check streams with the reader, a value at a time. It holds a hash of
// each item's name in the dictionary and of each type code (8 bytes each),
// and, for a while: the names (hashed) of one level's records and of one
// item's value sets, the codes (hashed, 11 to 21 bytes each) of one value
// set, the columns and
// names of one record's items, the codes written with a decimal point of
// one item (read once the item's decimals are known, which the layout
// writes after its value sets), and the faults found in one record, which
// are told in file order at its end (past 4096 of them, in the order found).
#ifndef KORVA_EDITS_MEANING_CHECK_H_
#define KORVA_EDITS_MEANING_CHECK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dictionary/dictionary_file.h"
#include "dictionary/error.h"

namespace korva {

struct MeaningFault {
  bool error = true;  // else a warning
  int64_t line = 0;
  int64_t column = 0;
  std::string message;
  bool operator==(const MeaningFault&) const = default;
};

using MeaningFaultSink = std::function<void(const MeaningFault& fault)>;

// Checks the meaning of the dictionary a stream reads: Attach it to the
// stream's visitor and target, stream, then Finish. Faults go to `sink` in
// file order.
class MeaningCheck {
 public:
  explicit MeaningCheck(MeaningFaultSink sink);
  ~MeaningCheck();
  MeaningCheck(const MeaningCheck&) = delete;
  MeaningCheck& operator=(const MeaningCheck&) = delete;

  // Sets the visitor's values and record and itemEnd hooks, and the
  // target's place and opens (those set before are called first).
  void Attach(StreamVisitor& visit, StreamTarget& target);
  // A fault found by another check of the same reading (a warning of the
  // reader's, say), told in its place among the others.
  void Add(MeaningFault fault);
  // Once the stream is done: tells the faults still held.
  void Finish();
  // The first error told, if any.
  const MeaningFault* firstError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the dictionary at `path` twice from one opening: first to check its
// meaning, then, when it holds no error of meaning, through `visit` and
// `target` as StreamDictionaryFile does. The first error of meaning is
// returned as a kRefused Error with its line and column. `firstSight`, when
// set, sees each item's own members at its end in the first reading (the
// export takes every name there before it names any).
Error StreamCheckedDictionaryFile(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                                  StreamTarget& target,
                                  const std::function<void(const CDictItem&)>& firstSight = {});

}  // namespace korva

#endif  // KORVA_EDITS_MEANING_CHECK_H_
