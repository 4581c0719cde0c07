// The patch codec on any bytes. The first byte picks the mode:
// - even: the rest is a patch, applied to PatchFuzzEarlierFile() into an
//   output of the size the next two bytes give; it must not crash, and a
//   refusal says why;
// - odd: the rest is a new file; its patch against a fixed earlier file
//   (the input's first half shuffled in, so that runs are found) must give
//   it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/patch_codec.h"
#include "fuzz_entry.h"
#include "support/random_bytes.h"

namespace vellumtide {
int FuzzInitialize() { return 0; }

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::string earlier = PatchFuzzEarlierFile();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::string out(static_cast<std::size_t>(data[1]) << 8 | data[2], '\0');
    const std::string why = ApplyPatch(
        earlier, std::string_view(rest).substr(2), out.data(), out.size());
    Require(why.empty() || why.find('\n') == std::string::npos);
    return 0;
  }
  const std::string source = earlier + rest.substr(0, rest.size() / 2);
  const std::string patch = MakePatch(source, rest);
  std::string out(rest.size(), '\0');
  Require(ApplyPatch(source, patch, out.data(), out.size()).empty());
  Require(out == rest);
  return 0;
}

}  // namespace vellumtide
