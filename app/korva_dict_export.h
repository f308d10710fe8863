// korva-dict export: its command line and its printing. The export itself
// is the library's (edits/export.h).
#ifndef KORVA_APP_KORVA_DICT_EXPORT_H_
#define KORVA_APP_KORVA_DICT_EXPORT_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/korva_dict_output.h"

namespace korva {

// Runs `export`; `args` starts with the command; -h prints `help`. Returns
// kDictSuccess when the output was written (warnings or not), kDictFound
// when the dictionary was refused, kDictTrouble for a usage error, a file
// that cannot be read or an output not saved.
int RunExportCommand(const std::vector<std::string>& args, std::string_view help, Printer& out, Printer& err);

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_EXPORT_H_
