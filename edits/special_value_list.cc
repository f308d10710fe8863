#include "edits/special_value_list.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>

#include "edits/diff.h"

namespace korva {
namespace {

// The notes of the stream carry entries, each a tag and its fields; a field
// is its length in decimal, a colon and its bytes.
constexpr char kLevelTag = 'L';
constexpr char kRecordTag = 'R';
constexpr char kValueTag = 'V';

void PutField(std::string& notes, std::string_view field) {
  notes += std::to_string(field.size());
  notes += ':';
  notes += field;
}

bool GetField(std::string_view& notes, std::string& field) {
  const size_t colon = notes.find(':');
  if (colon == std::string_view::npos) return false;
  size_t size = 0;
  for (size_t k = 0; k < colon; ++k) size = size * 10 + static_cast<size_t>(notes[k] - '0');
  if (notes.size() - colon - 1 < size) return false;
  field.assign(notes.substr(colon + 1, size));
  notes.remove_prefix(colon + 1 + size);
  return true;
}

void PutValue(std::string& notes, const CDictItem& item, const CDictVSet& vset, const CDictValue& value) {
  notes += kValueTag;
  PutField(notes, item.name);
  PutField(notes, vset.name);
  PutField(notes, value.label);
  PutField(notes, value.keyword);
  PutField(notes, std::to_string(value.specialCode));
  PutField(notes, std::to_string(value.pairs.size()));
  for (const CDictVPair& pair : value.pairs) {
    PutField(notes, pair.from);
    PutField(notes, pair.to);
  }
}

// Reads the entries of the notes in order, keeping where the walk stands.
class NoteReader {
 public:
  NoteReader(const std::string& file, const std::function<void(const SpecialValueRow&)>& row) : row_(row) {
    current_.file = file;
  }

  void Read(std::string_view notes) {
    std::string field;
    while (!notes.empty()) {
      const char tag = notes[0];
      notes.remove_prefix(1);
      if (tag == kLevelTag) {
        GetField(notes, current_.level);
        current_.record.clear();
      } else if (tag == kRecordTag) {
        GetField(notes, current_.record);
      } else {
        CDictValue& value = current_.value;
        GetField(notes, current_.item);
        GetField(notes, current_.valueSet);
        GetField(notes, value.label);
        GetField(notes, value.keyword);
        GetField(notes, field);
        value.isSpecial = true;
        value.specialCode = static_cast<int32_t>(std::stol(field));
        GetField(notes, field);
        value.pairs.resize(std::stoul(field));
        for (CDictVPair& pair : value.pairs) {
          GetField(notes, pair.from);
          GetField(notes, pair.to);
        }
        row_(current_);
      }
    }
  }

