/*
 * Builds openssl command lines and runs them through the shell. Without a ca, one command makes
 * key and certificate together; with one, a signing request comes first and the ca then signs it.
 */
#include "support/test_certificate.h"

#include <cstdlib>
#include <stdexcept>

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// The quotes keep the shell from splitting a path at spaces.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

NginxTls MakeServerCertificate(const fs::path& dir, const std::string& name,
                               const std::string& subjectAltName,
                               const fs::path& ca) {
  const NginxTls tls{dir / (name + ".pem"), dir / (name + ".key")};
  const std::string key = Quoted(tls.key);
  const std::string cert = Quoted(tls.certificate);
  const std::string ext = "-addext 'subjectAltName=" + subjectAltName + "'";
  if (ca.empty()) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 2 -subj /CN=127.0.0.1 " +
        ext + " -keyout " + key + " -out " + cert);
    return tls;
  }
  const std::string csr = Quoted(dir / (name + ".csr"));
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=" +
      name + " " + ext + " -keyout " + key + " -out " + csr);
  // x509 drops the extensions of a request unless told to copy them, and the certificate would
  // then lack its subjectAltName.
  Run("openssl x509 -req -days 2 -copy_extensions copy -in " + csr + " -CA " +
      Quoted(ca) + " -CAkey " + Quoted(ca.string() + ".key") + " -out " + cert);
  return tls;
}

}  // namespace vellumtide
