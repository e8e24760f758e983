// Leak checking under AddressSanitizer for programs that run on Qt's offscreen platform: its
// screen objects live to the end of the process by Qt's design; every other leak still fails.
// Linked into every Qt test program and, in sanitizer builds, into the updater itself.

#if defined(__SANITIZE_ADDRESS__)
#define HV3_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV3_LEAK_CHECKED 1
#endif
#endif

#ifdef HV3_LEAK_CHECKED
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:libqoffscreen.so\n";
}

extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}
#endif