 private:
  const std::function<void(const SpecialValueRow&)>& row_;
  SpecialValueRow current_;
};

// A CSV field, quoted when it holds a comma, a quote, a line end, or blanks
// at either end (which a spreadsheet's import might drop).
std::string CsvField(std::string_view field) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quote) return std::string(field);
  std::string quoted = "\"";
  for (const char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A text for the text form: as it is, or in quotes with escapes when it
// holds a control character or nothing.
std::string Readable(const std::string& text) {
  const bool plain = !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return plain ? text : QuoteText(text);
}

void Column(std::string& line, const std::string& text, size_t width) {
  line += text;
  line.append(text.size() < width ? width - text.size() : 0, ' ');
  line += "  ";
}

constexpr size_t kNameWidth = 16;
constexpr size_t kKindWidth = 7;
constexpr size_t kPairsWidth = 12;

}  // namespace

Error ListSpecialValues(const std::string& path, const std::function<void(const SpecialValueRow&)>& row,
                        FileSystem& fs) {
  NoteReader reader(path, row);
  StreamTarget target;
  target.noteSink = [&reader](std::string_view notes) { reader.Read(notes); };
  target.place = [](Place place, const std::string* name, std::string& notes) {
    notes += place == Place::kLevel ? kLevelTag : kRecordTag;
    PutField(notes, name ? *name : std::string());
  };
  ValueEdit list;
  list.value = [](const CDictItem& item, const CDictVSet& vset, CDictValue& value, uint32_t&,
                  std::string& notes) {
    if (value.isSpecial) PutValue(notes, item, vset, value);
    return ValueFate::kKeep;
  };
  return StreamDictionaryFile(fs, path, list, target);
}

std::string SpecialKindName(int32_t code) {
  switch (code) {
    case MISSING: return "MISSING";
    case NOTAPPL: return "NOTAPPL";
    case DEFAULT: return "DEFAULT";
    default: return std::to_string(code);
  }
}

std::string PairsText(const CDictValue& value, bool quoted) {
  const auto shown = [quoted](const std::string& text) { return quoted ? QuoteText(text) : text; };
  std::string text;
  for (size_t k = 0; k < value.pairs.size(); ++k) {
    if (k > 0) text += ", ";
    text += shown(value.pairs[k].from);
    if (!value.pairs[k].to.empty()) text += ".." + shown(value.pairs[k].to);
  }
  return text;
}

std::string ListHeader(ListFormat format, size_t fileWidth) {
  switch (format) {
    case ListFormat::kText: {
      std::string line;
      Column(line, "FILE", fileWidth);
      for (const char* head : {"LEVEL", "RECORD", "ITEM", "VALUE SET"}) Column(line, head, kNameWidth);
      Column(line, "KIND", kKindWidth);
      Column(line, "KEYWORD", kKindWidth);
      Column(line, "PAIRS", kPairsWidth);
      return line + "LABEL\n";
    }
    case ListFormat::kCsv: return "file,level,record,item,value_set,kind,keyword,pairs,label\r\n";
    case ListFormat::kJson: return "";
  }
  return "";
}

std::string FormatRow(const SpecialValueRow& row, ListFormat format, size_t fileWidth) {
  const CDictValue& value = row.value;
  switch (format) {
    case ListFormat::kText: {
      std::string line;
      Column(line, Readable(row.file), fileWidth);
      for (const std::string* name : {&row.level, &row.record, &row.item, &row.valueSet}) {
        Column(line, Readable(*name), kNameWidth);
      }
      Column(line, SpecialKindName(value.specialCode), kKindWidth);
      Column(line, Readable(value.keyword), kKindWidth);
      Column(line, PairsText(value, true), kPairsWidth);
      return line + Readable(value.label) + "\n";
    }
    case ListFormat::kCsv: {
      std::string line;
      for (const std::string& field :
           {row.file, row.level, row.record, row.item, row.valueSet, SpecialKindName(value.specialCode),
            value.keyword, PairsText(value, false)}) {
        line += CsvField(field);
        line += ',';
      }
      return line + CsvField(value.label) + "\r\n";
    }
    case ListFormat::kJson: {
      const bool named = value.specialCode >= MISSING && value.specialCode <= DEFAULT;
      std::string line =
          "{\"file\":" + QuoteText(row.file) + ",\"level\":" + QuoteText(row.level) +
          ",\"record\":" + QuoteText(row.record) + ",\"item\":" + QuoteText(row.item) +
          ",\"value-set\":" + QuoteText(row.valueSet) + ",\"kind\":" +
          (named ? QuoteText(SpecialKindName(value.specialCode)) : std::to_string(value.specialCode)) +
          ",\"keyword\":" + QuoteText(value.keyword) + ",\"pairs\":[";
      for (size_t k = 0; k < value.pairs.size(); ++k) {
        if (k > 0) line += ',';
        line +=
            "{\"from\":" + QuoteText(value.pairs[k].from) + ",\"to\":" + QuoteText(value.pairs[k].to) + "}";
      }
      return line + "],\"label\":" + QuoteText(value.label) + "}\n";
    }
  }
  return "";
}

std::string FormatCounts(const KindCounts& counts) {
  std::string text = "\n";
  int64_t total = 0;
  const auto line = [&](const std::string& kind, int64_t count) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%-12s %lld\n", kind.c_str(), static_cast<long long>(count));
    text += buffer;
  };
  for (const int32_t code : {MISSING, NOTAPPL, DEFAULT}) {
    if (const auto found = counts.byCode.find(code); found != counts.byCode.end())
      line(SpecialKindName(code), found->second);
  }
  for (const auto& [code, count] : counts.byCode) {
    if (code < MISSING || code > DEFAULT) line("code " + std::to_string(code), count);
    total += count;
  }
  line("total", total);
  return text;
}

}  // namespace korva
