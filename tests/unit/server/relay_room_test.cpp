/*
 * Runs a relay room the way producers and listeners use it: frames broadcast under the producer
 * lock, claims made and dropped, and keep-alive pings between them. A listener gets what is sent
 * after it subscribes, so the tests subscribe before they broadcast. A claim first sets the room's
 * claimed flag, which turns a second producer away at once, and then waits for the lock, which a
 * ping may hold for a moment. Frames and events are compared as whole sequences, so their order
 * counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio/ogg_opus_encoder.h"
#include "base/error.h"
#include "server/relay/room.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"

namespace zorvi::server::relay {
namespace {

using namespace std::chrono_literals;

// The phase makes two frames differ, so a repeated or swapped one would change the bytes.
std::vector<float> tone(std::size_t n, float phase) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 0.3f * std::sin(phase + 0.05f * static_cast<float>(i));
  return out;
}

std::string chars(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each operation on a fresh room, as a listener subscribed beforehand receives it; Audio frames
// against an encoder of our own fed the same samples.
TEST(RelayRoom, BroadcastOperationsSendTheirFrameBytes) {
  struct Case {
    std::string name;
    std::function<void(RoomProducer&)> op;
    std::function<std::string()> expected;  // the frames, in order
  };
  const std::vector<float> first = tone(kRoomFrameSamples, 0), second = tone(kRoomFrameSamples, 1);
  // The length is given because the last byte is zero, where a plain C string would end.
  const std::string not_utf8 = std::string("\x02\xff\xfe\x00", 4);
  const std::vector<Case> cases = {
      {"pcm twice",
       [&](RoomProducer& p) {
         broadcast_pcm(p, first);
         broadcast_pcm(p, second);
       },
       [&] {
         // One encoder serves both frames, as in the room: its state and the page numbers carry on
         // from the first to the second.
         audio::OggOpusEncoder mine(24000);
         std::string frames = "\x01" + chars(mine.encode(first));
         return frames + "\x01" + chars(mine.encode(second));
       }},
      {"text", [](RoomProducer& p) { broadcast_frame(p, "\x02hello"); },
       [] { return std::string("\x02hello"); }},
      {"empty text", [](RoomProducer& p) { broadcast_frame(p, "\x02"); },
       [] { return std::string("\x02"); }},
      {"text not UTF-8", [&](RoomProducer& p) { broadcast_frame(p, not_utf8); },
       [&] { return not_utf8; }},
      {"ping", [](RoomProducer& p) { broadcast_ping(p); }, [] { return std::string("\x06"); }},
  };
  Runtime rt(2);
  for (const Case& c : cases) {
    auto room = make_room();
    auto listener = room->receiver.resubscribe();
    rt.block_on([&]() -> asio::awaitable<void> {
      auto guard = co_await room->producer->lock();
      c.op(*guard);
    }());
    std::string got;
    while (true) {
      // A wait of zero takes just what is queued; running out of time means the listener has
      // everything.
      auto next = rt.block_on(with_timeout(listener.recv(), 0s));
      if (!next || !next->has_value()) break;
      got += *next->value();
    }
    EXPECT_EQ(got, c.expected()) << c.name;
  }
}

TEST(RelayRoom, HeaderAndAudioFramesAreOggPagesSharedByEveryListener) {
  auto room = make_room();
  audio::OggOpusEncoder mine(24000);
  EXPECT_EQ(*room->header, "\x01" + chars(mine.header_data()));
  // One type byte and 102 bytes of encoder header.
  EXPECT_EQ(room->header->size(), 103u);

  auto one = room->receiver.resubscribe();
  auto two = room->receiver.resubscribe();
  Runtime rt(2);
  const auto [a, b] = rt.block_on([&]() -> asio::awaitable<std::pair<Frame, Frame>> {
    {
      auto guard = co_await room->producer->lock();
      broadcast_pcm(*guard, tone(kRoomFrameSamples, 0));
    }
    auto x = co_await one.recv();
    auto y = co_await two.recv();
    co_return std::pair{x.value(), y.value()};
  }());
  EXPECT_EQ(a.get(), b.get());  // one buffer, not a copy per listener
  ASSERT_GT(a->size(), 1u);
  EXPECT_EQ(a->substr(0, 5), "\x01OggS");
  EXPECT_NE(a->find("OggS", 5), std::string::npos);  // two pages of 960 samples
}

// The claim of a producer against a second producer, a keep-alive Ping holding the lock, and a
// producer that leaves or gives up waiting; each case ends with the events it saw.
TEST(RelayRoom, ClaimIsTakenWithoutWaitingAndLocksBehindAtMostOnePing) {
  using Events = std::vector<std::string>;
  // The claim goes back to the caller, who frees the room by dropping it. The event is added after
  // the wait, so its place in the list shows when the claim came through.
  auto attempt = [](std::shared_ptr<Room> room, Events& events,
                    std::string who) -> asio::awaitable<std::optional<RoomClaim>> {
    try {
      RoomClaim claim = co_await claim_room(std::move(room));
      events.push_back(who + " claimed");
      co_return std::optional<RoomClaim>(std::move(claim));
    } catch (const Error& e) {
      events.push_back(who + ": " + e.message());
      co_return std::nullopt;
    }
  };
  // Waits until a spawned attempt has marked the room, which happens before it gets the lock;
  // gives up after 5000 tries of 1 ms.
  auto wait_claimed = [](const Room& room) -> asio::awaitable<void> {
    for (int i = 0; i < 5000 && !room.claimed.load(); ++i) co_await sleep_for(1ms);
  };
  struct Case {
    std::string name;
    // The lambdas capture by reference and their coroutines use those captures while running, so
    // cases and the helpers must outlive block_on, as they do here.
    std::function<asio::awaitable<void>(std::shared_ptr<Room>, Events&)> run;
    Events expected;
  };
  const std::vector<Case> cases = {
      {"free room, second producer refused, freed on leaving",
       [&](std::shared_ptr<Room> room, Events& ev) -> asio::awaitable<void> {
         auto first = co_await attempt(room, ev, "first");
         auto second = co_await attempt(room, ev, "second");
         // A lock taken by this probe is given back at the end of the statement.
         ev.push_back(room->producer->try_lock() ? "lock free" : "lock held");
         first.reset();
         ev.push_back(room->claimed.load() ? "claimed" : "free");
         auto third = co_await attempt(room, ev, "third");
       },
       {"first claimed", "second: already a producer", "lock held", "free", "third claimed"}},
      {"ping pending: the producer waits for it, a second is refused at once",
       [&](std::shared_ptr<Room> room, Events& ev) -> asio::awaitable<void> {
         auto ping = co_await room->producer->lock();
         auto ex = co_await asio::this_coro::executor;
         auto first = spawn(ex, attempt(room, ev, "first"));
         co_await wait_claimed(*room);
         auto second = co_await attempt(room, ev, "second");
         // Noted before the ping lets go of the lock, so that "first claimed" cannot come ahead of
         // it.
         ev.push_back("ping sent");
         { auto gone = std::move(ping); }
         auto claim = co_await first.join();
         ev.push_back(room->producer->try_lock() ? "lock free" : "lock held");
       },
       {"second: already a producer", "ping sent", "first claimed", "lock held"}},
      {"a producer cancelled while a ping holds the lock leaves the room free",
       [&](std::shared_ptr<Room> room, Events& ev) -> asio::awaitable<void> {
         auto ping = co_await room->producer->lock();
         auto ex = co_await asio::this_coro::executor;
         auto first = spawn(ex, attempt(room, ev, "first"));
         co_await wait_claimed(*room);
         first.abort();
         try {
           co_await first.join();
         } catch (const TaskCancelled&) {
           ev.push_back("first cancelled");
         }
         // Checked while the ping still has the lock: the cancellation itself must clear the mark,
         // not the later unlock.
         ev.push_back(room->claimed.load() ? "claimed" : "free");
         { auto gone = std::move(ping); }
         auto second = co_await attempt(room, ev, "second");
       },
       {"first cancelled", "free", "second claimed"}},
  };
  Runtime rt(2);
  for (const Case& c : cases) {
    Events events;
    rt.block_on(c.run(make_room(), events));
    EXPECT_EQ(events, c.expected) << c.name;
  }
}

// Pings while nobody feeds the room, none while a producer holds it, and again after.
TEST(RelayRoom, KeepalivePingsOnlyWhileTheRoomHasNoProducer) {
  Runtime rt(2);
  auto room = make_room();
  auto keepalive = spawn(rt.executor(), room_keepalive(room->producer, 2ms));
  const std::vector<std::string> got =
      rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto idle = room->receiver.resubscribe();
        out.push_back(*(co_await idle.recv()).value());
        std::optional<RoomClaim> claim(co_await claim_room(room));
        // Subscribed once the claim holds the lock, so no earlier ping is in this queue.
        auto fed = room->receiver.resubscribe();
        // The literal is split because the escape would otherwise take in the letter a as a hex
        // digit.
        broadcast_frame(claim->producer(),
                        "\x02"
                        "a");
        co_await sleep_for(30ms);  // the keep-alive's period passes many times over
        // A ping let through during the sleep would land between the two text frames in the
        // result.
        broadcast_frame(claim->producer(),
                        "\x02"
                        "b");
        // Gives the lock back, so the third frame read is a ping again.
        claim.reset();
        for (int i = 0; i < 3; ++i) out.push_back(*(co_await fed.recv()).value());
        co_return out;
      }());
  keepalive.abort();
  EXPECT_EQ(got, (std::vector<std::string>{"\x06",
                                           "\x02"
                                           "a",
                                           "\x02"
                                           "b",
                                           "\x06"}));
}

}  // namespace
}  // namespace zorvi::server::relay
