// Which sanitizer a test is built with: g++ says so with __SANITIZE_*__,
// clang (CI's AddressSanitizer build) through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BRISOL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRISOL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define BRISOL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRISOL_THREAD_SANITIZER 1
#endif
#endif
