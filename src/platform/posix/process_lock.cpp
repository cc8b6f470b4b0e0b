#include "platform/process_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"

namespace ks::platform {

namespace {
// Never closed: closing would drop the lock.
int g_lockFd = -1;
}  // namespace

Error LockFileNoBlock(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 4294967296LL;
    // Open-file-description locks conflict between opens even within one process,
    // and are not dropped when some other descriptor of the file is closed.
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
    if (errno == EAGAIN || errno == EACCES) return Error("Cannot lock file");
    return Error(fmt::format("lock: {}", std::strerror(errno)));
}

Error LockProcess(const std::string& dir, const std::string& name) {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(dir, ec);
    if (created && !ec) {
        std::filesystem::permissions(dir,
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::replace, ec);
        ec.clear();
    }
    if (ec || !std::filesystem::is_directory(dir)) {
        return Error(
            fmt::format("error creating locking directory ({}): {}", dir, ec ? ec.message() : "not a directory"));
    }
    const std::string path = (std::filesystem::path(dir) / name).string();
    // A write lock needs a descriptor open for writing; the file stays private.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (auto err = LockFileNoBlock(fd)) {
        ::close(fd);
        return err;
    }
    g_lockFd = fd;
    return {};
}

}  // namespace ks::platform
