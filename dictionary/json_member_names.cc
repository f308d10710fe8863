#include "dictionary/json_member_names.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace korva {
namespace {

// The longest name the format knows, and the longest key that can be near
// one of them: a longer key is near none.
constexpr size_t kLongestKey = [] {
  size_t longest = 0;
  for (const auto rows : {std::span<const Member>(kDictionaryMembers), std::span<const Member>(kLevelMembers),
                          std::span<const Member>(kRecordMembers), std::span<const Member>(kItemMembers),
                          std::span<const Member>(kValueSetMembers), std::span<const Member>(kValueMembers),
                          std::span<const Member>(kPairMembers)}) {
    for (const Member& member : rows) longest = std::max(longest, member.name.size());
  }
  return longest + 2;
}();

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The edits between `a` and `b`, an exchange of neighbours counting one
// (the optimal string alignment distance); or, once it is known to be more
// than `most`, some number more than `most`. No cell of the table is below
// the least of the row before it or the least of the row before that plus
// one: once two rows in a row are past `most`, every later one is.
size_t Edits(std::string_view a, std::string_view b, size_t most) {
  constexpr size_t kMax = kLongestKey + 1;
  size_t d[kMax + 1][kMax + 1];
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  bool pastBefore = false;  // row 0 starts at 0
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t least = d[i][0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
      least = std::min(least, d[i][j]);
    }
    const bool past = least > most;
    if (past && pastBefore) return most + 1;
    pastBefore = past;
  }
  return d[a.size()][b.size()];
}

}  // namespace

int MemberNameDistance(std::string_view key, std::string_view known) {
  if (key.size() > kLongestKey || known.size() > kLongestKey) return -1;
  if (key.size() == known.size() && std::equal(key.begin(), key.end(), known.begin(),
                                               [](char x, char y) { return Lower(x) == Lower(y); })) {
    return key == known ? -1 : 0;
  }
  const size_t most = known.size() <= 5 ? 1 : 2;
  // Each edit changes the length by one at most.
  const size_t apart = key.size() > known.size() ? key.size() - known.size() : known.size() - key.size();
  if (apart > most) return -1;
  // Each edit rights at most one byte of `key` that `known` lacks.
  uint8_t unused[256] = {};
  for (const char c : known) ++unused[static_cast<unsigned char>(c)];
  size_t lacking = 0;
  for (const char c : key) {
    uint8_t& left = unused[static_cast<unsigned char>(c)];
    if (left > 0) {
      --left;
    } else if (++lacking > most) {
      return -1;
    }
  }
  const size_t edits = Edits(key, known, most);
  return edits <= most ? static_cast<int>(edits) : -1;
}

std::optional<NearMember> NearKnownMember(std::span<const Member> rows, std::string_view key) {
  const std::pair<std::span<const Member>, std::string_view> kObjects[] = {
      {kDictionaryMembers, "the dictionary"},
      {kLevelMembers, "a level"},
      {kRecordMembers, "a record"},
      {kItemMembers, "an item"},
      {kValueSetMembers, "a value set"},
      {kValueMembers, "a value"},
      {kPairMembers, "a pair"}};
  std::string_view object = "an object";
  for (const auto& [table, name] : kObjects) {
    if (table.data() == rows.data()) object = name;
  }
  int best = -1;
  std::string_view known;
  for (const Member& member : rows) {
    const int distance = MemberNameDistance(key, member.name);
    if (distance >= 0 && (best < 0 || distance < best)) {
      best = distance;
      known = member.name;
    }
  }
  if (best < 0) return std::nullopt;
  return NearMember{known, object};
}

}  // namespace korva
