/*
 * Lists the special values of a dictionary file by streaming it, and formats them as aligned text,
 * CSV or JSON lines. Callbacks on the stream write tagged entries into its notes, and a NoteReader
 * turns these back into rows as the notes are handed over, remembering the level and record last
 * seen. CSV and JSON rows can be formatted one by one. Aligned text needs two passes: the cells of
 * all rows must widen a TextWidths before the header and the first line are made.
 */
#include "edits/special_value_list.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>

#include "edits/diff.h"
#include "edits/utf8.h"

namespace korva {
namespace {

// The notes of the stream carry entries, each a tag and its fields; a field
// is its length in decimal, a colon and its bytes.
constexpr char kLevelTag = 'L';
constexpr char kRecordTag = 'R';
constexpr char kValueTag = 'V';

// The length comes first, so a field may hold colons, tags or any other byte unescaped: "R1" is
// written as 2:R1, an empty field as 0: alone.
void PutField(std::string& notes, std::string_view field) {
  notes += std::to_string(field.size());
  notes += ':';
  notes += field;
}

// Takes one field off the front of the notes. When the colon is missing or too few bytes follow
// it, neither argument is changed. The bytes before the colon must be digits, as PutField writes
// them.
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

// The order of fields is a contract with NoteReader::Read, and the pair count must precede the
// pairs. Item B, value set B1, label "odd code", no keyword, code 9 and one pair 0 to 8 give
// V1:B2:B18:odd code0:1:91:11:01:8.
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

  // Each call must be given whole entries, as nothing of a cut one is kept. The level and record
  // do carry over from one call to the next.
  void Read(std::string_view notes) {
    std::string field;
    while (!notes.empty()) {
      const char tag = notes[0];
      notes.remove_prefix(1);
      if (tag == kLevelTag) {
        GetField(notes, current_.level);
        // Without this, a value met before the new level's first record entry would be listed
        // under the last record of the level before.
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
        // PutValue wrote the number with to_string, so a negative code comes back with its sign.
        value.specialCode = static_cast<int32_t>(std::stol(field));
        GetField(notes, field);
        // The value is reused from row to row, so this also drops surplus pairs of the row before;
        // the strings of those that stay are overwritten below.
        value.pairs.resize(std::stoul(field));
        for (CDictVPair& pair : value.pairs) {
          GetField(notes, pair.from);
          GetField(notes, pair.to);
        }
        // The callback sees the reader's own row, which the next entry overwrites: it must copy
        // what it wants to keep.
        row_(current_);
      }
    }
  }

 private:
  // Only a reference, so the caller's function must outlive the reader.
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
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A text for the text form: as it is, or in quotes with escapes when it
// holds a control character or nothing.
std::string Readable(const std::string& text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without the cast. As kCellEnd is below 0x20, a text holding it is never put in a cell as it
  // is.
  const bool plain = !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return plain ? text : QuoteText(text);
}

// The C library's widths, from a locale of its own: the program's locale
// and other threads' stay as they are.
class Utf8Widths {
 public:
  Utf8Widths() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~Utf8Widths() {
    if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
  }
  // A copy would free the same locale twice.
  Utf8Widths(const Utf8Widths&) = delete;
  Utf8Widths& operator=(const Utf8Widths&) = delete;

  size_t Of(std::string_view text) const {
    const bool known = locale_ != static_cast<locale_t>(0);
    // uselocale switches the calling thread only; the locale it returns must be put back before
    // this method returns.
    const locale_t before = known ? ::uselocale(locale_) : locale_;
    size_t width = 0;
    while (!text.empty()) {
      char32_t cp = 0;
      size_t length = Utf8Character(text, cp);
      int columns = 1;
      if (length == 0) {
        // Not a character: step over one byte and count one column, so "ab" and two bytes of a cut
        // character make 4.
        length = 1;
      } else if (cp >= 0x80 && known) {
        columns = ::wcwidth(static_cast<wchar_t>(cp));
        // Left at -1, the cast to size_t below would wrap and take a column off the sum.
        if (columns < 0) columns = 1;  // shown as a stand-in, one column
      }
      width += static_cast<size_t>(columns);
      text.remove_prefix(length);
    }
    if (known) ::uselocale(before);
    return width;
  }

