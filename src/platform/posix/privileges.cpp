/*
 * Decides on POSIX systems whether this process has the rights it is asked about, and gives the
 * kernel release as a version. CurrentPrivilegeFacts reads the effective uid and the CapEff mask,
 * and AnalyseRights grades them 0, 1 or 2. CurrentProcessHasPrivileges caches that grade in
 * g_cache under g_mu, and checks the debug right separately on its first request.
 */
#include "platform/privileges.h"
#include "platform/posix/privilege_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"

namespace ks::platform {

namespace {

constexpr int kCapNetAdmin = 12;
constexpr int kCapNetRaw = 13;
constexpr int kCapSysPtrace = 19;

std::mutex g_mu;  // guards g_cache
// Bits: 1 analysed, 2 some rights but not elevated, 4 elevated, 8 debug right not
// tried yet, 16 debug right held.
unsigned g_cache = 0;

// Bit `cap` of the mask: CapEff 0x3000 holds bits 12 and 13, so both network rights.
bool hasCap(std::uint64_t set, int cap) { return (set >> cap) & 1u; }

}  // namespace

PrivilegeFacts CurrentPrivilegeFacts() {
    PrivilegeFacts f;
    f.euid = geteuid();
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind from position 0 is a prefix test. With no such line or no file, capEff stays 0.
        if (line.rfind("CapEff:", 0) == 0) {
            try {
                f.capEff = std::stoull(line.substr(7), nullptr, 16);
            } catch (const std::exception&) {
                f.capEff = 0;
            }
            break;
        }
    }
    return f;
}

int AnalyseRights(const PrivilegeFacts& f, std::string* diagnostic) {
    std::string text = fmt::format("isAdmin: euid={}; CapEff={:016x};", f.euid, f.capEff);
    int answer;
    const bool raw = hasCap(f.capEff, kCapNetRaw);
    const bool admin = hasCap(f.capEff, kCapNetAdmin);
    // Uid 0 is elevated whatever its mask; otherwise both network capabilities are needed, and one
    // alone gives 1.
    if (f.euid == 0 || (raw && admin)) {
        answer = 2;
        log::Debugf("{} elevated admin", text);
    } else if (raw || admin) {
        answer = 1;
        log::Printf("{} unelevated admin", text);
    } else {
        answer = 0;
        log::Printf("{} not an admin", text);
    }
    if (diagnostic) *diagnostic = text;
    return answer;
}

bool CurrentProcessHasPrivileges(unsigned requested) {
    if (requested == 0) return true;
    std::lock_guard<std::mutex> lk(g_mu);
    PrivilegeFacts facts;
    // Bit 1 is set on the first call, so the analysis runs once per process.
    if (g_cache == 0) {
        g_cache = 1 | 8;
        facts = CurrentPrivilegeFacts();
        switch (AnalyseRights(facts)) {
            case 1: g_cache |= 2; break;
            case 2: g_cache |= 4; break;
            default: break;
        }
    }
    if (requested & kDebugPrivilege) {
        // Bit 8 clears on the first debug request, so a right gained later is never seen.
        if (g_cache & 8) {
            g_cache &= ~8u;
            facts = CurrentPrivilegeFacts();
            // Tracing other processes is the nearest thing to the debug right here.
            if (facts.euid == 0 || hasCap(facts.capEff, kCapSysPtrace)) {
                g_cache |= 16;
                log::Debugf("tryToGetSeDebugPrivilege: success");
            }
        }
        if (!(g_cache & 16)) return false;
    }
    if (!(requested & (kAdminRights | kElevatedAdmin))) return true;
    return (g_cache & 4) != 0;
}

std::string OsVersion() {
    utsname u{};
    if (uname(&u) != 0) return "0.0.0";
    unsigned a = 0, b = 0, c = 0;
    // Release "6.1" gives "6.1.0"; parts that are missing stay 0.
    if (std::sscanf(u.release, "%u.%u.%u", &a, &b, &c) < 1) return "0.0.0";
    return fmt::format("{}.{}.{}", a, b, c);
}

}  // namespace ks::platform
