/*
 * Joins the game folder and a list name, put through LocalName, into one path.
 */
#include "engine/update_env.h"

#include "engine/file_list.h"
#include "lib/platform_lib.h"

namespace vellumtide {

std::string UpdateEnv::GamePath(const std::string& listName) const {
  return GameFolder() + PathDelim + LocalName(listName);
}

}  // namespace vellumtide
