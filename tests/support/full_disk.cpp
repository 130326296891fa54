#include "support/full_disk.h"

#include <cstdlib>

namespace pktest {

std::vector<std::string> full_disk_env(long long bytes)
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    return {"LD_PRELOAD=" PK_ENOSPC_SHIM, "PK_ENOSPC_AFTER=" + std::to_string(bytes),
            "ASAN_OPTIONS=" + options + "verify_asan_link_order=0"};
}

}  // namespace pktest
