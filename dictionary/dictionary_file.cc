#include "dictionary/dictionary_file.h"

#include "dictionary/file_io.h"
#include "dictionary/json_reader.h"
#include "dictionary/json_writer.h"

namespace korva {

std::string Error::ToString() const {
  if (line == 0) return reason;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

Error LoadDictionary(const std::string& path, CDataDict& dict, FileSystem& fs) {
  dict = CDataDict();
  ReadLimits limits;
  limits.spare = kParsePadding;
  limits.maxSize = kMaxDictionarySize;
  limits.tooLarge = TooLargeDictionary();
  limits.checkHead = CheckDictionaryStart;
  FileBuffer file;
  if (Error error = ReadWholeFile(fs, path, limits, file); !error.ok()) return error;
  Error error = ParseDictionary(file.text(), file.capacity(), dict);
  if (file.truncated()) {
    dict = CDataDict();
    return {ErrorKind::kUnreadable, "'" + path + "' was cut short while it was read"};
  }
  return error;
}

Error SaveDictionary(const CDataDict& dict, const std::string& path, FileSystem& fs) {
  return ReplaceFileAtomically(
      path, [&dict](const TextSink& sink) { return WriteDictionary(dict, sink); }, fs);
}

Error LoadDictionary(const std::string& path, CDataDict& dict) {
  return LoadDictionary(path, dict, FileSystem::Default());
}

Error SaveDictionary(const CDataDict& dict, const std::string& path) {
  return SaveDictionary(dict, path, FileSystem::Default());
}

bool CDataDict::Open(const std::string& path, bool /*unused*/) { return LoadDictionary(path, *this).ok(); }

bool CDataDict::Save(const std::string& path) const { return SaveDictionary(*this, path).ok(); }

}  // namespace korva
