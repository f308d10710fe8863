/*
 * Turns a checked dictionary into a DDI Codebook 2.5 XML document describing its fixed-width data
 * file. ExportDdiFile has the dictionary streamed through callbacks into a DdiWriter, which
 * numbers variables V1, V2 and so on and record groups R1, R2 and so on, and keeps their XML in
 * spill buffers. The document is assembled in Finish, because the file's structure and the notes
 * on replaced characters, which stand near the top, are known only after the last item. A refusal
 * found on the way is remembered and reported once the input has been read, before any output is
 * written.
 */
#include "edits/export_ddi.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edits/meaning_check.h"
#include "edits/quoted.h"

namespace korva {
namespace {

// The document's own identifiers: the data file, its record groups and its
// variables (xs:ID values, never a dictionary's name).
constexpr std::string_view kFileId = "F1";
// In the variables' text, a variable's record group waits between these two
// bytes (which escaped text never holds) until the end says whether the
// file has several kinds of record.
constexpr char kGroupOpen = '\x01';
constexpr char kGroupClose = '\x02';

// A special value's kind as the dictionary writes it: its name for the
// three kinds, else its code.
std::string MissType(int32_t code) {
  switch (code) {
    case MISSING: return "MISSING";
    case NOTAPPL: return "NOTAPPL";
    case DEFAULT: return "DEFAULT";
    default: return std::to_string(code);
  }
}

// Calls must follow the dictionary's order: BeginLevel, Head before a level's head record,
// BeginRecord, Item for each item, then EndRecord. Finish comes once after all of them, and
// Warnings after Finish, since escaping the title can still add a replacement.
class DdiWriter {
 public:
  explicit DdiWriter(FileSystem& fs) : vars_(fs, kBound), groups_(fs, kBound), notes_(fs, kBound) {}

  // A level begins: its identifiers (its head's items) follow.
  void BeginLevel() {
    // The depth only goes up, so each level begun counts as lying below the one before it, and its
    // identifiers have their own slot in keys_.
    ++depth_;
    if (keys_.size() < depth_) keys_.resize(depth_);
    keys_[depth_ - 1].clear();
  }
  // The next record to begin is its level's head.
  void Head() { nextIsHead_ = true; }
  void BeginRecord() {
    recordItems_ = 0;
    nextColumn_ = 1;
    // The mark set by Head serves one record only: it is taken here and cleared, so the next
    // record is an ordinary one unless Head is called again.
    inHead_ = nextIsHead_;
    nextIsHead_ = false;
  }

