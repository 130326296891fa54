#include "support/full_disk.h"

#include <cstdlib>

namespace pktest {

// The shim loaded ahead of a sanitized tool's runtime, which the tool is
// told to accept; other settings of ASAN_OPTIONS are kept.
static std::vector<std::string> shim_env()
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    return {"LD_PRELOAD=" PK_ENOSPC_SHIM, "ASAN_OPTIONS=" + options + "verify_asan_link_order=0"};
}

std::vector<std::string> full_disk_env(long long bytes)
{
    std::vector<std::string> env = shim_env();
    env.push_back("PK_ENOSPC_AFTER=" + std::to_string(bytes));
    return env;
}

std::vector<std::string> interrupt_env(long long bytes, int signal)
{
    std::vector<std::string> env = shim_env();
    env.push_back("PK_SIGNAL_AFTER=" + std::to_string(bytes));
    env.push_back("PK_SIGNAL=" + std::to_string(signal));
    return env;
}

}  // namespace pktest
