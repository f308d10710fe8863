/*
 * Tests the main routine without real start-up or real workers. A fixture swaps in fakes that log
 * their calls and return preset results, and sends the messages to a temporary file that is read
 * back afterwards. Each test then compares three things: the calls in order, the text written and
 * the exit status. Success is status 1 here, and a reported failure is 0.
 */
#include "app/front_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "edits/results.h"

namespace korva {
namespace {

// The whole usage text, compared byte for byte. It says "prog" because that is the argv[0] which
// Start puts in front.
constexpr const char* kUsage =
    "Use: prog ItemListFileName InputDicFileName OutputDicFileName\n"
    "This utility generates NOTAPPL for the recode file\n"
    "The columns 28-30 of the item label is filled with '-NA', all the text in value-set are deleted  and "
    "NOTAPPL "
    "is added\n"
    "\n"
    "ItemListFileName contains a list of items (one per line)\n"
    "InputDicFileName and OutputDicFileName are KORVA dictionary names\n"
    "\n"
    "Use: prog InputDicFileName\n"
    "This utility generates a list of all items having NOTAPPL/MISSING/DEFAULT values defined\n"
    "\n"
    "Use: prog InputDicFileName OutputDicFileName -s[ort]\n"
    "This utility sort the special values: MISSING & NOTAPPL\n"
    "\n"
    "Use: prog InputDicFileName OutputDicFileName -d[elete]\n"
    "This utility delete the special values: MISSING, DEFAULT & NOTAPPL\n"
    "\n"
    "InputDicFileName is a KORVA dictionary names\n"
    "\n";

// Drives the front end with fake workers and records what happened.
class FrontEndTest : public ::testing::Test {
 protected:
  // What one run left behind. The calls stand in the order they were made, so "init" must come
  // first.
  struct Run {
    int status;
    std::string messages;
    std::vector<std::string> calls;
  };

  // Builds a fresh front end for every run, so a test can call it in a loop. The fakes hold
  // references to the local record, which is sound because they are called only inside RunFrontEnd
  // below.
  Run Start(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    Run run;
    FrontEnd frontEnd;
    frontEnd.initialize = [this, &run] {
      run.calls.push_back("init");
      return initializes_;
    };
    frontEnd.scan = [this, &run](const char* in, const char* out, bool sortFlag, bool deleteFlag) {
      // Report mode passes a null output, which must not reach the string concatenation, so it is
      // logged as "(none)". The flags add words: sort mode gives "scan in out sort".
      run.calls.push_back(std::string("scan ") + in + " " + (out ? out : "(none)") +
                          (sortFlag ? " sort" : "") + (deleteFlag ? " delete" : ""));
      return result_;
    };
    frontEnd.recode = [this, &run](const char* items, const char* in, const char* out) {
      run.calls.push_back(std::string("recode ") + items + " " + in + " " + out);
      return result_;
    };
    std::FILE* messages = std::tmpfile();
    frontEnd.messages = messages;
    run.status = RunFrontEnd(static_cast<int>(args.size()), args.data(), frontEnd);
    // The same stream was just written, so it has to be repositioned before it can be read.
    std::rewind(messages);
    // The character is held in an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(messages)) != EOF;) run.messages.push_back(static_cast<char>(c));
    std::fclose(messages);
    return run;
  }

  // Set by a test before Start: what the fake start-up step answers, and the result that both fake
  // workers return.
  bool initializes_ = true;
  int result_ = kSucceeded;
};

TEST_F(FrontEndTest, CallsTheOneWorkerOfTheMode) {
  const struct {
    std::vector<const char*> args;
    const char* call;
  } cases[] = {
      {{"dict.json"}, "scan dict.json (none)"},
      {{"help"}, "scan help (none)"},
      {{"in", "out", "-s"}, "scan in out sort"},
      {{"in", "out", "-sort"}, "scan in out sort"},
      {{"in", "out", "-d"}, "scan in out delete"},
      {{"in", "out", "-del"}, "scan in out delete"},
      {{"items", "in", "-delete"}, "recode items in -delete"},
      {{"-h", "in", "out"}, "recode -h in out"},
  };
  for (const auto& c : cases) {
    const Run run = Start(c.args);
    // Comparing the complete list also proves that the other worker was not called.
    EXPECT_EQ(run.calls, (std::vector<std::string>{"init", c.call})) << c.call;
    EXPECT_EQ(run.status, 1) << c.call;
    EXPECT_EQ(run.messages, "") << c.call;
  }
}

TEST_F(FrontEndTest, WritesTheUsageTextForHelpAndWrongCounts) {
  // The last row ends in a switch but has four arguments, so the count alone decides and the
  // switch is not looked at.
  for (const auto& args :
       std::vector<std::vector<const char*>>{{}, {"/HeLp"}, {"in", "out"}, {"a", "b", "c", "-s"}}) {
    const Run run = Start(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.messages, kUsage);
    // The start-up step runs even when only the usage text is wanted.
    EXPECT_EQ(run.calls, std::vector<std::string>{"init"});
  }
}

TEST_F(FrontEndTest, FailedInitializationStopsEverything) {
  initializes_ = false;
  // One row each for no arguments, help, report and recode: the start-up failure wins over all of
  // them, the usage text included.
  for (const auto& args : std::vector<std::vector<const char*>>{{}, {"?"}, {"in"}, {"i", "n", "o"}}) {
    const Run run = Start(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages, "Fatal Error: MFC initialization failed\n");
    EXPECT_EQ(run.calls, std::vector<std::string>{"init"});
  }
}

TEST_F(FrontEndTest, WritesOneMessagePerFailure) {
  // The word named depends on the worker: a failed save names the second argument after a sort or
  // delete, but the third after a recode. A result without a row for its worker, such as
  // kCannotOpenDictionary from a scan or -99, ends with status 0 and no text.
  const struct {
    std::vector<const char*> args;
    int result;
    const char* message;
  } cases[] = {
      {{"in.json"}, kCannotOpenFirstFile, "Can't open 'in.json' file for reading"},
      {{"in.json", "out.json", "-s"}, kCannotOpenFirstFile, "Can't open 'in.json' file for reading"},
      {{"in.json", "out.json", "-d"}, kCannotSave, "Can't generate'out.json' file"},
      {{"in.json"}, kCannotWriteReport, "Can't write the report to standard output"},
      {{"in.json"}, kCannotOpenDictionary, ""},
      {{"items", "in.json", "out.json"}, kCannotOpenFirstFile, "Can't open 'items' file for reading"},
      {{"items", "in.json", "out.json"}, kCannotOpenDictionary, "Can't open 'in.json' file for reading"},
      {{"items", "in.json", "out.json"}, kCannotSave, "Can't generate'out.json' file"},
      {{"items", "in.json", "out.json"}, -99, ""},
  };
  for (const auto& c : cases) {
    result_ = c.result;
    const Run run = Start(c.args);
    EXPECT_EQ(run.status, 0) << c.message;
    EXPECT_EQ(run.messages, c.message);
  }
}

}  // namespace
}  // namespace korva
