#include "dictionary/json_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "dictionary/format.h"
#include "dictionary/json_layout.h"
#include "dictionary/json_scanner.h"
#include "dictionary/json_text.h"
#include "dictionary/json_tokens.h"

namespace korva {
namespace {

// The patterns of one of the format's tables of members.
std::span<const NamePattern> NamePatternsOf(std::span<const Member> rows) {
  if (rows.data() == kItemMembers) return kNamePatterns<kItemMembers>;
  if (rows.data() == kValueMembers) return kNamePatterns<kValueMembers>;
  if (rows.data() == kPairMembers) return kNamePatterns<kPairMembers>;
  if (rows.data() == kValueSetMembers) return kNamePatterns<kValueSetMembers>;
  if (rows.data() == kRecordMembers) return kNamePatterns<kRecordMembers>;
  if (rows.data() == kLevelMembers) return kNamePatterns<kLevelMembers>;
  if (rows.data() == kDictionaryMembers) return kNamePatterns<kDictionaryMembers>;
  return {};  // any other table: the general path alone
}

// The dictionary walk over the scanner's tokens, writing the layout as it
// reads.
class Streamer : JsonScanner, LayoutWriter {
 public:
  Streamer(const ChunkReader& read, const ChunkSeeker& seek, const StreamVisitor& visit, StreamTarget& target)
      : JsonScanner(read, seek, target.tap, target.unknownMember), LayoutWriter(target), visit_(visit) {
    FlushAsItGrows(root_.text, [](JsonScanner& scanner) { static_cast<Streamer&>(scanner).MaybeFlush(); });
  }

  Error Run() {
    if (!Body() && error_.ok()) Fail("not valid JSON");
    if (!error_.ok()) return error_;
    End();
    return error_;
  }

 private:
  // ---- Unknown members ----------------------------------------------------

  // Unknown members that follow one another in an object: where the first
  // one's name starts, and how many.
  struct UnknownRun {
    Mark start;
    size_t count = 0;
  };

  // The unknown members of the object being read. Those of an object held
  // whole (a value set, a value, or any object when a model is loaded) are
  // kept in `held`, as written. The others are checked and stepped over as
  // they are read and, when they are to be written (`remember`), read
  // again in their turn, after the known members: none is held, whatever
  // its length or their number. A run of them ends at a known member, met
  // at most once: an object has at most one run more than it has known
  // members.
  struct Unknowns {
    Unknowns() = default;
    explicit Unknowns(UnknownMembers& kept) : held(&kept) {}
    UnknownMembers* held = nullptr;
    bool remember = false;
    std::vector<UnknownRun> runs;
    bool inRun = false;  // whether the member read last was unknown
  };

  // Those of an object held whole, kept in `held`; or those of one that
  // streams, read again in their turn when they are written.
  Unknowns StreamedOr(bool holdWhole, UnknownMembers& held) {
    if (holdWhole) return Unknowns(held);
    Unknowns streamed;
    streamed.remember = writing_;
    return streamed;
  }

  // Walks the object at pos_, `what` naming it for the message when it is
  // not one. The members of `rows` go to known(place), each at most once;
  // the others to `unknown`.
  template <class Known>
  bool Members(std::string_view what, std::span<const Member> rows, UnknownMembers& unknown, Seen& seen,
               Known known) {
    Unknowns held(unknown);
    return Members(what, rows, held, seen, known);
  }
  template <class Known>
  bool Members(std::string_view what, std::span<const Member> rows, Unknowns& unknown, Seen& seen,
               Known known) {
    seen = Seen();
    const int c = SkipSpace();
    if (c != '{') return WrongValue(std::string(what) + " must be a JSON object");
    ++pos_;
    if (SkipSpace() == '}') {
      ++pos_;
      return true;
    }
    return MoreMembers(rows, unknown, seen, known, false);
  }

  // The members of an object from the next one on, or, when `afterMember`,
  // from what follows a member already read.
  template <class Known>
  bool MoreMembers(std::span<const Member> rows, UnknownMembers& unknown, Seen& seen, Known known,
                   bool afterMember) {
    Unknowns held(unknown);
    return MoreMembers(rows, held, seen, known, afterMember);
  }
  template <class Known>
  bool MoreMembers(std::span<const Member> rows, Unknowns& unknown, Seen& seen, Known known,
                   bool afterMember) {
    const std::span<const NamePattern> patterns = NamePatternsOf(rows);
    for (;;) {
      if (!afterMember) {
        size_t index = rows.size();
        std::string rawKey;
        // A run of unknown members is gone back to from its first name,
        // which stays in the buffer until its place is taken.
        int64_t keyAt = -1;
        if (unknown.remember) {
          SkipSpace();
          keyAt = pinned_ = Here();
        }
        const bool read = ReadKey(rows, patterns, seen, index, unknown.held != nullptr ? &rawKey : nullptr);
        pinned_ = -1;
        if (!read) return false;
        if (index == rows.size()) {
          if (!Unknown(unknown, rawKey, keyAt)) return false;
        } else {
          unknown.inRun = false;
          seen.Add(index);
          if (!known(index)) return false;
        }
      }
      afterMember = false;
      const int next = SkipSpace();
      ++pos_;
      if (next == '}') return true;
      if (next != ',') {
        --pos_;
        return Fail(Misplaced(next));
      }
    }
  }

  // An array written in the layout, elements at depth + 1.
  template <class Element>
  bool List(std::string_view member, int depth, Element element) {
    bool any = false;
    const bool ok = Elements(member, [&](bool first) {
      Text().append(first ? "[" : ",");
      PutNewline(depth + 1);
      any = true;
      MaybeFlush();
      return element(depth + 1);
    });
    if (!ok) return false;
    if (any) {
      PutNewline(depth);
      Text().push_back(']');
    } else {
      Text().append("[]");
    }
    return true;
  }

  // An unknown member, its name read: kept, when its object is held whole;
  // else checked and stepped over, and its place taken, when it is to be
  // read again in its turn.
  bool Unknown(Unknowns& unknown, std::string& rawKey, int64_t keyAt) {
    if (unknown.held != nullptr) {
      std::string value;
      if (!CaptureValue(value)) return false;
      unknown.held->push_back({std::move(rawKey), std::move(value)});
      return true;
    }
    if (unknown.remember) {
      if (!unknown.inRun) {
        unknown.runs.push_back({Mark{keyAt, Locate(keyAt)}, 0});
        comeBack_.push_back(keyAt);
        unknown.inRun = true;
      }
      ++unknown.runs.back().count;
    }
    return CheckValue();
  }

  // The unknown members of an object stepped over as it was read, from
  // where its reading ended: written at `depth` as the writer writes them,
  // or, with `keep` set, kept there instead. The reading goes back to each
  // run of them, and on again from where it was.
  bool PutUnknown(Unknowns& unknown, int depth, UnknownMembers* keep) {
    if (unknown.runs.empty()) return true;
    std::vector<UnknownRun> runs = std::move(unknown.runs);
    unknown.runs.clear();
    for (const UnknownRun& run : runs) {
      comeBack_.erase(std::find(comeBack_.rbegin(), comeBack_.rend(), run.start.offset).base() - 1);
    }
    if (keep == nullptr && !writing_) return true;
    const Mark resume = MarkHere();
    for (const UnknownRun& run : runs) {
      if (!GoTo(run.start)) return false;
      for (size_t k = 0; k < run.count; ++k) {
        if (k > 0) {
          SkipSpace();  // the comma between two of them
          ++pos_;
        }
        SkipSpace();
        std::string* key = &Text();
        if (keep != nullptr) {
          keep->emplace_back();
          key = &keep->back().key;
        } else {
          key->push_back(',');
          Newline(*key, depth);
        }
        if (!PassString(*key, nullptr)) return false;
        SkipSpace();  // the colon
        ++pos_;
        if (keep != nullptr) {
          if (!CaptureValue(keep->back().value)) return false;
          continue;
        }
        Text().append(": ");
        if (!CopyValue(Text())) return false;
      }
    }
    return GoTo(resume);
  }

  // ---- Members in the layout's order -------------------------------------

  // The known members of one object written in the layout's order although
  // they are read in any. Member i goes straight to the output when every
  // member before it is out. Else a list or an object is skipped, and read
  // again once its turn comes; a scalar is written into a channel of its own,
  // held until then.
  template <size_t N>
  class Slots {
   public:
    static constexpr size_t kSize = N;
    Slots(Streamer& stream, const Member (&rows)[N]) : s_(stream), rows_(rows) {}

