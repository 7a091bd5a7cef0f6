#pragma once
// knowledge.db in the data folder: facts, the full-text and vector indexes of
// the memory notes, their dense vectors and the agents' step journal. Nobody
// keeps a connection: every user opens its own and drops it.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace tq::knowledge {

// Registers the vector extension once per process; later calls only read
// the outcome of the first.
void register_vector_extension();
// Whether that registration succeeded (false before the first call).
bool vector_extension_ready();

// The statement that creates kb_vec (the search's full rebuild runs it again).
std::string_view vec_table_sql();

// An open connection with the schema confirmed, or the user-facing error.
Result<util::Db> open_knowledge_db(const std::filesystem::path& data_dir);

}  // namespace tq::knowledge
