// Autofill advice for stored credentials, one case per rule and the order of the lines.
#include "api/autofill_warnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nuvrel::api {
namespace {

// Both texts are written out in full, so a change of wording in the advice fails Cases even when
// the rules still hold.
const std::string kMissingIdentity =
    "there is a password but no `username` or `email` field, so autofill has nothing to put in the identity box";
const std::string kMissingPassword =
    "there is a username but no `password` field, so autofill has nothing to put in the password box";

// The caller passes the name with its quotes and escapes already in place, so a case spells out
// exactly how a field name is printed.
std::string combined(std::string_view quoted) {
    return "the field " + std::string(quoted) +
           " holds an identity and a secret in one value; split it into separate `username` and `password` fields";
}
std::string alias(std::string_view quoted, std::string_view canonical) {
    return "the field " + std::string(quoted) +
           " looks like a credential field but is not one autofill looks for; rename it to `" + std::string(canonical) +
           "` and move any explanation into a `notes` field";
}

// Takes the fields by value and sorts them, so a case may list them in any order while its wanted
// lines follow the sorted one: b and a go in, and the line for "a" comes out first.
std::vector<std::string> warn(std::vector<FieldPair> fields) {
    std::sort(fields.begin(), fields.end());
    return autofill_warnings(fields);
}

TEST(AutofillWarnings, Cases) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<FieldPair> fields;
        V want;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"both present", {{" UserName ", "ann"}, {"PASSWORD", "x"}, {"pwd", "y"}, {"note", "a@b.c / second"}}, {}},
        {"password and notes", {{"password", "x"}, {"notes", "n"}}, {kMissingIdentity}},
        {"email and url", {{"email", "a@b.c"}, {"url", "https://x"}}, {kMissingPassword}},
        {"login combines", {{"login", "a@b.c / hunter2"}}, {combined("\"login\""), alias("\"login\"", "username")}},
        {"two combined",
         {{"b", "bob@x.y / one"}, {"a", "alice / two"}},
         {"this block holds 2 separate credentials; a block fills one login, so give each its own block",
          combined("\"a\""), combined("\"b\"")}},
        {"aliases of password",
         {{"Pwd", "x"}, {"Password (old)", "y"}},
         {alias("\"Password (old)\"", "password"), alias("\"Pwd\"", "password")}},
        {"user name is only an alias",
         {{"User Name", "ann"}, {"password", "x"}},
         {alias("\"User Name\"", "username"), kMissingIdentity}},
        {"empty values take no part", {{"password", "x"}, {"username", ""}, {"pwd", ""}}, {kMissingIdentity}},
        {"passphrase alone", {{"passphrase", "x"}}, {}},
        {"quoting",
         {{"my \"password\"\t\\ \xe2\x80\x8b", "x"}},
         {alias("\"my \\\"password\\\"\\t\\\\ \\u{200b}\"", "password")}},
    };
    // Whole vectors are compared, so a missing, extra or misplaced line fails the case.
    for (const auto& c : cases) EXPECT_EQ(warn(c.fields), c.want) << c.what;
}

TEST(AutofillWarnings, WhatCountsAsCombined) {
    // The same value is judged by its field: "ann / pw" counts under secret but not under url or "
    // Email ". The left part matters too: "ann" passes where "ab", "123-45" and "ann b" do not.
    // Exactly one slash with blanks around it is needed, and something after it.
    const std::pair<FieldPair, bool> cases[] = {
        {{"login", "a@b.c / hunter2"}, true},
        {{"secret", "  ann / pw  "}, true},
        {{"secret", "\xc3\xa9t\xc3\xa9 / pw"}, true},
        {{"url", "ann / pw"}, false},
        {{" Email ", "ann / pw"}, false},
        {{"secret", "https://ann / pw"}, false},
        {{"secret", "123-45 / pw"}, false},
        {{"secret", "ab / pw"}, false},
        {{"secret", "ann b / pw"}, false},
        {{"secret", "ann / pw / more"}, false},
        {{"secret", "ann/pw"}, false},
        {{"secret", "ann /  "}, false},
    };
    for (const auto& [f, want] : cases) EXPECT_EQ(holds_identity_and_secret(f), want) << f.first << "=" << f.second;
}

TEST(AutofillWarnings, AliasTable) {
    // nullopt covers canonical names as well as unrelated ones. An added word can change the
    // answer: email is no alias but "email (work)" is one of username, and passphrase is none but
    // "master passphrase" is one of password.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"pwd", "password"},          {"pass", "password"},         {"passwd", "password"},
        {"user", "username"},         {"login", "username"},        {"e-mail", "username"},
        {"account", "username"},      {"user name", "username"},    {"password", std::nullopt},
        {"email", std::nullopt},      {"passphrase", std::nullopt}, {"master passphrase", "password"},
        {"email (work)", "username"}, {"api key", std::nullopt},    {"token", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(alias_canonical_name(name), want) << name;
}

}  // namespace
}  // namespace nuvrel::api
