#include "app/korva_dict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/korva_dict_diff.h"
#include "dictionary/dictionary_file.h"
#include "dictionary/json_writer.h"

namespace korva {
namespace {

constexpr char kHelp[] =
    "Usage: korva-dict check [-v] FILE...\n"
    "  or:  korva-dict fmt [--check] FILE...\n"
    "  or:  korva-dict fmt FILE -o OUT\n"
    "  or:  korva-dict diff [--json] OLD NEW\n"
    "Check, format and compare KORVA data dictionary files.\n"
    "\n"
    "  check            load each FILE; for one that is refused, print\n"
    "                   FILE:LINE:COLUMN: error: REASON (the column counts bytes)\n"
    "  fmt              rewrite each FILE in place in the canonical layout;\n"
    "                   a file already in it is left untouched\n"
    "  diff             list the differences between two dictionaries, one per line\n"
    "\n"
    "  -v, --verbose    check: also print 'FILE: ok' for each good file\n"
    "  --check          fmt: write nothing; exit 1 when a file is not canonical\n"
    "  -o, --output=OUT fmt: write to OUT instead, '-' for standard output\n"
    "  --json           diff: one JSON object per line\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 success, no problem or no difference; 1 refused files, files not\n"
    "canonical, or differences found; 2 usage error, or a file that cannot be loaded\n"
    "or saved.\n";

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

int UsageError(Printer& err, const std::string& message) {
  err.Line("korva-dict: " + message);
  err.Line("Try 'korva-dict --help' for more information.");
  return kDictTrouble;
}

// FILE:LINE:COLUMN: error: REASON, the form editors and build logs link to.
void Diagnose(Printer& err, const std::string& path, const Error& error) {
  std::string line = path;
  if (error.line > 0) {
    line.append(1, ':')
        .append(std::to_string(error.line))
        .append(1, ':')
        .append(std::to_string(error.column));
  }
  err.Line(line + ": error: " + error.reason);
}

// The command line of one command: its options and its operands.
struct Arguments {
  std::vector<std::string> operands;
  bool verbose = false;
  bool check = false;
  bool json = false;
  bool hasOutput = false;
  std::string output;
  bool help = false;
};

// Options may stand anywhere among the operands; "--" ends them, and "-"
// alone is an operand. Returns false after reporting a usage error.
bool ParseArguments(const std::string& command, const std::vector<std::string>& args, Arguments& parsed,
                    Printer& err) {
  const auto allowed = [&](std::string_view option) {
    if (option == "-v" || option == "--verbose") return command == "check";
    if (option == "--check" || option == "-o" || option == "--output") return command == "fmt";
    if (option == "--json") return command == "diff";
    return false;
  };
  bool optionsEnded = false;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    std::string option = arg;
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--output=", 0) == 0) {
      option = "--output";
      value = arg.substr(9);
      hasValue = true;
    } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2) {
      option = "-o";
      value = arg.substr(2);
      hasValue = true;
    }
    if (!allowed(option)) {
      UsageError(err, command + ": unknown option '" + arg + "'");
      return false;
    }
    if (option == "-o" || option == "--output") {
      if (!hasValue) {
        if (k + 1 == args.size()) {
          UsageError(err, command + ": option '" + arg + "' needs a file name");
          return false;
        }
        value = args[++k];
      }
      parsed.hasOutput = true;
      parsed.output = value;
    } else if (option == "-v" || option == "--verbose") {
      parsed.verbose = true;
    } else if (option == "--check") {
      parsed.check = true;
    } else {
      parsed.json = true;
    }
  }
  return true;
}

