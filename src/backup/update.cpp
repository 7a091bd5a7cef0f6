/*
 * Fetches a release manifest, downloads the installer it names and starts it, checking the SHA-256
 * digest and Ed25519 signature again at each stage. check_update_manifest answers with a digest
 * and signature that the caller hands to download_verified_update, which leaves the installer and
 * a ".sig" file under exports/. launch_verified_update relies on neither earlier call: it copies
 * the installer to a private folder, then checks and runs that copy. Both requests go through
 * update_request, and the stages share one signed message format. The only state kept here is a
 * pair of mutex-guarded overrides for the key and the CA bundle.
 */
#include "backup/update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backup/private_write.hpp"
#include "core/app_state.hpp"
#include "core/entry.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/workspace_path.hpp"
#include "platform/runtime_dir.hpp"
#include "util/crypto.hpp"
#include "util/curl_url.hpp"
#include "util/encoding.hpp"
#include "util/outbound_guard.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

// Build settings: the feed's host, the public half of the release key
// (Base64url, 32 bytes) and the CA bundle Windows installers are checked
// against.
#ifndef TQ_UPDATE_FEED_HOST
#define TQ_UPDATE_FEED_HOST "updates.tavro-qenta.invalid"
#endif
#ifndef TQ_UPDATE_VERIFY_KEY
#define TQ_UPDATE_VERIFY_KEY "LKI1oTCNfI86jTmMh6wJOqhVDPf6RPc800wh7863YfY"
#endif
#ifndef TQ_INSTALLER_CA_BUNDLE
#define TQ_INSTALLER_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace tq::backup {

// The unnamed pointer only selects the overload. The record is built on the first call and shared
// by later ones, so it must not depend on any one result.
const json::Record<UpdateCheckResult>& json_record(const UpdateCheckResult*) {
    using R = UpdateCheckResult;
    static const json::Record<R> r("UpdateCheckResult", {
        json::defaulted("currentVersion", &R::currentVersion),
        json::defaulted("latestVersion", &R::latestVersion),
        json::defaulted("hasUpdate", &R::hasUpdate),
        json::defaulted("downloadUrl", &R::downloadUrl),
        json::defaulted("sha256", &R::sha256),
        json::defaulted("sha256Sig", &R::sha256Sig),
        json::defaulted("signatureVerified", &R::signatureVerified),
        json::defaulted("notes", &R::notes),
        json::defaulted("publishedAt", &R::publishedAt),
    });
    return r;
}

const json::Record<UpdateDownloadResult>& json_record(const UpdateDownloadResult*) {
    using R = UpdateDownloadResult;
    static const json::Record<R> r("UpdateDownloadResult", {
        json::defaulted("relPath", &R::relPath),
        json::defaulted("fullPath", &R::fullPath),
        json::defaulted("bytes", &R::bytes),
        json::defaulted("sha256", &R::sha256),
        json::defaulted("verified", &R::verified),
        json::defaulted("signatureVerified", &R::signatureVerified),
    });
    return r;
}

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kDefaultFeedPath = "/tavro/latest-qenta.json";
// Each limit covers the whole exchange, as update_request sets it as the total timeout, so a slow
// download ends after 120 seconds even while bytes still arrive.
constexpr auto kFeedTimeout = std::chrono::seconds(8);
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr size_t kMaxManifestBytes = 1024 * 1024;
constexpr size_t kMaxSigFileBytes = 64 * 1024;
constexpr size_t kMaxVersionChars = 24;
constexpr std::string_view kInstallerPrefix = "Tavro-Qenta-";
// The literal is split because a hex escape takes every hex digit after it: written in one piece,
// the E of ELF would become part of the escape.
constexpr std::string_view kElfMagic = "\x7f" "ELF";
// Takes the verifier's name, then its status. It is passed through fmt::runtime, so a wrong number
// of arguments shows up when the message is built, not when the code is compiled.
constexpr std::string_view kSignatureRefused = "安全拦截：安装包 {} 数字签名校验未通过（状态: {}），已拒绝启动";
constexpr std::string_view kLaunchFailed = "启动安装程序失败: {}";

