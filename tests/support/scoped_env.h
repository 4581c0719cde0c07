// Sets or removes an environment variable for the life of the object and
// puts the old value back afterwards.
#pragma once

#include <optional>
#include <string>

namespace vellumtide {

class ScopedEnv {
 public:
  // value nullopt removes the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vellumtide
