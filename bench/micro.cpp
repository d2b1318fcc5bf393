// Micro-benchmarks of the CPU-bound hot paths, in cells per second:
//   - the formula tokenizer;
//   - formula evaluation over an in-memory sheet (no database: the
//     formulas used refer to loaded cells only);
//   - grid rendering (views::sheetTable) of a loaded page;
//   - compressing that markup as the dispatcher does for each coding it
//     offers (server/compress.h);
//   - what every request pays for the metrics and the request log line
//     (ops::observed around a handler that does nothing), at log level info
//     (line written, to /dev/null) and warn (metrics only);
//   - the database layer on a grid-shaped row SELECT (a value and a
//     not-null flag per column, as rows.cpp reads them): run and read
//     through db::attempt, next to the same statement through bare libpq,
//     and reading the fields of a result alone. These run against the test
//     cluster (DBSHEET_PGHOST, DBSHEET_PGPORT) or else DATABASE_URL, and are
//     left out without either.
// The sheet is shaped like the benchmark's shop.orders joined to
// shop.customers: id, total, status, customer_id | id, name.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "db/catalog.h"
#include "db/db.h"
#include "formula/eval.h"
#include "formula/formula.h"
#include "formula/tokenizer.h"
#include "server/compress.h"
#include "server/ops.h"
#include "sheets/sheet.h"
#include "views/sheet.h"

using namespace dbsheet;

namespace {

const std::vector<std::string> kFormulas = {
    "total1*2",
    "IF(total1>100, \"big\", \"small\")",
    "IF((REGEXMATCH(status1, \"ship\")), 1, 0)",
    "(total1+total1)*3-total1/2",
};

Column col(std::string name, int64_t index, bool pk = false) {
  Column c;
  c.name = std::move(name);
  c.index = index;
  c.isPrimaryKey = pk;
  c.dataType = "text";
  return c;
}

const char* kStatuses[] = {"new", "paid", "shipped", "delivered", "cancelled"};

// A loaded page of `rows` rows of orders joined to customers, plus
// `extra` extra columns holding evaluated-looking cells.
struct Page {
  Sheet sheet;
  std::vector<std::vector<Column>> cols;
  int64_t numCols = 0;
};

Page makePage(size_t rows, size_t extra) {
  Page p;
  p.sheet.id = 1;
  p.sheet.table = std::make_shared<Table>(TableNames{"shop", "orders"}, 1);
  p.sheet.tableNames = {"shop.orders", "shop.customers"};
  p.sheet.joinOids = {2};
  p.cols = {{col("id", 1, true), col("total", 2), col("status", 3), col("customer_id", 4)},
            {col("id", 1, true), col("name", 2)}};
  p.numCols = 6;
  p.sheet.cells.resize(2);
  p.sheet.cells[0].resize(4);
  p.sheet.cells[1].resize(2);
  for (size_t r = 0; r < rows; ++r) {
    const auto id = std::to_string(r + 1);
    const auto cust = std::to_string((r * 7919) % 100000 + 1);
    p.sheet.cells[0][0].push_back({id, true});
    p.sheet.cells[0][1].push_back({std::to_string(r % 400) + "." + std::to_string(r % 100), true});
    p.sheet.cells[0][2].push_back({kStatuses[r % 5], true});
    p.sheet.cells[0][3].push_back({cust, true});
    p.sheet.cells[1][0].push_back({cust, true});
    p.sheet.cells[1][1].push_back(r % 13 == 0 ? Cell{} : Cell{"customer " + cust + " <&>\"", true});
  }
  p.sheet.rowCount = static_cast<int64_t>(rows);
  for (size_t i = 0; i < extra; ++i) {
    SheetColumn c;
    c.id = static_cast<int64_t>(i + 1);
    c.name = std::string(1, static_cast<char>('A' + i));
    for (size_t r = 0; r < rows; ++r) {
      c.cells.push_back({std::to_string(r * 2), true, "=total" + std::to_string(r + 1) + "*2"});
    }
    p.sheet.extraCols.push_back(std::move(c));
  }
  return p;
}

formula::SheetData dataFor(Page& p) {
  formula::SheetData d;
  d.tableNames = p.sheet.tableNames;
  d.orderedCols = p.cols;
  d.cells = &p.sheet.cells;
  d.rowCount = p.sheet.rowCount;
  d.extraCols = &p.sheet.extraCols;
  d.aggregate = [](const formula::AggregateQuery&)
      -> std::expected<formula::AggregateValues, formula::Error> {
    throw std::runtime_error("no database in micro-benchmarks");
  };
  return d;
}

// One formula, shifted to each row as fill-down stores it.
std::vector<std::string> filled(const std::string& f, size_t rows) {
  std::vector<std::string> out;
  auto tokens = formula::parseFormula("=" + f);
  for (size_t k = 0; k < rows; ++k) {
    auto shifted = formula::translateTokens(tokens, static_cast<int64_t>(k));
    out.push_back(formula::toStoredFormula("=" + f, *shifted));
  }
  return out;
}

void BM_Tokenize(benchmark::State& state) {
  const auto& f = kFormulas[static_cast<size_t>(state.range(0))];
  size_t tokens = 0;
  for (auto _ : state) {
    auto t = formula::tokenize(f);
    tokens += t.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
  state.SetLabel(f);
}
BENCHMARK(BM_Tokenize)->DenseRange(0, 3);

// One filled-down column of 1,000 rows (one stored cell text per row),
// each cell evaluated by `eval`.
template <typename Eval>
void evalColumn(benchmark::State& state, Eval eval) {
  const size_t rows = 1000;
  Page p = makePage(rows, 0);
  auto data = dataFor(p);
  const auto texts = filled(kFormulas[static_cast<size_t>(state.range(0))], rows);
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto cell = eval(data, text);
      if (!cell.error.empty()) state.SkipWithError(cell.error.c_str());
      benchmark::DoNotOptimize(cell);
    }
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                 benchmark::Counter::kIsRate);
  state.SetLabel(kFormulas[static_cast<size_t>(state.range(0))]);
}

