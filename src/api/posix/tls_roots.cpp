/*
 * Two POSIX helpers for setting up the TLS roots. CountPemCertificates counts the certificates in
 * a PEM text. SystemRootOverrides reads the SSL_CERT_FILE and SSL_CERT_DIR overrides.
 */
#include "api/tls_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace ks::api {

size_t CountPemCertificates(const std::string& pem) {
    size_t count = 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++count;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the bundle reads as an error
    return count;
}

// An unset variable leaves the matching argument as it was passed in.
void SystemRootOverrides(std::string& file, std::string& dir) {
    if (const char* f = std::getenv("SSL_CERT_FILE")) file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR")) dir = d;
}

}  // namespace ks::api
