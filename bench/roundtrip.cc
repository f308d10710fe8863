// Loads a dictionary and saves it unchanged: the floor under every mode.
#include <cstdio>

#include "dictionary/model.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "use: %s IN OUT\n", argv[0]);
    return 2;
  }
  korva::CDataDict dict;
  if (!dict.Open(argv[1])) {
    std::fprintf(stderr, "%s: %s\n", argv[1], dict.lastError().ToString().c_str());
    return 1;
  }
  if (!dict.Save(argv[2])) {
    std::fprintf(stderr, "%s: %s\n", argv[2], dict.lastError().what.c_str());
    return 1;
  }
  return 0;
}
