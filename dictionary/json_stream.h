// The one reader of the dictionary file. It reads the text in one pass over
// chunks and writes it again in the file's one layout while it reads, so that
// a file of any size is checked or edited in memory bounded by its largest
// value set (or, for an edit at the grain of items, its largest item held).
// A text it only copies, a label say, passes through its buffer in pieces,
// whatever its length; so does an unknown member of an object that streams
// (the dictionary, a level, a record, an item not held): it is checked as it
// is read, stepped over, and copied in its turn after the known members.
// Loading a whole model is the same pass with a visitor that keeps what it
// reads.
//
// The bytes written for a text are those WriteDictionary gives for the model
// the same text loads into, after the same edits; the bytes and the error
// do not depend on how the text falls into chunks.
// fuzz/stream_differential_fuzzer.cc holds the stream to both.
#ifndef KORVA_DICTIONARY_JSON_STREAM_H_
#define KORVA_DICTIONARY_JSON_STREAM_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dictionary/error.h"
#include "dictionary/format.h"
#include "dictionary/json_input.h"
#include "dictionary/json_writer.h"
#include "dictionary/model.h"

namespace korva {

// Called once for each value set, in the order of the dictionary walk (levels;
// each level's head record, then its numbered records; items; value sets),
// before the value set is written. `item` holds the name, length and
// contentType of the value set's item and nothing else. The visitor may edit
// `vset` as it likes, and may append to `notes` text that the stream gives
// back in walk order (report lines, say). It returns whether it changed the
// value set: one it leaves as it is may be copied to the output as its bytes
// were read, when they are already in the layout.
using ValueSetVisitor = std::function<bool(const CDictItem& item, CDictVSet& vset, std::string& notes)>;

// What becomes of a value that an edit at the grain of values is shown.
enum class ValueFate {
  kDrop,     // left out
  kKeep,     // written as it was read
  kRewrite,  // written as the edit left it
};

// An edit at the grain of values: the stream holds one value at a time, so
// that a value set of any length is edited in memory bounded by its longest
// value. A value kept goes to the output as the bytes it was read from, when
// they are already in the layout.
struct ValueEdit {
  // Called for each value of a value set, in order, with the value set's
  // item (its name, length and contentType) and the value set itself (its
  // name and label; no values). `state` is the edit's own, zero as each value
  // set's values begin. May append to `notes`, as the visitors above do.
  std::function<ValueFate(const CDictItem& item, const CDictVSet& vset, CDictValue& value, uint32_t& state,
                          std::string& notes)>
      value;
  // Called after the value set's last value (also when it has none): may
  // append values to `more`, written after those kept, and text to `notes`.
  std::function<void(const CDictItem& item, const CDictVSet& vset, uint32_t state,
                     std::vector<CDictValue>& more, std::string& notes)>
      end;
  // Called, when set, before a value set's name and label are written (with
  // their defaults when the file has none); may change them.
  std::function<void(const CDictItem& item, CDictVSet& vset)> head;
};

// An edit at the grain of items. The stream holds one item whole, not the
// file: an item that `wants` turns down by its name is streamed like any
// other, value set by value set.
struct ItemVisitor {
  // Whether the item of this name is to be held and handed to `visit`, or
  // edited as it streams by `label` and `values`.
  std::function<bool(std::string_view name)> wants;
  // Called once for each item held, whole, after its value sets were visited
  // and before it is written; may edit it as it likes and append to `notes`.
  // Returns whether it changed the item: one it leaves as it is is written
  // from what was read.
  std::function<bool(CDictItem& item, std::string& notes)> visit;
  // Instead of `visit`, an item wanted may be edited as it streams, never
  // held: `label` is given its label (empty when the file has none) before it
  // is written, and may change it; its value sets are edited by `values`
  // (whose `head` sees the item's label as changed).
  std::function<void(std::string& label)> label;
  // How much of the label `label` needs: it is given the label's first
  // `labelHead` bytes at least, the label whole when it is shorter.
  size_t labelHead = std::string::npos;
  ValueEdit values;
};

// What the stream hands the text it reads to.
struct StreamVisitor {
  StreamVisitor() = default;
  template <class F>
  requires std::is_invocable_r_v<bool, F&, const CDictItem&, CDictVSet&, std::string&> StreamVisitor(
      F valueSetVisitor)  // NOLINT: a value-set visitor alone is a StreamVisitor
      : valueSet(std::move(valueSetVisitor)) {}
  StreamVisitor(ValueEdit edit)  // NOLINT: an edit of values alone is a StreamVisitor
      : values(std::move(edit)) {}

