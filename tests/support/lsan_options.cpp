// Address-sanitizer builds of the tests: leak checking reads our suppressions (lsan.supp) from
// the executable itself, whatever environment the test runner passes on.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "suppressions=" QUORVANE_LSAN_SUPPRESSIONS;
}