    // Member i, at pos_, read and written by `write`. With `later`, a
    // scalar out of place is skipped and read again too: one whose writing
    // needs members that come before it.
    template <class Write>
    bool Put(size_t i, Write write, bool later = false) {
      if (i == next_) {
        if (!write()) return false;
        ++next_;
        return Drain();
      }
      if (later || rows_[i].kind == ValueKind::kList || rows_[i].kind == ValueKind::kObject ||
          s_.LongText()) {
        s_.SkipSpace();
        later_[i].emplace(Later{s_.MarkHere(), std::function<bool()>(write)});
        s_.comeBack_.push_back(later_[i]->mark.offset);
        return s_.SkipValue(later_[i]->mark, write);
      }
      held_[i].emplace();
      Channel* saved = s_.current_;
      s_.current_ = &*held_[i];
      const bool ok = write();
      s_.current_ = saved;
      return ok;
    }

    // At the object's end: the members still out of place, each member that
    // never came by write_default(i).
    template <class WriteDefault>
    bool Finish(WriteDefault write_default) {
      for (; next_ < N; ++next_) {
        if (!Placed()) write_default(next_);
      }
      return ok_;
    }

   private:
    struct Later {
      Mark mark;
      std::function<bool()> write;
    };

    // Writes the member at next_ if it was read out of place; false when it
    // was not, or when its reading fails (error_ then says why).
    bool Placed() {
      if (held_[next_]) {
        s_.current_->Append(*held_[next_]);
        held_[next_].reset();
        return true;
      }
      if (!later_[next_]) return false;
      const Later later = std::move(*later_[next_]);
      later_[next_].reset();
      std::vector<int64_t>& back = s_.comeBack_;
      back.erase(std::find(back.rbegin(), back.rend(), later.mark.offset).base() - 1);
      // Back to the member, and on from where the reading was.
      const Mark resume = s_.MarkHere();
      ok_ = ok_ && s_.GoTo(later.mark) && later.write() && s_.GoTo(resume);
      return true;
    }

    bool Drain() {
      while (next_ < N && (held_[next_] || later_[next_])) {
        Placed();
        ++next_;
      }
      return ok_;
    }

    Streamer& s_;
    const Member (&rows_)[N];
    size_t next_ = 0;
    bool ok_ = true;
    std::array<std::optional<Channel>, N> held_;
    std::array<std::optional<Later>, N> later_;
  };

  // ---- One object, of any kind --------------------------------------------

  // The moments at which a kind of object does something of its own while
  // Object reads it. A kind's hooks are lambdas, each taking its moment's
  // tag first; a kind leaves out those it has nothing to do at.
  struct Opened {};    // (Opened, Slots&): its brace written, its members not yet read
  struct Known {};     // (Known, At<place>, Slots&) -> bool: the known member at pos_, one overload a
                       // member of its own kind (a list, an object) or a simple one read its own way
  struct Named {};     // (Named, const Seen&) -> std::string: what a missing member's refusal calls it
  struct Checked {};   // (Checked, Position brace) -> bool: its members read, none required missing
  struct Absent {};    // (Absent, place): a member the file lacks, in its turn; else its default
  struct Finished {};  // (Finished): its known members written, its unknown ones not yet
  struct Keeps {};     // (Keeps) -> bool: whether the unknown members read again are kept, not written

  template <class... Hook>
  struct Kind : Hook... {
    using Hook::operator()...;
  };
  template <class... Hook>
  static Kind<Hook...> Hooks(Hook... hook) {
    return {hook...};
  }
  template <class Hook, class ObjectSlots, size_t... I>
  static constexpr bool KnowsSome(std::index_sequence<I...>) {
    return (std::is_invocable_v<Hook, Known, At<I>, ObjectSlots&> || ...);
  }

  // Whether `Hook` is a hook of one of the moments: one that is not would
  // never be called, as if left out.
  template <class Hook, class ObjectSlots>
  static constexpr bool kIsHook =
      std::is_invocable_v<Hook, Opened, ObjectSlots&> ||
      KnowsSome<Hook, ObjectSlots>(std::make_index_sequence<ObjectSlots::kSize>()) ||
      std::is_invocable_v<Hook, Named, const Seen&> || std::is_invocable_v<Hook, Checked, Position> ||
      std::is_invocable_v<Hook, Absent, size_t> || std::is_invocable_v<Hook, Finished> ||
      std::is_invocable_v<Hook, Keeps>;

  // How Object treats an object: `what` names it where it is not one, or
  // lacks a member it must have; its brace stands at `depth`, its members at
  // depth + 1. Its unknown members go to `unknown`, each as written, when it
  // is held whole; else they are checked and stepped over as they are read,
  // and read again after its known members, to be written (when the output
  // is, or with `remember`).
  struct Plan {
    std::string_view what;
    int depth;
    UnknownMembers& unknown;
    bool holdWhole;
    bool remember = false;
  };

  static constexpr bool HasRequired(std::span<const Member> rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const Member& member) { return member.presence == Presence::kRequired; });
  }

  // Reads the object at pos_ whose known members are the rows `Rows`, and
  // writes it in the layout as it reads: the brace, the known members in
  // the layout's order whatever the file's (Slots), an absent member's
  // default in its turn, the unknown members after them, the closing brace.
  // A member the file must have and lacks is refused at the brace. Each
  // known member goes to `kind`, which says what it does, and what else the
  // kind does at the moments above.
  // A simple member the kind does not read its own way goes to its field
  // of `numbers` (an integer, a word) or of `texts` (a text); one that is
  // null lets it pass, written, unkept.
  template <const auto& Rows, class Model, class... Hook>
  bool Object(const Plan& plan, Model* numbers, Model* texts, Kind<Hook...> kind) {
    static_assert((kIsHook<Hook, Slots<std::size(Rows)>> && ...), "a hook of no moment");
    const int inner = plan.depth + 1;
    // Where a refusal for a missing member points: the brace, which may have
    // left the buffer by then.
    constexpr bool kMayLack = HasRequired(Rows);
    Position brace;
    if constexpr (kMayLack) brace = Locate(Here());
    Text().push_back('{');
    Slots<std::size(Rows)> slots(*this, Rows);
    if constexpr (requires { kind(Opened{}, slots); }) kind(Opened{}, slots);
    Unknowns unknowns = StreamedOr(plan.holdWhole, plan.unknown);
    unknowns.remember = unknowns.remember || plan.remember;
    Seen seen;
    const auto known = [&]<size_t P>(At<P> at) {
      if constexpr (std::is_invocable_v<decltype(kind), Known, At<P>, decltype(slots)&>) {
        return kind(Known{}, at, slots);
      } else {
        static_assert(IsSimple(Rows[P].kind), "a member of its own kind needs its Known hook here");
        Model* const fields = Rows[P].kind == ValueKind::kText ? texts : numbers;
        return slots.Put(P, [this, inner, fields] { return PutSimple<Rows, P>(P == 0, inner, fields); });
      }
    };
    if (!Members(plan.what, Rows, unknowns, seen,
                 [&](size_t place) { return AtPlace<Rows>(place, known); })) {
      return false;
    }
    if constexpr (kMayLack) {
      if (const size_t missing = seen.FirstMissing(Rows); missing < std::size(Rows)) {
        std::string why;
        if constexpr (requires { kind(Named{}, seen); }) {
          why = kind(Named{}, seen);
        } else {
          why = plan.what;
        }
        why.append(" has no '").append(Rows[missing].name).append("'");
        return FailAt(std::move(why), brace);
      }
    }
    if constexpr (requires { kind(Checked{}, brace); }) {
      if (!kind(Checked{}, brace)) return false;
    }
    const bool finished = slots.Finish([&](size_t place) {
      if constexpr (requires { kind(Absent{}, place); }) {
        kind(Absent{}, place);
      } else {
        WriteAbsent(Rows, place, inner);
      }
    });
    if (!finished) return false;
    if constexpr (requires { kind(Finished{}); }) kind(Finished{});
    bool keeps = false;
    if constexpr (requires { kind(Keeps{}); }) keeps = kind(Keeps{});
    if (!PutUnknown(unknowns, inner, keeps ? &plan.unknown : nullptr)) return false;
    WriteUnknown(Text(), inner, plan.unknown);
    PutNewline(plan.depth);
    Text().push_back('}');
    return true;
  }

  // ---- The dictionary -----------------------------------------------------

  // Tells `opens`, if set, where the object at pos_ (its brace, after
  // white space) begins.
  void Opens(Opening what) {
    if (target_.opens && SkipSpace() == '{') target_.opens(what, Locate(Here()));
  }

