#include "dictionary/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dictionary/json_text.h"

namespace korva {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr char kNotJson[] = "not valid JSON: ";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Why the file is refused when its first significant byte is `c`, not `{`.
std::string BadStart(char c) {
  if (std::strchr("[\"-0123456789tfn", c) != nullptr && c != '\0') {
    return "the dictionary must be a JSON object";
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7F) return std::string(kNotJson) + "a JSON value cannot start with '" + c + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string(kNotJson) + "a JSON value cannot start with the byte 0x" + kHex[byte >> 4] +
         kHex[byte & 15];
}

// Our words for a fault the parser found in the JSON grammar.
const char* JsonFault(error_code e) {
  switch (e) {
    case simdjson::TAPE_ERROR: return "a comma, colon, bracket or brace is missing or out of place";
    case simdjson::DEPTH_ERROR: return "arrays and objects are nested too deeply";
    case simdjson::STRING_ERROR: return "bad escape in a string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "a word other than true, false or null";
    case simdjson::NUMBER_ERROR: return "bad number";
    case simdjson::NUMBER_OUT_OF_RANGE: return "a number out of range";
    case simdjson::UNESCAPED_CHARS: return "control character inside a string";
    case simdjson::UNCLOSED_STRING: return "a string is never closed";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "an array or object is never closed";
    case simdjson::TRAILING_CONTENT: return "more than one JSON value in the file";
    case simdjson::INCORRECT_TYPE: return "a value of another type was expected here";
    case simdjson::CAPACITY: return "the text is larger than the parser can take";
    default: return "the text cannot be read as JSON from here on";
  }
}

Error OutOfMemory() { return {ErrorKind::kUnreadable, "not enough memory to load the dictionary"}; }

class Reader;

// One known member of an object: its name, whether the object must have it,
// and what reads it into the object.
template <class T>
struct Member {
  std::string_view name;
  bool required;
  bool (Reader::*read)(od::value& v, std::string_view name, T& out);
};

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// How one kind of object is read: its known members, and how a refusal
// names it. Any other member is kept as written.
template <class T>
struct ObjectFormat {
  std::span<const Member<T>> members;
  // "item": once the object's name is read, a refusal for a missing member
  // names the object by it ("item 'AGE' has no 'length'"); empty: never.
  std::string_view noun;
};

// Offset of the first byte that does not belong to well-formed UTF-8.
size_t FirstInvalidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t length = Utf8CharLength(s + i, n - i);
    if (length == 0) return i;
    i += length;
  }
  return n;
}

// One parse of one file. Every Read* returns false after recording the first
// fault in `error_`; the callers only pass the false on.
class Reader {
 public:
  Reader(std::string_view file, Error& error) : file_(file), error_(error) {}

  bool Run(std::string_view json, size_t capacity, CDataDict& dict) {
    od::parser parser;
    if (auto e = parser.iterate(json.data(), json.size(), capacity).get(doc_)) {
      return FailBeforeParse(e, json);
    }
    parsed_ = true;
    od::value root;
    if (auto e = doc_.get_value().get(root)) return FailJson(e, json.data());
    if (!ReadDictionary(root, dict)) return false;
    const char* rest;
    if (doc_.current_location().get(rest) == simdjson::SUCCESS) {
      return Fail("more than one JSON value in the file", rest);
    }
    return true;
  }

 private:
  bool Fail(std::string what, const char* at) {
    const TextPosition pos = PositionOf(file_, static_cast<size_t>(at - file_.data()));
    error_ = {ErrorKind::kRefused, std::move(what), pos.line, pos.column};
    return false;
  }

  bool FailNotJson(std::string_view why, const char* at) { return Fail(kNotJson + std::string(why), at); }

  bool FailMemory() {
    error_ = OutOfMemory();
    return false;
  }

  // A fault that simdjson found while walking the document.
  bool FailJson(error_code e, const char* fallback) {
    if (e == simdjson::MEMALLOC) return FailMemory();
    const char* at = fallback;
    const char* here;
    if (parsed_ && doc_.current_location().get(here) == simdjson::SUCCESS) at = here;
    if (at == nullptr) at = file_.data() + file_.size();
    return FailNotJson(JsonFault(e), at);
  }

  // A fault of the first pass over the whole text, before any walking.
  bool FailBeforeParse(error_code e, std::string_view json) {
    const char* end = json.data() + json.size();
    switch (e) {
      case simdjson::UTF8_ERROR: return Fail("not valid UTF-8", file_.data() + FirstInvalidUtf8(file_));
      case simdjson::EMPTY: return Fail("the file holds no JSON value", end);
      case simdjson::MEMALLOC: return FailMemory();
      default: return FailNotJson(JsonFault(e), end);
    }
  }

