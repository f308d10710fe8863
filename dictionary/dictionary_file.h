// Loading a dictionary from its file and saving it to one: the reader and
// the writer of the file format joined to the file layer.
#ifndef KORVA_DICTIONARY_DICTIONARY_FILE_H_
#define KORVA_DICTIONARY_DICTIONARY_FILE_H_

#include <string>

#include "dictionary/error.h"
#include "dictionary/file_io.h"
#include "dictionary/model.h"

namespace korva {

// Replaces `dict` with the dictionary in the file at `path`. On failure
// `dict` is left empty and the error says why: kNotFound, kUnreadable or
// kRefused (with the line and column of the fault).
Error LoadDictionary(const std::string& path, CDataDict& dict);

// Writes `dict` to `path` so that the path holds either the whole new file
// or, on any failure (kCannotSave), whatever it held before.
Error SaveDictionary(const CDataDict& dict, const std::string& path);

// The same on the file system given.
Error LoadDictionary(const std::string& path, CDataDict& dict, FileSystem& fs);
Error SaveDictionary(const CDataDict& dict, const std::string& path, FileSystem& fs);

}  // namespace korva

#endif  // KORVA_DICTIONARY_DICTIONARY_FILE_H_
