// Reading the command line: which mode, or the usage text.
#ifndef KORVA_APP_COMMAND_LINE_H_
#define KORVA_APP_COMMAND_LINE_H_

#include <optional>

#include "edits/mode.h"

namespace korva {

// Classifies a command line of `argc` words (the program name counted):
//   korva-specials HELP-WORD                    usage text
//   korva-specials InputDic                     report mode
//   korva-specials InputDic OutputDic -s|-sort  sort mode
//   korva-specials InputDic OutputDic -d|-del   delete mode
//   korva-specials ItemList InputDic OutputDic  recode mode
// and the usage text for any other count. No mode means the usage text.
// Help words ("?", "/?", "/h", "/help", "-h", "-help", ASCII case ignored)
// count only alone; switches count only third, and exactly as written.
std::optional<Mode> ClassifyCommandLine(int argc, const char* const* argv);

}  // namespace korva

#endif  // KORVA_APP_COMMAND_LINE_H_
