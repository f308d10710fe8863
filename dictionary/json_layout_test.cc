#include "dictionary/json_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary/format.h"
#include "dictionary/json_writer.h"
#include "dictionary/model.h"

namespace korva {
namespace {

// A writer whose channels a test switches, as the reader's walk does for
// members read out of the layout's order.
class Writer : public LayoutWriter {
 public:
  using LayoutWriter::LayoutWriter;
  Channel* SwitchTo(Channel* to) { return std::exchange(current_, to); }
  Channel& Root() { return root_; }
  void HoldFlush(bool held) { flushHeld_ = held; }
};

// A target whose text sink keeps each piece and refuses the one numbered
// `refuse` (0 for the first), when it is set.
struct Pieces {
  std::vector<std::string> got;
  int refuse = -1;
  int calls = 0;
  StreamTarget Target() {
    StreamTarget target;
    target.sink = [this](std::string_view piece) {
      got.emplace_back(piece);
      return calls++ != refuse;
    };
    return target;
  }
};

TEST(LayoutWriterTest, KeysAndLinesStandAtTheirDepth) {
  const struct {
    bool first;
    int depth;
    std::string_view name;
    std::string lineStart;  // what stands before the quoted name
  } cases[] = {
      {true, 0, "a", "\n"},
      {false, 0, "a", ",\n"},
      {true, 1, "name", "\n  "},
      {false, 1, "name", ",\n  "},
      {false, 3, "valueSets", ",\n      "},
      {true, 13, "from", "\n                          "},  // a pair's members
      {false, kMaxDepth - 1, "deep", ",\n" + std::string(2 * (kMaxDepth - 1), ' ')},
  };
  for (const auto& c : cases) {
    const std::string& lineStart = c.lineStart;
    const std::string want = "{" + lineStart + "\"" + std::string(c.name) + "\": ";
    std::string out = "{";
    Key(out, c.first, c.depth, c.name);
    EXPECT_EQ(out, want) << c.name << " at " << c.depth;

    StreamTarget target;
    target.sink = [](std::string_view) { return true; };
    Writer writer(target);
    writer.Text() = "{";
    writer.PutKey(c.first, c.depth, c.name);
    EXPECT_EQ(writer.Text(), want) << c.name << " at " << c.depth;

    std::string line;
    Newline(line, c.depth);
    EXPECT_EQ(line, lineStart.substr(c.first ? 0 : 1)) << c.depth;
  }
  // A name given with its quotes, colon and blank is the same key.
  std::string quoted, plain;
  Key(quoted, false, 2, "\"label\": ");
  Key(plain, false, 2, std::string_view("label"));
  EXPECT_EQ(quoted, plain);
}

// The layout's pieces are not made, and what text is made is dropped.
TEST(LayoutWriterTest, WritesNothingOfTheTextWithoutASink) {
  StreamTarget target;  // notes only: a report, a check
  Writer writer(target);
  writer.PutKey(true, 1, std::string_view("name"));
  writer.PutString("a \"quoted\" text");
  writer.PutNewline(1);
  EXPECT_EQ(writer.Text(), "");
  writer.Text().append("{}");
  writer.Root().notes = "a note";
  writer.End();
  EXPECT_EQ(writer.Text(), "");
  EXPECT_EQ(target.notes, "a note");
  EXPECT_FALSE(target.sinkFailed);
}

TEST(LayoutWriterTest, UnknownMembersFollowAsTheyWereRead) {
  const UnknownMembers unknown = {{"\"x-note\"", "[1, 2]"}, {"\"x-more\"", "{\"a\": null}"}};
  std::string out = "{";
  Key(out, true, 2, std::string_view("name"));
  out.append("\"\"");
  WriteUnknown(out, 2, unknown);
  EXPECT_EQ(out, "{\n    \"name\": \"\",\n    \"x-note\": [1, 2],\n    \"x-more\": {\"a\": null}");
}

// A dictionary with one level, every member of which is absent, written
// the way the reader writes it: the bytes the writer gives for the model.
TEST(LayoutWriterTest, AbsentMembersAreWrittenAsTheWriterWritesTheirDefaults) {
  Pieces pieces;
  StreamTarget target = pieces.Target();
  Writer writer(target);
  writer.Text().push_back('{');
  for (size_t place = 0; place < kDictionaryLevels; ++place) writer.WriteAbsent(kDictionaryMembers, place, 1);
  writer.PutKey(false, 1, kDictionaryMembers[kDictionaryLevels].name);
  writer.Text().push_back('[');
  writer.PutNewline(2);
  writer.Text().push_back('{');
  for (size_t place = 0; place < std::size(kLevelMembers); ++place)
    writer.WriteAbsent(kLevelMembers, place, 3);
  writer.PutNewline(2);
  writer.Text().push_back('}');
  writer.PutNewline(1);
  writer.Text().append("]\n}");
  writer.End();

  CDataDict dict;
  dict.levels.emplace_back();
  std::string written;
  for (const std::string& piece : pieces.got) written += piece;
  EXPECT_EQ(written, SerializeDictionary(dict));
}

// The text in pieces of about kFlushSize, made a line at a time, handed to
// a sink that refuses the second: it gets no third, and nothing more is
// made. A sink that takes the strings themselves gets the same pieces.
TEST(LayoutWriterTest, FlushesInPiecesUntilTheSinkRefusesOne) {
  const std::string line(1000, 'x');
  const size_t lines = 4 * kFlushSize / line.size();
  const size_t piece = (kFlushSize + line.size() - 1) / line.size() * line.size();
  for (const bool give : {false, true}) {
    SCOPED_TRACE(give ? "give" : "sink");
    Pieces pieces;
    pieces.refuse = 1;
    StreamTarget target = pieces.Target();
    std::vector<std::string> given;
    if (give) {
      target.give = [&](std::string& text) {
        given.push_back(std::move(text));
        text.clear();
        return given.size() != 2;
      };
    }
    Writer writer(target);
    for (size_t i = 0; i < lines; ++i) {
      writer.Text().append(line);
      writer.MaybeFlush();
      if (i + 1 < piece / line.size()) {
        ASSERT_EQ(writer.Text().size(), (i + 1) * line.size());
      }
    }
    writer.PutKey(false, 1, std::string_view("after"));
    writer.End();
    const std::vector<std::string>& got = give ? given : pieces.got;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), piece);
    EXPECT_EQ(got[1].size(), piece);
    if (give) {
      EXPECT_TRUE(pieces.got.empty());
    }
    EXPECT_TRUE(target.sinkFailed);
    EXPECT_EQ(writer.Text(), "");
  }
}

