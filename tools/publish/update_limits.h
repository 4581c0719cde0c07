// What the updater and its installer can take from a published version.
#pragma once

#include <string>

#include "format/update_format.h"

namespace vellumtide::publish {

// Why a list name ("\" between folders) cannot be published, or "" when it
// can. Beyond what the list and the updater's own checks refuse, it refuses
// what would break on the way: the download URL carries the name unencoded,
// and the installer skips names that begin with "." and treats every name
// ending in "_del" as a deletion marker (checked by the caller, since markers
// are published on purpose).
std::string NameRefusal(const std::string& name);

}  // namespace vellumtide::publish
