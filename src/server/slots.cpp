#include "server/slots.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "db/db.h"
#include "server/server.h"

namespace dbsheet::server {

namespace {

// Set by keepHandlerSlot during a handler: the slot then goes with the
// handle it returned.
thread_local bool slotKept = false;

std::counting_semaphore<>& handlerSlots() {
  static std::counting_semaphore<> running(static_cast<std::ptrdiff_t>(db::poolSize()));
  return running;
}

}  // namespace

HandlerSlot::HandlerSlot() { handlerSlots().acquire(); }

HandlerSlot::~HandlerSlot() {
  if (!std::exchange(slotKept, false)) handlerSlots().release();
}

std::shared_ptr<void> keepHandlerSlot() {
  slotKept = true;
  return std::shared_ptr<void>(nullptr, [](void*) { handlerSlots().release(); });
}

}  // namespace dbsheet::server
