// The "/getversion" answer on any body: the version it gives and what the
// log keeps of it. Only the first ";" field decides the version; the log
// line is short whatever the answer's length and begins with the answer.
//
// Input: the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_entry.h"
#include "lib/library.h"
#include "programs/updater/entry.h"

namespace vellumtide {

int FuzzInitialize() {
  ServiceLibStart();
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  const std::int32_t version = ParseVersionAnswer(body);
  const std::size_t semicolon = body.find(';');
  const std::string first = body.substr(0, semicolon);
  Require(ParseVersionAnswer(first) == version);
  Require(ParseVersionAnswer(first + ";" + body) == version);
  if (first.empty()) Require(version == 0);

  const std::string excerpt = AnswerExcerpt(body);
  if (body.size() <= kAnswerExcerptLength) {
    Require(excerpt == body);
  } else {
    const std::string tail = "... (" + std::to_string(body.size()) + " bytes)";
    Require(excerpt == body.substr(0, kAnswerExcerptLength) + tail);
  }
  return 0;
}

}  // namespace vellumtide