  ValueSetVisitor valueSet;  // may be empty
  // May be empty; when set, `valueSet` is not used. The value sets of an item
  // held whole (`item`, `keep`) are read whole all the same, and not shown.
  ValueEdit values;
  ItemVisitor item;  // may be empty
  // May be empty: called at each record's end, after its items were
  // visited, with the record's members but its items and unknown members.
  std::function<void(const CDictRecord& record)> record;
  // May be empty: called at each item's end, after its value sets were
  // visited, with its name, length, contentType, start and decimals (its
  // label, value sets and unknown members left out unless it was held).
  std::function<void(const CDictItem& item)> itemEnd;
  // When set, the item itemEnd sees has its label, held or not (an export
  // writes it; a check need not copy it).
  bool itemEndLabel = false;
  // When set, the whole dictionary read is kept here, as the model holds it:
  // what loading a file is. Memory then grows with the file.
  CDataDict* keep = nullptr;
};
// Where a value set stands, for notes that must say so.
enum class Place { kLevel, kRecord };

// Called, when set, as each level and each record (a level's head record
// among them) begins, with `name` null, and again with its name once that is
// read. What it appends to `notes` stands, in walk order, after the notes of
// what came before the object and before those of its value sets.
using PlaceVisitor = std::function<void(Place place, const std::string* name, std::string& notes)>;

// The objects whose opening brace StreamTarget::opens is told of.
enum class Opening { kLevel, kRecord, kItem, kValueSet, kValue };

// A text the place visitor is not given, for a caller that heads its own
// listing with it (korva-dict codebook).
enum class Heading { kDictionaryName, kDictionaryLabel, kLevelLabel };

// Receives the notes as soon as they stand in walk order, a piece at a time.
using NoteSink = std::function<void(std::string_view notes)>;

struct StreamTarget {
  // Receives the edited dictionary's text; empty when only the value sets
  // and the notes are wanted. Once it refuses a piece, it gets no more, but
  // the rest of the text is still read and checked.
  TextSink sink;
  // Optional: takes each piece instead of `sink` (which must be set too),
  // and may keep the string's bytes rather than copy them; the string comes
  // back empty.
  std::function<bool(std::string&)> give;
  // Whether the sink refused a piece.
  bool sinkFailed = false;
  // Given each piece of the text as it is read, in order, before it is
  // checked; may be empty.
  std::function<void(std::string_view)> tap;
  // What the visitor appended, in walk order; complete only on success.
  std::string notes;
  // Optional: the notes given out while the text is read instead of kept in
  // `notes`, so that they need no more memory than a value set's. Those of a
  // text refused part way are given out up to the fault.
  NoteSink noteSink;
  // Optional; see PlaceVisitor.
  PlaceVisitor place;
  // Optional: called as a level's head record begins, just before the place
  // visitor hears of it as a record (a level without a head calls nothing),
  // for callers that must tell the head from the level's numbered records.
  std::function<void()> head;
  // Optional: given the dictionary's name and label and each level's label,
  // whole, in the layout's order (a level's label after its name, which the
  // place visitor is given), as each is written. Not called for a member the
  // file lacks.
  std::function<void(Heading heading, const std::string& text)> heading;
  // Optional: given each member of one of the format's objects that the
  // format does not know, as its name is read: the members the object
  // knows (format.h's rows), the name (escapes read; empty for one holding a
  // lone surrogate), and the line and column of its opening quote.
  std::function<void(std::span<const Member> known, std::string_view name, int64_t line, int64_t column)>
      unknownMember;
  // Optional: told, as the reader meets it, where each level, record (a
  // level's head record among them), item and value set begins, and each
  // value shown to an edit of values (ValueEdit), just before it is shown:
  // the line and column of its opening brace. For messages that say where
  // an object stands.
  std::function<void(Opening what, Position at)> opens;
};

// Reads the text that `read` gives to its end. Returns a kRefused error
// saying why and where when it is not a dictionary by the file's rules, or a
// kUnreadable one when `read` fails. Whatever went to the sink before a
// refusal is not a dictionary and must be thrown away.
//
// Members that the text gives before members the layout writes ahead of them
// are skipped and read again: `seek` goes back to them. Without a seeker,
// what was read is kept in memory to go back to.
Error StreamDictionary(const ChunkReader& read, const ChunkSeeker& seek, const StreamVisitor& visit,
                       StreamTarget& target);
Error StreamDictionary(const ChunkReader& read, const StreamVisitor& visit, StreamTarget& target);
// The same, for a text that `seek` can take back to a place already read; a
// seek that fails is a kUnreadable error.
Error StreamDictionary(const ChunkReader& read, const ChunkSeeker& seek, const StreamVisitor& visit,
                       StreamTarget& target);

// Reads `text`, the whole content of a dictionary file, into `dict`: the
// stream keeping what it reads. On failure leaves `dict` empty and returns
// a kRefused error saying why and where, or a kUnreadable one when memory
// runs out ("not enough memory to load the dictionary"). Throws nothing.
Error ParseDictionary(std::string_view text, CDataDict& dict);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_STREAM_H_
