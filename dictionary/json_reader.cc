#include "dictionary/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include "dictionary/json_text.h"

namespace korva {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Offset of the first byte that does not belong to well-formed UTF-8.
size_t FirstInvalidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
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

  // A fault that simdjson found while walking the document.
  bool FailJson(error_code e, const char* fallback) {
    const char* at = fallback;
    const char* here;
    if (parsed_ && doc_.current_location().get(here) == simdjson::SUCCESS) at = here;
    if (at == nullptr) at = file_.data() + file_.size();
    return Fail(std::string("not valid JSON: ") + simdjson::error_message(e), at);
  }

  // A fault of the first pass over the whole text, before any walking.
  bool FailBeforeParse(error_code e, std::string_view json) {
    switch (e) {
      case simdjson::UTF8_ERROR: return Fail("not valid UTF-8", file_.data() + FirstInvalidUtf8(file_));
      case simdjson::EMPTY: return Fail("the file holds no JSON value", json.data() + json.size());
      case simdjson::UNCLOSED_STRING:
        return Fail("not valid JSON: a string is never closed", json.data() + json.size());
      default:
        return Fail(std::string("not valid JSON: ") + simdjson::error_message(e), json.data() + json.size());
    }
  }

  static const char* At(od::value& v) { return v.raw_json_token().data(); }

  // The text ended where a value should start.
  bool AtEnd(const char* at) const { return at >= file_.data() + file_.size(); }

  bool WrongType(error_code e, std::string_view member, const char* type, const char* at) {
    if (e != simdjson::INCORRECT_TYPE || AtEnd(at)) return FailJson(e, at);
    return Fail("'" + std::string(member) + "' must be " + type, at);
  }

  bool ReadString(od::value& v, std::string_view member, std::string& out) {
    const char* at = At(v);
    // Most texts hold no escape: take them straight from the file. The first
    // pass over the file has checked that every string is closed and holds
    // no raw control character.
    const std::string_view token = v.raw_json_token();
    if (!token.empty() && token[0] == '"') {
      const size_t close = token.rfind('"');
      const std::string_view body = token.substr(1, close - 1);
      if (close > 0 && body.find('\\') == std::string_view::npos) {
        out.assign(body);
        return true;
      }
    }
    std::string_view s;
    if (auto e = v.get_string().get(s)) return WrongType(e, member, "a string", at);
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
      if (e != simdjson::INCORRECT_TYPE || AtEnd(at)) return FailJson(e, at);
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

  // Walks the members of `v`, which must be an object. Members named in
  // `names` go to `known(index, value)`, each at most once; the others are
  // kept in `unknown`. `seen` gets bit i for each names[i] met.
  template <size_t N, class Known>
  bool ReadMembers(od::value& v, std::string_view what, const std::array<std::string_view, N>& names,
                   UnknownMembers& unknown, uint32_t& seen, Known known) {
    static_assert(N < 32);
    od::object obj;
    if (!OpenObject(v, what, obj)) return false;
    seen = 0;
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
      if (escaped) {
        if (auto e = field.unescaped_key().get(key)) return FailJson(e, raw);
      }
      size_t index = 0;
      while (index < N && names[index] != key) ++index;
      od::value value = field.value();
      if (index == N) {
        // simdjson steps over a value it is not asked for without checking
        // it, so check it here, and keep its text as written.
        const char* start = At(value);
        const char* p = start;
        std::string why;
        if (!SkipJsonValue(p, file_.data() + file_.size(), why)) return Fail("not valid JSON: " + why, p);
        unknown.push_back({std::string(raw - 1, close + 1), std::string(start, p)});
        continue;
      }
      if (seen & (1u << index)) {
        return Fail("member '" + std::string(names[index]) + "' appears twice in one object", raw - 1);
      }
      seen |= 1u << index;
      if (!known(index, value)) return false;
    }
    return true;
  }

