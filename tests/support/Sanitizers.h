// Which sanitizer the test binary runs under, for tests that plant a misuse
// the sanitizer itself would stop at (a write past a pool block, a read of
// freed memory): they skip or leave out that step under it.
#pragma once

namespace txq7test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

} // namespace txq7test
