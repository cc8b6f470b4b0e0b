/*
 * Converts text between UTF-8 and UTF-16, and turns a Windows error number into the system's
 * message. Both conversions call the API twice: first to learn the length, then to fill a buffer
 * of exactly that size.
 */
#include "platform/win32/win_util.h"

#include <fmt/format.h>

namespace ks::platform::win32 {

std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    // A zero length means the conversion failed, so an empty result stands for both empty and
    // unconvertible input.
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string ErrorText(DWORD err) {
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    // Trailing line breaks, spaces and periods were trimmed above. A failed lookup, or a message
    // made only of those characters, falls back to the number.
    if (n == 0) return fmt::format("Windows error {}", err);
    return std::string(buf, n);
}

}  // namespace ks::platform::win32
