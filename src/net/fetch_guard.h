// Where a fetch whose address came from outside may lead. Such an address (a
// task's result address, a record's remote picture address, the address a
// client asks us to save, and every redirect of these) is judged on the
// address that the connection really uses, after name resolution:
//
//   - the studio's own listening port is refused on every address that is
//     not public, so no fetch ever reads our own API;
//   - loopback, private, link-local, unspecified and multicast addresses
//     (IPv4 and IPv6, mapped and translated forms included) are refused;
//   - except for the allowance: the image service's configured origin and
//     the hosts named in FITLOOM_FETCH_ALLOW_HOSTS, compared with the host
//     (and port, when the entry names one) of the address being fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fitloom::net {

// The environment variable that names further hosts a fetch may reach on a
// local or private address: entries "host", "host:port", "[v6]:port" or an
// origin "http://host:port", separated by commas.
inline constexpr const char* kFetchAllowHostsEnv = "FITLOOM_FETCH_ALLOW_HOSTS";

enum class AddressKind {
    public_address,
    loopback,
    private_network,
    link_local,
    unspecified,
    other_local
};

// The kind of a numeric IPv4 or IPv6 address; text that is not one counts as
// other_local (refused).
AddressKind classify_address(std::string_view ip);

// Adds an allowance entry (a host, host:port or an origin). Called at
// start-up, before requests are served.
void allow_fetch_host(std::string_view entry);

// The port the studio listens on; 0 until it is bound.
void set_own_port(int port);

// Why a connection to `ip`:`port`, made to fetch an address whose host is
// `url_host` (port `url_port`), is refused; nullopt when it may go ahead. The
// entries of kFetchAllowHostsEnv are read at the first call.
std::optional<std::string> fetch_refusal(std::string_view url_host, int url_port,
                                         std::string_view ip, int port);

}  // namespace fitloom::net
