// A stand-in program for tests that start other programs.
#pragma once

#include <filesystem>

namespace vellumtide {

// Writes an executable shell script at path that writes each of its
// arguments on a line of record. record appears whole, at once, when the
// script is done.
void WriteRecordingScript(const std::filesystem::path& path,
                          const std::filesystem::path& record);

}  // namespace vellumtide
