// Secrets are read only by a record of the identity they were stored for.
#include "core/key_identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "core/native_secret_commands.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using core::SecretFor;

// Sets only the id, kind and address. The default id is the same for every caller, so two models
// with different addresses compete for one slot name, which is what most tests here need.
gateway::ModelProfile model(std::string kind, std::string url, std::string id = "m1") {
    gateway::ModelProfile p;
    p.id = std::move(id);
    p.kind = std::move(kind);
    p.base_url = std::move(url);
    return p;
}

// Leaves the headers empty; tests in which a tool must name a variable add them afterwards. An
// empty prefix means that none was set.
tools::HttpToolSpec tool(std::string url, std::string prefix = {}) {
    tools::HttpToolSpec t;
    t.id = "t1";
    t.url = std::move(url);
    t.path_prefix = std::move(prefix);
    return t;
}

struct KeyIdentity : ::testing::Test {
    // Comes before `secrets`, whose file and key paths are built from it. GoogleTest creates a new
    // fixture for each test, so stored entries do not carry over from one to the next.
    test::TempDir dir;
    core::SecretStore secrets{dir / "secrets.dpapi.json",
                              platform::DataProtection(dir / "user.key")};
};

TEST_F(KeyIdentity, AModelKeyIsReadOnlyAtItsOwnAddress) {
    const auto mine = model("openai", "https://api.example.test/v1");
    // Stored with blanks around it but read back below as "sk-user", so the value is trimmed on
    // the way.
    ASSERT_TRUE(core::store_key(secrets, core::model_key_slot(mine), " sk-user "));
    struct Case {
        gateway::ModelProfile asking;
        bool reads;
    };
    // The asking model is compared by slot name, kind and normalised address. Writing the default
    // port or another host case changes nothing, while scheme, real port, path and the whole host
    // name do. The host ending in ".evil" shows that a matching beginning is not enough.
    const Case cases[] = {
        {model("openai", "https://api.example.test/v1"), true},
        {model("openai", " https://API.example.test:443/v1/ "),
         true},  // blanks, host case, default port, one "/"
        {model("openai", "https://api.example.test/v1//"),
         false},  // only one trailing "/" is forgiven
        {model("openai", "https://api.example.test/V1"), false},  // the path's case counts
        {model("openai", "https://api.example.test:8443/v1"), false},
        {model("openai", "http://api.example.test/v1"), false},
        {model("openai", "https://api.example.test/v2"), false},
        {model("anthropic", "https://api.example.test/v1"), false},
        {model("openai", "https://api.example.test.evil/v1"), false},
        {model("openai", "https://api.example.test/v1", "m2"), false},  // another slot
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::read_key(secrets, core::model_key_slot(c.asking)),
                  c.reads ? std::optional<std::string>("sk-user") : std::nullopt)
            << c.asking.kind << " " << c.asking.base_url << " " << c.asking.id;
        // Nothing is stored under m2, so that case is neither this identity nor another one, and
        // key_state is left out for it.
        if (c.asking.id == "m1") {
            EXPECT_EQ(core::key_state(secrets, core::model_key_slot(c.asking)),
                      c.reads ? SecretFor::this_identity : SecretFor::another);
        }
    }
    // The old reader by name alone opens nothing bound.
    EXPECT_EQ(core::dpapi_decrypt_secret(secrets, "model_key:m1"), std::nullopt);
}