  // simdjson could not decode the string whose text between the quotes is
  // `body`, in `member`: say which escape, and whether the text is JSON.
  bool FailEscape(std::string_view member, std::string_view body) {
    const EscapeFault fault = FindEscapeFault(body);
    const char* at = body.data() + fault.offset;
    if (fault.kind == EscapeFault::kLoneSurrogate) {
      return Fail("'" + std::string(member) + "' holds a lone surrogate escape (" +
                      std::string(body.substr(fault.offset, 6)) + ")",
                  at);
    }
    return FailNotJson(JsonFault(simdjson::STRING_ERROR),
                       fault.kind == EscapeFault::kNone ? body.data() - 1 : at);
  }

  // On the path of every text and object: inlined by force, since the
  // compiler's own choice flips with unrelated edits and costs 1% of a load.
  [[gnu::always_inline]] static const char* At(od::value& v) { return v.raw_json_token().data(); }

  // The text ended where a value should start.
  bool AtEnd(const char* at) const { return at >= file_.data() + file_.size(); }

  bool WrongType(error_code e, std::string_view member, const char* type, const char* at) {
    if (e != simdjson::INCORRECT_TYPE) return FailJson(e, at);
    if (AtEnd(at)) return FailNotJson("the text ends where a value should start", at);
    return Fail("'" + std::string(member) + "' must be " + type, at);
  }

  bool ReadString(od::value& v, std::string_view member, std::string& out) {
    // Most texts hold no escape: take them straight from the file. The first
    // pass over the file has checked that every string is closed and holds
    // no raw control character.
    const std::string_view token = v.raw_json_token();
    const char* at = token.data();
    std::string_view body;
    if (!token.empty() && token[0] == '"') {
      const size_t close = token.rfind('"');
      if (close > 0) {
        body = std::string_view(token.data() + 1, close - 1);
        // The value must still be consumed: the parser checks what follows a
        // value only when it moves past it, and steps over a value nobody
        // took without looking.
        od::raw_json_string raw;
        if (std::memchr(body.data(), '\\', body.size()) == nullptr &&
            v.get_raw_json_string().get(raw) == simdjson::SUCCESS) {
          out.assign(body);
          return true;
        }
      }
    }
    std::string_view s;
    if (auto e = v.get_string().get(s)) {
      if (e == simdjson::STRING_ERROR && !body.empty()) return FailEscape(member, body);
      return WrongType(e, member, "a string", at);
    }
    if (std::memchr(s.data(), '\0', s.size()) != nullptr) {
      return Fail("'" + std::string(member) + "' holds the character U+0000", at);
    }
    out.assign(s);
    return true;
  }

  bool ReadInteger(od::value& v, std::string_view member, int64_t lo, int64_t hi, int64_t& out) {
    const char* at = At(v);
    const std::string range = "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    od::json_type type;
    if (auto e = v.type().get(type)) return FailJson(e, at);
    if (type != od::json_type::number) return Fail("'" + std::string(member) + "' must be " + range, at);
    int64_t n;
    if (auto e = v.get_int64().get(n)) {
      if (e == simdjson::NUMBER_ERROR) return FailJson(e, at);
      return Fail("'" + std::string(member) + "' must be " + range, at);
    }
    if (n < lo || n > hi) return Fail("'" + std::string(member) + "' must be " + range, at);
    out = n;
    return true;
  }

  bool OpenObject(od::value& v, std::string_view what, od::object& obj) {
    const char* at = At(v);
    if (auto e = v.get_object().get(obj)) {
      if (e != simdjson::INCORRECT_TYPE) return FailJson(e, at);
      if (AtEnd(at)) return FailNotJson("the text ends where a value should start", at);
      return Fail(std::string(what) + " must be a JSON object", at);
    }
    return true;
  }

  template <class Each>
  bool ReadArray(od::value& v, std::string_view member, Each each) {
    const char* at = At(v);
    od::array array;
    if (auto e = v.get_array().get(array)) return WrongType(e, member, "an array", at);
    for (auto element_result : array) {
      od::value element;
      if (auto e = std::move(element_result).get(element)) return FailJson(e, at);
      if (!each(element)) return false;
    }
    return true;
  }

  static constexpr size_t kLongList = 4096;

