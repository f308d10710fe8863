// What korva-dict prints and how: the printer of its two streams, its usage
// errors and its diagnostics.
#ifndef KORVA_APP_KORVA_DICT_OUTPUT_H_
#define KORVA_APP_KORVA_DICT_OUTPUT_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/korva_dict.h"
#include "dictionary/error.h"
#include "edits/quoted.h"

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

// A FILE operand as the library opens it: "-" is standard input.
inline std::string InputPath(const std::string& operand) { return operand == "-" ? "/dev/stdin" : operand; }

// An operand as the messages name it.
inline std::string Shown(const std::string& operand) { return operand == "-" ? "standard input" : operand; }

// Whether '-' (standard input) stands more than once among `operands`.
inline bool StandardInputTwice(const std::vector<std::string>& operands) {
  int count = 0;
  for (const std::string& operand : operands) count += operand == "-" ? 1 : 0;
  return count > 1;
}

// The words after a command's name, as every command reads them: options may
// stand anywhere among the operands; "--" ends them, and "-" alone is an
// operand; "-h" and "--help" set `help`. An option's value follows it, or its
// '=' ("--output=OUT"), or its letter ("-oOUT"). `takesValue` says which
// options take one; `set` is given each option and its value, and answers
// whether the command knows it. Returns false after reporting a usage error.
inline bool ParseOptions(const std::vector<std::string>& args, std::vector<std::string>& operands, bool& help,
                         const std::function<bool(std::string_view option)>& takesValue,
                         const std::function<bool(std::string_view option, const std::string& value)>& set,
                         Printer& err) {
  const std::string& command = args[0];
  bool optionsEnded = false;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      help = true;
      continue;
    }
    std::string option = arg;
    std::string value;
    bool hasValue = false;
    if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      option = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      hasValue = true;
    } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2) {
      option = "-o";
      value = arg.substr(2);
      hasValue = true;
    }
    const bool wantsValue = takesValue(option);
    if (wantsValue && !hasValue) {
      if (k + 1 == args.size()) {
        UsageError(err, command + ": option '" + arg + "' needs a value");
        return false;
      }
      value = args[++k];
    }
    if ((hasValue && !wantsValue) || !set(option, value)) {
      UsageError(err, command + ": unknown option '" + arg + "'");
      return false;
    }
  }
  return true;
}

}  // namespace korva

#endif  // KORVA_APP_KORVA_DICT_OUTPUT_H_
