#pragma once
// A rows x columns grid of audio tokens kept on the host, every cell UNGENERATED at first.

#include <cstdint>
#include <vector>

#include "model/lm_generation_model.h"

namespace zorvi {

class TokenGrid {
 public:
  TokenGrid(size_t rows, size_t cols)
      : rows_(rows), cols_(cols), cells_(rows * cols, UNGENERATED) {}

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  uint32_t at(size_t row, size_t col) const { return cells_[row * cols_ + col]; }
  void set(size_t row, size_t col, uint32_t value) { cells_[row * cols_ + col] = value; }
  // Writes only a cell that no step has written yet.
  void set_once(size_t row, size_t col, uint32_t value) {
    if (at(row, col) == UNGENERATED) set(row, col, value);
  }
  std::vector<uint32_t> row(size_t r) const {
    return {cells_.begin() + static_cast<std::ptrdiff_t>(r * cols_),
            cells_.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols_)};
  }

 private:
  size_t rows_;
  size_t cols_;
  std::vector<uint32_t> cells_;
};

// A (batch, 1) id tensor holding `token` in every row, on `device`.
at::Tensor token_column(uint32_t token, int64_t batch, at::Device device);

// The row a step with step count `steps_taken` completed: row steps_taken - delay - 1, or nothing
// while steps_taken <= delay or while any of its tokens is at or above `pad` (pad or unwritten).
std::optional<std::vector<uint32_t>> completed_row(const TokenGrid& grid, size_t steps_taken,
                                                   size_t delay, uint32_t pad);

}  // namespace zorvi
