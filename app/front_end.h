// The program's main routine, with everything it calls made replaceable so
// that tests can drive it without a process.
#ifndef KORVA_APP_FRONT_END_H_
#define KORVA_APP_FRONT_END_H_

#include <cstdio>
#include <functional>

namespace korva {

struct FrontEnd {
  // The start-up step; false ends the run with a fatal error.
  std::function<bool()> initialize;
  // The workers: ScanSpecialValues and PrepareRecode.
  std::function<int(const char* input, const char* output, bool sortFlag, bool deleteFlag)> scan;
  std::function<int(const char* itemList, const char* input, const char* output)> recode;
  // Where the usage text and the messages go.
  std::FILE* messages = stderr;

  // The real start-up and workers, with messages on standard error.
  static FrontEnd Default();
};

// Classifies the command line, runs the start-up step, then writes the usage
// text or runs the one worker of the mode and writes at most one message for
// its result. Returns the exit status: 1 after a success, 0 after the usage
// text or a reported failure, and 1 when the start-up step fails.
int RunFrontEnd(int argc, const char* const* argv, const FrontEnd& frontEnd);

}  // namespace korva

#endif  // KORVA_APP_FRONT_END_H_
