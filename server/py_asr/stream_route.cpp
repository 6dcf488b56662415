// The WebSocket route: a session takes a slot, queues "Init" and hands the connection to a
// receive loop (client messages into the slot's input) and a send loop (the slot's output to
// the client), then waits for both to end.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "server/asr_common/out_encoder.h"
#include "server/batched_asr/routes.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/protocol/queries.h"
#include "server/py_asr/py_asr_module.h"
#include "server/py_asr/routes.h"
#include "server/py_asr/slot_steps.h"
#include "server/runtime/channel.h"
#include "server/runtime/select.h"
#include "server/runtime/spawn_named.h"
#include "server/runtime/task.h"
#include "server/session/close_then_drop.h"
#include "server/session/send_loop.h"
#include "server/session/session_loops.h"
#include "server/session/upgrade.h"

namespace zorvi::server::py_asr {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection whose output is over stays half open for the client to read its end.
constexpr std::chrono::milliseconds kOutputLinger{500};

// What the reader task passes on: a message, a Ping or Pong, or the end of the stream (with
// the read error, if one ended it).
struct ReadEnd {
  std::exception_ptr error;
};
using ReadItem = std::variant<WebSocketSession::Message, WebSocketSession::Control, ReadEnd>;

struct RecvLimits {
  Clock::duration item_wait;
  Clock::duration since_binary;
};

// Reads the socket into `items`; waits while the loop has not taken the last ones, so a fast
// client is slowed down through TCP.
asio::awaitable<void> read_items(std::shared_ptr<WebSocketSession> socket, Sender<ReadItem> items) {
  for (;;) {
    ReadItem item;
    try {
      auto message = co_await socket->read();
      if (!message) {
        item = ReadEnd{};
      } else {
        item = std::move(*message);
      }
    } catch (...) {
      item = ReadEnd{std::current_exception()};
    }
    const bool last = std::holds_alternative<ReadEnd>(item);
    try {
      co_await items.send(std::move(item));
    } catch (const ChannelClosed&) {
      co_return;
    }
    if (last) co_return;
  }
}

asio::awaitable<void> py_asr_recv_loop(std::shared_ptr<WebSocketSession> socket,
                                       Sender<asr::InMsg> in_tx, std::size_t bidx,
                                       RecvLimits limits) {
  auto channel = bounded_channel<ReadItem>(2);
  Receiver<ReadItem> items_rx = std::move(channel.second);
  // Pings and Pongs count as items; one that finds items already waiting adds nothing to them.
  // Every awaited call gets named values: g++ 12 frees temporaries of a co_await twice.
  std::function<void(WebSocketSession::Control)> on_control =
      [tx = channel.first](WebSocketSession::Control control) mutable {
        tx.try_send(ReadItem{control});
      };
  co_await socket->report_control_frames(std::move(on_control));
  const Executor executor = co_await asio::this_coro::executor;
  asio::awaitable<void> reader = read_items(socket, std::move(channel.first));
  spawn_named(executor, "py_asr_reader", std::move(reader));
  socket.reset();

  auto last_binary = Clock::now();
  for (;;) {
    auto next = co_await with_timeout(items_rx.recv(), limits.item_wait);
    if (!next) {
      ZLOG_INFO(kPyAsrLogTarget, "recv loop short timeout", {{"bidx", bidx}});
      co_return;
    }
    if (!*next) co_return;
    if (Clock::now() - last_binary > limits.since_binary) {
      ZLOG_INFO(kPyAsrLogTarget, "recv loop long timeout", {{"bidx", bidx}});
      co_return;
    }
    ReadItem& item = **next;
    if (auto* end = std::get_if<ReadEnd>(&item)) {
      if (end->error) std::rethrow_exception(end->error);
      co_return;
    }
    auto* message = std::get_if<WebSocketSession::Message>(&item);
    if (!message || !message->binary) continue;
    last_binary = Clock::now();
    try {
      // Waits while the slot's input is full; the wait is not the client's idleness.
      std::vector<asr::InMsg> pieces =
          batched_asr::input_pieces(asr::read_asr_in_msg(message->data));
      for (auto& piece : pieces) {
        co_await in_tx.send(std::move(piece));
      }
    } catch (const ChannelClosed&) {
      throw Error("sending on a closed channel");
    }
    last_binary = Clock::now();
  }
}

void log_loop_end(const char* which, const SessionLoops::End& end) {
  const std::string name(which);
  if (!end.error) {
    ZLOG_INFO(kPyAsrLogTarget, name + " loop exited");
    return;
  }
  std::string err;
  bool cancelled = false;
  try {
    std::rethrow_exception(end.error);
  } catch (const TaskCancelled&) {
    cancelled = true;
    err = current_error_full();
  } catch (...) {
    err = current_error_full();
  }
  ZLOG_ERROR(kPyAsrLogTarget, name + (cancelled ? " loop join err" : " loop err"),
             {{"err", log::display(err)}});
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const PyBatchedAsrModule> module,
                                    PyAsrStreamingQuery query) {
  ZLOG_INFO(kPyAsrLogTarget, "py-asr handle-socket", {{"query", log::debug(log_form(query))}});
  metrics::asr_connect().inc();
  std::optional<batched_asr::AcquiredSlot> slot;
  std::exception_ptr failure;
  std::string failure_text;
  try {
    slot = module->acquire_py_asr_slot();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = e.what();
  }
  if (failure) {
    // The client learns why it is not served (the model loop has ended), then the route logs.
    co_await batched_asr::send_asr_error_frame(socket, std::move(failure_text));
    co_await socket->close();
    std::rethrow_exception(failure);
  }
  if (!slot) {
    ZLOG_ERROR(kPyAsrLogTarget, "no free channels");
    co_await batched_asr::send_asr_error_frame(socket, "no free channels");
    co_await socket->close();
    throw Error("no free channels");
  }
  const std::size_t bidx = slot->batch_idx;
  ZLOG_INFO(kPyAsrLogTarget, "batched-py channel", {{"bidx", bidx}});
  try {
    asr::InMsg init = asr::in::Init{};
    co_await slot->in_tx.send(std::move(init));
  } catch (const ChannelClosed&) {
    throw Error("sending on a closed channel");
  }
  const auto& config = module->config();
  const RecvLimits limits{seconds_limit(config.recv_timeout_s),
                          seconds_limit(config.long_timeout_s)};
  SessionLoops loops(co_await asio::this_coro::executor);
  const std::size_t recv =
      loops.start_unnamed(py_asr_recv_loop(socket, std::move(slot->in_tx), bidx, limits));
  loops.start_unnamed(
      send_loop(socket, std::move(slot->out_rx), asr::OutMsgEncoder{},
                SendLoopOptions{.ping_after = seconds_limit(config.ping_interval_s)}));
  slot.reset();
  for (int ended = 0; ended < 2; ++ended) {
    const SessionLoops::End end = co_await loops.next_end();
    log_loop_end(end.index == recv ? "recv" : "send", end);
  }
  // Ends the reader the receive loop may have left waiting on the connection, after the client
  // has had the time to read the end of the output (a client still sending audio lost it to the
  // reset of an immediate drop).
  co_await drop_after_output(std::move(socket), kOutputLinger);
}

asio::awaitable<HttpResponse> serve_streaming(HttpRequest& request,
                                              std::shared_ptr<const PyBatchedAsrModule> module,
                                              std::shared_ptr<const Config> config) {
  co_return accept_query_and_upgrade<PyAsrStreamingQuery>(
      request, config->authorized_ids, "handling py asr streaming query",
      read_py_asr_streaming_query, "pyasr",
      [module = std::move(module)](std::shared_ptr<WebSocketSession> socket,
                                   const PyAsrStreamingQuery& query) {
        return handle_socket(std::move(socket), module, query);
      });
}

}  // namespace

Handler py_asr_streaming_handler(std::shared_ptr<const PyBatchedAsrModule> module,
                                 std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_streaming(request, module, config);
  };
}

}  // namespace zorvi::server::py_asr
