#include "capture/pcap_lib.h"

#include <windows.h>

#include <fmt/format.h>

#include <mutex>
#include <string>

namespace ks::pcaplib {
namespace {

// Npcap installs its wpcap.dll (and the Packet.dll it needs) in this folder of the
// system directory; its documentation asks programs to add the folder to the DLL
// search path rather than copy the DLLs. Npcap's WinPcap-compatible mode puts them in
// the system directory itself, which is searched as well.
constexpr wchar_t kNpcapFolder[] = L"\\Npcap";

constexpr const char* kNotInstalled =
    "Npcap is not installed: wpcap.dll was not found (searched the program's folder, {}\\Npcap and {}); "
    "capturing and reading capture files need Npcap, from https://npcap.com";

std::string systemDirectory() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "the system folder";
    char out[MAX_PATH * 3];
    const int len = WideCharToMultiByte(CP_UTF8, 0, dir, static_cast<int>(n), out, sizeof out, nullptr, nullptr);
    return len > 0 ? std::string(out, static_cast<size_t>(len)) : std::string("the system folder");
}

template <typename F>
bool resolve(HMODULE dll, const char* name, F& fn, std::string& missing) {
    FARPROC p = GetProcAddress(dll, name);
    if (!p) {
        if (missing.empty()) missing = name;
        return false;
    }
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(p));
    return true;
}

// wpcap.dll's own functions beyond those of the table.
using GetEventFn = HANDLE (*)(pcap_t*);

struct Loaded {
    Functions fns{};
    GetEventFn getevent = nullptr;
    Error err;
};

Loaded load() {
    Loaded l;
    wchar_t sys[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n > 0 && n + std::size(kNpcapFolder) < MAX_PATH) {
        std::wstring dir(sys, n);
        dir += kNpcapFolder;
        // Fails when the folder does not exist (Npcap absent): the search goes on without it.
        (void)AddDllDirectory(dir.c_str());
    }
    // The program's folder, the folders added above and the system folder; not the
    // current directory nor PATH.
    HMODULE dll = LoadLibraryExW(L"wpcap.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!dll) {
        const DWORD code = GetLastError();
        const std::string sysDir = systemDirectory();
        if (code == ERROR_MOD_NOT_FOUND)
            l.err = Error(fmt::format(fmt::runtime(kNotInstalled), sysDir, sysDir));
        else
            l.err =
                Error(fmt::format("Npcap's wpcap.dll could not be loaded (Windows error {}); reinstall Npcap, "
                                  "from https://npcap.com",
                                  code));
        return l;
    }
    std::string missing;
    Functions& f = l.fns;
    resolve(dll, "pcap_create", f.create, missing);
    resolve(dll, "pcap_set_buffer_size", f.set_buffer_size, missing);
    resolve(dll, "pcap_set_snaplen", f.set_snaplen, missing);
    resolve(dll, "pcap_set_promisc", f.set_promisc, missing);
    resolve(dll, "pcap_set_timeout", f.set_timeout, missing);
    resolve(dll, "pcap_activate", f.activate, missing);
    resolve(dll, "pcap_open_offline", f.open_offline, missing);
    resolve(dll, "pcap_snapshot", f.snapshot, missing);
    resolve(dll, "pcap_datalink", f.datalink, missing);
    resolve(dll, "pcap_datalink_val_to_name", f.datalink_val_to_name, missing);
    resolve(dll, "pcap_compile", f.compile, missing);
    resolve(dll, "pcap_setfilter", f.setfilter, missing);
    resolve(dll, "pcap_freecode", f.freecode, missing);
    resolve(dll, "pcap_dispatch", f.dispatch, missing);
    resolve(dll, "pcap_next_ex", f.next_ex, missing);
    resolve(dll, "pcap_breakloop", f.breakloop, missing);
    resolve(dll, "pcap_setnonblock", f.setnonblock, missing);
    resolve(dll, "pcap_file", f.file, missing);
    resolve(dll, "pcap_stats", f.stats, missing);
    resolve(dll, "pcap_geterr", f.geterr, missing);
    resolve(dll, "pcap_close", f.close, missing);
    resolve(dll, "pcap_findalldevs", f.findalldevs, missing);
    resolve(dll, "pcap_freealldevs", f.freealldevs, missing);
    resolve(dll, "pcap_getevent", l.getevent, missing);
    if (!missing.empty()) {
        FreeLibrary(dll);
        l.err =
            Error(fmt::format("the wpcap.dll found has no function {}: it is not Npcap's, or too old; install "
                              "Npcap, from https://npcap.com",
                              missing));
    }
    return l;
}

const Loaded& loaded() {
    static const Loaded l = load();
    return l;
}

}  // namespace

Result<const Functions*> Load() {
    const Loaded& l = loaded();
    if (l.err) return l.err;
    return &l.fns;
}

// A FILE of this program cannot be handed to the DLL (each has its own C runtime):
// the library opens the file itself.
pcap_t* OpenFile(const Functions& lib, const std::string& path, char* errbuf, std::unique_ptr<char[]>&) {
    return lib.open_offline(path.c_str(), errbuf);
}

// The driver's event, set when the capture buffer holds data.
intptr_t LiveWaitable(const Functions&, pcap_t* handle) {
    HANDLE ev = loaded().getevent ? loaded().getevent(handle) : nullptr;
    return ev ? reinterpret_cast<intptr_t>(ev) : -1;
}

void WaitLive(intptr_t waitable, int ms) {
    (void)WaitForSingleObject(reinterpret_cast<HANDLE>(waitable), static_cast<DWORD>(ms < 0 ? 0 : ms));
}

// The packet driver's loopback adapter hands each packet once: nothing to leave out.
bool IgnoreOutgoing(pcap_t*) { return false; }

// The packet driver's devices live in its own namespace; a name given without it
// (the adapter's identifier, in braces) is placed there.
std::string LibraryDeviceName(const std::string& device) {
    if (!device.empty() && device.front() == '\\') return device;
    return "\\Device\\NPF_" + device;
}

// The packet driver does not say whether an adapter is up: every listed one counts as up.
bool DeviceUp(uint32_t) { return true; }

}  // namespace ks::pcaplib
