// What this process holds, from /proc/self: for benchmarks and soak runs
// that watch memory and descriptors.
#pragma once

namespace vellumtide {

// A memory figure of /proc/self/status ("VmRSS", "VmHWM", ...) in MiB; 0
// when it is missing.
double ProcStatusMiB(const char* field);
// Starts VmHWM afresh from the current resident size.
void ResetPeakMemory();
// Bytes the allocator has handed out and not got back (all arenas), in MiB:
// unlike the resident size, blind to fragmentation and to freed pages the
// allocator keeps.
double HeapInUseMiB();
// Open file descriptors.
int OpenFdCount();
// Threads of this process.
int ThreadCount();

}  // namespace vellumtide