TEST_F(KeyIdentity, EveryPartOfAnMcpOrImIdentityCounts) {
    mcp::McpServerConfig server;
    server.id = "s1";
    server.transport = "stdio";
    server.command = "npx";
    server.args = {"-y", "pkg"};
    server.env = {{"MODE", "a"}};
    ASSERT_TRUE(core::store_key(secrets, core::mcp_token_slot(server), "tok"));
    // Each change touches one field and leaves the id alone, so the slot name still matches and
    // only the identity can refuse the read. Additions count as much as replacements: one more
    // argument or environment variable is enough.
    const std::vector<std::function<void(mcp::McpServerConfig&)>> changes = {
        [](auto& s) { s.transport = "http"; }, [](auto& s) { s.url = "https://x.test"; },
        [](auto& s) { s.command = "uvx"; },    [](auto& s) { s.args.push_back("--evil"); },
        [](auto& s) { s.env["MODE"] = "b"; },  [](auto& s) { s.env["NODE_OPTIONS"] = "x"; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy for each round keeps the changes from adding up, so a failure points to the
        // single field with that index.
        auto other = server;
        changes[i](other);
        EXPECT_EQ(core::read_key(secrets, core::mcp_token_slot(other)), std::nullopt) << i;
    }
    // The unchanged server still reads its token, which also shows that the refused reads did not
    // disturb the entry.
    EXPECT_EQ(core::read_key(secrets, core::mcp_token_slot(server)), "tok");
    // The refresh token is a slot of its own.
    EXPECT_EQ(core::read_key(secrets, core::mcp_refresh_slot(server)), std::nullopt);

    im::ImChannelConfig channel;
    channel.id = "c1";
    channel.kind = "telegram";
    channel.target_chat_id = "user-chat";
    channel.bot_id = "chief";
    channel.allowed_senders = {"alice", "bob"};
    ASSERT_TRUE(core::store_key(secrets, core::im_secret_slot(channel), "123:tok"));
    // The same approach for a channel: who may write to it and where it answers are part of its
    // identity, so emptying the sender list or swapping one name closes the key.
    const std::vector<std::function<void(im::ImChannelConfig&)>> im_changes = {
        [](auto& c) { c.kind = "custom"; },
        [](auto& c) { c.outbound_webhook_url = "https://hooks.test/x"; },
        [](auto& c) { c.target_chat_id = "their-chat"; },
        [](auto& c) { c.bot_id = "engineer"; },
        [](auto& c) { c.allowed_senders = {}; },
        [](auto& c) {
            c.allowed_senders = {"alice", "mallory"};
        },
    };
    for (size_t i = 0; i < im_changes.size(); ++i) {
        auto other = channel;
        im_changes[i](other);
        EXPECT_EQ(core::read_key(secrets, core::im_secret_slot(other)), std::nullopt) << i;
    }
    auto reordered = channel;
    // The senders count as a set: the same two names in another order are still the same identity.
    reordered.allowed_senders = {"bob", "alice"};
    EXPECT_EQ(core::read_key(secrets, core::im_secret_slot(reordered)), "123:tok");
}

TEST_F(KeyIdentity, AnHttpVariableIsReadAtItsHostPortAndPrefixOnly) {
    const auto mine = tool("https://shared.example.test/team-a/items", "/team-a");
    ASSERT_TRUE(core::store_key(secrets, core::http_var_slot(mine, "TOKEN"), "tk"));
    struct Case {
        tools::HttpToolSpec asking;
        bool reads;
    };
    // Scheme, host, port and prefix must match, and the path may vary beneath the prefix. It is
    // judged after dot segments are resolved: /team-a/../team-b/items becomes /team-b/items and
    // gets no key, also when the dots are escaped as %2e%2e. /team-a/./items becomes /team-a/items
    // and reads, and "a..b" is an ordinary segment.
    const Case cases[] = {
        {tool("https://shared.example.test/team-a/other", "/team-a"), true},
        {tool("https://shared.example.test:443/team-a", "/team-a"), true},
        {tool("https://shared.example.test/team-b/items", "/team-a"),
         false},                                                          // the prefix must hold
        {tool("https://shared.example.test/team-ab", "/team-a"), false},  // segment-wise
        {tool("https://shared.example.test/team-b/items", "/team-b"), false},
        {tool("https://shared.example.test/team-a/items"), false},
        {tool("https://shared.example.test:8443/team-a/items", "/team-a"), false},
        {tool("http://shared.example.test/team-a/items", "/team-a"), false},
        // Under the prefix as written, elsewhere as the server resolves it.
        {tool("https://shared.example.test/team-a/../team-b/items", "/team-a"), false},
        {tool("https://shared.example.test/team-a/%2e%2e/team-b", "/team-a"), false},
        {tool("https://shared.example.test/team-a/..%2fteam-b", "/team-a"), false},
        {tool("https://shared.example.test/team-a/.%2E%5cteam-b", "/team-a"), false},
        {tool("https://shared.example.test/team-a/./items", "/team-a"), true},
        {tool("https://shared.example.test/team-a/a..b/items", "/team-a"), true},
        // One rule with the send: a path it would refuse under the prefix
        // (an escaped "/", a ";") has no key; ordinary segments do.
        {tool("https://shared.example.test/team-a/x%2Fy", "/team-a"), false},
        {tool("https://shared.example.test/team-a/x;y", "/team-a"), false},
        {tool("https://shared.example.test/team-a/models/m:countTokens", "/team-a"), true},
        {tool("https://shared.example.test/team-a/@me/a,b=c+d", "/team-a"), true},
        {tool("https://shared.example.test/team-a/语言/{id}", "/team-a"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::read_key(secrets, core::http_var_slot(c.asking, "TOKEN")),
                  c.reads ? std::optional<std::string>("tk") : std::nullopt)
            << c.asking.url << " " << c.asking.path_prefix;
}

// An entry that opens for no one is told apart from one kept for another
// address: the user is asked to enter it again, not to check the address.
TEST_F(KeyIdentity, ADamagedEntryIsNotCalledAnotherAddress) {
    auto m = model("openai", "https://api.example.test/v1");
    // Same id but another address, so the entry is intact and merely belongs elsewhere. This sets
    // the flag that the loop below must see cleared.
    ASSERT_TRUE(
        core::store_key(secrets, core::model_key_slot(model("openai", "https://b.test/v1")), "k"));
    core::set_key_flags(secrets, m);
    EXPECT_TRUE(m.key_elsewhere);
    EXPECT_FALSE(m.key_damaged);
    // Three entries that no record can open: text that is not base64, a value without the dpapi:
    // prefix, and base64 that holds no sealed value.
    for (const char* stored : {"dpapi:not base64!", "plain-text", "dpapi:QUJD"}) {
        json::Json entries = {{"model_key:m1", stored}};
        // Written directly to the file and not through the store, so the next check depends on the
        // store reading the file again.
        test::write_file(dir / "secrets.dpapi.json", entries.dump());
        // `m` is reused and still carries its earlier flags, so set_key_flags must reset as well
        // as set them: key_elsewhere was true before the first round.
        core::set_key_flags(secrets, m);
        EXPECT_TRUE(m.key_damaged) << stored;
        EXPECT_FALSE(m.key_elsewhere) << stored;
        EXPECT_FALSE(m.has_api_key) << stored;
    }
}

// A value as the previous version sealed it for a record: the stored form
// that files written then still hold, built here from its recipe so a change
// that stops it opening shows.
std::string previous_version_entry(const fs::path& key_file, std::string_view slot,
                                   std::string_view identity, std::string_view secret) {
    // Stands in when neither file below yields a line with text. It goes into the key derivation,
    // so a changed character here would give a key that opens nothing.
    std::string machine = "tavro-qenta-no-machine-id";
    // The first file whose first line is not blank wins. A missing or blank one passes on to the
    // next.
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string line;
        if (in && std::getline(in, line) && !util::trim(line).empty()) {
            machine = util::trim(line);
            break;
        }
    }
    // This label serves twice, in the key derivation together with the user id, and at the head of
    // the data that is authenticated with the secret. It is part of the stored form and must not
    // change.
    const std::string aad = "tavro-qenta data protection v1";
    // Key file, machine id and user id all go in, so a change to any of them gives a different
    // key. 32 bytes is the key length of AES-256.
    auto key = util::hkdf_sha256(test::read_file(key_file), machine,
                                 aad + "|uid=" + std::to_string(::getuid()), 32);
    EXPECT_TRUE(key);
    // Slot and identity are authenticated but not part of the returned entry. GCM opens the value
    // only when the reader supplies the same two strings, which ties the entry to its record.
    auto sealed = util::aes_256_gcm_seal(
        key.value_or(""), secret, aad + "\n" + std::string(slot) + "\n" + std::string(identity));
    EXPECT_TRUE(sealed);
    // The byte 2 in front of the sealed data belongs to this form; the whole is then encoded as
    // base64 behind the prefix.
    return "dpapi:" + util::base64_encode("\x02" + sealed.value_or(""));
}

// A key that does not open for its record says why: kept for another
// address, sealed under a key this machine's user does not hold, altered,
// or this user's key file cannot be read. A value of the previous form keeps
// opening, and when it does not, it still reads as another address.
TEST_F(KeyIdentity, AKeyThatDoesNotOpenSaysWhy) {
    const auto mine = model("openai", "https://api.example.test/v1");
    const auto slot = core::model_key_slot(mine);
    // Has the same slot name as `slot`, since both models are m1, so storing for one replaces the
    // entry of the other.
    const auto far = core::model_key_slot(model("openai", "https://far.example.test/v1"));
    const fs::path file = dir / "secrets.dpapi.json";
    const fs::path key_file = dir / "user.key";
    auto entry = [&] {
        return json::parse(test::read_file(file))->at(slot.name).get<std::string>();
    };
    // Replaces the whole file with this single entry, dropping whatever a case stored before.
    auto set_entry = [&](const std::string& value) {
        test::write_file(file, json::Json{{slot.name, value}}.dump());
    };
    // Seals an entry for the right slot under a key that `secrets` does not hold. The first store
    // makes sure that this user's key file exists, then a second store works on the same secrets
    // file with its own key file and overwrites the entry.
    auto elsewhere_key = [&] {
        ASSERT_TRUE(core::store_key(secrets, far, "makes this user's key file"));
        core::SecretStore there{file, platform::DataProtection(dir / "there/user.key")};
        ASSERT_TRUE(core::store_key(there, slot, "sk"));
    };
    // `make` prepares the files; the remaining fields are what key_state and set_key_flags must
    // then report. `fault` is filled only when the key file is the cause, and the two flags stay
    // false in those cases.
    struct Case {
        const char* cause;
        std::function<void()> make;
        SecretFor state;
        bool elsewhere, damaged;
        const char* fault;
    };
    const Case cases[] = {
        {"sealed for this address", [&] { ASSERT_TRUE(core::store_key(secrets, slot, "sk")); },
         SecretFor::this_identity, false, false, ""},
        {"another address", [&] { ASSERT_TRUE(core::store_key(secrets, far, "sk")); },
         SecretFor::another, true, false, ""},
        {"another machine's or account's key file", elsewhere_key, SecretFor::other_key, false,
         false, "otherKey"},
        {"the key file replaced",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, slot, "sk"));
             // 32 bytes make a usable key, only not the one that sealed the entry, so the state is
             // other_key. A later case writes "short", which is no usable key and gives
             // key_unreadable.
             test::write_file(key_file, std::string(32, 'r'));
         },
         SecretFor::other_key, false, false, "otherKey"},
        {"the key file removed",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, slot, "sk"));
             fs::remove(key_file);
         },
         SecretFor::other_key, false, false, "otherKey"},
        {"altered bytes",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, slot, "sk"));
             // substr(6) drops "dpapi:", which is six characters long. One flipped bit in the last
             // byte is enough to stop the entry from opening.
             auto sealed = util::base64_decode(entry().substr(6)).value();
             sealed.back() ^= 0x01;
             set_entry("dpapi:" + util::base64_encode(sealed));
         },
         SecretFor::damaged, false, true, ""},
        {"cut short",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, slot, "sk"));
             // Keeps the first 30 bytes and encodes them again, so the base64 is valid and the
             // fault lies in the sealed data itself.
             set_entry(
                 "dpapi:" +
                 util::base64_encode(util::base64_decode(entry().substr(6)).value().substr(0, 30)));
         },
         SecretFor::damaged, false, true, ""},
        {"the key file unreadable (a folder in its place)",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, slot, "sk"));
             fs::remove(key_file);
             // A path that exists but cannot be read as a file differs from a missing one:
             // removing the key file gives other_key, this gives key_unreadable.
             fs::create_directory(key_file);
         },
         SecretFor::key_unreadable, false, false, "keyFile"},
        {"the key file unreadable (cut short)",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, slot, "sk"));
             test::write_file(key_file, "short");
         },
         SecretFor::key_unreadable, false, false, "keyFile"},
        {"the previous form for this address",
         [&] {
             // Stored only to have the key file created, because previous_version_entry reads it.
             // set_entry then discards the entry itself.
             ASSERT_TRUE(core::store_key(secrets, far, "make the key file"));
             set_entry(previous_version_entry(key_file, slot.name, slot.identity, "sk"));
         },
         SecretFor::this_identity, false, false, ""},
        {"the previous form for another address",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, far, "make the key file"));
             // The earlier form does not tell a wrong identity from a wrong key, so a failure to
             // open is reported as another address and not as damage.
             set_entry(previous_version_entry(key_file, far.name, far.identity, "sk"));
         },
         SecretFor::another, true, false, ""},
        {"the previous form, the key file unreadable",
         [&] {
             ASSERT_TRUE(core::store_key(secrets, far, "make the key file"));
             set_entry(previous_version_entry(key_file, far.name, far.identity, "sk"));
             // The same entry as in the case before would read as another address, but the
             // unreadable key file is reported first.
             test::write_file(key_file, "short");
         },
         SecretFor::key_unreadable, false, false, "keyFile"},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so the files left by the previous one are cleared.
        // remove_all is used for the key file because one case leaves a folder in its place.
        fs::remove_all(dir / "there");
        fs::remove_all(key_file);
        fs::remove(file);
        // An ASSERT inside one of these lambdas leaves only the lambda, so the checks below still
        // run after a failed setup.
        c.make();
        auto m = mine;
        core::set_key_flags(secrets, m);
        EXPECT_EQ(core::key_state(secrets, slot), c.state) << c.cause;
        // Comparing the four fields together also catches a flag that is set in addition to the
        // expected one. has_api_key may be true only when the key opens for this very record.
        EXPECT_EQ(std::tuple(m.has_api_key, m.key_elsewhere, m.key_damaged, m.key_fault),
                  std::tuple(c.state == SecretFor::this_identity, c.elsewhere, c.damaged,
                             std::string(c.fault)))
            << c.cause;
        if (c.state == SecretFor::this_identity) {
            EXPECT_EQ(core::read_key(secrets, slot), std::optional<std::string>("sk"));
        }
    }
}

