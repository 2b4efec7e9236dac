/*
 * Tests token making in two ways: by calling MakeToken in this process, and by running the built
 * program through a shell and reading its output and exit status. The fixture's tests write a
 * small configuration file, obtain a token and parse it with an authority built from settings the
 * test knows. Calls in this process share the loader's store, so it must be reset between files,
 * while each program run starts afresh.
 */
#include "cmd/vesprin-token/token.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/config/loader.h"
#include "service/context/context.h"
#include "service/pkg/auth/jwtauth/jwt_auth.h"

namespace cmd::vesprin_token {
namespace {

namespace fs = std::filesystem;
namespace jwtauth = service::pkg::auth::jwtauth;

const std::string kKey = "token-tool-test-key";

// A configuration file with only the token settings, removed with the test.
class TokenTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vesprin-token-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The section's lines need four blanks of indentation to nest under JWTAuth. A second call in
  // one test replaces the first file.
  std::string WriteConfig(const std::string& jwt_section) {
    const fs::path path = dir_ / "config.yaml";
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // reader gets the path.
    std::ofstream(path) << "App:\n  JWTAuth:\n" << jwt_section;
    return path.string();
  }

  fs::path dir_;
};

struct ToolRun {
  // Stays -1 when the program could not be started or did not exit normally, so it matches no
  // expected status.
  int status = -1;
  std::string out;
};

ToolRun RunTool(const std::string& args) {
  ToolRun run;
  // The arguments pass through the shell unquoted. Dropping standard error leaves only standard
  // output in the result.
  const std::string command = std::string(VESPRIN_TOKEN_BINARY) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 512> chunk{};
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not the exit code: an exit with 1 arrives as 256 on Linux.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(TokenTool, PrintedTokenParsesUnderTheFilesSettings) {
  const std::string conf =
      WriteConfig("    SigningMethod: HS384\n    SigningKey: " + kKey + "\n    Expired: 600\n");
  const ToolRun run = RunTool("-c " + conf + " --project p-bench --user u-bench");
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.out.empty());
  ASSERT_EQ(run.out.back(), '\n');
  // Only the final newline is cut, so the next check still catches any other blank or line break.
  const std::string token = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(token.find_first_of(" \t\n"), std::string::npos) << "only the bare token is printed: " << run.out;

  const auto authority = jwtauth::New(nullptr, {jwtauth::SetSigningMethod(jwtauth::SigningMethod::HS384),
                                                jwtauth::SetSigningKey(kKey)});
  const auto user = authority->ParseUserID(service::context::Background(), token);
  EXPECT_EQ(user.UserID, "u-bench");
  EXPECT_EQ(user.ProjectID, "p-bench");
  EXPECT_EQ(user.Custom.TokenType, "project");

  // Another key refuses it: the file's key is the one that signed.
  const auto other = jwtauth::New(nullptr, {jwtauth::SetSigningKey("another-key")});
  EXPECT_ANY_THROW(other->ParseUserID(service::context::Background(), token));
}

TEST_F(TokenTool, DefaultsAndMissingKey) {
  Request request;
  // With no method named, MethodOf falls back to HS512; the parse below succeeds only if the
  // authority's default agrees.
  request.conf = WriteConfig("    SigningKey: " + kKey + "\n");
  const auto authority = jwtauth::New(nullptr, {jwtauth::SetSigningKey(kKey)});
  const auto user = authority->ParseUserID(service::context::Background(), MakeToken(request));
  EXPECT_EQ(user.UserID, "admin");
  EXPECT_EQ(user.ProjectID, "default");

  // The loader's store is process-wide: forget the first file's key.
  service::config::ResetStore();
  request.conf = WriteConfig("    SigningMethod: HS512\n");
  EXPECT_ANY_THROW(MakeToken(request));
  // The same failure seen from outside: main catches the exception and exits with 1.
  EXPECT_EQ(RunTool("-c " + request.conf).status, 1);
}

TEST(TokenToolUsage, AUsageErrorIsStatus1AndHelpIs0) {
  // The option lacks its value, so parsing fails before any configuration file is read.
  EXPECT_EQ(RunTool("--user").status, 1);
  EXPECT_EQ(RunTool("--no-such-option").status, 1);
  // CLI11 reports help as a parse error too, with a success code that main turns into 0.
  EXPECT_EQ(RunTool("--help").status, 0);
}

}  // namespace
}  // namespace cmd::vesprin_token
