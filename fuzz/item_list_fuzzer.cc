// Reads arbitrary bytes as an item list and checks what every name must be.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "edits/recode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  const korva::ItemNames names = korva::ReadItemList(f);
  std::fclose(f);
  if (size == 0 && !names.empty()) std::abort();
  if (size > 0 && names.empty()) std::abort();
  for (const std::string& name : names) {
    if (name.size() >= korva::ITEM_LIST_BUFFER_SIZE) std::abort();
    if (name.find_first_of(std::string_view("\n \0", 3)) != std::string::npos) std::abort();
  }
  // Every name is the start of a line piece, so none is longer than the input.
  for (const std::string& name : names) {
    if (name.size() > size) std::abort();
  }
  return 0;
}
