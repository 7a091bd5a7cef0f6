#pragma once
// Loopback stand-ins of the four marketplace directories on one server:
// Smithery under /smithery, the MCP Registry under /registry, Glama under
// /glama and the awesome list's README at /awesome/README.md. Each answers
// its scripted body, or fails as told; every request is recorded.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "mcp/marketplace_search.hpp"
#include "support/http_test_server.hpp"
#include "support/public_loopback.hpp"

namespace tq::test {

enum class PeerMode { Ok, NotFound, Unavailable, NotJson, Stall };

struct PeerScript {
    PeerMode mode = PeerMode::Ok;
    std::string body;
    std::string content_type = "application/json";
};

class DirectoryPeers {
  public:
    DirectoryPeers() {
        server_.on_any([this](HttpExchange& ex) {
            PeerScript s;
            {
                std::lock_guard lock(mu_);
                auto it = scripts_.find(ex.request().path);
                if (it == scripts_.end()) {
                    ex.respond(404, "no such route");
                    return;
                }
                s = it->second;
            }
            switch (s.mode) {
                case PeerMode::Ok: ex.respond(200, s.body, {{"Content-Type", s.content_type}}); break;
                case PeerMode::NotFound: ex.respond(404, R"({"error":"not found"})"); break;
                case PeerMode::Unavailable: ex.respond(503, "busy"); break;
                case PeerMode::NotJson: ex.respond(200, "<html>maintenance</html>", {{"Content-Type", "text/html"}}); break;
                case PeerMode::Stall: ex.stall(); break;
            }
        });
        mcp::MarketplaceEndpoints ep;
        ep.smithery_base = server_.url("/smithery/");
        ep.registry_base = server_.url("/registry");
        ep.glama_base = server_.url("/glama");
        ep.awesome_readme_url = server_.url("/awesome/README.md");
        ep.smithery_server_base = "https://hosted.example";
        ep.npm_package_base = "https://npm.example/package/";
        mcp::set_marketplace_endpoints(ep);
        mcp::clear_awesome_list_cache();
    }
    ~DirectoryPeers() {
        server_.stop();
        mcp::set_marketplace_endpoints(std::nullopt);
        mcp::clear_awesome_list_cache();
    }

    static constexpr const char* kSmithery = "/smithery/servers";
    static constexpr const char* kRegistry = "/registry/v0.1/servers";
    static constexpr const char* kGlama = "/glama/api/mcp/v1/servers";
    static constexpr const char* kReadme = "/awesome/README.md";

    void script(const std::string& path, PeerScript s) {
        std::lock_guard lock(mu_);
        scripts_[path] = std::move(s);
    }
    void answer(const std::string& path, std::string body, std::string type = "application/json") {
        script(path, {PeerMode::Ok, std::move(body), std::move(type)});
    }
    void fail(const std::string& path, PeerMode mode) { script(path, {mode, "", ""}); }

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // The targets (path and query) asked so far, in arrival order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }
    std::string url(std::string_view path) const { return server_.url(path); }

  private:
    PublicLoopback public_loopback_;  // the directories are public services
    HttpTestServer server_;
    std::mutex mu_;
    std::map<std::string, PeerScript> scripts_;
};

}  // namespace tq::test
