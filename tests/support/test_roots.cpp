/*
 * Builds signed root texts from keys that live as long as the test program: the statements are
 * written first, then signatures are added one at a time.
 */
#include "support/test_roots.h"

#include <ctime>

#include "trust/root_file.h"

namespace vellumtide {

const TestRootKeys& TheTestRootKeys() {
  static const TestRootKeys keys{
      {GenerateEd25519KeyPair(), GenerateEd25519KeyPair(),
       GenerateEd25519KeyPair()},
      GenerateEd25519KeyPair(),
      GenerateEd25519KeyPair()};
  return keys;
}

std::string TestRoot(std::int32_t version, const Ed25519KeyPair& release,
                     std::size_t signers, std::int64_t expires) {
  const TestRootKeys& keys = TheTestRootKeys();
  RootStatements s;
  s.version = version;
  // Zero stands for no date given and becomes now + 31536000 seconds.
  s.expires = expires != 0 ? expires
                           : static_cast<std::int64_t>(std::time(nullptr)) +
                                 365 * 24 * 3600;
  s.threshold = 2;
  for (const Ed25519KeyPair& key : keys.roots) {
    s.rootKeys.push_back(key.publicKey());
  }
  s.releaseKeys = {release.publicKey()};
  std::string text = WriteRootStatements(s);
  // signers may be 0 to 3; below 2 the root misses its threshold.
  for (std::size_t i = 0; i < signers; ++i) {
    text = AddRootSignature(text, keys.roots[i]);
  }
  return text;
}

}  // namespace vellumtide
