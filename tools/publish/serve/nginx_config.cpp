#include "tools/publish/serve/nginx_config.h"

#include <algorithm>

namespace vellumtide::publish {

std::string NginxValueRefusal(NginxValue kind, std::string_view value) {
  struct Rule {
    const char* name;
    const char* others;  // allowed besides letters and digits
  };
  constexpr Rule kRules[] = {{"the site path", "/._+-"},
                             {"--listen", ".:[]*_-"},
                             {"--server-name", ".*_-"}};
  const Rule& rule = kRules[static_cast<int>(kind)];
  const std::string_view others = rule.others;
  const bool allowed =
      !value.empty() && std::all_of(value.begin(), value.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || others.find(c) != others.npos;
      });
  if (allowed) return "";
  return std::string(rule.name) + " may hold only letters, digits and " +
         rule.others + " (nginx reads it unquoted)";
}

std::string NginxHttpDirectives() {
  // One updater fetches two files at a time, but players behind one address
  // (a household, a café) add up: the rate is generous, the burst large.
  return "limit_req_zone $binary_remote_addr zone=vellumtide_get:10m "
         "rate=100r/s;\n"
         "limit_req_zone $binary_remote_addr zone=vellumtide_report:10m "
         "rate=1r/s;\n"
         "limit_conn_zone $binary_remote_addr zone=vellumtide_conn:10m;\n";
}

std::string NginxServerDirectives(int reportsPort) {
  return R"(    autoindex off;
    server_tokens off;
    client_max_body_size 1m;
    client_header_timeout 10s;
    client_body_timeout 10s;
    keepalive_timeout 15s;
    send_timeout 30s;
    # Links below the root are never followed: a link in the site could
    # otherwise hand out any file nginx may read.
    disable_symlinks on from=$document_root;
    limit_conn vellumtide_conn 32;
    limit_conn_status 429;
    limit_req_status 429;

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
    # Reports: nginx takes the whole body before passing it on, so a slow
    # client never holds the report server.
    location = /updatefailed {
        limit_except POST {
            deny all;
        }
        limit_req zone=vellumtide_report burst=10 nodelay;
        proxy_request_buffering on;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header X-Forwarded-For $remote_addr;
        proxy_connect_timeout 5s;
        proxy_read_timeout 10s;
        proxy_pass http://127.0.0.1:)" +
         std::to_string(reportsPort) + R"(;
    }
    # Everything else, the reports folder among it, is not for the web.
    location / {
        return 404;
    }
)";
}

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
