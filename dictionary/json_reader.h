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

// The largest text the parser can index (4 GiB less one byte). A larger
// file is refused before any of it is read.
extern const size_t kMaxDictionarySize;
// The error for a text larger than that.
Error TooLargeDictionary();

// Looks at `head`, the first bytes of a dictionary file (any number of them,
// the whole file included), and refuses the file when its first significant
// byte, after an optional byte-order mark and JSON white space, cannot start
// a dictionary: the same error, line and column that ParseDictionary gives
// for the whole file. Returns no error when that byte is `{` or when `head`
// holds no significant byte yet; the whole parse decides then. Lets a caller
// turn away a stream of NUL bytes or a binary file before reading it.
Error CheckDictionaryStart(std::string_view head);

// Parses `text`, the whole content of a dictionary file, into `dict`.
// On failure leaves `dict` empty and returns:
// - kRefused, saying why and where, when the text is not a dictionary by
//   the file's rules;
// - kUnreadable when it is larger than kMaxDictionarySize, or when memory
//   runs out during the parse ("not enough memory to load the dictionary").
// It throws nothing.
// REQUIRES: `capacity` >= text.size() + kParsePadding bytes are readable at
// text.data().
Error ParseDictionary(std::string_view text, size_t capacity, CDataDict& dict);

// The same for text without room after it; it works on a padded copy.
Error ParseDictionary(std::string_view text, CDataDict& dict);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_READER_H_
