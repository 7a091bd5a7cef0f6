// The update feed check, verified download and launch against loopback
// stand-ins: a plain-http mirror on 127.0.0.1 and an https feed behind the
// outbound guard with a test CA, releases signed by the openssl tool.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files.hpp"

#include <fmt/format.h>

#include "backup/update.hpp"
#include "core/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/outbound_guard.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::slurp;
using test::spit;

namespace {

// Runs a tool to its end and returns its output. A failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, so the caller still goes on, with an empty
// string if there was no result at all.
std::string run(std::vector<std::string> argv) {
    util::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.time_limit = std::chrono::seconds(60);
    auto r = util::run_process(spec);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
    return r ? r->out : std::string();
}

// A release key made by openssl; its public half stands in for the built-in one.
class ReleaseKey {
  public:
    // Makes the key pair, exports the public half and installs it as the key that updates are
    // checked against. This runs while the fixture is built, so the key is in place before the
    // test body starts.
    ReleaseKey() {
        run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key_.string()});
        std::string der = run({"/usr/bin/openssl", "pkey", "-in", key_.string(), "-pubout", "-outform", "DER"});
        // The DER form of an Ed25519 public key ends with the 32 raw key bytes, so the tail is the
        // key itself. Those encode to 43 characters and one '=', which is stripped below.
        std::string b64 = util::base64url_encode(der.substr(der.size() - 32));
        while (b64.ends_with('=')) b64.pop_back();
        backup::set_update_verify_key(b64);
    }
    // The override belongs to the whole process, so it is taken back here and does not outlive the
    // test whose key it was.
    ~ReleaseKey() { backup::set_update_verify_key(std::nullopt); }

    // Signs the message itself, not a digest of it, which is what -rawin asks for, and passes it
    // through a file that each call overwrites. Ed25519 is deterministic: signing the same message
    // twice gives the same text, and a test below compares a stored signature with a fresh one.
    std::string sign(const std::string& message) {
        const fs::path in = dir_.path() / "msg";
        spit(in, message);
        return util::base64_encode(run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", key_.string(), "-rawin",
                                        "-in", in.string()}));
    }
    // The signed text is the version, a newline and the hex digest, so a signature holds for that
    // pair alone. The digest must be in lower case: the tests that send it in upper case still
    // sign the lower-case form.
    std::string sign(const std::string& version, const std::string& sha) { return sign(version + "\n" + sha); }

  private:
    // Must stay above key_, whose initializer calls dir_.path(); members are initialized in the
    // order they are declared.
    test::TempDir dir_;
    fs::path key_ = dir_.path() / "release.pem";
};

// googletest builds a new fixture for each test, so the data folder, release key and mirror routes
// of one test are not seen by the next. Tests first register routes with serve(), then run
// commands through h_ that fetch them.
class Updates : public ::testing::Test {
  protected:
    // Returns a copy, because the settings lock is held only until the end of this expression.
    fs::path workspace() { return h_.state().settings.lock()->workspace_root; }
    // The handler captures copies of the arguments: it runs later, when a request arrives, and by
    // then the temporaries the tests pass in are gone.
    void serve(const std::string& path, int status, const std::string& body, test::HeaderList headers = {}) {
        mirror_.on(path, [=](test::HttpExchange& ex) { ex.respond(status, body, headers); });
    }
    std::string check_err(const std::string& feed) { return h_.err("check_update_manifest", {{"feedUrl", feed}}); }

    test::CommandHarness h_;
    ReleaseKey key_;
    test::HttpTestServer mirror_;
};

}  // namespace

