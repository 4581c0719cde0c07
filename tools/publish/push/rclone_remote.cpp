/*
 * Runs rclone as a child process for each remote operation and turns its JSON output into entries,
 * text or errors. The constructor first splits the remote into a form for the command line, one
 * for messages, and secrets for the child's environment, and the later calls depend on that split.
 * Every operation builds its arguments from Path and goes through Rclone, which adds the common
 * flags, passes the environment and decides whether a nonzero exit means "not there" or an error.
 * Error text from rclone passes through Scrub before it is raised, so a secret that rclone repeats
 * comes out masked.
 */
#include "tools/publish/push/rclone_remote.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "tools/publish/common/child_run.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/common/staging_folder.h"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace vellumtide::publish {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// rclone's exit codes for a missing folder and a missing file.
constexpr int kDirectoryNotFound = 3;
constexpr int kFileNotFound = 4;
constexpr char kMask[] = "***";
// Shorter values are left alone: masking them would garble every message.
constexpr std::size_t kShortestSecret = 4;

// Matches parts of names, in any case, so it leans towards masking: "access_key_id" counts as
// secret because it contains "key".
bool LooksSecret(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const char* word :
       {"key", "secret", "pass", "token", "sas", "auth", "cred", "session"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

// A connection string's value without its quotes ("" or '' inside a quoted
// value stand for one).
std::string Unquoted(const std::string& value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
      value.back() != value.front()) {
    return value;
  }
  const char quote = value.front();
  std::string out;
  // The bounds leave out the outer quotes, and i + 1 is at most the closing one. After a doubled
  // quote the second is skipped, so "a""b" with its outer quotes becomes a"b.
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    out += value[i];
    if (value[i] == quote && value[i + 1] == quote) ++i;
  }
  return out;
}

// text with the password of every "scheme://user:password@" masked.
std::string MaskUrlPassword(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos;
       at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t stop = text.find_first_of("/@ \t\n\"',", start);
    if (stop == std::string::npos || text[stop] != '@') continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > stop) continue;
    text.replace(colon + 1, stop - colon - 1, kMask);
  }
  return text;
}

// rclone's environment variable for option name of the remote whose
// connection string begins with head: RCLONE_<BACKEND>_<NAME> for an
// on-the-fly backend (":s3"), RCLONE_CONFIG_<REMOTE>_<NAME> for a remote
// of its configuration. Raises EPublishError for a remote name that no
// variable can carry.
std::string SecretVariable(const std::string& head, const std::string& name) {
  const bool backend = head.starts_with(':');
  const std::string remote = backend ? head.substr(1) : head;
  auto upper = [](std::string text) {
    for (char& c : text) {
      c = c == '-'
              ? '_'
              : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
  };
  const auto plain = [](const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
             return std::isalnum(c) || c == '_' || c == '-';
           });
  };
  // For a configured remote a "-" is refused, since upper turns it into "_" and the variable would
  // then name another remote: my-box and my_box would both give MY_BOX. Backend and option names
  // may hold "-".
  if (!plain(remote) || !plain(name) ||
      (!backend && remote.find('-') != std::string::npos)) {
    // The constructor lets this through, so no object exists and rclone is never started with the
    // secret on its command line.
    throw EPublishError(
        "a secret in the remote " + MaskUrlPassword(head) +
        "'s connection string cannot be passed to rclone safely; put it in "
        "rclone's configuration (rclone config) or its RCLONE_CONFIG_<NAME>_" +
        upper(name.empty() ? "OPTION" : name) + " variable instead");
  }
  return (backend ? "RCLONE_" : "RCLONE_CONFIG_") + upper(remote) + "_" +
         upper(name);
}

