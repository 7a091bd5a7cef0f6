#pragma once
// Page commands of the models console around the gateway: catalogue and
// presets, routing ledger, local engines and Ollama, discovery, connection
// test, arena, evaluation suites, hardware probe and the usage report.
#include "core/dispatcher.hpp"

namespace tq::gateway {

void register_periphery_commands(core::CommandTable& table);

}  // namespace tq::gateway
