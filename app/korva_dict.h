// korva-dict, the companion program of korva-specials: it says why a
// dictionary file is refused, rewrites files in the canonical layout and lists
// the differences between two dictionaries. It loads and saves through the
// same library as korva-specials, so its verdict on a file is that tool's.
//
// Unlike korva-specials it follows the usual conventions of the command line:
// exit status 0 for success, 1 when problems or differences were found, 2 for
// a usage error or a file that could not be read or written; diagnostics go
// to standard error.
#ifndef KORVA_APP_KORVA_DICT_H_
#define KORVA_APP_KORVA_DICT_H_

#include <cstdio>
#include <string>
#include <vector>

namespace korva {

inline constexpr int kDictSuccess = 0;
inline constexpr int kDictFound = 1;    // refused files, files not canonical, differences
inline constexpr int kDictTrouble = 2;  // usage errors, files that cannot be loaded or saved

// Runs one command line; `args` leaves out the program name. Results go to
// `out`, diagnostics to `err`. Returns the exit status.
int RunKorvaDict(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_H_
