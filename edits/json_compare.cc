#include "edits/json_compare.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "edits/diff.h"
#include "edits/pairing.h"
#include "edits/utf8.h"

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

// The tokens of a text in their one spelling, one after another in one
// string: a large value costs its compacted text and an offset a token.
struct TokenText {
  std::string text;
  std::vector<size_t> starts;  // of each token, and the end

  size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::string_view operator[](size_t k) const { return Span(k, k + 1); }
  // Tokens [begin, end) as one text.
  std::string_view Span(size_t begin, size_t end) const {
    return std::string_view(text).substr(starts[begin], starts[end] - starts[begin]);
  }
};

void Tokenize(std::string_view json, TokenText& out) {
  out.text.clear();
  out.starts.clear();
  std::string decoded;
  size_t k = 0;
  while (k < json.size()) {
    const char c = json[k];
    if (IsSpace(c)) {
      ++k;
      continue;
    }
    out.starts.push_back(out.text.size());
    if (c == '"') {
      size_t end = k + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      const std::string_view body = json.substr(k + 1, std::min(end, json.size()) - k - 1);
      if (Unescape(body, decoded)) {
        out.text += QuoteText(decoded);
      } else {
        out.text += json.substr(k, end + 1 - k);
      }
      k = end + 1;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      out.text += c;
      ++k;
    } else {
      const size_t start = k;
      while (k < json.size() && !IsSpace(json[k]) && json[k] != ',' && json[k] != ']' && json[k] != '}' &&
             json[k] != ':') {
        ++k;
      }
      out.text += json.substr(start, k - start);
    }
  }
  out.starts.push_back(out.text.size());
}

// A name jq takes after a dot: an identifier that is not one of its words.
bool IsJqIdentifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (const char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  static constexpr std::string_view kWords[] = {"and", "as",      "catch", "def",    "elif",    "else",
                                                "end", "foreach", "if",    "import", "include", "label",
                                                "or",  "reduce",  "then",  "try",    "__loc__"};
  return std::find(std::begin(kWords), std::end(kWords), key) == std::end(kWords);
}

// A string as jq writes it: the two-letter escapes jq uses, \u00XX for the
// other control characters and DEL, every other byte as it is.
std::string JqString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted.append("\\u00").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xf]);
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

// One step of a path in jq's form: .name, or ["name"] and [N] (with a dot
// before them when they come first). A name whose escapes stand for no
// character keeps its spelling.
void AppendKeyStep(std::string& path, std::string_view token) {
  std::string name;
  const std::string_view quoted = token;
  const bool decoded = quoted.size() >= 2 && Unescape(quoted.substr(1, quoted.size() - 2), name);
  if (decoded && IsJqIdentifier(name)) {
    path.append(1, '.').append(name);
    return;
  }
  if (path.empty()) path += '.';
  path.append(1, '[').append(decoded ? JqString(name) : token).append(1, ']');
}

void AppendIndexStep(std::string& path, int index) {
  if (path.empty()) path += '.';
  path.append(1, '[').append(std::to_string(index)).append(1, ']');
}

// Gives equal values equal numbers: a token by its spelling, an object or
// an array by its kind and its members' names and values' numbers.
class Interner {
 public:
  int Leaf(std::string_view token) { return Number(leaves_, token); }
  int Container(std::vector<int>&& shape) { return Number(containers_, std::move(shape)); }

 private:
  struct ShapeHash {
    size_t operator()(const std::vector<int>& shape) const {
      uint64_t hash = 1469598103934665603ull;
      for (const int part : shape) hash = (hash ^ static_cast<uint32_t>(part)) * 1099511628211ull;
      return static_cast<size_t>(hash);
    }
  };
  template <class Map, class Key>
  int Number(Map& map, Key&& key) {
    const auto [at, fresh] = map.try_emplace(std::forward<Key>(key), next_);
    if (fresh) ++next_;
    return at->second;
  }

  int next_ = 0;
  std::unordered_map<std::string_view, int> leaves_;
  std::unordered_map<std::vector<int>, int, ShapeHash> containers_;
};