// Pins how versions compare with a running 2.0.0 and how a version is turned into part of a file
// name.
TEST(UpdateVersions, OrderAndFileNames) {
    struct Case {
        const char* latest;
        bool newer;
    };
    for (const Case& c : std::initializer_list<Case>{{"v2.0.1", true},
                                                     {"2.0.0-beta", false},
                                                     {"2.0", false},
                                                     {"2.0.0.9", false},
                                                     {"V3.0.0", false},
                                                     {"2.1.x", true},
                                                     {" +2.0.1 ", true},
                                                     {"99999999999999999999999.0.0", false}})
        EXPECT_EQ(backup::is_newer_version(c.latest, "2.0.0"), c.newer) << c.latest;
    // Parts compare as numbers; as text, "10.0.0" would sort before "9.9.9".
    EXPECT_TRUE(backup::is_newer_version("10.0.0", "9.9.9"));
    // When no usable character is left, the name falls back to "update". In the next case the
    // slash, the space and the non-ASCII character are dropped, and the last shows the cut at 24
    // characters.
    EXPECT_EQ(backup::sanitize_update_version(" //  "), "update");
    EXPECT_EQ(backup::sanitize_update_version("1.2/3 beta_4-五"), "1.23beta_4-");
    EXPECT_EQ(backup::sanitize_update_version(std::string(30, 'a')), std::string(24, 'a'));
}

// Accepted manifests come first, then a table of refused ones, then one that just fits the size
// cap. The installer is never fetched here, so the digest is only a value to sign.
TEST_F(Updates, FeedCheckOnTheMirror) {
    const std::string sha = util::sha256_hex("release");
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    serve("/only-version", 200, R"({"version": " 2.1.0 "})");
    // The digest is sent in upper case but signed in lower case, so it has to be lowered before
    // the check. The signature comes under two spellings, the first one bogus: verification can
    // succeed only through "sha256sig".
    serve("/signed", 200,
          Json{{"version", "2.2.0"}, {"sha256", upper}, {"sha256Sig", "bogus"}, {"sha256sig", key_.sign("2.2.0", sha)},
               {"notes", " n "}, {"downloadUrl", mirror_.url("/dl")}}
              .dump());
    Json r = h_.ok("check_update_manifest", {{"feedUrl", "  " + mirror_.url("/only-version")}});
    // Comparing the whole text pins the field order and the defaults: what the manifest leaves out
    // comes back as an empty string or false. It also shows that the loopback mirror may serve an
    // unsigned manifest, and that the padded version is trimmed.
    EXPECT_EQ(json::write_compact(r),
              R"({"currentVersion":"2.0.0","latestVersion":"2.1.0","hasUpdate":true,"downloadUrl":"","sha256":"",)"
              R"("sha256Sig":"","signatureVerified":false,"notes":"","publishedAt":""})");
    r = h_.ok("check_update_manifest", {{"feedUrl", mirror_.url("/signed")}});
    EXPECT_EQ(r["sha256"], sha);
    EXPECT_TRUE(r["signatureVerified"]);
    // Unlike the version, the notes keep their spaces.
    EXPECT_EQ(r["notes"], " n ");

    // A signature of an older release does not vouch for the same file as newer.
    serve("/replayed", 200, Json{{"version", "9.0.0"}, {"sha256", sha}, {"sha256Sig", key_.sign("2.2.0", sha)}}.dump());
    // The target is the manifest accepted above, so an error here can come only from the redirect,
    // not from what it leads to.
    serve("/moved", 302, "", {{"Location", "/signed"}});
    serve("/text", 200, "<html>");
    // Valid JSON, but over the size cap; the refusal surfaces as a parse error, not as a message
    // about size.
    serve("/huge", 200, R"({"version":"2.1.0","notes":")" + std::string(1024 * 1024, 'x') + "\"}");
    serve("/lan-download", 200, R"({"version":"2.1.0","downloadUrl":"http://127.0.0.1.evil.test/x"})");
    serve("/user-download", 200, R"({"version":"2.1.0","downloadUrl":"http://u@127.0.0.1/x"})");
    serve("/no-version", 200, R"({"version":"  "})");
    struct Case {
        std::string feed, error;
    };
    const std::vector<Case> refused = {
        {mirror_.url("/replayed"), "安全拦截：更新清单 Ed25519 数字签名校验失败，请检查更新源是否被篡改！"},
        {mirror_.url("/moved"), "SSRF 防护拦截：禁止更新清单跟随 HTTP 302 重定向"},
        {mirror_.url("/missing"), "更新源返回 HTTP 404"},
        {mirror_.url("/text"), "解析更新清单 JSON 失败: "},
        {mirror_.url("/huge"), "解析更新清单 JSON 失败: "},
        {mirror_.url("/lan-download"), "更新清单 downloadUrl 必须为 https://（或本机镜像）"},
        {mirror_.url("/user-download"), "更新清单 downloadUrl 必须为 https://（或本机镜像）"},
        {mirror_.url("/no-version"), "更新清单缺少 version 字段"},
        {fmt::format("http://localhost:{}/signed", mirror_.port()), "仅允许 https:// 更新源（或本机 http://127.0.0.1 测试镜像）"},
        {fmt::format("http://u:p@127.0.0.1:{}/signed", mirror_.port()), "安全拦截：更新源 URL 禁止携带 userinfo"},
        // Nothing listens on port 1.
        {"http://127.0.0.1:1/feed", "无法连接更新服务器（127.0.0.1）：连接被拒绝或无法建立，请检查网络连接或代理设置"},
    };
    for (const auto& c : refused) {
        std::string err = check_err(c.feed);
        EXPECT_TRUE(err.starts_with(c.error)) << c.feed << ": " << err;
    }
    // A manifest just under the cap still reads.
    serve("/big", 200, R"({"version":"2.1.0","notes":")" + std::string(1024 * 1024 - 40, 'x') + "\"}");
    // The JSON around the padding takes 30 bytes, so this manifest is 10 bytes below 1 MiB, while
    // the refused "/huge" is 30 bytes above it.
    EXPECT_EQ(h_.ok("check_update_manifest", {{"feedUrl", mirror_.url("/big")}})["latestVersion"], "2.1.0");
}

