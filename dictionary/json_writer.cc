#include "dictionary/json_writer.h"

#include <charconv>

#include "dictionary/json_text.h"

namespace korva {
namespace {

// Hands the sink pieces of about this size.
constexpr size_t kChunkSize = 1 << 20;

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
    out_.append("\": ");
  }
  // Starts a member whose key is kept as written, quotes included.
  void RawKey(std::string_view quoted) {
    NextEntry();
    out_.append(quoted);
    out_.append(": ");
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
    if (!first_) out_.push_back(',');
    Newline();
    first_ = false;
  }

  void Newline() {
    out_.push_back('\n');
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

void WriteNameAndLabel(Writer& w, const std::string& name, const std::string& label) {
  w.Key("name");
  w.String(name);
  w.Key("label");
  w.String(label);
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

void WritePair(Writer& w, const CDictVPair& pair) {
  w.BeginObject();
  w.Key("from");
  w.String(pair.from);
  if (!pair.to.empty()) {
    w.Key("to");
    w.String(pair.to);
  }
  WriteUnknown(w, pair.unknown);
  w.EndObject();
}

void WriteSpecial(Writer& w, int32_t code) {
  const std::string_view name = SpecialName(code);
  if (name.empty()) {
    w.Integer(code);
  } else {
    w.String(name);
  }
}

void WriteValue(Writer& w, const CDictValue& value) {
  w.BeginObject();
  w.Key("label");
  w.String(value.label);
  if (!value.keyword.empty()) {
    w.Key("keyword");
    w.String(value.keyword);
  }
  if (value.isSpecial) {
    w.Key("special");
    WriteSpecial(w, value.specialCode);
  }
  WriteList(w, "pairs", value.pairs, WritePair);
  WriteUnknown(w, value.unknown);
  w.EndObject();
}

void WriteValueSet(Writer& w, const CDictVSet& vset) {
  w.BeginObject();
  WriteNameAndLabel(w, vset.name, vset.label);
  WriteList(w, "values", vset.values, WriteValue);
  WriteUnknown(w, vset.unknown);
  w.EndObject();
}

void WriteItem(Writer& w, const CDictItem& item) {
  w.BeginObject();
  WriteNameAndLabel(w, item.name, item.label);
  w.Key("length");
  w.Integer(item.length);
  w.Key("contentType");
  w.String(item.contentType == 0 ? "numeric" : "alpha");
  WriteList(w, "valueSets", item.valueSets, WriteValueSet);
  WriteUnknown(w, item.unknown);
  w.EndObject();
}

void WriteRecord(Writer& w, const CDictRecord& record) {
  w.BeginObject();
  WriteNameAndLabel(w, record.name, record.label);
  WriteList(w, "items", record.items, WriteItem);
  WriteUnknown(w, record.unknown);
  w.EndObject();
}

void WriteLevel(Writer& w, const CDictLevel& level) {
  w.BeginObject();
  WriteNameAndLabel(w, level.name, level.label);
  w.Key("head");
  WriteRecord(w, level.head);
  WriteList(w, "records", level.records, WriteRecord);
  WriteUnknown(w, level.unknown);
  w.EndObject();
}

}  // namespace

void AppendValueSet(std::string& out, int depth, const CDictVSet& vset) {
  Writer w(out, depth);
  WriteValueSet(w, vset);
}

void AppendItem(std::string& out, int depth, const CDictItem& item) {
  Writer w(out, depth);
  WriteItem(w, item);
}

bool WriteDictionary(const CDataDict& dict, const TextSink& sink) {
  Writer w(sink);
  w.BeginObject();
  w.Key("version");
  w.Integer(kFormatVersion);
  WriteNameAndLabel(w, dict.name, dict.label);
  WriteList(w, "levels", dict.levels, WriteLevel);
  WriteUnknown(w, dict.unknown);
  w.EndObject();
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
