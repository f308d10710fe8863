// korva-dict's commands that edit files and list their special values: sort,
// delete, recode and report. The edits and the listing are the library's
// (edits/file_edits.h, edits/special_value_list.h); this is their command
// line and their printing.
#ifndef KORVA_APP_KORVA_DICT_EDITS_H_
#define KORVA_APP_KORVA_DICT_EDITS_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/korva_dict_output.h"

namespace korva {

// Whether `command` is one of these commands.
bool IsEditCommand(const std::string& command);

// Runs one of them; `args` starts with the command; -h prints `help`.
// Returns the exit status:
// kDictSuccess, kDictFound when a file was refused or not saved (the others
// are still done), kDictTrouble for a usage error.
int RunEditCommand(const std::vector<std::string>& args, std::string_view help, Printer& out, Printer& err);

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_EDITS_H_
