// The database URL and its password never show: not in the log, not in a
// page, not in an error answer. The server runs against the test database
// with a password in its URL (socket connections use peer authentication,
// which ignores it) and is driven into every kind of error it has.
#include <gtest/gtest.h>

#include "support/dbstate.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

const std::string kSecret = "Pw-0f-the-Test-9931";

TEST(Secrets, NeverInLogsPagesOrErrors) {
  std::string url = databaseURL() + "&password=" + kSecret + "&application_name=dbsheet-secret";
  Server server({"--create-example-tables"}, {{"DATABASE_URL", url}});
  int64_t sheet = server.createSheet("test.orders");
  std::string id = std::to_string(sheet);
  server.post("/add-column", {{"sheet_id", id}});

  std::vector<std::pair<std::string, Fields>> requests = {
      {"/", {{"sheet_id", id}}},
      {"/table", {{"sheet_id", id}}},
      {"/modal", {{"sheet_id", id}, {"add_join", ""}}},
      {"/new-row", {{"sheet_id", id}}},
      {"/set-name", {{"sheet_id", "987654"}, {"name", "x"}}},
      {"/paste", {{"sheet_id", id}, {"col", "0"}, {"text", "x"}}},  // fails the request
      {"/table", {{"sheet_id", id}, {"table_name", "test.nope"}}},  // fails the request
      {"/modal", {{"table_name", "nope.nope"}}},                    // fails the request
      {"/set-cell",
       {{"sheet_id", id},
        {"table_name", "test.orders"},
        {"col_name", "total"},
        {"value", "not a number"},
        {"row", "0"},
        {"pk-test.orders id", "1"}}},
      {"/set-column-prefs",
       {{"sheet_id", id},
        {"table_name", "test.orders"},
        {"col_name", "status"},
        {"filter", "= no_such_column"}}},
      {"/set-extra-cell",
       {{"sheet_id", id}, {"i", "0"}, {"j", "0"}, {"formula", "=SUM(nope1:nope3)"}}},
      {"/set-extra-cell", {{"sheet_id", id}, {"i", "x"}, {"j", "0"}}},
      {"/add-row", {{"sheet_id", id}, {"column-test.orders customer_id", "999999"}}},
      {"/table", {{"sheet_id", id}, {"limit", "-1"}}},
      {"/set-column-prefs",
       {{"sheet_id", id}, {"table_name", "test.orders"}, {"col_name", "status"}, {"filter", ""}}},
  };
  std::string answers;
  for (auto& [path, fields] : requests) {
    auto r = server.post(path, fields);
    EXPECT_NE(r.status, 0) << path;
    answers += r.body;
    r = server.get(path, fields);
    answers += r.body;
  }
  // The connection to the database breaks: the pool's sessions are ended.
  column(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
      "'dbsheet-secret'");
  answers += server.get("/table", {{"sheet_id", id}}).body;
  answers += server.get("/table", {{"sheet_id", id}}).body;

  std::string log = server.log();
  EXPECT_NE(log.find("request failed"), std::string::npos) << "no error was provoked:\n" << log;
  for (auto& secret : {kSecret, url, std::string("password=")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret << "\n" << log;
    EXPECT_EQ(answers.find(secret), std::string::npos) << "in an answer: " << secret;
  }
}

}  // namespace
