// Loads a dictionary and saves it unchanged: the floor under every mode.
#include <cstdio>

#include "dictionary/dictionary_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "use: %s IN OUT\n", argv[0]);
    return 2;
  }
  korva::CDataDict dict;
  if (const korva::Error error = korva::LoadDictionary(argv[1], dict); !error.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.ToString().c_str());
    return 1;
  }
  if (const korva::Error error = korva::SaveDictionary(dict, argv[2]); !error.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.ToString().c_str());
    return 1;
  }
  return 0;
}
