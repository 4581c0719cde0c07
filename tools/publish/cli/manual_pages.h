// The manual pages of vellumtide-publish, as "COMMAND --help" and "help
// TOPIC" print them. The main page's SYNOPSIS comes from the command
// table; these are the parts around it.
#pragma once

namespace vellumtide::publish {

// The main page up to its SYNOPSIS lines, and what follows them.
extern const char kMainManualHead[];
extern const char kMainManualTail[];

extern const char kReportsManual[];
extern const char kNginxConfigManual[];
extern const char kPackManual[];
extern const char kPushManual[];
extern const char kServeManual[];
extern const char kKeygenManual[];
extern const char kVerifyManual[];
extern const char kResignManual[];
extern const char kSignatureManual[];
extern const char kPatchListManual[];
extern const char kRootInitManual[];
extern const char kRootSignManual[];
extern const char kRootPublishManual[];

}  // namespace vellumtide::publish