// Guards both overrides. The readers return copies made under the lock, so a setter on another
// thread cannot change a string in use.
std::mutex g_seam_mutex;
std::optional<std::string> g_key_override;
std::optional<std::string> g_ca_override;

std::string verify_key_text() {
    std::lock_guard lock(g_seam_mutex);
    return g_key_override.value_or(TQ_UPDATE_VERIFY_KEY);
}

std::string installer_ca_bundle() {
    std::lock_guard lock(g_seam_mutex);
    return g_ca_override.value_or(TQ_INSTALLER_CA_BUNDLE);
}

// Accepts lower-case digits only, so callers lower the text first; the digests are later compared
// as plain strings.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A missing key, a value that is no string and a parent that is no object all give an empty
// string, so callers test for empty and cannot tell these cases apart.
std::string update_text_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads up to three dot-separated numbers and leaves missing ones at 0: "v1.10.0-rc2" gives {1,
// 10, 0} and "1.10" gives the same. Everything from the first '-' is dropped, so a pre-release
// compares equal to its release. A fourth number is ignored.
std::array<uint64_t, 3> version_triple(std::string_view text) {
    std::string_view v = util::trim_view(text);
    while (v.starts_with('v')) v.remove_prefix(1);
    v = v.substr(0, v.find('-'));
    std::array<uint64_t, 3> out{};
    for (size_t i = 0; i < 3 && !v.empty(); ++i) {
        size_t dot = v.find('.');
        std::string_view part = v.substr(0, dot);
        if (part.starts_with('+')) part.remove_prefix(1);
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // The number counts only if it fills the whole part; "3b", an empty part or a value past
        // 64 bits becomes 0 rather than an error.
        out[i] = (!part.empty() && ec == std::errc() && end == part.data() + part.size()) ? n : 0;
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

// Base64 with or without padding.
std::optional<std::string> decode_base64_loose(std::string_view text) {
    if (auto raw = util::base64_decode(text)) return *raw;
    // The second try pads to a multiple of four. A 64-byte signature written without padding has
    // 86 characters and gets two '=' here.
    std::string padded(text);
    while (padded.size() % 4) padded += '=';
    if (auto raw = util::base64_decode(padded)) return *raw;
    return std::nullopt;
}

// Works the other way round from the Base64 reader: the text is tried as given, then with its
// trailing '=' removed. A 32-byte key is 43 characters without padding and 44 with it.
std::optional<std::string> decode_base64url_loose(std::string_view text) {
    if (auto raw = util::base64url_decode(text)) return *raw;
    std::string trimmed(text);
    while (trimmed.ends_with('=')) trimmed.pop_back();
    if (auto raw = util::base64url_decode(trimmed)) return *raw;
    return std::nullopt;
}

// A feed host that cannot be reached, said in plain words: the resolver's
// and libcurl's own texts are English and mean little to the user.
std::string unreachable_feed(std::string_view host, std::string_view why) {
    return fmt::format("无法连接更新服务器（{}）：{}，请检查网络连接或代理设置", host, why);
}

// Nothing means there is no plain wording for this kind of failure, and the caller then shows the
// HTTP client's own message.
std::optional<std::string_view> transport_reason(util::HttpErrorKind kind) {
    switch (kind) {
        case util::HttpErrorKind::Connect:
            return "连接被拒绝或无法建立";
        case util::HttpErrorKind::ConnectTimeout:
        case util::HttpErrorKind::Timeout:
        case util::HttpErrorKind::HeadersTimeout:
        case util::HttpErrorKind::IdleTimeout:
            return "连接超时";
        case util::HttpErrorKind::Tls:
            return "安全连接（TLS）建立失败";
        default:
            return std::nullopt;
    }
}

// The request for an update URL: the local test mirror as it is, https
// only through the outbound guard, pinned to the address it checked. No
// redirects either way.
Result<util::HttpRequest> update_request(std::string_view url_text, std::chrono::seconds timeout) {
    const std::string url = util::trim(url_text);
    auto parts = util::parse_curl_url(url);
    if (!parts) return fail(fmt::format("更新源 URL 非法: {}", parts.error()));
    // Tested before the scheme is looked at, so the local mirror may not carry a user name or
    // password either.
    if (parts->has_user_info) return fail("安全拦截：更新源 URL 禁止携带 userinfo");
    util::HttpRequest request;
    request.url = url;
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    request.follow_redirects = false;
    // The host is compared as text, so "localhost" does not count as the mirror. The mirror is
    // contacted directly, without a proxy. is_local_mirror_url makes the same test, and the two
    // must stay in step: it decides where a signature may be left out.
    if (parts->scheme == "http" && parts->host == "127.0.0.1") {
        request.reach = util::Reach::UserConfigured;
        request.proxy = util::ProxyChoice::direct();
        return request;
    }
    if (parts->scheme == "https") {
        // A name that does not resolve is reported as an unreachable server, since that is a
        // network problem; any other refusal keeps the guard's own words.
        auto target = util::check_web_watch_ssrf(url);
        if (!target && util::is_resolution_failure(target.error()))
            return fail(unreachable_feed(parts->host, "域名无法解析"));
        if (!target) return fail(target.error());
        return util::pin_to_checked(std::move(request), *target);
    }
    return fail("仅允许 https:// 更新源（或本机 http://127.0.0.1 测试镜像）");
}

Result<fs::path> workspace_root_dir(core::AppState& state) {
    // The path is copied out while the settings lock is held, and the lock is gone before any file
    // work or network call starts.
    return fs::path(state.settings.lock()->workspace_root);
}

// The release's ".sig" beside it: {sha256, sig, version}. Answers the
// status text a refused check reports, or empty when it verifies.
std::string sig_file_status(const core::WorkspaceRoot& root, const std::string& rel, const std::string& digest) {
    // Any failure to open the file counts as "NotSigned", while a file that is there but too
    // large, malformed or mismatched is "Invalid".
    auto fd = root.open_file(rel + ".sig", /*follow_final=*/false);
    if (!fd) return "NotSigned";
    auto read = core::read_fd_capped(fd->get(), kMaxSigFileBytes);
    if (!read || read->over_cap) return "Invalid";
    auto value = json::parse(read->bytes);
    if (!value || !value->is_object()) return "Invalid";
    const std::string sha = update_text_member(*value, "sha256"), sig = update_text_member(*value, "sig"),
                      version = update_text_member(*value, "version");
    // The recorded digest must equal the one computed from the installer's bytes. Without this, a
    // genuine signature for another release would pass the check below.
    if (sha != digest || sig.empty()) return "Invalid";
    // The version comes from the record because the signature covers it together with the digest;
    // the digest alone would not verify.
    return verify_update_signature(sig, update_signed_message(version, sha)) ? "" : "Invalid";
}

// osslsigncode's answer for a Windows installer: "Valid" on exit 0.
Result<std::string> authenticode_status(const fs::path& file) {
    util::ProcessSpec spec;
    spec.argv = {"/usr/bin/osslsigncode", "verify", "-in", file.string(), "-CAfile", installer_ca_bundle()};
    spec.time_limit = std::chrono::seconds(60);
    spec.stdout_cap = spec.stderr_cap = 64 * 1024;
    auto run = util::run_process(spec);
    // Failing to run the tool is an error of its own, so a missing osslsigncode is not reported as
    // a bad installer signature.
    if (!run) return fail(fmt::format("osslsigncode 验签执行失败: {}", run.error()));
    return std::string(run->success() ? "Valid" : "Invalid");
}

// Owns the temporary folder and deletes it on destruction unless keep is set. Pass it by
// reference: the destructor of a copy would delete the folder while the first object still uses
// it. digest stays empty until the whole file has been read, and head holds at most its first four
// bytes.
struct PrivateCopy {
    fs::path dir, file;
    std::string digest, head;
    ~PrivateCopy() {
        std::error_code ec;
        if (!dir.empty() && !keep) fs::remove_all(dir, ec);
    }
    bool keep = false;
};

// Copies the open file into a fresh 0700 folder of the private runtime
// folder, hashing it on the way, so the bytes that were checked are the
// bytes that run.
Status copy_private(int from, const std::string& name, PrivateCopy& copy) {
    auto runtime = platform::private_runtime_dir();
    if (!runtime) return fail(fmt::format(fmt::runtime(kLaunchFailed), runtime.error()));
    std::string templ = (*runtime / "update-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // writable buffer.
    if (!::mkdtemp(templ.data())) return fail(fmt::format(fmt::runtime(kLaunchFailed), std::strerror(errno)));
    // Recorded at once, so that a failure in any later step still has the folder removed by the
    // destructor.
    copy.dir = templ;
    copy.file = copy.dir / name;
    // O_EXCL insists on creating the file, and the mode includes the execute bit because this copy
    // is the one that gets started.
    util::UniqueFd to(::open(copy.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!to.open()) return fail(fmt::format(fmt::runtime(kLaunchFailed), std::strerror(errno)));
    util::Sha256Stream hash;
    std::array<char, 64 * 1024> buf;
    while (true) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("读取安装包校验失败: {}", std::strerror(errno)));
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        // Fills head across short reads: if the first read brings two bytes, the next one supplies
        // the other two. A file under four bytes leaves it short, and it then fails the ELF
        // comparison.
        if (copy.head.size() < kElfMagic.size()) copy.head.append(chunk.substr(0, kElfMagic.size() - copy.head.size()));
        hash.update(chunk);
        if (int code = core::write_all(to.get(), chunk); code != 0)
            return fail(fmt::format(fmt::runtime(kLaunchFailed), std::strerror(code)));
    }
    // Brings out write errors the kernel reported late, before the digest is handed back as
    // describing the copy.
    if (::fsync(to.get()) != 0) return fail(fmt::format(fmt::runtime(kLaunchFailed), std::strerror(errno)));
    copy.digest = hash.final_hex();
    return ok();
}

}  // namespace

// Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.9, which a text
// comparison would get wrong. Equal versions are not newer.
bool is_newer_version(std::string_view latest, std::string_view current) {
    return version_triple(latest) > version_triple(current);
}

bool is_local_mirror_url(std::string_view url) {
    auto parts = util::parse_curl_url(util::trim(url));
    return parts && !parts->has_user_info && parts->scheme == "http" && parts->host == "127.0.0.1";
}

// The exact bytes a release signature covers: trimmed version, newline, digest, as in "1.4.0", a
// line break and 64 hex digits. Changing this format invalidates existing signatures and stored
// ".sig" files. The digest is used as given, so callers pass it in lower case.
std::string update_signed_message(std::string_view version, std::string_view sha256_hex) {
    return fmt::format("{}\n{}", util::trim(version), sha256_hex);
}

// A key or signature that does not decode counts as a failed check, not as an error of its own.
bool verify_update_signature(std::string_view signature, std::string_view message) {
    auto key = decode_base64url_loose(util::trim(verify_key_text()));
    auto sig = decode_base64_loose(util::trim(signature));
    return key && sig && util::ed25519_verify(*key, *sig, message);
}

std::string sanitize_update_version(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == kMaxVersionChars) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_')
            out += c;
    }
    return out.empty() ? "update" : out;
}

