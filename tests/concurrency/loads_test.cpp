// Concurrent row loads. In process: many threads load the rows of several
// sheets whose tables nobody has touched yet, so the first catalog reads of
// those tables race too, while others read the same tables' columns and
// keys directly (ThreadSanitizer watches this part). Over HTTP: many clients
// load the grids of several sheets from one server at once.
//
// Uses its own database (DBSHEET_PGHOST/DBSHEET_PGPORT), dropped at exit.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "db/catalog.h"
#include "db/db.h"
#include "sheets/example.h"
#include "sheets/joins.h"
#include "sheets/rows.h"
#include "sheets/sheets.h"

namespace dbsheet {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 6;

std::string urlFor(const std::string& db) {
  std::string url = "postgresql:///" + db + "?host=" + std::getenv("DBSHEET_PGHOST");
  if (const char* port = std::getenv("DBSHEET_PGPORT"); port && *port) url += "&port=" + std::string(port);
  return url;
}

// The test database with the example schema and the metadata tables, and
// the process's registries filled from it.
class Database {
 public:
  static bool available() {
    const char* host = std::getenv("DBSHEET_PGHOST");
    return host && *host;
  }
  static Database& get() {
    static Database db;
    return db;
  }
  const std::string& url() const { return url_; }

 private:
  Database() {
    name_ = "t_concurrency_" + std::to_string(getpid());
    use("postgres");
    db::exec("DROP DATABASE IF EXISTS " + name_);
    db::exec("CREATE DATABASE " + name_);
    use(name_);
    SetupTablesDB();
    LoadExampleData();
    InitSheetsTables();
    InitPrefsTable();
    LoadSheets();
  }
  ~Database() {
    try {
      use("postgres");
      db::exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      db::Close();
    } catch (...) {
    }
  }
  void use(const std::string& db) {
    db::Close();
    url_ = urlFor(db);
    setenv("DATABASE_URL", url_.c_str(), 1);
    db::Open();
  }
  std::string name_;
  std::string url_;
};

std::string fkeyOid(const std::string& name) {
  return std::string(db::exec("SELECT oid::text FROM pg_constraint WHERE conname = $1", {name}).text(0, 0));
}

struct Expected {
  int64_t id;
  int64_t rows;
  size_t tables;
};

// Saves sheets without loading any table's constraints, so that the loads
// under test are the first users of the catalog.
std::vector<Expected> makeSheets() {
  struct Spec {
    std::string table;
    std::vector<std::string> joins;
    std::vector<std::string> tableNames;
    int64_t rows;
  };
  const std::vector<Spec> specs = {
      {"test.orders", {"orders_customer_id_fkey"}, {"test.orders", "test.customers"}, 12},
      {"test.customers", {"orders_customer_id_fkey"}, {"test.customers", "test.orders"}, 13},
      {"test.orders",
       {"orders_customer_id_fkey", "order_products_order_id_fkey"},
       {"test.orders", "test.customers", "test.order_products"},
       36},
      {"test.products", {}, {"test.products"}, 7},
  };
  std::vector<Expected> out;
  for (const auto& spec : specs) {
    Sheet s;
    s.table = TableMap::find(spec.table);
    for (auto& j : spec.joins) s.joinOids.push_back(std::stoll(fkeyOid(j)));
    s.tableNames = spec.tableNames;
    SaveSheet(s);
    out.push_back({s.id, spec.rows, spec.tableNames.size()});
  }
  return out;
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Database::available()) GTEST_SKIP() << "DBSHEET_PGHOST is not set";
    Database::get();
  }
};

TEST_F(Concurrency, RowLoadsAndFirstCatalogReadsInProcess) {
  auto sheets = makeSheets();
  const std::vector<std::string> tables = {"test.orders", "test.customers", "test.order_products",
                                           "test.products"};
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const auto& e = sheets[(t + round) % sheets.size()];
        try {
          if (t % 4 == 3) {
            // Read the catalog records the loads are filling.
            auto table = TableMap::find(tables[(t + round) % tables.size()]);
            table->loadConstraints(nullptr);
            table->loadCols(nullptr);
            if (table->Cols().empty()) ++failures;
            (void)table->Fkeys();
            (void)table->HasPrimaryKey();
            continue;
          }
          Sheet copy = SheetMap::get(e.id);
          auto loaded = LoadRows(copy, 100, 0);
          auto cols = OrderedCols(copy);
          if (!loaded || copy.rowCount != e.rows || copy.tableNames.size() != e.tables ||
              cols.size() != e.tables || joins(copy).size() != e.tables - 1) {
            ++failures;
            continue;
          }
          for (size_t i = 0; i < cols.size(); ++i) {
            for (size_t c = 0; c < cols[i].size(); ++c) {
              if (copy.cells[i][c].size() != static_cast<size_t>(e.rows)) ++failures;
            }
          }
        } catch (const std::exception& ex) {
          ADD_FAILURE() << ex.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every table's keys were read exactly once and agree.
  EXPECT_EQ(TableMap::find("test.orders")->Fkeys().size(), 2u);
  EXPECT_EQ(TableMap::find("test.customers")->Fkeys().size(), 1u);
  EXPECT_TRUE(TableMap::find("test.orders")->Cols().at("id").isPrimaryKey);
}

// ---- over HTTP ----

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The real binary on the test database, stopped when this goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& url) : port_(freePort()) {
    const char* bin = std::getenv("DBSHEET_BIN");
    const char* root = std::getenv("DBSHEET_ROOT");
    std::string binary = bin && *bin ? bin : std::string(root ? root : ".") + "/build/dbsheet";
    log_ = "/tmp/dbsheet-concurrency-" + std::to_string(getpid()) + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      if (root && chdir(root) != 0) _exit(127);
      freopen(log_.c_str(), "w", stderr);
      setenv("DATABASE_URL", url.c_str(), 1);
      setenv("GM_PORT", std::to_string(port_).c_str(), 1);
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    httplib::Client c("127.0.0.1", port_);
    for (int i = 0; i < 600 && !c.Get("/static/index.css"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string log_;
};

TEST_F(Concurrency, ManyClientsLoadGridsAtOnce) {
  auto sheets = makeSheets();
  ServerProcess server(Database::get().url());
  ASSERT_TRUE(server.running()) << server.log();

  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(30, 0);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const auto& e = sheets[(t + round) % sheets.size()];
        std::string query = "?sheet_id=" + std::to_string(e.id);
        auto path = round % 3 == 2 ? "/modal" + query + "&add_join=" : "/table" + query;
        auto r = client.Get(path.c_str());
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        if (path.rfind("/table", 0) == 0) {
          size_t rows = 0;
          for (auto at = r->body.find("<tr class=\"body-row\""); at != std::string::npos;
               at = r->body.find("<tr class=\"body-row\"", at + 1)) {
            ++rows;
          }
          if (rows != static_cast<size_t>(e.rows)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << server.log();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.log().find("ThreadSanitizer"), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find("request failed"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace dbsheet
