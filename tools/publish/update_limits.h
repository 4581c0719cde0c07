// What the updater and its installer can take from a published version.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kMinListEntries = 100;
inline constexpr int kMaxListEntries = 5000;
// Deletion markers: an empty file "<name>_del" that makes the installer
// delete <name>.
inline constexpr char kDeletionSuffix[] = "_del";

// Why a list name ("\" between folders) cannot be published, or "" when it
// can. Beyond what the list and the updater's own checks refuse, it refuses
// what would break on the way: the download URL carries the name unencoded,
// and the installer skips names that begin with "." and treats every name
// ending in "_del" as a deletion marker (checked by the caller, since markers
// are published on purpose).
std::string NameRefusal(const std::string& name);

// True when name ends in "_del".
bool IsDeletionMarkerName(const std::string& name);
