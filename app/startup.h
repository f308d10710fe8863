// The start-up step that runs before the program writes anything.
#ifndef KORVA_APP_STARTUP_H_
#define KORVA_APP_STARTUP_H_

namespace korva {

// Readies the process for its one run, and returns false when it cannot:
// - standard input, output and error are made to exist: a descriptor that was
//   closed is taken by /dev/null, so that no file opened later lands on it.
//   Output and error taken so are read-only, so that writing to them still
//   fails as writing to a closed descriptor does;
// - a file-size limit, and a pipe or socket whose reader went away, make
//   writes fail instead of killing the process, so a save that meets one
//   cleans up after itself and the run ends with its ordinary message.
bool InitializeRuntime();

}  // namespace korva

#endif  // KORVA_APP_STARTUP_H_
