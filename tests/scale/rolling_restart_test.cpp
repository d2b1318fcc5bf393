// A rolling restart behind HAProxy: while clients load grids and edit cells
// through the balancer, each of the three processes in turn is sent
// SIGTERM, drains and starts again. A stopping process refuses new
// connections (HAProxy tries another server) and answers what it has taken,
// so no request may go unanswered or fail, and every edit a client saw
// acknowledged must be in the table.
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

struct ClientLog {
  int requests = 0;
  int failureCount = 0;
  std::vector<std::string> failures;     // the first few, described
  std::map<int, std::string> lastValue;  // item id -> last acknowledged value

  void fail(const std::string& what) {
    ++failureCount;
    if (failures.size() < 5) failures.push_back(what);
  }
};

void runClient(int k, int port, int64_t sheet, const std::atomic<bool>& stop, ClientLog& log) {
  const std::string sheetId = std::to_string(sheet);
  for (int n = 0; !stop.load(); ++n) {
    auto grid = get(port, "/table", {{"sheet_id", sheetId}, {"limit", "100"}});
    ++log.requests;
    if (grid.status != 200) log.fail("grid load: " + describe(grid));

    // Client k edits only the rows whose id is k + 1 modulo kClients.
    const int id = k + 1 + kClients * (n % (kItems / kClients));
    const std::string value = "c" + std::to_string(k) + " #" + std::to_string(n);
    auto r = post(port, "/set-cell",
                  {{"sheet_id", sheetId},
                   {"table_name", "scale.items"},
                   {"col_name", "val"},
                   {"row", std::to_string(id - 1)},
                   {"value", value},
                   {"pk-scale.items id", std::to_string(id)}});
    ++log.requests;
    if (classify(r) == Outcome::kAcknowledged && r.body.find("cell-refusal") == std::string::npos) {
      log.lastValue[id] = value;
    } else {
      log.fail("edit of item " + std::to_string(id) + ": " + describe(r));
    }
  }
}

TEST(RollingRestart, NoRequestIsLostAndNoAcknowledgedEdit) {
  Deployment d(itemsSchema(kItems), 3);
  const int64_t sheet = createSheet(d.serverPorts()[0], "scale.items");

  std::atomic<bool> stop{false};
  std::vector<ClientLog> logs(kClients);
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back(runClient, k, d.haproxyPort(), sheet, std::cref(stop), std::ref(logs[k]));
  }
  std::string restartError;
  try {
    for (int n = 1; n <= 3; ++n) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      d.restart(n);
      // HAProxy counts the process again once its health check passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
  } catch (const std::exception& e) {
    restartError = e.what();
  }
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_EQ(restartError, "");

  int requests = 0, failures = 0;
  std::string sample;
  for (auto& log : logs) {
    requests += log.requests;
    failures += log.failureCount;
    for (auto& f : log.failures) sample += "  " + f + "\n";
  }
  EXPECT_EQ(failures, 0) << "of " << requests << " requests; first failures:\n"
                         << sample << d.failedRequestLog();
  EXPECT_GT(requests, 100);

  for (int n = 1; n <= 3; ++n) {
    const std::string log = d.serverLog(n);
    EXPECT_NE(log.find("SIGTERM: draining"), std::string::npos) << "dbsheet-" << n;
    EXPECT_NE(log.find("drained; stopped"), std::string::npos) << "dbsheet-" << n << "\n" << log;
    EXPECT_EQ(log.find("requests still running"), std::string::npos) << "dbsheet-" << n;
  }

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