  void Item(const CDictItem& item) {
    // Both are set before any text is escaped, because Replaced reads them to say where a
    // character was replaced. The count has not been raised yet, hence the plus one.
    current_ = item.name;
    subject_ = "variable V" + std::to_string(count_ + 1);
    // A record group gets its number at its first item, so a record without items uses none and
    // the numbers have no gaps.
    if (recordItems_++ == 0) ++groups_count_;
    const std::string id = "V" + std::to_string(++count_);
    if (inHead_ && depth_ > 0) keys_[depth_ - 1] += (keys_[depth_ - 1].empty() ? "" : " ") + id;
    // An item without a start column follows the previous one. After an item in columns 1 to 5, an
    // item with start 0 and length 3 gets StartPos 6 and EndPos 8, and the next free column
    // becomes 9.
    const int32_t start = item.start > 0 ? item.start : nextColumn_;
    nextColumn_ = start + item.length;
    const bool numeric = item.contentType == 0;
    std::string out = "    <var ID=\"" + id + "\" name=\"" + Text(item.name, true) + "\" files=\"" +
                      std::string(kFileId) + "\" dcml=\"" + std::to_string(item.decimals) + "\"";
    // Only the bare group identifier goes between the marks. Finish turns it into a rectype
    // attribute or drops it, so it has to stay inside the still open var tag.
    out += kGroupOpen;
    out += "R" + std::to_string(groups_count_);
    out += kGroupClose;
    out += ">\n      <location StartPos=\"" + std::to_string(start) + "\"";
    if (item.length > 0) out += " EndPos=\"" + std::to_string(start + item.length - 1) + "\"";
    out += " width=\"" + std::to_string(item.length) + "\" fileid=\"" + std::string(kFileId) + "\"/>\n";
    // The elements from here on keep the order the DDI schema sets for the children of var: label,
    // question, valid ranges, invalid ranges, universe, categories, format. Moving one would make
    // the document invalid.
    if (!item.label.empty()) out += "      <labl>" + Text(item.label, false) + "</labl>\n";
    if (!item.question.empty()) {
      out += "      <qstn>\n        <qstnLit>" + Text(item.question, false) + "</qstnLit>\n      </qstn>\n";
    }
    // The first value set is the item's own (its labels and its missing
    // codes); the others group its codes other ways.
    const CDictVSet* vset = item.valueSets.empty() ? nullptr : &item.valueSets[0];
    // The string starts by closing the max attribute and leaves its own value open for the quote
    // that follows it. With decimals a range ends as max="9.5" UNITS="REAL"/>, without them as
    // max="9"/>.
    const char* const units = item.decimals > 0 ? "\" UNITS=\"REAL" : "";
    // Two passes over the same values, valid ones first and special ones second, because each kind
    // needs its own enclosing element. A pass that finds no range writes no element.
    for (const bool special : {false, true}) {
      std::string ranges;
      if (vset != nullptr) {
        for (const CDictValue& value : vset->values) {
          if (value.isSpecial != special) continue;
          for (const CDictVPair& pair : value.pairs) {
            // A pair with an empty upper end is a single code; it becomes a category further down,
            // not a range.
            if (pair.to.empty()) continue;
            ranges += "        <range min=\"" + Text(pair.from, true) + "\" max=\"" + Text(pair.to, true) +
                      units + "\"/>\n";
          }
        }
      }
      if (ranges.empty()) continue;
      const char* const tag = special ? "invalrng" : "valrng";
      out += std::string("      <") + tag + ">\n" + ranges + "      </" + tag + ">\n";
    }
    if (!item.universe.empty()) out += "      <universe>" + Text(item.universe, false) + "</universe>\n";
    if (vset != nullptr) {
      for (const CDictValue& value : vset->values) {
        // Each single code is a category of its own, so a value with the codes 1 and 2 gives two,
        // both carrying its label and note.
        for (const CDictVPair& pair : value.pairs) {
          if (!pair.to.empty()) continue;
          out += "      <catgry";
          if (value.isSpecial) out += " missing=\"Y\" missType=\"" + MissType(value.specialCode) + "\"";
          out += ">\n        <catValu>" + Text(pair.from, false) + "</catValu>\n";
          if (!value.label.empty()) out += "        <labl>" + Text(value.label, false) + "</labl>\n";
          if (!value.note.empty()) out += "        <txt>" + Text(value.note, false) + "</txt>\n";
          out += "      </catgry>\n";
        }
      }
    }
    out += std::string("      <varFormat type=\"") + (numeric ? "numeric" : "character") + "\"/>\n";
    out += "    </var>\n";
    vars_.Append(out);
  }

