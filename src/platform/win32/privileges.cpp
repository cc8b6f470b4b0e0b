// Rights on Windows: the process token's membership of the built-in administrators
// group (directly when elevated, through the linked token when not), and the debug
// privilege.
#include "platform/privileges.h"

#include <windows.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "log/log.h"

namespace ks::platform {

namespace {

std::mutex g_mu;  // guards g_cache
// Bits: 1 analysed, 2 administrator not elevated, 4 elevated administrator, 8 debug
// privilege not tried yet, 16 debug privilege held.
unsigned g_cache = 0;

bool uacEnabled() {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    const LONG rc = RegQueryValueExW(key, L"EnableLUA", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

const char* elevationTypeText(HANDLE token) {
    TOKEN_ELEVATION_TYPE type{};
    DWORD got = 0;
    if (!GetTokenInformation(token, TokenElevationType, &type, sizeof type, &got)) return " TokenElevationType failed;";
    if (got != sizeof type) return " TokenElevationType failed?;";
    switch (type) {
        case TokenElevationTypeDefault: return " TokenElevationTypeDefault;";
        case TokenElevationTypeFull: return " TokenElevationTypeFull;";
        case TokenElevationTypeLimited: return " TokenElevationTypeLimited;";
        default: return " unknown TokenElevationType;";
    }
}

// 0 = not an administrator, 1 = administrator not elevated, 2 = elevated administrator.
int analyseToken() {
    std::string text = uacEnabled() ? "isAdmin: UAC enabled;" : "isAdmin: UAC disabled;";
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        log::Printf("{} not an admin (OpenProcessToken failed)", text);
        return 0;
    }
    text += elevationTypeText(token);
    BYTE sidBuf[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sidBuf;
    PSID admins = sidBuf;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sidSize)) {
        CloseHandle(token);
        log::Printf("{} not an admin (CreateWellKnownSid failed)", text);
        return 0;
    }
    // A null token checks the calling thread's effective token.
    BOOL member = FALSE;
    if (CheckTokenMembership(nullptr, admins, &member) && member) {
        CloseHandle(token);
        log::Debugf("{} elevated admin", text);
        return 2;
    }
    TOKEN_LINKED_TOKEN linked{};
    DWORD got = 0;
    int answer = 0;
    if (GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &got) && linked.LinkedToken) {
        member = FALSE;
        if (CheckTokenMembership(linked.LinkedToken, admins, &member) && member) answer = 1;
        CloseHandle(linked.LinkedToken);
    }
    CloseHandle(token);
    log::Printf("{} {}", text, answer == 1 ? "unelevated admin" : "not an admin");
    return answer;
}

void tryToGetSeDebugPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        log::Printf("tryToGetSeDebugPrivilege: OpenProcessToken failed");
        return;
    }
    TOKEN_PRIVILEGES tp{};
    if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &tp.Privileges[0].Luid)) {
        CloseHandle(token);
        log::Printf("tryToGetSeDebugPrivilege: LookupPrivilegeValue failed");
        return;
    }
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The call succeeds even when the token lacks the privilege; the last error tells.
    const BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok || err != ERROR_SUCCESS) {
        log::Printf("tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");
        return;
    }
    g_cache |= 16;
    log::Debugf("tryToGetSeDebugPrivilege: success");
}

// The system's version word: major in the lowest byte, minor in the next, build in the
// high 16 bits. Read once, at start-up.
const std::string g_osVersion = [] {
    const DWORD v = GetVersion();
    return fmt::format("{}.{}.{}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xffff);
}();

}  // namespace

bool CurrentProcessHasPrivileges(unsigned requested) {
    if (requested == 0) return true;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_cache == 0) {
        g_cache = 1 | 8;
        switch (analyseToken()) {
            case 1: g_cache |= 2; break;
            case 2: g_cache |= 4; break;
            default: break;
        }
    }
    if (requested & kDebugPrivilege) {
        if (g_cache & 8) {
            g_cache &= ~8u;
            tryToGetSeDebugPrivilege();
        }
        if (!(g_cache & 16)) return false;
    }
    if (!(requested & (kAdminRights | kElevatedAdmin))) return true;
    return (g_cache & 4) != 0;
}

std::string OsVersion() { return g_osVersion; }

}  // namespace ks::platform
