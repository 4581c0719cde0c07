/*
 * Walks a version's file list and hands each usable entry to a callback with its shortened name
 * written out in full. ForEachListEntry expands a name against the last accepted one, then has
 * NameStaysInside check the result, since only the expanded name shows where it leads.
 */
#include "listing/list_entries.h"

#include <cstdint>
#include <utility>

namespace vellumtide {

namespace {

std::string ExpandName(const std::string& field, const std::string& previous) {
  const std::size_t star = field.find('*');
  if (star == std::string::npos) return field;
  // "5*b.png" after "data\a.png" keeps "data\" and gives "data\b.png". A count beyond the previous
  // name's length keeps all of it.
  const std::int32_t count = StrToIntDef(field.substr(0, star), 0);
  std::string name;
  if (count > 0) name = previous.substr(0, static_cast<std::size_t>(count));
  return name + field.substr(star + 1);
}

}  // namespace

bool NameStaysInside(const std::string& name) {
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return false;
  // A drive or stream, or a NUL that would cut the path short.
  if (name.find_first_of(std::string(":\0", 2)) != std::string::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    // Only a whole part equal to ".." is refused; "a..b" passes.
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

void ForEachListEntry(
    const std::string& text,
    const std::function<bool(const std::string& name, const StringArr& fields)>&
        take) {
  std::string previous;
  for (const std::string& line : Split("\r\n", text)) {
    const StringArr fields = Split(";", line);
    if (fields.size() != 4) continue;
    std::string name = ExpandName(fields[0], previous);
    if (!NameStaysInside(name)) continue;
    if (!take(name, fields)) return;
    // Lines passed over above never get here, so they do not alter what the next name builds on.
    previous = std::move(name);
  }
}

}  // namespace vellumtide
