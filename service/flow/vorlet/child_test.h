// Runs a test of this binary again in a child process, for its tests: a
// crash there fails the test instead of ending the run.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace service::flow::vorlet {

// The current test, run in a child with `env` before this process's
// environment, less the variables named in `drop`; how the child ended,
// empty when it exited with 0.
inline std::string RunInChild(const std::vector<std::string>& env, const std::vector<std::string>& drop = {}) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> all = env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool dropped = false;
    for (const std::string& name : drop) dropped = dropped || std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
    if (!dropped) all.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), brief.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "the child cannot start";
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "the child cannot be awaited";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return WIFSIGNALED(status) ? "the child ended by signal " + std::to_string(WTERMSIG(status))
                             : "the child exited with " + std::to_string(WEXITSTATUS(status));
}

}  // namespace service::flow::vorlet
