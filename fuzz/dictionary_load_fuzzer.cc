// Loads arbitrary bytes as a dictionary. Whatever loads must save, load again
// to an equal dictionary, and save again to the very same bytes. Whatever is
// refused says why, with a place in the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korva::CDataDict dict;
  const korva::Error error = korva::ParseDictionary(text, dict);
  if (!error.ok()) {
    if (error.kind != korva::ErrorKind::kRefused || error.reason.empty() || error.line < 1 ||
        error.column < 1) {
      std::abort();
    }
    return 0;
  }
  const std::string first = korva::SerializeDictionary(dict);
  korva::CDataDict again;
  if (!korva::ParseDictionary(first, again).ok()) std::abort();
  if (!(again == dict)) std::abort();
  if (korva::SerializeDictionary(again) != first) std::abort();
  return 0;
}
