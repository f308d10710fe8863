// Whether the tests are built with a sanitizer that reserves address space
// of its own (AddressSanitizer, ThreadSanitizer): a test that runs a program
// under a limit of address space cannot run then.
#ifndef KORVA_TESTS_SANITIZERS_H_
#define KORVA_TESTS_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVA_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVA_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif

namespace korva {

constexpr bool kSanitizerReservesAddressSpace =
#ifdef KORVA_SANITIZER_RESERVES_ADDRESS_SPACE
    true;
#else
    false;
#endif

}  // namespace korva

#endif  // KORVA_TESTS_SANITIZERS_H_