  // Reads the array `v` into `out`, one element at a time with read(e, element).
  // The elements are gathered in a scratch list kept for the whole parse and
  // then moved into `out`, so that `out` takes exactly the room it needs:
  // growing it in place would leave it up to half empty.
  template <class T, class Read>
  bool ReadList(od::value& v, std::string_view member, std::vector<T>& out, Read read) {
    std::vector<T>& scratch = std::get<std::vector<T>>(scratch_);
    const size_t start = scratch.size();
    const bool ok = ReadArray(v, member, [&](od::value& e) {
      scratch.emplace_back();
      return read(e, scratch.back());
    });
    // `out` is still empty: a member met twice is refused before it is read.
    if (ok && start == 0 && scratch.size() > kLongList) {
      // A long list keeps the scratch list itself: moving it would hold it
      // twice for a moment, and its slack is small beside its size.
      out.swap(scratch);
      return true;
    }
    if (ok) {
      const auto first = scratch.begin() + static_cast<std::ptrdiff_t>(start);
      out.assign(std::make_move_iterator(first), std::make_move_iterator(scratch.end()));
    }
    scratch.resize(start);
    return ok;
  }

  // The handlers that the member tables name.

  template <class T, std::string T::*kText>
  bool Text(od::value& v, std::string_view name, T& out) {
    return ReadString(v, name, out.*kText);
  }

  template <class T, class E, std::vector<E> T::*kList, bool (Reader::*kElement)(od::value&, E&)>
  bool List(od::value& v, std::string_view name, T& out) {
    return ReadList(v, name, out.*kList,
                    [this](od::value& e, E& element) { return (this->*kElement)(e, element); });
  }

  bool Version(od::value& v, std::string_view name, CDataDict&) {
    const char* at = At(v);
    int64_t version;
    if (!ReadInteger(v, name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     version)) {
      return false;
    }
    if (version != kFormatVersion) {
      return Fail("unsupported version " + std::to_string(version) + "; only version " +
                      std::to_string(kFormatVersion) + " is read",
                  at);
    }
    return true;
  }

  bool Head(od::value& v, std::string_view, CDictLevel& level) { return ReadRecord(v, "'head'", level.head); }

  bool Length(od::value& v, std::string_view name, CDictItem& item) {
    int64_t length;
    if (!ReadInteger(v, name, 0, kMaxItemLength, length)) return false;
    item.length = static_cast<int32_t>(length);
    return true;
  }

  bool ContentType(od::value& v, std::string_view name, CDictItem& item) {
    const char* at = At(v);
    std::string type;
    if (!ReadString(v, name, type)) return false;
    if (type == "numeric") {
      item.contentType = 0;
    } else if (type == "alpha") {
      item.contentType = 1;
    } else {
      return Fail("'contentType' must be \"numeric\" or \"alpha\"", at);
    }
    return true;
  }

  bool Special(od::value& v, std::string_view name, CDictValue& value) {
    const char* at = At(v);
    od::json_type type;
    if (auto e = v.type().get(type)) return FailJson(e, at);
    value.isSpecial = true;
    if (type == od::json_type::string) {
      std::string code_name;
      if (!ReadString(v, name, code_name)) return false;
      value.specialCode = SpecialCodeOf(code_name);
      return value.specialCode != 0 || Fail(std::string(kSpecialRefusal), at);
    }
    if (type != od::json_type::number) return Fail(std::string(kSpecialRefusal), at);
    int64_t code;
    if (!ReadInteger(v, name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                     code)) {
      return false;
    }
    value.specialCode = static_cast<int32_t>(code);
    return true;
  }

