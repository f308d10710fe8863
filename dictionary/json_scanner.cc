/*
 * Steps over one JSON value while checking its grammar, and words and places the refusals of wrong
 * values. SkipValue falls back on the walk here when stepping by brackets finds no end. The walk
 * passes member names, strings and scalars to helpers that share pos_: on success each leaves it
 * just after what it took, and the next goes on from there. A failure returns false, with the
 * reason in error_.
 */
#include "dictionary/json_scanner.h"

#include <string>
#include <utility>
#include <vector>

namespace korva {

bool JsonScanner::SkipJson() {
  // Nesting is kept here rather than in recursive calls, so deep input costs heap, not call stack.
  std::vector<char> open;  // the brackets still open, innermost last
  for (;;) {
    // A value.
    int c = SkipSpace();
    // SkipSpace may also give -1 after recording an error, which must not be overwritten.
    if (c == -1) return error_.ok() ? Fail(std::string(kEndsBeforeValue)) : false;
    if (c == '}' || c == ']' || c == ',' || c == ':') return Fail(Misplaced(c));
    if (!StartsValue(c)) return Fail(CannotStartValue(c));
    if (c == '"') {
      std::string_view body;
      bool escaped;
      if (!ScanString(body, escaped, false)) return false;
    } else if (c == '{' || c == '[') {
      ++pos_;
      const int first = SkipSpace();
      // Only here may a closing bracket stand where a value or a name would; after a comma, `[1,]`
      // is refused at the top of the loop and `{"a":1,}` in SkipKey.
      if (first == (c == '{' ? '}' : ']')) {
        ++pos_;
      } else {
        open.push_back(static_cast<char>(c));
        if (c == '{' && !SkipKey()) return false;
        continue;
      }
    } else if (!SkipScalar()) {
      return false;
    }
    // What follows a value: a comma, or the end of what holds it.
    for (;;) {
      // Tested before SkipSpace, so that pos_ stays right after the outermost value.
      if (open.empty()) return true;
      const int next = SkipSpace();
      const char close = open.back() == '{' ? '}' : ']';
      if (next == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (next != ',') return Fail(Misplaced(next));
      ++pos_;
      if (open.back() == '{' && !SkipKey()) return false;
      break;
    }
  }
}

// The name is scanned but not kept, so repeated names pass here.
bool JsonScanner::SkipKey() {
  if (const int c = SkipSpace(); c != '"') return Fail(Misplaced(c));
  std::string_view body;
  bool escaped;
  if (!ScanString(body, escaped, false)) return false;
  if (const int c = SkipSpace(); c != ':') return Fail(Misplaced(c));
  ++pos_;
  return true;
}

bool JsonScanner::SkipScalar() {
  const int64_t at = Here();
  const auto bad = [&] { return FailAt("not valid JSON: bad number", at); };
  int c = Peek();
  if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (const char w : word) {
      if (Peek() != w) return FailAt("not valid JSON: bad literal", at);
      ++pos_;
    }
    return true;
  }
  // Leaves in `c` the first byte that is no digit, which the tests for '.' and 'e' below rely on.
  const auto digits = [&] {
    int n = 0;
    while ((c = Peek()) >= '0' && c <= '9') {
      ++pos_;
      ++n;
    }
    return n;
  };
  if (c == '-') {
    ++pos_;
    c = Peek();
  }
  // A zero ends the whole part: `01` stops before the 1, which is left to the caller.
  if (c == '0') {
    ++pos_;
    c = Peek();
  } else if (digits() == 0) {
    return bad();
  }
  if (c == '.') {
    ++pos_;
    if (digits() == 0) return bad();
  }
  if (c == 'e' || c == 'E') {
    ++pos_;
    c = Peek();
    if (c == '+' || c == '-') ++pos_;
    if (digits() == 0) return bad();
  }
  return true;
}

bool JsonScanner::FailLoneSurrogate(std::string_view member, std::string_view body, int64_t quote) {
  const EscapeFault fault = FindEscapeFault(body);
  return FailAt(
      Quoted(member) + " holds a lone surrogate escape (" + std::string(body.substr(fault.offset, 6)) + ")",
      quote + 1 + static_cast<int64_t>(fault.offset));
}

bool JsonScanner::WrongValue(std::string rule) {
  const int c = SkipSpace();
  // Located first, as CaptureValue moves pos_ past the value.
  const Position at = Locate(Here());
  if (c == -1) return Fail(std::string(kEndsBeforeValue));
  if (c == '}' || c == ']' || c == ',' || c == ':') return Fail(Misplaced(c));
  if (!StartsValue(c)) return Fail(CannotStartValue(c));
  // A list or an object is refused for `rule` without a look inside.
  if (c != '{' && c != '[') {
    std::string value;
    if (!CaptureValue(value)) return false;
  }
  return FailAt(std::move(rule), at);
}

Position JsonScanner::Within(Position start, std::string_view text, size_t k) {
  const std::string_view before = text.substr(0, k);
  const size_t lines = CountNewlines(before.data(), before.size());
  if (lines == 0) return {start.line, start.column + static_cast<int64_t>(k)};
  // For `[1,`, a newline, two blanks and `x`, k is 6 and the newline is at 3: one line down,
  // column 3.
  return {start.line + static_cast<int64_t>(lines), static_cast<int64_t>(k - before.rfind('\n'))};
}

std::string JsonScanner::Quoted(std::string_view name) {
  std::string quoted(1, '\'');
  quoted.append(name);
  quoted.push_back('\'');
  return quoted;
}

}  // namespace korva
