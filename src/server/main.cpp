// dbsheet: shows the tables of a PostgreSQL database as spreadsheets.
//
// Start-up, single-threaded and in this order: open the database, rebuild
// the example schema when asked and create the metadata tables and the
// PRODUCT aggregate (one locked transaction, so that processes starting
// together take turns), read the catalog and the saved sheets, then serve
// HTTP.

#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/log.h"
#include "db/db.h"
#include "server/server.h"
#include "server/workers.h"
#include "sheets/sheets.h"

namespace {

// Request threads: enough that idle keep-alive connections do not hold up
// the others.
constexpr size_t kWorkers = 64;
constexpr int kArenas = 8;

}  // namespace

int main(int argc, char** argv) {
  using namespace dbsheet;
  bool createExample = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--create-example-tables") == 0) createExample = true;
  }

  try {
    db::Open();
    PrepareDatabase(createExample ? ExampleTables::kRebuild : ExampleTables::kKeep);
    LoadSheets();
  } catch (const std::exception& e) {
    logf("start-up failed: {}", e.what());
    db::Close();
    return 1;
  }

  httplib::Server server;
  server.set_payload_max_length(8 << 20);
  // A connection holds a worker from its first byte until it closes or has
  // idled 5 s, and a browser keeps up to six open per page. httplib's own
  // pool of max(8, cores - 1) workers let one or two idle browsers (or a few
  // silent sockets) keep everyone else waiting. Busy workers hold database
  // connections while their statements run, so this also bounds those.
  server.new_task_queue = [] { return new server::Workers(kWorkers); };
  // glibc gives threads heap arenas of their own (up to eight per core),
  // and each keeps what its largest request needed. Workers are reused
  // most-recent first, so few of them run at a time under a light load;
  // the cap bounds what many at once would keep.
  mallopt(M_ARENA_MAX, kArenas);
  // Not httplib's default SO_REUSEPORT: with it a second process binds a
  // port that is in use and silently takes a share of its connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Every interface means IPv6 and IPv4 alike on a dual-stack socket.
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  server::registerRoutes(server, "static");

  const char* env = std::getenv("GM_PORT");
  std::string port = env && *env ? env : "8080";
  // The address is ":" and the port text; one that cannot be used ends
  // serving at once, and the process then ends normally.
  char* end = nullptr;
  long portNumber = std::strtol(port.c_str(), &end, 10);
  bool usable = end != port.c_str() && *end == '\0' && portNumber >= 0 && portNumber <= 65535;
  // A machine without IPv6 still serves on every IPv4 interface.
  if (!usable || (!server.bind_to_port("::", static_cast<int>(portNumber)) &&
                  !server.bind_to_port("0.0.0.0", static_cast<int>(portNumber)))) {
    logf("cannot listen on :{}", port);
  } else {
    logf("Listening on :{}", port);
    server.listen_after_bind();
  }
  db::Close();
  return 0;
}
