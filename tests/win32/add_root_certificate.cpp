// Test harness only: adds a certificate (DER file) to the current user's
// Root store, so that WinInet in a throw-away Wine prefix trusts the test
// certificate authority. Nothing the updater ships does this.
//   add_root_certificate CERT.der
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_root_certificate CERT.der\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  if (!in || der.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::unique_ptr<void, StoreCloser> store(
      CertOpenSystemStoreA(0, "ROOT"));
  if (!store) {
    std::fprintf(stderr, "CertOpenSystemStore: %lu\n", GetLastError());
    return 1;
  }
  if (!CertAddEncodedCertificateToStore(
          store.get(), X509_ASN_ENCODING,
          reinterpret_cast<const BYTE*>(der.data()),
          static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
          nullptr)) {
    std::fprintf(stderr, "CertAddEncodedCertificateToStore: %lu\n",
                 GetLastError());
    return 1;
  }
  return 0;
}
