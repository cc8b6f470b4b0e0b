/*
 * Loads or makes the service's HTTPS identity. LoadOrCreate makes the state folder and its tls
 * subfolder, then checks the existing cert.pem and key.pem with Usable. Only when that check fails
 * does it ask MakeIdentity for a fresh self-signed P-256 certificate and key as PEM text, and
 * write both files. OpenSSL objects sit in unique_ptrs with the Free deleter, so each early return
 * releases them, and OpensslError turns the oldest queued OpenSSL error into message text.
 */
#include "local_service/tls_identity.h"

#include "local_service/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace ks::local_service {

namespace {

// The overloads pick the matching OpenSSL free call by pointer type, so one deleter serves every
// Ptr type.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Takes the oldest queued error and clears the rest, so a later call does not report stale errors;
// with an empty queue the message is just `what`.
std::string OpensslError(std::string_view what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// True when the files hold a certificate and its key that stay valid for another day.
bool Usable(const std::string& certFile, const std::string& keyFile) {
    // A missing or unreadable file counts as unusable rather than as an error.
    Ptr<BIO> cb(BIO_new_file(certFile.c_str(), "r"));
    Ptr<BIO> kb(BIO_new_file(keyFile.c_str(), "r"));
    if (!cb || !kb) {
        ERR_clear_error();
        return false;
    }
    Ptr<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    // The certificate is usable only if the key actually pairs with the certificate's public key.
    bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    if (ok) {
        std::time_t soon = std::time(nullptr) + 24 * 3600;
        // X509_cmp_time is positive only when notAfter is later than now plus a day, and 0 on a
        // parse error. For example, a certificate expiring in 23 hours gives a negative result and
        // is remade.
        ok = X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0;
    }
    // Clearing here keeps failed reads from leaking into a later OpensslError.
    ERR_clear_error();
    return ok;
}

Error AddExt(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate, so the "hash" subject key identifier comes from
    // this certificate's own public key.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Error(OpensslError("certificate extension"));
    return {};
}

Result<std::pair<std::string, std::string>> MakeIdentity(std::chrono::hours validity) {
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return Error(OpensslError("generating a key"));
    Ptr<X509> cert(X509_new());
    if (!cert) return Error(OpensslError("allocating a certificate"));
    X509_set_version(cert.get(), 2);  // v3
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return Error(OpensslError("random serial"));
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
        BN_free(bn);
        return Error(OpensslError("certificate serial"));
    }
    BN_free(bn);
    // An hour back, for clocks a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Hours times 3600 gives seconds: the default 24 * 825 hours is 71,280,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()) * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ks-local-service (self-signed)"), -1, -1, 0);
    // Issuer equal to subject, with the signature at the end made by its own key, makes the
    // certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Its own issuer: clients load this very file as the one certificate they trust.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
                              std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"}}) {
        if (Error e = AddExt(cert.get(), nid, value)) return e;
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error(OpensslError("signing the certificate"));

    Ptr<BIO> cb(BIO_new(BIO_s_mem()));
    Ptr<BIO> kb(BIO_new(BIO_s_mem()));
    if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return Error(OpensslError("writing PEM"));
    }
    // BIO_get_mem_data gives a pointer and length with no terminating NUL, so the string is built
    // from both.
    auto text = [](BIO* b) {
        char* p = nullptr;
        const long n = BIO_get_mem_data(b, &p);
        return std::string(p, static_cast<size_t>(n));
    };
    return std::pair{text(cb.get()), text(kb.get())};
}

}  // namespace

Result<TlsIdentity> TlsIdentity::LoadOrCreate(const std::string& stateDir, std::chrono::hours validity) {
    if (stateDir.empty()) return Error("no state folder for the TLS identity");
    if (Error e = MakeStateDir(stateDir, 0755)) return e;
    const std::string dir = stateDir + "/tls";
    if (Error e = MakeStateDir(dir, 0700)) return e;
    ::chmod(dir.c_str(), 0700);
    TlsIdentity id;
    id.certFile_ = dir + "/cert.pem";
    id.keyFile_ = dir + "/key.pem";
    // Usable files are reused untouched, and created_ stays false.
    if (Usable(id.certFile_, id.keyFile_)) return id;
    auto made = MakeIdentity(validity);
    if (!made) return made.error();
    // The key first: a certificate on disk always has its key beside it.
    if (Error e = WriteFileAtomically(id.keyFile_, made->second, 0600)) return e;
    // The certificate is 0644, unlike the key, because clients read it as their trusted
    // certificate.
    if (Error e = WriteFileAtomically(id.certFile_, made->first, 0644)) return e;
    id.created_ = true;
    return id;
}

}  // namespace ks::local_service