// evalFormula of each text: tokenized afresh every time.
void BM_EvalColumn(benchmark::State& state) {
  evalColumn(state, [](formula::SheetData& data, const std::string& text) {
    return formula::evalFormula(data, text);
  });
}
BENCHMARK(BM_EvalColumn)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// As a row load evaluates it: each stored text compiled once, from the
// shared cache of compiled formulas.
void BM_LoadColumn(benchmark::State& state) {
  evalColumn(state, [](formula::SheetData& data, const std::string& text) {
    return formula::evalToCell(data, text, *formula::compileShared(text));
  });
}
BENCHMARK(BM_LoadColumn)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// sheetTable of a page: rows x 6 database columns (+ extra columns).
void BM_RenderGrid(benchmark::State& state) {
  const auto rows = static_cast<size_t>(state.range(0));
  const auto extra = static_cast<size_t>(state.range(1));
  Page p = makePage(rows, extra);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    views::sheetTable(out, p.sheet, p.cols, p.numCols, std::nullopt);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  const double cells = static_cast<double>(rows * (6 + extra));
  state.counters["cells/s"] = benchmark::Counter(cells * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_RenderGrid)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 3})
    ->Unit(benchmark::kMillisecond);

// A rendered page of `rows` rows compressed as the dispatcher does.
// Arg 1: 0 gzip level 1, 1 brotli quality 1, 2 zstd level 1.
void BM_CompressGrid(benchmark::State& state) {
  const auto rows = static_cast<size_t>(state.range(0));
  Page p = makePage(rows, 0);
  std::string page;
  views::sheetTable(page, p.sheet, p.cols, p.numCols, std::nullopt);
  size_t packed = 0;
  for (auto _ : state) {
    std::optional<std::string> out;
    switch (state.range(1)) {
      case 0:
        out = server::gzip(page, 1);
        break;
      case 1:
        out = server::brotli(page, 1);
        break;
      default:
        out = server::zstd(page, 1);
    }
    packed = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(page.size());
  state.counters["packed"] = static_cast<double>(packed);
  state.SetBytesProcessed(static_cast<int64_t>(page.size() * state.iterations()));
}
BENCHMARK(BM_CompressGrid)->ArgsProduct({{100, 1000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Arg 0: log level info (the request line is written); 1: warn (metrics only).
void BM_ObservedRequest(benchmark::State& state) {
  setLogLevel(state.range(0) == 0 ? LogLevel::kInfo : LogLevel::kWarn);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  auto handle = server::ops::observed(
      [](const httplib::Request&, httplib::Response& res) { res.status = 200; },
      {"/table", "/set-cell", "/modal"});
  httplib::Request req;
  req.method = "GET";
  req.path = "/table";
  req.remote_addr = "127.0.0.1";
  req.remote_port = 50000;
  req.params.emplace("sheet_id", "42");
  req.params.emplace("limit", "100");
  for (auto _ : state) {
    httplib::Response res;
    handle(req, res);
    benchmark::DoNotOptimize(res.status);
  }
  dup2(saved, 2);
  close(saved);
  close(null);
  setLogLevel(LogLevel::kInfo);
}
BENCHMARK(BM_ObservedRequest)->Arg(0)->Arg(1);

// The cluster the tests use, else DATABASE_URL, else empty.
std::string benchDatabaseURL() {
  const char* host = std::getenv("DBSHEET_PGHOST");
  if (!host || !*host) {
    const char* url = std::getenv("DATABASE_URL");
    return url ? url : "";
  }
  std::string url = std::string("postgresql:///postgres?host=") + host;
  if (const char* port = std::getenv("DBSHEET_PGPORT"); port && *port)
    url += "&port=" + std::string(port);
  return url;
}

// Opens the pool once for every benchmark below.
void openPool() {
  static const bool opened = [] {
    setenv("DATABASE_URL", benchDatabaseURL().c_str(), 1);
    db::openPool();
    return true;
  }();
  (void)opened;
}

// Six columns like the benchmark's orders joined to customers, each as the
// row SELECT sends it: the value as text, then whether it is not NULL.
constexpr const char* kRowSelect =
    "SELECT g::text, true, ((g % 400) || '.' || (g % 100)), true, "
    "(ARRAY['new','paid','shipped','delivered','cancelled'])[g % 5 + 1], true, "
    "(g * 7919 % 100000 + 1)::text, true, (g * 7919 % 100000 + 1)::text, true, "
    "CASE WHEN g % 13 = 0 THEN NULL ELSE 'customer ' || g || ' <&>\"' END, g % 13 <> 0 "
    "FROM generate_series(1, $1::int) g";
constexpr size_t kRowSelectCols = 6;

void rowSelectCounters(benchmark::State& state, size_t rows) {
  state.counters["cells/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rows * kRowSelectCols), benchmark::Counter::kIsRate);
}

// Reads a row SELECT's result as rows.cpp does.
size_t readRows(const db::Result& r) {
  size_t bytes = 0;
  for (size_t row = 0; row < r.size(); ++row) {
    for (size_t k = 0; k < kRowSelectCols; ++k) {
      if (r.getBool(row, 2 * k + 1)) bytes += r.text(row, 2 * k).size();
    }
  }
  return bytes;
}

void BM_RowSelectDb(benchmark::State& state) {
  openPool();
  const auto rows = static_cast<int64_t>(state.range(0));
  for (auto _ : state) {
    auto r = db::attempt(kRowSelect, {rows});
    if (!r) return state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(readRows(*r));
  }
  rowSelectCounters(state, static_cast<size_t>(rows));
}

// The same statement and reads with libpq alone, on one connection: what
// the database and the socket cost without the layer.
void BM_RowSelectLibpq(benchmark::State& state) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(benchDatabaseURL().c_str()),
                                                    &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return state.SkipWithError(PQerrorMessage(conn.get()));
  const auto rows = std::to_string(state.range(0));
  const char* values[] = {rows.c_str()};
  for (auto _ : state) {
    PGresult* r = PQexecParams(conn.get(), kRowSelect, 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      return state.SkipWithError(PQerrorMessage(conn.get()));
    }
    size_t bytes = 0;
    const int n = PQntuples(r);
    for (int row = 0; row < n; ++row) {
      for (int k = 0; k < static_cast<int>(kRowSelectCols); ++k) {
        if (PQgetvalue(r, row, 2 * k + 1)[0] == 't')
          bytes += std::strlen(PQgetvalue(r, row, 2 * k));
      }
    }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
  }
  rowSelectCounters(state, static_cast<size_t>(state.range(0)));
}

// Reading a result already fetched: the per-field cost alone.
void BM_ReadResult(benchmark::State& state) {
  openPool();
  const auto rows = static_cast<int64_t>(state.range(0));
  auto r = db::attempt(kRowSelect, {rows});
  if (!r) return state.SkipWithError(r.error().what());
  for (auto _ : state) benchmark::DoNotOptimize(readRows(*r));
  rowSelectCounters(state, static_cast<size_t>(rows));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Bare libpq and the layer alternate, so that a change in the machine's
  // load shows in both.
  if (!benchDatabaseURL().empty()) {
    for (int rows : {100, 1000}) {
      benchmark::RegisterBenchmark("BM_RowSelectLibpq", BM_RowSelectLibpq)
          ->Arg(rows)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_RowSelectDb", BM_RowSelectDb)
          ->Arg(rows)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_ReadResult", BM_ReadResult)->Arg(1000);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
