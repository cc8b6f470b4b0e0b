#pragma once
// Small helpers of the Windows platform layer: UTF-8 and UTF-16 names, and the text of a
// Windows error number.
#include <windows.h>

#include <string>

namespace ks::platform::win32 {

// The UTF-16 form of a UTF-8 text (invalid sequences become U+FFFD).
std::wstring Widen(const std::string& s);
// The UTF-8 form of a UTF-16 text.
std::string Narrow(const std::wstring& w);

// The system's message for a Windows error number, without the trailing line break;
// "Windows error <n>" when the system has none.
std::string ErrorText(DWORD err);

}  // namespace ks::platform::win32