  // Tells the place visitor, if any, that a level or a record begins.
  void Begin(Place place) {
    if (target_.place) target_.place(place, nullptr, current_->notes);
  }

  // The name of a level or a record, written as PutText writes it (and kept
  // in `keep`, when it is set) and handed to the place visitor, if any.
  bool PutName(Place place, int depth, const Member& member, std::string* keep) {
    if (!target_.place) return PutText(true, depth, member, keep);
    std::string name;
    if (!ReadText(member.name, name)) return false;
    PutKey(true, depth, member.name);
    PutString(name);
    target_.place(place, &name, current_->notes);
    if (keep != nullptr) *keep = std::move(name);
    return true;
  }

  bool Body() {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (end_ < kBom.size() && Fill()) {
    }
    if (!error_.ok()) return false;
    if (std::string_view(buf_.data(), std::min(end_, kBom.size())) == kBom) pos_ = kBom.size();
    const int c = SkipSpace();
    if (c == -1) return Fail("the file holds no JSON value");
    if (c != '{') return Fail(StartsValue(c) ? "the dictionary must be a JSON object" : CannotStartValue(c));
    FindIndentUnit();
    if (!Dictionary()) return false;
    if (SkipSpace() != -1) return Fail("more than one JSON value in the file");
    return error_.ok();
  }

  // The blanks a step of indentation takes in the file, from the line of
  // its first member: the layout's two, or another number when the file is
  // laid out as the layout but for that. Such a file's values are matched
  // as fast, and written anew rather than copied as read.
  void FindIndentUnit() {
    const size_t want = 3 + kMaxIndentUnit;  // the brace, the line break, the blanks, a quote
    while (end_ - pos_ < want && Fill()) {
    }
    if (end_ - pos_ < 3 || buf_[pos_ + 1] != '\n') return;
    size_t blanks = 0;
    while (pos_ + 2 + blanks < end_ && buf_[pos_ + 2 + blanks] == ' ') ++blanks;
    if (blanks >= 1 && blanks <= kMaxIndentUnit && pos_ + 2 + blanks < end_ &&
        buf_[pos_ + 2 + blanks] == '"') {
      indentUnit_ = blanks;
    }
  }

  // Whether text matched as the layout is the layout's own, and may be
  // copied as it was read.
  bool CopiesAsRead() const { return indentUnit_ == 2; }

