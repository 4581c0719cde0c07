/*
 * Guards a remote with a small text object that states owner, process id, boot and a random token.
 * The constructor looks for an existing lock, refuses or breaks it, writes its own text and reads
 * it back to see whose write stayed. The destructor deletes the object only while it still holds
 * that same text. OwnerEnded decides whether a leftover lock can be broken without force, by
 * comparing user, host and boot before it asks the system about the pid.
 */
#include "tools/publish/push/push_lock.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <random>

#include "tools/publish/common/publish_error.h"

namespace vellumtide::publish {

namespace {

constexpr std::size_t kMaxLockSize = 4096;
// Taking and releasing the lock both depend on reading what is stored now, so no cache may keep a
// copy.
constexpr char kCacheControl[] = "Cache-Control: no-store";

// The machine's current boot: a pid names a process only within it.
std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string HostName() {
  // One byte less than the array is offered, so the last zero stays and ends the string even if
  // the name is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string UserName() {
  const passwd* pw = getpwuid(geteuid());
  // A user without a passwd entry, as in some containers, is named by the numeric id.
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// The value of "key value" among text's lines; "" when there is none.
std::string Field(const std::string& text, const std::string& key) {
  const std::string start = key + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    // Compared at line starts only, and with the space included, so a key inside another line's
    // value does not match.
    if (text.compare(pos, start.size(), start) == 0) {
      return text.substr(pos + start.size(), nl - pos - start.size());
    }
    pos = nl + 1;
  }
  return "";
}

std::string LockText() {
  // The token tells apart two locks that agree in owner, pid and boot, since ownership is decided
  // by comparing the whole text.
  std::random_device random;
  const std::string token = std::to_string(random()) + std::to_string(random());
  return "owner " + UserName() + "@" + HostName() + " pid " +
         std::to_string(getpid()) + "\nboot " + BootId() + "\ntoken " + token +
         "\n";
}

// Whether the lock's owner was a process of this boot of this machine that
// has ended.
bool OwnerEnded(const std::string& lock) {
  const std::string owner = Field(lock, "owner");
  const std::size_t at = owner.rfind(" pid ");
  // Any doubt counts as still running. An empty boot id is refused because two unreadable ones
  // would compare equal and prove nothing.
  if (at == std::string::npos || Field(lock, "boot") != BootId() ||
      BootId().empty() ||
      owner.substr(0, at) != UserName() + "@" + HostName()) {
    return false;
  }
  const long pid = std::strtol(owner.c_str() + at + 5, nullptr, 10);
  // Signal 0 sends nothing and only probes the pid. Just ESRCH means no such process; EPERM means
  // it exists under another user. A pid of 0 or below would address process groups, so it is
  // excluded first.
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Units change at two of the next one: 119 gives "119 seconds", 120 "2 minutes", 7199 "119
// minutes" and 7200 "2 hours". A negative age, from clocks that disagree, counts as 0.
std::string Age(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + " seconds";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds / 3600) + " hours";
}

}  // namespace

// Keeps a reference to remote, which must outlive the lock because the destructor uses it again.
PushLock::PushLock(const RcloneRemote& remote, bool force, std::int64_t now,
                   std::ostream* report)
    : remote_(remote) {
  // Listed, as getversion is, rather than read blind.
  const std::vector<RemoteEntry> top =
      remote.List("", false, false).value_or(std::vector<RemoteEntry>());
  const auto held = std::find_if(
      top.begin(), top.end(),
      [](const RemoteEntry& e) { return e.path == kPushLockName; });
  if (held != top.end()) {
    // A lock that yields no text has an unknown owner and does not count as ended, so only force
    // breaks it.
    const std::string lock =
        remote.Read(kPushLockName, kMaxLockSize).value_or("");
    const std::string owner = Field(lock, "owner").empty()
                                  ? "an unknown owner"
                                  : Field(lock, "owner");
    const std::string age = Age(now - held->modTime);
    const bool ended = OwnerEnded(lock);
    if (!force && !ended) {
      throw EPublishError(remote.shown() + " is locked by the push of " +
                          owner + " (" + age +
                          " old); if no push runs there any more, break the "
                          "lock with --force (nothing sent)");
    }
    if (report) {
      *report << "Broke the lock of " << owner << " on " << remote.shown()
              << " (" << age << " old"
              << (ended ? ", its push no longer runs" : "") << ")\n";
    }
  }
  content_ = LockText();
  remote.Write(kPushLockName, content_, kCacheControl);
  // Two pushes that looked at once both wrote: the last write holds.
  if (remote.Read(kPushLockName, kMaxLockSize) != content_) {
    content_.clear();
    throw EPublishError(remote.shown() +
                        " was locked by another push at the same moment "
                        "(nothing sent)");
  }
}

PushLock::~PushLock() {
  if (content_.empty()) return;
  try {
    // After another push broke this lock with force, the object holds that push's text and must
    // stay. Errors are caught here because an exception leaving a destructor would end the
    // program.
    if (remote_.Read(kPushLockName, kMaxLockSize) == content_) {
      remote_.Delete(kPushLockName);
    }
  } catch (const EPublishError&) {
    // Left for --force; the push's own outcome is what gets reported.
  }
}

}  // namespace vellumtide::publish
