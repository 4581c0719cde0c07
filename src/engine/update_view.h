// What the update engine shows: the window, or the terminal front-end.
#pragma once

#include <string>

namespace vellumtide {

class TUpdateView {
 public:
  virtual ~TUpdateView() = default;
  virtual void SetLabel(const std::string& text) = 0;
  virtual void SetProgress(int percent) = 0;  // 0..100
  virtual void SetButtonCaption(const std::string& caption) = 0;
  // Closes the window; the program then ends.
  virtual void Close() = 0;
};

}  // namespace vellumtide