  bool Dictionary() {
    const std::span<const Member> rows = kDictionaryMembers;
    CDataDict* const keep = visit_.keep;
    // The version written is always this program's: it comes first.
    const auto opened = [&](Opened, auto& slots) {
      slots.Put(kDictionaryVersion, [&] {
        PutKey(true, 1, rows[kDictionaryVersion].name);
        Text().append(std::to_string(kFormatVersion));
        return true;
      });
    };
    const auto name = [&](Known, At<kDictionaryName>, auto& slots) {
      return slots.Put(kDictionaryName, [&] {
        return PutHeading(Heading::kDictionaryName, false, 1, rows[kDictionaryName],
                          keep ? &keep->name : nullptr);
      });
    };
    const auto label = [&](Known, At<kDictionaryLabel>, auto& slots) {
      return slots.Put(kDictionaryLabel, [&] {
        return PutHeading(Heading::kDictionaryLabel, false, 1, rows[kDictionaryLabel],
                          keep ? &keep->label : nullptr);
      });
    };
    const auto levels = [&](Known, At<kDictionaryLevels>, auto& slots) {
      constexpr size_t place = kDictionaryLevels;
      return slots.Put(place, [&] {
        PutKey(false, 1, rows[place].name);
        return List(rows[place].name, 1,
                    [&](int depth) { return Level(depth, keep ? &keep->levels.emplace_back() : nullptr); });
      });
    };
    const auto version = [&](Known, At<kDictionaryVersion>, auto&) {
      SkipSpace();
      const Position versionAt = Locate(Here());
      int64_t version;
      if (!ReadInteger(rows[kDictionaryVersion].name, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), version)) {
        return false;
      }
      if (version != kFormatVersion) {
        return FailAt("unsupported version " + std::to_string(version) + "; only version " +
                          std::to_string(kFormatVersion) + " is read",
                      versionAt);
      }
      return true;
    };
    UnknownMembers unknown;
    const Plan plan{.what = "the dictionary", .depth = 0, .unknown = unknown, .holdWhole = keep != nullptr};
    if (!Object<kDictionaryMembers>(plan, keep, keep, Hooks(opened, name, label, levels, version)))
      return false;
    if (keep) keep->unknown = std::move(unknown);
    return true;
  }

  // ---- Simple members, from their rows ------------------------------------

  // The simple member `P` of `Rows` at pos_ (a text, an integer, a word),
  // into its field of `model`: the text decoded, an integer or a word
  // checked against its row.
  template <const auto& Rows, size_t P, class Model>
  bool ReadSimple(Model& model) {
    constexpr const Member& row = Rows[P];
    if constexpr (row.kind == ValueKind::kText) {
      return ReadText(row.name, model.*row.field.template Of<Model>().text);
    } else if constexpr (row.kind == ValueKind::kInteger) {
      int64_t n;
      if (!ReadInteger(row.name, row.lo, row.hi, n)) return false;
      model.*row.field.template Of<Model>().integer = static_cast<int32_t>(n);
      return true;
    } else {
      static_assert(row.kind == ValueKind::kWord, "a member of its own kind is read by its own code");
      SkipSpace();
      const int64_t at = Here();
      if (!ReadText(row.name, scratch_)) return false;
      const auto word = std::find(row.words.begin(), row.words.end(), scratch_);
      if (word == row.words.end()) {
        std::string why = "'" + std::string(row.name) + "' must be ";
        for (size_t i = 0; i < row.words.size(); ++i) {
          if (i > 0) why += i + 1 == row.words.size() ? " or " : ", ";
          why.append("\"").append(row.words[i]).append("\"");
        }
        return FailAt(std::move(why), at);
      }
      model.*row.field.template Of<Model>().integer = static_cast<int32_t>(word - row.words.begin());
      return true;
    }
  }

  // The same, written as the writer writes it at `depth` (`first`: the
  // object's first line), left out when it is empty and its row allows
  // that. Without `model`, a text is copied as it passes and never held.
  template <const auto& Rows, size_t P, class Model>
  bool PutSimple(bool first, int depth, Model* model) {
    constexpr const Member& row = Rows[P];
    constexpr bool kOmit = row.presence == Presence::kOmitWhenEmpty;
    if constexpr (row.kind == ValueKind::kText) {
      std::string* const keep = model ? &(model->*row.field.template Of<Model>().text) : nullptr;
      if constexpr (!kOmit) {
        return PutText(first, depth, row, keep);
      } else {
        if (keep != nullptr) {
          if (!ReadText(row.name, *keep)) return false;
          if (keep->empty()) return true;
          PutKey(first, depth, row.name);
          PutString(*keep);
          return true;
        }
        if (SkipSpace() == '"' && Literal("\"\"")) return true;
        return PutText(first, depth, row);
      }
    } else {
      static_assert(row.kind == ValueKind::kInteger || row.kind == ValueKind::kWord,
                    "a member of its own kind is read by its own code");
      Model scratch;
      Model& into = model ? *model : scratch;
      if (!ReadSimple<Rows, P>(into)) return false;
      const int32_t n = into.*row.field.template Of<Model>().integer;
      if (kOmit && n == 0) return true;
      PutKey(first, depth, row.name);
      if constexpr (row.kind == ValueKind::kWord) {
        PutString(WordOf(row, n));
      } else if (writing_) {
        Text().append(std::to_string(n));
      }
      return true;
    }
  }

  // A known integer member from `lo` to `hi` that the writer leaves out when
  // it is 0, kept in `keep`.
  bool PutCount(int depth, const Member& member, int32_t lo, int32_t hi, int32_t& keep) {
    int64_t n;
    if (!ReadInteger(member.name, lo, hi, n)) return false;
    keep = static_cast<int32_t>(n);
    if (n == 0) return true;
    PutKey(false, depth, member.name);
    if (writing_) Text().append(std::to_string(n));
    return true;
  }

  // A known text member, key and value, as the writer writes it.
  // Kept in `keep` as well, when it is set.
  bool PutText(bool first, int depth, const Member& member, std::string* keep = nullptr) {
    PutKey(first, depth, member.name);
    if (keep == nullptr) return CopyText(member.name, Text());
    if (!ReadText(member.name, *keep)) return false;
    PutString(*keep);
    return true;
  }

  // PutText for a text the heading visitor, when set, is given.
  bool PutHeading(Heading heading, bool first, int depth, const Member& member, std::string* keep) {
    if (!target_.heading) return PutText(first, depth, member, keep);
    std::string text;
    if (!PutText(first, depth, member, &text)) return false;
    target_.heading(heading, text);
    if (keep != nullptr) *keep = std::move(text);
    return true;
  }

  bool Level(int depth, CDictLevel* keep) {
    Opens(Opening::kLevel);
    const std::span<const Member> rows = kLevelMembers;
    const int inner = depth + 1;
    const auto opened = [&](Opened, auto&) { Begin(Place::kLevel); };
    // The name goes to the place visitor too.
    const auto name = [&](Known, At<kLevelName>, auto& slots) {
      return slots.Put(kLevelName, [&] {
        return PutName(Place::kLevel, inner, rows[kLevelName], keep ? &keep->name : nullptr);
      });
    };
    const auto label = [&](Known, At<kLevelLabel>, auto& slots) {
      return slots.Put(kLevelLabel, [&] {
        return PutHeading(Heading::kLevelLabel, false, inner, rows[kLevelLabel],
                          keep ? &keep->label : nullptr);
      });
    };
    const auto head = [&](Known, At<kLevelHead>, auto& slots) {
      return slots.Put(kLevelHead, [&] {
        PutKey(false, inner, rows[kLevelHead].name);
        if (target_.head) target_.head();
        return Record(inner, "'head'", keep ? &keep->head : nullptr);
      });
    };
    const auto records = [&](Known, At<kLevelRecords>, auto& slots) {
      return slots.Put(kLevelRecords, [&] {
        PutKey(false, inner, rows[kLevelRecords].name);
        return List(rows[kLevelRecords].name, inner, [&](int d) {
          return Record(d, "a record", keep ? &keep->records.emplace_back() : nullptr);
        });
      });
    };
    UnknownMembers unknown;
    const Plan plan{.what = "a level", .depth = depth, .unknown = unknown, .holdWhole = keep != nullptr};
    if (!Object<kLevelMembers>(plan, keep, keep, Hooks(opened, name, label, head, records))) return false;
    if (keep) keep->unknown = std::move(unknown);
    return true;
  }

  // A record whose opening brace is at `depth` (its members at depth + 1).
  bool Record(int depth, std::string_view what, CDictRecord* keep) {
    Opens(Opening::kRecord);
    const std::span<const Member> rows = kRecordMembers;
    const int inner = depth + 1;
    // The record's own members, kept when the record is or when a record
    // visitor is shown them.
    CDictRecord shown;
    CDictRecord* const head = keep ? keep : visit_.record ? &shown : nullptr;
    const auto opened = [&](Opened, auto&) { Begin(Place::kRecord); };
    // The name goes to the place visitor too.
    const auto name = [&](Known, At<kRecordName>, auto& slots) {
      return slots.Put(kRecordName, [&] {
        return PutName(Place::kRecord, inner, rows[kRecordName], head ? &head->name : nullptr);
      });
    };
    const auto items = [&](Known, At<kRecordItems>, auto& slots) {
      return slots.Put(kRecordItems, [&] {
        PutKey(false, inner, rows[kRecordItems].name);
        return List(rows[kRecordItems].name, inner,
                    [&](int d) { return Item(d, keep ? &keep->items : nullptr); });
      });
    };
    const auto finished = [&](Finished) {
      if (visit_.record) visit_.record(*head);
    };
    UnknownMembers unknown;
    const Plan plan{.what = what, .depth = depth, .unknown = unknown, .holdWhole = keep != nullptr};
    if (!Object<kRecordMembers>(plan, head, head, Hooks(opened, name, items, finished))) return false;
    if (keep) keep->unknown = std::move(unknown);
    return true;
  }

  // Appends the item to `keep` when it is set.
  bool Item(int depth, std::vector<CDictItem>* keep) {
    Opens(Opening::kItem);
    const std::span<const Member> rows = kItemMembers;
    const int inner = depth + 1;
    // An item that may be edited whole stays in the output until its end
    // (nothing of it is flushed), where the text written for it is replaced
    // when the edit changes the item.
    const bool itemGrain = keep != nullptr || static_cast<bool>(visit_.item.visit);
    Channel* const out = current_;
    const size_t start = out->text.size();
    struct HoldFlush {
      bool& held;
      const bool was;
      ~HoldFlush() { held = was; }
    } holdFlush{flushHeld_, flushHeld_};
    flushHeld_ = flushHeld_ || itemGrain;
    CDictItem item;
    // Its texts are kept only when the item is, or when its end is shown
    // them (itemEndLabel): one streamed passes them on a piece at a time.
    CDictItem* const texts = itemGrain || visit_.itemEndLabel ? &item : nullptr;
    // Whether the item is held whole: decided once its name is known, before
    // its first value set is visited.
    std::optional<bool> holding;
    const auto hold = [&] {
      if (!holding) {
        holding = keep != nullptr || (itemGrain && (!visit_.item.wants || visit_.item.wants(item.name)));
      }
      heldSets_ = *holding ? &item.valueSets : nullptr;
    };
    heldSets_ = nullptr;
    // Whether the item is edited as it streams: decided once its name is
    // known, before its label is written.
    const bool mayEdit = static_cast<bool>(visit_.item.values.value);
    std::optional<bool> editing;
    const auto edited = [&] {
      if (!editing) editing = mayEdit && (!visit_.item.wants || visit_.item.wants(item.name));
      return *editing;
    };
    // The label, given to the edit first when the item is edited.
    const auto putLabel = [&](std::string label) {
      if (edited() && visit_.item.label) visit_.item.label(label);
      PutKey(false, inner, rows[kItemLabel].name);
      PutString(label);
      item.label = std::move(label);
    };
    // The name is read whatever else is: the item is chosen by it.
    const auto name = [&](Known, At<kItemName>, auto& slots) {
      return slots.Put(kItemName, [&] { return PutText(true, inner, rows[kItemName], &item.name); });
    };
    const auto label = [&](Known, At<kItemLabel>, auto& slots) {
      constexpr size_t place = kItemLabel;
      if (mayEdit) {
        return slots.Put(
            place,
            [&] {
              // Read only where the edit takes it, as much as it takes.
              if (!edited()) return PutText(false, inner, rows[place]);
              std::string label;
              if (!ReadTextHead(rows[place].name, label, visit_.item.labelHead)) return false;
              putLabel(std::move(label));
              return true;
            },
            true);
      }
      return slots.Put(place, [&] { return PutSimple<kItemMembers, place>(false, inner, texts); });
    };
    const auto valueSets = [&](Known, At<kItemValueSets>, auto& slots) {
      // Its turn comes once the item's name, length and type are known:
      // the value sets are visited with them.
      constexpr size_t place = kItemValueSets;
      return slots.Put(place, [&] {
        hold();
        itemEdit_ = mayEdit && edited() ? &visit_.item.values : nullptr;
        PutKey(false, inner, rows[place].name);
        const bool listed = List(rows[place].name, inner, [&](int d) { return NextValueSet(item, d + 1); });
        itemEdit_ = nullptr;
        return listed;
      });
    };
    // Once its name is read, the item is named by it.
    const auto named = [&](Named, const Seen& seen) {
      return seen.Has(kItemName) ? "item '" + item.name + "'" : std::string("an item");
    };
    const auto checked = [&](Checked, Position at) {
      if (item.decimals > 0 && item.contentType != 0) {
        return FailAt("item '" + item.name + "' is alpha and has 'decimals'", at);
      }
      if (item.decimals > item.length) {
        return FailAt("item '" + item.name + "' has more 'decimals' than its 'length'", at);
      }
      return true;
    };
    const auto absent = [&](Absent, size_t place) {
      if (place == kItemLabel && mayEdit) return putLabel({});
      WriteAbsent(rows, place, inner);
    };
    const auto finished = [&](Finished) {
      if (itemGrain) hold();
    };
    const auto keeps = [&](Keeps) { return itemGrain && *holding; };
    // An item held whole for an edit keeps its unknown members; whether it
    // is held is known once its name is read, so they are read again then.
    UnknownMembers unknown;
    const Plan plan{.what = "an item",
                    .depth = depth,
                    .unknown = unknown,
                    .holdWhole = keep != nullptr,
                    .remember = itemGrain};
    if (!Object<kItemMembers>(plan, &item, texts,
                              Hooks(name, label, valueSets, named, checked, absent, finished, keeps))) {
      return false;
    }
    if (visit_.itemEnd) visit_.itemEnd(item);
    if (!itemGrain) return true;
    hold();
    heldSets_ = nullptr;
    if (!*holding) return true;
    item.unknown = std::move(unknown);
    if (visit_.item.visit && visit_.item.visit(item, current_->notes)) {
      out->text.resize(start);
      if (writing_) AppendItem(out->text, depth, item);
    }
    if (keep) keep->push_back(std::move(item));
    return true;
  }

  // Hands a value set to the visitor and writes it, members at `depth`.
  bool Visit(const CDictItem& item, CDictVSet& vset, int depth) {
    if (visit_.valueSet) visit_.valueSet(item, vset, current_->notes);
    if (writing_) AppendValueSet(Text(), depth - 1, vset);
    Hold(vset);
    return true;
  }

  // Keeps the value set, visited and written, in the item held whole.
  void Hold(CDictVSet& vset) {
    if (heldSets_ != nullptr) heldSets_->push_back(std::move(vset));
  }

  // ---- Value sets, read whole ---------------------------------------------

  auto ValueSetMember(CDictVSet& vset, size_t& count) {
    return [this, &vset, &count](size_t place) {
      return AtPlace<kValueSetMembers>(
          place, Overloads{
                     [&](At<kValueSetValues>) {
                       return Elements(kValueSetMembers[kValueSetValues].name, [&](bool) {
                         if (count == vset.values.size()) vset.values.emplace_back();
                         return Value(vset.values[count++]);
                       });
                     },
                     [&]<size_t P>(At<P>) { return ReadSimple<kValueSetMembers, P>(vset); },
                 });
    };
  }

  // Reads the value set at pos_ into `vset`, reusing the room it holds.
  bool ValueSet(CDictVSet& vset) {
    ResetFields<kValueSetMembers>(vset);
    vset.unknown.clear();
    size_t count = 0;
    Seen seen;
    const bool ok = Members("a value set", kValueSetMembers, vset.unknown, seen, ValueSetMember(vset, count));
    vset.values.resize(count);
    return ok;
  }

  // Sets the value's members to what stands for them when a file has none:
  // its room is used again for the next value.
  static void ResetValue(CDictValue& value) {
    ResetFields<kValueMembers>(value);
    value.isSpecial = false;
    value.specialCode = 0;
    value.unknown.clear();
  }

  bool Value(CDictValue& value) {
    ResetValue(value);
    size_t count = 0;
    Seen seen;
    const bool ok = Members("a value", kValueMembers, value.unknown, seen, [&](size_t place) {
      return AtPlace<kValueMembers>(place,
                                    Overloads{
                                        [&](At<kValueSpecial>) { return Special(value); },
                                        [&](At<kValuePairs>) {
                                          return Elements(kValueMembers[kValuePairs].name, [&](bool) {
                                            if (count == value.pairs.size()) value.pairs.emplace_back();
                                            return Pair(value.pairs[count++]);
                                          });
                                        },
                                        [&]<size_t P>(At<P>) { return ReadSimple<kValueMembers, P>(value); },
                                    });
    });
    value.pairs.resize(count);
    return ok;
  }

  bool Special(CDictValue& value) {
    const int c = SkipSpace();
    const int64_t at = Here();
    value.isSpecial = true;
    if (c == '"') {
      if (!ReadText(kValueMembers[kValueSpecial].name, scratch_)) return false;
      value.specialCode = SpecialCodeOf(scratch_);
      return value.specialCode != 0 || FailAt(std::string(kSpecialRefusal), at);
    }
    if (c != '-' && !(c >= '0' && c <= '9')) return WrongValue(std::string(kSpecialRefusal));
    int64_t code;
    if (!ReadInteger(kValueMembers[kValueSpecial].name, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), code)) {
      return false;
    }
    value.specialCode = static_cast<int32_t>(code);
    return true;
  }

  bool Pair(CDictVPair& pair) {
    ResetFields<kPairMembers>(pair);
    pair.unknown.clear();
    Seen seen;
    return Members("a pair", kPairMembers, pair.unknown, seen, [&](size_t place) {
      return AtPlace<kPairMembers>(place, [&]<size_t P>(At<P>) { return ReadSimple<kPairMembers, P>(pair); });
    });
  }

  // ---- Value sets, value by value ------------------------------------------

  // The members of a value set after its values, read into `head` (the
  // values already written).
  auto AfterValues(CDictVSet& head) {
    return [this, &head](size_t place) {
      return AtPlace<kValueSetMembers>(place, [&]<size_t P>(At<P>) {
        if constexpr (P > kValueSetValues) {
          static_assert(IsSimple(kValueSetMembers[P].kind),
                        "a value set's member after its values needs code here");
          return ReadSimple<kValueSetMembers, P>(head);
        } else {
          return false;  // met already: refused as twice before this
        }
      });
    };
  }

  // The simple members of `Rows` from place `From` on, from the fields of
  // `model`, as the writer writes them at `depth`.
  template <const auto& Rows, size_t From, class Model>
  void PutFields(const Model& model, int depth) {
    ForEachPlace<Rows>([&]<size_t P>(At<P>) {
      if constexpr (P >= From) {
        constexpr const Member& row = Rows[P];
        static_assert(IsSimple(row.kind), "a member of its own kind needs its writing here");
        if constexpr (row.kind == ValueKind::kText) {
          const std::string& text = model.*row.field.template Of<Model>().text;
          if (row.presence == Presence::kOmitWhenEmpty && text.empty()) return;
          PutKey(P == 0, depth, row.name);
          PutString(text);
        } else {
          const int32_t n = model.*row.field.template Of<Model>().integer;
          if (row.presence == Presence::kOmitWhenEmpty && n == 0) return;
          PutKey(P == 0, depth, row.name);
          if constexpr (row.kind == ValueKind::kWord) {
            PutString(WordOf(row, n));
          } else if (writing_) {
            Text().append(std::to_string(n));
          }
        }
      }
    });
  }

  // Reads the next value set of a list and writes it as the edit of values
  // has it, members at `depth`, holding one value at a time.
  bool StreamValueSet(const CDictItem& item, int depth) {
    CDictVSet& head = vset_;
    ResetFields<kValueSetMembers>(head);
    head.unknown.clear();
    head.values.clear();
    uint32_t state = 0;
    if (SkipSpace() != '{') return WrongValue("a value set must be a JSON object");
    // The members before the values as the writer writes them: copied.
    mark_ = pos_;
    marked_ = true;
    mayDropMark_ = false;
    if (Literal("{") && Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetName>) &&
        PlainText(head.name) && Literal(",") && Indent(depth) &&
        Literal(kKeyText<kValueSetMembers, kValueSetLabel>) && PlainText(head.label) && Literal(",") &&
        Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetValues>)) {
      marked_ = false;
      if (edit_->head || !CopiesAsRead()) {
        Text().push_back('{');
        WriteHead(item, head, depth);
        PutKey(false, depth, kValueSetMembers[kValueSetValues].name);
      } else if (writing_) {
        Text().append(buf_.data() + mark_, pos_ - mark_);
      }
      if (!Values(item, head, depth, state)) return false;
      if (Indent(depth - 1) && Literal("}")) {
        PutFields<kValueSetMembers, kValueSetValues + 1>(head, depth);
        PutNewline(depth - 1);
        Text().push_back('}');
        return true;
      }
      if (!error_.ok()) return false;
      // Every member up to the values was met in the layout: any of them
      // again is twice.
      Seen seen;
      seen.AddBefore(kValueSetValues + 1);
      if (!MoreMembers(kValueSetMembers, head.unknown, seen, AfterValues(head), true)) return false;
      PutFields<kValueSetMembers, kValueSetValues + 1>(head, depth);
      WriteUnknown(Text(), depth, head.unknown);
      PutNewline(depth - 1);
      Text().push_back('}');
      return true;
    }
    marked_ = false;
    if (!error_.ok()) return false;
    pos_ = mark_;
    // Any other shape: member by member.
    const std::span<const Member> rows = kValueSetMembers;
    // With an edit of the head, the name and label are written with the
    // values, once the edit has seen both.
    const bool rewrite = static_cast<bool>(edit_->head);
    const auto values = [&, depth] {
      if (rewrite) WriteHead(item, head, depth);
      PutKey(false, depth, kValueSetMembers[kValueSetValues].name);
      return Values(item, head, depth, state);
    };
    const auto valuesKnown = [&](Known, At<kValueSetValues>, auto& slots) {
      return slots.Put(kValueSetValues, values);
    };
    // The name and the label: written here unless the edit of the head
    // writes them with the values.
    const auto headText = [&]<size_t P>(At<P>, auto& slots) {
      return slots.Put(P, [&] {
        if (rewrite) return ReadSimple<kValueSetMembers, P>(head);
        return PutSimple<kValueSetMembers, P>(P == 0, depth, &head);
      });
    };
    const auto name = [&](Known, At<kValueSetName> at, auto& slots) { return headText(at, slots); };
    const auto label = [&](Known, At<kValueSetLabel> at, auto& slots) { return headText(at, slots); };
    bool none = false;
    const auto absent = [&](Absent, size_t place) {
      if (place == kValueSetName || place == kValueSetLabel) {
        if (!rewrite) WriteAbsent(rows, place, depth);
        return;
      }
      if (place != kValueSetValues) return WriteAbsent(rows, place, depth);
      // No values: the edit may still add some.
      if (rewrite) WriteHead(item, head, depth);
      PutKey(false, depth, rows[place].name);
      none = true;
    };
    const auto finished = [&](Finished) {
      if (none) EndValues(item, head, depth, state, false);
    };
    const Plan plan{.what = "a value set", .depth = depth - 1, .unknown = head.unknown, .holdWhole = true};
    return Object<kValueSetMembers>(plan, &head, &head, Hooks(valuesKnown, name, label, absent, finished));
  }

  // The name and label of a value set, as the edit of its head, if any,
  // leaves them.
  void WriteHead(const CDictItem& item, CDictVSet& head, int depth) {
    if (edit_->head) edit_->head(item, head);
    PutKey(true, depth, kValueSetMembers[kValueSetName].name);
    PutString(head.name);
    PutKey(false, depth, kValueSetMembers[kValueSetLabel].name);
    PutString(head.label);
  }

  // The values of a value set whose members stand at `depth`: the list at
  // pos_, each value shown to the edit, kept ones written, then the edit's
  // own.
  bool Values(const CDictItem& item, const CDictVSet& head, int depth, uint32_t& state) {
    if (SkipSpace() != '[')
      return WrongValue("'" + std::string(kValueSetMembers[kValueSetValues].name) + "' must be an array");
    ++pos_;
    bool any = false;
    CDictValue& value = value_;
    for (bool first = true;; first = false) {
      // A value in the layout is matched as a whole; where the text leaves
      // the layout, the general reader takes over from the value's start.
      valueMark_ = pos_;
      valueMarked_ = true;
      // Where the value's brace stands, past valueMark_ (which the buffer's
      // refills move).
      size_t brace = 0;
      bool inOrder = false;
      const bool laidOut =
          Indent(depth + 1) && (brace = pos_ - valueMark_, LaidOutValue(value, depth + 2, inOrder));
      if (!laidOut) {
        if (!error_.ok()) return false;
        pos_ = valueMark_;
        // An empty list, with white space inside or none.
        if (first && SkipSpace() == ']') {
          ++pos_;
          break;
        }
        // A value without blanks (a file with its white space taken out) is
        // matched as one too; anything else is read by the general reader.
        const int64_t start = Here();
        bool written;  // never the writer's own text
        if (!AnyOrderValue<true>(value, 0, written)) {
          if (!error_.ok()) return false;
          pos_ = static_cast<size_t>(start - base_);
          if (!Value(value)) return false;
        }
      }
      if (target_.opens) {
        // The value's brace: its first byte past white space, still in the
        // buffer, which keeps the value from valueMark_ on.
        size_t first = valueMark_;
        while (IsSpace(buf_[first])) ++first;
        target_.opens(Opening::kValue, Locate(OffsetOf(first)));
      }
      const ValueFate fate = edit_->value(item, head, value, state, current_->notes);
      if (fate != ValueFate::kDrop) {
        if (writing_) {
          Text().append(any ? "," : "[");
          PutNewline(depth + 1);
          if (laidOut && inOrder && fate == ValueFate::kKeep && CopiesAsRead()) {
            Text().append(buf_.data() + valueMark_ + brace, pos_ - valueMark_ - brace);
          } else {
            AppendValue(Text(), depth + 1, value);
          }
        }
        any = true;
      }
      valueMarked_ = false;
      MaybeFlush();
      if (Literal(",")) continue;
      if (Indent(depth) && Literal("]")) break;
      const int next = SkipSpace();
      ++pos_;
      if (next == ']') break;
      if (next != ',') {
        --pos_;
        return Fail(Misplaced(next));
      }
    }
    valueMarked_ = false;
    EndValues(item, head, depth, state, any);
    return true;
  }

  // The values the edit adds at the end, and the list's close.
  void EndValues(const CDictItem& item, const CDictVSet& head, int depth, uint32_t state, bool any) {
    more_.clear();
    if (edit_->end) edit_->end(item, head, state, more_, current_->notes);
    for (const CDictValue& extra : more_) {
      Text().append(any ? "," : "[");
      PutNewline(depth + 1);
      Text().append(AddedValueText(extra, depth + 1));
      any = true;
    }
    if (any) {
      PutNewline(depth);
      Text().push_back(']');
    } else {
      Text().append("[]");
    }
  }

  // ---- Value sets already in the layout -----------------------------------

  // Steps over `text` when the input continues with it. The length is known
  // when this is compiled, so the compare is a few instructions.
  template <size_t N>
  __attribute__((always_inline)) bool Literal(const char (&text)[N]) {
    return Literal<N - 1>(text);
  }
  // A key of the layout (format.h's kKeyText), its NUL left out.
  template <size_t N>
  __attribute__((always_inline)) bool Literal(const std::array<char, N>& text) {
    return Literal<N - 1>(text.data());
  }
  template <size_t n>
  __attribute__((always_inline)) bool Literal(const char* text) {
    while (end_ - pos_ < n) {
      if (!Fill()) return false;
    }
    if (!SameBytes<n>(buf_.data() + pos_, text)) return false;
    pos_ += n;
    return true;
  }

  // Whether the n bytes at `a` and `b` are the same, n known when this is
  // compiled: two loads of each that may overlap, not a call.
  template <size_t n>
  __attribute__((always_inline)) static bool SameBytes(const char* a, const char* b) {
    if constexpr (n >= 8 && n <= 16) {
      return SameEnds<uint64_t, n>(a, b);
    } else if constexpr (n >= 4 && n < 8) {
      return SameEnds<uint32_t, n>(a, b);
    } else {
      return __builtin_memcmp(a, b, n) == 0;
    }
  }
  // The first and the last word of the n bytes, which together cover them.
  template <class Word, size_t n>
  __attribute__((always_inline)) static bool SameEnds(const char* a, const char* b) {
    Word first[2], last[2];
    std::memcpy(&first[0], a, sizeof(Word));
    std::memcpy(&first[1], b, sizeof(Word));
    std::memcpy(&last[0], a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&last[1], b + n - sizeof(Word), sizeof(Word));
    return ((first[0] ^ first[1]) | (last[0] ^ last[1])) == 0;
  }

  // A line break and the indentation of `depth`, compared 16 bytes at a time.
  __attribute__((always_inline)) bool Indent(int depth) {
    if (depth < 0 || depth >= kMaxDepth) return false;
    const char* const want = kLineStarts.text + 1;
    const size_t n = 1 + indentUnit_ * static_cast<size_t>(depth);
    if (end_ - pos_ < n + 16) {
      while (end_ - pos_ < n + 16 && Fill()) {
      }
      if (end_ - pos_ < n + 16) {
        if (end_ - pos_ < n || std::memcmp(buf_.data() + pos_, want, n) != 0) return false;
        pos_ += n;
        return true;
      }
    }
    const char* const have = buf_.data() + pos_;
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
      if (SameMask(have + k, want + k) != 0xFFFF) return false;
    }
    if (k < n) {
      // Of the last 16 bytes compared, only the first n - k count.
      const unsigned count = (1u << (n - k)) - 1;
      if ((SameMask(have + k, want + k) & count) != count) return false;
    }
    pos_ += n;
    return true;
  }

  // A text without escapes, as the writer writes every text it can.
  bool PlainText(std::string& out) {
    if (Peek() != '"') return false;
    std::string_view body;
    bool escaped;
    if (!ScanString(body, escaped) || escaped) return false;
    out.clear();
    out.append(body.data(), body.size());
    return true;
  }

  // Reads the value at pos_ if each of its members is written as the writer
  // writes it, members at `depth`; false as soon as one is not, and the
  // general reader reads the value again. `inOrder` says whether the text is
  // exactly the writer's. A file's values are mostly alike: the writer's own
  // order, matched as one sequence of compares, is tried first unless the
  // value before was in another.
  [[gnu::always_inline]] bool LaidOutValue(CDictValue& value, int depth, bool& inOrder) {
    if (anyOrderFirst_) {
      if (!AnyOrderValue(value, depth, inOrder)) return false;
      anyOrderFirst_ = !inOrder;
      return true;
    }
    // The buffer keeps the value from valueMark_ on, so its start stays.
    const int64_t start = Here();
    inOrder = ExactValue(value, depth);
    if (inOrder || !error_.ok()) return inOrder;
    pos_ = static_cast<size_t>(start - base_);
    if (!AnyOrderValue(value, depth, inOrder)) return false;
    anyOrderFirst_ = !inOrder;
    return true;
  }

  // The special word at pos_ as the writer writes it, MISSING, NOTAPPL or
  // DEFAULT, into value.specialCode; false for anything else.
  bool SpecialWord(CDictValue& value) {
    if (Literal("\"MISSING\"")) {
      value.specialCode = MISSING;
    } else if (Literal("\"NOTAPPL\"")) {
      value.specialCode = NOTAPPL;
    } else if (Literal("\"DEFAULT\"")) {
      value.specialCode = DEFAULT;
    } else {
      return false;
    }
    return true;
  }

  // Notes the member at `place` in `seen`, a bit for each place; false when
  // it was met already (the general reader refuses that). A member after one
  // of a later place is out of the writer's order.
  static bool FirstTime(size_t place, unsigned& seen, bool& inOrder) {
    const unsigned bit = 1u << place;
    if ((seen & bit) != 0) return false;
    if (seen >= bit) inOrder = false;
    seen |= bit;
    return true;
  }

  // A simple member of a value as the writer writes it, at pos_, into its
  // field; false when it is not (a text with an escape, an empty one the
  // writer would leave out). An integer or a word in a value is left to
  // the general reader.
  template <size_t P>
  __attribute__((always_inline)) bool LaidOutSimple(CDictValue& value) {
    constexpr const Member& row = kValueMembers[P];
    if constexpr (row.kind == ValueKind::kText) {
      std::string& text = value.*row.field.template Of<CDictValue>().text;
      return PlainText(text) && (row.presence != Presence::kOmitWhenEmpty || !text.empty());
    } else {
      static_assert(IsSimple(row.kind), "a member of a value of its own kind needs its matching here");
      return false;
    }
  }

  // Member `P` of a value written exactly as the writer writes it, members
  // at `depth`. `more` says whether a comma and a line's start came after
  // the member before: another member follows. A member the writer may
  // leave out and that is not there is passed over.
  template <size_t P>
  __attribute__((always_inline)) bool ExactMember(CDictValue& value, int depth, size_t& count, bool& more) {
    constexpr bool kOptional = kValueMembers[P].presence == Presence::kOmitWhenEmpty;
    if (!more) return kOptional;
    if (!Literal(kKeyText<kValueMembers, P>)) return kOptional;
    const bool read = Overloads{
        [&](At<kValueSpecial>) {
          value.isSpecial = true;
          return SpecialWord(value);
        },
        [&](At<kValuePairs>) { return ExactPairs(value, depth, count); },
        [&]<size_t Q>(At<Q>) { return LaidOutSimple<Q>(value); },
    }(At<P>{});
    if (!read) return false;
    more = Literal(",");
    return !more || Indent(depth);
  }

  // The pairs of a value as the writer writes them, the list at pos_.
  bool ExactPairs(CDictValue& value, int depth, size_t& count) {
    if (Literal("[]")) return true;
    if (!Literal("[")) return false;
    do {
      if (count == value.pairs.size()) value.pairs.emplace_back();
      CDictVPair& pair = value.pairs[count++];
      ResetFields<kPairMembers>(pair);
      pair.unknown.clear();
      if (!Indent(depth + 1) || !Literal("{") || !Indent(depth + 2) ||
          !Literal(kKeyText<kPairMembers, kPairFrom>) || !PlainText(pair.from)) {
        return false;
      }
      if (Literal(",")) {
        if (!Indent(depth + 2) || !Literal(kKeyText<kPairMembers, kPairTo>) || !PlainText(pair.to) ||
            pair.to.empty())
          return false;
      }
      if (!Indent(depth + 1) || !Literal("}")) return false;
    } while (Literal(","));
    return Indent(depth) && Literal("]");
  }

  // Reads the value at pos_ if its text is exactly what the writer would
  // write for it, members at `depth`; false as soon as it is not. Its
  // members are matched in the order of their rows.
  bool ExactValue(CDictValue& value, int depth) {
    ResetValue(value);
    size_t count = 0;
    const bool ok = [&] {
      if (!Literal("{") || !Indent(depth)) return false;
      bool more = true;
      const bool members = [&]<size_t... I>(std::index_sequence<I...>) {
        return (ExactMember<I>(value, depth, count, more) && ...);
      }
      (std::make_index_sequence<std::size(kValueMembers)>());
      return members && !more && Indent(depth - 1) && Literal("}");
    }();
    // Most values have as many pairs as the one before: no call then.
    if (value.pairs.size() != count) value.pairs.resize(count);
    return ok;
  }

  // A line break and the indentation of `depth`, as Indent; nothing when
  // kCompact.
  template <bool kCompact>
  __attribute__((always_inline)) bool Line(int depth) {
    if constexpr (kCompact) {
      return true;
    } else {
      return Indent(depth);
    }
  }

  // The key of member `Place` of `Rows` as the layout writes it ('"name": '),
  // or without its blank when kCompact.
  template <const auto& Rows, size_t Place, bool kCompact>
  __attribute__((always_inline)) bool Key() {
    constexpr auto& text = kKeyText<Rows, Place>;
    return Literal<text.size() - (kCompact ? 2 : 1)>(text.data());
  }

  // The same with the members in any order; false as soon as one is not
  // written as the writer writes it (a member met twice, an unknown one, a
  // text with an escape, an empty keyword or 'to'). `inOrder` says whether
  // the text is exactly the writer's: every member in the layout's order,
  // none that the writer writes missing. With kCompact, the value is matched
  // as the writer would write it without a blank (a file with its white
  // space taken out), never the writer's text: `inOrder` is then false.
  // The places of a value's members in the order their keys are tried:
  // those the writer always writes first, which every value has.
  static constexpr auto kValueKeyOrder = [] {
    std::array<size_t, std::size(kValueMembers)> order{};
    size_t k = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (kValueMembers[i].presence != Presence::kOmitWhenEmpty) order[k++] = i;
    }
    for (size_t i = 0; i < order.size(); ++i) {
      if (kValueMembers[i].presence == Presence::kOmitWhenEmpty) order[k++] = i;
    }
    return order;
  }();
  // A bit for each member the writer always writes.
  static constexpr unsigned kValueAlwaysWritten = [] {
    unsigned bits = 0;
    for (size_t i = 0; i < std::size(kValueMembers); ++i) {
      if (kValueMembers[i].presence != Presence::kOmitWhenEmpty) bits |= 1u << i;
    }
    return bits;
  }();

  // The key of a value's member at pos_, as the layout writes it: its place
  // into `place`; false when it is none of them.
  template <bool kCompact>
  __attribute__((always_inline)) bool ValueKey(size_t& place) {
    return [&]<size_t... K>(std::index_sequence<K...>) {
      return (
          (Key<kValueMembers, kValueKeyOrder[K], kCompact>() ? (place = kValueKeyOrder[K], true) : false) ||
          ...);
    }
    (std::make_index_sequence<std::size(kValueMembers)>());
  }

  template <bool kCompact = false>
  bool AnyOrderValue(CDictValue& value, int depth, bool& inOrder) {
    ResetValue(value);
    size_t count = 0;
    inOrder = true;
    const bool ok = [&] {
      if (!Literal("{")) return false;
      unsigned seen = 0;
      for (;;) {
        if (!Line<kCompact>(depth)) return false;
        // The name first: a member met twice is the general reader's to
        // refuse, at its name, before anything its value holds.
        size_t place;
        if (!ValueKey<kCompact>(place)) return false;
        if (!FirstTime(place, seen, inOrder)) return false;
        const bool read = AtPlace<kValueMembers>(
            place, Overloads{
                       [&](At<kValueSpecial>) {
                         value.isSpecial = true;
                         return SpecialWord(value);
                       },
                       [&](At<kValuePairs>) { return LaidOutPairs<kCompact>(value, depth, count, inOrder); },
                       [&]<size_t P>(At<P>) { return LaidOutSimple<P>(value); },
                   });
        if (!read) return false;
        if (Literal(",")) continue;
        if ((seen & kValueAlwaysWritten) != kValueAlwaysWritten) inOrder = false;
        return Line<kCompact>(depth - 1) && Literal("}");
      }
    }();
    if (value.pairs.size() != count) value.pairs.resize(count);
    if (kCompact) inOrder = false;
    return ok;
  }

  // The pairs of a value laid out as LaidOutValue reads it, the list at
  // pos_, its elements at depth + 1; each pair's members in any order.
  template <bool kCompact>
  bool LaidOutPairs(CDictValue& value, int depth, size_t& count, bool& inOrder) {
    if (Literal("[]")) return true;
    if (!Literal("[")) return false;
    do {
      if (count == value.pairs.size()) value.pairs.emplace_back();
      CDictVPair& pair = value.pairs[count++];
      ResetFields<kPairMembers>(pair);
      pair.unknown.clear();
      if (!Line<kCompact>(depth + 1) || !Literal("{")) return false;
      unsigned seen = 0;
      for (;;) {
        if (!Line<kCompact>(depth + 2)) return false;
        size_t place;
        if (Key<kPairMembers, kPairFrom, kCompact>()) {
          place = kPairFrom;
        } else if (Key<kPairMembers, kPairTo, kCompact>()) {
          place = kPairTo;
        } else {
          return false;
        }
        if (!FirstTime(place, seen, inOrder)) return false;
        std::string& text = place == kPairFrom ? pair.from : pair.to;
        if (!PlainText(text) || (place == kPairTo && text.empty())) return false;
        if (!Literal(",")) break;
      }
      // The writer always writes 'from'.
      if ((seen & (1u << kPairFrom)) == 0) inOrder = false;
      if (!Line<kCompact>(depth + 1) || !Literal("}")) return false;
    } while (Literal(","));
    return Line<kCompact>(depth) && Literal("]");
  }

  // Reads the next value set of a list, visits it and writes it, members at
  // `depth`. Text in the writer's layout is matched as a whole, which is
  // faster than reading it token by token; where the text leaves the layout,
  // the general reader takes over from the last value, or from the start
  // for the value set's own members. A value set wholly in the layout that
  // the visitor leaves as it is goes to the output as the bytes it was read
  // from.
  bool NextValueSet(const CDictItem& item, int depth) {
    Opens(Opening::kValueSet);
    // A value set that is neither held nor shown whole to a visitor streams,
    // a value at a time.
    if (heldSets_ == nullptr && !visit_.valueSet) {
      edit_ = itemEdit_ != nullptr ? itemEdit_ : visit_.values.value ? &visit_.values : &keepEveryValue_;
      return StreamValueSet(item, depth);
    }
    CDictVSet& vset = vset_;
    if (SkipSpace() != '{') return ValueSet(vset) && Visit(item, vset, depth);
    mark_ = pos_;
    marked_ = true;
    mayDropMark_ = false;
    ResetFields<kValueSetMembers>(vset);
    vset.unknown.clear();
    if (!(Literal("{") && Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetName>) &&
          PlainText(vset.name) && Literal(",") && Indent(depth) &&
          Literal(kKeyText<kValueSetMembers, kValueSetLabel>) && PlainText(vset.label) && Literal(",") &&
          Indent(depth) && Literal(kKeyText<kValueSetMembers, kValueSetValues>))) {
      if (!error_.ok()) return false;
      pos_ = mark_;
      marked_ = false;
      return ValueSet(vset) && Visit(item, vset, depth);
    }
    mayDropMark_ = true;
    bool laidOut = true;
    size_t count = 0;
    const bool ok = [&] {
      if (Literal("[]")) return true;
      if (!Literal("[")) {
        laidOut = false;
        return Elements(kValueSetMembers[kValueSetValues].name, [&](bool) {
          if (count == vset.values.size()) vset.values.emplace_back();
          return Value(vset.values[count++]);
        });
      }
      for (;;) {
        if (count == vset.values.size()) vset.values.emplace_back();
        CDictValue& value = vset.values[count++];
        valueMark_ = pos_;
        valueMarked_ = true;
        bool inOrder = false;
        if (Indent(depth + 1) && LaidOutValue(value, depth + 2, inOrder)) {
          laidOut = laidOut && inOrder;
        } else {
          if (!error_.ok()) return false;
          pos_ = valueMark_;
          laidOut = false;
          // An empty list with white space inside, "[ ]", has no first value.
          if (count == 1 && SkipSpace() == ']') {
            ++pos_;
            count = 0;
            return true;
          }
          if (!Value(value)) return false;
        }
        valueMarked_ = false;
        if (Literal(",")) continue;
        if (Indent(depth) && Literal("]")) return true;
        laidOut = false;
        const int next = SkipSpace();
        ++pos_;
        if (next == ']') return true;
        if (next != ',') {
          --pos_;
          return Fail(Misplaced(next));
        }
      }
    }();
    valueMarked_ = false;
    vset.values.resize(count);
    if (!ok) return false;
    if (!(Indent(depth - 1) && Literal("}"))) {
      if (!error_.ok()) return false;
      laidOut = false;
      // Every member up to the values was met in the layout: any of them
      // again is twice.
      Seen seen;
      seen.AddBefore(kValueSetValues + 1);
      if (!MoreMembers(kValueSetMembers, vset.unknown, seen, ValueSetMember(vset, count), true)) return false;
    }
    const bool copy = laidOut && marked_ && CopiesAsRead();
    marked_ = false;
    if (!copy) return Visit(item, vset, depth);
    const bool changed = visit_.valueSet && visit_.valueSet(item, vset, current_->notes);
    if (writing_) {
      if (changed) {
        AppendValueSet(Text(), depth - 1, vset);
      } else {
        Text().append(buf_.data() + mark_, pos_ - mark_);
      }
    }
    Hold(vset);
    return true;
  }

  const StreamVisitor& visit_;

  size_t indentUnit_ = 2;       // blanks a step of indentation in the file
  bool anyOrderFirst_ = false;  // the latest value laid out was in another order
  CDictVSet vset_;
  CDictValue value_;
  std::vector<CDictValue> more_;
  // The edit of values of the value set being read, while one is, and that
  // of the item being read, while it is edited as it streams.
  const ValueEdit* edit_ = nullptr;
  const ValueEdit* itemEdit_ = nullptr;
  // The edit of values that changes nothing.
  const ValueEdit keepEveryValue_ = [] {
    ValueEdit edit;
    edit.value = [](const CDictItem&, const CDictVSet&, CDictValue&, uint32_t&, std::string&) {
      return ValueFate::kKeep;
    };
    return edit;
  }();
  // The value sets of the item held whole, while one is.
  std::vector<CDictVSet>* heldSets_ = nullptr;
  std::string scratch_;
};

}  // namespace

