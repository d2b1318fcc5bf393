// A download read over a plain socket, so that a test decides when the
// client reads: a slow reader, one that stops reading while the connection
// stays open, one that reads to the end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace testing_support {

class Download {
 public:
  // Sends GET `target` to 127.0.0.1:`port` and reads on a thread of its
  // own until `pauseAfter` bytes have come (headers included), then stops
  // reading until resume().
  Download(int port, const std::string& target, size_t pauseAfter);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Waits up to `bound` for the pause.
  bool awaitPaused(std::chrono::milliseconds bound);
  // Reads on, to the end of the answer or of the connection.
  void resume();
  // Closes the connection, as a browser closing the page does.
  void close();

  struct Outcome {
    bool ended = false;     // the connection ended within the bound
    bool complete = false;  // with the last chunk of the answer
    int status = 0;
    std::string body;  // the chunks' content, as far as they came
  };
  // Waits up to `bound` for the connection to end.
  Outcome finish(std::chrono::milliseconds bound);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace testing_support