// rclone's time text ("2026-01-02T03:04:05.123Z" or with "+01:00") in
// seconds since 1970 UTC; 0 when it cannot be read.
std::int64_t ParseTime(const std::string& text) {
  tm t{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (rest == nullptr) return 0;
  // timegm reads the fields as UTC; mktime would shift them by the machine's own time zone.
  std::int64_t seconds = timegm(&t);
  while (*rest == '.' || std::isdigit(static_cast<unsigned char>(*rest))) {
    ++rest;
  }
  // The length check keeps rest + 4, the minutes of "+01:00", inside the text. A zone ahead of UTC
  // is subtracted: 03:04:05+01:00 is 02:04:05 UTC. With "Z" nothing is adjusted.
  if ((*rest == '+' || *rest == '-') && std::strlen(rest) >= 6) {
    const int offset = (std::atoi(rest + 1) * 60 + std::atoi(rest + 4)) * 60;
    seconds -= *rest == '+' ? offset : -offset;
  }
  return seconds;
}

// Any JSON text; a discarded value (never raises) when it is not JSON.
Json ParseJson(const std::string& text) {
  return Json::parse(text, nullptr, false);
}

// The member key of object as T; fallback when it is missing or of
// another kind.
template <typename T>
T Member(const Json& object, const char* key, T fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->template get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : fallback;
  } else {
    // A number written with a fraction, such as 12.0, is not an integer here and gives the
    // fallback.
    return it->is_number_integer() ? it->template get<T>() : fallback;
  }
}

// Fields that are missing or of another kind keep a recognisable value instead of raising: size
// -1, time 0, empty path or digest. The check for "Hashes" must come first, because indexing a
// const object with an absent key is not allowed.
RemoteEntry EntryOf(const Json& item) {
  RemoteEntry e;
  e.path = Member<std::string>(item, "Path", "");
  e.size = Member<std::int64_t>(item, "Size", -1);
  e.modTime = ParseTime(Member<std::string>(item, "ModTime", ""));
  e.isDir = Member<bool>(item, "IsDir", false);
  if (item.contains("Hashes")) {
    e.md5 = Member<std::string>(item["Hashes"], "md5", "");
  }
  return e;
}

// rclone's message in one of its log lines: the "msg" of a JSON line, else
// the line without its date.
std::string LogMessage(const std::string& line) {
  if (const Json json = ParseJson(line); !json.is_discarded()) {
    return Member<std::string>(json, "msg", "");
  }
  // Finds the second space, the one after the time: "2026/01/02 03:04:05 ERROR : x" gives "ERROR :
  // x". The length is tested before line[4] is read, so short lines come back whole.
  const std::size_t date = line.find(' ', line.find(' ') + 1);
  return line.size() > 20 && line[4] == '/' && date != std::string::npos
             ? line.substr(date + 1)
             : line;
}

}  // namespace

// For ":s3,provider=AWS,secret_access_key=abcd:bucket", remote_ becomes ":s3,provider=AWS:bucket",
// shown_ keeps the key's name with "***", and env_ gets "RCLONE_S3_SECRET_ACCESS_KEY=abcd". The
// remote that rclone receives is therefore incomplete without env_, and the two must be used
// together.
RcloneRemote::RcloneRemote(std::string remote, std::string program)
    : remote_(std::move(remote)), program_(std::move(program)) {
  // Options of a connection string lie between the backend's name and the
  // ":" before the path, "," between them, values possibly quoted.
  shown_ = remote_;
  const std::size_t comma = remote_.find(',');
  // The search for ":" starts at 1 to pass over the one that begins an on-the-fly backend. A comma
  // after the first later colon belongs to the path and splits nothing.
  if (comma != std::string::npos && comma < remote_.find(':', 1)) {
    const std::string head = remote_.substr(0, comma);
    shown_ = head;
    std::string sent = head;  // the remote as rclone's argv carries it
    std::size_t pos = comma;
    while (pos < remote_.size() && remote_[pos] == ',') {
      std::size_t end = pos + 1;
      char quote = 0;
      for (; end < remote_.size(); ++end) {
        const char c = remote_[end];
        // Inside quotes "," and ":" are part of the value. A doubled quote closes and at once
        // reopens the quoting, so it needs no case of its own.
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == ',' || c == ':') {
          break;
        }
      }
      const std::string option = remote_.substr(pos + 1, end - pos - 1);
      const std::size_t eq = option.find('=');
      const std::string name = option.substr(0, eq);
      const std::string value =
          eq == std::string::npos ? "" : Unquoted(option.substr(eq + 1));
      // An option can be secret by its name or by a password in a URL it holds. Its whole unquoted
      // value is remembered for Scrub, even when shown_ masks just the password.
      if (eq != std::string::npos &&
          (LooksSecret(name) || MaskUrlPassword(value) != value)) {
        secrets_.push_back(value);
        env_.push_back(SecretVariable(head, name) + "=" + value);
        shown_ += "," + name + "=" +
                  (LooksSecret(name) ? kMask : MaskUrlPassword(value));
      } else {
        shown_ += "," + option;
        sent += "," + option;
      }
      pos = end;
    }
    shown_ += remote_.substr(pos);
    remote_ = sent + remote_.substr(pos);
  }
  shown_ = MaskUrlPassword(shown_);
  // These variables reach rclone without this class's help; their values are gathered so that
  // Scrub can mask them if rclone prints them.
  for (char** env = environ; *env; ++env) {
    const std::string entry = *env;
    const std::size_t eq = entry.find('=');
    if (entry.starts_with("RCLONE_") && eq != std::string::npos &&
        LooksSecret(entry.substr(0, eq))) {
      secrets_.push_back(entry.substr(eq + 1));
    }
  }
  // This drops short values from masking alone; those of the connection string still reach rclone
  // through env_.
  std::erase_if(secrets_, [](const std::string& s) {
    return s.size() < kShortestSecret;
  });
}

