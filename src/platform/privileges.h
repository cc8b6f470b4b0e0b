#pragma once
// Whether this process has the rights that live capture needs, analysed once and
// cached. On Windows an "elevated administrator" is a process whose effective token is
// a member of the built-in administrators group; on POSIX systems it is a process
// running with effective uid 0, or one holding both CAP_NET_RAW and CAP_NET_ADMIN in its
// effective capability set (posix/privilege_facts.h).
#include <string>

namespace ks::platform {

// Requested-rights bits.
inline constexpr unsigned kAdminRights = 1;
inline constexpr unsigned kElevatedAdmin = 2;
inline constexpr unsigned kDebugPrivilege = 4;

// Answers for the requested bits; the process is analysed once and the answer cached.
bool CurrentProcessHasPrivileges(unsigned requested);

// "major.minor.build" of the running system.
std::string OsVersion();

}  // namespace ks::platform
