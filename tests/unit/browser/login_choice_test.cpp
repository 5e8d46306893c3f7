// The credential a browser login fills in: the block chosen by label or site, its URL field, its
// field map, and the hosts of URLs as a browser parses them.
#include "browser/login_choice.hpp"

#include <gtest/gtest.h>

namespace nuvrel::browser {
namespace {

// Fields stay a list, so repeated keys and their order survive; the tests below depend on both.
pages::SecretBlock block(std::string label, std::vector<std::pair<std::string, std::string>> fields) {
    pages::SecretBlock b;
    b.label = std::move(label);
    for (auto& [k, v] : fields) b.fields.push_back({k, base::SecretString(v)});
    return b;
}

TEST(UrlSite, Table) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> scheme, host;
    };
    const Case cases[] = {
        {"https://BANK.example:8443/x", "https", "bank.example"},
        {"  HTTPS://user:pw@Bank.Example/login?q#f ", "https", "bank.example"},
        {"https:bank.example/login", "https", "bank.example"},
        {"https:\\\\bank.example\\login", "https", "bank.example"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https", "xn--bcher-kva.example"},
        {"https://%62ank.example/", "https", "bank.example"},
        {"http://0x7f.1/", "http", "127.0.0.1"},
        {"http://192.168.0.257/", std::nullopt, std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]:80/", "http", "[::1]"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]"},
        {"https://bank.example:65536/", std::nullopt, std::nullopt},
        {"https://bank.example:8x/", std::nullopt, std::nullopt},
        {"https://ex ample.test/", std::nullopt, std::nullopt},
        {"https://", std::nullopt, std::nullopt},
        {"bank.example", std::nullopt, std::nullopt},
        {"bank.example/login", std::nullopt, std::nullopt},
        {"localhost:8080", std::nullopt, std::nullopt},
        {"/login", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"mailto:a@bank.example", std::nullopt, std::nullopt},
        {"app://Bank.Example/x", "app", "Bank.Example"},
        {"file:///etc/passwd", std::nullopt, std::nullopt},
        {"file://server/share", "file", "server"},
    };
    for (const auto& c : cases) {
        const auto site = url_site(c.url);
        // Host and scheme are set together or not at all in each row, so testing the host is
        // enough before both are read below. The ASSERT stops the test before an absent value
        // could be used.
        ASSERT_EQ(site.has_value(), c.host.has_value()) << c.url;
        if (!site) continue;
        EXPECT_EQ(site->scheme, *c.scheme) << c.url;
        EXPECT_EQ(site->host, *c.host) << c.url;
    }
    // An absent URL gives an absent host, so callers can pass an optional field straight in.
    EXPECT_FALSE(url_host(std::nullopt));
    EXPECT_EQ(url_host("https://Bank.example/"), "bank.example");
}

TEST(UrlSite, AddressHostsAreMarked) {
    struct Case {
        std::string_view url;
        bool ip;
    };
    const Case cases[] = {
        {"https://127.0.0.1/", true},  {"http://0x7f.1/", true},    {"https://[::1]:8443/", true},
        {"file://10.0.0.1/x", true},   {"app://[::1]/", true},      {"https://bank.example/", false},
        {"https://localhost/", false}, {"app://10.0.0.1/x", false},  // an opaque host is no address
    };
    for (const auto& c : cases) {
        const auto site = url_site(c.url);
        ASSERT_TRUE(site) << c.url;
        EXPECT_EQ(site->ip_address, c.ip) << c.url;
    }
}

TEST(BlockUrlField, UrlThenSiteThenWebsiteValueUnchanged) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::optional<std::string_view> url;
    };
    // The key decides, not the position: site beats website even when it comes second. Keys match
    // by exact case, so "URL" is not found. An empty value is still a value and gives "", not an
    // absent result, and of two url fields the first counts.
    const Case cases[] = {
        {{{"site", "s"}, {"url", "u"}}, "u"},
        {{{"url", "u"}, {"site", "s"}}, "u"},
        {{{"website", "w"}, {"site", "s"}}, "s"},
        {{{"website", ""}}, ""},
        {{{"URL", "u"}, {"password", "p"}}, std::nullopt},
        {{{"url", "first"}, {"url", "second"}}, "first"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto b = block("x", c.fields);
        EXPECT_EQ(block_url_field(b.fields), c.url);
    }
}

