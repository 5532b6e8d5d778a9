/*
 * Decides whether a connection made for an outside address may go ahead, by classifying the
 * numeric address it would reach and then consulting a list of exceptions. Public addresses pass
 * without touching the list; other kinds are checked first against the studio's own port, then
 * against the allowed hosts. The list is shared by the whole process and guarded by one mutex,
 * while the own port is a separate atomic. Entries added in code and those from the environment go
 * through the same parser, which lowers the host's case, so the lookup is a plain comparison.
 */
#include "net/fetch_guard.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace fitloom::net {
namespace {

struct Entry {
    std::string host;  // lower case, without brackets
    int port = 0;      // 0: any port
};

// The mutex covers both the list and the flag, so concurrent first lookups append the
// environment's entries just once.
struct Allowance {
    std::mutex mutex;
    std::vector<Entry> entries;
    bool env_read = false;
};

Allowance& allowance() {
    static Allowance a;
    return a;
}

std::atomic<int> own_port{0};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// "http://host:port/path", "host:port", "[v6]:port", "host" or "[v6]".
std::optional<Entry> parse_entry(std::string_view text) {
    text = trim(text);
    if (auto scheme = text.find("://"); scheme != std::string_view::npos)
        text.remove_prefix(scheme + 3);
    text = text.substr(0, text.find_first_of("/?#"));
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    if (text.empty()) return std::nullopt;
    Entry entry;
    std::string_view host = text, port;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = text.substr(close + 2);
        }
    } else if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
        // Reached just when there is a single colon; a bare IPv6 address such as ::1 has more and
        // stays whole as the host, with no port.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!port.empty()) {
        int value = 0;
        for (char c : port) {
            // Testing `value` before the next digit is added keeps it at 655359 or less, so a long
            // run of digits cannot overflow the int.
            if (c < '0' || c > '9' || value > 65535) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // An explicit port 0 is rejected because 0 in an Entry stands for every port and would
        // widen the entry.
        if (value <= 0 || value > 65535) return std::nullopt;
        entry.port = value;
    }
    if (host.empty()) return std::nullopt;
    entry.host = lower(host);
    return entry;
}

void add_entries(Allowance& a, std::string_view list) {
    while (!list.empty()) {
        auto comma = list.find(',');
        // An entry that does not parse is skipped and the rest of the list still counts; when no
        // comma is left, substr takes the whole remainder.
        if (auto entry = parse_entry(list.substr(0, comma))) a.entries.push_back(*entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

AddressKind classify_v4(const std::uint8_t* b) {
    if (b[0] == 0) return AddressKind::unspecified;  // 0.0.0.0/8: "this network"
    if (b[0] == 127) return AddressKind::loopback;
    // For 172.16/12 the mask keeps the top four bits of the second byte: 172.20 gives 20 & 0xF0 =
    // 16 and matches, 172.32 gives 32 and does not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 100 && (b[1] & 0xC0) == 64))  // 100.64/10: carrier-grade NAT
        return AddressKind::private_network;
    if (b[0] == 169 && b[1] == 254) return AddressKind::link_local;
    if (b[0] >= 224) return AddressKind::other_local;  // multicast, reserved, broadcast
    return AddressKind::public_address;
}

}  // namespace

AddressKind classify_address(std::string_view ip) {
    std::string text(without_brackets(ip));
    // inet_pton does not accept a zone suffix, so fe80::1%eth0 is cut to fe80::1 first.
    if (auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return classify_v4(b.data());
    if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return AddressKind::other_local;

    auto zero = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    if (zero(0, 16)) return AddressKind::unspecified;
    if (zero(0, 15) && b[15] == 1) return AddressKind::loopback;
    // ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible) and 64:ff9b::a.b.c.d
    // (translated) lead to the IPv4 address they carry.
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return classify_v4(&b[12]);
    if (zero(0, 12)) return classify_v4(&b[12]);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12))
        return classify_v4(&b[12]);
    if ((b[0] & 0xFE) == 0xFC) return AddressKind::private_network;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressKind::link_local;       // fe80::/10
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressKind::private_network;  // fec0::/10
    if (b[0] == 0xFF) return AddressKind::other_local;                               // multicast
    return AddressKind::public_address;
}

void allow_fetch_host(std::string_view entry) {
    Allowance& a = allowance();
    std::lock_guard lock(a.mutex);
    if (auto parsed = parse_entry(entry)) a.entries.push_back(*parsed);
}

void set_own_port(int port) {
    own_port.store(port);
}

std::optional<std::string> fetch_refusal(std::string_view url_host, int url_port,
                                         std::string_view ip, int port) {
    const AddressKind kind = classify_address(ip);
    const std::string shown = std::string(url_host) + ":" + std::to_string(port) +
                              (lower(without_brackets(url_host)) == lower(without_brackets(ip))
                                   ? ""
                                   : " (" + std::string(ip) + ")");
    const int own = own_port.load();
    // Placed ahead of the allowance, so an allowed host cannot open the studio's own port on a
    // non-public address; while the port is still 0 the test is skipped.
    if (kind != AddressKind::public_address && own != 0 && port == own)
        return "refused to fetch from " + shown + ": the studio's own port";
    if (kind == AddressKind::public_address) return std::nullopt;

    Allowance& a = allowance();
    std::lock_guard lock(a.mutex);
    if (!a.env_read) {
        a.env_read = true;
        if (const char* env = std::getenv(kFetchAllowHostsEnv)) add_entries(a, env);
    }
    const std::string host = lower(without_brackets(url_host));
    for (const Entry& entry : a.entries) {
        // Compares the port of the URL, not the `port` argument: an entry `nas:8080` admits host
        // nas at 8080 only, while `nas` admits it at every port.
        if (entry.host == host && (entry.port == 0 || entry.port == url_port)) return std::nullopt;
    }
    return "refused to fetch from " + shown + ": not a public address";
}

}  // namespace fitloom::net
