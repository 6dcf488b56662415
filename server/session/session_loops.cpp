/*
 * Watches a session's tasks and reports their ends one at a time. Loops enter through adopt,
 * whichever way they were started, and their position in `loops_` is their index for good, since
 * entries are flagged as ended and not removed. next_end waits on those still running plus the
 * cap, and join_all repeats it until none is left.
 */
#include "server/session/session_loops.h"

#include <algorithm>
#include <utility>

#include "server/runtime/select.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server {
namespace {

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  // A moment already past gives a zero wait, not a negative one.
  co_await sleep_for(std::max(when - std::chrono::steady_clock::now(),
                              std::chrono::steady_clock::duration::zero()));
}

}  // namespace

SessionLoops::SessionLoops(Executor executor) : executor_(std::move(executor)) {}

std::size_t SessionLoops::start(std::string name, asio::awaitable<void> loop) {
  return adopt(spawn_named(executor_, std::move(name), std::move(loop)));
}

std::size_t SessionLoops::start_unnamed(asio::awaitable<void> loop) {
  return adopt(spawn(executor_, std::move(loop)));
}

std::size_t SessionLoops::adopt(JoinHandle<void> loop) {
  loops_.push_back(Loop{std::move(loop)});
  return loops_.size() - 1;
}

void SessionLoops::set_cap(std::chrono::steady_clock::duration after) {
  // Kept as a point in time, so repeated calls of next_end do not extend it.
  cap_at_ = std::chrono::steady_clock::now() + after;
}

bool SessionLoops::all_ended() const {
  return std::all_of(loops_.begin(), loops_.end(), [](const Loop& l) { return l.ended; });
}

asio::awaitable<SessionLoops::End> SessionLoops::next_end() {
  std::vector<asio::awaitable<void>> waits;
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i].ended) continue;
    waits.push_back(loops_[i].handle.join());
    indices.push_back(i);
  }
  if (cap_at_) {
    waits.push_back(sleep_until(*cap_at_));
    indices.push_back(kCap);
  }
  const FirstDone done = co_await first_of(std::move(waits));
  // `done.index` counts the waits, not the loops. With loop 1 of 0 to 2 ended and a cap set,
  // `indices` is {0, 2, kCap}, so 1 means loop 2.
  const std::size_t index = indices[done.index];
  if (index == kCap) {
    // Cleared so that a later call does not report the same cap again.
    cap_at_.reset();
  } else {
    loops_[index].ended = true;
  }
  co_return End{index, done.error};
}

asio::awaitable<void> SessionLoops::join_all() {
  cap_at_.reset();
  while (!all_ended()) co_await next_end();
}

}  // namespace zorvi::server
