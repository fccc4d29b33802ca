// Leak-check suppressions for sanitizer builds: OpenSSL keeps per-thread state for the
// pool threads that are still alive when the process exits.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }
