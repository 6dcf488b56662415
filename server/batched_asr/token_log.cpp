#include "server/batched_asr/token_log.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "base/error.h"
#include "model/safetensors.h"
#include "server/logging/log.h"
#include "server/runtime/runtime.h"
#include "server/runtime/task.h"

namespace zorvi::server::batched_asr {

namespace {
// A week: longer periods are refused rather than overflowing the sleep.
constexpr double kMaxLogPeriod = 7 * 24 * 3600.0;

void log_loop(std::filesystem::path base_path, double period_s,
              BlockingReceiver<TokenLogItem> items) {
  std::uint64_t n = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::duration<double>(period_s));
    std::vector<TokenLogItem> drained;
    for (auto next = items.try_recv(); next.has_value(); next = items.try_recv()) {
      drained.push_back(next.take());
    }
    if (drained.empty()) {
      ZLOG_INFO(kBatchedAsrLogTarget, "no tokens to log");
      continue;
    }
    const auto path = token_log_path(base_path, n);
    ZLOG_INFO(kBatchedAsrLogTarget, "writing logs", {{"st_filename", path.string()}});
    try {
      write_token_log(path, drained);
    } catch (...) {
      ZLOG_ERROR(kBatchedAsrLogTarget, "failed to write safetensors",
                 {{"err", log::display(current_error_full())}});
    }
    ++n;
  }
}
}  // namespace

std::filesystem::path token_log_path(const std::filesystem::path& base_path, std::uint64_t n) {
  return base_path.string() + "." + std::to_string(n) + ".safetensors";
}

void write_token_log(const std::filesystem::path& path, const std::vector<TokenLogItem>& items) {
  std::vector<at::Tensor> texts, audios;
  for (const auto& item : items) {
    texts.push_back(item.text);
    audios.push_back(item.audio);
  }
  SafetensorsWriter writer;
  for (auto [name, parts] : {std::pair{"text", &texts}, std::pair{"audio", &audios}}) {
    const at::Tensor all = at::cat(*parts, 0).to(at::kCPU, at::kLong).contiguous();
    std::vector<uint32_t> ids(static_cast<std::size_t>(all.numel()));
    const int64_t* src = all.data_ptr<int64_t>();
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(src[i]);
    writer.add_u32(name, all.sizes().vec(), ids);
  }
  writer.write_private(path);
}

void check_log_period(double seconds) {
  if (!(seconds >= 0.0) || seconds > kMaxLogPeriod) {
    throw Error("log_frequency_s must be between 0 and " + std::to_string(kMaxLogPeriod) +
                " seconds, got " + std::to_string(seconds));
  }
}

void start_log_loop(std::filesystem::path base_path, double period_s,
                    BlockingReceiver<TokenLogItem> items) {
  ZLOG_INFO(kBatchedAsrLogTarget, "starting log loop", {{"self.base_path", base_path.string()}});
  spawn_blocking(Runtime::current().blocking(),
                 [base_path = std::move(base_path), period_s, items = std::move(items)]() mutable {
                   log_loop(std::move(base_path), period_s, std::move(items));
                 });
}

}  // namespace zorvi::server::batched_asr
