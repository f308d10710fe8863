/*
 * Turns the faults met while data are read into lines of text, CSV or JSON and hands each line to
 * the output function it was given. A fault goes through Fault, which raises the counter for its
 * subject and kind before it decides whether to write. Summary reads the same counters, so it
 * belongs after the reading has ended. The unshown_ flag links the two: Fault sets it when it
 * holds a text line back, and only then does Summary list the counters.
 */
#include "edits/data_check.h"

#include <algorithm>

#include "edits/diff.h"

namespace korva {

namespace {

// Inner quotes are doubled, so a"b becomes "a""b"; text without a special character comes back as
// it is.
std::string CsvCell(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string cell = "\"";
  for (const char c : text) {
    if (c == '"') cell += '"';
    cell += c;
  }
  return cell + "\"";
}

}  // namespace

DataFaultReport::DataFaultReport(const DataLayout& layout, std::string file, DataCheckFormat format,
                                 std::function<void(std::string_view)> out)
    : layout_(layout), file_(std::move(file)), format_(format), out_(std::move(out)) {
  if (format_ == DataCheckFormat::kCsv) out_("file,line,column,severity,kind,record,item,reason\r\n");
}

std::string DataFaultReport::Subject(const DataFault& fault) const {
  if (fault.item >= 0) return layout_.items[static_cast<size_t>(fault.item)].name;
  if (fault.record >= 0) return layout_.records[static_cast<size_t>(fault.record)].name;
  return "-";
}

void DataFaultReport::Fault(const DataFault& fault) {
  const bool error = DataFaultIsError(fault.kind);
  ++(error ? errors_ : warnings_);
  // Items and records share one range of numbers: with 5 items, item 2 is subject 2 and record 2
  // is subject 7.
  const int64_t subject = fault.item >= 0     ? fault.item
                          : fault.record >= 0 ? static_cast<int64_t>(layout_.items.size()) + fault.record
                                              : -1;
  // The map's size is read before the insertion, so the first entry gets place 0; for a key
  // already met the new pair is dropped.
  auto [at, fresh] = counts_.try_emplace({subject, static_cast<int32_t>(fault.kind)},
                                         std::make_pair(int64_t{0}, static_cast<int64_t>(counts_.size())));
  (void)fresh;
  const int64_t count = ++at->second.first;
  const char* const severity = error ? "error" : "warning";
  const std::string record =
      fault.record >= 0 ? layout_.records[static_cast<size_t>(fault.record)].name : std::string();
  const std::string item =
      fault.item >= 0 ? layout_.items[static_cast<size_t>(fault.item)].name : std::string();
  std::string line;
  switch (format_) {
    case DataCheckFormat::kText:
      // The fault is counted by now, so the 21st of a subject and kind is held back but still
      // enters the totals.
      if (count > kShown) {
        unshown_ = true;
        return;
      }
      line = file_ + ":" + std::to_string(fault.line) + ":" + std::to_string(fault.column) + ": " + severity +
             ": " + Subject(fault) + ": " + fault.reason + "\n";
      break;
    case DataCheckFormat::kCsv:
      line = CsvCell(file_) + "," + std::to_string(fault.line) + "," + std::to_string(fault.column) + "," +
             severity + "," + DataFaultName(fault.kind) + "," + CsvCell(record) + "," + CsvCell(item) + "," +
             CsvCell(fault.reason) + "\r\n";
      break;
    case DataCheckFormat::kJson:
      line = "{\"file\": " + QuoteText(file_) + ", \"line\": " + std::to_string(fault.line) +
             ", \"column\": " + std::to_string(fault.column) + ", \"severity\": \"" + severity +
             "\", \"kind\": \"" + DataFaultName(fault.kind) + "\", \"record\": " + QuoteText(record) +
             ", \"item\": " + QuoteText(item) + ", \"reason\": " + QuoteText(fault.reason) + "}\n";
      break;
  }
  out_(line);
}

std::string DataFaultReport::Summary(const DataReadResult& result) const {
  const auto plural = [](int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
  };
  std::string text = file_ + ": " + plural(result.lines, "line") + ", " + plural(result.records, "record") +
                     ": " + plural(errors_, "error") + ", " + plural(warnings_, "warning") + "\n";
  if (!unshown_) return text;
  std::vector<std::pair<int64_t, std::pair<int64_t, int32_t>>> order;
  for (const auto& [key, value] : counts_) order.push_back({value.second, key});
  // Each entry has its own place of first meeting, so the key never decides the order.
  std::sort(order.begin(), order.end());
  text += file_ + ": faults by item and kind:\n";
  for (const auto& [first, key] : order) {
    const auto kind = static_cast<DataFaultKind>(key.second);
    const int64_t count = counts_.at(key).first;
    DataFault probe;
    // Undoes the numbering of Fault: with 5 items, subject 7 is record 2 again.
    if (key.first >= static_cast<int64_t>(layout_.items.size())) {
      probe.record = static_cast<int32_t>(key.first - static_cast<int64_t>(layout_.items.size()));
    } else {
      probe.item = static_cast<int32_t>(key.first);
    }
    text += "  " + Subject(probe) + ": " + DataFaultName(kind) + ": " +
            plural(count, DataFaultIsError(kind) ? "error" : "warning");
    // A count of 25 reads as 5 more not shown.
    if (count > kShown) text += ", " + std::to_string(count - kShown) + " more not shown";
    text += "\n";
  }
  return text;
}

}  // namespace korva
