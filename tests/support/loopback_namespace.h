// Network tests of the WebRTC layer run in a network namespace of their own
// that holds only the loopback interface, so that ICE, the browser and the
// test peers can reach nothing but 127.0.0.1.
//
//   BRISOL_LOOPBACK_NAMESPACE();            // once per test executable, at file scope
//   TEST(X, Y) { REQUIRE_LOOPBACK_NAMESPACE(); ... }
//
// The namespace is entered before main (while the process has one thread,
// so every thread and child process started later lives in it). Where the
// system does not permit it the tests that require it skip, naming why.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace brisol::testing {

// Enters the namespace and brings "lo" up; returns the reason when it
// could not.
std::string EnterLoopbackNamespace();
// Empty when the process is in its loopback-only namespace, else why not.
const std::string& LoopbackNamespaceError();

}  // namespace brisol::testing

// The variable's name is made unique, so that two files that say it can be
// compiled as one (a unity build).
#define BRISOL_LOOPBACK_NAMESPACE() BRISOL_LOOPBACK_NAMESPACE_AT(__COUNTER__)
#define BRISOL_LOOPBACK_NAMESPACE_AT(n) BRISOL_LOOPBACK_NAMESPACE_NUMBERED(n)
#define BRISOL_LOOPBACK_NAMESPACE_NUMBERED(n)                             \
  [[maybe_unused]] static const bool brisol_loopback_namespace_##n = [] { \
    ::brisol::testing::EnterLoopbackNamespace();                          \
    return true;                                                          \
  }()

#define REQUIRE_LOOPBACK_NAMESPACE()                                                                         \
  do {                                                                                                       \
    if (!::brisol::testing::LoopbackNamespaceError().empty()) {                                              \
      GTEST_SKIP() << "no loopback-only network namespace: " << ::brisol::testing::LoopbackNamespaceError(); \
    }                                                                                                        \
  } while (0)