int Check(const Arguments& arguments, Printer& out, Printer& err) {
  if (arguments.operands.empty()) return UsageError(err, "check: no file named");
  int status = kDictSuccess;
  for (const std::string& path : arguments.operands) {
    StreamTarget readOnly;
    const Error error = StreamDictionaryFile(FileSystem::Default(), path, StreamVisitor(), readOnly);
    if (error.ok()) {
      if (arguments.verbose) out.Line(path + ": ok");
    } else {
      Diagnose(err, path, error);
      status = kDictFound;
    }
  }
  return status;
}

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `size` bytes unless the file ends first; returns how many.
size_t ReadFully(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Reads the dictionary at `path` once, writing nothing, and tells whether
// `target` is a regular file that holds exactly the layout's text of it. The
// text is compared piece by piece as the stream produces it, so neither is
// held whole: with the input itself, as it is read, when `target` is the
// input; else with the file at `target`. Anything else at `target`
// (nothing, a folder, a pipe, a device) is not opened for more than a look:
// a pipe opened without O_NONBLOCK would wait for a writer.
Error ReadComparing(const std::string& path, const std::string& target, bool& same) {
  same = false;
  const Descriptor file(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  const bool comparable = file.get() >= 0 && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
  struct stat input {};
  const bool itself = comparable && ::stat(path.c_str(), &input) == 0 && input.st_dev == status.st_dev &&
                      input.st_ino == status.st_ino;
  std::string buffer;
  size_t compared = 0;
  bool differs = false;
  StreamTarget compare;
  if (itself) {
    // What was read and not yet compared; dropped once the texts differ.
    compare.tap = [&](std::string_view chunk) {
      if (!differs) buffer.append(chunk);
    };
    compare.sink = [&](std::string_view piece) {
      if (buffer.size() - compared < piece.size() || buffer.compare(compared, piece.size(), piece) != 0) {
        differs = true;
        buffer.clear();
        return false;
      }
      compared += piece.size();
      if (compared >= (1 << 20)) {
        buffer.erase(0, compared);
        compared = 0;
      }
      return true;
    };
  } else if (comparable) {
    compare.sink = [&](std::string_view piece) {
      buffer.resize(piece.size());
      return ReadFully(file.get(), buffer.data(), piece.size()) == piece.size() && piece == buffer;
    };
  }
  const Error error = StreamDictionaryFile(FileSystem::Default(), path, StreamVisitor(), compare);
  char extra = 0;
  const bool whole = itself ? compared == buffer.size() : ReadFully(file.get(), &extra, 1) == 0;
  same = error.ok() && comparable && !differs && !compare.sinkFailed && whole;
  return error;
}

int Format(const Arguments& arguments, Printer& out, Printer& err) {
  if (arguments.operands.empty()) return UsageError(err, "fmt: no file named");
  if (arguments.hasOutput && arguments.operands.size() > 1) {
    return UsageError(err, "fmt: '-o' takes one input file");
  }
  if (arguments.hasOutput && arguments.check)
    return UsageError(err, "fmt: '--check' writes nothing; drop '-o'");
  int status = kDictSuccess;
  for (const std::string& path : arguments.operands) {
    if (arguments.hasOutput && arguments.output == "-") {
      // Standard output gets the text only once the whole input is read.
      std::string text;
      StreamTarget collect;
      collect.sink = [&text](std::string_view piece) {
        text.append(piece);
        return true;
      };
      if (const Error error = StreamDictionaryFile(FileSystem::Default(), path, StreamVisitor(), collect);
          !error.ok()) {
        Diagnose(err, path, error);
        status = kDictTrouble;
        continue;
      }
      if (!out.Write(text)) break;
      continue;
    }
    const std::string& target = arguments.hasOutput ? arguments.output : path;
    // A pipe or a device can be read only once: it is formatted in one read.
    struct stat input {};
    const bool once = !arguments.check && (::stat(path.c_str(), &input) != 0 || !S_ISREG(input.st_mode));
    bool same = false;
    if (const Error error = once ? Error() : ReadComparing(path, target, same); !error.ok()) {
      Diagnose(err, path, error);
      status = kDictTrouble;
      continue;
    }
    if (same) continue;
    if (arguments.check) {
      err.Line(path + ": not in the canonical layout");
      status = std::max(status, kDictFound);
      continue;
    }
    // A second read, writing the layout while it reads.
    const StreamedEdit edit = StreamEditDictionary(path, target.c_str(), StreamVisitor());
    if (!edit.load.ok()) {
      Diagnose(err, path, edit.load);
      status = kDictTrouble;
    } else if (!edit.save.ok()) {
      Diagnose(err, target, edit.save);
      status = kDictTrouble;
    }
  }
  return status;
}

int Diff(const Arguments& arguments, Printer& out, Printer& err) {
  if (arguments.operands.size() != 2) return UsageError(err, "diff: needs two files, OLD and NEW");
  CDataDict dicts[2];
  bool loaded = true;
  for (int k = 0; k < 2; ++k) {
    if (const Error error = LoadDictionary(arguments.operands[k], dicts[k]); !error.ok()) {
      Diagnose(err, arguments.operands[k], error);
      loaded = false;
    }
  }
  if (!loaded) return kDictTrouble;
  const std::vector<DictChange> changes = DiffDictionaries(dicts[0], dicts[1]);
  for (const DictChange& change : changes) {
    out.Line(arguments.json ? FormatChangeJson(change) : FormatChange(change));
  }
  return changes.empty() ? kDictSuccess : kDictFound;
}

}  // namespace

int RunKorvaDict(const std::vector<std::string>& args, std::FILE* outStream, std::FILE* errStream) {
  Printer out(outStream);
  Printer err(errStream);
  int status = kDictSuccess;
  const std::string command = args.empty() ? "" : args[0];
  if (command.empty()) {
    status = UsageError(err, "no command given");
  } else if (command == "-h" || command == "--help") {
    out.Write(kHelp);
  } else if (command == "--version") {
    out.Line("korva-dict " KORVA_VERSION);
  } else if (command != "check" && command != "fmt" && command != "diff") {
    status = UsageError(err, "unknown command '" + command + "'");
  } else if (Arguments arguments; !ParseArguments(command, args, arguments, err)) {
    status = kDictTrouble;
  } else if (arguments.help) {
    out.Write(kHelp);
  } else if (command == "check") {
    status = Check(arguments, out, err);
  } else if (command == "fmt") {
    status = Format(arguments, out, err);
  } else {
    status = Diff(arguments, out, err);
  }
  if (!out.Finish()) {
    err.Line(std::string("korva-dict: cannot write to standard output: ") + out.Reason());
    status = kDictTrouble;
  }
  err.Finish();
  return status;
}

}  // namespace korva
