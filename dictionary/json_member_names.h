// Member names one slip away from a member the format knows: "lenght" in an
// item, "Label" in a value. An unknown member is legal, so the reader keeps
// it without a word; korva-dict check names the member that was probably
// meant, for each unknown name the reader hands over
// (StreamTarget::unknownMember).
#ifndef KORVA_DICTIONARY_JSON_MEMBER_NAMES_H_
#define KORVA_DICTIONARY_JSON_MEMBER_NAMES_H_

#include <optional>
#include <span>
#include <string_view>

#include "dictionary/format.h"

namespace korva {

// Whether `key` is near the known member `known`: the same but for case, or
// at most two edits away (an insertion, a deletion, a change, or an exchange
// of two neighbouring bytes, each one edit), at most one for a known name
// of five letters or fewer, whose neighbours are too many at two. Returns
// the number of edits, 0 for a difference of case alone, or -1.
int MemberNameDistance(std::string_view key, std::string_view known);

// The known member an unknown name is near, and the object it stands in.
struct NearMember {
  std::string_view known;   // the member's name
  std::string_view object;  // "an item", "a value set", ...
  bool operator==(const NearMember&) const = default;
};

// The member of `rows`, one of format.h's tables, nearest `key`, the first
// in the layout of those as near; none when none is near.
std::optional<NearMember> NearKnownMember(std::span<const Member> rows, std::string_view key);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_MEMBER_NAMES_H_