  // Must run after the record's items and before the next record's first item, since it takes the
  // current group number as this record's. A record without items is left out and its type code is
  // not compared with the others.
  void EndRecord(const CDictRecord& record) {
    if (recordItems_ == 0) return;
    current_ = record.name;
    subject_ = "record group R" + std::to_string(groups_count_);
    Agree(record);
    std::string out = "        <recGrp ID=\"R" + std::to_string(groups_count_) + "\"";
    // The identifiers of the record's case: the heads' items of its level
    // and of every level above it.
    std::string keys;
    // With V1 and V2 in the first level's head and V5 in the second's, a record of the second
    // level gets keyvar "V1 V2 V5", and one of the first level "V1 V2".
    for (size_t k = 0; k < depth_ && k < keys_.size(); ++k) {
      if (keys_[k].empty()) continue;
      if (!keys.empty()) keys += ' ';
      keys += keys_[k];
    }
    if (!keys.empty()) out += " keyvar=\"" + keys + "\"";
    if (!record.typeCode.empty()) {
      out += " rectype=\"" + Text(record.typeCode, true) + "\" rtypeloc=\"" +
             std::to_string(record.typeStart > 0 ? record.typeStart : 1) + "\" rtypewidth=\"" +
             std::to_string(record.typeCode.size()) + "\" rtypevtype=\"character\"";
    }
    const std::string& label = record.label.empty() ? record.name : record.label;
    out += ">\n          <labl>" + Text(label, false) + "</labl>\n        </recGrp>\n";
    groups_.Append(out);
  }

  // The dictionary's name and label, as the reader reads them.
  void Heading(korva::Heading heading, const std::string& text) {
    if (heading == korva::Heading::kDictionaryName) name_ = text;
    if (heading == korva::Heading::kDictionaryLabel) label_ = text;
  }

  bool Finish(const TextOutput& out) {
    current_ = name_;
    subject_ = "the study's title";
    // Title and name are escaped before the notes are read back: a character replaced in them adds
    // a note, which would otherwise come too late. Without a label the name serves as the title.
    const std::string title = Text(label_.empty() ? name_ : label_, false);
    const std::string id = Text(name_, false);
    std::string top = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    top +=
        "<!-- Written by korva-dict export. Each special value (MISSING, NOTAPPL, DEFAULT) is a category "
        "with missing=\"Y\" and its kind in missType. -->\n";
    if (!out(top) || !notes_.ReadBack(out.put)) return false;
    std::string text = "<codeBook xmlns=\"ddi:codebook:2_5\" version=\"2.5\">\n";
    text += "  <stdyDscr>\n    <citation>\n      <titlStmt>\n        <titl>" + title + "</titl>\n";
    if (!name_.empty()) text += "        <IDNo>" + id + "</IDNo>\n";
    text += "      </titlStmt>\n    </citation>\n  </stdyDscr>\n";
    const bool several = groups_count_ > 1;
    text += "  <fileDscr ID=\"" + std::string(kFileId) + "\">\n    <fileTxt>\n      <fileStrc type=\"" +
            (several ? "hierarchical" : "rectangular") + "\"";
    if (!out(text)) return false;
    if (several) {
      if (!out(">\n") || !groups_.ReadBack(out.put) || !out("      </fileStrc>\n")) return false;
    } else if (!out("/>\n")) {
      return false;
    }
    if (!out("    </fileTxt>\n  </fileDscr>\n  <dataDscr>\n")) return false;
    // The record group of each variable: said where there are several.
    bool inGroup = false;
    std::string piece;
    const bool ok = vars_.ReadBack([&](std::string_view from) {
      piece.clear();
      for (const char c : from) {
        if (c == kGroupOpen) {
          inGroup = true;
          if (several) piece += " rectype=\"";
        } else if (c == kGroupClose) {
          inGroup = false;
          if (several) piece += '"';
        } else if (!inGroup || several) {
          piece.push_back(c);
        }
      }
      return out(piece);
    });
    return ok && out("  </dataDscr>\n</codeBook>\n");
  }

  bool empty() const { return count_ == 0; }
  const std::string& refusal() const { return refusal_; }
  // The first error among the three buffers, or an empty string when none has failed.
  std::string bufferError() const {
    for (const SpillBuffer* b : {&vars_, &groups_, &notes_}) {
      if (!b->error().empty()) return b->error();
    }
    return {};
  }
  std::vector<ExportWarning> Warnings() const {
    if (replaced_.items == 0) return {};
    ExportWarning w = replaced_;
    w.what = "a control character, which XML 1.0 cannot hold, is replaced by U+FFFD";
    return {w};
  }

 private:
  static constexpr size_t kBound = 256 << 10;