// Passing nullopt brings back the built-in key; any string, even an empty one, replaces it.
void set_update_verify_key(std::optional<std::string> key) {
    std::lock_guard lock(g_seam_mutex);
    g_key_override = std::move(key);
}

void set_installer_ca_bundle(std::optional<std::string> path) {
    std::lock_guard lock(g_seam_mutex);
    g_ca_override = std::move(path);
}

Result<UpdateCheckResult> check_update_manifest(core::AppState& state, std::optional<std::string> feed_url) {
    std::string feed = feed_url ? util::trim(*feed_url) : std::string();
    // The caller's URL comes first, then the setting, then the built-in host. A blank value counts
    // as absent at each step.
    if (feed.empty()) feed = util::trim(state.settings.lock()->update_feed_url);
    if (feed.empty()) feed = fmt::format("https://{}{}", TQ_UPDATE_FEED_HOST, kDefaultFeedPath);

    auto request = TRY(update_request(feed, kFeedTimeout));
    request.max_body_bytes = kMaxManifestBytes;
    auto response = state.http->send(request);
    if (!response) {
        if (response.error().kind == util::HttpErrorKind::TooLarge)
            return fail(fmt::format("解析更新清单 JSON 失败: {}", "清单超过 1 MiB"));
        if (auto why = transport_reason(response.error().kind)) {
            auto parts = util::parse_curl_url(request.url);
            return fail(unreachable_feed(parts ? parts->host : request.url, *why));
        }
        return fail(fmt::format("拉取更新清单失败: {}", response.error().message));
    }
    // Redirects are not followed, so a 3xx arrives here as an ordinary response and gets its own
    // message.
    if (response->status >= 300 && response->status <= 399)
        return fail(fmt::format("SSRF 防护拦截：禁止更新清单跟随 HTTP {} 重定向", response->status));
    if (response->status < 200 || response->status > 299)
        return fail(fmt::format("更新源返回 HTTP {}", response->status));
    auto manifest = json::parse(response->body);
    if (!manifest) return fail(fmt::format("解析更新清单 JSON 失败: {}", manifest.error()));

    UpdateCheckResult result;
    result.currentVersion = core::kAppVersion;
    result.latestVersion = util::trim(update_text_member(*manifest, "version"));
    if (result.latestVersion.empty()) return fail("更新清单缺少 version 字段");
    result.downloadUrl = util::trim(update_text_member(*manifest, "downloadUrl"));
    if (!result.downloadUrl.empty() && !result.downloadUrl.starts_with("https://") &&
        !is_local_mirror_url(result.downloadUrl))
        return fail("更新清单 downloadUrl 必须为 https://（或本机镜像）");
    result.sha256 = util::to_lower_ascii(util::trim(update_text_member(*manifest, "sha256")));
    // The lower-case spelling wins whenever the key is present, even if its value is no string and
    // so reads as empty.
    result.sha256Sig = util::trim(manifest->is_object() && manifest->contains("sha256sig")
                                      ? update_text_member(*manifest, "sha256sig")
                                      : update_text_member(*manifest, "sha256Sig"));
    // A signature that is present must verify, even from the local mirror, and it needs a digest
    // to cover. A digest without a signature passes only from the mirror. With neither, the result
    // comes back with signatureVerified false, and download_verified_update will still demand a
    // digest.
    if (!result.sha256Sig.empty()) {
        if (result.sha256.empty() ||
            !verify_update_signature(result.sha256Sig, update_signed_message(result.latestVersion, result.sha256)))
            return fail("安全拦截：更新清单 Ed25519 数字签名校验失败，请检查更新源是否被篡改！");
        result.signatureVerified = true;
    } else if (!result.sha256.empty() && !is_local_mirror_url(feed)) {
        return fail("安全拦截：远程更新源必须附带有效的官方 Ed25519 签名，已拒绝信任该清单。");
    }
    result.hasUpdate = is_newer_version(result.latestVersion, core::kAppVersion);
    result.notes = update_text_member(*manifest, "notes");
    result.publishedAt = update_text_member(*manifest, "publishedAt");
    return result;
}

