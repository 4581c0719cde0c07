// An update over TLS through the real programs: versions packed by
// `vellumtide-publish pack`, served as static files by nginx with a
// certificate of this build's test CA on the port the updater was built
// for, server.txt written "https://", and vellumtide-updater-https (the
// updater whose update host is written "https://") in a player's game
// folder. The version request, the list and every packed file travel over
// verified TLS; a certificate for another name stops the run before any
// request reaches the server. vellumtide-updater itself, built in the same
// test build, trusts only the system's store, not the test CA.
//
// The update host is the port the updater was built with, so these tests
// run one at a time (RESOURCE_LOCK).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "engine/update_settings.h"
#include "support/e2e_fixture.h"
#include "support/log_text.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/update_cycle.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

struct HostCertificate {
  const char* name;
  const char* subjectAltName;
  bool accepted;
  bool mainUpdater = false;  // vellumtide-updater, whose update host is http
};

void PrintTo(const HostCertificate& row, std::ostream* out) {
  *out << row.name;
}

const HostCertificate kCertificates[] = {
    {"OfTheTestAuthorityForTheHost", "IP:127.0.0.1", true},
    {"ForAnotherName", "DNS:updates.example.com", false},
    {"OfTheTestAuthorityToTheMainUpdater", "IP:127.0.0.1", false, true},
};

class HttpsUpdateTest : public EndToEndTest,
                        public ::testing::WithParamInterface<HostCertificate> {
};

TEST_P(HttpsUpdateTest, UpdatesOnlyFromAVerifiedHost) {
  const HostCertificate& row = GetParam();
  const SampleVersions versions = MakeSampleVersions(dir_ / "versions", false);
  PublishVersions(versions, site_);
  const std::string host = "https://127.0.0.1:" + std::to_string(updatePort_);
  InstallGame(versions.v1, game_, host);
  const NginxTls tls = MakeServerCertificate(
      dir_.path(), "host", row.subjectAltName, VT_TEST_CA_FILE);
  NginxServer nginx(site_, "location = /updatefailed { return 200; }", tls,
                    updatePort_);

  // No version on the command line: it is asked of server.txt's host.
  auto updater = StartPlayerUpdater(
      game_, temp_, false, {},
      row.mainUpdater ? UpdaterBinary() : HttpsUpdaterBinary());
  const std::string updateHost =
      row.mainUpdater ? "http://" + BuiltUpdateSettings().UpdateHost : host;
  const std::string expected =
      row.accepted ? std::string(kComplete)
                   : "Update failed: can't connect " + updateHost + "!";
  ASSERT_TRUE(updater->WaitForOutput(expected)) << updater->Output();
  ASSERT_TRUE(
      updater->WaitForOutput(row.accepted ? kUpdateButton : kRetryButton));
  updater->CloseInput();
  EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();

  const std::string served = nginx.accessLog();
  if (row.accepted) {
    EXPECT_TRUE(AnyLineContains(GameUpdateLog(), "Server version: 2"));
    EXPECT_NE(served.find("\"GET /getversion HTTP/1.1\" 200"),
              std::string::npos)
        << served;
    EXPECT_NE(served.find("\"GET /update/2/filelist HTTP/1.1\" 200"),
              std::string::npos)
        << served;
    for (const std::string& name : versions.fetched) {
      EXPECT_EQ(ReadTestFile(ListNamePath(staging_, name)),
                ReadTestFile(ListNamePath(versions.v2, name)))
          << name;
    }
  } else {
    // Refused in the handshake: the version request, and the list and the
    // failure report alike when they go over TLS (the main updater's go
    // over plain HTTP, which nginx answers with an error).
    if (!row.mainUpdater) {
      EXPECT_EQ(served, "");
    }
    EXPECT_EQ(served.find("/getversion"), std::string::npos) << served;
    EXPECT_TRUE(AnyLineContains(GameUpdateLog(),
                                host + "/getversion eCode: 12045 code: 60"))
        << ::testing::PrintToString(GameUpdateLog());
    EXPECT_TRUE(!fs::exists(staging_) || fs::is_empty(staging_));
  }
}

INSTANTIATE_TEST_SUITE_P(HostCertificates, HttpsUpdateTest,
                         ::testing::ValuesIn(kCertificates),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vellumtide
