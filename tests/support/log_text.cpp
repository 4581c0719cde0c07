/*
 * Cuts a log file into its message texts by walking from one CRLF to the next, and searches such
 * texts for a substring.
 */
#include "support/log_text.h"

#include "support/temp_dir.h"

namespace vellumtide {

std::vector<std::string> LogTexts(const std::filesystem::path& file) {
  constexpr std::size_t kPrefix = 14;
  const std::string content = ReadTestFile(file);
  std::vector<std::string> texts;
  // Without a CRLF this is npos and the result stays empty.
  std::size_t start = content.find("\r\n");
  while (start != std::string::npos && start + 2 < content.size()) {
    start += 2;
    std::size_t end = content.find("\r\n", start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    // A line of 14 characters or fewer gives an empty text instead of being dropped, so indexes
    // still match lines.
    texts.push_back(line.size() > kPrefix ? line.substr(kPrefix) : "");
    start = end;
  }
  return texts;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool AnyLineContains(const std::vector<std::string>& lines,
                     const std::string& text) {
  for (const std::string& line : lines) {
    if (Contains(line, text)) return true;
  }
  return false;
}

}  // namespace vellumtide
