#pragma once
// A SOCKS5 client dialer (no authentication, or user name and password): connects to
// the proxy through a forward dialer and asks it to connect on to the destination.
#include <memory>
#include <string>

#include "api/proxy.h"

namespace ks::api {

class Socks5Dialer : public Dialer {
public:
    // Credentials are offered only when user is 1 to 255 bytes and password at most 255.
    Socks5Dialer(std::string network, std::string proxyAddr, std::string user, std::string password,
                 std::shared_ptr<Dialer> forward);
    Result<Socket> Dial(std::string_view network, std::string_view address, Deadline deadline) override;

    const std::string& proxyAddr() const { return addr_; }
    const std::string& user() const { return user_; }

private:
    std::string user_, password_, network_, addr_;
    std::shared_ptr<Dialer> forward_;
};

}  // namespace ks::api
