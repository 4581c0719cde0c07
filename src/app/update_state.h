// Program-wide values of the update engine, shared with the entry point and
// the installer hand-off. Main thread only.
#pragma once

#include <cstdint>
#include <string>

// The version to update to as the entry point settled it; 0 or less: none.
extern std::int32_t targetVersion;
// host[:port] of the update host, fixed when the program is built.
extern const std::string UpdateHost;
