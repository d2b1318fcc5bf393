// How a connection is read, so that slow clients cannot take the server
// down.
//
// httplib gives each connection a worker of its own and bounds each read
// of a request (5 s), never the whole: a client that sent a header line
// every few seconds held its worker for as long as it liked, and a few
// hundred of them held every worker. Each connection is read here through
// a stream of its own that gives a request's head kHeadTime from its first
// byte, and its body as long again plus a second per kBodyRate bytes it
// declares; a request that takes longer is cut. And the connections one
// client may hold at once are bounded (DBSHEET_CONNECTIONS_PER_CLIENT):
// those past it are closed unread. A client is an address (an IPv6 one by
// its /64); a trusted proxy (access.h), which carries everyone's
// requests, is not bounded.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace dbsheet::server {

inline constexpr std::chrono::seconds kHeadTime{10};
inline constexpr uint64_t kBodyRate = 64 * 1024;  // bytes a second, at least

// DBSHEET_CONNECTIONS_PER_CLIENT: 0 (no bound) to 100000, default 64. A
// bad value is the message for the operator.
std::expected<size_t, std::string> readConnectionsPerClient();

// httplib's server with connections read as above.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(size_t perClient) : perClient_(perClient) {}

 private:
  bool process_and_close_socket(socket_t sock) override;
  size_t perClient_;
};

// From the pre-routing step, once a request's head is read: the length
// its body declares, which earns the body its time.
void expectBody(uint64_t length);
// From the handler: the request has been read; its answer is not bound.
void requestRead();

// Connections open now from the client `key` (for tests).
size_t openConnections(const std::string& key);

}  // namespace dbsheet::server
