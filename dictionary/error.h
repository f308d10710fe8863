// The one shape of failure of the dictionary library: what kind of failure,
// why, and where in the file when the fault has a place there.
#ifndef KORVA_DICTIONARY_ERROR_H_
#define KORVA_DICTIONARY_ERROR_H_

#include <cstdint>
#include <string>

namespace korva {

enum class ErrorKind {
  kNone,        // no failure
  kNotFound,    // the path names nothing
  kUnreadable,  // it names something that cannot be read as a file
  kRefused,     // it was read, but it is not a dictionary by the file's rules
  kCannotSave,  // the file could not be written; what stood at the path is untouched
};

struct Error {
  ErrorKind kind = ErrorKind::kNone;
  std::string reason;
  // 1-based position of the fault in the file; both 0 when it has none.
  int64_t line = 0;
  int64_t column = 0;

  bool ok() const { return kind == ErrorKind::kNone; }
  // "line L, column C: REASON", or the reason alone when it has no place.
  std::string ToString() const;
  bool operator==(const Error&) const = default;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_ERROR_H_