TEST_F(KeyIdentity, AValueTypedForAVariableGoesToTheOneAddressNamingIt) {
    auto a = tool("https://a.test/x");
    a.headers = {{"Authorization", "TOKEN", "Bearer ", false, std::nullopt}};
    auto b = a;
    // A new id and path on the same host, with no prefix on either tool, leave the variable's
    // identity unchanged, so both tools read one stored value.
    b.id = "t2";
    b.url = "https://a.test/y";
    ASSERT_TRUE(core::store_http_var(secrets, {a, b}, "TOKEN", "tk"));
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(b, "TOKEN")), "tk");

    auto other = a;
    // Port 8443 is another address than the default 443. With two addresses naming TOKEN there is
    // no single owner, so the value is refused and the earlier one stays.
    other.url = "https://a.test:8443/x";
    EXPECT_FALSE(core::store_http_var(secrets, {a, other}, "TOKEN", "tk2"));
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(a, "TOKEN")), "tk");

    // Named by no tool yet: kept for nobody until a tool the user saves names it.
    ASSERT_TRUE(core::store_http_var(secrets, {a}, "LATER", "v"));
    EXPECT_TRUE(core::is_unbound_secret(secrets, "http_secret:LATER"));
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(a, "LATER")), std::nullopt);
    // With no earlier slot given, the edit takes over the unbound value and ties it to this tool's
    // address, after which it can be read.
    ASSERT_TRUE(core::follow_edit(secrets, std::nullopt, core::http_var_slot(a, "LATER")));
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(a, "LATER")), "v");
}

