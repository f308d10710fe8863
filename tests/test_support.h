// Helpers shared by the tests: scratch folders, files, and small dictionaries.
#ifndef KORVA_TESTS_TEST_SUPPORT_H_
#define KORVA_TESTS_TEST_SUPPORT_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/model.h"

namespace korva {
// Shows a dictionary in a failed expectation as the text of its file.
void PrintTo(const CDataDict& dict, std::ostream* out);
}  // namespace korva

namespace korva::testing {

// A fresh folder for one test, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names of the entries in the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// A Unix stream socket bound at `path` and listening; -1 when it cannot be.
int ListeningSocket(const std::string& path);

// The folder holding the bundled examples and the test fixtures.
std::string SourcePath(std::string_view relative);

// Small builders for dictionaries in tests.
CDictValue Value(std::string label, std::string from);
CDictValue Special(int32_t code, std::string label, std::string from);
CDictValue NotSpecialWithCode(int32_t code, std::string label, std::string from);
CDictVSet VSet(std::string name, std::vector<CDictValue> values);
CDictItem Item(std::string name, int32_t length, std::vector<CDictVSet> valueSets, int32_t contentType = 0);
// One level whose single numbered record holds `items`.
CDataDict DictWithItems(std::vector<CDictItem> items);

// Parses text that must be a dictionary; fails the test otherwise.
CDataDict MustParse(std::string_view text);

}  // namespace korva::testing

#endif  // KORVA_TESTS_TEST_SUPPORT_H_
