/*
 * Sorts a conversation's records into text tokens and audio rows, turns the rows into the columns
 * of one tensor and writes both beside the claimed JSON file.
 */
#include "server/lm/session_log.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "model/safetensors.h"
#include "server/session/session_log_name.h"

namespace zorvi::server::lm {

std::filesystem::path save_lm_log(const LmLogPlace& place, const std::vector<LmLogRecord>& records,
                                  std::chrono::system_clock::time_point now) {
  // The name is claimed before the rows are checked, so a row of the wrong length throws with the
  // JSON already in place.
  const auto base = claim_session_log(place.log_dir, place.instance_name, "lm", "null", now);

  std::vector<std::int64_t> text;
  std::vector<const std::vector<std::uint32_t>*> rows;
  for (const auto& record : records) {
    std::visit(
        [&](const auto& r) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, TextToken>) {
            text.push_back(r.token);
          } else {
            // The fill below reads `row_codes` entries from each row; this check keeps it in
            // bounds.
            if (r.tokens.size() != place.row_codes) {
              throw Error("audio row of " + std::to_string(r.tokens.size()) + " codes, expected " +
                          std::to_string(place.row_codes));
            }
            // Points into `records`, which outlives `rows`.
            rows.push_back(&r.tokens);
          }
        },
        record);
  }
  const auto k = static_cast<std::int64_t>(place.row_codes);
  const auto t = static_cast<std::int64_t>(rows.size());
  at::Tensor audio = at::empty({1, k, t}, at::kLong);
  auto acc = audio.accessor<std::int64_t, 3>();
  for (std::int64_t col = 0; col < t; ++col) {
    // With K = 3, the rows {1,2,3} and {4,5,6} are stored as {1,4}, {2,5}, {3,6}.
    for (std::int64_t c = 0; c < k; ++c) acc[0][c][col] = (*rows[col])[c];
  }

  SafetensorsWriter writer;
  writer.add("text", at::tensor(text, at::kLong));
  writer.add("audio", audio);
  // Appended as text, since replace_extension would cut the name at a dot in the instance name.
  writer.write(base.string() + ".safetensors");
  return base;
}

}  // namespace zorvi::server::lm
