/*
 * Checks the texts that the exception classes and the message box helper produce. Exceptions
 * derived from the common base put a chain of code addresses before their message; a fixed ladder
 * of calls raises them, one helper checks the prefix's form and another splits it for comparison.
 * A separate context with its own stack covers a chain that is too short, handing its result back
 * through globals. The message box hook is shared by the whole process, so the test that sets it
 * must clear it for the test that expects none.
 */
#include "lib/exceptions.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <ucontext.h>

#include <cctype>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

// "[", n groups of 8 upper-case hex digits joined by "->", "] ".
bool HasChainPrefix(const std::string& message, int n) {
  // For three addresses this is 1 + 24 + 4 + 2 = 31. Checking the length first keeps every index
  // below inside the message; n must be at least 1.
  std::size_t len = 1 + 8 * n + 2 * (n - 1) + 2;
  if (message.size() < len || message[0] != '[') return false;
  std::size_t pos = 1;
  for (int i = 0; i < n; ++i) {
    for (int d = 0; d < 8; ++d, ++pos) {
      char c = message[pos];
      if (!std::isdigit(static_cast<unsigned char>(c)) &&
          (c < 'A' || c > 'F')) {
        return false;
      }
    }
    if (i + 1 < n) {
      if (message.compare(pos, 2, "->") != 0) return false;
      pos += 2;
    }
  }
  return message.compare(pos, 2, "] ") == 0;
}

std::vector<std::string> Addresses(const std::string& message) {
  std::vector<std::string> out;
  std::size_t end = message.find(']');
  // Each step of 10 skips eight digits and "->". With three addresses the closing bracket is at
  // 29, so the groups start at 1, 11 and 21. A message without a bracket would make substr throw.
  for (std::size_t pos = 1; pos < end; pos += 10) {
    out.push_back(message.substr(pos, 8));
  }
  return out;
}

// Two constructions at different places of one function, reached through
// the same calls.
__attribute__((noinline)) std::string Construct(int which) {
  // The first two branches look alike but must stay separate statements, since their different
  // addresses are what the innermost-address test compares.
  if (which == 0) return EError("No threads to unreg").what();
  if (which == 1) return EError("No threads to unreg").what();
  if (which == 2) return EWarning("w").what();
  if (which == 3) return EFatalError("f").what();
  return TBaseException("b").what();
}

// noinline keeps this call a link of its own; merged into its caller, it would drop out of the
// chain.
__attribute__((noinline)) std::string Middle(int which) {
  std::string s = Construct(which);
  return s;
}

__attribute__((noinline)) std::string Outer(int which) {
  std::string s = Middle(which);
  return s;
}

TEST(TBaseException, MessageHasThreeAddressPrefix) {
  std::string message = Outer(0);
  ASSERT_TRUE(HasChainPrefix(message, 3)) << message;
  // 31 characters of prefix and 19 of text.
  EXPECT_EQ(message.size(), 31u + 19u);
  EXPECT_EQ(message[29], ']');
  EXPECT_EQ(message[30], ' ');
  EXPECT_EQ(message.substr(31), "No threads to unreg");
}

TEST(TBaseException, EverySubclassHasTheSameShape) {
  for (int which = 2; which <= 4; ++which) {
    std::string message = Outer(which);
    EXPECT_TRUE(HasChainPrefix(message, 3)) << message;
  }
}

TEST(TBaseException, InnermostAddressIsTheRaisingPlace) {
  // The same call path, two construction sites: only the innermost address
  // differs, also through a subclass's inherited constructor.
  std::vector<std::string> a = Addresses(Outer(0));
  std::vector<std::string> b = Addresses(Outer(1));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  // Addresses run from the outermost call inwards. The two calls of Outer above are at different
  // places too, but those lie beyond the three addresses kept.
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_NE(a[2], b[2]);
}

TEST(TBaseException, CallSiteIsKeptAndPrefixIsBuiltOnce) {
  try {
    throw EError("x");
  } catch (const EError& first) {
    // A copy must carry the first prefix along; walking the stack again from here would give other
    // addresses.
    EError copy = first;
    EXPECT_EQ(copy.callSite(), first.callSite());
    EXPECT_NE(first.callSite(), 0u);
    EXPECT_STREQ(copy.what(), first.what());
  }
}

// A context whose entry function is the top of its call chain.
ucontext_t mainContext;
ucontext_t topContext;
// TopOfChain is started without arguments or a result, so its message is left here.
std::string topMessage;

void TopOfChain() { topMessage = EWarning("top").what(); }

TEST(TBaseException, FewerAddressesAtTheTopOfAChain) {
  std::vector<char> stack(256 * 1024);
  ASSERT_EQ(getcontext(&topContext), 0);
  topContext.uc_stack.ss_sp = stack.data();
  topContext.uc_stack.ss_size = stack.size();
  // When TopOfChain returns, control goes on in mainContext, which swapcontext fills in below;
  // with a null link the thread would end instead.
  topContext.uc_link = &mainContext;
  makecontext(&topContext, TopOfChain, 0);
  ASSERT_EQ(swapcontext(&mainContext, &topContext), 0);
  std::size_t addresses = Addresses(topMessage).size();
  // One or two addresses are accepted, but never the full three.
  EXPECT_GE(addresses, 1u);
  EXPECT_LT(addresses, 3u);
  EXPECT_TRUE(HasChainPrefix(topMessage, static_cast<int>(addresses)))
      << topMessage;
  EXPECT_EQ(topMessage.substr(topMessage.find("] ") + 2), "top");
}

TEST(EInOutError, MessageIsTheSystemText) {
  // The whole text is compared, so this class must add no address prefix.
  EInOutError e(ENOENT);
  EXPECT_STREQ(e.what(), "No such file or directory");
  EXPECT_EQ(e.errorCode(), ENOENT);
}

TEST(EAssertionFailed, NamesFileBaseNameAndLine) {
  EXPECT_STREQ(EAssertionFailed("/src/lib/crit_sect.cpp", 42).what(),
               "Assertion failure (crit_sect.cpp, line 42)");
  try {
    // The expected text finds this line as __LINE__ - 4, so adding or removing a line between here
    // and that expression breaks the test.
    VT_ASSERT(1 + 1 == 3);
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    std::string expected = "Assertion failure (exceptions_test.cpp, line " +
                           std::to_string(__LINE__ - 4) + ")";
    EXPECT_EQ(e.what(), expected);
  }
}

TEST(MessageBox, HookReceivesErrorBox) {
  struct Box {
    std::string text, caption;
    unsigned style;
  };
  std::vector<Box> boxes;
  SetMessageBoxHook(
      [&](const std::string& text, const std::string& caption, unsigned style) {
        boxes.push_back({text, caption, style});
        return 7;
      });
  ErrorMessage("");
  EXPECT_EQ(ShowMessageBox("q", "c", 4), 7);
  // Cleared before the assertions, so that an early return cannot leave a hook that refers to the
  // destroyed vector.
  SetMessageBoxHook(nullptr);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "");
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].style, kMbIconError | kMbOk);
  EXPECT_EQ(boxes[1].style, 4u);
}

TEST(MessageBox, WithoutHookTextGoesToStandardError) {
  testing::internal::CaptureStderr();
  int result = ShowMessageBox("disk gone", "Error", kMbIconError);
  std::string err = testing::internal::GetCapturedStderr();
  // With no hook the result is that of a confirmed box, and the caption precedes the text on
  // standard error.
  EXPECT_EQ(result, kIdOk);
  EXPECT_EQ(err, "Error: disk gone\n");
}

}  // namespace
}  // namespace vellumtide
