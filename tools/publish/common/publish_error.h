// The error of the publishing tool: its message is the one line the user
// sees.
#pragma once

#include "lib/exceptions.h"

namespace vellumtide::publish {

class EPublishError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace vellumtide::publish
