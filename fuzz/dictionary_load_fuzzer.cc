// Loads arbitrary bytes as a dictionary. Whatever loads must save, load again
// to an equal dictionary, and save again to the very same bytes. Whatever is
// refused is refused in our own words, and the check of a file's first bytes
// never disagrees with the whole parse.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dictionary/json_reader.h"
#include "dictionary/json_writer.h"

namespace {

// The parser's own messages never reach a reason, except where the reason
// quotes the file (an item's name) and the file holds one.
void CheckWording(const std::string& reason, std::string_view text) {
  for (int code = 1; code < simdjson::NUM_ERROR_CODES; ++code) {
    const char* message = simdjson::error_message(static_cast<simdjson::error_code>(code));
    if (reason.find(message) != std::string::npos && text.find(message) == std::string_view::npos) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korva::CDataDict dict;
  const korva::Error error = korva::ParseDictionary(text, dict);
  for (size_t head : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{7}, size}) {
    const korva::Error start = korva::CheckDictionaryStart(text.substr(0, head));
    if (!start.ok() && !(start == error)) std::abort();
  }
  if (!error.ok()) {
    // A refusal always says why.
    if (error.kind != korva::ErrorKind::kRefused || error.reason.empty()) std::abort();
    CheckWording(error.reason, text);
    return 0;
  }
  const std::string first = korva::SerializeDictionary(dict);
  korva::CDataDict again;
  if (!korva::ParseDictionary(first, again).ok()) std::abort();
  if (!(again == dict)) std::abort();
  if (korva::SerializeDictionary(again) != first) std::abort();
  return 0;
}
