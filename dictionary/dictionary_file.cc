#include "dictionary/dictionary_file.h"

#include "dictionary/file_io.h"
#include "dictionary/json_reader.h"
#include "dictionary/json_writer.h"

namespace korva {

std::string Error::ToString() const {
  if (line == 0) return reason;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

Error LoadDictionary(const std::string& path, CDataDict& dict) {
  dict = CDataDict();
  FileBuffer file;
  if (Error error = ReadWholeFile(path, kParsePadding, file); !error.ok()) return error;
  return ParseDictionary(file.text(), file.capacity(), dict);
}

Error SaveDictionary(const CDataDict& dict, const std::string& path) {
  return ReplaceFileAtomically(
      path, [&dict](const TextSink& sink) { return WriteDictionary(dict, sink); }, FileSystem::Default());
}

bool CDataDict::Open(const std::string& path, bool /*unused*/) { return LoadDictionary(path, *this).ok(); }

bool CDataDict::Save(const std::string& path) const { return SaveDictionary(*this, path).ok(); }

}  // namespace korva
