// An nginx configuration for serving a published site in production: the
// site as static files, the failure reports passed on to `serve
// --reports-only` on loopback; or, for a site kept in a bucket, a load
// balancer that takes the reports alone and spreads them over collectors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::publish {

struct NginxConfigOptions {
  std::filesystem::path site;  // absolute
  std::string listen = "80";   // nginx's listen parameter
  std::string serverName = "_";
  int reportsPort = 8471;  // serve --reports-only on 127.0.0.1
};

// What each value of the configuration is, for NginxValueRefusal.
enum class NginxValue { kSitePath, kListen, kServerName, kCollector };

// Why value cannot be put into the configuration as kind, or "" when it
// can. nginx reads the values unquoted, so each kind takes only the
// characters it needs: a site path letters, digits and "/._+-"; a listen
// parameter letters, digits and ".:[]*_-"; a server name letters, digits
// and ".*_-"; a collector's address letters, digits and ".:[]-". None may be
// empty. Pure.
std::string NginxValueRefusal(NginxValue kind, std::string_view value);

// For nginx's http context (e.g. /etc/nginx/conf.d/): the per-client zones.
std::string NginxHttpDirectives();
// The inside of the server block, without listen, server_name and root.
std::string NginxServerDirectives(int reportsPort);
// The whole file: zones and a server block.
std::string NginxConfig(const NginxConfigOptions& options);

// The load balancer's whole file: zones, the collectors (host:port each,
// tried in turn when one refuses a report) and a server block that answers
// POST /updatefailed only.
std::string NginxCollectorsConfig(const std::string& listen,
                                  const std::string& serverName,
                                  const std::vector<std::string>& collectors);

}  // namespace vellumtide::publish