// Three process-wide hooks stand in for the outside world: a CA bundle, a resolver and a list of
// addresses treated as public. They must be set before the first check, and are cleared at the
// end.
TEST_F(Updates, RemoteFeedNeedsASignatureAndGoesThroughTheGuard) {
    auto certs = test::make_test_certificates({"feed.test"});
    test::TempDir ca_dir;
    util::set_guarded_ca_bundle(write_ca_file(certs, ca_dir.path()).string());
    // No real DNS is asked. Only feed.test resolves; every other name fails, which the other.test
    // case below depends on.
    util::set_guard_resolver([](const std::string& host, uint16_t) -> Result<std::vector<util::IpAddress>> {
        if (host != "feed.test") return fail("unknown");
        return std::vector<util::IpAddress>{*util::parse_ip_literal("127.0.0.1")};
    });
    // feed.test resolves to loopback, which the guard would otherwise turn away as not public.
    util::set_guard_public_addresses({"127.0.0.1"});
    test::HttpTestServer feed("127.0.0.1", test::TlsConfig{certs.cert_pem, certs.key_pem});
    const std::string sha = util::sha256_hex("release");
    feed.on("/unsigned", [&](test::HttpExchange& ex) { ex.respond(200, Json{{"version", "2.1.0"}, {"sha256", sha}}.dump()); });
    feed.on("/signed", [&](test::HttpExchange& ex) {
        ex.respond(200, Json{{"version", "2.1.0"}, {"sha256", sha}, {"sha256Sig", key_.sign("2.1.0", sha)}}.dump());
    });
    const auto url = [&](const char* path) { return fmt::format("https://feed.test:{}{}", feed.port(), path); };
    // The mirror test accepts a manifest without a signature; from a remote feed the same is an
    // error.
    EXPECT_EQ(check_err(url("/unsigned")), "安全拦截：远程更新源必须附带有效的官方 Ed25519 签名，已拒绝信任该清单。");
    Json r = h_.ok("check_update_manifest", {{"feedUrl", url("/signed")}});
    EXPECT_TRUE(r["signatureVerified"]);
    // The setting stands in when the page passes no feed.
    h_.state().settings.lock()->update_feed_url = url("/signed");
    EXPECT_EQ(h_.ok("check_update_manifest", {{"feedUrl", "  "}})["latestVersion"], "2.1.0");
    // A name that does not resolve is said in words; the guard's other
    // refusals reach the page as they stand.
    EXPECT_EQ(check_err("https://other.test/x"), "无法连接更新服务器（other.test）：域名无法解析，请检查网络连接或代理设置");
    EXPECT_TRUE(check_err("https://localhost/x").starts_with("SSRF 防护拦截")) << check_err("https://localhost/x");

    // Without these resets, later tests in the process would run with this resolver and CA. An
    // ASSERT that fails above would return early and skip them, so the checks in this body use
    // EXPECT.
    util::set_guard_resolver(nullptr);
    util::set_guard_public_addresses({});
    util::set_guarded_ca_bundle(std::nullopt);
}