std::string RcloneRemote::Scrub(std::string text) const {
  for (const std::string& secret : secrets_) {
    // The search restarts from the beginning after each replacement. It ends because every secret
    // kept has at least four characters and the mask three, so the text shrinks each time.
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return MaskUrlPassword(text);
}

// Uses remote_, not shown_, since the result goes to rclone. "name:" takes rel directly, while
// "name:bucket" needs a "/" between.
std::string RcloneRemote::Path(const std::string& rel) const {
  if (rel.empty()) return remote_;
  const bool joined = remote_.ends_with(':') || remote_.ends_with('/');
  return remote_ + (joined ? "" : "/") + rel;
}

// args must not be empty: its first element is the subcommand, which goes before the common flags,
// and the rest follow them.
RcloneRemote::Run RcloneRemote::Rclone(
    const std::vector<std::string>& args, const std::string& what,
    bool* notFound,
    const std::function<void(const std::string&)>& onErrLine) const {
  // Few retries: a push that fails is run again and sends only what is
  // missing, so waiting out a dead remote gains nothing.
  std::vector<std::string> argv = {program_,
                                   args.front(),
                                   "--retries",
                                   "1",
                                   "--low-level-retries",
                                   "3",
                                   "--contimeout",
                                   "15s",
                                   "--use-json-log"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  const ChildResult r = RunChild(argv, onErrLine, env_);
  if (r.exitCode == 0) return {0, r.out};
  // A caller that passes no notFound gets an error for a missing path too, so Delete and Purge
  // raise when there is nothing to remove.
  if (notFound &&
      (r.exitCode == kDirectoryNotFound || r.exitCode == kFileNotFound)) {
    *notFound = true;
    return {r.exitCode, r.out};
  }
  // The last thing rclone complained about says most.
  std::string reason;
  std::size_t end = r.err.size();
  // Walks the error output backwards a line at a time until one yields a message. Empty lines,
  // such as the piece after the final line break, are passed over, as are notes about the config
  // file, which would hide the real cause.
  while (reason.empty() && end > 0) {
    const std::size_t start = r.err.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    reason = LogMessage(r.err.substr(from, end - from));
    end = start == std::string::npos ? 0 : start;
    if (reason.find("Config file") != std::string::npos) reason.clear();
  }
  // A JSON message can hold line breaks of its own, and the error must stay on one line.
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  if (reason.empty()) {
    reason = r.exitCode < 0
                 ? "rclone did not run to its end"
                 : "rclone exited with " + std::to_string(r.exitCode);
  }
  // Masking comes last, over the whole sentence, so it covers what rclone quoted as well as
  // shown_.
  throw EPublishError(Scrub("cannot " + what + " " + shown_ + ": " + reason));
}

std::optional<std::vector<RemoteEntry>> RcloneRemote::List(
    const std::string& rel, bool recursive, bool md5, bool dirsOnly) const {
  // Lists either files or folders, never both. An existing folder without matches gives an empty
  // vector, which callers must tell apart from nullopt.
  std::vector<std::string> args = {"lsjson", Path(rel)};
  args.push_back(dirsOnly ? "--dirs-only" : "--files-only");
  if (recursive) args.push_back("--recursive");
  if (md5) args.insert(args.end(), {"--hash-type", "MD5"});
  bool notFound = false;
  const Run run = Rclone(args, "list", &notFound);
  if (notFound) return std::nullopt;
  const Json json = ParseJson(run.out);
  if (!json.is_array()) {
    throw EPublishError("rclone listed " + shown_ + " in a form not known");
  }
  std::vector<RemoteEntry> entries;
  for (const Json& item : json) entries.push_back(EntryOf(item));
  return entries;
}

std::optional<RemoteEntry> RcloneRemote::Stat(const std::string& rel) const {
  bool notFound = false;
  const Run run = Rclone({"lsjson", Path(rel), "--stat"}, "read", &notFound);
  if (notFound) return std::nullopt;
  const Json json = ParseJson(run.out);
  if (!json.is_object()) {
    throw EPublishError("rclone described " + shown_ + " in a form not known");
  }
  RemoteEntry e = EntryOf(json);
  // A folder at rel counts as no file.
  if (e.isDir) return std::nullopt;
  return e;
}

std::optional<std::string> RcloneRemote::Read(const std::string& rel,
                                              std::size_t maxSize) const {
  bool notFound = false;
  const Run run =
      Rclone({"cat", Path(rel), "--count", std::to_string(maxSize + 1)}, "read",
             &notFound);
  if (notFound) return std::nullopt;
  if (run.out.size() > maxSize) {
    throw EPublishError(Path(rel) + " is larger than it can be");
  }
  return run.out;
}

void RcloneRemote::Upload(
    const fs::path& localDir, const std::string& rel,
    const std::vector<std::string>& names, const std::string& header,
    const std::function<void(std::int64_t, std::int64_t)>& onStats) const {
  if (names.empty()) return;
  StagingFolder temp(fs::temp_directory_path());
  std::string list;
  // The names travel in a file, one per line, which keeps a long list off the command line. The
  // raw form makes rclone take each line as it is, without comment signs or trimming.
  for (const std::string& name : names) list += name + "\n";
  ReplaceFile(temp.path() / "files", list);
  std::function<void(const std::string&)> onLine;
  if (onStats) {
    onLine = [&onStats](const std::string& line) {
      const Json json = ParseJson(line);
      if (!json.is_object() || !json.contains("stats")) return;
      const std::int64_t bytes =
          Member<std::int64_t>(json["stats"], "bytes", -1);
      const std::int64_t files =
          Member<std::int64_t>(json["stats"], "transfers", -1);
      // Log lines without both numbers are ignored, so onStats never sees the -1 fallback.
      if (bytes >= 0 && files >= 0) onStats(bytes, files);
    };
  }
  // --no-traverse looks up the named files instead of listing the whole destination. The
  // statistics are logged at NOTICE, rclone's default level, so they appear without a more verbose
  // log.
  Rclone({"copy", localDir.string(), Path(rel), "--files-from-raw",
          (temp.path() / "files").string(), "--no-traverse", "--immutable",
          "--header-upload", header, "--stats", "250ms", "--stats-log-level",
          "NOTICE"},
         "upload to", nullptr, onLine);
}

void RcloneRemote::Download(const std::string& rel,
                            const std::vector<std::string>& names,
                            const fs::path& localDir) const {
  if (names.empty()) return;
  StagingFolder temp(fs::temp_directory_path());
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  ReplaceFile(temp.path() / "files", list);
  // Unlike Upload, this has no --immutable, so a differing file already in localDir is replaced.
  Rclone({"copy", Path(rel), localDir.string(), "--files-from-raw",
          (temp.path() / "files").string(), "--no-traverse"},
         "download from");
}

void RcloneRemote::Write(const std::string& rel, const std::string& content,
                         const std::string& header) const {
  // A fresh file: its modification time, which rclone keeps, is now.
  StagingFolder temp(fs::temp_directory_path());
  const fs::path file = temp.path() / "content";
  ReplaceFile(file, content);
  // copyto takes the destination as the file's full name, where copy would make a folder holding
  // "content". --no-check-dest sends it without comparing, so an existing file is overwritten,
  // which Upload refuses to do when the content differs.
  Rclone({"copyto", file.string(), Path(rel), "--no-check-dest",
          "--header-upload", header},
         "write to");
}

void RcloneRemote::Delete(const std::string& rel) const {
  Rclone({"deletefile", Path(rel)}, "remove from");
}

void RcloneRemote::Purge(const std::string& rel) const {
  Rclone({"purge", Path(rel)}, "remove from");
}

}  // namespace vellumtide::publish
