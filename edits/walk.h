// The one order in which the workers visit a dictionary.
//
// Levels in order; in each level the head record first, then the numbered
// records; in each record its items; in each item its value sets. Every count
// is read again at each step, so an edit made during the walk is seen.
#ifndef KORVA_EDITS_WALK_H_
#define KORVA_EDITS_WALK_H_

#include <cstddef>
#include <type_traits>
#include <utility>

#include "dictionary/model.h"

namespace korva {

// Calls visit(item) for every item of `dict`, in walk order. A const
// dictionary gives const items.
template <class Dict, class Visit>
void ForEachItem(Dict& dict, Visit&& visit) {
  static_assert(std::is_same_v<std::remove_const_t<Dict>, CDataDict>);
  for (int l = 0; l < dict.levelCount(); ++l) {
    auto& level = dict.levels[l];
    // The head record comes first and is there even when recordCount() is 0.
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      auto& record = level.GetRecord(r);
      for (int i = 0; i < record.itemCount(); ++i) visit(record.items[i]);
    }
  }
}

// Calls visit(item, vset) for every value set of `dict`, in walk order.
template <class Dict, class Visit>
void ForEachValueSet(Dict& dict, Visit&& visit) {
  ForEachItem(dict, [&visit](auto& item) {
    for (int v = 0; v < item.valueSetCount(); ++v) visit(item, item.valueSets[v]);
  });
}

// Visits the values of `vset` in order, each exactly once, and removes every
// value for which keep(value) answers false; `keep` may also edit the value it
// is given. What `keep` sees is what removing each value in place and
// stepping back one position would show it, but the cost stays linear in the
// size of the value set however many values go.
template <class Keep>
void FilterValues(CDictVSet& vset, Keep&& keep) {
  auto& values = vset.values;
  size_t kept = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!keep(values[i])) continue;
    if (kept != i) values[kept] = std::move(values[i]);
    ++kept;
  }
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(kept), values.end());
}

}  // namespace korva

#endif  // KORVA_EDITS_WALK_H_
