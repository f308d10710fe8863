#include "dictionary/json_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {
namespace {

// A text handed out `chunk` bytes at a time (fewer when the reader asks for
// fewer), that can be taken back to any place it has handed out; what went
// to the tap, and where each seek went.
struct Source {
  Source(std::string text, size_t chunk) : text(std::move(text)), chunk(chunk) {}

  std::string text;
  size_t chunk;
  size_t at = 0;
  size_t reached = 0;
  std::string tapped;
  std::vector<int64_t> seeks;
  ChunkReader read = [this](char* data, size_t size) {
    const size_t n = std::min({size, chunk, text.size() - at});
    std::memcpy(data, text.data() + at, n);
    at += n;
    reached = std::max(reached, at);
    return static_cast<ssize_t>(n);
  };
  ChunkSeeker seek = [this](int64_t to) {
    seeks.push_back(to);
    if (to < 0 || static_cast<size_t>(to) > reached) return false;
    at = static_cast<size_t>(to);
    return true;
  };
  JsonInput::Tap tap = [this](std::string_view piece) { tapped.append(piece); };
};

// The input, stepped a byte at a time as a scanner steps it.
class Input : public JsonInput {
 public:
  explicit Input(const Source& source) : JsonInput(source.read, source.seek, source.tap) {}
  void Step() { ++pos_; }
  // A place the reading will come back to: kept in the buffer while near.
  void ComeBackTo(int64_t offset) { comeBack_.push_back(offset); }
};

// The line and column of byte `offset` of `text`, counted plainly.
Position Reference(std::string_view text, size_t offset) {
  Position at;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

// Lines of uneven length, some blank, some indented: about `bytes` long.
std::string Lines(size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) {
    text.append(static_cast<size_t>(n % 7) * 3, ' ');
    text.append("\"x\": " + std::to_string(n * 7919));
    text.append(n % 5 == 0 ? "\n\n" : "\n");
  }
  return text;
}

const size_t kChunks[] = {1, 2, 3, 7, 64, 4096, 1 << 20};

TEST(JsonInputTest, EveryByteAndItsPlaceWhateverTheChunks) {
  const std::string text = Lines(600 << 10);  // more than two refills of the buffer
  for (const size_t chunk : kChunks) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Source source(text, chunk);
    Input input(source);
    std::string read;
    for (int c; (c = input.Peek()) != -1; input.Step()) {
      const size_t offset = read.size();
      if (offset % 997 == 0) {
        // Located only now and then: the count runs on from the last place.
        const Position at = input.Locate(input.Here());
        const Position ref = Reference(text, offset);
        ASSERT_EQ(at.line, ref.line) << "offset " << offset;
        ASSERT_EQ(at.column, ref.column) << "offset " << offset;
      }
      read.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(read, text);
    EXPECT_EQ(source.tapped, text);
    EXPECT_TRUE(input.error().ok());
  }
}

TEST(JsonInputTest, GoesBackToAMarkInTheBufferAndToOneThatLeftIt) {
  const std::string text = Lines(900 << 10);
  for (const size_t chunk : kChunks) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Source source(text, chunk);
    Input input(source);
    const auto stepTo = [&](int64_t offset) {
      while (input.Here() < offset) {
        ASSERT_NE(input.Peek(), -1);
        input.Step();
      }
    };
    const auto expectAt = [&](int64_t offset) {
      const Position at = input.Locate(input.Here());
      const Position ref = Reference(text, static_cast<size_t>(offset));
      EXPECT_EQ(input.Here(), offset);
      EXPECT_EQ(at.line, ref.line);
      EXPECT_EQ(at.column, ref.column);
      EXPECT_EQ(input.Peek(), static_cast<unsigned char>(text[static_cast<size_t>(offset)]));
    };
    stepTo(1000);
    const JsonInput::Mark early = input.MarkHere();
    stepTo(1100);
    const JsonInput::Mark near = input.MarkHere();
    input.ComeBackTo(near.offset);
    stepTo(1300);
    // Still in the buffer: a move, no seek; the lines are counted on from
    // the mark, forward.
    ASSERT_TRUE(input.GoTo(near));
    EXPECT_TRUE(source.seeks.empty());
    expectAt(1100);
    stepTo(5000);
    expectAt(5000);
    // Far past the buffer's reach: the input is read again from the mark.
    stepTo(800 << 10);
    ASSERT_TRUE(input.GoTo(early));
    EXPECT_EQ(source.seeks, std::vector<int64_t>{1000});
    expectAt(1000);
    stepTo(1200);
    expectAt(1200);
    stepTo(700 << 10);
    expectAt(700 << 10);
    // What is read again is not handed to the tap again.
    while (input.Peek() != -1) input.Step();
    EXPECT_EQ(source.tapped, text);
    EXPECT_TRUE(input.error().ok());
  }
}

TEST(JsonInputTest, FaultsOfTheInputItself) {
  {
    // Going back past the buffer when the input cannot go back.
    Source source(Lines(600 << 10), 4096);
    source.seek = nullptr;
    Input input(source);
    const JsonInput::Mark start = input.MarkHere();
    while (input.Here() < (500 << 10) && input.Peek() != -1) input.Step();
    errno = EIO;  // left over from an earlier call: no reason of this one
    EXPECT_FALSE(input.GoTo(start));
    EXPECT_EQ(input.error(),
              (Error{ErrorKind::kUnreadable, "cannot read the dictionary again: the input cannot go back"}));
    EXPECT_EQ(input.Peek(), -1);
  }
  {
    // A read that fails: the text ends there, with the system's reason.
    const ChunkReader failing = [](char*, size_t) {
      errno = EIO;
      return ssize_t{-1};
    };
    const ChunkSeeker none;
    const JsonInput::Tap noTap;
    JsonInput input(failing, none, noTap);
    EXPECT_EQ(input.Peek(), -1);
    EXPECT_EQ(input.error(), (Error{ErrorKind::kUnreadable,
                                    std::string("cannot read the dictionary: ") + std::strerror(EIO)}));
  }
  {
    // A run of blanks longer than any layout makes is refused where it
    // passes the bound, in any chunking; the first fault is the one kept.
    const std::string text = "\n" + std::string((1 << 20) + 10, ' ') + "1";
    for (const size_t chunk : {size_t{7}, size_t{1} << 16}) {
      Source source(text, chunk);
      Input input(source);
      ASSERT_EQ(input.Peek(), '\n');
      input.Step();
      EXPECT_EQ(input.SkipSpace(), -1);
      EXPECT_FALSE(input.Fail("later"));
      EXPECT_EQ(input.error(),
                (Error{ErrorKind::kRefused, "more than 1 MiB of white space in a row", 2, (1 << 20) + 1}));
    }
  }
}

}  // namespace
}  // namespace korva
