// The layout the reader writes as it reads: the pieces of the file's one
// layout (a line's start, a member's key, a text), the channels that hold
// what is read out of the layout's order until its turn, and the hand-over
// of the text and the notes to the stream's sinks in pieces of a bounded
// size. It knows nothing of how the input is read; the reader's walk
// (json_stream.cc) says what to write and when.
#ifndef KORVA_DICTIONARY_JSON_LAYOUT_H_
#define KORVA_DICTIONARY_JSON_LAYOUT_H_

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "dictionary/format.h"
#include "dictionary/json_stream.h"
#include "dictionary/json_text.h"
#include "dictionary/model.h"

namespace korva {

// The writer hands the sink pieces of about this size.
inline constexpr size_t kFlushSize = 1 << 20;
// The notes go to their sink in pieces of about this size.
inline constexpr size_t kNoteFlushSize = 64 << 10;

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
// append; and for the same indentation in steps of up to kMaxIndentUnit
// blanks, as a file in the layout but for that is read.
inline constexpr int kMaxDepth = 64;
inline constexpr int kMaxIndentUnit = 8;
struct LineStarts {
  char text[2 + kMaxIndentUnit * kMaxDepth + 16];  // and what a 16-byte compare reads past
  constexpr LineStarts() : text{} {
    text[0] = ',';
    text[1] = '\n';
    for (size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
  }
};
inline constexpr LineStarts kLineStarts;

inline void Newline(std::string& out, int depth) {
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

inline void Key(std::string& out, bool first, int depth, std::string_view name) {
  const size_t skip = first ? 1 : 0;
  out.append(kLineStarts.text + skip, 2 - skip + 2 * static_cast<size_t>(depth));
  out.push_back('"');
  out.append(name);
  out.append("\": ");
}

inline void WriteUnknown(std::string& out, int depth, const UnknownMembers& unknown) {
  for (const UnknownMember& member : unknown) {
    out.push_back(',');
    Newline(out, depth);
    out.append(member.key);
    out.append(": ");
    out.append(member.value);
  }
}

// The text and the notes of one stream, on their way to `target`'s sinks.
// What is written goes to the current channel: the root one, whose text
// and notes are handed over as they grow (MaybeFlush), or one that holds a
// part made out of the layout's order until it is appended in its turn.
// Without a text sink, or once it has refused a piece, the layout's pieces
// are not made, and the rest of the text is dropped as it is flushed.
class LayoutWriter {
 public:
  explicit LayoutWriter(StreamTarget& target) : target_(target), writing_(static_cast<bool>(target.sink)) {}
  // The current channel points into the writer.
  LayoutWriter(const LayoutWriter&) = delete;
  LayoutWriter& operator=(const LayoutWriter&) = delete;

  std::string& Text() { return current_->text; }

  // The layout's pieces, into the output text; nothing when nothing is
  // written (a report, a check: the text would only be dropped).
  void PutNewline(int depth) {
    if (writing_) Newline(Text(), depth);
  }
  template <class Name>
  void PutKey(bool first, int depth, const Name& name) {
    if (writing_) Key(Text(), first, depth, name);
  }
  void PutString(std::string_view text) {
    if (writing_) AppendJsonString(Text(), text);
  }

  void MaybeFlush() {
    if (current_ != &root_ || flushHeld_) return;
    if (root_.text.size() >= kFlushSize) Flush();
    if (target_.noteSink && root_.notes.size() >= kNoteFlushSize) {
      target_.noteSink(root_.notes);
      root_.notes.clear();
    }
  }

  void Flush();

  // The text's end: its last line break, and what is left of the text and
  // the notes to their sinks (the notes to `target.notes` when there is no
  // note sink).
  void End();

  // The member at `place` of `rows`, in an object whose members stand at
  // `depth`, absent from the file: its default, as the writer writes it. A
  // member at place 0 opens its object.
  void WriteAbsent(std::span<const Member> rows, size_t place, int depth) {
    const Member& member = rows[place];
    if (member.presence == Presence::kOmitWhenEmpty) return;
    PutKey(place == 0, depth, member.name);
    if (member.kind != ValueKind::kObject) {
      Text().append(member.absent);
      return;
    }
    // The only member object: a level's head, a record.
    Text().push_back('{');
    for (size_t i = 0; i < std::size(kRecordMembers); ++i) WriteAbsent(kRecordMembers, i, depth + 1);
    PutNewline(depth);
    Text().push_back('}');
  }

  // The text of a value an edit adds, at `depth`. The values added are few
  // (sort's standard ones, sized by the item's length) and come back from
  // one value set to the next: their texts are kept, a few of them.
  const std::string& AddedValueText(const CDictValue& value, int depth);

 protected:
  StreamTarget& target_;
  Channel root_;
  Channel* current_ = &root_;
  bool writing_;
  bool flushHeld_ = false;  // inside an item that may yet be written anew

 private:
  struct AddedValue {
    int depth = -1;
    CDictValue value;
    std::string text;
  };
  std::array<AddedValue, 8> added_;
  size_t nextAdded_ = 0;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_LAYOUT_H_
