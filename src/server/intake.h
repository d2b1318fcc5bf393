// How a request comes in: what is done to httplib's request before it reads
// a body, and the Request a handler sees made from it.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "server/server.h"

namespace dbsheet::server {

// Runs after the headers are read and before the body is (httplib's
// pre-routing step). Rewrites headers so that httplib neither inflates a
// compressed body, nor reads an unbounded one, nor parses a form itself,
// nor compresses answers; see the definition for why each.
void prepareRequest(httplib::Request& raw);

// True when the client sent a compressed body, which is refused.
bool refusedEncoding(const httplib::Request& raw);

// The method, path and form fields (query string and a form body).
Request makeRequest(const httplib::Request& raw);

// True when `s` is UTF-8 as PostgreSQL accepts it: no overlong forms, no
// surrogates, nothing beyond U+10FFFF, and no NUL byte (libpq cannot pass one).
bool validText(std::string_view s);

// "host:port" of the peer; an IPv4 client of the dual-stack socket is shown
// as plain IPv4, an IPv6 one in brackets.
std::string clientAddress(const httplib::Request& raw);

}  // namespace dbsheet::server
