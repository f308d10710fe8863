/*
 * Readies the process with InitializeRuntime, then passes the arguments after the program name to
 * RunKorvaDict.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/korva_dict.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  if (!korva::InitializeRuntime()) {
    std::fputs("korva-dict: cannot start\n", stderr);
    return korva::kDictTrouble;
  }
  return korva::RunKorvaDict(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
