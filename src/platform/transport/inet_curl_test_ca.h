// The certificate authority of the HTTPS tests, for the test programs and
// the tests' own requests over libcurl. The updater itself never calls this:
// it trusts the system's store alone.
#pragma once

#include <string>

namespace vellumtide {

// From the next request on, https:// requests trust the CA certificate in
// caFile instead of the system's store ("" gives the store back).
void InetTrustCaFileForTest(const std::string& caFile);

}  // namespace vellumtide
