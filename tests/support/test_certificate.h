// Server certificates for the TLS tests, made with the openssl command.
#pragma once

#include <filesystem>
#include <string>

#include "support/nginx_server.h"

namespace vellumtide {

// A P-256 certificate for subjectAltName (e.g. "IP:127.0.0.1") and its key,
// written into dir as <name>.pem and <name>.key, valid for two days: issued
// by the certificate authority ca (its key beside it as <ca>.key), or
// self-signed when ca is empty. Raises std::runtime_error when openssl
// fails.
NginxTls MakeServerCertificate(const std::filesystem::path& dir,
                               const std::string& name,
                               const std::string& subjectAltName,
                               const std::filesystem::path& ca);

}  // namespace vellumtide