// A JSON value as a tree over its tokens.
struct Tree {
  struct Node {
    int id = 0;  // equal values, equal ids (one Interner for both trees)
    size_t begin = 0;
    size_t end = 0;  // its tokens
    char kind = 0;   // '{', '[', or 0 for a leaf
    size_t firstChild = 0;
    size_t childCount = 0;
  };
  struct Child {
    size_t node = 0;
    size_t name = 0;  // an object member's name, its token
  };
  TokenText tokens;
  std::vector<Node> nodes;
  std::vector<Child> children;  // each container's children in a row
  size_t root = 0;
  bool empty = true;

  const Node& ChildNode(const Node& parent, size_t k) const {
    return nodes[children[parent.firstChild + k].node];
  }
  std::string_view ChildName(const Node& parent, size_t k) const {
    return tokens[children[parent.firstChild + k].name];
  }
  std::string Text(const Node& node) const { return std::string(tokens.Span(node.begin, node.end)); }
};

// Reads the tokens into a tree, without recursion. The text is not checked:
// the reader accepted it.
void BuildTree(std::string_view json, Interner& interner, Tree& tree) {
  Tokenize(json, tree.tokens);
  struct Open {
    size_t begin = 0;
    char kind = 0;
    std::vector<Tree::Child> children;
    size_t name = 0;
    bool named = false;  // an object's name read, its value to come
  };
  std::vector<Open> open;
  const auto attach = [&](size_t node) {
    if (open.empty()) {
      if (tree.empty) tree.root = node;
      tree.empty = false;
      return;
    }
    open.back().children.push_back({node, open.back().name});
    open.back().named = false;
  };
  const auto close = [&](size_t end) {
    Open top = std::move(open.back());
    open.pop_back();
    Tree::Node node;
    node.kind = top.kind;
    node.begin = top.begin;
    node.end = end;
    node.firstChild = tree.children.size();
    node.childCount = top.children.size();
    std::vector<int> shape;
    shape.reserve(1 + 2 * top.children.size());
    shape.push_back(top.kind == '{' ? -1 : -2);
    for (const Tree::Child& child : top.children) {
      if (top.kind == '{') shape.push_back(interner.Leaf(tree.tokens[child.name]));
      shape.push_back(tree.nodes[child.node].id);
    }
    node.id = interner.Container(std::move(shape));
    tree.children.insert(tree.children.end(), top.children.begin(), top.children.end());
    tree.nodes.push_back(node);
    attach(tree.nodes.size() - 1);
  };
  for (size_t t = 0; t < tree.tokens.size(); ++t) {
    const std::string_view token = tree.tokens[t];
    if (token == "{" || token == "[") {
      open.push_back({t, token[0], {}, 0, false});
    } else if (token == "}" || token == "]") {
      if (!open.empty()) close(t + 1);
    } else if (token == "," || token == ":") {
      continue;
    } else if (!open.empty() && open.back().kind == '{' && !open.back().named) {
      open.back().name = t;
      open.back().named = true;
    } else {
      Tree::Node leaf;
      leaf.id = interner.Leaf(token);
      leaf.begin = t;
      leaf.end = t + 1;
      tree.nodes.push_back(leaf);
      attach(tree.nodes.size() - 1);
    }
  }
  while (!open.empty()) close(tree.tokens.size());
}

// Walks two trees side by side with a stack of its own, reporting each
// difference where it is, in the order of the new value.
class TreeDiffer {
 public:
  TreeDiffer(const Tree& a, const Tree& b, const std::function<void(JsonChange&&)>& report)
      : a_(a), b_(b), report_(report) {}