 private:
  locale_t locale_;
};

void Column(std::string& line, std::string_view text, size_t width) {
  line += text;
  const size_t shown = DisplayWidth(text);
  // Padding goes by columns on screen, not bytes. A text wider than its column is not cut, and the
  // test keeps the unsigned difference from wrapping.
  line.append(shown < width ? width - shown : 0, ' ');
  line += "  ";
}

// Must keep the order of the cells in TextCells, with the label last; the first
// TextWidths::kPadded heads also set the starting widths.
constexpr std::string_view kTextHeads[] = {"FILE", "LEVEL",   "RECORD", "ITEM", "VALUE SET",
                                           "KIND", "KEYWORD", "PAIRS",  "LABEL"};

// Calls `cell` with each cell of `cells` (TextCells), in order.
template <class Cell>
void ForEachCell(std::string_view cells, Cell cell) {
  // The line feed ends the row, not the label. TextLine adds its own, and the header's cells come
  // without one.
  if (!cells.empty() && cells.back() == '\n') cells.remove_suffix(1);
  for (size_t k = 0;; ++k) {
    const size_t end = cells.find(kCellEnd);
    // For the last cell `end` is npos, and substr then takes all that is left. Empty cells are
    // passed on too, so the index stays true to the column.
    cell(k, cells.substr(0, end));
    if (end == std::string_view::npos) return;
    cells.remove_prefix(end + 1);
  }
}

// The text as JSON's string, and whether it is UTF-8: where it is not, each
// byte that is not part of a character is written as U+FFFD.
std::string QuoteAsUtf8(const std::string& text, bool& utf8) {
  utf8 = true;
  std::string valid;
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t cp = 0;
    const size_t length = Utf8Character(rest, cp);
    if (length == 0) {
      utf8 = false;
      valid += "\xEF\xBF\xBD";
      // Going on by a single byte gives a character cut after two bytes two U+FFFD, and finds the
      // next whole character wherever it starts.
      rest.remove_prefix(1);
    } else {
      valid += rest.substr(0, length);
      rest.remove_prefix(length);
    }
  }
  return QuoteText(valid);
}

// Each three bytes form a 24-bit group, written as four digits of 6 bits; '=' stands for digits
// without a byte. The single byte 0xFF gives the group 0xFF0000, so digits 63 and 48 and two
// signs: /w==.
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t k = 0; k < bytes.size(); k += 3) {
    // Without the step through unsigned char, a negative char would set the bits above its own
    // place in the group.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << 16;
    if (k + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8;
    if (k + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[k + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += k + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    text += k + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return text;
}

}  // namespace

Error ListSpecialValues(const std::string& path, const std::function<void(const SpecialValueRow&)>& row,
                        FileSystem& fs) {
  NoteReader reader(path, row);
  StreamTarget target;
  target.noteSink = [&reader](std::string_view notes) { reader.Read(notes); };
  target.place = [](Place place, const std::string* name, std::string& notes) {
    notes += place == Place::kLevel ? kLevelTag : kRecordTag;
    // A missing name is written as an empty field, which overwrites the name the reader still
    // holds from the place before.
    PutField(notes, name ? *name : std::string());
  };
  ValueEdit list;
  list.value = [](const CDictItem& item, const CDictVSet& vset, CDictValue& value, uint32_t&,
                  std::string& notes) {
    if (value.isSpecial) PutValue(notes, item, vset, value);
    // Listing changes nothing: every value is kept, and the edit serves only to visit them.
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
    // An empty `to` marks a single value rather than a range.
    if (!value.pairs[k].to.empty()) text += ".." + shown(value.pairs[k].to);
  }
  return text;
}

size_t DisplayWidth(std::string_view text) {
  // Made once, at the first call, and shared from then on, since widths are asked for cell by
  // cell.
  static const Utf8Widths widths;
  return widths.Of(text);
}

std::string TextCells(const SpecialValueRow& row) {
  const CDictValue& value = row.value;
  std::string cells;
  for (const std::string& cell :
       {Readable(row.file), Readable(row.level), Readable(row.record), Readable(row.item),
        Readable(row.valueSet), SpecialKindName(value.specialCode), Readable(value.keyword),
        PairsText(value, true), Readable(value.label)}) {
    // Counts on the first cell never being empty, which Readable ensures by quoting an empty file
    // name; otherwise a separator would be lost and every column shift. Later cells may be empty,
    // as the pairs are for a value without any.
    if (!cells.empty()) cells += kCellEnd;
    cells += cell;
  }
  return cells + "\n";
}

TextWidths::TextWidths() {
  for (size_t k = 0; k < kPadded; ++k) columns[k] = kTextHeads[k].size();
}

void TextWidths::Add(std::string_view cells) {
  ForEachCell(cells, [this](size_t k, std::string_view cell) {
    // The label's index is kPadded, one past the array, so it must be skipped here.
    if (k < kPadded) columns[k] = std::max(columns[k], DisplayWidth(cell));
  });
}

// Takes the larger width of each column, so widths gathered apart can be joined in any order.
void TextWidths::Add(const TextWidths& other) {
  for (size_t k = 0; k < kPadded; ++k) columns[k] = std::max(columns[k], other.columns[k]);
}

std::string TextLine(std::string_view cells, const TextWidths& widths) {
  std::string line;
  ForEachCell(cells, [&](size_t k, std::string_view cell) {
    if (k < TextWidths::kPadded) {
      // The widths must already cover this row, or its later cells stand out of line with the
      // others.
      Column(line, cell, widths.columns[k]);
    } else {
      line += cell;
    }
  });
  return line + "\n";
}

std::string ListHeader(ListFormat format, const TextWidths& widths) {
  switch (format) {
    case ListFormat::kText: {
      std::string cells;
      for (const std::string_view head : kTextHeads) {
        if (!cells.empty()) cells += kCellEnd;
        cells += head;
      }
      // Going through TextLine gives the heads the same padding as the rows.
      return TextLine(cells, widths);
    }
    case ListFormat::kCsv: return "file,level,record,item,value_set,kind,keyword,pairs,label\r\n";
    case ListFormat::kJson: return "";
  }
  return "";
}

std::string FormatRow(const SpecialValueRow& row, ListFormat format, const TextWidths& widths) {
  const CDictValue& value = row.value;
  switch (format) {
    case ListFormat::kText: return TextLine(TextCells(row), widths);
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
      // Counts on the three named codes being neighbours, MISSING lowest and DEFAULT highest. A
      // named kind is written as a string, any other code as a bare number, such as "kind":7.
      const bool named = value.specialCode >= MISSING && value.specialCode <= DEFAULT;
      bool utf8 = true;
      std::string line = "{\"file\":" + QuoteAsUtf8(row.file, utf8);
      // Encodes the original bytes, not the mended name; base64 digits need no escaping in JSON.
      if (!utf8) line += ",\"file-bytes\":\"" + Base64(row.file) + "\"";
      line += ",\"level\":" + QuoteText(row.level) + ",\"record\":" + QuoteText(row.record) +
              ",\"item\":" + QuoteText(row.item) + ",\"value-set\":" + QuoteText(row.valueSet) +
              ",\"kind\":" +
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
    // Ample: the longest kind, "code -2147483648", has 16 characters and a count at most 20.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%-12s %lld\n", kind.c_str(), static_cast<long long>(count));
    text += buffer;
  };
  for (const int32_t code : {MISSING, NOTAPPL, DEFAULT}) {
    // Looked up with find, so that a kind never met gets no line instead of a zero.
    if (const auto found = counts.byCode.find(code); found != counts.byCode.end())
      line(SpecialKindName(code), found->second);
  }
  for (const auto& [code, count] : counts.byCode) {
    if (code < MISSING || code > DEFAULT) line("code " + std::to_string(code), count);
    // Adds up the named codes as well, though their lines are already written. The map is sorted,
    // so code -1 comes before code 7.
    total += count;
  }
  line("total", total);
  return text;
}

}  // namespace korva
