// Whether the tests are built with AddressSanitizer or ThreadSanitizer, whose
// own memory and time are no measure of the code's: QEL_SANITIZED is then 1.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_SANITIZED 1
#endif
#endif
