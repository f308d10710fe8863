#include "edits/json_compare.h"

#include <cstdint>

#include "edits/diff.h"

namespace korva {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(std::string_view text, size_t at, uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int digit = HexDigit(text[k]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the body of a string (between its quotes); false when an escape
// stands for no character.
bool Unescape(std::string_view body, std::string& out) {
  out.clear();
  for (size_t k = 0; k < body.size(); ++k) {
    if (body[k] != '\\') {
      out += body[k];
      continue;
    }
    if (++k == body.size()) return false;
    switch (body[k]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(body, k + 1, cp)) return false;
        k += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (k + 2 >= body.size() || body[k + 1] != '\\' || body[k + 2] != 'u' || !Hex4(body, k + 3, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          k += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

// A value starts at a token that is neither a closing bracket nor a comma
// nor a colon.
bool StartsValue(const std::string& token) {
  return token != "}" && token != "]" && token != "," && token != ":";
}

// The index just past the value that starts at token `start`.
size_t ValueEnd(const std::vector<std::string>& tokens, size_t start) {
  if (start >= tokens.size()) return start;
  if (tokens[start] != "{" && tokens[start] != "[") return start + 1;
  size_t depth = 0;
  for (size_t k = start; k < tokens.size(); ++k) {
    if (tokens[k] == "{" || tokens[k] == "[") ++depth;
    if (tokens[k] == "}" || tokens[k] == "]") {
      if (--depth == 0) return k + 1;
    }
  }
  return tokens.size();
}

std::string Join(const std::vector<std::string>& tokens, size_t begin, size_t end) {
  std::string text;
  for (size_t k = begin; k < end && k < tokens.size(); ++k) text += tokens[k];
  return text;
}

bool IsPlainKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (const char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// One open object or array on the way down to the current token.
struct Frame {
  bool object = false;
  size_t start = 0;    // the token that opened it
  size_t index = 0;    // the element's position in an array
  std::string key;     // the member's name in an object, its token
  bool atKey = false;  // an object's next string is a name
};

// Built by appending: g++ 12 at -O3 reports a false overlap (-Wrestrict) for
// a literal joined to a temporary string.
std::string StepText(const Frame& frame) {
  std::string step;
  if (!frame.object) return step.append(1, '[').append(std::to_string(frame.index)).append(1, ']');
  std::string name;
  const std::string_view quoted = frame.key;
  if (quoted.size() >= 2 && Unescape(quoted.substr(1, quoted.size() - 2), name) && IsPlainKey(name)) {
    return step.append(1, '.').append(name);
  }
  return step.append(".[").append(frame.key).append(1, ']');
}

std::string PathText(const std::vector<Frame>& frames, size_t count) {
  std::string path;
  for (size_t k = 0; k < count; ++k) path += StepText(frames[k]);
  return path;
}

}  // namespace

std::vector<std::string> JsonTokens(std::string_view json) {
  std::vector<std::string> tokens;
  std::string decoded;
  size_t k = 0;
  while (k < json.size()) {
    const char c = json[k];
    if (IsSpace(c)) {
      ++k;
    } else if (c == '"') {
      size_t end = k + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      const std::string_view body = json.substr(k + 1, std::min(end, json.size()) - k - 1);
      if (Unescape(body, decoded)) {
        tokens.push_back(QuoteText(decoded));
      } else {
        tokens.emplace_back(json.substr(k, end + 1 - k));
      }
      k = end + 1;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      tokens.emplace_back(1, c);
      ++k;
    } else {
      const size_t start = k;
      while (k < json.size() && !IsSpace(json[k]) && json[k] != ',' && json[k] != ']' && json[k] != '}' &&
             json[k] != ':') {
        ++k;
      }
      tokens.emplace_back(json.substr(start, k - start));
    }
  }
  return tokens;
}

std::string CompactJson(std::string_view json) {
  const std::vector<std::string> tokens = JsonTokens(json);
  return Join(tokens, 0, tokens.size());
}

JsonDifference CompareJson(std::string_view before, std::string_view after) {
  const std::vector<std::string> a = JsonTokens(before);
  const std::vector<std::string> b = JsonTokens(after);
  JsonDifference difference;
  if (a == b) return difference;
  difference.equal = false;
  // Follow the tokens the two share, keeping the way down.
  std::vector<Frame> frames;
  size_t t = 0;
  for (; t < a.size() && t < b.size() && a[t] == b[t]; ++t) {
    const std::string& token = a[t];
    if (token == "{" || token == "[") {
      frames.push_back({token == "{", t, 0, "", token == "{"});
    } else if (token == "}" || token == "]") {
      if (!frames.empty()) frames.pop_back();
    } else if (!frames.empty() && token == ",") {
      ++frames.back().index;
      frames.back().atKey = frames.back().object;
    } else if (!frames.empty() && frames.back().atKey) {
      frames.back().key = token;
      frames.back().atKey = false;
    }
  }
  // A difference where both sides start a value is that value's; any other
  // (a name, one list longer) is the enclosing object's or array's.
  const bool valueStart = t < a.size() && t < b.size() && StartsValue(a[t]) && StartsValue(b[t]) &&
                          (frames.empty() || !frames.back().atKey);
  if (valueStart) {
    difference.at = PathText(frames, frames.size());
    difference.before = Join(a, t, ValueEnd(a, t));
    difference.after = Join(b, t, ValueEnd(b, t));
  } else if (!frames.empty()) {
    const size_t start = frames.back().start;
    difference.at = PathText(frames, frames.size() - 1);
    difference.before = Join(a, start, ValueEnd(a, start));
    difference.after = Join(b, start, ValueEnd(b, start));
  } else {
    difference.before = Join(a, 0, a.size());
    difference.after = Join(b, 0, b.size());
  }
  return difference;
}

}  // namespace korva
