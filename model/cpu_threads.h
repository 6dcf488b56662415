#pragma once
// One thread setting for every CPU kernel pool in the process.
//
// libtorch's intra-op setting does not reach OpenBLAS, which keeps a pool of its own sized to
// every core. Left apart, the two pools' threads spin against each other: a codec frame that
// takes 9 ms with both at 7 threads took 57 ms with OpenBLAS left at 15.

namespace zorvi {

// Sets libtorch's intra-op threads and OpenBLAS's pool (when OpenBLAS is loaded) to `threads`.
void set_cpu_threads(int threads);

// Gives OpenBLAS's pool libtorch's current intra-op thread count.
void align_cpu_thread_pools();

}  // namespace zorvi
