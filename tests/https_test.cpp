// State().Requests to an https:// host through real nginx: the certificate
// chain and the host name are checked against the test build's certificate
// authority, and an https request never continues over plain HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/log.h"
#include "net/http_requests.h"
#include "platform/transport/inet_curl_test_ca.h"
#include "programs/updater/program_modules.h"
#include "support/log_text.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/wait_until.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBody = "served over TLS\n";

// A server certificate issued by the test CA, or self-signed.
NginxTls MakeCertificate(const fs::path& dir, const std::string& name,
                         const std::string& subjectAltName, bool selfSigned) {
  // An empty CA path is how MakeServerCertificate is asked for a self-signed certificate;
  // otherwise the test CA's file is passed as the issuer.
  return MakeServerCertificate(dir, name, subjectAltName,
                               selfSigned ? fs::path() : VT_TEST_CA_FILE);
}

class HttpsTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so modules_ already exists here. The trusted CA
  // and the log file are therefore set after the modules start, but before a test sends its first
  // request.
  HttpsTest() {
    InetTrustCaFileForTest(VT_TEST_CA_FILE);
    UseLogFile(logPath_.string());
    WriteTestFile(site_ / "file.txt", kBody);
  }

  RequestService& Service() { return modules_->requests(); }

  // The request's status once it ended (kFree: it did not end in time).
  TRequestStatus Get(const std::string& url, std::string& body) {
    const std::int32_t id = Service().HTTPRequest(url, "", 0, kContentText);
    TRequestStatus status = TRequestStatus::kFree;
    // Each poll overwrites both status and body, so when the wait ends they hold what the last
    // GetRequestResult call delivered.
    const bool ended = WaitUntil([&] {
      status = Service().GetRequestResult(id, body);
      return IsFinal(status);
    });
    return ended ? status : TRequestStatus::kFree;
  }

  void ExpectRefused(const NginxTls& tls);

  // Destroys the modules before reading the log, so Service() and Get() cannot be used afterwards.
  // ExpectRefused and the redirect test call it only once their request has ended.
  std::string Log() {
    modules_.reset();
    std::string text;
    for (const std::string& line : LogTexts(logPath_)) text += line + "\n";
    return text;
  }

  TempDir dir_;
  fs::path logPath_ = dir_ / "GameUpdate.log";
  fs::path site_ = dir_ / "site";
  // Built in place with the fixture and declared last, so it is destroyed first, while dir_ and
  // the log path still exist.
  std::optional<ProgramModules> modules_{std::in_place};
};

TEST_F(HttpsTest, CertificateOfTheTestAuthorityForTheHostIsAccepted) {
  const NginxTls tls =
      MakeCertificate(dir_.path(), "good", "IP:127.0.0.1", false);
  NginxServer nginx(site_, "location = /updatefailed { return 200 \"got\"; }",
                    tls);
  const std::string host = "https://" + nginx.hostPort();
  std::string body;
  EXPECT_EQ(Get(host + "/file.txt", body), TRequestStatus::kDone) << Log();
  EXPECT_EQ(body, kBody);

  // Failure reports are POSTs over the same kind of connection.
  const std::int32_t id =
      Service().HTTPRequest(host + "/updatefailed", "reason", 0, kContentText);
  TRequestStatus status = TRequestStatus::kFree;
  ASSERT_TRUE(WaitUntil([&] {
    status = Service().GetRequestResult(id, body);
    return IsFinal(status);
  }));
  EXPECT_EQ(status, TRequestStatus::kDone) << Log();
  EXPECT_EQ(body, "got");
  EXPECT_NE(nginx.accessLog().find("\"POST /updatefailed HTTP/1.1\" 200"),
            std::string::npos)
      << nginx.accessLog();
}

// The handshake fails before any request reaches the server, and the log
// names the verification failure.
void HttpsTest::ExpectRefused(const NginxTls& tls) {
  NginxServer nginx(site_, "", tls);
  const std::string url = "https://" + nginx.hostPort() + "/file.txt";
  std::string body;
  EXPECT_EQ(Get(url, body), TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  // An empty access log shows that the server received no request at all, not merely that the
  // client discarded a reply.
  EXPECT_EQ(nginx.accessLog(), "");
  const std::string log = Log();
  EXPECT_NE(log.find(" failed: " + url + " eCode: 12045 code: 60"),
            std::string::npos)
      << url << "\n"
      << log;
}

TEST_F(HttpsTest, CertificateForAnotherNameIsRefused) {
  ExpectRefused(MakeCertificate(dir_.path(), "othername",
                                "DNS:updates.example.com", false));
}

TEST_F(HttpsTest, SelfSignedCertificateIsRefused) {
  // The reverse case: the address matches the accepted certificate's, so only the missing issuer
  // can cause the refusal.
  ExpectRefused(
      MakeCertificate(dir_.path(), "selfsigned", "IP:127.0.0.1", true));
}

TEST_F(HttpsTest, RedirectToPlainHttpIsRefused) {
  // Started first because its port goes into the other server's redirect. It serves the same site,
  // so following the redirect would fetch file.txt and end as kDone.
  NginxServer plain(site_);
  const NginxTls tls =
      MakeCertificate(dir_.path(), "good", "IP:127.0.0.1", false);
  NginxServer nginx(site_,
                    "location = /moved { return 302 http://" +
                        plain.hostPort() + "/file.txt; }",
                    tls);
  const std::string url = "https://" + nginx.hostPort() + "/moved";
  std::string body;
  EXPECT_EQ(Get(url, body), TRequestStatus::kFailed);
  EXPECT_EQ(body, "");
  EXPECT_EQ(plain.accessLog(), "");
  const std::string log = Log();
  // The log names the https address that was asked for, not the plain one it was redirected to.
  EXPECT_NE(log.find(" failed: " + url + " eCode: 12006 code: 1"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vellumtide
