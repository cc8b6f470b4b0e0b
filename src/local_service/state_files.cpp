/*
 * Creates the service's state folder and moves whole files in and out of it with plain POSIX
 * calls. WriteFileAtomically writes a sibling ".tmp" file, syncs it and renames it over the
 * target, so the target holds either its old or its new content. ReadSmallFile reads a file whole
 * but stops once it would pass a byte cap. Failures come back as an Error naming the path and the
 * system message.
 */
#include "local_service/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ks::local_service {

Error MakeStateDir(const std::string& dir, mode_t mode) {
    // EEXIST is let through so that the stat below decides: an existing folder passes, and a file
    // of that name fails.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        return Error(fmt::format("creating {}: {}", dir, std::strerror(errno)));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", dir));
    return {};
}

Error WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error(fmt::format("creating {}: {}", tmp, std::strerror(errno)));
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at `done` until all of `data` is
    // out, retrying on EINTR.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return Error(fmt::format("writing {}: {}", tmp, std::strerror(err)));
        }
        done += static_cast<size_t>(n);
    }
    (void)::fchmod(fd, mode);  // whatever the umask took away
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return Error(fmt::format("writing {}: {}", tmp, std::strerror(errno)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Error(fmt::format("renaming {}: {}", tmp, std::strerror(err)));
    }
    return {};
}

Result<std::string> ReadSmallFile(const std::string& path, size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Error(fmt::format("read {}: {}", path, std::strerror(err)));
        }
        if (n == 0) break;
        // Checked before appending, so no more than `cap` bytes are ever held: a file of exactly
        // `cap` bytes is read, and one byte more fails.
        if (out.size() + static_cast<size_t>(n) > cap) {
            ::close(fd);
            return Error(fmt::format("{} is larger than {} bytes", path, cap));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace ks::local_service
