#pragma once
// How the process's allocator treats the large tensors of a model step.
//
// glibc's malloc serves blocks past a threshold (128 KB at first, at most 32 MB) straight from
// the kernel and hands them back on free, and trims its heaps once their free top passes another.
// A batched step allocates and frees tens of megabytes of activations in every layer, so each
// step paid for fresh zeroed pages, the kernel's page clearing leading the profile (mid-size
// speech-to-text at batch 64, 4 threads: these settings took the step from 545 to 457 ms).

namespace zorvi {

// Serves every block from the heaps, none straight from the kernel, and keeps freed memory in
// them (up to 1 GB of free space at a heap's top before it is trimmed), so the memory of one step
// is reused by the next. Larger blocks too: the first activations of a batch-64 codec encode pass
// 32 MB, and their fresh pages cost that step about 8% (12 threads). The process keeps what its
// largest step used.
void keep_step_memory_in_heap();

}  // namespace zorvi