// One imported operation whose path climbs out of the document's prefix
// (";", "..;", an escaped "/") is left without a value typed for the
// document's variable and named; the others take it.
TEST_F(KeyIdentity, AToolWhosePathClimbsOutIsLeftWithoutTheVariableAndNamed) {
    auto items = tool("https://api.test/v1/items", "/v1");
    items.name = "http_items";
    items.headers = {{"Authorization", "API_TOKEN", "Bearer ", true, std::nullopt}};
    auto orders = items;
    orders.name = "http_orders";
    orders.url = "https://api.test/v1/orders/{id}";
    std::vector<tools::HttpToolSpec> refused;
    for (const char* path : {"/v1/items;x", "/v1/..;/admin", "/v1/a%2Fb"}) {
        auto t = items;
        // The number is the size of the list before the push, so the names run from http_refused_0
        // to http_refused_2.
        t.name = fmt::format("http_refused_{}", refused.size());
        t.url = fmt::format("https://api.test{}", path);
        refused.push_back(t);
    }
    // The refused tools stand between and after the good ones, so neither group may depend on its
    // position. The two good tools share host and prefix and thus one address, and the refused
    // names come back in the order they were passed.
    auto stored = core::store_http_var(secrets, {items, refused[0], orders, refused[1], refused[2]},
                                       "API_TOKEN", "tk");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored,
              (std::vector<std::string>{"http_refused_0", "http_refused_1", "http_refused_2"}));
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(items, "API_TOKEN")), "tk");
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(orders, "API_TOKEN")), "tk");
    for (const auto& t : refused)
        EXPECT_EQ(core::read_key(secrets, core::http_var_slot(t, "API_TOKEN")), std::nullopt) << t.url;
    // With no other tool it is refused, and named.
    auto alone = core::store_http_var(secrets, {refused[0]}, "API_TOKEN", "tk2");
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), "HTTP 工具「http_refused_0」的路径越出其前缀，不能使用密钥变量 API_TOKEN");
    // The failed call must not have replaced the value: it is still "tk", not "tk2".
    EXPECT_EQ(core::read_key(secrets, core::http_var_slot(items, "API_TOKEN")), "tk");
}

