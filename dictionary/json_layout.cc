#include "dictionary/json_layout.h"

#include <utility>

#include "dictionary/json_writer.h"

namespace korva {

void LayoutWriter::Flush() {
  if (writing_ && !root_.text.empty() &&
      !(target_.give ? target_.give(root_.text) : target_.sink(root_.text))) {
    writing_ = false;
    target_.sinkFailed = true;
  }
  root_.text.clear();
  // A piece given away may come back as a string without room: room for
  // the next one at once, rather than grown to it step by step.
  root_.text.reserve(kFlushSize + kFlushSize / 4);
}

void LayoutWriter::End() {
  root_.text.push_back('\n');
  Flush();
  if (target_.noteSink) {
    if (!root_.notes.empty()) target_.noteSink(root_.notes);
  } else {
    target_.notes = std::move(root_.notes);
  }
}

const std::string& LayoutWriter::AddedValueText(const CDictValue& value, int depth) {
  for (const AddedValue& added : added_) {
    if (added.depth == depth && added.value == value) return added.text;
  }
  AddedValue& slot = added_[nextAdded_];
  nextAdded_ = (nextAdded_ + 1) % added_.size();
  slot.depth = depth;
  slot.value = value;
  slot.text.clear();
  AppendValue(slot.text, depth, value);
  return slot.text;
}

}  // namespace korva