// Two downloads succeed, one unsigned and one signed, then a table of refused ones must add
// nothing to the exports folder.
TEST_F(Updates, DownloadKeepsOnlyAFileWhoseDigestMatches) {
    // The literal is split because E is a hex digit: written in one piece, the escape would
    // swallow it.
    const std::string body = "\x7f" "ELF fake release";
    const std::string sha = util::sha256_hex(body);
    serve("/dl", 200, body);
    // The same bytes under another path: the saved name ends in Setup.exe because of the URL's
    // extension, in any case, and not because of the content.
    serve("/setup.EXE", 200, body);
    serve("/moved", 301, "", {{"Location", "/dl"}});

    // A null signature counts as none. The mirror may serve such a file, which is then saved for
    // its owner alone, without execute permission and with no .sig file beside it.
    Json r = h_.ok("download_verified_update", {{"downloadUrl", mirror_.url("/dl")}, {"expectedSha256", sha},
                                                {"version", "2.1.0"}, {"sha256Sig", nullptr}});
    EXPECT_EQ(r["relPath"], "exports/Tavro-Qenta-2.1.0-x86_64.AppImage");
    EXPECT_EQ(r["bytes"], body.size());
    EXPECT_FALSE(r["signatureVerified"]);
    const fs::path file = r["fullPath"].get<std::string>();
    EXPECT_EQ(slurp(file), body);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".sig"));

    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    r = h_.ok("download_verified_update", {{"downloadUrl", mirror_.url("/setup.EXE")}, {"expectedSha256", upper},
                                           {"version", "2.1.0"}, {"sha256Sig", key_.sign("2.1.0", sha)}});
    EXPECT_EQ(r["relPath"], "exports/Tavro-Qenta-2.1.0-Setup.exe");
    EXPECT_TRUE(r["signatureVerified"]);
    // The .sig file keeps what a later launch needs to check the signature again: version,
    // lower-case digest and signature.
    EXPECT_EQ(*json::parse(slurp(workspace() / "exports/Tavro-Qenta-2.1.0-Setup.exe.sig")),
              (Json{{"sha256", sha}, {"sig", key_.sign("2.1.0", sha)}, {"version", "2.1.0"}}));

    // A well-formed digest of other content, so this refusal can come only after the whole body
    // has arrived.
    const std::string other = util::sha256_hex("other");
    struct Case {
        Json args;
        std::string error;
    };
    // The first case has 63 digits, and the second presents a signature for 2.1.0 as one for
    // 9.0.0. The cases that get as far as a request use version 3, so that anything they left
    // behind could be found by "-3-" in its name.
    const std::vector<Case> refused = {
        {{{"downloadUrl", mirror_.url("/dl")}, {"expectedSha256", sha.substr(1)}},
         "必须提供合法的 64 位 SHA-256 校验和，拒绝下载未校验安装包"},
        {{{"downloadUrl", mirror_.url("/dl")}, {"expectedSha256", sha}, {"version", "9.0.0"},
          {"sha256Sig", key_.sign("2.1.0", sha)}},
         "安全拦截：更新包 Ed25519 签名验证未通过，拒绝下载！"},
        {{{"downloadUrl", "https://example.com/x"}, {"expectedSha256", sha}},
         "安全拦截：远程安装包必须附带有效的官方 Ed25519 签名，拒绝下载未签名更新包！"},
        {{{"downloadUrl", mirror_.url("/moved")}, {"expectedSha256", sha}, {"version", "3"}},
         "安全拦截：禁止更新下载自动跟随 HTTP 301 重定向"},
        {{{"downloadUrl", mirror_.url("/gone")}, {"expectedSha256", sha}, {"version", "3"}}, "下载更新包返回 HTTP 404"},
        {{{"downloadUrl", mirror_.url("/dl")}, {"expectedSha256", other}, {"version", "3"}},
         fmt::format("SHA-256 校验不匹配（预期 {}，实得 {}），已立即删除不可信文件！", other, sha)},
    };
    for (const auto& c : refused) EXPECT_EQ(h_.err("download_verified_update", c.args), c.error) << c.args.dump();
    // Nothing of the refused version 3 is left, not even a temporary file.
    for (const auto& e : fs::directory_iterator(workspace() / "exports"))
        EXPECT_EQ(e.path().filename().string().find("-3-"), std::string::npos) << e.path();
    // The three are the AppImage, the Setup.exe and its .sig.
    EXPECT_EQ(std::distance(fs::directory_iterator(workspace() / "exports"), fs::directory_iterator()), 3);
}

