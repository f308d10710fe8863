// How the elements of an old list and a new list are paired, which of the
// paired ones kept their order, and in what order a listing visits them. The
// diff of dictionaries and the diff of unknown members' JSON values share it,
// so that a change of order reads the same wherever it is found.
#ifndef KORVA_EDITS_PAIRING_H_
#define KORVA_EDITS_PAIRING_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace korva {

struct Pairing {
  std::vector<int> newToOld;  // -1: added
  std::vector<int> oldToNew;  // -1: removed
  std::vector<bool> moved;    // by new position; only for paired elements

  Pairing(size_t oldCount, size_t newCount) : newToOld(newCount, -1), oldToNew(oldCount, -1) {}
  void Pair(int oldPos, int newPos) {
    oldToNew[oldPos] = newPos;
    newToOld[newPos] = oldPos;
  }
};

// Pairs the elements still unpaired whose keys are equal: the first such old
// element of a key with the first such new one, and so on.
template <class Key>
void PairByKey(const std::vector<Key>& oldKeys, const std::vector<Key>& newKeys, Pairing& pairing) {
  using View = std::conditional_t<std::is_same_v<Key, std::string>, std::string_view, Key>;
  // For each key its unpaired old positions in a chain, the first at the
  // head: no list per key, as many keys may each stand once.
  std::unordered_map<View, int> head;
  std::vector<int> next(oldKeys.size(), -1);
  for (size_t i = oldKeys.size(); i-- > 0;) {
    if (pairing.oldToNew[i] >= 0) continue;
    int& first = head.try_emplace(View(oldKeys[i]), -1).first->second;
    next[i] = first;
    first = static_cast<int>(i);
  }
  for (size_t j = 0; j < newKeys.size(); ++j) {
    if (pairing.newToOld[j] >= 0) continue;
    const auto found = head.find(View(newKeys[j]));
    if (found == head.end() || found->second < 0) continue;
    const int i = found->second;
    found->second = next[i];
    pairing.Pair(i, static_cast<int>(j));
  }
}

// Pairs the elements left on both sides in their order.
void PairLeftoversInOrder(Pairing& pairing);

// Keeps in place the longest run of paired elements whose order did not
// change and marks the others moved. Among runs of equal length the one
// holding the earlier new elements stays: what an edit carried towards the
// end is what moved.
void MarkMoved(Pairing& pairing);

// After MarkMoved: between two neighbours that stayed in place (or the ends
// of the lists), pairs the elements left on both sides in their order, as
// elements that changed where they stand.
void PairLeftoversBetweenAnchors(Pairing& pairing);

// One element of a listing: removed (old position), added (new position) or
// paired (both, and whether it moved).
struct PairingStep {
  enum class Kind { kRemoved, kAdded, kPaired } kind;
  int oldPos = -1;
  int newPos = -1;
  bool moved = false;
};

// The listing of a pairing in the order of the new list; removed elements
// come where they stood, before what was added in their place. REQUIRES:
// MarkMoved.
std::vector<PairingStep> VisitOrder(const Pairing& pairing);

}  // namespace korva

#endif  // KORVA_EDITS_PAIRING_H_
