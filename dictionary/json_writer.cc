#include "dictionary/json_writer.h"

#include <charconv>
#include <type_traits>

#include "dictionary/format.h"
#include "dictionary/json_text.h"

namespace korva {
namespace {

// Hands the sink pieces of about this size.
constexpr size_t kChunkSize = 1 << 20;

// A comma, a line break and the blanks of the deepest indentation a
// dictionary reaches, with room to spare: the start of a line is one append.
constexpr int kMaxLineDepth = 32;
struct LineStart {
  char text[2 + 2 * kMaxLineDepth];
  constexpr LineStart() : text{} {
    text[0] = ',';
    text[1] = '\n';
    for (size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr LineStart kLineStart;

// Builds the layout: each member or element on a line of its own, indented
// two spaces a level; an empty array or object stays on one line.
class Writer {
 public:
  explicit Writer(const TextSink& sink) : sink_(&sink), out_(own_) { own_.reserve(kChunkSize + 4096); }
  // Appends to `out` instead, as if inside containers `depth` deep.
  Writer(std::string& out, int depth) : out_(out), depth_(depth) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Finish() {
    out_.push_back('\n');
    return Flush();
  }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // Starts the next member of the open object.
  void Key(std::string_view key) {
    NextEntry();
    out_.push_back('"');
    out_.append(key);
    out_.append("\": ", 3);
  }
  // Starts a member whose key is kept as written, quotes included.
  void RawKey(std::string_view quoted) {
    NextEntry();
    out_.append(quoted);
    out_.append(": ", 2);
  }
  // Starts the next element of the open array.
  void Element() { NextEntry(); }

  void String(std::string_view text) { AppendJsonString(out_, text); }
  void Integer(int64_t n) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, static_cast<size_t>(result.ptr - digits));
  }
  void Raw(std::string_view json) { out_.append(json); }

  // Passes full chunks on; returns false once the sink has refused.
  bool Pump() {
    if (failed_) return false;
    if (sink_ != nullptr && out_.size() >= kChunkSize) return Flush();
    return true;
  }

 private:
  bool Flush() {
    if (!failed_ && !out_.empty()) failed_ = !(*sink_)(out_);
    out_.clear();
    return !failed_;
  }

  void Open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }

  void Close(char bracket) {
    --depth_;
    if (!first_) Newline();
    out_.push_back(bracket);
    first_ = false;
  }

  void NextEntry() {
    LineStart(first_ ? 1 : 0);
    first_ = false;
  }

  void Newline() { LineStart(1); }

