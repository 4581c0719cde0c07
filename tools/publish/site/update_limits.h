// What the updater and its installer can take from a published version.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/update_format.h"

namespace vellumtide::publish {

// The longest list name published, in bytes. A Windows path holds 259
// characters; in front of the name stand the game folder or the staging
// folder (TEMP and "\VellumtideUpdate\", often 60 or more), and the
// installer's temporary names add a few.
inline constexpr std::size_t kMaxPublishedNameSize = 180;

// Why a list name ("\" between folders) cannot be published, or "" when it
// can. Beyond what the list and the updater's own checks refuse, it refuses
// what would break on the way: the download URL carries the name unencoded,
// and the installer skips names that begin with "." and treats every name
// ending in "_del" as a deletion marker (checked by the caller, since markers
// are published on purpose). The installer's own files in the game folder,
// and markers for them, are refused too; and what Windows cannot hold: a
// part ending in "." or a blank, a part named for a device (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, with any extension, in any letter case), a name
// longer than kMaxPublishedNameSize.
std::string NameRefusal(const std::string& name);

// Why names (list names, "\" between folders; a deletion marker stands for
// the name it deletes) cannot be published together, or "" when they can:
// two that Windows, ignoring letter case, holds as one file, or a file and
// a folder that it holds as one. Letters are compared as ASCII.
std::string CaseCollisionRefusal(const std::vector<std::string>& names);

// The installer's own files in the game folder, which it writes or runs while
// it works: the two logs and its program, in any letter case (Windows
// folders ignore it).
bool IsInstallerOwnFile(std::string_view name);

}  // namespace vellumtide::publish
