/*
 * Builds the model's one-token input columns and reads a grid row back once the delay has passed
 * and its cells hold real tokens.
 */
#include "model/lm_token_grid.h"

namespace zorvi {

at::Tensor token_column(uint32_t token, int64_t batch, at::Device device) {
  return at::full({batch, 1}, static_cast<int64_t>(token),
                  at::TensorOptions().dtype(at::kLong).device(device));
}

std::optional<std::vector<uint32_t>> completed_row(const TokenGrid& grid, size_t steps_taken,
                                                   size_t delay, uint32_t pad) {
  if (steps_taken <= delay) return std::nullopt;
  // With delay 2 the third step yields row 0; the guard above keeps this unsigned subtraction from
  // wrapping.
  const size_t r = steps_taken - delay - 1;
  if (r >= grid.rows()) return std::nullopt;
  std::vector<uint32_t> row = grid.row(r);
  for (uint32_t t : row) {
    if (t >= pad) return std::nullopt;
  }
  return row;
}

}  // namespace zorvi
