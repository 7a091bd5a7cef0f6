#pragma once
// Page commands of the knowledge base and the self-improvement ledger.
#include "core/dispatcher.hpp"
#include "knowledge/page_index.hpp"

namespace tq::knowledge {

void register_commands(core::CommandTable& table);

// The office-document reader used by pageindex_inspect; until one is
// installed, office files answer a read failure.
void set_document_reader(DocumentToText reader);

}  // namespace tq::knowledge