  // Reads the object `v` by kFormat: each known member at most once, through
  // its handler; every other member kept in out.unknown as written; then
  // refuses the object if a required member is missing. `what` names the
  // object in a refusal ("an item"). The format is a template argument so
  // that each handler is called directly, as a switch would.
  template <const auto& kFormat, class T>
  bool ReadObject(od::value& v, std::string_view what, T& out) {
    constexpr std::span<const Member<T>> kMembers = kFormat.members;
    static_assert(kMembers.size() < 32, "`seen` has a bit per member");
    // Where a refusal for a missing member points: the object's start.
    const char* at = kHasRequired<kFormat> ? At(v) : nullptr;
    od::object obj;
    if (!OpenObject(v, what, obj)) return false;
    uint32_t seen = 0;  // bit i: kMembers[i] was met
    for (auto field_result : obj) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return FailJson(e, nullptr);
      const char* raw = field.key().raw();
      const char* close = raw;
      bool escaped = false;
      while (*close != '"') {
        if (*close == '\\') {
          escaped = true;
          ++close;
        }
        ++close;
      }
      std::string_view key(raw, static_cast<size_t>(close - raw));
      if (escaped && field.unescaped_key().get(key) != simdjson::SUCCESS) {
        const EscapeFault fault = FindEscapeFault(key);
        // A name with a lone surrogate is no known name: it is kept as
        // written, like any unknown member.
        if (fault.kind != EscapeFault::kLoneSurrogate) {
          return FailNotJson(JsonFault(simdjson::STRING_ERROR), raw + fault.offset);
        }
        key = {};
      }
      size_t index = 0;
      while (index < kMembers.size() && kMembers[index].name != key) ++index;
      od::value value = field.value();
      if (index == kMembers.size()) {
        // simdjson steps over a value it is not asked for without checking
        // it, so check it here, and keep its text as written.
        const char* start = At(value);
        const char* p = start;
        std::string why;
        if (!SkipJsonValue(p, file_.data() + file_.size(), why)) return FailNotJson(why, p);
        out.unknown.push_back({std::string(raw - 1, close + 1), std::string(start, p)});
        continue;
      }
      if (seen & (1u << index)) {
        return Fail("member '" + std::string(kMembers[index].name) + "' appears twice in one object",
                    raw - 1);
      }
      seen |= 1u << index;
      if (!ReadKnown<kFormat>(index, value, out, std::make_index_sequence<kMembers.size()>())) return false;
    }
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i].required && !(seen & (1u << i))) {
        return Fail(Subject(kFormat, what, out, seen) + " has no '" + std::string(kMembers[i].name) + "'",
                    at);
      }
    }
    return true;
  }

  template <const auto& kFormat>
  static constexpr bool kHasRequired = std::any_of(kFormat.members.begin(), kFormat.members.end(),
                                                   [](const auto& m) { return m.required; });

  // Calls the handler of kFormat.members[index].
  template <const auto& kFormat, class T, size_t... kIndex>
  bool ReadKnown(size_t index, od::value& v, T& out, std::index_sequence<kIndex...>) {
    bool ok = false;
    // Stops at the one index that matches: a switch over the table.
    (void)((index == kIndex &&
            ((ok = (this->*kFormat.members[kIndex].read)(v, kFormat.members[kIndex].name, out)), true)) ||
           ...);
    return ok;
  }

  template <class T>
  static std::string Subject(const ObjectFormat<T>& format, std::string_view what, const T& out,
                             uint32_t seen) {
    if constexpr (requires { out.name; }) {
      for (size_t i = 0; i < format.members.size(); ++i) {
        if (!format.noun.empty() && format.members[i].name == "name" && (seen & (1u << i))) {
          return std::string(format.noun) + " '" + out.name + "'";
        }
      }
    }
    return std::string(what);
  }

  // The member tables, one per kind of object, in the order the writer
  // writes the members.

  bool ReadDictionary(od::value& v, CDataDict& dict) {
    using T = CDataDict;
    static constexpr Member<T> kMembers[] = {
        {"version", kOptional, &Reader::Version},
        {"name", kOptional, &Reader::Text<T, &T::name>},
        {"label", kOptional, &Reader::Text<T, &T::label>},
        {"levels", kRequired, &Reader::List<T, CDictLevel, &T::levels, &Reader::ReadLevel>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, ""};
    return ReadObject<kFormat>(v, "the dictionary", dict);
  }

  bool ReadLevel(od::value& v, CDictLevel& level) {
    using T = CDictLevel;
    static constexpr Member<T> kMembers[] = {
        {"name", kOptional, &Reader::Text<T, &T::name>},
        {"label", kOptional, &Reader::Text<T, &T::label>},
        {"head", kOptional, &Reader::Head},
        {"records", kOptional, &Reader::List<T, CDictRecord, &T::records, &Reader::ReadListedRecord>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, ""};
    return ReadObject<kFormat>(v, "a level", level);
  }

  bool ReadListedRecord(od::value& v, CDictRecord& record) { return ReadRecord(v, "a record", record); }

  bool ReadRecord(od::value& v, std::string_view what, CDictRecord& record) {
    using T = CDictRecord;
    static constexpr Member<T> kMembers[] = {
        {"name", kOptional, &Reader::Text<T, &T::name>},
        {"label", kOptional, &Reader::Text<T, &T::label>},
        {"items", kOptional, &Reader::List<T, CDictItem, &T::items, &Reader::ReadItem>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, ""};
    return ReadObject<kFormat>(v, what, record);
  }

  bool ReadItem(od::value& v, CDictItem& item) {
    using T = CDictItem;
    static constexpr Member<T> kMembers[] = {
        {"name", kRequired, &Reader::Text<T, &T::name>},
        {"label", kOptional, &Reader::Text<T, &T::label>},
        {"length", kRequired, &Reader::Length},
        {"contentType", kOptional, &Reader::ContentType},
        {"valueSets", kOptional, &Reader::List<T, CDictVSet, &T::valueSets, &Reader::ReadValueSet>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, "item"};
    return ReadObject<kFormat>(v, "an item", item);
  }

  bool ReadValueSet(od::value& v, CDictVSet& vset) {
    using T = CDictVSet;
    static constexpr Member<T> kMembers[] = {
        {"name", kOptional, &Reader::Text<T, &T::name>},
        {"label", kOptional, &Reader::Text<T, &T::label>},
        {"values", kOptional, &Reader::List<T, CDictValue, &T::values, &Reader::ReadValue>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, ""};
    return ReadObject<kFormat>(v, "a value set", vset);
  }

  bool ReadValue(od::value& v, CDictValue& value) {
    using T = CDictValue;
    static constexpr Member<T> kMembers[] = {
        {"label", kOptional, &Reader::Text<T, &T::label>},
        {"keyword", kOptional, &Reader::Text<T, &T::keyword>},
        {"special", kOptional, &Reader::Special},
        {"pairs", kOptional, &Reader::List<T, CDictVPair, &T::pairs, &Reader::ReadPair>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, ""};
    return ReadObject<kFormat>(v, "a value", value);
  }

  bool ReadPair(od::value& v, CDictVPair& pair) {
    using T = CDictVPair;
    static constexpr Member<T> kMembers[] = {
        {"from", kOptional, &Reader::Text<T, &T::from>},
        {"to", kOptional, &Reader::Text<T, &T::to>},
    };
    static constexpr ObjectFormat<T> kFormat = {kMembers, ""};
    return ReadObject<kFormat>(v, "a pair", pair);
  }

  std::string_view file_;
  Error& error_;
  std::tuple<std::vector<CDictLevel>, std::vector<CDictRecord>, std::vector<CDictItem>,
             std::vector<CDictVSet>, std::vector<CDictValue>, std::vector<CDictVPair>>
      scratch_;
  od::document doc_;
  bool parsed_ = false;
};

}  // namespace

const size_t kParsePadding = simdjson::SIMDJSON_PADDING;
const size_t kMaxDictionarySize = simdjson::SIMDJSON_MAXSIZE_BYTES;

Error TooLargeDictionary() {
  return {ErrorKind::kUnreadable,
          "the file is too large: this version loads dictionaries of less than 4 GiB"};
}

Error CheckDictionaryStart(std::string_view head) {
  // Cut inside the byte-order mark: nothing significant yet.
  if (head.size() < kBom.size() && kBom.substr(0, head.size()) == head) return {};
  size_t i = head.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
  while (i < head.size() && IsJsonSpace(head[i])) ++i;
  if (i == head.size() || head[i] == '{') return {};
  const TextPosition pos = PositionOf(head, i);
  return {ErrorKind::kRefused, BadStart(head[i]), pos.line, pos.column};
}

Error ParseDictionary(std::string_view text, size_t capacity, CDataDict& dict) {
  dict = CDataDict();
  if (text.size() > kMaxDictionarySize) return TooLargeDictionary();
  if (Error error = CheckDictionaryStart(text); !error.ok()) return error;
  std::string_view json = text;
  if (json.substr(0, kBom.size()) == kBom) {
    json.remove_prefix(kBom.size());
    capacity -= kBom.size();
  }
  Error error;
  try {
    Reader reader(text, error);
    if (!reader.Run(json, capacity, dict)) dict = CDataDict();
  } catch (const std::bad_alloc&) {
    // The reader and what it had read are gone by now, so there is room
    // again for the reason.
    dict = CDataDict();
    error = OutOfMemory();
  }
  return error;
}

Error ParseDictionary(std::string_view text, CDataDict& dict) {
  dict = CDataDict();
  if (text.size() > kMaxDictionarySize) return TooLargeDictionary();
  std::string padded;
  try {
    padded.reserve(text.size() + kParsePadding);
    padded.assign(text);
    padded.resize(text.size() + kParsePadding);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  return ParseDictionary(std::string_view(padded.data(), text.size()), padded.size(), dict);
}

}  // namespace korva
