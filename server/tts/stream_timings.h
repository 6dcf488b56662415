// The clocks of a text-to-speech stream. Only tests and the module's configuration change them.
#pragma once

#include <chrono>

namespace zorvi::server {

struct TtsStreamTimings {
  // From set-up: after this the text is ended for a silent client, and once the model loop is
  // done the client gets `close_wait` to take the rest before it is dropped.
  std::chrono::steady_clock::duration session_cap = std::chrono::seconds(360);
  // How long the close may wait for the client's answer before the connection is dropped.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(10);
  // An empty Ping after this long without output.
  std::chrono::steady_clock::duration ping_after = std::chrono::seconds(10);
  // The model loop's pause after a normal end.
  std::chrono::milliseconds end_pause{1000};
};

}  // namespace zorvi::server