// Of repeated keys the last counts here, the opposite of the URL lookup above, so the two can
// disagree about a block with two url fields. Keys that differ only in case stay separate, and
// "Password" sorts first because P is 0x50 and p is 0x70.
TEST(FieldsToMap, LastRepeatWinsAndKeysInByteOrder) {
    const auto b = block("x", {{"user", "x"}, {"url", "u"}, {"password", "p"}, {"Password", "P"}, {"user", "y"}});
    const auto m = fields_to_map(b.fields);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Password", "password", "url", "user"}));
    EXPECT_EQ(m.at("user").view(), "y");
}

TEST(SelectLoginBlock, Table) {
    // The second URL has no scheme and so yields no host. That is why asking for bank.example
    // finds only "Bank", although both texts contain the name.
    const std::vector<pages::SecretBlock> two_sites{
        block("Bank", {{"username", "a"}, {"password", "1"}, {"url", "https://bank.example/login"}}),
        block("Bank bare", {{"password", "2"}, {"url", "bank.example"}}),
    };
    const std::vector<pages::SecretBlock> same_host{
        block("Personal", {{"password", "1"}, {"url", "https://bank.example/personal"}}),
        block("Business", {{"password", "2"}, {"url", "https://bank.example/business"}}),
    };
    // "Password" with a capital does not make a block a login, so this page has none.
    const std::vector<pages::SecretBlock> capital_p{
        block("Notes", {{"note", "n"}}),
        block("Shouting", {{"Password", "1"}}),
    };
    // A block without a password field does not count as a login, which leaves exactly one to
    // choose from.
    const std::vector<pages::SecretBlock> one_login{
        block("Notes", {{"note", "n"}}),
        block("Only", {{"password", "1"}, {"url", "https://elsewhere.example/"}}),
    };
    struct Case {
        std::string_view name;
        const std::vector<pages::SecretBlock>* blocks;
        std::optional<std::string_view> label, host;
        // Holds the chosen label or the full error text; the loop turns either outcome into one
        // string to compare.
        std::string chosen_or_error;
    };
    // A label decides first and needs no password field; an unknown one is an error, with no
    // fallback to the host. Without a label, a single login is returned whatever the host. The
    // host matters only among several logins, and it must pick out exactly one: no match and two
    // matches give the same error, which lists the labels in page order.
    const Case cases[] = {
        {"host picks the parsed url", &two_sites, std::nullopt, "bank.example", "Bank"},
        {"no host, two logins", &two_sites, std::nullopt, std::nullopt,
         "this page has 2 logins; pass 'label' to choose one of: Bank, Bank bare"},
        {"both match the host", &same_host, std::nullopt, "bank.example",
         "this page has 2 logins; pass 'label' to choose one of: Personal, Business"},
        {"host matches none", &same_host, std::nullopt, "evil.example",
         "this page has 2 logins; pass 'label' to choose one of: Personal, Business"},
        {"label wins over host", &same_host, "Business", "evil.example", "Business"},
        {"label without password field", &capital_p, "Notes", std::nullopt, "Notes"},
        {"label missing", &same_host, "Savings", std::nullopt, "no secret block labelled 'Savings' on this page"},
        {"key compared case-sensitively", &capital_p, std::nullopt, std::nullopt,
         "no secret block on this page has a 'password' field"},
        {"one login whatever the host", &one_login, std::nullopt, "bank.example", "Only"},
    };
    for (const auto& c : cases) {
        const auto r = select_login_block(*c.blocks, c.label, c.host);
        EXPECT_EQ(r ? r->label : r.error(), c.chosen_or_error) << c.name;
    }
    // The result carries the fields as well as the label: all three of the chosen block, with the
    // password of "Bank" and not that of its neighbour.
    const auto r = select_login_block(two_sites, std::nullopt, "bank.example");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fields.size(), 3u);
    EXPECT_EQ(r->fields.at("password").view(), "1");
}

}  // namespace
}  // namespace nuvrel::browser
