/*
 * Writes the codebook of a dictionary as text, CSV, JSON or HTML, with counts of the codes met
 * when a data file is given. WriteCodebookFile drives a Codebook: with data, Layout reads the
 * dictionary for its columns and Count runs the data through a CodeCounter. Write then reads the
 * dictionary and has a Form turn each item into text, gathered in SpillBuffers, and Produce sends
 * the pieces out in their final order. The steps must run in this order, since each uses what the
 * one before left in the Codebook.
 */
#include "edits/codebook.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "edits/diff.h"
#include "edits/field_number.h"
#include "edits/meaning_check.h"
#include "edits/special_value_list.h"
#include "edits/utf8.h"

namespace korva {
namespace {

// ---- Texts ------------------------------------------------------------------

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Calls `put` with each run of valid UTF-8 of `text` and `bad` for each
// character to be shown otherwise: a byte that starts none (cp 0xFFFD), a
// control character, or one `strange` picks.
template <class Put, class Bad, class Strange>
void ForEachRun(std::string_view text, Put put, Bad bad, Strange strange) {
  // `run` is where the text not yet handed to `put` begins, and `k` is the character being looked
  // at. For the bytes a, FF, b the calls are put("a"), bad for FF, put("b"). `put` may get an
  // empty run, as when two bad bytes stand side by side.
  size_t run = 0, k = 0;
  while (k < text.size()) {
    char32_t cp = 0;
    size_t length = Utf8Character(text.substr(k), cp);
    const bool invalid = length == 0;
    // Stepping by one byte keeps the loop moving where no character could be read, and lets the
    // byte after the bad one be tried as a new start.
    if (invalid) {
      length = 1;
      cp = 0xFFFD;
    }
    if (invalid || strange(cp)) {
      put(text.substr(run, k - run));
      bad(cp, static_cast<unsigned char>(text[k]), invalid);
      run = k + length;
    }
    k += length;
  }
  put(text.substr(run));
}

// The byte 0x1b gives the four characters \x1b.
std::string Hex(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

// Valid UTF-8: each byte that starts no character becomes U+FFFD.
std::string Utf8(std::string_view text) {
  std::string out;
  ForEachRun(
      text, [&](std::string_view run) { out += run; },
      [&](char32_t cp, unsigned char, bool) { AppendUtf8(out, cp); }, [](char32_t) { return false; });
  return out;
}

// A text on one line of the text form: a control character as \xHH.
std::string Plain(std::string_view text) {
  std::string out;
  ForEachRun(
      text, [&](std::string_view run) { out += run; },
      [&](char32_t cp, unsigned char byte, bool invalid) {
        // The characters picked as strange below take one byte in UTF-8, so `byte` is the whole
        // character. A line feed in a label becomes \x0a and so cannot break the line layout of
        // the text form.
        if (invalid) {
          AppendUtf8(out, cp);
        } else {
          out += Hex(byte);
        }
      },
      [](char32_t cp) { return cp < 0x20 || cp == 0x7f; });
  return out;
}

// A text in HTML: the five characters that mean something escaped; a
// character HTML does not allow in text (a control character but tab and
// line feed, a noncharacter) shown as \xHH or U+FFFD.
std::string Html(std::string_view text) {
  std::string out;
  const auto put = [&](std::string_view run) {
    for (const char c : run) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
  };
  ForEachRun(
      text, put,
      [&](char32_t cp, unsigned char byte, bool invalid) {
        // DEL and the control characters below 0x20 are single bytes and can be shown as \xHH. The
        // others picked below, from 0x80 up, take several bytes, so one byte would not name them
        // and U+FFFD stands in.
        if (!invalid && cp < 0x80) {
          out += Hex(byte);
        } else {
          out += "\xEF\xBF\xBD";
        }
      },
      [](char32_t cp) {
        // Carriage return is among those picked, while tab and line feed pass. The last test finds
        // the final two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
        return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7f && cp <= 0x9f) ||
               (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
      });
  return out;
}

// A JSON string of valid UTF-8.
std::string Json(std::string_view text) { return QuoteText(Utf8(text)); }

// A CSV field (RFC 4180), quoted where it holds a comma, a quote, a line
// end, or blanks at either end; a field a spreadsheet would take for a
// formula (=, +, -, @ first) is quoted and begins with an apostrophe.
std::string Csv(std::string_view field) {
  std::string text = Utf8(field);
  // A text that FieldNumber reads as a number is left out of this, so that a negative code such as
  // -5 is not turned into text by an apostrophe.
  const bool formula =
      !text.empty() && std::strchr("=+-@", text[0]) != nullptr && !FieldNumber(text, 0).has_value();
  if (formula) text.insert(0, "'");
  // The field =1+2 comes out as "'=1+2", and a"b,c as "a""b,c". A field with none of these marks
  // is returned bare.
  const bool quote = formula || text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A number as written in the codebook: an integer plainly, else the
// shortest text that reads back the same.
std::string NumberText(double value) {
  char digits[64];
  // The bound of 1e15 keeps the cast to int64_t in range and the integer exact in a double. So
  // 12.0 gives 12 and 0.1 gives 0.1, while 1e15 itself goes to the general form below and gives
  // 1e+15.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value)).ptr;
    return std::string(digits, end);
  }
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

std::string Fixed(double value, int decimals) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
  return digits;
}

// A percentage with one decimal: 1 of 3 fields gives 33.3%. With no fields read there is no share,
// and the empty text also avoids a division by zero.
std::string Share(int64_t count, int64_t fields) {
  if (fields == 0) return "";
  return Fixed(100.0 * static_cast<double>(count) / static_cast<double>(fields), 1) + "%";
}

// A code as the text and HTML forms show it: as written, or in quotes with
// escapes when it is empty, has blanks at either end or holds a control
// character.
std::string ShownCode(std::string_view code) {
  // A code that holds a quote is put in quotes too, so a reader can tell a code shown as written
  // from one shown in quotes with escapes.
  const bool plain = !code.empty() && code.front() != ' ' && code.back() != ' ' &&
                     std::none_of(code.begin(), code.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"';
                     });
  return plain ? std::string(code) : QuoteText(Utf8(code));
}

// An empty `to` marks a single code; otherwise the pair is a range, as in 1-3.
std::string PairText(const CDictVPair& pair) {
  std::string text = ShownCode(pair.from);
  if (!pair.to.empty()) text += "-" + ShownCode(pair.to);
  return text;
}

// A value with the pairs 1 to 3 and 7 gives "1-3, 7"; one without pairs gives an empty text.
std::string CodesText(const CDictValue& value) {
  std::string text;
  for (const CDictVPair& pair : value.pairs) {
    if (!text.empty()) text += ", ";
    text += PairText(pair);
  }
  return text;
}

// Empty for an ordinary value. The HTML rows rely on this, as they take a kind that is not empty
// for a special value.
std::string KindOf(const CDictValue& value) {
  return value.isSpecial ? CodebookKindName(value.specialCode) : "";
}

// A level's or a record's heading.
struct Banner {
  bool head = false;  // a level's head record
  std::string name, label, typeCode;
  int32_t typeStart = 0;
  std::string levelName;  // a record's level
};

// ---- The forms ------------------------------------------------------------------

// What the codebook writes about one item, with its counts when a data file
// was read.
struct ItemView {
  // The references and the pointer belong to the caller, so a view is good only during the call it
  // is passed to.
  const CDictItem& item;
  // The column worked out by Codebook::Write, which may differ from item.start when that is 0.
  int32_t start;
  int64_t index;  // from 1, in walk order
  const Banner& level;
  const Banner& record;
  const ItemCounts* counts;  // null without a data file
};

// Totals of an item's fields by kind, in the order every form lists them.
struct Total {
  std::string kind;
  int64_t count;
};

// Valid fields are those in ordinary values of the first value set plus those in no value. With
// counts of 10 for an ordinary value and 3 for a MISSING one, 2 unlisted and 1 blank, the result
// is valid 12, MISSING 3, NOTAPPL 0, DEFAULT 0, blank 1. A numeric item has "not a number" as
// well.
std::vector<Total> Totals(const CDictItem& item, const ItemCounts& c) {
  int64_t valid = c.unlisted;
  std::map<int32_t, int64_t> special;
  for (const int32_t kind : {MISSING, NOTAPPL, DEFAULT}) special[kind] = 0;
  if (!item.valueSets.empty()) {
    const auto& values = item.valueSets[0].values;
    // Only the first value set has counts; both bounds are tested so that neither vector is read
    // past its end.
    for (size_t v = 0; v < values.size() && v < c.byValue.size(); ++v) {
      if (values[v].isSpecial) {
        // Several values may share one special code; their counts are added up under it.
        special[values[v].specialCode] += c.byValue[v];
      } else {
        valid += c.byValue[v];
      }
    }
  }
  std::vector<Total> out{{"valid", valid}};
  for (const int32_t kind : {MISSING, NOTAPPL, DEFAULT})
    out.push_back({CodebookKindName(kind), special[kind]});
  // Special codes other than the three named ones follow in ascending order, which the map gives.
  // They are listed only when the first value set has a value with that code, even if its count is
  // 0.
  for (const auto& [kind, count] : special) {
    if (kind < MISSING || kind > DEFAULT) out.push_back({CodebookKindName(kind), count});
  }
  out.push_back({"blank", c.blank});
  if (item.contentType == 0) out.push_back({"not a number", c.notANumber});
  return out;
}

// Whether the minimum, maximum and mean are given: a numeric item whose
// first value set has a range, or that has no value set.
bool WantsStatistics(const CDictItem& item) {
  // A numeric item coded only with single codes, such as 1 and 2, gets no statistics, and a range
  // in a special value does not change that. Later value sets are not looked at.
  if (item.contentType != 0) return false;
  if (item.valueSets.empty()) return true;
  for (const CDictValue& value : item.valueSets[0].values) {
    for (const CDictVPair& pair : value.pairs) {
      if (!pair.to.empty() && !value.isSpecial) return true;
    }
  }
  return false;
}

// Both ends are included: start 5 with length 3 gives 5-7. A length of 1 or less gives the start
// alone.
std::string Columns(int32_t start, int32_t length) {
  if (length <= 1) return std::to_string(start);
  return std::to_string(start) + "-" + std::to_string(start + length - 1);
}

std::string TypeName(const CDictItem& item) { return item.contentType == 0 ? "numeric" : "alphanumeric"; }

// Turns the parts of a codebook into text for one output format. Codebook::Write calls Item,
// Contents, Level and Record while it reads the dictionary; Codebook::Produce calls Begin,
// EndContents and End only afterwards. A form therefore cannot count on Begin having run before
// Item, even though its text comes first in the output. The parts a format has no use for return
// an empty text.
class Form {
 public:
  virtual ~Form() = default;
  virtual std::string Begin(const std::string& name, const std::string& label, const std::string& data,
                            int64_t lines) = 0;
  virtual std::string Contents(const ItemView&) { return ""; }
  virtual std::string EndContents() { return ""; }
  virtual std::string Level(const Banner&) { return ""; }
  virtual std::string Record(const Banner&) { return ""; }
  virtual std::string Item(const ItemView& view) = 0;
  virtual std::string End() { return ""; }
};

// ---- Text ---------------------------------------------------------------------

class TextForm : public Form {
 public:
  std::string Begin(const std::string& name, const std::string& label, const std::string& data,
                    int64_t lines) override {
    std::string text = "Codebook of " + Plain(name);
    if (!label.empty()) text += ": " + Plain(label);
    text += "\n";
    if (!data.empty()) text += "Data: " + Plain(data) + ", " + std::to_string(lines) + " lines\n";
    return text;
  }
  std::string Level(const Banner& h) override {
    std::string text = "\n== Level " + Plain(h.name);
    if (!h.label.empty()) text += ": " + Plain(h.label);
    return text + "\n";
  }
  std::string Record(const Banner& h) override {
    std::string text = "\n-- Record " + Plain(h.name);
    if (!h.label.empty()) text += ": " + Plain(h.label);
    text += h.head ? " (head of " + Plain(h.levelName) + ")" : "";
    if (!h.typeCode.empty()) {
      // A start of 0 stands for column 1, hence the max.
      text +=
          ", type code " + ShownCode(h.typeCode) + " at column " + std::to_string(std::max(h.typeStart, 1));
    }
    return text + "\n";
  }
  std::string Item(const ItemView& v) override {
    const CDictItem& item = v.item;
    std::string text = "\n" + Plain(item.name);
    if (!item.label.empty()) text += ": " + Plain(item.label);
    text += (item.length == 1 ? "\n  column " : "\n  columns ") + Columns(v.start, item.length) + ", " +
            TypeName(item);
    if (item.contentType == 0) text += ", " + std::to_string(item.decimals) + " decimals";
    text += "\n";
    const ItemCounts* c = v.counts;
    // The widths are found over all value sets before a row is written, so that the tables of one
    // item line up. The least kind width, 7, fits MISSING, NOTAPPL and DEFAULT, and the least code
    // width leaves room for short codes.
    size_t codeWidth = 4, kindWidth = 7;
    for (const CDictVSet& vset : item.valueSets) {
      for (const CDictValue& value : vset.values) {
        codeWidth = std::max(codeWidth, DisplayWidth(CodesText(value)));
        kindWidth = std::max(kindWidth, KindOf(value).size());
      }
    }
    size_t countWidth = 5;
    if (c) {
      // No single count of the item is larger than the number of its fields, so this width fits
      // them all.
      countWidth = std::max(countWidth, std::to_string(c->fields).size());
      for (const auto& [code, count] : c->unlistedCodes)
        codeWidth = std::max(codeWidth, DisplayWidth(ShownCode(code)));
    }
    // Pads by the width on screen, not by bytes, so that codes with multi-byte characters keep the
    // columns straight. A cell wider than its column is kept whole.
    const auto pad = [](const std::string& cell, size_t width) {
      const size_t shown = DisplayWidth(cell);
      return cell + std::string(width > shown ? width - shown : 0, ' ');
    };
    // Right-aligns the count and then its share in 8 places. With a count width of 5, 42 of 1000
    // fields gives three blanks and 42, then four blanks and 4.2%. The min calls keep the unsigned
    // subtraction from wrapping when a text is wider than its place. A missing count gives blanks
    // of the same width, so that the label still lines up.
    const auto counted = [&](const std::optional<int64_t>& count) {
      const std::string n = count ? std::to_string(*count) : "";
      const std::string s = count ? Share(*count, c->fields) : "";
      return std::string(countWidth - std::min(countWidth, n.size()), ' ') + n +
             std::string(8 - std::min<size_t>(8, s.size()), ' ') + s;
    };
    // The count column is there only when a data file was read. Blanks at the end are dropped, so
    // a row without a label ends at its last filled cell.
    const auto row = [&](const std::string& codes, const std::string& kind,
                         const std::optional<int64_t>& count, const std::string& label) {
      std::string line = "    " + pad(codes, codeWidth) + "  " + pad(kind, kindWidth) + "  ";
      if (c) line += counted(count) + "  ";
      line += Plain(label);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return line + "\n";
    };
    if (c) text += "  fields read: " + std::to_string(c->fields) + "\n";
    for (size_t s = 0; s < item.valueSets.size(); ++s) {
      const CDictVSet& vset = item.valueSets[s];
      text += "  value set " + Plain(vset.name);
      if (!vset.label.empty()) text += ": " + Plain(vset.label);
      if (s > 0 && c) text += " (not counted)";
      text += "\n";
      for (size_t k = 0; k < vset.values.size(); ++k) {
        const CDictValue& value = vset.values[k];
        std::optional<int64_t> count;
        // byValue runs parallel to the values of the first value set; values of later sets keep an
        // empty count and their set is marked as not counted.
        if (c && s == 0 && k < c->byValue.size()) count = c->byValue[k];
        text += row(CodesText(value), KindOf(value), count, value.label);
      }
    }
    if (!c) return text;
    if (c->unlisted > 0) {
      text += item.valueSets.empty() ? "  codes met (no value set):\n" : "  codes in no value:\n";
      for (const auto& [code, count] : c->unlistedCodes) text += row(ShownCode(code), "", count, "");
      // Fields whose codes were beyond what CodeCounter keeps still show up here, so the rows of
      // this block add up to c->unlisted.
      if (c->unlistedRest > 0) text += row("...", "", c->unlistedRest, "in codes not kept");
    }
    text += "  totals:\n";
    // The width of 14 leaves room for "not a number", the longest of the fixed names.
    for (const Total& t : Totals(item, *c)) text += "    " + pad(t.kind, 14) + counted(t.count) + "\n";
    if (WantsStatistics(item)) {
      text += "  valid numbers: " + std::to_string(c->numbers);
      if (c->numbers > 0) {
        // The mean is given two decimals more than the item has. The test for numbers above keeps
        // the division from being by zero.
        text += ", minimum " + NumberText(c->minimum) + ", maximum " + NumberText(c->maximum) + ", mean " +
                Fixed(c->sum / static_cast<double>(c->numbers), item.decimals + 2);
      }
      text += "\n";
    }
    return text;
  }
};

// ---- CSV ----------------------------------------------------------------------

class CsvForm : public Form {
 public:
  // Names the 19 columns. Each row that Item writes must have the same 19 fields, empty ones
  // included, so a column added here needs a comma or a value in every kind of row below. The
  // `row` column says which kind a line is.
  std::string Begin(const std::string&, const std::string&, const std::string&, int64_t) override {
    return "level,record,item,row,value_set,value,from,to,special,label,start,length,type,decimals,count,"
           "share,"
           "minimum,maximum,mean\r\n";
  }
  std::string Item(const ItemView& v) override {
    const CDictItem& item = v.item;
    const ItemCounts* c = v.counts;
    // CSV has no headings for levels and records, so every row repeats the names it belongs to.
    const std::string where = Csv(v.level.name) + "," + Csv(v.record.name) + "," + Csv(item.name) + ",";
    // A fraction rather than a percentage: 1 of 4 fields gives 0.25. It is empty when there is
    // nothing to divide by.
    const auto share = [&](int64_t count) {
      if (c == nullptr || c->fields == 0) return std::string();
      return NumberText(static_cast<double>(count) / static_cast<double>(c->fields));
    };
    std::string text = where + "item,,,,,," + Csv(item.label) + "," + std::to_string(v.start) + "," +
                       std::to_string(item.length) + "," + TypeName(item) + "," +
                       std::to_string(item.decimals) + "," + (c ? std::to_string(c->fields) : "") + ",,";
    // Either branch fills the last three columns, so the row keeps its length without statistics.
    if (c && WantsStatistics(item) && c->numbers > 0) {
      text += NumberText(c->minimum) + "," + NumberText(c->maximum) + "," +
              NumberText(c->sum / static_cast<double>(c->numbers));
    } else {
      text += ",,";
    }
    text += "\r\n";
    for (size_t s = 0; s < item.valueSets.size(); ++s) {
      const CDictVSet& vset = item.valueSets[s];
      text += where + "value_set," + Csv(vset.name) + ",,,,," + Csv(vset.label) + ",,,,,,,,,\r\n";
      for (size_t k = 0; k < vset.values.size(); ++k) {
        const CDictValue& value = vset.values[k];
        std::string count;
        if (c && s == 0 && k < c->byValue.size())
          count = std::to_string(c->byValue[k]) + "," + share(c->byValue[k]);
        else
          count = ",";
        // One empty pair stands in for a value without pairs, so that such a value still gets a
        // row with its label and count.
        const std::vector<CDictVPair> none(1);
        const std::vector<CDictVPair>& pairs = value.pairs.empty() ? none : value.pairs;
        for (size_t p = 0; p < pairs.size(); ++p) {
          // A value with two pairs takes two rows with the same number in the `value` column,
          // counted from 1 within its set. Only the first carries the count and share, so that
          // adding up the column does not count the value twice.
          text += where + "value," + Csv(vset.name) + "," + std::to_string(k + 1) + "," + Csv(pairs[p].from) +
                  "," + Csv(pairs[p].to) + "," + Csv(KindOf(value)) + "," + Csv(value.label) + ",,,,," +
                  (p == 0 ? count : ",") + ",,,\r\n";
        }
      }
    }
    if (!c) return text;
    for (const auto& [code, count] : c->unlistedCodes) {
      text += where + "unlisted,,," + Csv(code) + ",,,,,,,," + std::to_string(count) + "," + share(count) +
              ",,,\r\n";
    }
    // The `from` column stays empty here, since these fields belong to codes that were not kept
    // one by one.
    if (c->unlistedRest > 0) {
      text += where + "unlisted_rest,,,,,,,,,,," + std::to_string(c->unlistedRest) + "," +
              share(c->unlistedRest) + ",,,\r\n";
    }
    for (const Total& t : Totals(item, *c)) {
      text += where + "total,,,,," + Csv(t.kind) + ",,,,,," + std::to_string(t.count) + "," + share(t.count) +
              ",,,\r\n";
    }
    return text;
  }
};

// ---- JSON ---------------------------------------------------------------------

class JsonForm : public Form {
 public:
  std::string Begin(const std::string& name, const std::string& label, const std::string& data,
                    int64_t lines) override {
    // Leaves the object and its items array open; End closes both. A codebook without a data file
    // has null for data.
    std::string text = "{\"name\":" + Json(name) + ",\"label\":" + Json(label) + ",\"data\":";
    text += data.empty() ? "null" : "{\"path\":" + Json(data) + ",\"lines\":" + std::to_string(lines) + "}";
    return text + ",\"items\":[";
  }
  std::string Item(const ItemView& v) override {
    const CDictItem& item = v.item;
    const ItemCounts* c = v.counts;
    // The comma goes before each item but the first, so nothing needs to know which item is the
    // last. This ties a JsonForm to a single codebook whose items are asked for once and in output
    // order.
    std::string text = first_ ? "\n" : ",\n";
    first_ = false;
    // Uses `c` without a test, so it may be called only where counts exist. Unlike the CSV form it
    // writes null when no fields were read, because an empty text would not be valid JSON here.
    const auto share = [&](int64_t count) {
      if (c->fields == 0) return std::string("null");
      return NumberText(static_cast<double>(count) / static_cast<double>(c->fields));
    };
    text += "{\"level\":" + Json(v.level.name) + ",\"record\":" + Json(v.record.name) +
            ",\"name\":" + Json(item.name) + ",\"label\":" + Json(item.label) +
            ",\"start\":" + std::to_string(v.start) + ",\"length\":" + std::to_string(item.length) +
            ",\"type\":\"" + TypeName(item) + "\",\"decimals\":" + std::to_string(item.decimals) +
            ",\"valueSets\":[";
    for (size_t s = 0; s < item.valueSets.size(); ++s) {
      const CDictVSet& vset = item.valueSets[s];
      text += s > 0 ? "," : "";
      text += "{\"name\":" + Json(vset.name) + ",\"label\":" + Json(vset.label) + ",\"values\":[";
      for (size_t k = 0; k < vset.values.size(); ++k) {
        const CDictValue& value = vset.values[k];
        text += k > 0 ? "," : "";
        text += "{\"label\":" + Json(value.label) + ",\"special\":";
        // An ordinary value has null, one of the three named kinds its name as a string, and any
        // other special code the bare number.
        if (!value.isSpecial) {
          text += "null";
        } else if (value.specialCode >= MISSING && value.specialCode <= DEFAULT) {
          text += Json(CodebookKindName(value.specialCode));
        } else {
          text += std::to_string(value.specialCode);
        }
        text += ",\"pairs\":[";
        for (size_t p = 0; p < value.pairs.size(); ++p) {
          text += p > 0 ? "," : "";
          text += "{\"from\":" + Json(value.pairs[p].from) + ",\"to\":" + Json(value.pairs[p].to) + "}";
        }
        text += "]";
        // A value that was not counted has no count member at all, which tells it from a value
        // that was counted and met 0 times.
        if (c && s == 0 && k < c->byValue.size()) {
          text += ",\"count\":" + std::to_string(c->byValue[k]) + ",\"share\":" + share(c->byValue[k]);
        }
        text += "}";
      }
      text += "]}";
    }
    text += "]";
    if (c) {
      text += ",\"fields\":" + std::to_string(c->fields) + ",\"totals\":{";
      bool firstTotal = true;
      for (const Total& t : Totals(item, *c)) {
        text += (firstTotal ? "" : ",") + Json(t.kind) + ":" + std::to_string(t.count);
        firstTotal = false;
      }
      text += "},\"unlisted\":[";
      for (size_t k = 0; k < c->unlistedCodes.size(); ++k) {
        text += (k > 0 ? ",{\"code\":" : "{\"code\":") + Json(c->unlistedCodes[k].first) +
                ",\"count\":" + std::to_string(c->unlistedCodes[k].second) + "}";
      }
      text += "],\"unlistedRest\":" + std::to_string(c->unlistedRest);
      if (WantsStatistics(item)) {
        text += ",\"validNumbers\":" + std::to_string(c->numbers);
        // With no valid numbers the three members are left out, as there is no minimum or mean to
        // give.
        if (c->numbers > 0) {
          text += ",\"minimum\":" + NumberText(c->minimum) + ",\"maximum\":" + NumberText(c->maximum) +
                  ",\"mean\":" + NumberText(c->sum / static_cast<double>(c->numbers));
        }
      }
    }
    return text + "}";
  }
  std::string End() override { return "\n]}\n"; }

