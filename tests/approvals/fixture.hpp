#pragma once
// Tests build records with designated initializers and leave the rest default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Shared pieces of the approval tests: a loaded data folder, tickets made
// with a real hash, a recording event sink and a settable clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "approvals/agent_bridge.hpp"
#include "approvals/im_cards.hpp"
#include "approvals/ticket.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"
#include "gateway/model_profile.hpp"
#include "support/command_harness.hpp"
#include "util/time.hpp"

namespace tq::test {

struct RecordedEvent {
    std::string name;
    json::Json payload;
};

class EventRecorder : public core::EventSink {
  public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
    }
    std::vector<RecordedEvent> named(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// The wall clock the code under test reads, moved by the test.
inline std::atomic<int64_t> g_fake_unix{0};
inline util::SysTime fake_now() { return util::from_unix_seconds(g_fake_unix.load()); }

class ApprovalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recorder_ = std::make_shared<EventRecorder>();
        core::install_event_sink(recorder_);
        approvals::install_agent_bridge({});
        approvals::reset_approval_card_registry();
    }
    void TearDown() override {
        core::install_event_sink(nullptr);
        approvals::reset_agent_bridge();
        approvals::reset_approval_card_registry();
        util::set_clock(nullptr);
    }

    void freeze_clock(int64_t unix_seconds) {
        g_fake_unix = unix_seconds;
        util::set_clock(&fake_now);
    }

    core::AppState& state() { return h_.state(); }

    // A pending ticket with a good hash, stored first in the list.
    approvals::ApprovalTicket add_ticket(approvals::NewTicket fields) {
        // A named bot with an empty id stands for the direct-tools tickets.
        if (fields.bot_name.empty()) {
            fields.bot_id = fields.bot_id.empty() ? "engineer" : fields.bot_id;
            fields.bot_name = "工程师";
        }
        if (fields.tool_name.empty()) fields.tool_name = "sandbox.exec";
        if (fields.payload.is_null()) fields.payload = json::Json{{"command", "echo hi"}};
        if (fields.reason.empty()) fields.reason = "策略要求人工审批（sandbox.exec）";
        auto ticket = approvals::make_ticket(state().secrets, std::move(fields));
        EXPECT_TRUE(ticket) << ticket.error();
        auto list = state().tickets.lock();
        approvals::insert_ticket_first(*list, *ticket);
        EXPECT_TRUE(approvals::save_tickets(state().data_dir, *list));
        return *ticket;
    }

    // The one model profile of the state: the stand-in, with its key stored.
    void use_model_standin(const std::string& base_url) {
        gateway::ModelProfile p;
        p.id = "p1";
        p.name = "Stand-in";
        p.kind = "openai";
        p.base_url = base_url;
        p.model = "m-p1";
        p.active = true;
        p.has_api_key = true;
        ASSERT_TRUE(core::store_key(state().secrets, core::model_key_slot(p), "sk-standin-key"));
        *state().models.lock() = {p};
    }

    approvals::ApprovalTicket stored(const std::string& id) {
        auto list = state().tickets.lock();
        auto* t = approvals::find_ticket(*list, id);
        EXPECT_NE(t, nullptr) << id;
        return t ? *t : approvals::ApprovalTicket{};
    }

    CommandHarness h_;
    std::shared_ptr<EventRecorder> recorder_;
};

}  // namespace tq::test
