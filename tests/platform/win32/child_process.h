#pragma once
// A child process for the Windows tests: pipe_peer.exe (built beside the test program)
// with its standard output on a pipe the test reads.
#include <windows.h>

#include <string>
#include <vector>

namespace ks::platform::peer {

class Child {
public:
    // Starts pipe_peer.exe with `args` (each quoted); false on failure.
    bool Start(const std::vector<std::string>& args) {
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring exe(self, n);
        exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"pipe_peer.exe";
        std::wstring cmd = L"\"" + exe + L"\"";
        for (const auto& a : args) cmd += L" \"" + std::wstring(a.begin(), a.end()) + L"\"";
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE wr = nullptr;
        if (!CreatePipe(&out_, &wr, &sa, 0)) return false;
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = wr;
        si.hStdError = wr;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi{};
        const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        CloseHandle(wr);
        if (!ok) return false;
        CloseHandle(pi.hThread);
        proc_ = pi.hProcess;
        return true;
    }
    // The next line of the child's output without its line break ("" at its end).
    std::string ReadLine() {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(out_, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
            if (c != '\r') line += c;
        }
        return line;
    }
    // Waits for the child (at most `ms`) and returns its exit code, -1 on time-out.
    int Wait(DWORD ms = 30000) {
        if (!proc_ || WaitForSingleObject(proc_, ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(proc_, &code);
        return static_cast<int>(code);
    }
    ~Child() {
        if (proc_) {
            if (Wait(0) == -1) TerminateProcess(proc_, 99);
            CloseHandle(proc_);
        }
        if (out_) CloseHandle(out_);
    }

private:
    HANDLE proc_ = nullptr;
    HANDLE out_ = nullptr;
};

}  // namespace ks::platform::peer
