/*
 * Forwards libFuzzer's two C-linkage callbacks to whichever fuzz program is linked in.
 */
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return vellumtide::FuzzInitialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return vellumtide::FuzzOneInput(data, size);
}
