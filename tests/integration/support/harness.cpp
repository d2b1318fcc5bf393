/*
 * Gives a test process its own database, starts the server binary against it and talks to that
 * server over HTTP. The first call to database() creates the database and leaves the process's
 * pool open on it, so the query helpers, spawn and the Server constructor all pass through it
 * first. Server and runToExit share spawn, which sends the child's output to a log file under /tmp
 * that start-up errors quote. A child's exit status can be collected only once, so Server
 * remembers it.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Linux keeps at most 15 bytes of the name in comm, so a long one arrives cut. Anything but
// letters and digits becomes an underscore: "Db-state" gives "db_state".
std::string programName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  std::string out;
  for (char c : name)
    out += (isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(tolower(c)) : '_');
  return out;
}

std::string urlFor(const std::string& db) {
  std::string host = envOr("DBSHEET_PGHOST", "");
  std::string port = envOr("DBSHEET_PGPORT", "");
  if (host.empty()) return envOr("DATABASE_URL", "");
  return "postgresql:///" + db + "?host=" + host + "&port=" + port;
}

// A database cannot be dropped from a session connected to it, so creating and dropping both go
// through the postgres database. DATABASE_URL is set before each openPool, and the old pool is
// closed before the switch.
struct TestDatabase {
  std::string name;
  std::string url;
  TestDatabase() {
    name = "t_" + programName() + "_" + std::to_string(getpid());
    std::string admin = urlFor("postgres");
    setenv("DATABASE_URL", admin.c_str(), 1);
    dbsheet::db::openPool();
    // A run that was killed leaves its database behind, and a later process can get the same pid.
    dbsheet::db::exec("DROP DATABASE IF EXISTS \"" + name + "\"");
    dbsheet::db::exec("CREATE DATABASE \"" + name + "\"");
    dbsheet::db::closePool();
    url = urlFor(name);
    setenv("DATABASE_URL", url.c_str(), 1);
    dbsheet::db::openPool();
  }
  // FORCE ends sessions that other processes still hold, which would otherwise make the drop fail.
  // Exceptions stop here because one leaving a destructor would terminate the process.
  ~TestDatabase() {
    try {
      dbsheet::db::closePool();
      setenv("DATABASE_URL", urlFor("postgres").c_str(), 1);
      dbsheet::db::openPool();
      dbsheet::db::exec("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
      dbsheet::db::closePool();
    } catch (...) {
    }
  }
};

// The static is built once, even when several threads make the first call together, and destroyed
// at normal exit.
TestDatabase& database() {
  static TestDatabase db;
  return db;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The port
// is released before returning, so it is a likely choice and not a reservation.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& logPath) {
  std::string bin = envOr("DBSHEET_BIN", envOr("DBSHEET_ROOT", ".") + "/build/dbsheet");
  std::string root = envOr("DBSHEET_ROOT", ".");
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Cut at the first equals sign only, so "A=b=c" keeps the value "b=c".
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  full["DATABASE_URL"] = databaseURL();
  // Later writes win: the inherited environment, then the test database's URL, then the caller's
  // entries.
  for (auto& [k, v] : env) full[k] = v;
  // Everything the child needs is made before fork: servers are started
  // from several threads at once, and a child of a threaded process may
  // only make async-signal-safe calls (an allocation can wait for ever on a
  // lock another thread held at the fork).
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers reach into envStrings, which must not grow or be destroyed before execve has
  // used them. The same holds for argStrings below.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{bin};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(127);
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    dup2(fd, 1);
    execve(bin.c_str(), argv.data(), envp.data());
    // _exit skips static destructors; a plain exit here would run the copied TestDatabase's and
    // drop the database the parent is using.
    _exit(127);
  }
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply toReply(const httplib::Result& r) {
  Reply out;
  if (!r) {
    out.error = httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  out.contentType = r->get_header_value("Content-Type");
  return out;
}

}  // namespace

// Works on bytes, taken as unsigned so that the shift gives an index from 0 to 15: a space becomes
// %20 and a UTF-8 "é" becomes %C3%A9.
std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const std::string& databaseURL() { return database().url; }

std::vector<std::optional<std::string>> column(const std::string& sql,
                                               const dbsheet::db::Params& params) {
  database();
  auto r = dbsheet::db::exec(sql, params);
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < r.size(); ++i) out.push_back(r.value(i, 0));
  return out;
}

// No rows and several rows both throw, so an empty result here can only mean a NULL.
std::optional<std::string> scalar(const std::string& sql, const dbsheet::db::Params& params) {
  auto c = column(sql, params);
  if (c.size() != 1) throw std::runtime_error("expected one row from: " + sql);
  return c[0];
}

Server::Server(std::vector<std::string> args, std::map<std::string, std::string> env) {
  database();
  const bool ownPort = !env.count("GM_PORT");
  // A free port can be taken by someone else (another test's server) before
  // the server binds it: then it says so and ends, and starts again on
  // another port.
  for (int attempt = 0;; ++attempt) {
    port_ = freePort();
    if (ownPort) env["GM_PORT"] = std::to_string(port_);
    logPath_ =
        "/tmp/dbsheet-test-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".log";
    exitStatus_.reset();
    pid_ = spawn(args, env, logPath_);
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(0, 200000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool retry = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any HTTP answer counts as started, whatever its status.
      if (auto r = c.Get("/static/index.css")) return;
      if (!running()) {
        std::string text = log();
        // Only a lost race for a port chosen here is retried, at most four times, so five starts
        // in all. Other early exits throw with the log.
        if (ownPort && attempt < 4 && text.find("cannot listen on") != std::string::npos) {
          retry = true;
          break;
        }
        throw std::runtime_error("dbsheet exited during start-up:\n" + text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!retry) throw std::runtime_error("dbsheet did not answer within 30s:\n" + log());
  }
}

Server::~Server() { stop(); }

// Polls without blocking, and reaps the child when it has ended. The stored status then answers
// later calls, since a reaped pid can no longer be waited for. Death by signal is reported as 128
// plus its number, so SIGTERM (15) gives 143.
bool Server::running() {
  if (exitStatus_ || pid_ < 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Server::waitExit(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exitStatus_;
}

// Does nothing once the process has ended, so the destructor may follow an explicit call. SIGKILL
// is sent only after SIGTERM has had 5 seconds.
void Server::stop() {
  if (running()) {
    kill(pid_, SIGTERM);
    if (!waitExit(5)) {
      kill(pid_, SIGKILL);
      waitExit(5);
    }
  }
}

std::string Server::log() const { return readFile(logPath_); }

Reply Server::get(const std::string& path, const Fields& query, const httplib::Headers& headers) {
  std::string target = path;
  for (size_t i = 0; i < query.size(); ++i) {
    // A path may carry a query already: "/a?x=1" with y=2 becomes "/a?x=1&y=2".
    target += (i == 0 && path.find('?') == std::string::npos) ? "?" : "&";
    target += urlEncode(query[i].first) + "=" + urlEncode(query[i].second);
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return toReply(c.Get(target.c_str(), headers));
}

Reply Server::post(const std::string& path, const Fields& form, const httplib::Headers& headers) {
  std::string body;
  for (size_t i = 0; i < form.size(); ++i) {
    if (i) body += '&';
    body += urlEncode(form[i].first) + "=" + urlEncode(form[i].second);
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return toReply(c.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded"));
}

Reply Server::postMultipart(const std::string& path, const Fields& form) {
  httplib::MultipartFormDataItems items;
  // The empty file name and content type make each item a plain form field.
  for (auto& [k, v] : form) items.push_back({k, v, "", ""});
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return toReply(c.Post(path.c_str(), items));
}

int64_t Server::createSheet(const std::string& table) {
  auto r = post("/modal", {{"table_name", table}});
  if (r.status != 200) throw std::runtime_error("creating a sheet failed: " + r.body);
  auto at = r.body.find("{&#34;sheet_id&#34;: ");
  if (at == std::string::npos) throw std::runtime_error("no sheet id in: " + r.body);
  // The marker is 21 characters long, with its quotes HTML-escaped, and stoll stops at the first
  // character after the digits.
  return std::stoll(r.body.substr(at + 21));
}

std::string Server::sheetWithJoins(const std::string& base, const std::vector<std::string>& oids) {
  std::string id = std::to_string(createSheet(base));
  for (size_t i = 0; i < oids.size(); ++i) {
    // Each join is a request of its own on the same sheet, numbered from fkey-0, so the order of
    // oids matters.
    auto r = post("/modal", {{"sheet_id", id}, {"fkey-" + std::to_string(i), oids[i]}});
    if (r.status != 200) throw std::runtime_error("join failed: " + r.body);
  }
  return id;
}

// Returns -1 when the time runs out, after killing and reaping the child. The log is copied out in
// both cases, because the next call truncates the same file.
int runToExit(std::vector<std::string> args, std::map<std::string, std::string> env,
              std::string* log, int seconds) {
  database();
  std::string path = "/tmp/dbsheet-test-exit-" + std::to_string(getpid()) + ".log";
  int pid = spawn(args, env, path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (log) *log = readFile(path);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (log) *log = readFile(path);
  return -1;
}

}  // namespace testing_support
