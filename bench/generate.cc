// Writes deterministic dictionaries for the benchmarks.
//
//   korva-generate OUT BYTES        a census-like dictionary of about BYTES
//   korva-generate OUT --one-vset N one item whose value set holds N values,
//                                   every other one special
//   korva-generate OUT --plain-vset N  the same with no special value
//   korva-generate OUT --one-name N    N census-like items in records of 200,
//                                      every one named AGE
//   korva-generate OUT --specials N    one item whose value set holds N
//                                      special values, each code once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary/dictionary_file.h"
#include "dictionary/json_writer.h"
#include "dictionary/model.h"

namespace {

using namespace korva;

// A fixed sequence, the same on every machine.
class Sequence {
 public:
  // The state steps by a 64-bit multiply and add that wraps on overflow, which unsigned arithmetic
  // defines. Only the top 31 bits are used, because the low bits of such a sequence repeat after
  // short periods. The result lies in 0 to bound - 1, so `bound` must not be zero.
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33) % bound;
  }

 private:
  // Each builder below makes its own Sequence, so each starts from this state and the same
  // arguments give the same dictionary. Another seed changes the census-like data.
  uint64_t state_ = 20261216;
};

// Words and MakeItem both write the count 20 out: a shorter table would be read past its end, and
// words added here stay unused until both are changed. Each word starts with a lower-case letter,
// which Words relies on.
const char* const kWords[] = {"household", "member",   "age",      "school",     "work",
                              "income",    "dwelling", "water",    "toilet",     "fuel",
                              "land",      "crop",     "animal",   "birth",      "death",
                              "migration", "language", "religion", "disability", "marital"};

// `count` must be at least 1, since the first letter is rewritten without a check for empty text.
std::string Words(Sequence& seq, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += kWords[seq.Next(20)];
  }
  // Shifts a lower-case ASCII letter to upper case: "water fuel" becomes "Water fuel".
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

CDictValue Plain(const std::string& label, const std::string& from, const std::string& to = "") {
  CDictValue value;
  value.label = label;
  value.pairs.push_back({from, to, {}});
  return value;
}

// A plain value with the special marks added. A code other than MISSING or NOTAPPL, such as
// DEFAULT, leaves the keyword untouched.
CDictValue Special(int32_t code, const std::string& label, const std::string& from) {
  CDictValue value = Plain(label, from);
  value.isSpecial = true;
  value.specialCode = code;
  if (code == MISSING) value.keyword = "MISSING";
  if (code == NOTAPPL) value.keyword = "NOTAPPL";
  return value;
}

// Each draw from `seq` moves all later ones, so adding, dropping or reordering a draw here changes
// the rest of the generated dictionary, not just this item.
CDictItem MakeItem(Sequence& seq, int number) {
  CDictItem item;
  char name[32];
  // Number 47 gives "Q000047_water", as 47 % 20 is 7. The number keeps names distinct, and the
  // longest word still fits the buffer.
  std::snprintf(name, sizeof name, "Q%06d_%s", number, kWords[number % 20]);
  item.name = name;
  item.label = Words(seq, 2 + static_cast<int>(seq.Next(6)));
  item.length = 1 + static_cast<int32_t>(seq.Next(4));
  item.contentType = seq.Next(5) == 0 ? 1 : 0;
  // About one item in eight carries a member the model has no field for. Key and value are both
  // JSON text, which is why the key includes its own quotes.
  if (seq.Next(8) == 0)
    item.unknown.push_back({"\"x-universe\"", "{\"minAge\":" + std::to_string(seq.Next(20)) + "}"});
  const int vsets = static_cast<int>(seq.Next(3));
  for (int v = 0; v < vsets; ++v) {
    CDictVSet& vset = item.valueSets.emplace_back();
    vset.name = item.name + "_VS" + std::to_string(v + 1);
    vset.label = Words(seq, 2);
    const int values = 3 + static_cast<int>(seq.Next(8));
    for (int k = 0; k < values; ++k) {
      // Kinds 0 to 3 each come up about once in 12 values, and the other eight give an ordinary
      // single code. Values are drawn independently, so one set can hold the same special code
      // twice or none at all.
      const uint32_t kind = seq.Next(12);
      const std::string code = std::to_string(k + 1);
      if (kind == 0) {
        // The code is as many nines as the item is long: length 3 gives "999".
        vset.values.push_back(
            Special(MISSING, "Don't know", std::string(static_cast<size_t>(item.length), '9')));
      } else if (kind == 1) {
        vset.values.push_back(Special(NOTAPPL, "Not applicable", " "));
      } else if (kind == 2) {
        vset.values.push_back(Special(DEFAULT, "Anything else", ""));
      } else if (kind == 3) {
        // A range: k = 2 gives "3" to "12", which overlaps the codes of the values after it.
        vset.values.push_back(Plain(Words(seq, 3), code, std::to_string(k + 10)));
      } else {
        vset.values.push_back(Plain(Words(seq, 1 + static_cast<int>(seq.Next(4))), code));
      }
    }
  }
  return item;
}

