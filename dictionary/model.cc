/*
 * Loads and saves a dictionary as one whole file, keeping the message of a failure in error_.
 */
#include "dictionary/model.h"

#include "dictionary/file_io.h"
#include "dictionary/json_reader.h"
#include "dictionary/json_writer.h"

namespace korva {

std::string LoadError::ToString() const {
  if (line == 0) return what;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

bool CDataDict::Open(const std::string& path, bool /*unused*/) {
  FileBuffer file;
  std::string why;
  if (!ReadWholeFile(path, kParsePadding, file, why)) {
    *this = CDataDict();
    error_ = {why, 0, 0};
    return false;
  }
  // Kept apart from error_, which is part of the dictionary the parser fills.
  LoadError error;
  const bool ok = ParseDictionary(file.text(), file.capacity(), *this, error);
  error_ = std::move(error);
  return ok;
}

bool CDataDict::Save(const std::string& path) {
  std::string why;
  const bool ok = ReplaceFileAtomically(
      path, [this](const TextSink& sink) { return WriteDictionary(*this, sink); }, FileSystem::Default(),
      why);
  error_ = ok ? LoadError{} : LoadError{why, 0, 0};
  return ok;
}

}  // namespace korva
