/*
 * Limits concurrent handlers with a counting semaphore: a HandlerSlot takes a slot, and either its
 * destructor or the last copy of keepHandlerSlot's handle returns it through release.
 */
#include "server/slots.h"

#include <atomic>
#include <memory>
#include <utility>

#include "db/db.h"
#include "server/server.h"

namespace dbsheet::server {

namespace {

// Set by keepHandlerSlot during a handler: the slot then goes with the
// handle it returned.
thread_local bool slotKept = false;

std::atomic<size_t> held{0};
std::atomic<size_t> waiting{0};
std::atomic<uint64_t> timeouts{0};

std::counting_semaphore<>& handlerSlots() {
  // Built on first use, so the pool size is read once, then.
  static std::counting_semaphore<> running(static_cast<std::ptrdiff_t>(db::poolSize()));
  return running;
}

void release() {
  // Counted down before the slot is freed, so held never exceeds the semaphore's size.
  --held;
  handlerSlots().release();
}

}  // namespace

HandlerSlot::HandlerSlot(std::chrono::milliseconds wait) {
  ++waiting;
  held_ = handlerSlots().try_acquire_for(wait);
  --waiting;
  if (held_) {
    ++held;
  } else {
    ++timeouts;
  }
}

HandlerSlot::~HandlerSlot() {
  // The exchange comes first so that the flag is cleared even without a slot; left set, it would
  // make this thread's next HandlerSlot keep its slot.
  if (!std::exchange(slotKept, false) && held_) release();
}

std::shared_ptr<void> keepHandlerSlot() {
  slotKept = true;
  // A shared_ptr runs its deleter even for a null pointer, though the handle itself tests false.
  return std::shared_ptr<void>(nullptr, [](void*) { release(); });
}

size_t slotsHeld() { return held.load(); }
size_t slotsWaiting() { return waiting.load(); }
uint64_t slotTimeouts() { return timeouts.load(); }

}  // namespace dbsheet::server
