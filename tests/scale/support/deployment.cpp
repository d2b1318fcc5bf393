/*
 * Sets up a throwaway deployment for one test and gives the tests the means to send it requests
 * and read its answers. The constructor fills a fresh database, then has the scale-env script
 * start the processes and reads their ports back from a directory under /tmp that also holds the
 * logs. Creating and dropping the database goes to the cluster directly, while the tests' own
 * queries go through PgBouncer. An HTTP answer becomes a Reply, which classify sorts and parseGrid
 * reduces to a version and columns. Teardown stops the processes before it drops the database,
 * also when construction fails.
 */
#include "support/deployment.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace scale {

namespace {

// A variable set to the empty string counts as unset and yields the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The result goes unquoted into a directory name and shell commands, so each character other than
// a letter or digit becomes an underscore: "a-b.c" gives "a_b_c". Linux cuts this name to 15
// characters, so two long program names can come out alike.
std::string programName() {
  std::ifstream in("/proc/self/comm");
  std::string name, out;
  std::getline(in, name);
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// A file that cannot be opened reads as an empty string, so callers notice it by what they fail to
// find in the text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// The handle is owned before its status is checked, because libpq wants PQfinish even after a
// failed connect, and the error text must be read before that.
Conn connect(const std::string& conninfo) {
  Conn c(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect (" + conninfo + "): " + PQerrorMessage(c.get()));
  }
  // "database ... does not exist, skipping" and the like say nothing here.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

// PQexec accepts several statements in one string, runs them as one transaction and returns the
// last one's result; itemsSchema relies on this. SQL NULL comes back as an empty string,
// indistinguishable from empty text.
std::vector<std::vector<std::string>> run(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  auto status = PQresultStatus(r.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    throw std::runtime_error("query failed: " + sql + ": " + PQresultErrorMessage(r.get()));
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r.get()); ++j) row.emplace_back(PQgetvalue(r.get(), i, j));
  }
  return rows;
}

// The test cluster itself, as this OS user (peer authentication).
std::string clusterInfo(const std::string& db) {
  return "host=" + envOr("DBSHEET_PGHOST", envOr("PGHOST", "")) +
         " port=" + envOr("DBSHEET_PGPORT", envOr("PGPORT", "5432")) + " dbname=" + db;
}

std::string scaleEnv() { return envOr("DBSHEET_ROOT", ".") + "/scripts/scale-env"; }

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, so those above 127 give valid indexes into hex: é in UTF-8 is C3
  // A9 and becomes %C3%A9. A space becomes %20, which is valid in both a query string and a form
  // body.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encodeFields(const Fields& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    out += urlEncode(fields[i].first) + "=" + urlEncode(fields[i].second);
  }
  return out;
}

// Without an answer the Reply keeps its defaults; describe reads status 0 as "no answer" and
// classify counts it as failed.
Reply toReply(const httplib::Result& r) {
  Reply out;
  if (r) {
    out.status = r->status;
    out.body = r->body;
  }
  return out;
}

// get and post make a new client for each request, so every request opens its own connection and
// the balancer can send it to another process.
httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(30, 0);
  c.set_write_timeout(30, 0);
  return c;
}

}  // namespace

Deployment::Deployment(const std::string& setupSQL, int servers) {
  // The process id keeps test programs that run at the same time on separate databases and
  // directories.
  db_ = "t_" + programName() + "_" + std::to_string(getpid());
  dir_ = "/tmp/dbsheet-scale-" + db_;
  // No destructor runs for a constructor that throws: stop and drop here.
  try {
    start(setupSQL, servers);
  } catch (...) {
    shutDown(/*keepLogs=*/true);
    throw;
  }
}

void Deployment::start(const std::string& setupSQL, int servers) {
  {
    auto admin = connect(clusterInfo("postgres"));
    // PostgreSQL refuses to create or drop a database inside a transaction block, so these two
    // statements need separate calls to run. The drop clears what an earlier run with the same
    // process id may have left.
    run(admin.get(), "DROP DATABASE IF EXISTS \"" + db_ + "\" WITH (FORCE)");
    run(admin.get(), "CREATE DATABASE \"" + db_ + "\"");
  }
  {
    // The servers read the catalog at start-up: the tables come first.
    auto own = connect(clusterInfo(db_));
    run(own.get(), setupSQL);
  }
  std::filesystem::remove_all(dir_);
  // Set before the command runs, so that shutDown also stops a deployment that came up only in
  // part.
  started_ = true;
  std::string cmd = scaleEnv() + " start " + dir_ + " " + db_ + " " + std::to_string(servers);
  // A start can lose a port it chose to another program between choosing
  // and binding it; it then stops what it started, and a second try picks
  // other ports.
  bool ok = std::system(cmd.c_str()) == 0;
  if (!ok) {
    std::error_code ignored;
    // The first attempt's logs are moved aside before the second try. Errors are ignored because
    // they concern only those logs.
    std::filesystem::remove_all(dir_ + "-first-try", ignored);
    std::filesystem::rename(dir_, dir_ + "-first-try", ignored);
    ok = std::system(cmd.c_str()) == 0;
  }
  if (!ok) {
    throw std::runtime_error("scale-env start failed; logs in " + dir_);
  }
  // DIR/env: KEY=value lines, values perhaps in double quotes.
  std::istringstream env(readFile(dir_ + "/env"));
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // With "7001 7002" in quotes, the value has 11 characters and substr(1, 9) leaves 7001 7002,
    // which the loop below splits into two ports.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    if (key == "HAPROXY_PORT") haproxyPort_ = std::stoi(value);
    if (key == "PGBOUNCER_PORT") pgbouncerPort_ = std::stoi(value);
    if (key == "SERVER_PORTS") {
      std::istringstream ports(value);
      for (int p; ports >> p;) serverPorts_.push_back(p);
    }
  }
  // A port still at zero means its key was absent from the file. Throwing here reaches the
  // constructor's catch, which stops the processes already started.
  if (!haproxyPort_ || !pgbouncerPort_ || serverPorts_.size() != static_cast<size_t>(servers)) {
    throw std::runtime_error("scale-env wrote no usable " + dir_ + "/env");
  }
}

