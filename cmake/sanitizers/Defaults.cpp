// Linked into every program of a sanitizer build: the options each runtime
// starts with, so a program started by a test, by another program or by hand
// checks the same way without any environment (ASAN_OPTIONS and friends still
// override them). A fault ends the process with a report on standard error.

extern "C" {

// intercept_tls_get_addr=0: this runtime records the thread-local blocks of
// libraries loaded later (the image plugins' JPEG library) with bogus bounds
// under this C library, and the leak check at exit then faults reading them
// ("Tracer caught signal 11"), ending a clean process with status 1. Without
// the interception those blocks are not scanned; the rest of the leak check stays.
const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:check_initialization_order=1"
           ":strict_init_order=1:intercept_tls_get_addr=0";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __lsan_default_options() { return "suppressions=" VISTREL_LSAN_SUPPRESSIONS ":print_suppressions=0"; }

}