Result<UpdateDownloadResult> download_verified_update(core::AppState& state, const DownloadRequest& in) {
    const std::string url = util::trim(in.download_url);
    const std::string expected = util::to_lower_ascii(util::trim(in.expected_sha256));
    // Checked before any request, because this digest is what the finished download is measured
    // against.
    if (!is_sha256_hex(expected)) return fail("必须提供合法的 64 位 SHA-256 校验和，拒绝下载未校验安装包");
    const std::string version = util::trim(in.version.value_or("update"));
    const std::string sig = util::trim(in.sha256_sig.value_or(""));
    UpdateDownloadResult result;
    if (!sig.empty()) {
        // The signature is checked against the expected digest before anything is fetched. The
        // later comparison of digests then extends it to the bytes that arrived.
        if (!verify_update_signature(sig, update_signed_message(version, expected)))
            return fail("安全拦截：更新包 Ed25519 签名验证未通过，拒绝下载！");
        result.signatureVerified = true;
    } else if (!is_local_mirror_url(url)) {
        return fail("安全拦截：远程安装包必须附带有效的官方 Ed25519 签名，拒绝下载未签名更新包！");
    }
    auto request = TRY(update_request(url, kDownloadTimeout));

    const fs::path root_dir = TRY(workspace_root_dir(state));
    auto root = TRY(core::WorkspaceRoot::open(root_dir));
    // The query and fragment are cut off first, so "setup.exe?x=1" is still recognised as a
    // Windows installer. Any other ending is named as an AppImage, for example
    // "exports/Tavro-Qenta-1.4.0-x86_64.AppImage".
    const std::string url_path = url.substr(0, url.find_first_of("?#"));
    result.relPath = fmt::format("exports/{}{}-{}", kInstallerPrefix, sanitize_update_version(version),
                                 util::ends_with_ci(url_path, ".exe") ? "Setup.exe" : "x86_64.AppImage");

    // The file is made only once the server answered 2xx, so an early
    // refusal leaves nothing behind.
    std::optional<PrivateFileWriter> writer;
    // Carries the reason out of the callbacks, which can only answer true or false. They hold
    // references to these locals, so the request must not be used after this function returns.
    std::optional<std::string> local_error;
    util::Sha256Stream hash;
    bool body_started = false;
    request.on_headers = [&](int status, const util::HttpHeaders&) {
        if (status < 200 || status > 299) return false;
        auto opened = PrivateFileWriter::open(root, result.relPath);
        if (!opened) {
            local_error = fmt::format("创建本地更新文件失败: {}", opened.error());
            return false;
        }
        writer.emplace(std::move(*opened));
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        body_started = true;
        // Tested before the chunk is counted or written, so the chunk that would cross the limit
        // never reaches the disk.
        if (result.bytes + chunk.size() > kMaxUpdateBytes) {
            local_error = "更新包体积超过 150MB 安全上限，已中止并清理";
            return false;
        }
        result.bytes += chunk.size();
        hash.update(chunk);
        if (auto st = writer->write(chunk); !st) {
            local_error = fmt::format("写入更新包失败: {}", st.error());
            return false;
        }
        return true;
    };
    auto response = state.http->send(request);
    // Looked at before the response, since a transfer stopped by a callback has its real cause
    // here and not in the client's error.
    if (local_error) return fail(*local_error);
    if (!response)
        return fail(fmt::format(fmt::runtime(body_started ? "读取更新流失败: {}" : "下载更新包失败: {}"), response.error().message));
    if (response->status >= 300 && response->status <= 399)
        return fail(fmt::format("安全拦截：禁止更新下载自动跟随 HTTP {} 重定向", response->status));
    if (response->status < 200 || response->status > 299 || !writer)
        return fail(fmt::format("下载更新包返回 HTTP {}", response->status));

    result.sha256 = hash.final_hex();
    // commit comes only after this comparison, so bytes with another digest are never committed
    // under the installer's name.
    if (result.sha256 != expected)
        return fail(fmt::format("SHA-256 校验不匹配（预期 {}，实得 {}），已立即删除不可信文件！", expected, result.sha256));
    if (auto st = writer->commit(); !st) return fail(fmt::format("写入更新包失败: {}", st.error()));
    const std::string sig_rel = result.relPath + ".sig";
    if (result.signatureVerified) {
        // Stores the trimmed version that was signed, not the shortened one in the file name;
        // sig_file_status rebuilds the signed message from it at launch.
        Json record = {{"sha256", result.sha256}, {"sig", sig}, {"version", version}};
        if (auto written = write_private_workspace_file(root, sig_rel, json::write_compact(record)); !written)
            return fail(written.error());
    } else {
        (void)root.remove_file(sig_rel);  // an older release's signature must not vouch for this file
    }
    result.fullPath = (root.path() / result.relPath).string();
    core::write_log_line(state.data_dir, "INFO",
                         fmt::format("Verified update downloaded: {} ({} bytes, sha256={}, sig={})", result.relPath,
                                     result.bytes, result.sha256, result.signatureVerified));
    return result;
}

