/*
 * Gives tests scratch folders, a temporary working folder and simple file access. TempDir tries
 * random names until one is new; its destructor first restores the rights that deletion needs,
 * then removes the tree. The destructors pass error codes, so a failed clean-up stays silent where
 * an exception would end the program.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vellumtide {

TempDir::TempDir() {
  // A random name made here, not by mkdtemp, which Windows lacks;
  // create_directory fails on a name that exists, so the folder is ours.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "vt-test-%08x", random());
    // False means that the name is taken and the next attempt draws another; other failures throw.
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      // Private, as mkdtemp makes it.
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " +
                           base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // is_directory follows links, so links are left out: the change of rights would reach a folder
    // outside the tree. The rights are added before the iterator steps down into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

WorkingDirScope::WorkingDirScope(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirScope::~WorkingDirScope() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

void WriteTestFile(const std::filesystem::path& path,
                   const std::string& content) {
  // A bare file name has an empty parent, for which there is nothing to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadTestFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vellumtide
