#pragma once
// What differs between platforms in the TLS roots: the certificate parser that checks
// the bundle carried in the program (OpenSSL on POSIX systems, CryptoAPI on Windows),
// and where the system's own roots come from.
#include <cstddef>
#include <string>

namespace ks::api {

// The number of certificates in the bundle that parse; reading stops at the first block
// that does not.
size_t CountPemCertificates(const std::string& pem);

// A file or directory of roots that replaces the system's default ones, from the
// environment as the system's TLS library reads it (SSL_CERT_FILE and SSL_CERT_DIR on
// POSIX systems); empty for the default. Windows has its certificate store, used as is.
void SystemRootOverrides(std::string& file, std::string& dir);

}  // namespace ks::api
