#pragma once
// One thread setting for every CPU kernel pool in the process.
//
// libtorch's intra-op setting does not reach OpenBLAS, which keeps a pool of its own sized to
// every core, and whose threads spin for a while after each call, as libtorch's OpenMP threads
// do after each parallel region. Kernels of the two libraries alternate within every model step,
// so the waiting pool's spinning threads take the cores the working pool needs. Measured here
// (15 cores, libtorch's default of 7): a codec frame took 57 ms with OpenBLAS left at 15 threads,
// 9 ms with both pools at 7; a batch of 8 frames took 534 ms with both at 7 and 54 ms with both
// at 4, while a batch-1 language-model step lost only 10 to 15 percent.

namespace zorvi {

// Sets libtorch's intra-op threads and OpenBLAS's pool (when OpenBLAS is loaded) to `threads`.
void set_cpu_threads(int threads);

// The process default: both pools at half of libtorch's default, so that together they fill
// the cores it would use, unless OMP_NUM_THREADS names the count, which both pools then take.
void configure_cpu_thread_pools();

}  // namespace zorvi
