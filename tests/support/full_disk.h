// A full disk for a tool run: the environment that preloads the ENOSPC
// shim into the tool.
#pragma once

#include <string>
#include <vector>

namespace pktest {

// Environment entries for run_tool that make the tool's writes to regular
// files fail with ENOSPC once `bytes` bytes have gone out (a negative
// count: never). Sanitized tools are told to accept the shim loaded before
// their runtime; other settings of ASAN_OPTIONS are kept.
std::vector<std::string> full_disk_env(long long bytes);

}  // namespace pktest