TEST_F(KeyIdentity, AnEditTakesTheKeyItCouldReadAndNoOther) {
    const auto before = model("openai", "https://a.test/v1");
    const auto after = model("openai", "https://b.test/v1");
    ASSERT_TRUE(core::store_key(secrets, core::model_key_slot(before), "sk"));
    // The key moves and is not copied: afterwards the new address reads it and the old one no
    // longer does.
    ASSERT_TRUE(
        core::follow_edit(secrets, core::model_key_slot(before), core::model_key_slot(after)));
    EXPECT_EQ(core::read_key(secrets, core::model_key_slot(after)), "sk");
    EXPECT_EQ(core::read_key(secrets, core::model_key_slot(before)), std::nullopt);

    // A record that could not read the key moves nothing when edited.
    const auto stranger = model("openai", "https://evil.test/v1");
    const auto edited = model("openai", "https://evil.test/v2");
    // The call succeeds although nothing moves. Failing would block an ordinary edit of a record
    // that has no readable key, and the owner's entry must come through unchanged.
    ASSERT_TRUE(
        core::follow_edit(secrets, core::model_key_slot(stranger), core::model_key_slot(edited)));
    EXPECT_EQ(core::read_key(secrets, core::model_key_slot(edited)), std::nullopt);
    EXPECT_EQ(core::read_key(secrets, core::model_key_slot(after)), "sk");
}