Error StreamDictionary(const ChunkReader& read, const ChunkSeeker& seek, const StreamVisitor& visit,
                       StreamTarget& target) {
  target.sinkFailed = false;
  target.notes.clear();
  return Streamer(read, seek, visit, target).Run();
}

Error StreamDictionary(const ChunkReader& read, const StreamVisitor& visit, StreamTarget& target) {
  std::string seen;  // everything read, to go back to
  size_t at = 0;     // where the next read starts in it
  const ChunkReader again = [&](char* data, size_t size) -> ssize_t {
    if (at < seen.size()) {
      const size_t n = std::min(size, seen.size() - at);
      std::memcpy(data, seen.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    }
    const ssize_t n = read(data, size);
    if (n > 0) {
      seen.append(data, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
    }
    return n;
  };
  const ChunkSeeker seek = [&](int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) > seen.size()) return false;
    at = static_cast<size_t>(offset);
    return true;
  };
  return StreamDictionary(again, seek, visit, target);
}

Error ParseDictionary(std::string_view text, CDataDict& dict) {
  dict = CDataDict();
  size_t offset = 0, reached = 0;
  const ChunkReader read = [text, &offset, &reached](char* data, size_t size) {
    const size_t n = std::min(size, text.size() - offset);
    std::memcpy(data, text.data() + offset, n);
    offset += n;
    reached = std::max(reached, offset);
    return static_cast<ssize_t>(n);
  };
  const ChunkSeeker seek = [&offset, &reached](int64_t to) {
    if (to < 0 || static_cast<uint64_t>(to) > reached) {
      errno = EINVAL;
      return false;
    }
    offset = static_cast<size_t>(to);
    return true;
  };
  StreamVisitor keep;
  keep.keep = &dict;
  StreamTarget target;
  Error error;
  try {
    error = StreamDictionary(read, seek, keep, target);
  } catch (const std::bad_alloc&) {
    error = {ErrorKind::kUnreadable, "not enough memory to load the dictionary"};
  }
  if (!error.ok()) dict = CDataDict();
  return error;
}

}  // namespace korva
