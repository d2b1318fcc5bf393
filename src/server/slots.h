// Handler slots: how many requests do database work at once.
//
// The workers are many so that idle connections hold nobody up; the
// handlers that run at once are few, since each holds a database session
// while it works (hosted databases allow few): as many as the pool keeps
// connections (DBSHEET_POOL_SIZE). The others wait for a slot, for
// DBSHEET_SLOT_WAIT_SECONDS at most: a request that gets none by then is
// answered 503, since a page waiting on it without end looks hung.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <semaphore>

namespace dbsheet::server {

// Holds a slot for the lifetime of the object, unless the handler passed it
// on with keepHandlerSlot (server.h), or no slot came free within `wait`.
class HandlerSlot {
 public:
  explicit HandlerSlot(std::chrono::milliseconds wait);
  ~HandlerSlot();
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  // False when the wait ran out: the request must not touch the database.
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

// Slots held now (by handlers, and by exports streaming on), requests
// waiting for one, and requests that waited in vain since start.
size_t slotsHeld();
size_t slotsWaiting();
uint64_t slotTimeouts();

}  // namespace dbsheet::server
