// Reads a dictionary file in one pass over chunks of its text and writes it
// again in the file's one layout while it reads, so that a file of any size
// is edited in memory bounded by its largest value set.
//
// The reading follows the same rules as ParseDictionary (json_reader.h): a
// text that one refuses the other refuses, and a text both accept gives the
// same bytes from this writer as from WriteDictionary after the same edits.
// fuzz/stream_differential_fuzzer.cc holds the two to that.
#ifndef KORVA_DICTIONARY_JSON_STREAM_H_
#define KORVA_DICTIONARY_JSON_STREAM_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "dictionary/error.h"
#include "dictionary/json_writer.h"
#include "dictionary/model.h"

namespace korva {

// Fills `data` with up to `size` bytes of the text; returns how many, 0 at
// its end, or a negative number when the text cannot be read.
using ChunkReader = std::function<ssize_t(char* data, size_t size)>;

// Called once for each value set, in the order of the dictionary walk (levels;
// each level's head record, then its numbered records; items; value sets),
// before the value set is written. `item` holds the name, length and
// contentType of the value set's item and nothing else. The visitor may edit
// `vset` as it likes, and may append to `notes` text that the stream gives
// back in walk order (report lines, say). It returns whether it changed the
// value set: one it leaves as it is may be copied to the output as its bytes
// were read, when they are already in the layout.
using ValueSetVisitor = std::function<bool(const CDictItem& item, CDictVSet& vset, std::string& notes)>;

// Receives the notes as soon as they stand in walk order, a piece at a time.
using NoteSink = std::function<void(std::string_view notes)>;

struct StreamTarget {
  // Receives the edited dictionary's text; empty when only the value sets
  // and the notes are wanted. Once it refuses a piece, it gets no more, but
  // the rest of the text is still read and checked.
  TextSink sink;
  // Whether the sink refused a piece.
  bool sinkFailed = false;
  // What the visitor appended, in walk order; complete only on success.
  std::string notes;
  // Optional: the notes given out while the text is read instead of kept in
  // `notes`, so that they need no more memory than a value set's. Those of a
  // text refused part way are given out up to the fault.
  NoteSink noteSink;
};

// Reads the text that `read` gives to its end. Returns a kRefused error
// saying why and where when it is not a dictionary by the file's rules, or a
// kUnreadable one when `read` fails. Whatever went to the sink before a
// refusal is not a dictionary and must be thrown away.
Error StreamDictionary(const ChunkReader& read, const ValueSetVisitor& visit, StreamTarget& target);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_STREAM_H_
