/*
 * Answers a text-to-speech POST by taking a slot, queuing the whole text on it and streaming the
 * result as a WAV. serve_post reads the query, checks the key and acquires the slot, then hands
 * the slot's channels to a spawned pcm_to_i16_task and returns the response at once. That task
 * converts the model loop's float chunks and passes them through a bounded channel to the response
 * body. Failures before the response starts become HTTP errors; later ones travel through the
 * aborted flag.
 */
#include "server/py_tts/post_route.h"

#include <cstring>
#include <optional>
#include <utility>

#include "audio/wav.h"
#include "base/error.h"
#include "server/http/utils.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/protocol/json_bodies.h"
#include "server/protocol/rejection.h"
#include "server/py_tts/py_tts_module.h"
#include "server/runtime/spawn_named.h"
#include "server/session/api_key.h"
#include "server/session/slot_retry.h"
#include "server/tts_preprocess.h"

namespace zorvi::server::py_tts {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";
constexpr std::uint32_t kSampleRate = 24000;
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;

// All the words are queued at once, and the model loop takes one item per step. Eos must come
// last, as it tells the loop that the text has ended. A text that yields no words queues Eos
// alone, and the loop then empties the slot without sending the script an update.
void queue_text(const PyTtsModule& module, PyTtsInputSender& input, const std::string& text) {
  TextPreprocessState state{module.tokenizer(), module.config().text_bos_token, false};
  for (TextEntry& entry : preprocess_text(state, text)) {
    input.send_now(input::Word{std::move(entry.text), std::move(entry.tokens)});
  }
  input.send_now(input::Eos{});
}

asio::awaitable<HttpResponse> serve_post(HttpRequest& request,
                                         std::shared_ptr<const PyTtsModule> module,
                                         std::shared_ptr<const Config> config) {
  std::optional<py_module::TtsQuery> query;
  try {
    query = read_py_tts_query_request(request.headers.get("content-type"), request.body);
  } catch (const Rejection& r) {
    co_return HttpResponse::with_type(static_cast<unsigned>(r.status()), Rejection::kContentType,
                                      r.body());
  }
  ZLOG_INFO(kRouteTarget, "handling py streaming post query Json(" + log_form(*query) + ")");
  if (!header_key_accepted(request.headers, config->authorized_ids)) {
    co_return HttpResponse::empty(401);
  }
  ZLOG_INFO(kPyTtsLogTarget, "py handle-query");
  metrics::py_connect().inc();

  std::optional<AcquiredPySlot> slot;
  // Kept until after the try block, where it becomes the error reply. If queuing failed after a
  // slot was acquired, returning drops the slot's channels, and the next gather empties it.
  std::optional<HttpError> failure;
  try {
    PyTtsSlotTable& table = module->slots();
    const std::string voice = query->voice;
    auto acquiring = acquire_slot_with_retry(
        kPyTtsLogTarget,
        [&table, &voice] { return acquire_py_slot(table, OutputFormat::Pcm, voice); },
        SlotRetry{module->limits().post_slot_tries, std::chrono::milliseconds(100)});
    slot.emplace(co_await std::move(acquiring));
    ZLOG_INFO(kPyTtsLogTarget, "batched-py channel", {{"batch_idx", slot->batch_idx}});
    queue_text(*module, slot->input, query->text);
  } catch (const std::exception& e) {
    failure.emplace(e);
  }
  if (failure) co_return error_reply(*failure);

  // The capacity limits how many converted chunks wait for a slow client; when it is reached, the
  // sending task waits.
  auto [body_tx, body_rx] = bounded_channel<std::string>(kBodyChannelCapacity);
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await asio::this_coro::executor;
  // The task takes over the slot's input, output and outcome because it goes on after this handler
  // has returned.
  spawn_named(executor, "send_loop",
              pcm_to_i16_task(std::move(slot->input), std::move(slot->output),
                              std::move(slot->outcome), std::move(body_tx), aborted));
  co_return HttpResponse::streamed(200, "audio/wav", StreamedBody{std::move(body_rx), aborted});
}

}  // namespace

asio::awaitable<void> pcm_to_i16_task(PyTtsInputSender input, Receiver<Chunk> output,
                                      std::shared_ptr<const TtsModelOutcome> outcome,
                                      Sender<std::string> body,
                                      std::shared_ptr<std::atomic<bool>> aborted) {
  std::vector<std::uint8_t> header;
  audio::write_wav_header(header, kSampleRate, kUnknownSize, kUnknownSize);
  std::string bytes(header.begin(), header.end());
  co_await body.send(std::move(bytes));
  for (;;) {
    std::optional<Chunk> chunk = co_await output.recv();
    // The output ends the same way after a finished and a failed stream; the outcome read below
    // tells them apart.
    if (!chunk) break;
    // A frame of 1920 floats comes as 7680 bytes and leaves as 3840.
    const std::size_t samples = chunk->size() / sizeof(float);
    std::string out(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
      float sample = 0.0f;
      // Copied bytewise because the chunk's storage need not be aligned for a float.
      std::memcpy(&sample, chunk->data() + i * sizeof(float), sizeof sample);
      // WAV stores the low byte first. The unsigned type keeps the sign out of the shift: -2 is
      // 0xFFFE and goes out as FE, FF.
      const auto value = static_cast<std::uint16_t>(audio::pcm_f32_to_i16(sample));
      out[2 * i] = static_cast<char>(value & 0xFF);
      out[2 * i + 1] = static_cast<char>(value >> 8);
    }
    co_await body.send(std::move(out));
  }
  // Set before the body's sender goes, so the reader sees it when the body ends.
  if (outcome->failed()) aborted->store(true);
  { auto holding = std::move(input); }
}

Handler py_streaming_post_handler(std::shared_ptr<const PyTtsModule> module,
                                  std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_post(request, module, config);
  };
}

}  // namespace zorvi::server::py_tts
