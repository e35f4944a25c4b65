// A scripted system for the install step: answers message boxes from a list and records every action.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install.h"

namespace kelmaro::test {

// Stands in for the system during an install or a removal. A test fills in the answers, paths and
// error texts, hands the object to the code under test, then compares the recorded lists with what
// it expects. An action is recorded before its scripted result is worked out, so a step that fails
// still counts as attempted. Boxes and runs also share one event list, which is how a test can
// check their order relative to each other.
class FakeHost : public InstallHost {
 public:
  struct Box {
    std::string text;
    unsigned style;
  };
  struct Written {
    std::string path, bytes;
    bool executable;
  };
  // Equality includes the wait flag, so a command that is waited for never matches the same
  // command started without waiting.
  struct Run {
    Command cmd;
    bool wait;
    bool operator==(const Run& o) const { return cmd == o.cmd && wait == o.wait; }
  };

  explicit FakeHost(Kind k) : k_(k) {}

  // Script
  std::deque<int> answers;  // message box answers in order; an exhausted list answers OK
  std::optional<std::string> exe;
  std::string local, desktop;
  std::map<std::string, std::uint64_t> sizes;
  std::map<std::string, std::string> links;  // folder -> the folder it resolves to
  // Empty means success. A text here makes every call of that kind fail with it.
  std::string failMake, failCopy, failWrite;
  std::map<std::string, std::string> failRun;  // program -> error text
  std::map<std::string, std::string> failRegValue;  // registry value name -> error text of its "reg add"

  // Record
  std::vector<Box> boxes;
  std::vector<std::string> errors, made, removed;
  std::vector<std::pair<std::string, std::string>> copies;
  std::vector<Written> written;
  std::vector<Run> runs;
  std::vector<std::string> events;  // "box <text>" and "run <program>" in the order they happened

  Kind kind() const override { return k_; }
  int msgBox(const std::string& text, unsigned style) override {
    boxes.push_back({text, style});
    events.push_back("box " + text);
    if (answers.empty()) return 1;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  void printError(const std::string& line) override { errors.push_back(line); }
  std::optional<std::string> executablePath() override { return exe; }
  // Only an exact key in links resolves; other paths give no result, as if the folder could not be
  // resolved.
  std::optional<std::string> resolveLinks(const std::string& path) override {
    auto it = links.find(path);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
  std::string localDataDir() override { return local; }
  std::string desktopDir() override { return desktop; }
  Failure makeDirs(const std::string& path) override {
    made.push_back(path);
    return fail(failMake);
  }
  Failure copyFile(const std::string& from, const std::string& to) override {
    copies.emplace_back(from, to);
    return fail(failCopy);
  }
  Failure writeFile(const std::string& path, const std::string& bytes, bool executable) override {
    written.push_back({path, bytes, executable});
    return fail(failWrite);
  }
  std::optional<std::uint64_t> fileSize(const std::string& path) override {
    auto it = sizes.find(path);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  }
  Failure removeFile(const std::string& path) override {
    removed.push_back(path);
    return std::nullopt;
  }
  Failure removeTree(const std::string& path) override {
    // The prefix lets one list hold both kinds of removal: a whole folder shows as "tree:<path>",
    // a single file as its bare path.
    removed.push_back("tree:" + path);
    return std::nullopt;
  }
  Failure run(const Command& cmd, bool wait) override {
    runs.push_back({cmd, wait});
    events.push_back("run " + cmd.program);
    // In "add <key> /v <name> ..." the value name is argument 3, and the size test guards that
    // index. An error scripted for one value wins over the one failRun holds for the whole "reg"
    // program.
    if (cmd.program == "reg" && cmd.args.size() > 3 && cmd.args[0] == "add") {
      auto value = failRegValue.find(cmd.args[3]);
      if (value != failRegValue.end()) return value->second;
    }
    auto it = failRun.find(cmd.program);
    if (it == failRun.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Turns the script's convention into a Failure: an empty text becomes no failure, any other text
  // is the error.
  static Failure fail(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
  }
  Kind k_;
};

}  // namespace kelmaro::test
