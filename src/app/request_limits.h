// What each kind of request the updater makes may cost: its longest body
// and how a trickle is ended. The program never changes these; tests
// shorten the times before the first request.
#pragma once

#include <cstdint>

#include "net/http_requests.h"

namespace vellumtide {

// "/getversion": a number and a few fields, within a minute in all (the
// deadline plus one read's receive time-out).
extern TTransferLimits VersionAnswerLimits;
// The file list: as long as 5000 entries can need (kMaxListBytes).
extern TTransferLimits FileListLimits;
// A packed file, whose maxBody is its entry's packedSize.
extern TTransferLimits PackedFileLimits;
// The answer to a failure report, which nobody reads.
extern TTransferLimits ReportAnswerLimits;

// PackedFileLimits for a packed file of the listed length.
TTransferLimits PackedFileLimitsFor(std::int32_t packedSize);

}  // namespace vellumtide