Result<std::string> launch_verified_update(core::AppState& state, std::string_view rel_path,
                                           std::string_view expected_sha256) {
    const std::string expected = util::to_lower_ascii(util::trim(expected_sha256));
    if (!is_sha256_hex(expected)) return fail("缺少合法的 64 位 SHA-256 校验值，拒绝启动未知安装包");
    std::string rel = util::trim(rel_path);
    // Backslashes are turned round first, so the prefix, ".." and file name tests below see a
    // single separator.
    for (char& c : rel)
        if (c == '\\') c = '/';
    const bool exe = util::ends_with_ci(rel, ".exe");
    if (rel.find("..") != std::string::npos || !rel.starts_with("exports/") ||
        !(exe || util::ends_with_ci(rel, ".AppImage")))
        return fail("安全拦截：只允许启动工作区 exports/ 下的 .exe 安装包");
    // The prefix test above guarantees a '/', so rfind finds one. The name is checked on its own
    // because the file may lie in a subfolder of exports/.
    const std::string name = rel.substr(rel.rfind('/') + 1);
    if (!util::is_valid_utf8(name) || !name.starts_with(kInstallerPrefix))
        return fail("安全拦截：安装程序文件名必须以 Tavro-Qenta- 开头");

    const fs::path root_dir = TRY(workspace_root_dir(state));
    auto root = TRY(core::WorkspaceRoot::open(root_dir));
    std::error_code ec;
    // Resolved through links, because it is compared below with the kernel's resolved path of the
    // opened file.
    const fs::path exports = fs::canonical(root.path() / "exports", ec);
    if (ec) return fail(fmt::format("更新导出目录不存在: {}", ec.message()));
    auto file = root.open_file(rel, /*follow_final=*/false);
    if (!file) {
        // Only a plain ENOENT without a refusal is reported as a missing download; every other
        // failure to open is reported as a path outside the folder.
        if (file.error().refusal.empty() && file.error().code == ENOENT)
            return fail(fmt::format("未找到已下载的安装程序: {}", std::strerror(ENOENT)));
        return fail("安全拦截：目标路径越出 exports 目录");
    }
    // Asks the kernel where the open descriptor really points, which a later rename of the path
    // text cannot confuse. The added '/' keeps a sibling such as "exports-old" from matching.
    const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", file->get()), ec);
    if (ec || !real.string().starts_with(exports.string() + "/")) return fail("安全拦截：目标路径越出 exports 目录");

    PrivateCopy copy;
    TRY_VOID(copy_private(file->get(), name, copy));
    // The digest belongs to the private copy, so later changes to the file in the workspace do not
    // affect what is started.
    if (copy.digest != expected)
        return fail(fmt::format("启动前 SHA-256 复核不通过（预期 {}，实得 {}），已拒绝执行", expected, copy.digest));
    // An .exe never gets started here: the signature result is reported first, and even a valid
    // one ends in an error because this is Linux.
    if (exe) {
        std::string status = TRY(authenticode_status(copy.file));
        if (status != "Valid") return fail(fmt::format(fmt::runtime(kSignatureRefused), "osslsigncode", status));
        return fail(fmt::format(fmt::runtime(kLaunchFailed), "Windows 安装程序无法在 Linux 上运行"));
    }
    // The ELF test comes first, so another kind of file is refused whatever its ".sig" says. An
    // AppImage downloaded from the mirror without a signature has no ".sig" and is refused here as
    // "NotSigned".
    std::string status = copy.head == kElfMagic ? sig_file_status(root, rel, copy.digest) : "NotELF";
    if (!status.empty()) return fail(fmt::format(fmt::runtime(kSignatureRefused), "Ed25519", status));
    if (auto pid = util::spawn_detached({copy.file.string()}); !pid)
        return fail(fmt::format(fmt::runtime(kLaunchFailed), pid.error()));
    // Set only once the program has started. Otherwise the destructor would delete the folder it
    // runs from; on every earlier return that deletion is wanted.
    copy.keep = true;
    core::write_log_line(state.data_dir, "INFO", fmt::format("Launched verified installer: {}", copy.file.string()));
    // The path of the private copy that is running, not of the installer in the workspace.
    return copy.file.string();
}

}  // namespace tq::backup
