#pragma once
// The single-instance lock: an exclusive byte-range lock on a file in the lock
// directory, held for the life of the process and released by the kernel when the
// process ends (so a stale file never blocks a new instance).
#include <string>

#include "core/error.h"

namespace ks::platform {

// Creates `dir` (with parents; mode 0755 on POSIX systems), opens dir/name and locks
// it. The open file is kept for the life of the process. Errors: "error creating
// locking directory (<dir>): <reason>", "open <path>: <reason>", or "Cannot lock file"
// when another process holds the lock.
Error LockProcess(const std::string& dir, const std::string& name);

// Locks bytes [0, 2^32) of `fd` (a C runtime descriptor on Windows) exclusively without
// waiting; "Cannot lock file" when another process (or another open of the file) holds
// them.
Error LockFileNoBlock(int fd);

// The error text of a lock held by someone else.
inline constexpr const char* kLockHeldText = "Cannot lock file";

}  // namespace ks::platform
