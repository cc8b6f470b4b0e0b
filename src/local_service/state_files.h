#pragma once
// Small file helpers for the service's state folder: folders with a given mode, and
// files replaced whole (written beside, then renamed) so a reader or a crash never sees
// half of one.
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace ks::local_service {

// Creates `dir` (not its parents) with `mode` when missing; an error when it cannot be
// made or is not a folder.
Error MakeStateDir(const std::string& dir, mode_t mode);

// Replaces `path` with `data`, the new file having exactly `mode`.
Error WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode);

// The whole file, or an error when it cannot be read or holds more than `cap` bytes.
Result<std::string> ReadSmallFile(const std::string& path, size_t cap);

}  // namespace ks::local_service
