#pragma once
// What each registered command asks for, learnt by watching its argument
// reads: the table tests that call every command (null arguments, store
// labels) give it blank stand-ins for what it requires, so it stops at its
// own checks instead of doing real work.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "support/command_harness.hpp"

namespace tq::test {

// A stand-in value of the kind a handler asked for: blank or zero.
inline core::Json stand_in_for(const core::ArgRead& read) {
    if (read.kind == "record") return read.sample;
    if (read.kind == "a string") return "";
    if (read.kind == "a boolean") return false;
    if (read.kind == "a sequence") return core::Json::array();
    if (read.kind == "f64") return 0.0;
    if (read.kind == "value") return nullptr;
    return 0;  // the integer kinds
}

// One call through the real dispatch path, bounded so a command that hangs
// fails the run instead of stalling it; `reads` gets what it asked for.
inline core::CommandAnswer call_command(core::AppState& state, const std::string& name, const core::Json& args,
                                        std::vector<core::ArgRead>* reads = nullptr) {
    std::optional<core::ArgsProbe> probe;
    if (reads) probe.emplace();
    auto answered = std::make_shared<std::promise<core::CommandAnswer>>();
    auto future = answered->get_future();
    core::CommandCall call{name, args, [answered](core::CommandAnswer a) { answered->set_value(std::move(a)); }};
    if (!core::dispatch_command(core::command_table(), state, std::move(call))) {
        ADD_FAILURE() << name << " is not registered";
        return {};
    }
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The task still holds the state: end the run here rather than free it.
        std::fprintf(stderr, "%s did not answer within 60 s\n", name.c_str());
        std::_Exit(1);
    }
    core::CommandAnswer a = future.get();
    if (reads) *reads = probe->take();
    return a;
}

struct CommandShape {
    core::Json base = core::Json::object();                          // required arguments, stand-ins
    std::set<std::string> optional;                                  // optional argument keys
    std::map<std::string, std::vector<std::string>> record_fields;  // record key -> optional fields
};

// Calls the command, each time against a fresh data folder, until it asks
// for no required argument it was not given.
inline CommandShape learn_shape(const std::string& name) {
    CommandShape shape;
    for (int round = 0; round < 12; ++round) {
        std::vector<core::ArgRead> reads;
        {
            CommandHarness h;
            call_command(h.state(), name, shape.base, &reads);
        }
        bool added = false;
        for (const auto& r : reads) {
            if (r.command != name) continue;  // a nested call's own reads
            if (r.kind == "record" && !r.optional_fields.empty() && r.sample.is_object())
                shape.record_fields[r.key] = r.optional_fields;
            if (!r.required) {
                shape.optional.insert(r.key);
                continue;
            }
            if (shape.base.contains(r.key)) continue;
            shape.base[r.key] = stand_in_for(r);
            added = true;
        }
        if (!added) break;
    }
    for (const auto& [key, _] : shape.base.items()) shape.optional.erase(key);
    return shape;
}

}  // namespace tq::test
