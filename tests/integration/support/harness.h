// Integration test support: a fresh database per test process, the real
// dbsheet binary started against it, and a real HTTP client.
//
// The database is named after the test executable and its pid, created from
// DBSHEET_PGHOST/DBSHEET_PGPORT (set by ./test) and dropped at exit. The
// test process itself opens the same database through db::Open so tests can
// check what the server wrote.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"

namespace testing_support {

// The URL of this process's own test database (created on first use).
const std::string& databaseURL();
// Runs SQL on the test database and returns the first column of every row
// (NULL as std::nullopt).
std::vector<std::optional<std::string>> column(const std::string& sql,
                                               const dbsheet::db::Params& params = {});
// The single value of a one-row, one-column query.
std::optional<std::string> scalar(const std::string& sql, const dbsheet::db::Params& params = {});

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string contentType;
  std::string error;  // with status 0: why there was none (httplib's words)
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A running dbsheet process.
class Server {
 public:
  // Starts build/dbsheet with `args` (e.g. {"--create-example-tables"}) and
  // waits until it answers. Extra environment entries override the defaults.
  explicit Server(std::vector<std::string> args = {"--create-example-tables"},
                  std::map<std::string, std::string> env = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  // Exit status once the process has ended by itself (waits up to `seconds`).
  std::optional<int> waitExit(int seconds);
  bool running();
  void stop();
  // Everything the process wrote to standard error so far.
  std::string log() const;

  Reply get(const std::string& path, const Fields& query = {},
            const httplib::Headers& headers = {});
  Reply post(const std::string& path, const Fields& form = {},
             const httplib::Headers& headers = {});
  Reply postMultipart(const std::string& path, const Fields& form);

  // Creates a sheet on `table` through the dialog and returns its id.
  int64_t createSheet(const std::string& table);
  // Creates a sheet on `base` joined through the foreign keys `oids` in
  // order (each as the dialog's value: its constraint oid) and returns its
  // id. Throws when a join is refused.
  std::string sheetWithJoins(const std::string& base, const std::vector<std::string>& oids);

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string logPath_;
  std::optional<int> exitStatus_;
};

// Starts a server process and returns its exit status (for start-up tests
// that expect the program to end by itself).
int runToExit(std::vector<std::string> args, std::map<std::string, std::string> env,
              std::string* log, int seconds = 20);

std::string urlEncode(const std::string& s);

}  // namespace testing_support
