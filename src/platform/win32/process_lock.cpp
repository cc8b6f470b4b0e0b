// The single-instance lock on Windows: LockFileEx over the first 4 GiB of the lock file.
#include "platform/process_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/win32/win_util.h"

namespace ks::platform {

namespace {
// Never closed: closing would drop the lock.
int g_lockFd = -1;
}  // namespace

Error LockFileNoBlock(int fd) {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return Error("lock: bad file descriptor");
    OVERLAPPED ov{};  // offset 0
    // Length 2^32: low word 0, high word 1.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 1, &ov)) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) return Error(kLockHeldText);
    return Error(fmt::format("lock: {}", win32::ErrorText(err)));
}

Error LockProcess(const std::string& dir, const std::string& name) {
    namespace fs = std::filesystem;
    // Windows has no mode bits to give the folder; it inherits its parent's access list.
    std::error_code ec;
    const fs::path d(win32::Widen(dir));
    fs::create_directories(d, ec);
    if (ec || !fs::is_directory(d)) {
        return Error(
            fmt::format("error creating locking directory ({}): {}", dir, ec ? ec.message() : "not a directory"));
    }
    const fs::path p = d / win32::Widen(name);
    const std::string path = win32::Narrow(p.native());
    // Read access is enough for LockFileEx. Other opens are not refused: the byte-range
    // lock, not a sharing mode, is what keeps a second instance out.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(fmt::format("open {}: {}", path, win32::ErrorText(GetLastError())));
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(h);
        return Error("OpenFile returned nil");
    }
    if (auto err = LockFileNoBlock(fd)) {
        _close(fd);
        return err;
    }
    g_lockFd = fd;
    return {};
}

}  // namespace ks::platform
