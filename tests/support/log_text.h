// Reading a log file back in tests, and looking for text in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellumtide {

// The texts of the log's lines after line 1 (the program's date), without
// their 14-character time prefixes. Empty when the file is missing.
std::vector<std::string> LogTexts(const std::filesystem::path& file);
// True when part occurs in text.
bool Contains(const std::string& text, const std::string& part);
// True when some line holds text.
bool AnyLineContains(const std::vector<std::string>& lines,
                     const std::string& text);

}  // namespace vellumtide
