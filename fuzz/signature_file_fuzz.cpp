// ParseSignatureFile on any bytes: it must not crash, every refusal says
// why, and whatever it accepts stays within the format's bounds, with the
// signature line last and the signed part ending right before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_entry.h"
#include "trust/hex_text.h"
#include "trust/signature_file.h"

namespace vellumtide {
int FuzzInitialize() { return 0; }

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const SignatureFileParse parsed = ParseSignatureFile(text);
  if (!parsed.file) {
    Require(!parsed.error.empty());
    return 0;
  }
  Require(parsed.error.empty());
  const SignatureFile& file = *parsed.file;
  Require(file.list.version >= 1);
  Require(!file.list.files.empty() &&
          file.list.files.size() <= kMaxSignedFiles);
  std::set<std::string> names;
  for (const SignedFile& f : file.list.files) {
    Require(!f.name.empty() && f.name.size() <= kMaxSignedNameSize);
    Require(names.insert(f.name).second);
  }
  Require(file.signedSize < text.size());
  Require(text.compare(file.signedSize, 10, "signature ") == 0);
  Require(text.size() == file.signedSize + 10 + 128 + 1);
  Require(text.compare(file.signedSize + 10, 128,
                       ToHex(file.signature.data(), file.signature.size())) ==
          0);
  return 0;
}

}  // namespace vellumtide
