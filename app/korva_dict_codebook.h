// korva-dict codebook: its command line and its printing. The codebook
// itself is the library's (edits/codebook.h).
#ifndef KORVA_APP_KORVA_DICT_CODEBOOK_H_
#define KORVA_APP_KORVA_DICT_CODEBOOK_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/korva_dict_output.h"

namespace korva {

// Runs `codebook`; `args` starts with the command; -h prints `help`.
// Returns kDictSuccess when the codebook was written, kDictFound when the
// dictionary was refused, kDictTrouble for a usage error, a file that cannot
// be read or an output not saved.
int RunCodebookCommand(const std::vector<std::string>& args, std::string_view help, Printer& out,
                       Printer& err);

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_CODEBOOK_H_
