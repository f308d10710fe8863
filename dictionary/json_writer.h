// Writes a dictionary as the text of a dictionary file.
#ifndef KORVA_DICTIONARY_JSON_WRITER_H_
#define KORVA_DICTIONARY_JSON_WRITER_H_

#include <functional>
#include <string>
#include <string_view>

#include "dictionary/model.h"

namespace korva {

// Receives the file's text in order, a piece at a time; false stops the write.
using TextSink = std::function<bool(std::string_view)>;

// Writes `dict` in the file's one layout: two-space indentation, the known
// members in their fixed order, then the unknown members as they were read,
// and a final newline. The same dictionary always gives the same bytes.
// Returns false as soon as `sink` does.
bool WriteDictionary(const CDataDict& dict, const TextSink& sink);

// Appends `vset` to `out` as WriteDictionary lays it out inside containers
// `depth` deep (its opening brace there, its members one level deeper); for
// writers that produce the rest of the file themselves.
void AppendValueSet(std::string& out, int depth, const CDictVSet& vset);

// The same for a value.
void AppendValue(std::string& out, int depth, const CDictValue& value);

// The same for an item.
void AppendItem(std::string& out, int depth, const CDictItem& item);

// The whole text at once, for tests and small dictionaries.
std::string SerializeDictionary(const CDataDict& dict);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_WRITER_H_
