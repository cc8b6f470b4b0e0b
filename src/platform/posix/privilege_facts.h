#pragma once
// The POSIX rights analysis behind CurrentProcessHasPrivileges, open to tests.
#include <cstdint>
#include <string>

namespace ks::platform {

// 0 = no rights, 1 = some but not all, 2 = elevated.
struct PrivilegeFacts {
    unsigned euid = 0;
    std::uint64_t capEff = 0;
};
int AnalyseRights(const PrivilegeFacts& facts, std::string* diagnostic = nullptr);
// The facts of this process (effective uid, CapEff of /proc/self/status).
PrivilegeFacts CurrentPrivilegeFacts();

}  // namespace ks::platform