// Nothing is handed over while the text is made in a held channel, or while
// the flush is held (an item that may yet be written anew), however long the
// text grows: it stays whole until joined and released.
TEST(LayoutWriterTest, HeldTextIsNotFlushed) {
  Pieces pieces;
  StreamTarget target = pieces.Target();
  Writer writer(target);
  writer.Text().assign(kFlushSize, 'a');
  Channel held;
  Channel* const root = writer.SwitchTo(&held);
  writer.Text().assign(kFlushSize, 'b');
  writer.MaybeFlush();
  writer.SwitchTo(root);
  writer.HoldFlush(true);
  writer.Root().Append(held);
  writer.MaybeFlush();
  EXPECT_TRUE(pieces.got.empty());
  writer.HoldFlush(false);
  writer.MaybeFlush();
  ASSERT_EQ(pieces.got.size(), 1u);
  EXPECT_EQ(pieces.got[0], std::string(kFlushSize, 'a') + std::string(kFlushSize, 'b'));
}

// Members read in the order 2, 0, 1 are made in channels of their own and
// joined in the layout's order: each key knows its place, not when it was
// written, and the notes follow the same order.
TEST(LayoutWriterTest, ChannelsMadeOutOfOrderAreJoinedInOrder) {
  Pieces pieces;
  StreamTarget target = pieces.Target();
  Writer writer(target);
  writer.Text().push_back('{');
  Channel held[3];
  const auto put = [&](size_t place, std::string_view name, std::string_view value) {
    Channel* const saved = writer.SwitchTo(&held[place]);
    writer.PutKey(place == 0, 1, name);
    writer.PutString(value);
    writer.Root().notes.append("not here ");
    held[place].notes.append(name).append(" ");
    writer.SwitchTo(saved);
  };
  put(2, "c", "third");
  put(0, "a", "first");
  put(1, "b", "with \"quotes\"");
  writer.Root().notes.clear();
  for (const Channel& channel : held) writer.Root().Append(channel);
  writer.Text().append("\n}");
  writer.End();
  ASSERT_EQ(pieces.got.size(), 1u);
  EXPECT_EQ(pieces.got[0],
            "{\n  \"a\": \"first\",\n  \"b\": \"with \\\"quotes\\\"\",\n  \"c\": \"third\"\n}\n");
  EXPECT_EQ(target.notes, "a b c ");
}

// With a note sink, the notes go out in pieces of about kNoteFlushSize as
// they grow and the rest at the end; none are kept in the target.
TEST(LayoutWriterTest, NotesGoToTheNoteSinkInPieces) {
  std::vector<std::string> notes;
  StreamTarget target;
  target.noteSink = [&](std::string_view piece) { notes.emplace_back(piece); };
  Writer writer(target);
  const std::string note = "value set VS1: 3 values dropped\n";
  std::string all;
  while (all.size() < 2 * kNoteFlushSize + 100) {
    writer.Root().notes.append(note);
    all.append(note);
    writer.MaybeFlush();
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_GE(notes[0].size(), kNoteFlushSize);
  EXPECT_LT(notes[0].size(), kNoteFlushSize + note.size());
  writer.End();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0] + notes[1] + notes[2], all);
  EXPECT_EQ(target.notes, "");
}

// The texts of added values are kept a few at a time: a value asked for at
// another depth is another text, and one asked for again after more values
// than are kept is made anew.
TEST(LayoutWriterTest, AddedValuesAreWrittenAsTheWriterWritesThem) {
  StreamTarget target;
  Writer writer(target);
  std::vector<CDictValue> values(12);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i].label = "Value " + std::to_string(i);
    CDictVPair pair;
    pair.from = std::to_string(i);
    values[i].pairs.push_back(pair);
  }
  std::vector<std::pair<size_t, int>> asks;  // value, depth
  for (const int depth : {5, 7, 5}) {
    for (size_t i = 0; i < 3; ++i) asks.emplace_back(i, depth);
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < values.size(); ++i) asks.emplace_back(i, 7);
  }
  for (const auto& [i, depth] : asks) {
    std::string want;
    AppendValue(want, depth, values[i]);
    EXPECT_EQ(writer.AddedValueText(values[i], depth), want) << values[i].label << " at " << depth;
  }
}

}  // namespace
}  // namespace korva
