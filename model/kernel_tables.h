#pragma once
// A table of a register-tiled kernel's instances for every edge size, so a loop over a shape
// that is not a multiple of the tile calls the instance that fits its edge:
//
//   constexpr auto kTiles = edge_table<kRows, kCols>(
//       [](auto rows, auto cols) { return &tile<decltype(rows)::value, decltype(cols)::value>; });
//   kTiles[rows - 1][cols - 1](...);

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace zorvi::kernels {

namespace detail {
template <class Make, class A, std::size_t... Bs>
constexpr auto edge_row(Make make, A a, std::index_sequence<Bs...>) {
  return std::array{make(a, std::integral_constant<int, static_cast<int>(Bs) + 1>{})...};
}
template <int B, class Make, std::size_t... As>
constexpr auto edge_rows(Make make, std::index_sequence<As...>) {
  return std::array{edge_row(make, std::integral_constant<int, static_cast<int>(As) + 1>{},
                             std::make_index_sequence<B>())...};
}
}  // namespace detail

// table[a - 1][b - 1] = make(integral_constant<int, a>, integral_constant<int, b>), a in 1..A,
// b in 1..B.
template <int A, int B, class Make>
constexpr auto edge_table(Make make) {
  return detail::edge_rows<B>(make, std::make_index_sequence<A>());
}

}  // namespace zorvi::kernels
