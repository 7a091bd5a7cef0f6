/*
 * Checks the registered commands against the list of known ones, by name and run mode.
 */
#include "core/command_registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace tq::core;

// Every registered row carries its fixed run mode; prints what is still missing.
TEST(CommandTable, RegisteredRowsUseTheirRunModes) {
    const auto& table = command_table();
    size_t registered = 0;
    std::string missing;
    for (const auto& k : known_commands()) {
        const CommandRow* row = table.find(k.name);
        if (!row) {
            missing += std::string(k.name) + " ";
            continue;
        }
        ++registered;
        EXPECT_EQ(row->mode, k.mode) << k.name;
    }
    // Fails if the table holds a row that known_commands() does not list; a known command without
    // a row is only printed.
    EXPECT_EQ(registered, table.size());
    std::printf("registered %zu of %zu commands; not yet registered: %s\n", registered,
                known_commands().size(), missing.c_str());
}
