// Live pages: every open page of a sheet hears of changes to it, made by any
// process of this database or (roughly) by anything else, within a second.
//
// A write that succeeds announces itself with NOTIFY on the channel
// "dbsheet_live" (announce, after its handler). Each process holds one
// LISTEN connection (db/listen.h) and one server-sent-events stream per open
// page (GET /live?sheet_id=N); a notification becomes an event on the
// streams of the pages it concerns, and the page fetches what changed. A
// stream holds an HTTP worker thread, but neither a handler slot nor a
// database connection: an idle page costs the database nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace dbsheet::server::live {

// Streams one process keeps open at most; the HTTP workers are sized for
// them on top of the ones that serve requests.
inline constexpr size_t kMaxStreams = 256;

// What a notification says. Its payload is "<kind> <sheet id> <oids>
// [<page>]", the oids comma-separated ("-" for none): the tables the sheet
// shows after the change; the page is the one that made it, which has it
// already. Sheet 0 is no sheet: the live trigger's "r 0 <oid>" (outside
// changes, sheets/live_trigger.h) reaches every page showing the table.
struct Note {
  enum class Kind : char {
    kRows = 'r',   // rows of the tables changed (through that sheet)
    kSheet = 's',  // the sheet itself: joins, columns, preferences, name; or deleted
  };
  Kind kind = Kind::kRows;
  int64_t sheet = 0;
  std::vector<int64_t> oids;
  std::string page;  // the writing page's live_page field: letters and digits, or empty
};
std::string formatNote(const Note& note);
// Null for a payload this version does not write (another version's, or
// someone's NOTIFY by hand).
std::optional<Note> parseNote(std::string_view payload);

// What a request changes, by route and fields, when it succeeds; null for
// one that changes nothing others see. Read from the route table (routes.cpp).
std::optional<Note::Kind> changeOf(const Request& req);

// Starts listening (after the database is open); stop ends every stream
// and the listener. Neither throws.
void start();
void stop();

// A page's own name for itself (live_page, made up by live.js), when it is
// one: 1 to 32 ASCII letters and digits.
bool validPage(std::string_view page);

// GET /live?sheet_id=N&live_page=P: the event stream of one page. Events are named
// "change" and their data says what to fetch: "rows", "sheet", "refresh"
// (everything: notifications may have been missed) or "external" (rows
// changed outside dbsheet, by the statistics counters).
void handleLive(Response& res, const Request& req);

// How many changes this process has heard of (notifications, a listening
// connection made again, outside changes found by the counters). Moves
// before any stream is told of the change, so a read begun after the value
// was seen includes every change whose event a page has received.
uint64_t generation();

// GET /live-table: the grid page as GET /table answers it, for the fetch a
// page makes when told of a change. Requests alike in role, sheet, limit
// and offset made while no further change was heard share one render
// (live_table.cpp).
void handleLiveTable(Response& res, const Request& req);

// After a handler: when the request changed something (changeOf) and its
// answer is a success, sends the notification. A failure to send is logged;
// the write has happened.
void announce(const Request& req, const Response& res);

}  // namespace dbsheet::server::live
