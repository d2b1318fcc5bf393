// Scale test support: a deployment as an operator would run it, on loopback
// ports: PgBouncer (transaction mode) in front of the test cluster, several
// build/dbsheet processes connected through it, HAProxy balancing over them.
// scripts/scale-env starts and stops the services; every one of them runs
// under timeout(1), so they end by themselves even if this process dies.
//
// The database is fresh, named after the test executable and its pid,
// created (with the tables of `setupSQL`) before any server starts and
// dropped at the end. The test's own queries go through PgBouncer as role
// postgres (the servers' role, which owns the metadata tables) with libpq's
// simple protocol, which any pooler mode passes through unchanged; they do
// not use dbsheet's database layer, which is under test.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scale {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0: no answer within the timeout
  std::string body;
};

class Deployment {
 public:
  // Creates the database, runs `setupSQL` in it, and starts the services.
  // Throws (ending the test) when any of that fails.
  Deployment(const std::string& setupSQL, int servers);
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  int haproxyPort() const { return haproxyPort_; }
  const std::vector<int>& serverPorts() const { return serverPorts_; }

  // Rows of `sql` (run through PgBouncer), each as its columns' texts; NULL
  // reads as "". Throws on an error.
  std::vector<std::vector<std::string>> query(const std::string& sql) const;
  // The one value of a one-row, one-column query.
  std::string value(const std::string& sql) const;

  // Stops server n (1-based) with SIGTERM, waits for it to exit and starts it
  // again on its port; throws when it does not come back.
  void restart(int n);
  // Everything server n (1-based) has logged, over its restarts.
  std::string serverLog(int n) const;

  // The last lines of every server's log that report a failed request.
  std::string failedRequestLog(size_t maxLines = 10) const;

 private:
  void start(const std::string& setupSQL, int servers);
  // Stops what start started and drops the database; removes the logs
  // unless asked to keep them.
  void shutDown(bool keepLogs);

  std::string dir_;
  std::string db_;
  int haproxyPort_ = 0;
  int pgbouncerPort_ = 0;
  std::vector<int> serverPorts_;
  bool started_ = false;
};

// One request to 127.0.0.1:port, on a connection of its own (so that
// HAProxy balances every request). GET sends `fields` as the query string,
// POST as a URL-encoded body.
Reply get(int port, const std::string& path, const Fields& fields = {});
Reply post(int port, const std::string& path, const Fields& fields = {});

// What an answer to a write means for the user who sent it.
enum class Outcome {
  kAcknowledged,  // 2xx: the write is done
  kRefused,       // 409 (the page was stale; the fresh grid came back) or
                  // another 4xx with a message: nothing changed
  kFailed,        // no answer, a 500, or anything else: a fault
};
Outcome classify(const Reply& r);
const char* name(Outcome o);

// "<status> <excerpt of body>", or "no answer".
std::string describe(const Reply& r);

// The tables the scale tests work on, before any server starts:
// scale.items (id 1..items, val text) with two foreign keys, to
// scale.groups and scale.tags, so that a sheet on it can join either.
std::string itemsSchema(int items);

// Creates a sheet on `table` through the dialog and returns its id.
int64_t createSheet(int port, const std::string& table);

// A SQL literal for `text` ('...' with quotes doubled).
std::string literal(const std::string& text);

// What a rendered grid says about the sheet's structure.
struct ExtraCol {
  int64_t id = 0;
  std::string name;
  bool operator==(const ExtraCol&) const = default;
};
struct GridState {
  std::optional<int64_t> version;  // <thead data-sheet-version="N">
  std::vector<ExtraCol> cols;      // extra-column headers, left to right
};
GridState parseGrid(const std::string& html);

// The text of HTML `s` with the escapes the views write undone.
std::string unescape(const std::string& s);

// "abc...(n bytes)" for failure messages.
std::string excerpt(const std::string& s, size_t max = 300);

}  // namespace scale
