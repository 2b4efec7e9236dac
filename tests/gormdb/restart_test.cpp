// A database restart while the client is in use: calls fail with the mapped
// error while the server is down and succeed again once it is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/gormdb/helpers.h"
#include "tests/support/log_lines.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace gormdb_test {
namespace {

using service::context::Background;

struct Note {
  std::string ID;
  static constexpr auto SqlFields() { return std::make_tuple(SQL_FIELD(Note, ID, "column:id;primaryKey;size:36")); }
};

class Restart : public ::testing::TestWithParam<const char*> {};

TEST_P(Restart, CallsFailWhileTheServerIsDownAndSucceedOnceItIsBack) {
  const std::string kind = GetParam();
  std::string tmpl = (std::filesystem::temp_directory_path() / ("vesprin-sql-restart.XXXXXX")).string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  support::ServerOptions options;
  options.data_dir = tmpl;
  options.port = support::FreePort();
  options.password = "restart-password";
  std::unique_ptr<support::Server> server = support::MakeServer(kind, options);
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    std::filesystem::remove_all(tmpl);
    VESPRIN_SKIP_OR_FAIL(e.what());
  }

  {
    gormdb::DBConfig c = Section(server->Info());
    c.LogLevel = 0;  // the statement log as it runs by default
    const auto db = gormdb::NewDB(c);
    // The login's own database: the persistent MariaDB grants that one only.
    const std::string p = server->Database();
    const auto ctx = Background();
    db->CreateDB(p);
    db->CreateTable(ctx, p, "notes", gormdb::ModelOf(Note{}));
    ASSERT_GE(db->DB().ConnPool()->Stat().idle, 1u) << "no idle connection to go stale";

    ASSERT_TRUE(server->Stop());
    // A batch of many rows is the first to fail: the line that says the
    // server is gone holds the statement and the error by their first
    // bytes and their length, never whole.
    std::string batch = "INSERT INTO " + gormdb::TableRef(db->DB().Dialector(), p, "notes") + " (id) VALUES (?)";
    std::vector<gormdb::Param> ids{std::string("n0")};
    for (int i = 1; i < 2000; ++i) {
      batch += ",(?)";
      ids.emplace_back("n" + std::to_string(i));
    }
    const auto lines = support::LogLinesOf([&] { EXPECT_ANY_THROW(db->DB().Exec(ctx, batch, ids)); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].dump().size(), 1024u) << lines[0].dump();
    EXPECT_NE(lines[0]["msg"].get<std::string>().find("...(" + std::to_string(batch.size()) + " bytes)"),
              std::string::npos)
        << lines[0].dump();
    std::string text;
    EXPECT_EQ(CodeOf([&] { db->CreateTable(ctx, p, "notes2", gormdb::ModelOf(Note{})); }, &text), 100030001)
        << text;
    EXPECT_EQ(CodeOf([&] { db->CreateDB(p); }), 100030001);

    server->Start();
    EXPECT_EQ(CodeOf([&] { db->CreateTable(ctx, p, "notes2", gormdb::ModelOf(Note{})); }, &text), 0) << text;
    EXPECT_TRUE(db->HasTable(ctx, p, "notes2"));
    EXPECT_EQ(db->DB().Exec(ctx, "INSERT INTO " + gormdb::TableRef(db->DB().Dialector(), p, "notes") + " (id) VALUES (?)",
                            {"after-restart"}),
              1);
  }
  server->Stop();
  std::filesystem::remove_all(tmpl);
}

INSTANTIATE_TEST_SUITE_P(Servers, Restart, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