  // `text` as XML 1.0 holds it, in an element's text or (`attribute`) in a
  // double-quoted attribute: markup characters as entities, line ends and
  // tabs as character references where a reader would change them, and a
  // character XML cannot hold (or a byte that is not UTF-8) as U+FFFD.
  std::string Text(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    bool replaced = false;
    for (size_t k = 0; k < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (c < 0x80) {
        ++k;
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '"': out += attribute ? "&quot;" : "\""; break;
          case '\'': out += "&apos;"; break;
          // Written as a reference in element text too, since an XML parser turns a bare carriage
          // return into a line feed. Line feeds and tabs need this only in attributes, where a
          // parser makes them spaces.
          case '\r': out += "&#13;"; break;
          case '\n': out += attribute ? "&#10;" : "\n"; break;
          case '\t': out += attribute ? "&#9;" : "\t"; break;
          default:
            if (c < 0x20) {
              out += "\xEF\xBF\xBD";
              replaced = true;
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
        continue;
      }
      // The lead byte gives the sequence's length, 0 for a stray continuation byte. Leads below C2
      // could only start overlong forms and those above F4 would pass 10FFFF. The length is
      // checked against the text's end before any further byte is read.
      const size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      bool good = n != 0 && k + n <= text.size() && c >= 0xC2 && c <= 0xF4;
      uint32_t cp = c & (0xFF >> (n + 1));
      for (size_t i = 1; good && i < n; ++i) {
        const unsigned char d = static_cast<unsigned char>(text[k + i]);
        good = (d & 0xC0) == 0x80;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (good) {
        // Refuses overlong forms, surrogates, FFFE and FFFF, and values beyond Unicode. The bytes
        // ED A0 80, for instance, decode to D800 and are refused.
        good = !((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)) ||
                 (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)));
      }
      if (good) {
        out.append(text.substr(k, n));
        k += n;
      } else {
        out += "\xEF\xBF\xBD";
        replaced = true;
        // Only one byte is passed over, so that good text after a broken sequence survives: E2 82
        // 41 gives two replacement characters and then the letter A.
        ++k;
      }
    }
    if (replaced) Replaced();
    return out;
  }

  // The records' type codes tell the data file's lines apart as every
  // export reads them: every record that has items has one, in the same
  // columns, each its own, or none has.
  void Agree(const CDictRecord& record) {
    const bool coded = !record.typeCode.empty();
    const int32_t start = record.typeStart > 0 ? record.typeStart : 1;
    const auto length = static_cast<int32_t>(record.typeCode.size());
    // The first record with items sets the pattern the later ones are held to. A start of 0 counts
    // as column 1, so records with starts 0 and 1 agree.
    if (!mixed_) {
      mixed_ = coded;
      typeStart_ = start;
      typeLength_ = length;
      firstRecord_ = record.name;
    } else if (*mixed_ != coded) {
      Refuse("record " + Quoted(record.name) + " has " + (coded ? "a type code" : "no type code") +
             " and record " + Quoted(firstRecord_) + " " + (coded ? "none" : "one") +
             ": either every record that has items has a type code, or none has");
    } else if (coded && (start != typeStart_ || length != typeLength_)) {
      Refuse("the type code of record " + Quoted(record.name) +
             " stands in other columns than that of record " + Quoted(firstRecord_));
    }
    if (coded && !codes_.insert(record.typeCode).second)
      Refuse("two records have the type code " + Quoted(record.typeCode));
  }
  void Refuse(std::string why) {
    // Only the first reason is kept; later ones are dropped while the reading goes on.
    if (refusal_.empty()) refusal_ = std::move(why);
  }

  // A character replaced in what is being written: a comment, and a count
  // toward the one warning, once per variable, record group or title.
  void Replaced() {
    if (subject_ == lastSubject_) return;
    lastSubject_ = subject_;
    if (replaced_.items++ == 0) replaced_.firstItem = current_;
    // The note names its subject by identifier, never by the dictionary's own text, which could
    // hold a double hyphen that an XML comment must not contain.
    notes_.Append("<!-- In " + subject_ +
                  ", a control character XML 1.0 cannot hold is replaced by U+FFFD. -->\n");
  }

