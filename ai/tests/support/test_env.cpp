#include <cstdlib>
#include <initializer_list>

// No test may reach beyond loopback or pick up the developer's cloud settings.
namespace {
struct TestEnvironment {
  TestEnvironment() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "AZURE_OPENAI_API_KEY",
                          "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT", "APPDATA"})
      unsetenv(v);
    setenv("NO_PROXY", "*", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    // Nothing answers here, so a stray metadata probe fails fast.
    setenv("GCE_METADATA_HOST", "127.0.0.1:9", 1);
  }
} env;
}  // namespace