// A body of exactly the cap passes and one byte more fails. The longer body does not match the
// digest either, so the size error shows that the cap is judged before the digest.
TEST_F(Updates, DownloadCapIsExactly150MiB) {
    const std::string body(backup::kMaxUpdateBytes, 'u');
    const std::string sha = util::sha256_hex(body);
    serve("/full", 200, body);
    serve("/over", 200, body + "u");
    Json r = h_.ok("download_verified_update", {{"downloadUrl", mirror_.url("/full")}, {"expectedSha256", sha}});
    EXPECT_EQ(r["bytes"], backup::kMaxUpdateBytes);
    EXPECT_EQ(r["relPath"], "exports/Tavro-Qenta-update-x86_64.AppImage");
    // Removed so that the folder being empty at the end speaks for the refused download alone.
    fs::remove(workspace() / r["relPath"].get<std::string>());
    EXPECT_EQ(h_.err("download_verified_update", {{"downloadUrl", mirror_.url("/over")}, {"expectedSha256", sha}}),
              "更新包体积超过 150MB 安全上限，已中止并清理");
    EXPECT_TRUE(fs::is_empty(workspace() / "exports"));
}

// Goes from an unsigned file, which is refused, to a signed one, which runs, then changes the
// file, the path and the digest one at a time to see each refusal.
TEST_F(Updates, LaunchStartsOnlyASignedElfCopy) {
    // A real program that leaves a marker when it runs.
    test::TempDir build;
    spit(build.path() / "m.c",
         "#include <stdio.h>\n#include <stdlib.h>\n"
         "int main(void) { const char* p = getenv(\"TQ_UPDATE_MARKER\"); FILE* f = p ? fopen(p, \"w\") : 0;"
         " if (!f) return 1; fputs(\"ran\", f); fclose(f); return 0; }\n");
    run({"/usr/bin/cc", "-o", (build.path() / "m").string(), (build.path() / "m.c").string()});
    const std::string program = slurp(build.path() / "m");
    const std::string sha = util::sha256_hex(program);
    serve("/app", 200, program);
    const fs::path marker = build.path() / "marker";
    // The started program inherits this variable. Without it the program exits with 1 and writes
    // nothing, so the marker proves both that it ran and that the environment reached it.
    test::ScopedEnv env;
    env.set("TQ_UPDATE_MARKER", marker.string());

    // Its own version gives this file its own name, so it cannot pick up the .sig of the signed
    // 2.1.0 download below.
    Json unsigned_dl = h_.ok("download_verified_update",
                             {{"downloadUrl", mirror_.url("/app")}, {"expectedSha256", sha}, {"version", "2.0.9"}});
    EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", unsigned_dl["relPath"]}, {"expectedSha256", sha}}),
              "安全拦截：安装包 Ed25519 数字签名校验未通过（状态: NotSigned），已拒绝启动");

    Json dl = h_.ok("download_verified_update", {{"downloadUrl", mirror_.url("/app")}, {"expectedSha256", sha},
                                                 {"version", "2.1.0"}, {"sha256Sig", key_.sign("2.1.0", sha)}});
    const std::string rel = dl["relPath"];
    // The launch takes backslashes as path separators too.
    std::string backslashed = rel;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    Json started = h_.ok("launch_verified_update", {{"relPath", backslashed}, {"expectedSha256", sha}});
    const fs::path copy = started.get<std::string>();
    EXPECT_NE(copy.parent_path(), workspace() / "exports");  // the workspace file itself never runs
    EXPECT_EQ(slurp(copy), program);
    // The launch does not wait for the program, so the marker is polled for, up to 600 times 50
    // ms, or 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slurp(marker), "ran");
    fs::remove_all(copy.parent_path());  // the started copy's private folder

    // A file swapped after the download no longer matches.
    const std::string swapped_sha = util::sha256_hex("swapped");
    // The .sig of the signed download stays beside the new bytes. With the old digest the launch
    // stops at the digest check; with the new digest it gets past that and stops because this text
    // is no ELF file.
    spit(workspace() / rel, "swapped");
    EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", rel}, {"expectedSha256", sha}}),
              fmt::format("启动前 SHA-256 复核不通过（预期 {}，实得 {}），已拒绝执行", sha, swapped_sha));
    // Matching the digest is not enough: the signature covers this digest only.
    EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", rel}, {"expectedSha256", swapped_sha}}),
              "安全拦截：安装包 Ed25519 数字签名校验未通过（状态: NotELF），已拒绝启动");

    const std::string exports_only = "安全拦截：只允许启动工作区 exports/ 下的 .exe 安装包";
    struct Case {
        std::string rel, error;
    };
    // The digest is well formed throughout, so each refusal is about the path. The first case
    // would resolve to the real installer and is still refused, so the path is judged as written.
    // The last passes the rules on names and fails only when the file is looked up.
    for (const Case& c : std::vector<Case>{
             {"exports/../exports/Tavro-Qenta-2.1.0-x86_64.AppImage", exports_only},
             {"Exports/Tavro-Qenta-2.1.0-x86_64.AppImage", exports_only},
             {"exports/Tavro-Qenta-2.1.0.msi", exports_only},
             {"exports/Other-2.1.0.AppImage", "安全拦截：安装程序文件名必须以 Tavro-Qenta- 开头"},
             {"exports/Tavro-Qenta-none.AppImage", "未找到已下载的安装程序: No such file or directory"}})
        EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", c.rel}, {"expectedSha256", sha}}), c.error) << c.rel;
    EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", rel}, {"expectedSha256", "abc"}}),
              "缺少合法的 64 位 SHA-256 校验值，拒绝启动未知安装包");
    // A link in exports pointing at the installer is not followed.
    fs::create_symlink(workspace() / rel, workspace() / "exports/Tavro-Qenta-link.AppImage");
    // The link's name satisfies the folder, prefix and extension rules, and its target lies in
    // exports as well, so it is refused for being a link.
    EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", "exports/Tavro-Qenta-link.AppImage"}, {"expectedSha256", sha}}),
              "安全拦截：目标路径越出 exports 目录");
}