  // Finish reads these back in another order than they are declared: the notes, then the groups if
  // there are several, then the variables.
  SpillBuffer vars_, groups_, notes_;
  int64_t count_ = 0;
  int64_t groups_count_ = 0;
  int64_t recordItems_ = 0;
  int32_t nextColumn_ = 1;
  std::string current_, subject_, lastSubject_;
  ExportWarning replaced_;
  size_t depth_ = 0;
  std::vector<std::string> keys_;  // each level's identifiers, by ID
  bool nextIsHead_ = false, inHead_ = false;
  // Whether the first record with items has a type code; empty until such a record has ended.
  std::optional<bool> mixed_;
  int32_t typeStart_ = 1, typeLength_ = 0;
  std::string firstRecord_, refusal_;
  std::unordered_set<std::string> codes_;
  std::string name_, label_;
};

}  // namespace

ExportOutcome ExportDdiFile(const std::string& inputPath, const std::string& outputPath, int fd,
                            FileSystem& fs) {
  ExportOutcome outcome;
  try {
    DdiWriter writer(fs);
    StreamVisitor visit;
    visit.item.wants = [](std::string_view) { return true; };
    visit.item.visit = [&writer](CDictItem& item, std::string&) {
      writer.Item(item);
      return false;
    };
    visit.record = [&writer](const CDictRecord& record) { writer.EndRecord(record); };
    StreamTarget target;
    target.place = [&writer](Place place, const std::string* name, std::string&) {
      // Only a call without a name begins something: a record for that place, a level for any
      // other.
      if (name != nullptr) return;
      if (place == Place::kRecord) {
        writer.BeginRecord();
      } else {
        writer.BeginLevel();
      }
    };
    target.head = [&writer] { writer.Head(); };
    target.heading = [&writer](Heading heading, const std::string& text) { writer.Heading(heading, text); };
    outcome.error = StreamCheckedDictionaryFile(fs, inputPath, visit, target);
    if (!outcome.error.ok()) return outcome;
    // Checked before any output is made, so a refused dictionary leaves the target untouched.
    // Having no items takes precedence over a refusal.
    if (writer.empty() || !writer.refusal().empty()) {
      outcome.error = {ErrorKind::kRefused,
                       writer.empty() ? "the dictionary has no items to export" : writer.refusal()};
      outcome.dictionaryFault = true;
      return outcome;
    }
    const TextProducer produce = [&](const TextOutput& out) { return writer.Finish(out); };
    if (outputPath.empty()) {
      // A descriptor cannot be rolled back, so the whole document is made in a buffer first and
      // reaches the descriptor only if every part was produced.
      SpillBuffer text(fs);
      const bool made = produce(TextOutput{[&](std::string_view piece) { return text.Append(piece); },
                                           [&](std::string& piece) {
                                             const bool ok = text.Append(piece);
                                             piece.clear();
                                             return ok;
                                           }});
      outcome.warnings = writer.Warnings();
      if (!made) {
        // The failure may lie in this buffer or in one of the writer's own; this buffer's error is
        // reported first.
        outcome.error = {ErrorKind::kCannotSave, text.error().empty() ? writer.bufferError() : text.error()};
        return outcome;
      }
      text.ReadBack([&](std::string_view piece) {
        outcome.error = WriteWhole(fs, fd, piece);
        return outcome.error.ok();
      });
      return outcome;
    }
    outcome.error = ReplaceFileAtomically(outputPath, produce, fs);
    if (outcome.error.ok()) outcome.warnings = writer.Warnings();
  } catch (const std::bad_alloc&) {
    outcome.error = {ErrorKind::kUnreadable, "not enough memory to export '" + inputPath + "'"};
  }
  return outcome;
}

}  // namespace korva
