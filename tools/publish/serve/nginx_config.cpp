/*
 * Builds nginx configuration text for two setups. NginxConfig is for a host that serves the site
 * and hands reports to a server on a local port; NginxCollectorsConfig is for a load balancer that
 * only spreads reports over collectors. Both join shared pieces with their own, and the limit
 * zones of NginxHttpDirectives come before the server block because they belong to nginx's http
 * level. The builders insert values as they get them, so NginxValueRefusal has to be asked about
 * each beforehand.
 */
#include "tools/publish/serve/nginx_config.h"

#include <algorithm>

namespace vellumtide::publish {

// Returns an empty string when the value may be used, otherwise the message to show. No set holds
// a space, ";", "$", a quote or a brace, with which a value could end its directive or start
// another.
std::string NginxValueRefusal(NginxValue kind, std::string_view value) {
  struct Rule {
    const char* name;
    const char* others;  // allowed besides letters and digits
  };
  // kind's number is the index, so the rows must stand in the order of NginxValue's enumerators,
  // and a new enumerator needs a row.
  constexpr Rule kRules[] = {{"the site path", "/._+-"},
                             {"--listen", ".:[]*_-"},
                             {"--server-name", ".*_-"},
                             {"a collector's address", ".:[]-"}};
  const Rule& rule = kRules[static_cast<int>(kind)];
  const std::string_view others = rule.others;
  // all_of is true for an empty value, hence the separate test. Comparing ranges keeps the answer
  // free of the locale.
  const bool allowed =
      !value.empty() && std::all_of(value.begin(), value.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || others.find(c) != others.npos;
      });
  if (allowed) return "";
  return std::string(rule.name) + " may hold only letters, digits and " +
         rule.others + " (nginx reads it unquoted)";
}

// The zone names must match those in the limit_req and limit_conn lines of the server blocks. The
// key is the client's address, so each address gets its own allowance.
std::string NginxHttpDirectives() {
  // One updater fetches two files at a time, but players behind one address
  // (a household, a café) add up: the rate is generous, the burst large.
  return "limit_req_zone $binary_remote_addr zone=vellumtide_get:10m "
         "rate=100r/s;\n"
         "limit_req_zone $binary_remote_addr zone=vellumtide_report:10m "
         "rate=1r/s;\n"
         "limit_conn_zone $binary_remote_addr zone=vellumtide_conn:10m;\n";
}

namespace {

// What every server block of ours holds: the clients' time limits and,
// after them, their connection and request limits.
constexpr char kClientTimeouts[] = R"(    server_tokens off;
    client_max_body_size 1m;
    client_header_timeout 10s;
    client_body_timeout 10s;
    keepalive_timeout 15s;
    send_timeout 30s;
)";
// Without these lines nginx would answer 503 at a limit, the status by which a collector says it
// did not store a report.
constexpr char kClientLimits[] = R"(    limit_conn vellumtide_conn 32;
    limit_conn_status 429;
    limit_req_status 429;
)";

// The report's location up to its read time-out and proxy_pass.
constexpr char kReportLocation[] = R"(    location = /updatefailed {
        limit_except POST {
            deny all;
        }
        limit_req zone=vellumtide_report burst=10 nodelay;
        proxy_request_buffering on;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header X-Forwarded-For $remote_addr;
        proxy_connect_timeout 5s;
)";

}  // namespace