  // The comma (unless `skip` leaves it out), the line break and the blanks.
  void LineStart(size_t skip) {
    if (depth_ <= kMaxLineDepth) [[likely]] {
      out_.append(kLineStart.text + skip, 2 - skip + 2 * static_cast<size_t>(depth_));
      return;
    }
    out_.append(kLineStart.text + skip, 2 - skip);
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  const TextSink* sink_ = nullptr;  // null when appending to a caller's text
  std::string own_;
  std::string& out_;
  int depth_ = 0;
  // No entry has been written yet in the innermost open container.
  bool first_ = true;
  bool failed_ = false;
};

// The name of member `place` of `rows`.
template <size_t N>
constexpr std::string_view Name(const Member (&rows)[N], size_t place) {
  return rows[place].name;
}

void WriteUnknown(Writer& w, const UnknownMembers& unknown) {
  for (const UnknownMember& member : unknown) {
    w.RawKey(member.key);
    w.Raw(member.value);
  }
}

// Writes the member `key` holding the array `list`, each element by
// write(w, element). Once the sink has refused, the rest is skipped.
template <class T, class Write>
void WriteList(Writer& w, std::string_view key, const std::vector<T>& list, Write write) {
  w.Key(key);
  w.BeginArray();
  for (const T& element : list) {
    if (!w.Pump()) return;
    w.Element();
    write(w, element);
  }
  w.EndArray();
}

// The known members of `model` in the order of the rows `Rows`, then its
// unknown ones, in braces: a simple member from its field (left out when
// empty where the row allows it), any other by own(At<place>{}).
template <const auto& Rows, class Model, class Own>
void WriteObject(Writer& w, const Model& model, Own own) {
  w.BeginObject();
  ForEachPlace<Rows>([&]<size_t P>(At<P> at) {
    constexpr const Member& row = Rows[P];
    if constexpr (row.kind == ValueKind::kText) {
      const std::string& text = model.*row.field.template Of<Model>().text;
      if (row.presence == Presence::kOmitWhenEmpty && text.empty()) return;
      w.Key(row.name);
      w.String(text);
    } else if constexpr (row.kind == ValueKind::kInteger || row.kind == ValueKind::kWord) {
      const int32_t n = model.*row.field.template Of<Model>().integer;
      if (row.presence == Presence::kOmitWhenEmpty && n == 0) return;
      w.Key(row.name);
      if constexpr (row.kind == ValueKind::kWord) {
        w.String(WordOf(row, n));
      } else {
        w.Integer(n);
      }
    } else {
      static_assert(std::is_invocable_v<Own&, At<P>>, "a member of its own kind needs its writing here");
      own(at);
    }
  });
  WriteUnknown(w, model.unknown);
  w.EndObject();
}

void WritePair(Writer& w, const CDictVPair& pair) { WriteObject<kPairMembers>(w, pair, Overloads{}); }

void WriteSpecial(Writer& w, int32_t code) {
  const std::string_view name = SpecialName(code);
  if (name.empty()) {
    w.Integer(code);
  } else {
    w.String(name);
  }
}

void WriteValue(Writer& w, const CDictValue& value) {
  WriteObject<kValueMembers>(
      w, value,
      Overloads{
          [&](At<kValueSpecial>) {
            if (!value.isSpecial) return;
            w.Key(Name(kValueMembers, kValueSpecial));
            WriteSpecial(w, value.specialCode);
          },
          [&](At<kValuePairs>) { WriteList(w, Name(kValueMembers, kValuePairs), value.pairs, WritePair); }});
}

void WriteValueSet(Writer& w, const CDictVSet& vset) {
  WriteObject<kValueSetMembers>(w, vset, Overloads{[&](At<kValueSetValues>) {
                                  WriteList(w, Name(kValueSetMembers, kValueSetValues), vset.values,
                                            WriteValue);
                                }});
}

void WriteItem(Writer& w, const CDictItem& item) {
  WriteObject<kItemMembers>(w, item, Overloads{[&](At<kItemValueSets>) {
                              WriteList(w, Name(kItemMembers, kItemValueSets), item.valueSets, WriteValueSet);
                            }});
}

void WriteRecord(Writer& w, const CDictRecord& record) {
  WriteObject<kRecordMembers>(w, record, Overloads{[&](At<kRecordItems>) {
                                WriteList(w, Name(kRecordMembers, kRecordItems), record.items, WriteItem);
                              }});
}

void WriteLevel(Writer& w, const CDictLevel& level) {
  WriteObject<kLevelMembers>(w, level,
                             Overloads{[&](At<kLevelHead>) {
                                         w.Key(Name(kLevelMembers, kLevelHead));
                                         WriteRecord(w, level.head);
                                       },
                                       [&](At<kLevelRecords>) {
                                         WriteList(w, Name(kLevelMembers, kLevelRecords), level.records,
                                                   WriteRecord);
                                       }});
}

void WriteDictionary(Writer& w, const CDataDict& dict) {
  WriteObject<kDictionaryMembers>(w, dict,
                                  Overloads{[&](At<kDictionaryVersion>) {
                                              w.Key(Name(kDictionaryMembers, kDictionaryVersion));
                                              w.Integer(kFormatVersion);
                                            },
                                            [&](At<kDictionaryLevels>) {
                                              WriteList(w, Name(kDictionaryMembers, kDictionaryLevels),
                                                        dict.levels, WriteLevel);
                                            }});
}

}  // namespace

void AppendValueSet(std::string& out, int depth, const CDictVSet& vset) {
  Writer w(out, depth);
  WriteValueSet(w, vset);
}

void AppendValue(std::string& out, int depth, const CDictValue& value) {
  Writer w(out, depth);
  WriteValue(w, value);
}

void AppendItem(std::string& out, int depth, const CDictItem& item) {
  Writer w(out, depth);
  WriteItem(w, item);
}

bool WriteDictionary(const CDataDict& dict, const TextSink& sink) {
  Writer w(sink);
  WriteDictionary(w, dict);
  return w.Finish();
}

std::string SerializeDictionary(const CDataDict& dict) {
  std::string text;
  WriteDictionary(dict, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

}  // namespace korva
