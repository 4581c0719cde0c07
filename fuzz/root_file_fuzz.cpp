// ParseRootFile on any bytes: it must not crash, every refusal says why,
// and whatever it accepts stays within the format's bounds, with the
// statements written back as they stand and the signatures after them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_entry.h"
#include "trust/root_file.h"

namespace vellumtide {
int FuzzInitialize() { return 0; }

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const RootFileParse parsed = ParseRootFile(text);
  if (!parsed.file) {
    Require(!parsed.error.empty());
    return 0;
  }
  Require(parsed.error.empty());
  const RootFile& file = *parsed.file;
  const RootStatements& s = file.statements;
  Require(s.version >= 1);
  Require(s.threshold >= 1 && s.threshold <= s.rootKeys.size());
  Require(s.rootKeys.size() <= kMaxRootKeys);
  Require(!s.releaseKeys.empty() && s.releaseKeys.size() <= kMaxReleaseKeys);
  Require(!file.signatures.empty() &&
          file.signatures.size() <= kMaxRootSignatures);
  Require(WriteRootStatements(s) == text.substr(0, file.signedSize));
  Require(text.size() == file.signedSize + file.signatures.size() * 204);
  return 0;
}

}  // namespace vellumtide
