// The library's exception classes and the one way an error is shown to the
// user.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace vellumtide {

// Root of every error this program raises; carries the message text.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Its message starts with "[a->b->c] ": up to three return addresses of the
// call chain at construction, outermost first, 8 upper-case hex digits each.
// Subclasses forward the text through an always-inlined constructor (an
// inherited one is a frame of its own without optimisation), so the
// innermost address stays in the raising code.
class TBaseException : public Exception {
 public:
  explicit TBaseException(const std::string& text);
  // Where the raising code continues after the construction.
  std::uintptr_t callSite() const { return callSite_; }

 private:
  std::uintptr_t callSite_ = 0;
};

class EWarning : public TBaseException {
 public:
  [[gnu::always_inline]] explicit EWarning(const std::string& text)
      : TBaseException(text) {}
};
class EError : public TBaseException {
 public:
  [[gnu::always_inline]] explicit EError(const std::string& text)
      : TBaseException(text) {}
};
class EFatalError : public TBaseException {
 public:
  [[gnu::always_inline]] explicit EFatalError(const std::string& text)
      : TBaseException(text) {}
};

// A failed file or folder operation; the message is the system's own text
// (strerror of the errno).
class EInOutError : public Exception {
 public:
  explicit EInOutError(int errorCode);
  // For failures that have no errno of their own (reading past the end).
  EInOutError(int errorCode, const std::string& text);
  int errorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

// A failed internal check: "Assertion failure (file, line N)".
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(const char* file, int line);
};

// Raises EAssertionFailed naming this source file and line when cond is false.
#define VT_ASSERT(cond)                                      \
  do {                                                       \
    if (!(cond)) throw EAssertionFailed(__FILE__, __LINE__); \
  } while (0)

// Style and result values of the message box (the Win32 numbers).
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr int kIdOk = 1;

// Shows a modal box without an owner window and returns the chosen button.
// The application installs the real box; until then (and without a display)
// the text goes to standard error and the result is kIdOk.
using MessageBoxHook = std::function<int(
    const std::string& text, const std::string& caption, unsigned style)>;
void SetMessageBoxHook(MessageBoxHook hook);
int ShowMessageBox(const std::string& text, const std::string& caption,
                   unsigned style);
// The box with caption "Error", an error icon and one OK button.
void ErrorMessage(const std::string& text);

}  // namespace vellumtide
