/*
 * Turns a version's entries into the text of its file list and back, and computes the short hash
 * that entries carry. Writing and reading both keep the full previous name from line to line,
 * since a name may be stored as a count of characters shared with it; lines can therefore be
 * understood only in order, from the first. Reading checks the form alone: hashes and names are
 * passed on as found.
 */
#include "tools/publish/site/file_list.h"

#include <algorithm>
#include <charconv>

#include "codec/md5_digest.h"
#include "tools/publish/common/publish_error.h"

namespace vellumtide::publish {

namespace {

// A non-negative decimal number of digits only, or -1.
std::int64_t ParseCount(const std::string& text) {
  std::int64_t value = -1;
  // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so from_chars cannot
  // overflow and its result needs no test.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::string ListHash(const void* data, std::size_t size) {
  return MD5Hex(data, static_cast<std::int32_t>(size))
      .substr(0, kListHashLength);
}

std::string CompressedName(const std::string& previous,
                           const std::string& name) {
  const auto mismatch =
      std::mismatch(previous.begin(), previous.end(), name.begin(), name.end());
  const std::size_t common =
      static_cast<std::size_t>(mismatch.first - previous.begin());
  std::string compressed = std::to_string(common) + "*" + name.substr(common);
  // After "data\map1.dat", "data\map2.dat" shares 8 characters and becomes "8*2.dat", 7 characters
  // instead of 13. A name that holds "*" must take this form even when it is longer, because the
  // reader takes the first "*" in the field for the end of a count.
  if (name.find('*') != std::string::npos || compressed.size() < name.size()) {
    return compressed;
  }
  return name;
}

std::string FormatFileList(const std::vector<FileListEntry>& entries) {
  std::string text;
  std::string previous;
  for (const FileListEntry& e : entries) {
    text += CompressedName(previous, e.name) + ";" + e.hash + ";" +
            std::to_string(e.packedSize) + ";" + std::to_string(e.size) +
            "\r\n";
    previous = e.name;
  }
  return text;
}

std::vector<FileListEntry> ReadFileList(const std::string& text) {
  std::vector<FileListEntry> entries;
  std::string previous;
  std::size_t pos = 0;
  for (int lineNo = 1; pos < text.size(); ++lineNo) {
    const std::string where = "file list line " + std::to_string(lineNo) + ": ";
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      throw EPublishError(where + "does not end in CR LF");
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;

    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t semi; (semi = line.find(';', start)) != std::string::npos;
         start = semi + 1) {
      fields.push_back(line.substr(start, semi - start));
    }
    fields.push_back(line.substr(start));
    // A semicolon at the end of the line adds an empty fifth field and is refused here.
    if (fields.size() != 4) throw EPublishError(where + "not four fields");

    FileListEntry e;
    const std::size_t star = fields[0].find('*');
    if (star == std::string::npos) {
      e.name = fields[0];
    } else {
      const std::int64_t n = ParseCount(fields[0].substr(0, star));
      if (n < 0 || n > static_cast<std::int64_t>(previous.size())) {
        throw EPublishError(where + "bad prefix count");
      }
      e.name = previous.substr(0, static_cast<std::size_t>(n)) +
               fields[0].substr(star + 1);
    }
    e.hash = fields[1];
    e.packedSize = ParseCount(fields[2]);
    e.size = ParseCount(fields[3]);
    if (e.packedSize < 0 || e.size < 0) {
      throw EPublishError(where + "sizes are not decimal numbers");
    }
    // The expanded name, not the field as written: the next line's count refers to it.
    previous = e.name;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace vellumtide::publish
