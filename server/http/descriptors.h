#pragma once
// The process's file descriptors: the soft limit raised at start-up, and how many are left, so
// the listener can stop taking connections before model files, logs and live sessions run out.

#include <cstddef>
#include <cstdint>

namespace zorvi::server {

// Descriptors the listener leaves free for everything that is not a new connection.
inline constexpr std::size_t kDescriptorReserve = 64;

// Raises the soft RLIMIT_NOFILE to the hard one; returns the soft limit now in force.
std::uint64_t raise_descriptor_limit();

// The soft limit in force (SIZE_MAX when unlimited or unknown).
std::uint64_t descriptor_limit();

// The soft limit minus the descriptors open now (counted in /proc/self/fd).
std::size_t descriptors_left();

}  // namespace zorvi::server
