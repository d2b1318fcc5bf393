// dbsheet: shows the tables of a PostgreSQL database as spreadsheets.
//
// Start-up, single-threaded and in this order: open the database, rebuild
// the example schema when asked and create the metadata tables and the
// PRODUCT aggregate (one locked transaction, so that processes starting
// together take turns), read the catalog and the saved sheets, then serve
// HTTP.
//
// Stopping: SIGTERM and SIGINT are blocked in every thread and taken by one
// thread of their own. While starting, a stop ends the process at once
// (nothing is in flight). While serving, it drains: the listening socket
// closes (new connections are refused, which a load balancer retries
// elsewhere), /healthz answers 503, requests in flight run to their
// answer, each closing its connection, idle keep-alive connections end,
// the pool closes and the process exits 0. Streamed answers (exports) count
// as in flight until their last byte. Requests still running after
// DBSHEET_DRAIN_SECONDS are cut (each streamed answer named in the log) and
// the process exits 1; so does a second signal.

#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "db/db.h"
#include "server/access.h"
#include "server/connections.h"
#include "server/live.h"
#include "server/ops.h"
#include "server/server.h"
#include "server/static_files.h"
#include "server/workers.h"
#include "sheets/sheets.h"

namespace {

// Request threads: enough that idle keep-alive connections do not hold up
// the others, plus one for each live page's event stream.
constexpr size_t kWorkers = 64 + dbsheet::server::live::kMaxStreams;
constexpr int kArenas = 8;

// Set by main once the server is built; until then a stop ends start-up.
std::atomic<httplib::Server*> serving{nullptr};
// The second loopback socket (::1 beside 127.0.0.1), when there is one.
std::atomic<httplib::Server*> servingAlso{nullptr};
// Set by main once listening has ended: every connection is done.
std::atomic<bool> listenEnded{false};
std::atomic<bool> drained{false};

// The kernel caps the backlog at net.core.somaxconn (4096 on Debian 12).
void deepenBacklog(socket_t sock) {
  if (sock == INVALID_SOCKET || ::listen(sock, SOMAXCONN) != 0) {
    dbsheet::logWarn("cannot raise the listening backlog: {}", std::strerror(errno));
  }
}

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The thread that takes the stop signals (see the top of this file).
void awaitStop(sigset_t stops, std::chrono::seconds drain) {
  using namespace dbsheet;
  int sig = 0;
  if (sigwait(&stops, &sig) != 0) return;
  httplib::Server* server = serving.load();
  if (!server) {
    logf("{} during start-up: stopping", signalName(sig));
    std::_Exit(0);
  }
  server::ops::beginDrain();
  logf("{}: draining, at most {} s; {} requests in flight", signalName(sig), drain.count(),
       server::ops::requestsInFlight());
  // Serving goes on (each answer closing its connection) until a balancer
  // that polls /healthz has been told and has had a moment to read it, so
  // that no request it sends meets a closed socket: a connection accepted
  // but not yet read when the listener stops is closed unanswered, and a
  // balancer does not send an edit twice.
  server::ops::awaitBalancer(std::chrono::seconds(5),
                             std::min<std::chrono::milliseconds>(drain, std::chrono::seconds(3)),
                             std::chrono::milliseconds(500));
  // listen_after_bind may not have begun yet: stop() does nothing until it has.
  while (!server->is_running() && !listenEnded.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server->stop();
  if (auto* also = servingAlso.load()) {
    while (!also->is_running() && !listenEnded.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    also->stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + drain;
  while (!drained.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      if (server::ops::requestsInFlight() == 0) {
        // Only idle keep-alive connections remain: nothing is cut.
        logf("drained; closing idle connections");
        std::_Exit(0);
      }
      logWarn("drain: {} requests still running after {} s; ending them",
              server::ops::requestsInFlight(), drain.count());
      // A streamed answer (an export) stops at its next write and logs how
      // far it got; a moment is enough for one that is still writing.
      if (server::ops::streamsInFlight() > 0) {
        for (const auto& what : server::ops::streamsOpen()) {
          logWarn("drain: cutting the streamed answer to {} at the deadline", what);
        }
        server::ops::cutStreams();
        const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (server::ops::streamsInFlight() > 0 && std::chrono::steady_clock::now() < grace) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      std::_Exit(1);
    }
    const auto slice =
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&stops, nullptr, &wait) > 0) {
      logWarn("second stop signal: ending {} requests in flight now",
              server::ops::requestsInFlight());
      std::_Exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dbsheet;
  bool createExample = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--create-example-tables") == 0) createExample = true;
  }

  // Blocked before any thread starts, so that every thread inherits the
  // mask and only awaitStop takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto settings = server::ops::readSettings();
  if (!settings) {
    logWarn("start-up failed: {}", settings.error());
    return 1;
  }
  auto access = server::access::readSettings();
  if (!access) {
    logWarn("start-up failed: {}", access.error());
    return 1;
  }
  auto perClient = server::readConnectionsPerClient();
  if (!perClient) {
    logWarn("start-up failed: {}", perClient.error());
    return 1;
  }
  std::thread(awaitStop, stops, settings->drain).detach();

  try {
    db::setActing(access->acting);
    db::openPool();
    prepareDatabase(createExample ? ExampleTables::kRebuild : ExampleTables::kKeep);
    loadSheets();
    server::access::configure(*access);
  } catch (const std::exception& e) {
    logWarn("start-up failed: {}", e.what());
    db::closePool();
    return 1;
  }

  // Both loopback sockets serve the same routes; each is a server object
  // of its own, since one httplib server listens on one address.
  // httplib listens with a backlog of 5. A page's burst of requests, or
  // every live page refetching after one edit, overflows that, and each
  // connection the kernel drops waits a second for its SYN to be resent.
  // `socket` is the server's listening socket, remembered so that its
  // backlog can be raised once it is bound (listen() again does that).
  auto build = [&settings](httplib::Server& server, socket_t& socket) {
    server.set_payload_max_length(8 << 20);
    // On every answer, files and errors included: no other site may show
    // a page of this one in a frame (a click there would be a click here),
    // and no answer is read as another type than it says.
    server.set_default_headers({
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", "frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
    });
    server.set_write_timeout(server::kWriteTimeout);
    // A connection holds a worker from its first byte until it closes or has
    // idled 5 s, and a browser keeps up to six open per page. httplib's own
    // pool of max(8, cores - 1) workers let one or two idle browsers (or a few
    // silent sockets) keep everyone else waiting. Busy workers hold database
    // connections while their statements run, so this also bounds those.
    server.new_task_queue = [] { return new server::Workers(kWorkers); };
    // Not httplib's default SO_REUSEPORT: with it a second process binds a
    // port that is in use and silently takes a share of its connections.
    server.set_socket_options([&socket](socket_t sock) {
      socket = sock;
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // Every interface means IPv6 and IPv4 alike on a dual-stack socket.
      int no = 0;
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    });
    server::ops::registerEndpoints(server, *settings);
    server::registerRoutes(server, server::kStaticDir);
  };
  server::HttpServer server(*perClient);
  socket_t serverSocket = INVALID_SOCKET;
  build(server, serverSocket);
  // glibc gives threads heap arenas of their own (up to eight per core),
  // and each keeps what its largest request needed. Workers are reused
  // most-recent first, so few of them run at a time under a light load;
  // the cap bounds what many at once would keep.
  mallopt(M_ARENA_MAX, kArenas);
  server::live::start();

  const char* env = std::getenv("GM_PORT");
  std::string port = env && *env ? env : "8080";
  // The address is ":" and the port text; one that cannot be used ends
  // serving at once, and the process then ends normally.
  char* end = nullptr;
  long portNumber = std::strtol(port.c_str(), &end, 10);
  bool usable = end != port.c_str() && *end == '\0' && portNumber >= 0 && portNumber <= 65535;
  const int portInt = static_cast<int>(portNumber);
  // Without DBSHEET_LISTEN only this machine may connect: anyone reaching
  // the port would otherwise use the database as dbsheet's own role.
  const std::string& listen = access->listen;
  std::string where;
  bool bound = false;
  std::unique_ptr<server::HttpServer> also;
  socket_t alsoSocket = INVALID_SOCKET;
  std::thread alsoThread;
  if (!usable) {
  } else if (listen.empty()) {
    bound = server.bind_to_port("127.0.0.1", portInt);
    where = "127.0.0.1";
    // A machine without IPv6 serves on 127.0.0.1 alone.
    also = std::make_unique<server::HttpServer>(*perClient);
    build(*also, alsoSocket);
    if (bound && also->bind_to_port("::1", portInt)) {
      deepenBacklog(alsoSocket);
      where += " and ::1";
      servingAlso.store(also.get());
      alsoThread = std::thread([&also] { also->listen_after_bind(); });
    }
  } else if (listen == "::") {
    // A machine without IPv6 still serves on every IPv4 interface.
    bound = server.bind_to_port("::", portInt) || server.bind_to_port("0.0.0.0", portInt);
    where = "every interface";
  } else {
    bound = server.bind_to_port(listen == "localhost" ? "127.0.0.1" : listen, portInt);
    where = listen;
  }
  if (!bound) {
    logWarn("cannot listen on :{}", port);
  } else {
    deepenBacklog(serverSocket);
    serving.store(&server);
    logf("Listening on :{}", port);
    logf("serving {} on {}",
         server::access::mode() == server::access::Mode::kLocal ? "without sign-in"
         : server::access::mode() == server::access::Mode::kSignin
             ? "with sign-in"
             : "behind an authenticating proxy",
         where);
    server.listen_after_bind();
  }
  if (alsoThread.joinable()) {
    also->stop();
    alsoThread.join();
  }
  listenEnded.store(true);
  server::live::stop();
  db::closePool();
  if (server::ops::draining()) logf("drained; stopped");
  // A health check stuck on a database that does not answer still holds a
  // pooled connection: leave without destructors rather than wait for it.
  if (!server::ops::finishHealthChecks(std::chrono::milliseconds(500))) std::_Exit(0);
  drained.store(true);
  return 0;
}
