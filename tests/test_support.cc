/*
 * Gives the tests throwaway folders, whole-file reads and writes, a listening socket and
 * hand-built dictionaries. The builders nest: values go into a value set, sets into an item, and
 * items into the one record that DictWithItems makes. Trouble shows in different ways: WriteFile
 * and MustParse record a test failure and go on, ListeningSocket returns -1, and ReadFile gives an
 * empty string for a file it can't open.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"

namespace korva {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CDataDict.
void PrintTo(const CDataDict& dict, std::ostream* out) { *out << "\n" << SerializeDictionary(dict); }
}  // namespace korva

namespace korva::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "korva-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable string. Going on with an empty path_
  // would turn File("x") into "/x", so the process ends here instead.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken write permission away; give it back to clean up.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // The error_code overloads keep a file system error from being thrown out of the destructor.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) { return fs::exists(path); }

std::string SourcePath(std::string_view relative) {
  return std::string(KORVA_SOURCE_DIR) + "/" + std::string(relative);
}

CDictValue Value(std::string label, std::string from) {
  CDictValue value;
  value.label = std::move(label);
  value.AddVPair(CDictVPair{std::move(from), "", {}});
  return value;
}

CDictValue Special(int32_t code, std::string label, std::string from) {
  CDictValue value = Value(std::move(label), std::move(from));
  value.isSpecial = true;
  value.specialCode = code;
  return value;
}

// Sets the code but leaves isSpecial as Value() made it, unlike Special().
CDictValue NotSpecialWithCode(int32_t code, std::string label, std::string from) {
  CDictValue value = Value(std::move(label), std::move(from));
  value.specialCode = code;
  return value;
}

CDictVSet VSet(std::string name, std::vector<CDictValue> values) {
  CDictVSet vset;
  vset.name = std::move(name);
  // Built from vset.name, since the parameter has been moved from: "A_VS1" gets the label "A_VS1
  // label".
  vset.label = vset.name + " label";
  vset.values = std::move(values);
  return vset;
}

CDictItem Item(std::string name, int32_t length, std::vector<CDictVSet> valueSets, int32_t contentType) {
  CDictItem item;
  item.name = std::move(name);
  item.label = item.name + " label";
  item.length = length;
  item.contentType = contentType;
  item.valueSets = std::move(valueSets);
  return item;
}

CDataDict DictWithItems(std::vector<CDictItem> items) {
  CDataDict dict;
  dict.name = "TEST";
  dict.levels.emplace_back();
  dict.levels[0].name = "LEVEL";
  dict.levels[0].records.emplace_back();
  dict.levels[0].records[0].name = "RECORD";
  dict.levels[0].records[0].items = std::move(items);
  return dict;
}

CDataDict MustParse(std::string_view text) {
  CDataDict dict;
  if (const Error error = ParseDictionary(text, dict); !error.ok()) {
    // ADD_FAILURE doesn't return, so the caller still gets `dict` as the parser left it and must
    // not count on its levels being there.
    ADD_FAILURE() << "not a dictionary: " << error.ToString();
  }
  return dict;
}

int ListeningSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Using >= leaves room for the terminating null: if sun_path holds 108 bytes, as on Linux, the
  // longest path accepted is 107.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  // The caller owns the descriptor and closes it; the socket's entry at `path` stays until it is
  // removed.
  return listener;
}

}  // namespace korva::testing
