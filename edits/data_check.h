// `korva-dict check --data`: the faults the data file's reader finds, as
// lines for a reader (the first 20 of each item and kind, then a summary by
// item and kind), or every one of them as CSV or JSON lines for scripts.
#ifndef KORVA_EDITS_DATA_CHECK_H_
#define KORVA_EDITS_DATA_CHECK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edits/data_file.h"

namespace korva {

enum class DataCheckFormat { kText, kCsv, kJson };

// Writes each fault it is handed, as it comes, to `out`, a line at a time
// with its line break:
// - text: DATA:LINE:COLUMN: error|warning: ITEM: REASON, ITEM being the
//   item, or for a fault of the whole line its record, or "-" for a line
//   that is no record's; only the first kShown of each item (or record) and
//   kind;
// - csv: a header, then file,line,column,severity,kind,record,item,reason
//   (RFC 4180: lines ended by CR LF, a cell with a comma, a quote or a line
//   break quoted);
// - json: one object a line, with the same members.
// Holds one count for each item (or record) and kind met: memory does not
// grow with the data.
class DataFaultReport : public DataVisitor {
 public:
  static constexpr int64_t kShown = 20;

  DataFaultReport(const DataLayout& layout, std::string file, DataCheckFormat format,
                  std::function<void(std::string_view)> out);
  void Fault(const DataFault& fault) override;

  int64_t errors() const { return errors_; }
  int64_t warnings() const { return warnings_; }
  // The text form's summary, a line each with its line break: the counts,
  // and where any fault went unshown, each item (or record) and kind met
  // with its count, in the order they were first met.
  std::string Summary(const DataReadResult& result) const;

 private:
  std::string Subject(const DataFault& fault) const;

  const DataLayout& layout_;
  std::string file_;
  DataCheckFormat format_;
  std::function<void(std::string_view)> out_;
  int64_t errors_ = 0, warnings_ = 0;
  bool unshown_ = false;
  // (the item's place, or the layout's item count plus the record's, or -1;
  // the kind) -> the count and the order first met.
  std::map<std::pair<int64_t, int32_t>, std::pair<int64_t, int64_t>> counts_;
};

}  // namespace korva

#endif  // KORVA_EDITS_DATA_CHECK_H_
