// A burst through PgBouncer in transaction mode. Such a pooler hands each
// transaction whichever server connection is free, so a statement prepared
// under a name on one connection is unknown on the next, and one name may
// mean different statements on different connections: a process that
// prepares per connection fails requests ("prepared statement ... already
// exists", "bind message supplies 3 parameters ..."). Six clients at once
// load grids and edit cells on three processes; not one request may fail,
// and every acknowledged edit must be in the table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "support/deployment.h"

namespace scale {
namespace {

constexpr int kClients = 6;
constexpr int kItems = 60;  // ten rows per client
constexpr auto kDuration = std::chrono::seconds(6);

struct ClientLog {
  std::map<int, int> statuses;        // HTTP status -> answers (0: none)
  std::vector<std::string> failures;  // the first few, described
  int failureCount = 0;
  int acknowledgedEdits = 0;
  std::map<int, std::string> lastValue;  // item id -> last acknowledged value

  void fail(const std::string& what) {
    ++failureCount;
    if (failures.size() < 5) failures.push_back(what);
  }
};

void runClient(int k, int port, int64_t sheet, std::chrono::steady_clock::time_point end,
               ClientLog& log) {
  const std::string sheetId = std::to_string(sheet);
  std::optional<int64_t> version;
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    auto grid = get(port, "/table", {{"sheet_id", sheetId}, {"limit", "100"}});
    ++log.statuses[grid.status];
    if (grid.status == 200) {
      version = parseGrid(grid.body).version;
    } else {
      log.fail("grid load: " + describe(grid));
    }

    // Client k edits only the rows whose id is k + 1 modulo kClients.
    const int id = k + 1 + kClients * (n % (kItems / kClients));
    const std::string value = "c" + std::to_string(k) + " #" + std::to_string(n);
    Fields edit = {{"sheet_id", sheetId}, {"table_name", "scale.items"},
                   {"col_name", "val"},   {"row", std::to_string(id - 1)},
                   {"value", value},      {"pk-scale.items id", std::to_string(id)},
                   {"limit", "100"}};
    if (version) edit.emplace_back("version", std::to_string(*version));
    auto r = post(port, "/set-cell", edit);
    ++log.statuses[r.status];
    switch (classify(r)) {
      case Outcome::kAcknowledged:
        // A refused update still answers 200, with the reason beside the cell.
        if (r.body.find("cell-refusal") != std::string::npos) {
          log.fail("edit of item " + std::to_string(id) + " marked failed: " + describe(r));
        } else {
          ++log.acknowledgedEdits;
          log.lastValue[id] = value;
        }
        break;
      case Outcome::kRefused:
        // No structure changes here, so no page is ever stale.
        log.fail("edit of item " + std::to_string(id) + " refused: " + describe(r));
        break;
      case Outcome::kFailed:
        log.fail("edit of item " + std::to_string(id) + ": " + describe(r));
        break;
    }
  }
}

TEST(PoolerBurst, TransactionModeFailsNoRequest) {
  Deployment d(itemsSchema(kItems), 3);
  const auto& ports = d.serverPorts();
  // A sheet made on each process for the clients of that process: what
  // the other processes know of it is the mixed workload's concern.
  std::vector<int64_t> sheets;
  for (int port : ports) sheets.push_back(createSheet(port, "scale.items"));

  std::vector<ClientLog> logs(kClients);
  std::vector<std::thread> clients;
  const auto end = std::chrono::steady_clock::now() + kDuration;
  for (int k = 0; k < kClients; ++k) {
    const size_t p = k % ports.size();
    clients.emplace_back(runClient, k, ports[p], sheets[p], end, std::ref(logs[k]));
  }
  for (auto& t : clients) t.join();

  std::map<int, int> statuses;
  int failures = 0, acknowledged = 0;
  std::string sample;
  for (auto& log : logs) {
    for (auto [status, count] : log.statuses) statuses[status] += count;
    failures += log.failureCount;
    acknowledged += log.acknowledgedEdits;
    for (auto& f : log.failures) sample += "  " + f + "\n";
  }
  std::string tally;
  for (auto [status, count] : statuses) {
    tally += " " + std::to_string(status) + ":" + std::to_string(count);
  }
  EXPECT_EQ(failures, 0) << "statuses" << tally << "\nfirst failures:\n"
                         << sample << d.failedRequestLog();
  EXPECT_GT(acknowledged, 0) << "statuses" << tally;

  // What each client last saw acknowledged is what the table holds.
  std::map<int, std::string> stored;
  for (auto& row : d.query("SELECT id, val FROM scale.items")) stored[std::stoi(row[0])] = row[1];
  for (int k = 0; k < kClients; ++k) {
    for (auto& [id, value] : logs[k].lastValue) {
      EXPECT_EQ(stored[id], value) << "item " << id << " (client " << k << ")";
    }
  }
}

}  // namespace
}  // namespace scale