namespace {

// Overwrites sizeof(T) bytes at `at`, lowest byte first whatever the host's byte order: 0x14c as
// uint16_t becomes 4c 01. The string is not grown, so the caller must keep the range inside it.
template <class T>
void put(std::string& out, size_t at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
}

// The smallest PE32 image osslsigncode signs: headers, one section of `ret`.
std::string minimal_pe() {
    // The first 0x200 bytes are for headers and the rest for the one section. Fields not written
    // below stay zero.
    std::string pe(0x400, '\0');
    pe[0] = 'M', pe[1] = 'Z';
    // The field at 0x3c gives the offset of the PE signature, here 0x40. The length passed with
    // that signature keeps its two zero bytes, at which a plain C string would end.
    put<uint32_t>(pe, 0x3c, 0x40);
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    size_t c = 0x44;  // COFF header
    put<uint16_t>(pe, c, 0x14c), put<uint16_t>(pe, c + 2, 1), put<uint16_t>(pe, c + 16, 224), put<uint16_t>(pe, c + 18, 0x0102);
    // The COFF header is 20 bytes, so this one starts at 0x58. Its size, 224, was written at c +
    // 16 and must agree with where the section table is placed: 96 fixed bytes plus 16 directory
    // entries of 8.
    size_t o = c + 20;  // optional header
    put<uint16_t>(pe, o, 0x10b), put<uint32_t>(pe, o + 4, 0x200), put<uint32_t>(pe, o + 16, 0x1000);
    put<uint32_t>(pe, o + 20, 0x1000), put<uint32_t>(pe, o + 24, 0x2000), put<uint32_t>(pe, o + 28, 0x400000);
    put<uint32_t>(pe, o + 32, 0x1000), put<uint32_t>(pe, o + 36, 0x200), put<uint16_t>(pe, o + 40, 4);
    put<uint16_t>(pe, o + 48, 4), put<uint32_t>(pe, o + 56, 0x2000), put<uint32_t>(pe, o + 60, 0x200);
    put<uint16_t>(pe, o + 68, 3), put<uint32_t>(pe, o + 72, 0x100000), put<uint32_t>(pe, o + 76, 0x1000);
    put<uint32_t>(pe, o + 80, 0x100000), put<uint32_t>(pe, o + 84, 0x1000), put<uint32_t>(pe, o + 92, 16);
    // The table starts at 0x138 and its single 40-byte entry ends at 0x160, well within the 0x200
    // bytes declared for the headers.
    size_t s = o + 224;  // section table
    pe.replace(s, 5, ".text");
    // Maps 0x200 bytes from file offset 0x200 to address 0x1000, which is also the entry point set
    // above. Offset plus size gives 0x400, the length of the string, so a change to one of them
    // needs the others changed too.
    put<uint32_t>(pe, s + 8, 0x200), put<uint32_t>(pe, s + 12, 0x1000), put<uint32_t>(pe, s + 16, 0x200);
    put<uint32_t>(pe, s + 20, 0x200), put<uint32_t>(pe, s + 36, 0x60000020);
    std::fill(pe.begin() + 0x200, pe.end(), '\xc3');
    return pe;
}

}  // namespace

