// A live page's event stream as a test sees it: GET /live on a server,
// read on a thread of its own until the server ends it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace testing_support {

class LiveStream {
 public:
  // Opens the stream of page `page` on sheet `sheet` and waits (up to 10 s)
  // for its first bytes. The reading thread may outlive the object.
  LiveStream(Server& server, const std::string& sheet, const std::string& page);
  // The same on a port, for a server the test runs some other way.
  LiveStream(int port, const std::string& sheet, const std::string& page);

  // The events received so far ("rows", "sheet", ...), and forgets them.
  std::vector<std::string> take();
  // Waits up to `bound` for an event.
  bool awaitEvent(std::chrono::milliseconds bound);
  // Waits up to `bound` for the server to end the stream.
  bool awaitEnd(std::chrono::milliseconds bound);
  // Whether the server answered the stream at all.
  bool opened();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace testing_support
