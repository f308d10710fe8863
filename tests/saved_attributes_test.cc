// Every save of both programs, on the disk, keeps what getfacl and getfattr
// show of the file it replaces: an access list entry for another user, its
// mask, and a user attribute; a file new to its folder gets what getfacl
// shows of one that `cat > FILE` makes there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kSpecials = KORVA_BINARY;
const std::string kDict = KORVA_DICT_BINARY;
const std::string kExample = SourcePath("examples/census.json");
const std::string kItems = SourcePath("examples/recode-items.txt");

// What `command`, run by the shell, writes to standard output; `status` is
// its exit status.
std::string Shell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int wstatus = ::pclose(pipe);
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
}

// getfacl and getfattr -d of `name` in `folder`, run there so that the file
// is named alike every time.
std::string Shown(const std::string& folder, const std::string& name) {
  int status = 0;
  const std::string shown =
      Shell("cd '" + folder + "' && getfacl -- '" + name + "' && getfattr -d -- '" + name + "'", status);
  EXPECT_EQ(status, 0) << "getfacl or getfattr failed (packages acl and attr)";
  return shown;
}

// Gives `path` mode 0640, an entry for nobody that the mask widens to rw,
// and a user attribute. False where the file system refuses either.
bool GiveAccessListAndAttribute(const std::string& path) {
  int status = 0;
  Shell("chmod 640 '" + path + "' && setfacl -m u:nobody:rw -- '" + path +
            "' 2>/dev/null && setfattr -n user.note -v 'kept by every save' -- '" + path + "' 2>/dev/null",
        status);
  return status == 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// A folder for the test whose file system takes access lists and user
// attributes: the temporary folder, or one under the build tree where that
// refuses them (tmpfs before Linux 6.6 takes no user attributes).
class AttributeFolder {
 public:
  AttributeFolder() {
    if (Takes(scratch_.path())) {
      path_ = scratch_.path();
      return;
    }
    char pattern[] = KORVA_TEST_BUILD_DIR "/saved-attributes-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    own_ = pattern;
    if (Takes(own_)) path_ = own_;
  }
  ~AttributeFolder() {
    std::error_code ignored;
    if (!own_.empty()) std::filesystem::remove_all(own_, ignored);
  }
  AttributeFolder(const AttributeFolder&) = delete;
  AttributeFolder& operator=(const AttributeFolder&) = delete;
  // Empty where no folder takes them.
  const std::string& path() const { return path_; }

 private:
  static bool Takes(const std::string& folder) {
    const std::string probe = folder + "/probe";
    WriteFile(probe, "probe");
    const bool takes = GiveAccessListAndAttribute(probe);
    ::unlink(probe.c_str());
    return takes;
  }
  ScratchDir scratch_;
  std::string own_;
  std::string path_;
};

struct SaveRun {
  const char* name;
  // F is the file with the attributes, IN another dictionary, LIST the
  // item list.
  std::vector<std::string> args;
  int status;
};

TEST(SavedAttributesTest, EverySaveKeepsTheAccessListAndUserAttributes) {
  AttributeFolder folder;
  if (folder.path().empty()) {
    GTEST_SKIP() << "neither the temporary folder nor the build tree's file system takes access "
                    "control lists and user attributes";
  }
  const SaveRun runs[] = {
      {"korva-specials -s over the input", {kSpecials, "F", "F", "-s"}, 1},
      {"korva-specials -s over another file", {kSpecials, "IN", "F", "-s"}, 1},
      {"korva-specials -d over the input", {kSpecials, "F", "F", "-d"}, 1},
      {"korva-specials -d over another file", {kSpecials, "IN", "F", "-d"}, 1},
      {"korva-specials recode over the input", {kSpecials, "LIST", "F", "F"}, 1},
      {"korva-specials recode over another file", {kSpecials, "LIST", "IN", "F"}, 1},
      {"korva-dict sort -i", {kDict, "sort", "-i", "F"}, 0},
      {"korva-dict delete -i", {kDict, "delete", "-i", "F"}, 0},
      {"korva-dict recode -i", {kDict, "recode", "--items", "LIST", "-i", "F"}, 0},
      {"korva-dict fmt in place", {kDict, "fmt", "F"}, 0},
      {"korva-dict sort -o", {kDict, "sort", "IN", "-o", "F"}, 0},
      {"korva-dict delete -o", {kDict, "delete", "IN", "-o", "F"}, 0},
      {"korva-dict recode -o", {kDict, "recode", "--items", "LIST", "IN", "-o", "F"}, 0},
      {"korva-dict fmt -o", {kDict, "fmt", "IN", "-o", "F"}, 0},
      {"korva-dict sort -o over the input", {kDict, "sort", "F", "-o", "F"}, 0},
      {"korva-dict fmt -o over the input", {kDict, "fmt", "F", "-o", "F"}, 0},
  };
  // Not in the layout, so that every mode writes a new file.
  const std::string text = "\n" + ReadFile(kExample);
  const std::string file = folder.path() + "/dict.json", in = folder.path() + "/in.json";
  WriteFile(in, text);
  for (const SaveRun& run : runs) {
    WriteFile(file, text);
    ASSERT_TRUE(GiveAccessListAndAttribute(file)) << run.name;
    const std::string before = Shown(folder.path(), "dict.json");
    ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;
    ASSERT_NE(before.find("user.note"), std::string::npos) << before;
    const ino_t old = InodeOf(file);
    std::string command;
    for (const std::string& arg : run.args)
      command += "'" + (arg == "F" ? file : arg == "IN" ? in : arg == "LIST" ? kItems : arg) + "' ";
    int status = 0;
    const std::string said = Shell(command + "2>&1", status);
    EXPECT_EQ(status, run.status) << run.name << ": " << said;
    EXPECT_NE(InodeOf(file), old) << run.name << ": no new file was saved";
    EXPECT_EQ(Shown(folder.path(), "dict.json"), before) << run.name;
  }
}

// `text` as one word of the shell, whatever it holds.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Who runs the programs: the test itself, and, when that is root, also an
// ordinary user, through setpriv.
struct Runner {
  std::string name;
  std::string prefix;  // put before the command
};

std::vector<Runner> Runners() {
  std::vector<Runner> runners = {{::geteuid() == 0 ? "root" : "the test's user", ""}};
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    EXPECT_NE(nobody, nullptr) << "no user 'nobody' to run as";
    if (nobody != nullptr) {
      runners.push_back({"nobody", "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                                       " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups "});
    }
  }
  return runners;
}

// Runs `script` with sh in `folder` as `runner`, under the umask `mask`.
std::string RunAs(const Runner& runner, const std::string& folder, const std::string& mask,
                  const std::string& script, int& status) {
  return Shell(runner.prefix + "sh -c " +
                   Quoted("cd " + Quoted(folder) + " && umask " + mask + " && " + script) + " 2>&1",
               status);
}

// getfacl of `name` in `folder` (owner, group, entries, mask), without the
// line that names the file.
std::string AccessShown(const std::string& folder, const std::string& name) {
  int status = 0;
  const std::string shown = Shell("cd " + Quoted(folder) + " && getfacl -- " + Quoted(name), status);
  EXPECT_EQ(status, 0) << "getfacl failed (package acl)";
  const size_t end = shown.find('\n');
  return shown.rfind("# file:", 0) == 0 && end != std::string::npos ? shown.substr(end + 1) : shown;
}

// A file that did not exist gets what `cat > FILE` (open(O_CREAT, 0666))
// gives it in its folder: the umask where the folder has no default access
// list, else that list, the umask left out, with the mask open computes.
TEST(SavedAttributesTest, ANewFileGetsWhatOpenGivesItInItsFolder) {
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string in = scratch.File("in.json"), list = scratch.File("items.txt");
  const std::string data = scratch.File("census.dat");
  // Not in the layout, so that fmt writes a new file.
  WriteFile(in, "\n" + ReadFile(kExample));
  WriteFile(list, ReadFile(kItems));
  WriteFile(data, ReadFile(SourcePath("examples/census.dat")));
  struct Folder {
    const char* name;
    const char* defaultList;  // setfacl -d -m's, none when null
  };
  const Folder folders[] = {
      {"private-default", "u::rwx,g::r-x,o::---,u:nobody:rw-"},
      {"open-default", "u::rw-,g::rw-,o::rw-"},
      {"no-default", nullptr},
  };
  const SaveRun runs[] = {
      {"korva-specials -s", {kSpecials, "IN", "OUT", "-s"}, 1},
      {"korva-specials -d", {kSpecials, "IN", "OUT", "-d"}, 1},
      {"korva-specials recode", {kSpecials, "LIST", "IN", "OUT"}, 1},
      {"korva-dict sort -o", {kDict, "sort", "IN", "-o", "OUT"}, 0},
      {"korva-dict delete -o", {kDict, "delete", "IN", "-o", "OUT"}, 0},
      {"korva-dict recode -o", {kDict, "recode", "--items", "LIST", "IN", "-o", "OUT"}, 0},
      {"korva-dict fmt -o", {kDict, "fmt", "IN", "-o", "OUT"}, 0},
      {"korva-dict export --to spss",
       {kDict, "export", "--to", "spss", "--data", "DATA", "-o", "OUT", "IN"},
       0},
      {"korva-dict export --to r", {kDict, "export", "--to", "r", "--data", "DATA", "-o", "OUT", "IN"}, 0},
      {"korva-dict export --to stata",
       {kDict, "export", "--to", "stata", "--data", "DATA", "-o", "OUT", "IN"},
       0},
  };
  for (const Folder& f : folders) {
    const std::string folder = scratch.File(f.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    int status = 0;
    if (f.defaultList != nullptr) {
      const std::string said =
          Shell("setfacl -d -m " + std::string(f.defaultList) + " -- " + Quoted(folder) + " 2>&1", status);
      ASSERT_EQ(status, 0) << "the temporary folder's file system takes no default access list: " << said;
    }
    for (const Runner& runner : Runners()) {
      for (const SaveRun& run : runs) {
        const std::string label = run.name + std::string(" by ") + runner.name + " in " + f.name;
        ::unlink((folder + "/out").c_str());
        ::unlink((folder + "/made-by-cat").c_str());
        std::string command;
        for (const std::string& arg : run.args) {
          command += Quoted(arg == "OUT"    ? "out"
                            : arg == "IN"   ? in
                            : arg == "LIST" ? list
                            : arg == "DATA" ? data
                                            : arg) +
                     " ";
        }
        std::string said = RunAs(runner, folder, "027", "cat > made-by-cat < /dev/null", status);
        ASSERT_EQ(status, 0) << label << ": " << said;
        said = RunAs(runner, folder, "027", command, status);
        EXPECT_EQ(status, run.status) << label << ": " << said;
        ASSERT_TRUE(FileExists(folder + "/out")) << label << ": " << said;
        EXPECT_EQ(AccessShown(folder, "out"), AccessShown(folder, "made-by-cat")) << label;
      }
    }
    // A file that stood there keeps its own mode and list, not the folder's.
    for (const Runner& runner : Runners()) {
      for (const SaveRun& run : {runs[0], runs[7]}) {
        const std::string label = run.name + std::string(" over a file, by ") + runner.name + " in " + f.name;
        std::string command;
        for (const std::string& arg : run.args)
          command += Quoted(arg == "OUT" ? "out" : arg == "IN" ? in : arg == "DATA" ? data : arg) + " ";
        std::string said =
            RunAs(runner, folder, "027",
                  "rm -f out && cat > out < /dev/null && setfacl -b out && chmod 604 out", status);
        ASSERT_EQ(status, 0) << label << ": " << said;
        const std::string before = AccessShown(folder, "out");
        said = RunAs(runner, folder, "027", command, status);
        EXPECT_EQ(status, run.status) << label << ": " << said;
        EXPECT_EQ(AccessShown(folder, "out"), before) << label;
      }
    }
  }
}

// A file its user may write but not read: the save can open it only with
// O_PATH, and reads its access list through its path under /proc. Root
// reads every file; the ordinary user is the case.
TEST(SavedAttributesTest, AFileTheUserMayWriteButNotReadKeepsItsAccessList) {
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
  const std::string in = scratch.File("in.json"), expected = scratch.File("expected.json");
  WriteFile(in, ReadFile(kExample));
  int status = 0;
  Shell(Quoted(kSpecials) + " " + Quoted(in) + " " + Quoted(expected) + " -s", status);
  ASSERT_EQ(status, 1);
  const SaveRun runs[] = {
      {"korva-specials -s", {kSpecials, "IN", "OUT", "-s"}, 1},
      {"korva-dict sort -o", {kDict, "sort", "IN", "-o", "OUT"}, 0},
  };
  for (const Runner& runner : Runners()) {
    for (const SaveRun& run : runs) {
      const std::string label = run.name + std::string(" by ") + runner.name;
      std::string said =
          RunAs(runner, scratch.path(), "022",
                "rm -f out && echo old > out && setfacl -m u::-w-,u:2000:r--,g::---,o::--- out", status);
      ASSERT_EQ(status, 0) << label << ": " << said;
      const std::string before = AccessShown(scratch.path(), "out");
      ASSERT_NE(before.find("user:2000:r--"), std::string::npos) << before;
      if (runner.name == "nobody") {
        RunAs(runner, scratch.path(), "022", "cat out", status);
        ASSERT_NE(status, 0) << label << ": the file can be read";
      }
      std::string command;
      for (const std::string& arg : run.args)
        command += Quoted(arg == "OUT" ? "out" : arg == "IN" ? in : arg) + " ";
      said = RunAs(runner, scratch.path(), "022", command, status);
      EXPECT_EQ(status, run.status) << label << ": " << said;
      EXPECT_EQ(AccessShown(scratch.path(), "out"), before) << label;
      EXPECT_TRUE(ReadFile(scratch.File("out")) == ReadFile(expected)) << label << ": not saved";
    }
  }
}

}  // namespace
}  // namespace korva::testing
