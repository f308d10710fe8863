// korva-dict check --data: the data file checked against its dictionary,
// its printing. The reading is the library's (edits/data_file.h,
// edits/data_check.h).
#ifndef KORVA_APP_KORVA_DICT_DATA_H_
#define KORVA_APP_KORVA_DICT_DATA_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "app/korva_dict_output.h"

namespace korva {

// check's options for a data file: --data DATAFILE, --format FORMAT.
struct DataCheckArguments {
  bool hasData = false;
  std::string data;
  bool hasFormat = false;
  std::string format = "text";
};

// Whether `option` is one of those; it takes a value.
bool TakesDataCheckValue(std::string_view option);
void SetDataCheckOption(std::string_view option, const std::string& value, DataCheckArguments& arguments);
// What is wrong with the options given `operands` dictionaries; empty: nothing.
std::string DataCheckUsage(const DataCheckArguments& arguments, size_t operands);

// Reads the dictionary at `dictionary` into the data file's layout and the
// data file `arguments.data` ("-": standard input) against it, printing
// each fault in `arguments.format` ("text", "csv" or "json"): text to `err` with a summary at
// the end (also for a clean file when `verbose`), CSV and JSON lines to
// `out`. Returns kDictFound when the layout or the data cannot be read or
// the data hold an error, else kDictSuccess (warnings or not).
int CheckDataFile(const std::string& dictionary, const DataCheckArguments& arguments, bool verbose,
                  Printer& out, Printer& err);

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_DATA_H_
