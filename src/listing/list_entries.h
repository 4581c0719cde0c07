// A version's file list as the updater and its installer both read it, so
// that they see the same entries: lines of four ";" fields, each name written
// against the one before it.
#pragma once

#include <functional>
#include <string>

#include "lib/str_helpers.h"

namespace vellumtide {

// True when a list name stays inside the folder it is joined to.
bool NameStaysInside(const std::string& name);

// Calls take for each entry of the list text in order: its name, expanded
// ("8*hud.png" after "data\ui\menu.png" is "data\ui\hud.png"), and the
// line's four fields as written. Lines of another shape and names that would
// leave the game folder are passed over. Stops when take returns false.
void ForEachListEntry(const std::string& text,
                      const std::function<bool(const std::string& name,
                                               const StringArr& fields)>& take);

}  // namespace vellumtide