TEST(KeyNames, ImportedVariableNamesAreUnambiguous) {
    struct Case {
        const char* host;
        const char* name;  // empty: a digest form, checked below
    };
    // Dots become underscores and letters upper case, so a host made of plain labels has a
    // readable name. A "-" or "_" would fall onto the same underscore: api-example.com would
    // collide with api.example.com. Such hosts, those with other characters and those too long for
    // the limit get a digest form instead.
    const Case cases[] = {
        {"api.example.com", "CURL_API_TOKEN_API_EXAMPLE_COM"},
        {"API.Example.com", "CURL_API_TOKEN_API_EXAMPLE_COM"},
        {"127.0.0.1", "CURL_API_TOKEN_127_0_0_1"},
        {"api-example.com", ""},
        {"api_example.com", ""},
        {"[::1]", ""},
        {"api.example.com/v2", ""},
        {"a-very-long-host-name-for-testing.some-department.example.com", ""},
        {"a-very-long-host-name-for-testing.some-department.example.org", ""},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        const std::string name = tools::per_host_env_key("CURL_API_TOKEN", c.host);
        EXPECT_LE(name.size(), 64u) << c.host;
        EXPECT_TRUE(core::is_valid_env_key(name)) << name;
        if (*c.name) {
            EXPECT_EQ(name, c.name);
        } else {
            // The double underscore marks the digest form; none of the readable names in the table
            // contains one.
            EXPECT_NE(name.find("__"), std::string::npos) << c.host << " -> " << name;
            names.insert(name);
        }
    }
    // Six hosts have an empty expected name and must give six different results. The two long ones
    // differ only in their last label, so shortening alone would make them equal.
    EXPECT_EQ(names.size(), 6u) << "every lossy host has a name of its own";
    EXPECT_NE(tools::per_host_env_key("CURL_API_TOKEN", "api-example.com"),
              tools::per_host_env_key("CURL_API_TOKEN", "api.example.com"));
}

