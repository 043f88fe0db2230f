// Thread-sanitizer builds of the tests: the sanitizer reads our suppressions (tsan.supp) from the
// executable itself, whatever environment the test runner passes on.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "suppressions=" QUORVANE_TSAN_SUPPRESSIONS;
}