 private:
  bool first_ = true;
};

// ---- HTML ---------------------------------------------------------------------

constexpr char kStyle[] = R"(
body { font: 14px/1.4 "DejaVu Sans", Arial, sans-serif; color: #1b1b1b; margin: 2em auto; max-width: 60em;
  padding: 0 1em; }
h1 { font-size: 1.7em; margin-bottom: 0.2em; }
h2 { font-size: 1.35em; border-bottom: 2px solid #2a5d8f; margin-top: 2em; }
h3 { font-size: 1.1em; color: #2a5d8f; margin-top: 1.5em; }
.sub { color: #555; font-weight: normal; }
nav ul { columns: 3 14em; list-style: none; padding: 0; font-size: 0.9em; }
nav a, h4 a { color: #2a5d8f; text-decoration: none; }
article { border: 1px solid #ccd6e0; border-radius: 4px; padding: 0.4em 1em 0.8em; margin: 1em 0;
  break-inside: avoid; page-break-inside: avoid; }
h4 { font-size: 1.05em; margin: 0.4em 0; font-family: "DejaVu Sans Mono", monospace; }
h4 .sub { font-family: "DejaVu Sans", Arial, sans-serif; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0 1em; margin: 0.3em 0; font-size: 0.9em; }
dt { color: #555; }
dd { margin: 0; }
table { border-collapse: collapse; width: 100%; margin: 0.5em 0; font-size: 0.9em; table-layout: fixed; }
col.code { width: 14%; } col.label { width: 34%; } col.wide { width: 66%; } col.kind { width: 12%; }
col.count { width: 10%; } col.share { width: 9%; } col.bar { width: 21%; }
td { overflow-wrap: anywhere; }
caption { text-align: left; font-weight: bold; padding: 0.2em 0; }
th, td { text-align: left; padding: 0.15em 0.5em; border-bottom: 1px solid #e3e8ee; vertical-align: top; }
th { background: #eef3f8; }
td.code { font-family: "DejaVu Sans Mono", monospace; white-space: pre; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.bar span { display: block; height: 0.8em; background: #2a5d8f; min-width: 1px;
  -webkit-print-color-adjust: exact; print-color-adjust: exact; }
.bar span.missing { background: #c0793a; }
.bar span.none { background: transparent; }
tr.special td { color: #7a4a1e; }
.stats { font-size: 0.9em; }
@media print {
  body { margin: 0; max-width: none; font-size: 11px; }
  nav { display: none; }
  h2, h3 { page-break-after: avoid; break-after: avoid; }
}
)";

// Builds one HTML page with its style inside. Tags are opened and closed across methods: Begin
// opens the list of items, Contents fills it, EndContents closes it and opens the main part, and
// End closes that. Contents and Item must use the same index from the view, as the links in the
// list point at the article ids made from it. Names, labels and codes go through Html before they
// enter the markup.
class HtmlForm : public Form {
 public:
  std::string Begin(const std::string& name, const std::string& label, const std::string& data,
                    int64_t lines) override {
    std::string text =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Codebook: " +
        Html(name) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<header>\n<h1>" + Html(name) +
        "</h1>\n";
    if (!label.empty()) text += "<p class=\"sub\">" + Html(label) + "</p>\n";
    if (!data.empty()) {
      text += "<p>Counts from the data file <code>" + Html(data) + "</code>, " + std::to_string(lines) +
              " lines.</p>\n";
    }
    return text + "</header>\n<nav>\n<h2>Items</h2>\n<ul>\n";
  }
  std::string Contents(const ItemView& v) override {
    std::string text = "<li><a href=\"#i" + std::to_string(v.index) + "\">" + Html(v.item.name) + "</a>";
    if (!v.item.label.empty()) text += " <span class=\"sub\">" + Html(v.item.label) + "</span>";
    return text + "</li>\n";
  }
  std::string EndContents() override { return "</ul>\n</nav>\n<main>\n"; }
  std::string Level(const Banner& h) override {
    std::string text = "<h2>Level " + Html(h.name);
    if (!h.label.empty()) text += " <span class=\"sub\">" + Html(h.label) + "</span>";
    return text + "</h2>\n";
  }
  std::string Record(const Banner& h) override {
    std::string text = "<h3>Record " + Html(h.name);
    if (!h.label.empty()) text += " <span class=\"sub\">" + Html(h.label) + "</span>";
    text += "</h3>\n<p class=\"sub\">";
    text +=
        h.head ? "The head record of level " + Html(h.levelName) : "A record of level " + Html(h.levelName);
    if (!h.typeCode.empty()) {
      text += "; type code <code>" + Html(ShownCode(h.typeCode)) + "</code> at column " +
              std::to_string(std::max(h.typeStart, 1));
    }
    return text + ".</p>\n";
  }
  std::string Item(const ItemView& v) override {
    const CDictItem& item = v.item;
    const ItemCounts* c = v.counts;
    std::string text = "<article id=\"i" + std::to_string(v.index) + "\">\n<h4>" + Html(item.name);
    if (!item.label.empty()) text += " <span class=\"sub\">" + Html(item.label) + "</span>";
    text += "</h4>\n<dl><dt>Columns</dt><dd>" + Columns(v.start, item.length) + " (" +
            std::to_string(item.length) + ")</dd><dt>Type</dt><dd>" + TypeName(item) + "</dd>";
    if (item.contentType == 0) text += "<dt>Decimals</dt><dd>" + std::to_string(item.decimals) + "</dd>";
    if (c) text += "<dt>Fields read</dt><dd>" + std::to_string(c->fields) + "</dd>";
    text += "</dl>\n";
    // The last three cells of a row. Without a data file there are none, to match the shorter
    // column list below; for a value that was not counted they are there but empty.
    const auto cells = [&](const std::optional<int64_t>& count, bool missing) {
      if (!c) return std::string();
      if (!count) return std::string("<td class=\"n\"></td><td class=\"n\"></td><td class=\"bar\"></td>");
      const double share =
          c->fields == 0 ? 0 : 100.0 * static_cast<double>(*count) / static_cast<double>(c->fields);
      return "<td class=\"n\">" + std::to_string(*count) + "</td><td class=\"n\">" +
             Share(*count, c->fields) + "</td><td class=\"bar\"><span" +
             std::string(*count == 0 ? " class=\"none\""
                         : missing   ? " class=\"missing\""
                                     : "") +
             " style=\"width:" + Fixed(share, 1) + "%\"></span></td>";
    };
    // `code` and `label` are put in as they are and must already be HTML, which lets a caller pass
    // an entity such as the ellipsis below. `kind` is plain text and is escaped here.
    const auto row = [&](const std::string& code, const std::string& label, const std::string& kind,
                         const std::optional<int64_t>& count, bool missing) {
      std::string line = std::string(kind.empty() ? "<tr>" : "<tr class=\"special\">") +
                         "<td class=\"code\">" + code + "</td><td>" + label + "</td><td>" + Html(kind) +
                         "</td>" + cells(count, missing);
      return line + "</tr>\n";
    };
    // The column list must agree with the cells that `row` makes: six with counts, three without.
    const std::string columns =
        c ? "<colgroup><col class=\"code\"><col class=\"label\"><col class=\"kind\"><col class=\"count\">"
            "<col class=\"share\"><col class=\"bar\"></colgroup>\n"
          : "<colgroup><col class=\"code\"><col class=\"wide\"><col class=\"kind\"></colgroup>\n";
    const std::string counted = c ? "<th class=\"n\">Count</th><th class=\"n\">Share</th><th></th>" : "";
    const std::string head = columns + "<thead><tr><th>Code</th><th>Label</th><th>Kind</th>" + counted +
                             "</tr></thead>\n<tbody>\n";
    for (size_t s = 0; s < item.valueSets.size(); ++s) {
      const CDictVSet& vset = item.valueSets[s];
      text += "<table>\n<caption>Value set " + Html(vset.name);
      if (!vset.label.empty()) text += " <span class=\"sub\">" + Html(vset.label) + "</span>";
      if (s > 0 && c) text += " <span class=\"sub\">(not counted)</span>";
      text += "</caption>\n" + head;
      for (size_t k = 0; k < vset.values.size(); ++k) {
        const CDictValue& value = vset.values[k];
        std::optional<int64_t> count;
        if (c && s == 0 && k < c->byValue.size()) count = c->byValue[k];
        text += row(Html(CodesText(value)), Html(value.label), KindOf(value), count, value.isSpecial);
      }
      text += "</tbody>\n</table>\n";
    }
    if (!c) return text + "</article>\n";
    // As in the text form, the table appears when at least one field fell in no value, and its
    // last row holds the fields whose codes were not kept.
    if (c->unlisted > 0) {
      text += "<table>\n<caption>Codes in no value</caption>\n" + head;
      for (const auto& [code, count] : c->unlistedCodes)
        text += row(Html(ShownCode(code)), "", "", count, false);
      if (c->unlistedRest > 0) text += row("&#8230;", "in codes not kept", "", c->unlistedRest, false);
      text += "</tbody>\n</table>\n";
    }
    // The kind spans the code, label and kind columns, so that the counts and bars stand under
    // those of the tables above.
    text += "<table>\n<caption>Totals</caption>\n" + columns + "<thead><tr><th colspan=\"3\">Kind</th>" +
            counted + "</tr></thead>\n<tbody>\n";
    for (const Total& t : Totals(item, *c)) {
      // Every total but "valid", blanks and unreadable numbers included, is coloured like a
      // special value.
      const bool valid = t.kind == "valid";
      text += std::string(valid ? "<tr>" : "<tr class=\"special\">") + "<td colspan=\"3\">" + Html(t.kind) +
              "</td>" + cells(t.count, !valid) + "</tr>\n";
    }
    text += "</tbody>\n</table>\n";
    if (WantsStatistics(item)) {
      text += "<p class=\"stats\">Valid numbers: " + std::to_string(c->numbers);
      if (c->numbers > 0) {
        text += "; minimum " + NumberText(c->minimum) + ", maximum " + NumberText(c->maximum) + ", mean " +
                Fixed(c->sum / static_cast<double>(c->numbers), item.decimals + 2);
      }
      text += ".</p>\n";
    }
    return text + "</article>\n";
  }
  std::string End() override { return "</main>\n</body>\n</html>\n"; }
};

std::unique_ptr<Form> MakeForm(CodebookFormat format) {
  switch (format) {
    case CodebookFormat::kText: return std::make_unique<TextForm>();
    case CodebookFormat::kCsv: return std::make_unique<CsvForm>();
    case CodebookFormat::kJson: return std::make_unique<JsonForm>();
    case CodebookFormat::kHtml: return std::make_unique<HtmlForm>();
  }
  // Reached only by a format value outside the enumerators; it gets the text form.
  return std::make_unique<TextForm>();
}

}  // namespace

std::string CodebookKindName(int32_t code) {
  switch (code) {
    case MISSING: return "MISSING";
    case NOTAPPL: return "NOTAPPL";
    case DEFAULT: return "DEFAULT";
    // A code of 7 gives "special 7", so two different codes never share a name and their totals
    // stay apart.
    default: return "special " + std::to_string(code);
  }
}

// ---- CodeCounter ----------------------------------------------------------------

CodeCounter::CodeCounter(const DataLayout& layout) : layout_(layout), items_(layout.items.size()) {
  // The counts of all items lie in one array, each item having a stretch that begins at its
  // firstCount. Items with 3, 0 and 2 values begin at 0, 3 and 3, and the array has 5 places. A
  // negative number of values is taken as none.
  uint64_t values = 0;
  for (size_t k = 0; k < layout.items.size(); ++k) {
    items_[k].firstCount = values;
    values += static_cast<uint64_t>(std::max(layout.items[k].values, 0));
  }
  counts_.assign(values, 0);
}

namespace {

// The index as four bytes, highest first: 258 gives 00 00 01 02. The fixed length lets a code
// follow without a separator, and the byte order makes the keys sort by item.
std::string IndexKey(uint32_t index) {
  std::string key(4, '\0');
  for (int k = 0; k < 4; ++k) key[k] = static_cast<char>((index >> (24 - 8 * k)) & 0xff);
  return key;
}

}  // namespace

// Counts a field whose code is in no value. For each item, `unlisted` equals the counts of its
// kept codes plus `rest`.
void CodeCounter::Unlisted(uint32_t index, Item& it, const std::string& code) {
  ++it.unlisted;
  std::string key = IndexKey(index) + code;
  // A code already kept goes on being counted after a limit is reached. The limits, one per item
  // and one over all items, hold back only new codes, which then add to `rest` without their text.
  if (const auto at = unlisted_.find(key); at != unlisted_.end()) {
    ++at->second;
  } else if (it.kept < kUnlistedKept && unlisted_.size() < kUnlistedTotal) {
    unlisted_.emplace(std::move(key), 1);
    ++it.kept;
  } else {
    ++it.rest;
  }
}

// Puts each field in exactly one place: a listed value, blank, not a number, or unlisted. These
// four therefore add up to `fields`. The order of the tests matters, since a listed value wins
// over a blank: a field of blanks that a value lists is counted under that value.
void CodeCounter::Count(const DataField& field) {
  const uint32_t index = static_cast<uint32_t>(field.index);
  Item& it = items_[index];
  const DataItem& item = layout_.items[index];
  ++it.fields;
  if (field.value >= 0) {
    ++counts_[it.firstCount + static_cast<uint64_t>(field.value)];
    // Numbers under a special value, such as 99 listed as MISSING, are counted but kept out of the
    // minimum, maximum and mean.
    if (!item.numeric || !field.number || layout_.Special(item, field.value) != 0) return;
  } else if (field.blank) {
    ++it.blank;
    return;
  } else if (!item.numeric) {
    // Without the trim, a short code would be kept together with the blanks that fill up its
    // field.
    Unlisted(index, it, std::string(TrimRight(field.text)));
    return;
  } else if (!field.number) {
    ++it.notANumber;
    return;
  } else {
    // The code is written anew from the number, so that 5 and 05 are counted as one code. The
    // number then goes on to the statistics below, as unlisted numbers are valid ones.
    Unlisted(index, it, NumberText(*field.number));
  }
  const double number = *field.number;
  // The first number sets both ends whatever they held before, so `minimum` and `maximum` mean
  // something only once `numbers` is above 0.
  if (it.numbers == 0 || number < it.minimum) it.minimum = number;
  if (it.numbers == 0 || number > it.maximum) it.maximum = number;
  it.sum += number;
  ++it.numbers;
}

// Gathers the result for one item from the shared array and map; the counter itself is not
// changed.
ItemCounts CodeCounter::Counts(uint32_t index) const {
  const Item& it = items_[index];
  ItemCounts c;
  c.fields = it.fields;
  c.byValue.assign(
      counts_.begin() + static_cast<ptrdiff_t>(it.firstCount),
      counts_.begin() + static_cast<ptrdiff_t>(it.firstCount) + std::max(layout_.items[index].values, 0));
  c.blank = it.blank;
  c.notANumber = it.notANumber;
  c.unlisted = it.unlisted;
  c.unlistedRest = it.rest;
  c.numbers = it.numbers;
  c.minimum = it.minimum;
  c.maximum = it.maximum;
  c.sum = it.sum;
  // The codes of one item stand next to each other in the map, as their keys begin with the same
  // four bytes. The loop starts at the first such key and stops at the first with another
  // beginning; substr(4) takes the index off again.
  const std::string key = IndexKey(index);
  for (auto at = unlisted_.lower_bound(key); at != unlisted_.end() && at->first.compare(0, 4, key) == 0;
       ++at) {
    c.unlistedCodes.emplace_back(at->first.substr(4), at->second);
  }
  if (layout_.items[index].numeric) {
    // The map has the codes in byte order, where 10 comes before 9; numeric items are put in order
    // of their numbers instead.
    std::sort(c.unlistedCodes.begin(), c.unlistedCodes.end(), [](const auto& a, const auto& b) {
      return PlainNumber(a.first).value_or(0) < PlainNumber(b.first).value_or(0);
    });
  }
  return c;
}

// ---- The codebook ---------------------------------------------------------------

namespace {

// Holds the state shared by the steps of one codebook. Layout and Count are called only when there
// is a data file, Layout first; Write follows in either case, and Produce comes last.
class Codebook {
 public:
  Codebook(const CodebookRequest& request, const std::string& path, FileSystem& fs)
      : request_(request),
        path_(path),
        fs_(fs),
        copy_(fs),
        contents_(fs),
        body_(fs),
        record_(fs),
        form_(MakeForm(request.format)) {}

  // The layout the data file is read by: a first reading of the
  // dictionary, which keeps a copy of an input that cannot be read again.
  Error Layout() {
    struct stat st {};
    // Looked up before reading, because the copy has to be taken while the one reading goes on. A
    // path that Stat fails on is treated like a pipe and copied.
    regular_ = fs_.Stat(path_, st) == 0 && S_ISREG(st.st_mode);
    StreamTarget target;
    if (!regular_) target.tap = [&](std::string_view piece) { copy_.Append(piece); };
    return ReadDataLayout(fs_, path_, layout_, target);
  }

  DataReadResult Count() {
    // The counter takes its size from the layout, so Layout must have succeeded before.
    counter_.emplace(layout_);
    struct Visitor : DataVisitor {
      explicit Visitor(CodeCounter& counter) : counter(counter) {}
      void Field(const DataLine&, const DataField& field) override { counter.Count(field); }
      CodeCounter& counter;
    } visitor(*counter_);
    DataReadResult result = ReadDataFile(fs_, request_.dataPath, layout_, visitor);
    // Kept for the opening of the codebook, which Produce writes much later.
    lines_ = result.lines;
    return result;
  }

  // The codebook written while the dictionary is read (again), an item at
  // a time: each record's items wait in a SpillBuffer until its end gives
  // its heading (its type code stands after them).
  Error Write() {
    StreamTarget target;
    // The names and labels arrive on their own during the reading; Produce needs those of the
    // dictionary, and the level's label waits for its heading.
    target.heading = [&](korva::Heading what, const std::string& text) {
      if (what == korva::Heading::kDictionaryName) name_ = text;
      if (what == korva::Heading::kDictionaryLabel) label_ = text;
      if (what == korva::Heading::kLevelLabel) level_.label = text;
    };
    bool levelPending = false, headNext = false;
    int32_t next = 1;
    int64_t index = 0;
    uint32_t counted = 0;
    // A level's heading is held back until its first record opens, the next level opens or the
    // dictionary ends, because its name and label come only after the level itself is announced. A
    // level without records still gets its heading this way.
    const auto flushLevel = [&] {
      if (levelPending) body_.Append(form_->Level(level_));
      levelPending = false;
    };
    target.place = [&](Place place, const std::string* name, std::string&) {
      if (place == Place::kLevel) {
        // A call without a name announces a new level or record; a later call brings the name.
        if (name == nullptr) {
          flushLevel();
          level_ = Banner{};
          levelPending = true;
          headNext = true;
        } else {
          level_.name = *name;
        }
      } else if (name == nullptr) {
        flushLevel();
        record_ = SpillBuffer(fs_);
        record = Banner{};
        // The first record announced after a level is its head record; those after it are ordinary
        // ones.
        record.head = headNext;
        record.levelName = level_.name;
        headNext = false;
        // Items without a start of their own are placed from column 1 again in each record.
        next = 1;
      } else {
        // Taken as soon as it is known, since the items are written with the record's name before
        // the whole record is handed over.
        record.name = *name;
      }
    };
    StreamVisitor visit;
    visit.item.wants = [](std::string_view) { return true; };
    visit.item.visit = [&](CDictItem& item, std::string&) {
      // An item that starts at 0 follows the one before: after an item at column 1 with length 3,
      // the next begins at 4, and with length 2 it leaves `next` at 6. An item with its own start
      // moves `next` as well.
      const int32_t start = item.start > 0 ? item.start : next;
      next = start + item.length;
      ++index;
      std::optional<ItemCounts> counts;
      // Counts are matched to items by position alone, so this reading must meet the items in the
      // same order as the layout did.
      if (counter_ && counted < counter_->size()) counts = counter_->Counts(counted++);
      const ItemView view{item, start, index, level_, record, counts ? &*counts : nullptr};
      record_.Append(form_->Item(view));
      // Only the HTML form has a list of contents, which Produce puts ahead of the body.
      if (request_.format == CodebookFormat::kHtml) contents_.Append(form_->Contents(view));
      return false;
    };
    visit.record = [&](const CDictRecord& r) {
      record.name = r.name;
      record.label = r.label;
      record.typeCode = r.typeCode;
      record.typeStart = r.typeStart;
      // The heading goes into the body first and the waiting items after it, which turns the order
      // of reading into the order of the page.
      body_.Append(form_->Record(record));
      record_.ReadBack([&](std::string_view piece) { return body_.Append(piece); });
      // Must come before the buffer is replaced, or its error would be lost with it.
      Keep(record_);
      record_ = SpillBuffer(fs_);
    };
    Error error;
    // What check calls an error is refused, with its message and place.
    if (regular_ || !counter_) {
      // A regular file can be read a second time, and without a data file nothing has been read
      // yet. Only an input that Layout used up has to come from the copy.
      error = StreamCheckedDictionaryFile(fs_, path_, visit, target);
    } else {
      uint64_t at = 0;
      // Plays the part of a file over copy_: `at` is the file position, moved on by each read and
      // set by `seek`. A failed read gives -1, as read() would.
      const ChunkReader read = [&](char* data, size_t size) -> ssize_t {
        size_t got = 0;
        if (!copy_.ReadAt(at, data, size, got)) return -1;
        at += got;
        return static_cast<ssize_t>(got);
      };
      const ChunkSeeker seek = [&](int64_t offset) {
        at = static_cast<uint64_t>(offset);
        return true;
      };
      error = StreamDictionary(read, seek, visit, target);
    }
    // Covers a last level that had no records.
    flushLevel();
    Keep(record_);
    return error;
  }

  // Sends the codebook out and stops at the first piece that is refused or cannot be read back. It
  // needs Write to be finished, as the opening holds the name and label found there.
  bool Produce(const TextOutput& out) {
    if (!out(form_->Begin(name_, label_, request_.dataPath, lines_))) return false;
    if (request_.format == CodebookFormat::kHtml) {
      if (!contents_.ReadBack([&](std::string_view piece) { return out(piece); })) return false;
      if (!out(form_->EndContents())) return false;
    }
    if (!body_.ReadBack([&](std::string_view piece) { return out(piece); })) return false;
    return out(form_->End());
  }

  // Why a SpillBuffer failed, if one did.
  std::string BufferError() const {
    // The failure kept from a record's buffer that has since been replaced is named before those
    // of the buffers still held.
    if (!failed_.empty()) return failed_;
    for (const SpillBuffer* b : {&copy_, &contents_, &body_, &record_}) {
      if (!b->error().empty()) return b->error();
    }
    return "";
  }

 private:
  void Keep(const SpillBuffer& b) {
    // Only the first failure is kept.
    if (failed_.empty()) failed_ = b.error();
  }

  // The request, the path and the file system are held by reference and must outlive the Codebook.
  const CodebookRequest& request_;
  const std::string& path_;
  FileSystem& fs_;
  // Stays true when Layout is not called, so Write then reads the path directly.
  bool regular_ = true;
  std::string name_, label_, failed_;
  // The level and the record now being read; the views given to the form refer to them, so they
  // change as the reading goes on.
  Banner level_, record;
  SpillBuffer copy_, contents_, body_, record_;
  std::unique_ptr<Form> form_;
  DataLayout layout_;
  // Empty without a data file, which is how Write knows that there are no counts.
  std::optional<CodeCounter> counter_;
  int64_t lines_ = 0;
};

}  // namespace

// Writes to `outputPath`, or to `fd` when that path is empty. The dictionary is read to its end
// before any output begins, so one that is refused leaves the output untouched.
CodebookOutcome WriteCodebookFile(const CodebookRequest& request, const std::string& inputPath,
                                  const std::string& outputPath, int fd, FileSystem& fs) {
  CodebookOutcome outcome;
  try {
    Codebook book(request, inputPath, fs);
    if (!request.dataPath.empty()) {
      outcome.error = book.Layout();
      if (!outcome.error.ok()) return outcome;
      const DataReadResult read = book.Count();
      if (!read.error.ok()) {
        outcome.error = read.error;
        // Tells the caller that the error lies in the data file and not in the dictionary.
        outcome.dataFault = true;
        return outcome;
      }
    }
    outcome.error = book.Write();
    if (!outcome.error.ok()) return outcome;
    // Write does not look at the result of each append, so a buffer that failed is noticed here,
    // before an incomplete codebook is put out.
    if (!book.BufferError().empty()) {
      outcome.error = {ErrorKind::kCannotSave, book.BufferError()};
      return outcome;
    }
    const TextProducer produce = [&](const TextOutput& out) { return book.Produce(out); };
    if (!outputPath.empty()) {
      outcome.error = ReplaceFileAtomically(outputPath, produce, fs);
      return outcome;
    }
    // Leaves the reason of a failed write in outcome.error, where the test below looks for it.
    const auto write = [&](std::string_view piece) {
      outcome.error = WriteWhole(fs, fd, piece);
      return outcome.error.ok();
    };
    if (!book.Produce(TextOutput{write,
                                 [&](std::string& piece) {
                                   // This second way of output takes a string that the producer
                                   // fills again, so it is emptied after writing.
                                   const bool ok = write(piece);
                                   piece.clear();
                                   return ok;
                                 }}) &&
        outcome.error.ok()) {
      // Output stopped although no write failed, so a buffer could not be read back and its error
      // is the one to report.
      outcome.error = {ErrorKind::kCannotSave, book.BufferError()};
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory in any step above ends here as an ordinary error.
    outcome.error = {ErrorKind::kUnreadable, "not enough memory to read '" + inputPath + "'"};
  }
  return outcome;
}

}  // namespace korva
