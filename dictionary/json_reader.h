// Reads a dictionary from the text of a dictionary file.
#ifndef KORVA_DICTIONARY_JSON_READER_H_
#define KORVA_DICTIONARY_JSON_READER_H_

#include <cstddef>
#include <string_view>

#include "dictionary/error.h"
#include "dictionary/model.h"

namespace korva {

// The largest item length a file may hold. Real fixed-width records stay far
// below it; the bound keeps a typo from sizing the standard values in
// gigabytes.
inline constexpr int32_t kMaxItemLength = 99999;

// Room the parser needs past the end of the text it reads. It reads the
// bytes there but never relies on what they hold.
extern const size_t kParsePadding;

// Parses `text`, the whole content of a dictionary file, into `dict`.
// When the text is not a dictionary by the file's rules, returns a kRefused
// error saying why and where, and leaves `dict` empty.
// REQUIRES: `capacity` >= text.size() + kParsePadding bytes are readable at
// text.data().
Error ParseDictionary(std::string_view text, size_t capacity, CDataDict& dict);

// The same for text without room after it; it works on a padded copy.
Error ParseDictionary(std::string_view text, CDataDict& dict);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_READER_H_