// Fills levels until the item count is reached. A full level takes 3 + 50 * 200 = 10,003 items, so
// 30,000,000 bytes ask for 13,954 items: one full level, then a second with 3 ID items, 19 full
// records and one of 148.
CDataDict CensusOfSize(size_t target) {
  Sequence seq;
  CDataDict dict;
  dict.name = "GENERATED";
  dict.label = "Generated census dictionary";
  // About 2,150 bytes of file per item.
  const size_t items = target / 2150 + 1;
  // Runs on across levels and records, so item names stay distinct in the whole dictionary.
  size_t made = 0;
  for (int l = 0; made < items; ++l) {
    CDictLevel& level = dict.levels.emplace_back();
    level.name = "LEVEL" + std::to_string(l + 1);
    level.label = Words(seq, 2);
    level.head.name = "ID" + std::to_string(l + 1);
    // The three ID items are made without checking the target, so the total can pass it by up to
    // two; a target of 0 gives three items.
    for (int i = 0; i < 3; ++i) level.head.items.push_back(MakeItem(seq, static_cast<int>(made++)));
    for (int r = 0; r < 50 && made < items; ++r) {
      CDictRecord& record = level.records.emplace_back();
      record.name = "REC" + std::to_string(l + 1) + "_" + std::to_string(r + 1);
      record.label = Words(seq, 3);
      for (int i = 0; i < 200 && made < items; ++i)
        record.items.push_back(MakeItem(seq, static_cast<int>(made++)));
    }
  }
  return dict;
}

// `count` items as the census-like file makes them, all of one name.
CDataDict OneName(int count) {
  Sequence seq;
  CDataDict dict;
  dict.name = "ONENAME";
  CDictLevel& level = dict.levels.emplace_back();
  level.name = "LEVEL1";
  for (int made = 0; made < count;) {
    CDictRecord& record = level.records.emplace_back();
    // The size is taken after the record was added, so names start at REC1.
    record.name = "REC" + std::to_string(level.records.size());
    for (int i = 0; i < 200 && made < count; ++i) {
      record.items.push_back(MakeItem(seq, made++));
      // Only the item is renamed, after MakeItem has built it: its value sets keep names made from
      // the generated one, such as "Q000002_age_VS1".
      record.items.back().name = "AGE";
    }
  }
  return dict;
}

// `allSpecial` wins over `specials`. A count of zero or less leaves the value set empty.
CDataDict OneValueSet(int count, bool specials, bool allSpecial = false) {
  CDictItem item;
  item.name = "BIG";
  item.label = "One very large value set";
  item.length = 7;
  CDictVSet& vset = item.valueSets.emplace_back();
  vset.name = "BIG_VS1";
  for (int i = 0; i < count; ++i) {
    const std::string code = std::to_string(i);
    if (allSpecial) {
      // Codes start at 1000000 so that each fills the item's length of 7, up to 9,000,000 values.
      vset.values.push_back(Special(MISSING, "Special " + code, std::to_string(1000000 + i)));
    } else if (specials && i % 2 == 1) {
      // Even positions fall through to plain values; 1, 5, 9 become MISSING and 3, 7, 11 NOTAPPL.
      vset.values.push_back(Special(i % 4 == 1 ? MISSING : NOTAPPL, "Special " + code, code));
    } else {
      vset.values.push_back(Plain("Value " + code, code));
    }
  }
  CDataDict dict;
  dict.name = "ONEVSET";
  dict.levels.emplace_back().records.emplace_back().items.push_back(std::move(item));
  return dict;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "use: %s OUT BYTES | OUT --one-vset N | OUT --plain-vset N | OUT --one-name N | OUT --specials N\n",
        argv[0]);
    return 2;
  }
  CDataDict dict;
  // A mode is recognised only with exactly three arguments after the program name; other command
  // lines reach the last branch, which reads the second argument as a byte count.
  if (argc == 4 && std::strcmp(argv[2], "--one-vset") == 0) {
    dict = OneValueSet(std::atoi(argv[3]), true);
  } else if (argc == 4 && std::strcmp(argv[2], "--specials") == 0) {
    dict = OneValueSet(std::atoi(argv[3]), true, true);
  } else if (argc == 4 && std::strcmp(argv[2], "--one-name") == 0) {
    dict = OneName(std::atoi(argv[3]));
  } else if (argc == 4 && std::strcmp(argv[2], "--plain-vset") == 0) {
    dict = OneValueSet(std::atoi(argv[3]), false);
  } else {
    dict = CensusOfSize(std::strtoull(argv[2], nullptr, 10));
  }
  if (const Error error = SaveDictionary(dict, argv[1]); !error.ok()) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], error.reason.c_str());
    return 1;
  }
  return 0;
}
