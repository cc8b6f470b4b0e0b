#pragma once
// The service's own HTTPS identity: a self-signed certificate and its key, made once in
// the state folder and reused. Clients trust it by pointing their certificate settings
// at the certificate file itself (it is its own issuer), never by turning checks off.
#include <chrono>
#include <string>

#include "core/error.h"

namespace ks::local_service {

class TlsIdentity {
public:
    // The identity in `<stateDir>/tls/` (folder 0700: cert.pem, key.pem 0600). Made when
    // missing, unreadable, not a matching pair or expiring within a day; otherwise the
    // files are used as they are. The certificate names localhost, 127.0.0.1 and ::1.
    static Result<TlsIdentity> LoadOrCreate(const std::string& stateDir,
                                            std::chrono::hours validity = std::chrono::hours(24 * 825));

    const std::string& CertFile() const { return certFile_; }
    const std::string& KeyFile() const { return keyFile_; }
    // True when this call made new files (the first run, or the old ones were unusable).
    bool Created() const { return created_; }

private:
    std::string certFile_;
    std::string keyFile_;
    bool created_ = false;
};

}  // namespace ks::local_service
