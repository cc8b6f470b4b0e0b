/*
 * Counts the PEM certificate blocks in a string that decode and parse as X.509 through the Windows
 * CryptoAPI, scanning front to back and stopping at the first block that fails; the override
 * function hands back empty paths.
 */
#include "api/tls_roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string_view>
#include <vector>

namespace ks::api {

size_t CountPemCertificates(const std::string& pem) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view rest(pem);
    size_t count = 0;
    while (true) {
        size_t b = rest.find(kBegin);
        if (b == std::string_view::npos) break;
        // Searching from the begin marker skips any end marker that comes before it.
        size_t e = rest.find(kEnd, b);
        if (e == std::string_view::npos) break;
        std::string_view block = rest.substr(b, e + kEnd.size() - b);
        rest.remove_prefix(e + kEnd.size());
        DWORD size = 0;
        // With a null buffer this call only reports the decoded size.
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                  nullptr))
            break;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                  nullptr, nullptr))
            break;
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        // Any failure ends the scan; earlier blocks stay counted.
        if (!cert) break;
        CertFreeCertificateContext(cert);
        ++count;
    }
    return count;
}

void SystemRootOverrides(std::string& file, std::string& dir) {
    file.clear();
    dir.clear();
}

}  // namespace ks::api
