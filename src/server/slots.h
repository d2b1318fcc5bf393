// Handler slots: how many requests do database work at once.
//
// The workers are many so that idle connections hold nobody up; the
// handlers that run at once are few, since each holds a database session
// while it works (hosted databases allow few): as many as the pool keeps
// connections (DBSHEET_POOL_SIZE). The others wait for a slot.
#pragma once

#include <semaphore>

namespace dbsheet::server {

// Holds a slot for the lifetime of the object, unless the handler passed it
// on with keepHandlerSlot (server.h).
class HandlerSlot {
 public:
  HandlerSlot();
  ~HandlerSlot();
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;
};

}  // namespace dbsheet::server
