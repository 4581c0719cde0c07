// What the updater and its installer can take from a published version.
#pragma once

#include <string>
#include <string_view>

#include "format/update_format.h"

namespace vellumtide::publish {

// Why a list name ("\" between folders) cannot be published, or "" when it
// can. Beyond what the list and the updater's own checks refuse, it refuses
// what would break on the way: the download URL carries the name unencoded,
// and the installer skips names that begin with "." and treats every name
// ending in "_del" as a deletion marker (checked by the caller, since markers
// are published on purpose). The installer's own files in the game folder,
// and markers for them, are refused too.
std::string NameRefusal(const std::string& name);

// The installer's own files in the game folder, which it writes or runs while
// it works: the two logs and its program, in any letter case (Windows
// folders ignore it).
bool IsInstallerOwnFile(std::string_view name);

}  // namespace vellumtide::publish
