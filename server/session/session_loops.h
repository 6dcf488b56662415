// The supervisor of one session: it starts the session's loops, owns them, and reports each
// one's end in turn, the first one first, together with an optional cap on the session's life.
//
//   SessionLoops loops(executor);
//   const auto recv = loops.start("recv_loop", recv_loop(...));
//   const auto send = loops.start("send_loop", send_loop(...));
//   loops.set_cap(std::chrono::seconds(360));
//   const SessionLoops::End first = co_await loops.next_end();
//   if (first.index == SessionLoops::kCap) ZLOG_ERROR(..., "reached timeout");
//   ...
//   co_await loops.join_all();  // the others go on serving until they end by themselves
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/runtime/asio.h"
#include "server/runtime/task.h"

namespace zorvi::server {

class SessionLoops {
 public:
  struct End {
    std::size_t index;         // the loop's index, or kCap
    std::exception_ptr error;  // what an unnamed loop threw; null otherwise
  };
  static constexpr std::size_t kCap = std::numeric_limits<std::size_t>::max();

  explicit SessionLoops(Executor executor);

  // Starts `loop` as a named task (its end is logged, its error too, not reported here).
  std::size_t start(std::string name, asio::awaitable<void> loop);
  // Starts `loop` as a task whose error is reported by next_end.
  std::size_t start_unnamed(asio::awaitable<void> loop);
  // Takes a loop started elsewhere (a job of the blocking pool).
  std::size_t adopt(JoinHandle<void> loop);

  // The session's cap, from now: next_end reports it once, as kCap.
  void set_cap(std::chrono::steady_clock::duration after);

  bool ended(std::size_t index) const { return loops_[index].ended; }
  bool all_ended() const;

  // The next loop to end (or the cap), each reported once. Call only while a loop still runs
  // or the cap is still to come.
  asio::awaitable<End> next_end();

  // Cancels a loop at its next wait; next_end and join_all then see it end.
  void abort(std::size_t index) const { loops_[index].handle.abort(); }

  // Waits until every loop has ended, whatever they end with. The cap no longer counts.
  asio::awaitable<void> join_all();

 private:
  struct Loop {
    JoinHandle<void> handle;
    bool ended = false;
  };

  Executor executor_;
  std::vector<Loop> loops_;
  std::optional<std::chrono::steady_clock::time_point> cap_at_;
};

}  // namespace zorvi::server