  void Run() {
    Compare(a_.nodes[a_.root], b_.nodes[b_.root]);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      path_.resize(frame.pathLength);
      if (frame.next == frame.steps.size()) {
        frames_.pop_back();
        continue;
      }
      const PairingStep step = frame.steps[frame.next++];
      const Tree::Node& x = *frame.a;
      const Tree::Node& y = *frame.b;
      const bool object = x.kind == '{';
      const auto enter = [&](const Tree& tree, const Tree::Node& parent, int k) {
        if (object) {
          AppendKeyStep(path_, tree.ChildName(parent, static_cast<size_t>(k)));
        } else {
          AppendIndexStep(path_, k);
        }
      };
      switch (step.kind) {
        case PairingStep::Kind::kRemoved:
          enter(a_, x, step.oldPos);
          Report("removed", a_.Text(a_.ChildNode(x, static_cast<size_t>(step.oldPos))), "");
          break;
        case PairingStep::Kind::kAdded:
          enter(b_, y, step.newPos);
          Report("added", "", b_.Text(b_.ChildNode(y, static_cast<size_t>(step.newPos))));
          break;
        case PairingStep::Kind::kPaired: {
          enter(b_, y, step.newPos);
          if (step.moved) {
            JsonChange change;
            change.what = "moved";
            change.at = path_;
            change.oldPosition = step.oldPos + 1;
            change.oldCount = static_cast<int64_t>(x.childCount);
            change.newPosition = step.newPos + 1;
            change.newCount = static_cast<int64_t>(y.childCount);
            report_(std::move(change));
          }
          // May push a frame: `frame`, `x` and `y` are not used after it.
          Compare(a_.ChildNode(x, static_cast<size_t>(step.oldPos)),
                  b_.ChildNode(y, static_cast<size_t>(step.newPos)));
          break;
        }
      }
    }
  }

 private:
  struct Frame {
    const Tree::Node* a;
    const Tree::Node* b;
    std::vector<PairingStep> steps;
    size_t next = 0;
    size_t pathLength = 0;
  };

  void Report(const char* what, std::string before, std::string after) {
    JsonChange change;
    change.what = what;
    change.at = path_;
    change.before = std::move(before);
    change.after = std::move(after);
    report_(std::move(change));
  }

  // Objects' members are paired by name, arrays' elements first when they
  // are equal, then in order between those that stayed in place.
  void Compare(const Tree::Node& x, const Tree::Node& y) {
    if (x.id == y.id) return;
    if (x.kind == 0 || x.kind != y.kind) {
      Report("changed", a_.Text(x), b_.Text(y));
      return;
    }
    Pairing pairing(x.childCount, y.childCount);
    if (x.kind == '{') {
      std::vector<std::string_view> oldNames;
      std::vector<std::string_view> newNames;
      for (size_t k = 0; k < x.childCount; ++k) oldNames.push_back(a_.ChildName(x, k));
      for (size_t k = 0; k < y.childCount; ++k) newNames.push_back(b_.ChildName(y, k));
      PairByKey(oldNames, newNames, pairing);
      MarkMoved(pairing);
    } else {
      std::vector<int> oldIds;
      std::vector<int> newIds;
      for (size_t k = 0; k < x.childCount; ++k) oldIds.push_back(a_.ChildNode(x, k).id);
      for (size_t k = 0; k < y.childCount; ++k) newIds.push_back(b_.ChildNode(y, k).id);
      PairByKey(oldIds, newIds, pairing);
      MarkMoved(pairing);
      PairLeftoversBetweenAnchors(pairing);
    }
    frames_.push_back({&x, &y, VisitOrder(pairing), 0, path_.size()});
  }

  const Tree& a_;
  const Tree& b_;
  const std::function<void(JsonChange&&)>& report_;
  std::string path_;
  std::vector<Frame> frames_;
};
}  // namespace

std::vector<std::string> JsonTokens(std::string_view json) {
  TokenText text;
  Tokenize(json, text);
  std::vector<std::string> tokens;
  tokens.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) tokens.emplace_back(text[k]);
  return tokens;
}

std::string CompactJson(std::string_view json) {
  TokenText text;
  Tokenize(json, text);
  return std::move(text.text);
}

bool DiffJson(std::string_view before, std::string_view after,
              const std::function<void(JsonChange&&)>& report) {
  Interner interner;
  Tree a;
  Tree b;
  BuildTree(before, interner, a);
  BuildTree(after, interner, b);
  if (a.empty || b.empty) {
    if (a.tokens.text == b.tokens.text) return true;
    JsonChange change;
    change.what = "changed";
    change.before = a.tokens.text;
    change.after = b.tokens.text;
    report(std::move(change));
    return false;
  }
  if (a.nodes[a.root].id == b.nodes[b.root].id) return true;
  TreeDiffer(a, b, report).Run();
  return false;
}

}  // namespace korva
