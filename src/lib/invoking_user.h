// The user an elevated program works for. POSIX only.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vellumtide {

// What a desktop program needs of its session and pkexec strips: the
// hand-off passes them on the installer's command line as "NAME=value"
// words after the folder, and the game started as the invoker gets them.
inline constexpr const char* kDesktopVariables[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS"};

// The user who ran pkexec (PKEXEC_UID) when this process runs as root;
// empty when it is not elevated that way or the value is no plain number.
std::optional<uid_t> PkexecInvoker();
// The user whose files install mode handles and as whom the game starts:
// the pkexec invoker when there is one, else the effective user.
uid_t InstallingUser();

}  // namespace vellumtide