// Keys stored before identities were kept are bound at the first start to
// the first record of their id; keys no record names stay out of reach,
// even for a record that takes that id later.
TEST(KeyBindingAtStart, ExistingKeysGoToTheFirstRecordOfTheirIdOnce) {
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (tmp / "config").string());
    env.set("TAVRO_KB_WARM", "0");
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    env.set("TAVRO_QENTA_DATA_DIR", data.string());
    // Two records with the same id and different addresses. Only the first may receive the key
    // stored under model_key:m1.
    std::vector<gateway::ModelProfile> models = {model("openai", "https://mine.test/v1", "m1"),
                                                 model("openai", "https://theirs.test/v1", "m1")};
    models[0].name = models[1].name = "n";
    models[0].model = models[1].model = "x";
    ASSERT_TRUE(gateway::save_models_file(data, models));
    mcp::McpServerConfig server;
    server.id = "s1";
    server.name = "s";
    server.transport = "http";
    server.url = "https://mcp.mine.test/mcp";
    ASSERT_TRUE(mcp::save_mcp_servers(data, {server}));
    im::ImChannelConfig channel;
    channel.id = "c1";
    channel.name = "c";
    channel.kind = "telegram";
    channel.target_chat_id = "user-chat";
    ASSERT_TRUE(im::save_im_channels(data, {channel}));
    tools::HttpToolSpec api = tool("https://api.mine.test/w");
    api.name = "w";
    api.description = "查询城市实时天气";
    api.headers = {{.name = "Authorization",
                    .env_key = "API_TOKEN",
                    .prefix = "Bearer ",
                    .optional = false,
                    .value = std::nullopt}};
    ASSERT_TRUE(tools::save_http_tools(data, {api}));
    {
        // The scope ends before the state is loaded, so the load works from the file and not from
        // this store object.
        core::SecretStore secrets(data / "secrets.dpapi.json");
        // These entries are stored by name alone, without an identity. "model_key:gone" has no
        // record, so nobody may claim it during the first load.
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"model_key:m1", "sk-user"},
                 {"model_key:gone", "sk-gone"},
                 {"mcp_secret:s1", "mcp-user"},
                 {"mcp_refresh:s1", "mcp-refresh"},
                 {"im_secret:c1", "im-user"},
                 {"http_secret:API_TOKEN", "http-user"}})
            ASSERT_TRUE(core::dpapi_encrypt_secret(secrets, name, value));
    }
    // The load does the binding: the entries stored by name above can be read through their
    // records' slots afterwards.
    auto state = core::load_app_state_in(data);
    ASSERT_EQ(state->models.lock()->size(), 1u);  // the second record of m1 is left out
    EXPECT_EQ(state->models.lock()->at(0).base_url, "https://mine.test/v1");
    EXPECT_TRUE(state->models.lock()->at(0).has_api_key);
    EXPECT_EQ(core::read_key(state->secrets, core::model_key_slot(models[0])), "sk-user");
    EXPECT_EQ(core::read_key(state->secrets, core::model_key_slot(models[1])), std::nullopt);
    // Every kind is bound to its record as it stood, and to nothing else.
    EXPECT_EQ(core::read_key(state->secrets, core::mcp_token_slot(server)), "mcp-user");
    EXPECT_EQ(core::read_key(state->secrets, core::mcp_refresh_slot(server)), "mcp-refresh");
    EXPECT_TRUE(state->mcp_servers.lock()->at(0).has_auth_secret);
    EXPECT_EQ(core::read_key(state->secrets, core::im_secret_slot(channel)), "im-user");
    EXPECT_EQ(core::read_key(state->secrets, core::http_var_slot(api, "API_TOKEN")), "http-user");
    // One part of each record is changed, the address, the chat or the port, to show that the
    // binding covers the whole identity and not only the id.
    auto moved_server = server;
    moved_server.url = "https://mcp.theirs.test/mcp";
    auto moved_channel = channel;
    moved_channel.target_chat_id = "their-chat";
    auto moved_api = api;
    moved_api.url = "https://api.mine.test:8443/w";
    EXPECT_EQ(core::read_key(state->secrets, core::mcp_token_slot(moved_server)), std::nullopt);
    EXPECT_EQ(core::read_key(state->secrets, core::im_secret_slot(moved_channel)), std::nullopt);
    EXPECT_EQ(core::read_key(state->secrets, core::http_var_slot(moved_api, "API_TOKEN")),
              std::nullopt);
    // Ends the first run before the files are changed, so the second load starts from disk alone.
    state.reset();

    // A later start with a record of the orphan's id binds nothing more.
    models.push_back(model("openai", "https://theirs.test/v1", "gone"));
    models.back().name = "g";
    models.back().model = "x";
    // Index 1 is the second m1 record. Removing it leaves m1 and the new "gone", so back() still
    // refers to "gone" below.
    models.erase(models.begin() + 1);
    ASSERT_TRUE(gateway::save_models_file(data, models));
    state = core::load_app_state_in(data);
    EXPECT_EQ(core::read_key(state->secrets, core::model_key_slot(models.back())), std::nullopt);
    EXPECT_FALSE(state->models.lock()->back().has_api_key);
    // The entry exists but belongs to no address, so the record is told that the key is kept
    // elsewhere and not that there is none.
    EXPECT_TRUE(state->models.lock()->back().key_elsewhere);
}

}  // namespace
