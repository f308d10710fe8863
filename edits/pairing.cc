/*
 * Completes a pairing of two lists, works out which pairs kept their order and turns the result
 * into a listing. MarkMoved sets the moved flags that PairLeftoversBetweenAnchors and VisitOrder
 * read, so it has to run before them. New pairs are entered through Pair, which keeps the two
 * position maps mirror images of each other.
 */
#include "edits/pairing.h"

#include <algorithm>

namespace korva {

void PairLeftoversInOrder(Pairing& pairing) {
  size_t i = 0;
  for (size_t j = 0; j < pairing.newToOld.size(); ++j) {
    if (pairing.newToOld[j] >= 0) continue;
    while (i < pairing.oldToNew.size() && pairing.oldToNew[i] >= 0) ++i;
    // No old element is left to pair, so the remaining new ones stay added.
    if (i == pairing.oldToNew.size()) return;
    pairing.Pair(static_cast<int>(i), static_cast<int>(j));
  }
}

void MarkMoved(Pairing& pairing) {
  // All start as moved, unpaired positions too, so a flag means something only where newToOld is
  // not -1.
  pairing.moved.assign(pairing.newToOld.size(), true);
  std::vector<int> order;  // new positions of the paired elements, last first
  for (size_t j = pairing.newToOld.size(); j-- > 0;) {
    if (pairing.newToOld[j] >= 0) order.push_back(static_cast<int>(j));
  }
  // A longest run of falling old positions in `order`, by patience sorting.
  const auto oldOf = [&](int k) { return pairing.newToOld[order[k]]; };
  std::vector<int> tails;  // tails[n]: the run of length n + 1 ending on the highest old position
  std::vector<int> previous(order.size(), -1);
  // With newToOld {1, 2, 0} the old positions are visited as 0, 2, 1. The 2 replaces the 0 as best
  // run of length one and the 1 extends it, so new positions 0 and 1 stay and 2 has moved.
  // Replacing a tail by a later k is what lets earlier new elements win a tie.
  for (size_t k = 0; k < order.size(); ++k) {
    const int oldPos = oldOf(static_cast<int>(k));
    const auto slot = std::lower_bound(tails.begin(), tails.end(), oldPos,
                                       [&](int tail, int pos) { return oldOf(tail) > pos; });
    if (slot != tails.begin()) previous[k] = *(slot - 1);
    if (slot == tails.end()) {
      tails.push_back(static_cast<int>(k));
    } else {
      *slot = static_cast<int>(k);
    }
  }
  for (int k = tails.empty() ? -1 : tails.back(); k >= 0; k = previous[k]) pairing.moved[order[k]] = false;
}

void PairLeftoversBetweenAnchors(Pairing& pairing) {
  const size_t newCount = pairing.newToOld.size();
  const size_t oldCount = pairing.oldToNew.size();
  size_t oldStart = 0;  // just past the last anchor on the old side
  size_t newStart = 0;
  // Old positions of anchors rise along the new list, so oldStart is at most oldEnd and the test
  // for equality below is enough to stop.
  const auto pairGap = [&](size_t oldEnd, size_t newEnd) {
    size_t i = oldStart;
    for (size_t j = newStart; j < newEnd; ++j) {
      if (pairing.newToOld[j] >= 0) continue;
      while (i < oldEnd && pairing.oldToNew[i] >= 0) ++i;
      if (i == oldEnd) break;
      pairing.Pair(static_cast<int>(i), static_cast<int>(j));
      // Lying between the same two anchors on both sides, the pair keeps the order and can itself
      // serve as an anchor in VisitOrder.
      pairing.moved[j] = false;
    }
  };
  for (size_t j = 0; j < newCount; ++j) {
    const int oldPos = pairing.newToOld[j];
    if (oldPos < 0 || pairing.moved[j]) continue;
    pairGap(static_cast<size_t>(oldPos), j);
    oldStart = static_cast<size_t>(oldPos) + 1;
    newStart = j + 1;
  }
  pairGap(oldCount, newCount);
}

std::vector<PairingStep> VisitOrder(const Pairing& pairing) {
  const size_t newCount = pairing.newToOld.size();
  const size_t oldCount = pairing.oldToNew.size();
  // For each new position, the old position of the next element in place.
  std::vector<size_t> nextAnchor(newCount + 1, oldCount);
  for (size_t j = newCount; j-- > 0;) {
    const int oldPos = pairing.newToOld[j];
    nextAnchor[j] = oldPos >= 0 && !pairing.moved[j] ? static_cast<size_t>(oldPos) : nextAnchor[j + 1];
  }
  std::vector<PairingStep> steps;
  steps.reserve(std::max(newCount, oldCount));
  size_t nextOld = 0;
  // nextOld only moves forward, so a removed element is listed once. For newToOld {0, -1} and two
  // old elements, the steps are paired 0, removed 1, added 1.
  const auto removeUpTo = [&](size_t end) {
    for (; nextOld < end; ++nextOld) {
      if (pairing.oldToNew[nextOld] < 0)
        steps.push_back({PairingStep::Kind::kRemoved, static_cast<int>(nextOld), -1, false});
    }
  };
  for (size_t j = 0; j < newCount; ++j) {
    removeUpTo(nextAnchor[j]);
    const int oldPos = pairing.newToOld[j];
    if (oldPos < 0) {
      steps.push_back({PairingStep::Kind::kAdded, -1, static_cast<int>(j), false});
    } else {
      steps.push_back(
          {PairingStep::Kind::kPaired, oldPos, static_cast<int>(j), static_cast<bool>(pairing.moved[j])});
    }
  }
  removeUpTo(oldCount);
  return steps;
}

}  // namespace korva
