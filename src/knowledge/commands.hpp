#pragma once
// Page commands of the knowledge base and the self-improvement ledger.
#include <memory>

#include "core/dispatcher.hpp"
#include "knowledge/page_index.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::knowledge {

void register_commands(core::CommandTable& table);

// The office-document reader used by pageindex_inspect; until one is
// installed, office files answer a read failure.
void set_document_reader(DocumentToText reader);

// Called once the window is up: two seconds later (the page starts
// first), reads the notes and brings the search indexes up to date on a
// thread of its own at low priority, so searches and recall find that work
// done. Off where TAVRO_KB_WARM turns the start-up knowledge work off.
void start_search_warm(const std::shared_ptr<core::AppState>& state);
// Has running warm-ups start at once and returns once none is running.
void wait_search_warm();

}  // namespace tq::knowledge
