// A full disk or an interruption for a tool run: the environments that
// preload the write shim into the tool.
#pragma once

#include <string>
#include <vector>

namespace pktest {

// Environment entries for run_tool that make the tool's writes to regular
// files fail with ENOSPC once `bytes` bytes have gone out (a negative
// count: never). Sanitized tools are told to accept the shim loaded before
// their runtime; other settings of ASAN_OPTIONS are kept.
std::vector<std::string> full_disk_env(long long bytes);

// Environment entries for run_tool that make the tool send itself signal
// `signal` right after the write that takes it past `bytes` bytes written
// to regular files (the same shim, with room on the disk).
std::vector<std::string> interrupt_env(long long bytes, int signal);

}  // namespace pktest