Deployment::~Deployment() {
  // The logs stay for a failed test, including one that is throwing now
  // (GoogleTest records that failure only after this runs).
  shutDown(::testing::UnitTest::GetInstance()->Failed() || std::uncaught_exceptions() > 0);
}

// Called from the destructor and from the constructor's catch, so a failed stop or drop is printed
// rather than thrown, and a failed stop does not prevent the drop.
void Deployment::shutDown(bool keepLogs) {
  if (started_) {
    std::string cmd = scaleEnv() + " stop " + dir_;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "scale-env stop failed\n");
  }
  try {
    auto admin = connect(clusterInfo("postgres"));
    run(admin.get(), "DROP DATABASE IF EXISTS \"" + db_ + "\" WITH (FORCE)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dropping %s: %s\n", db_.c_str(), e.what());
  }
  if (keepLogs) {
    std::fprintf(stderr, "logs of the deployment: %s\n", dir_.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Each call opens its own connection, so session settings or an open transaction do not carry over
// to the next call.
std::vector<std::vector<std::string>> Deployment::query(const std::string& sql) const {
  auto c = connect("host=127.0.0.1 port=" + std::to_string(pgbouncerPort_) +
                   " user=postgres dbname=" + db_);
  return run(c.get(), sql);
}

// No row is an error just as two rows are, so a check on a missing record throws instead of
// comparing with an empty string.
std::string Deployment::value(const std::string& sql) const {
  auto rows = query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    throw std::runtime_error("expected one value from: " + sql);
  }
  return rows[0][0];
}

// Processes are numbered from 1, as in their log names. The call blocks until the script returns;
// a caller with running client threads must catch the exception and join them first.
void Deployment::restart(int n) {
  std::string cmd = scaleEnv() + " restart " + dir_ + " " + std::to_string(n);
  if (std::system(cmd.c_str()) != 0) {
    throw std::runtime_error("scale-env restart " + std::to_string(n) + " failed; logs in " + dir_);
  }
}

std::string Deployment::serverLog(int n) const {
  return readFile(dir_ + "/dbsheet-" + std::to_string(n) + ".log");
}

std::string Deployment::failedRequestLog(size_t maxLines) const {
  std::string out;
  for (size_t n = 1; n <= serverPorts_.size(); ++n) {
    std::istringstream log(readFile(dir_ + "/dbsheet-" + std::to_string(n) + ".log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("request failed") != std::string::npos) lines.push_back(line);
    }
    if (lines.empty()) continue;
    out += "dbsheet-" + std::to_string(n) + ": " + std::to_string(lines.size()) +
           " failed requests; the last:\n";
    // The comparison comes before the subtraction because size_t cannot go below zero. With 50
    // lines and maxLines 20 the loop starts at 30; with 5 lines it starts at 0.
    for (size_t i = lines.size() > maxLines ? lines.size() - maxLines : 0; i < lines.size(); ++i) {
      out += "  " + lines[i] + "\n";
    }
  }
  return out;
}

Reply get(int port, const std::string& path, const Fields& fields) {
  std::string target = path;
  if (!fields.empty()) target += "?" + encodeFields(fields);
  return toReply(client(port).Get(target));
}

Reply post(int port, const std::string& path, const Fields& fields) {
  return toReply(
      client(port).Post(path, encodeFields(fields), "application/x-www-form-urlencoded"));
}

// A refusal needs a message: a 422 with text is refused, an empty 422 has failed. A 409 is refused
// even without a body, while a 404 has failed whatever it says, as have redirects, 5xx answers and
// no answer at all.
Outcome classify(const Reply& r) {
  if (r.status >= 200 && r.status < 300) return Outcome::kAcknowledged;
  if (r.status == 409) return Outcome::kRefused;
  if (r.status >= 400 && r.status < 500 && r.status != 404 && !r.body.empty()) {
    return Outcome::kRefused;
  }
  return Outcome::kFailed;
}

const char* name(Outcome o) {
  switch (o) {
    case Outcome::kAcknowledged:
      return "acknowledged";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kFailed:
      return "failed";
  }
  return "?";
}

std::string describe(const Reply& r) {
  if (r.status == 0) return "no answer";
  return std::to_string(r.status) + " " + excerpt(r.body, 200);
}

// Groups and tags are created and filled before items, whose foreign keys point at them. The
// remainders stay within the 4 groups and 3 tags: item 5 gets group 2, tag 3 and the value v5. Ids
// run from 1 without gaps, and the tests derive a row's position as id - 1.
std::string itemsSchema(int items) {
  std::string n = std::to_string(items);
  return "CREATE SCHEMA scale;"
         "CREATE TABLE scale.groups (id int PRIMARY KEY, label text NOT NULL);"
         "CREATE TABLE scale.tags (id int PRIMARY KEY, tag text NOT NULL);"
         "CREATE TABLE scale.items (id int PRIMARY KEY,"
         "  grp_id int NOT NULL REFERENCES scale.groups(id),"
         "  tag_id int NOT NULL REFERENCES scale.tags(id), val text NOT NULL);"
         "INSERT INTO scale.groups SELECT g, 'group ' || g FROM generate_series(1, 4) g;"
         "INSERT INTO scale.tags SELECT t, 'tag ' || t FROM generate_series(1, 3) t;"
         "INSERT INTO scale.items SELECT i, i % 4 + 1, i % 3 + 1, 'v' || i "
         "FROM generate_series(1, " +
         n + ") i;";
}

int64_t createSheet(int port, const std::string& table) {
  auto r = post(port, "/modal", {{"table_name", table}});
  if (r.status != 200) {
    throw std::runtime_error("creating a sheet on " + table + ": " + std::to_string(r.status) +
                             " " + excerpt(r.body));
  }
  // The id is looked up in JSON that sits HTML-escaped in the page, hence &#34; for each quote.
  // The match is exact, down to the space after the colon, and stoll then stops at the first
  // character that is no digit.
  static const std::string marker = "{&#34;sheet_id&#34;: ";
  auto at = r.body.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no sheet id in: " + excerpt(r.body));
  return std::stoll(r.body.substr(at + marker.size()));
}

// A quote inside the text is doubled: it's becomes 'it''s', with the outer quotes included in the
// result.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// One pass from left to right, so decoded text is not decoded again: &amp;lt; gives &lt; and not a
// bare <. An ampersand that starts none of the listed escapes is copied as it is.
std::string unescape(const std::string& s) {
  static const std::pair<std::string_view, char> escapes[] = {{"&amp;", '&'}, {"&#39;", '\''},
                                                              {"&lt;", '<'},  {"&gt;", '>'},
                                                              {"&#34;", '"'}, {"&quot;", '"'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (auto& [from, to] : escapes) {
        if (s.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// A page without the version attribute leaves version unset, and the clients then send their next
// write without one. Columns keep the order of the headers, which the tests compare with the
// stored order.
GridState parseGrid(const std::string& html) {
  GridState g;
  static const std::string versionAttr = "data-sheet-version=\"";
  if (auto at = html.find(versionAttr); at != std::string::npos) {
    g.version = std::stoll(html.substr(at + versionAttr.size()));
  }
  // An extra column's header: <th ... data-col-id="ID"> holding the input
  // that renames it, whose value is the name.
  // Only the header row counts: cells may name their column too.
  static const std::string idAttr = "data-col-id=\"";
  const size_t headEnd = html.find("</thead>");
  for (size_t at = html.find(idAttr); at != std::string::npos && at < headEnd;) {
    const size_t start = at;
    ExtraCol col;
    col.id = std::stoll(html.substr(start + idAttr.size()));
    auto end = html.find("</th>", start);
    // The next header, not another mention of this one's id inside it.
    at = end == std::string::npos ? std::string::npos : html.find(idAttr, end);
    // Both finds are bounded by this header's end; otherwise a header without a rename input would
    // take the name of the next one. Such a header keeps an empty name.
    auto input = html.find("name=\"col_name\"", start);
    if (input != std::string::npos && input < end) {
      auto value = html.find("value=\"", input);
      if (value != std::string::npos && value < end) {
        value += 7;
        // The value ends at the first raw quote. A quote within the name arrives escaped, so the
        // text must be cut first and unescaped after.
        col.name = unescape(html.substr(value, html.find('"', value) - value));
      }
    }
    g.cols.push_back(std::move(col));
  }
  return g;
}

// The limit counts bytes, so a cut can fall inside a multi-byte character. The size appended is
// that of the whole text.
std::string excerpt(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, max) + "...(" + std::to_string(s.size()) + " bytes)";
}

}  // namespace scale
