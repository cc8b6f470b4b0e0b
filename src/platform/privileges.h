#pragma once
// Whether this process has the rights that live capture needs. On this platform an
// "elevated administrator" is a process running with effective uid 0, or one holding
// both CAP_NET_RAW and CAP_NET_ADMIN in its effective capability set.
#include <cstdint>
#include <string>

namespace ks::platform {

// Requested-rights bits.
inline constexpr unsigned kAdminRights = 1;
inline constexpr unsigned kElevatedAdmin = 2;
inline constexpr unsigned kDebugPrivilege = 4;

// Answers for the requested bits; the process is analysed once and the answer cached.
bool CurrentProcessHasPrivileges(unsigned requested);

// The analysis itself, for tests: 0 = no rights, 1 = some but not all, 2 = elevated.
struct PrivilegeFacts {
    unsigned euid = 0;
    std::uint64_t capEff = 0;
};
int AnalyseRights(const PrivilegeFacts& facts, std::string* diagnostic = nullptr);
// The facts of this process (effective uid, CapEff of /proc/self/status).
PrivilegeFacts CurrentPrivilegeFacts();

// "major.minor.patch" of the running kernel.
std::string OsVersion();

}  // namespace ks::platform
