// What korva-dict prints and how: the printer of its two streams, its usage
// errors and its diagnostics.
#ifndef KORVA_APP_KORVA_DICT_OUTPUT_H_
#define KORVA_APP_KORVA_DICT_OUTPUT_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/korva_dict.h"
#include "dictionary/error.h"

namespace korva {

// Writes everything the program prints and remembers whether any write failed.
class Printer {
 public:
  explicit Printer(std::FILE* stream) : stream_(stream) {}
  void Line(std::string_view text) {
    if (Write(text)) Write("\n");
  }
  bool Write(std::string_view text) {
    if (ok_ && std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) Fail();
    return ok_;
  }
  // Flushes; false when anything written was lost.
  bool Finish() {
    if (ok_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) Fail();
    return ok_;
  }
  // Flushes what was written so far and gives the stream's descriptor, for
  // output that goes there without the stream's buffer; -1 after a failure.
  int Descriptor() { return Finish() ? ::fileno(stream_) : -1; }
  // Why the first write failed.
  const char* Reason() const { return std::strerror(errno_); }

 private:
  void Fail() {
    ok_ = false;
    errno_ = errno;
  }

  std::FILE* stream_;
  bool ok_ = true;
  int errno_ = 0;
};

inline int UsageError(Printer& err, const std::string& message) {
  err.Line("korva-dict: " + message);
  err.Line("Try 'korva-dict --help' for more information.");
  return kDictTrouble;
}

// FILE:LINE:COLUMN: error: REASON, the form editors and build logs link to.
inline void Diagnose(Printer& err, const std::string& path, const Error& error) {
  std::string line = path;
  if (error.line > 0) {
    line.append(1, ':')
        .append(std::to_string(error.line))
        .append(1, ':')
        .append(std::to_string(error.column));
  }
  err.Line(line + ": error: " + error.reason);
}

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_OUTPUT_H_
