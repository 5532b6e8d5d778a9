// Which connections a fetch of an outside address may use.
#include "net/fetch_guard.h"

#include <gtest/gtest.h>

namespace {

using fitloom::net::AddressKind;
using fitloom::net::classify_address;
using fitloom::net::fetch_refusal;

TEST(FetchGuard, ClassifiesAddressesByWhereTheyLead) {
    struct Case {
        const char* ip;
        AddressKind kind;
    };
    const Case cases[] = {
        {"93.184.216.34", AddressKind::public_address},
        {"2606:2800:220:1::1", AddressKind::public_address},
        {"127.0.0.1", AddressKind::loopback},
        {"127.255.0.9", AddressKind::loopback},
        {"::1", AddressKind::loopback},
        {"[::1]", AddressKind::loopback},
        {"0.0.0.0", AddressKind::unspecified},
        {"0.1.2.3", AddressKind::unspecified},
        {"::", AddressKind::unspecified},
        {"10.0.0.1", AddressKind::private_network},
        {"172.16.0.1", AddressKind::private_network},
        {"172.31.255.255", AddressKind::private_network},
        {"172.32.0.1", AddressKind::public_address},
        {"192.168.1.1", AddressKind::private_network},
        {"100.64.0.1", AddressKind::private_network},
        {"fd00::1", AddressKind::private_network},
        {"fc12::1", AddressKind::private_network},
        {"169.254.169.254", AddressKind::link_local},
        {"fe80::1", AddressKind::link_local},
        {"fe80::1%eth0", AddressKind::link_local},
        {"224.0.0.1", AddressKind::other_local},
        {"255.255.255.255", AddressKind::other_local},
        {"ff02::1", AddressKind::other_local},
        // Mapped, compatible and translated forms lead to their IPv4 address.
        {"::ffff:127.0.0.1", AddressKind::loopback},
        {"::ffff:10.1.2.3", AddressKind::private_network},
        {"::ffff:8.8.8.8", AddressKind::public_address},
        {"::127.0.0.1", AddressKind::loopback},
        {"64:ff9b::a9fe:a9fe", AddressKind::link_local},
        {"not an address", AddressKind::other_local},
        {"", AddressKind::other_local},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_address(c.ip), c.kind) << c.ip;
}

TEST(FetchGuard, RefusesOurOwnPortAndLocalAddressesOutsideTheAllowance) {
    fitloom::net::set_own_port(6123);
    // The allowance takes three spellings: a whole URL, host with port, and a bare host. The first
    // two admit just the port they name, while the bare host admits any port except our own.
    fitloom::net::allow_fetch_host("http://127.0.0.1:7001/api/agent");
    fitloom::net::allow_fetch_host("[::1]:7002");
    fitloom::net::allow_fetch_host("Pictures.Local");
    struct Case {
        // host and url_port are what the address says; ip and port are where the connection would
        // really go. They are separate because a harmless name can resolve to a local address.
        const char* host;
        int url_port;
        const char* ip;
        int port;
        bool allowed;
    };
    const Case cases[] = {
        {"example.com", 443, "93.184.216.34", 443, true},
        {"127.0.0.1", 7001, "127.0.0.1", 7001, true},   // the allowed origin
        {"127.0.0.1", 7003, "127.0.0.1", 7003, false},  // another port of that host
        {"localhost", 7001, "127.0.0.1", 7001, false},  // the host by another name
        {"[::1]", 7002, "::1", 7002, true},
        {"pictures.local", 80, "192.168.4.4", 80, true},  // any port, any letter case
        {"evil.example", 80, "127.0.0.1", 80, false},     // a name that resolves locally
        {"evil.example", 80, "10.0.0.8", 80, false},
        {"evil.example", 80, "::ffff:127.0.0.1", 80, false},
        {"127.0.0.1", 6123, "127.0.0.1", 6123, false},       // our own port
        {"pictures.local", 6123, "127.0.0.1", 6123, false},  // ours even when allowed
        {"0.0.0.0", 6123, "0.0.0.0", 6123, false},
    };
    for (const auto& c : cases) {
        auto refusal = fetch_refusal(c.host, c.url_port, c.ip, c.port);
        // An empty result means the connection is allowed; otherwise it holds the reason as text.
        EXPECT_EQ(!refusal, c.allowed)
            << c.host << " " << c.ip << ":" << c.port << " " << refusal.value_or("");
        if (refusal) {
            // The reason has to name the host as it was asked for, not just the address it
            // resolved to.
            EXPECT_NE(refusal->find(c.host), std::string::npos) << *refusal;
        }
    }
    // The port is kept outside this test, so it is set back to keep 6123 from affecting tests that
    // run later in the same process.
    fitloom::net::set_own_port(0);
}

}  // namespace