// Builds a small chain, a root and a code-signing certificate, and signs one of two equal programs
// with it. Both are then downloaded and launched, and both launches must fail, for different
// reasons.
TEST_F(Updates, WindowsInstallerIsCheckedByOsslsigncodeAndNeverStarted) {
    test::TempDir pki;
    const auto p = [&](const char* name) { return (pki.path() / name).string(); };
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
         "-days", "2", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:true", "-addext",
         "keyUsage=critical,keyCertSign"});
    run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("cs.key"), "-out", p("cs.csr"),
         "-subj", "/CN=Signer"});
    // The extensions are given when the CA issues the certificate, through -extfile. They mark it
    // for code signing, the purpose it is used for here.
    spit(p("ext.cnf"), "extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n");
    run({"/usr/bin/openssl", "x509", "-req", "-in", p("cs.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("cs.pem"), "-days", "2", "-extfile", p("ext.cnf")});
    spit(p("a.exe"), minimal_pe());
    run({"/usr/bin/osslsigncode", "sign", "-certs", p("cs.pem"), "-key", p("cs.key"), "-in", p("a.exe"), "-out",
         p("s.exe")});
    // Makes the test root the one installer signatures are checked against; it is process-wide, so
    // it is cleared at the end.
    backup::set_installer_ca_bundle(p("ca.pem"));

    struct Case {
        const char* file;
        const char* version;
        std::string error;
    };
    // The signed file gets past the signature check and stops only because Windows programs do not
    // run here; the unsigned one stops at the check. Separate versions keep their routes and saved
    // names apart.
    for (const Case& c : std::initializer_list<Case>{
             {"s.exe", "3.0.0", "启动安装程序失败: Windows 安装程序无法在 Linux 上运行"},
             {"a.exe", "3.0.1", "安全拦截：安装包 osslsigncode 数字签名校验未通过（状态: Invalid），已拒绝启动"}}) {
        const std::string bytes = slurp(p(c.file));
        serve(fmt::format("/{}/setup.exe", c.version), 200, bytes);
        // No release signature is passed, which the mirror allows, so at launch the outcome rests
        // on the signature inside the program file.
        Json dl = h_.ok("download_verified_update",
                        {{"downloadUrl", mirror_.url(fmt::format("/{}/setup.exe", c.version))},
                         {"expectedSha256", util::sha256_hex(bytes)},
                         {"version", c.version}});
        EXPECT_EQ(h_.err("launch_verified_update", {{"relPath", dl["relPath"]}, {"expectedSha256", dl["sha256"]}}), c.error)
            << c.file;
    }
    backup::set_installer_ca_bundle(std::nullopt);
}