// Gives the inside of a server block, without listen, root or braces. nginx prefers a matching
// regular expression to a plain prefix, so /update/7/filelist gets "no-store" although /update/
// matches it too, and a dot name below /update/ is 404. The max-age is 365 days: 365 * 86400 =
// 31536000 seconds.
std::string NginxServerDirectives(int reportsPort) {
  // The check for links starts below the document root, so the path to the root may itself contain
  // one.
  return std::string("    autoindex off;\n") + kClientTimeouts +
         R"(    # Links below the root are never followed: a link in the site could
    # otherwise hand out any file nginx may read.
    disable_symlinks on from=$document_root;
)" + kClientLimits +
         R"(
    # Names beginning with a dot (temporary files of a pack) are never served.
    location ~ /\. {
        return 404;
    }
    # What says which version is current changes with every release.
    location = /getversion {
        limit_req zone=vellumtide_get burst=1000 nodelay;
        add_header Cache-Control "no-store" always;
    }
    location ~ ^/update/[0-9]+/(file|patch)list(\.sig)?$ {
        limit_req zone=vellumtide_get burst=1000 nodelay;
        add_header Cache-Control "no-store" always;
    }
    # A published version never changes.
    location /update/ {
        limit_req zone=vellumtide_get burst=1000 nodelay;
        # Files only: a folder is 404, not a listing or a 403.
        try_files $uri =404;
        add_header Cache-Control "public, max-age=31536000, immutable" always;
    }
    # The chain of roots of trust: a published root never changes, and the
    # next one's 404 goes without a lifetime.
    location /root/ {
        limit_req zone=vellumtide_get burst=1000 nodelay;
        try_files $uri =404;
        add_header Cache-Control "public, max-age=31536000, immutable";
    }
    # Reports: nginx takes the whole body before passing it on, so a slow
    # client never holds the report server.
)" + kReportLocation +
         R"(        proxy_read_timeout 10s;
        proxy_pass http://127.0.0.1:)" +
         std::to_string(reportsPort) + R"(;
    }
    # Everything else, the reports folder among it, is not for the web.
    location / {
        return 404;
    }
)";
}

// Needs at least one collector, since nginx refuses an upstream block without servers.
std::string NginxCollectorsConfig(const std::string& listen,
                                  const std::string& serverName,
                                  const std::vector<std::string>& collectors) {
  std::string upstream = "upstream vellumtide_collectors {\n";
  for (const std::string& collector : collectors) {
    // Three failures within ten seconds take a collector out of use for ten seconds.
    upstream += "    server " + collector + " max_fails=3 fail_timeout=10s;\n";
  }
  // Idle connections to the collectors are kept for reuse. That depends on HTTP/1.1 and the
  // emptied Connection header, both set in kReportLocation.
  upstream += "    keepalive 16;\n}\n";
  // kReportLocation ends with its brace open, so the text after it must add the read time-out and
  // proxy_pass and close it. Reports are POSTs, which nginx does not pass to another server once
  // sent unless non_idempotent is given; two tries mean the first collector and one more.
  return "# Vellumtide report collectors behind this load balancer. Run on "
         "each:\n"
         "#   vellumtide-publish serve --reports-only --bind ADDRESS --port "
         "PORT \\\n"
         "#       --reports-to REMOTE\n" +
         NginxHttpDirectives() + "\n" + upstream + "\nserver {\n    listen " +
         listen + ";\n    server_name " + serverName + ";\n" + kClientTimeouts +
         kClientLimits + "\n" +
         "    # Reports: nginx takes the whole body before passing it on, so "
         "a slow\n    # client never holds a collector.\n" +
         kReportLocation +
         R"(        # Storing takes an upload to the remote.
        proxy_read_timeout 30s;
        # A collector that refused the report (503) or could not be reached
        # stored nothing: the next one takes it. After a time-out it may
        # have, so it is not sent twice.
        proxy_next_upstream error http_503 non_idempotent;
        proxy_next_upstream_tries 2;
        proxy_pass http://vellumtide_collectors;
    }
    # The site itself is the bucket's.
    location / {
        return 404;
    }
}
)";
}

// The port goes into both the serve command in the heading and the proxy_pass line, so the command
// shown starts a server where nginx looks for it. The last brace closes the server block opened
// here, which NginxServerDirectives only fills.
std::string NginxConfig(const NginxConfigOptions& options) {
  return "# Vellumtide update host. Run beside it:\n"
         "#   vellumtide-publish serve " +
         options.site.string() + " --reports-only --port " +
         std::to_string(options.reportsPort) + " --reports DIR\n" +
         NginxHttpDirectives() + "\nserver {\n    listen " + options.listen +
         ";\n    server_name " + options.serverName + ";\n    root " +
         options.site.string() + ";\n" +
         NginxServerDirectives(options.reportsPort) + "}\n";
}

}  // namespace vellumtide::publish
