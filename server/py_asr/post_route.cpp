// The POST route: a whole audio file goes through one slot of the module's batch, followed by a
// marker and ten seconds of silence; the words collected until the marker comes back are the
// reply.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/asr_common/posted_collect.h"
#include "server/batched_asr/posted_audio.h"
#include "server/batched_asr/posted_reply.h"
#include "server/batched_asr/routes.h"
#include "server/http/utils.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/protocol/asr_messages.h"
#include "server/py_asr/py_asr_module.h"
#include "server/py_asr/routes.h"
#include "server/py_asr/slot_steps.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"
#include "server/session/api_key.h"
#include "server/session/slot_retry.h"

namespace zorvi::server::py_asr {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";

// Uses a slot as a streaming client would: Init, audio, a marker and silence go in, and messages
// are gathered until the marker returns. `module` is a reference held across suspensions; the
// caller's shared_ptr keeps it alive.
asio::awaitable<std::vector<asr::OutMsg>> handle_query(const PyBatchedAsrModule& module,
                                                       std::string body) {
  ZLOG_INFO(kPyAsrLogTarget, "py-asr handle-query");
  metrics::asr_connect().inc();
  const SlotRetry retry{.retries = module.config().post_slot_tries,
                        .pause = std::chrono::milliseconds(100)};
  // Gives an empty optional when no slot is free, which is what the retry helper acts on, with 100
  // ms as its pause.
  const auto try_acquire = [&module] { return module.acquire_py_asr_slot(); };
  auto acquiring = acquire_slot_with_retry(kPyAsrLogTarget, try_acquire, retry);
  batched_asr::AcquiredSlot slot = co_await std::move(acquiring);
  ZLOG_INFO(kPyAsrLogTarget, "batched-py-asr channel", {{"batch_idx", slot.batch_idx}});
  try {
    asr::InMsg init = asr::in::Init{};
    co_await slot.in_tx.send(std::move(init));
    // Decoding a whole file could hold up other coroutines, so it runs on the blocking pool. The
    // body is moved into the task, not copied.
    auto decoding = spawn_blocking(Runtime::current().blocking(), [body = std::move(body)] {
      return batched_asr::posted_audio(body);
    });
    std::vector<float> samples = co_await decoding.join();
    // Read before samples is moved away, because the time allowed for the marker depends on it.
    const std::size_t n = samples.size();
    // Named messages moved into each send: g++ 12 frees a temporary built inside a co_await
    // expression twice.
    std::vector<asr::InMsg> messages;
    messages.emplace_back(asr::in::Audio{std::move(samples)});
    // The marker is echoed only at its target step, and the step count rises only on steps with
    // data. The silence queued behind it supplies those steps, so the last words and the echo can
    // come out.
    messages.emplace_back(asr::in::Marker{0});
    messages.emplace_back(
        asr::in::Audio{std::vector<float>(batched_asr::kPostSilenceSamples, 0.0f)});
    for (auto& message : messages) co_await slot.in_tx.send(std::move(message));
    // A slot emptied early (its stream failed) has already sent its "Error": the reply is what
    // came so far.
    asr::PostedMessages collected = co_await asr::collect_until_marker(
        slot.out_rx, batched_asr::post_marker_wait(n), "timed out waiting for the model");
    co_return std::move(collected.messages);
  } catch (const ChannelClosed&) {
    // Replaces the channel's own exception with an Error; other failures, such as one from
    // decoding, pass through unchanged.
    throw Error("sending on a closed channel");
  }
}

// `module` and `config` are taken by value, so the coroutine shares ownership of them while it is
// suspended.
asio::awaitable<HttpResponse> serve_post(HttpRequest& request,
                                         std::shared_ptr<const PyBatchedAsrModule> module,
                                         std::shared_ptr<const Config> config) {
  // Has to come before the body is moved into handle_query.
  ZLOG_INFO(kRouteTarget, "handling py asr streaming post query " + body_log_text(request.body),
            {{"len", request.body.size()}});
  // Tested before the transcription is created, so a refused request takes no slot.
  if (!header_key_accepted(request.headers, config->authorized_ids))
    co_return HttpResponse::empty(401);
  // An asio::awaitable does not start until it is awaited, so no slot is acquired on this line.
  auto transcription = handle_query(*module, std::move(request.body));
  // Built apart from the co_await: g++ 12 frees a temporary inside a co_await expression twice.
  auto reply = batched_asr::posted_transcription_reply(request.client, std::move(transcription),
                                                       kPyAsrLogTarget);
  co_return co_await std::move(reply);
}

}  // namespace

// Renders the start of a body as quoted, escaped ASCII, so that binary audio stays on one log
// line. The bytes 52 49 0A FF give b"RI\n\xff".
std::string body_log_text(std::string_view body) {
  std::string out = "b\"";
  // substr stops at the end, so a body shorter than the limit is shown whole.
  const std::string_view shown = body.substr(0, kLoggedBodyBytes);
  for (const char c : shown) {
    // char may be signed; without the cast, a byte such as FF would be negative and print as more
    // than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte >= 0x20 && byte <= 0x7e) {
          out += c;
        } else {
          // Room for the backslash, the x, two digits and the terminating zero.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        }
    }
  }
  out += '"';
  // The ellipsis stands outside the closing quote, so it cannot be taken for part of the body.
  if (body.size() > shown.size()) out += "\u2026";
  return out;
}

Handler py_asr_streaming_post_handler(std::shared_ptr<const PyBatchedAsrModule> module,
                                      std::shared_ptr<const Config> config) {
  // The handler can run for many requests, so each call copies the two pointers and leaves the
  // captured ones in place.
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_post(request, module, config);
  };
}

}  // namespace zorvi::server::py_asr