  bool ReadDictionary(od::value& v, CDataDict& dict) {
    static constexpr std::array<std::string_view, 4> kNames = {"version", "name", "label", "levels"};
    const char* at = At(v);
    uint32_t seen;
    const bool ok = ReadMembers(v, "the dictionary", kNames, dict.unknown, seen, [&](size_t i, od::value& m) {
      switch (i) {
        case 0: {
          int64_t version;
          if (!ReadInteger(m, "version", std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), version)) {
            return false;
          }
          if (version != 1) {
            return Fail("unsupported version " + std::to_string(version) + "; only version 1 is read", At(m));
          }
          return true;
        }
        case 1: return ReadString(m, "name", dict.name);
        case 2: return ReadString(m, "label", dict.label);
        default:
          return ReadList(m, "levels", dict.levels,
                          [&](od::value& e, CDictLevel& out) { return ReadLevel(e, out); });
      }
    });
    if (!ok) return false;
    if (!(seen & 8u)) return Fail("the dictionary has no 'levels'", at);
    return true;
  }

  bool ReadLevel(od::value& v, CDictLevel& level) {
    static constexpr std::array<std::string_view, 4> kNames = {"name", "label", "head", "records"};
    uint32_t seen;
    return ReadMembers(v, "a level", kNames, level.unknown, seen, [&](size_t i, od::value& m) {
      switch (i) {
        case 0: return ReadString(m, "name", level.name);
        case 1: return ReadString(m, "label", level.label);
        case 2: return ReadRecord(m, "'head'", level.head);
        default:
          return ReadList(m, "records", level.records,
                          [&](od::value& e, CDictRecord& out) { return ReadRecord(e, "a record", out); });
      }
    });
  }

  bool ReadRecord(od::value& v, std::string_view what, CDictRecord& record) {
    static constexpr std::array<std::string_view, 3> kNames = {"name", "label", "items"};
    uint32_t seen;
    return ReadMembers(v, what, kNames, record.unknown, seen, [&](size_t i, od::value& m) {
      switch (i) {
        case 0: return ReadString(m, "name", record.name);
        case 1: return ReadString(m, "label", record.label);
        default:
          return ReadList(m, "items", record.items,
                          [&](od::value& e, CDictItem& out) { return ReadItem(e, out); });
      }
    });
  }

  bool ReadItem(od::value& v, CDictItem& item) {
    static constexpr std::array<std::string_view, 5> kNames = {"name", "label", "length", "contentType",
                                                               "valueSets"};
    const char* at = At(v);
    uint32_t seen;
    const bool ok = ReadMembers(v, "an item", kNames, item.unknown, seen, [&](size_t i, od::value& m) {
      switch (i) {
        case 0: return ReadString(m, "name", item.name);
        case 1: return ReadString(m, "label", item.label);
        case 2: {
          int64_t length;
          if (!ReadInteger(m, "length", 0, kMaxItemLength, length)) return false;
          item.length = static_cast<int32_t>(length);
          return true;
        }
        case 3: {
          const char* type_at = At(m);
          std::string type;
          if (!ReadString(m, "contentType", type)) return false;
          if (type == "numeric") {
            item.contentType = 0;
          } else if (type == "alpha") {
            item.contentType = 1;
          } else {
            return Fail("'contentType' must be \"numeric\" or \"alpha\"", type_at);
          }
          return true;
        }
        default:
          return ReadList(m, "valueSets", item.valueSets,
                          [&](od::value& e, CDictVSet& out) { return ReadValueSet(e, out); });
      }
    });
    if (!ok) return false;
    if (!(seen & 1u)) return Fail("an item has no 'name'", at);
    if (!(seen & 4u)) return Fail("item '" + item.name + "' has no 'length'", at);
    return true;
  }

  bool ReadValueSet(od::value& v, CDictVSet& vset) {
    static constexpr std::array<std::string_view, 3> kNames = {"name", "label", "values"};
    uint32_t seen;
    return ReadMembers(v, "a value set", kNames, vset.unknown, seen, [&](size_t i, od::value& m) {
      switch (i) {
        case 0: return ReadString(m, "name", vset.name);
        case 1: return ReadString(m, "label", vset.label);
        default:
          return ReadList(m, "values", vset.values,
                          [&](od::value& e, CDictValue& out) { return ReadValue(e, out); });
      }
    });
  }

  bool ReadSpecial(od::value& m, CDictValue& value) {
    const char* at = At(m);
    od::json_type type;
    if (auto e = m.type().get(type)) return FailJson(e, at);
    value.isSpecial = true;
    if (type == od::json_type::string) {
      std::string name;
      if (!ReadString(m, "special", name)) return false;
      if (name == "MISSING") {
        value.specialCode = MISSING;
      } else if (name == "NOTAPPL") {
        value.specialCode = NOTAPPL;
      } else if (name == "DEFAULT") {
        value.specialCode = DEFAULT;
      } else {
        return Fail("'special' must be \"MISSING\", \"NOTAPPL\", \"DEFAULT\" or an integer code", at);
      }
      return true;
    }
    if (type != od::json_type::number) {
      return Fail("'special' must be \"MISSING\", \"NOTAPPL\", \"DEFAULT\" or an integer code", at);
    }
    int64_t code;
    if (!ReadInteger(m, "special", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                     code)) {
      return false;
    }
    value.specialCode = static_cast<int32_t>(code);
    return true;
  }

  bool ReadValue(od::value& v, CDictValue& value) {
    static constexpr std::array<std::string_view, 4> kNames = {"label", "keyword", "special", "pairs"};
    uint32_t seen;
    return ReadMembers(v, "a value", kNames, value.unknown, seen, [&](size_t i, od::value& m) {
      switch (i) {
        case 0: return ReadString(m, "label", value.label);
        case 1: return ReadString(m, "keyword", value.keyword);
        case 2: return ReadSpecial(m, value);
        default:
          return ReadList(m, "pairs", value.pairs,
                          [&](od::value& e, CDictVPair& out) { return ReadPair(e, out); });
      }
    });
  }

  bool ReadPair(od::value& v, CDictVPair& pair) {
    static constexpr std::array<std::string_view, 2> kNames = {"from", "to"};
    uint32_t seen;
    return ReadMembers(v, "a pair", kNames, pair.unknown, seen, [&](size_t i, od::value& m) {
      return ReadString(m, i == 0 ? "from" : "to", i == 0 ? pair.from : pair.to);
    });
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

Error ParseDictionary(std::string_view text, size_t capacity, CDataDict& dict) {
  dict = CDataDict();
  std::string_view json = text;
  if (json.substr(0, kBom.size()) == kBom) {
    json.remove_prefix(kBom.size());
    capacity -= kBom.size();
  }
  Error error;
  Reader reader(text, error);
  if (!reader.Run(json, capacity, dict)) dict = CDataDict();
  return error;
}

Error ParseDictionary(std::string_view text, CDataDict& dict) {
  const simdjson::padded_string padded(text);
  return ParseDictionary(std::string_view(padded.data(), padded.size()),
                         padded.size() + simdjson::SIMDJSON_PADDING, dict);
}

}  // namespace korva
