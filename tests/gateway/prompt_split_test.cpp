/*
 * Runs turns of a conversation through split_prompt_for_cache and checks both the message returned
 * and the receipt left on disk. The receipt holds hashes of the last stable and volatile parts and
 * a turn count; the next turn is compared with it to choose the full text, an update, a cleared
 * notice or no message. The turns within a test therefore depend on the ones before them, and
 * their order matters.
 */
#include "gateway/prompt_split.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::gateway;

// The first two end in a line break and are followed by the volatile text; the two cleared notices
// are whole messages.
const std::string kFull = "【本轮会话上下文档案】\n";
const std::string kUpdate = "【会话动态上下文更新（已对齐 KV 前缀缓存，取代更早动态段落）】\n";
const std::string kClearedFull = "【会话上下文提示】此前动态上下文已清空，仅保留系统核心规范。";
const std::string kClearedFollowing = "【会话动态上下文已清空】继续保持此前固定工作原则。";

struct PromptSplitTest : ::testing::Test {
    tq::test::TempDir dir;

    // Scope and session are fixed, so successive calls continue one conversation through the same
    // receipt.
    std::optional<std::string> turn(std::string_view volatile_part,
                                    std::string_view stable = "SYS") {
        return split_prompt_for_cache(dir.path(), "chat", "ses_1", volatile_part, stable);
    }
    PromptSplitReceipt receipt() {
        auto text = tq::test::read_file(prompt_split_receipt_path(dir.path(), "chat", "ses_1"));
        return tq::json::read_text<PromptSplitReceipt>(text).value();
    }
};

// A blank first turn yields no message but still writes a receipt, whose volatile hash is taken
// after trimming.
TEST_F(PromptSplitTest, ReceiptFileNameAndForm) {
    EXPECT_EQ(turn("  "), std::nullopt);
    fs::path path = dir / "prompt-split" / (tq::util::sha256_hex("chat:ses_1") + ".json");
    EXPECT_EQ(prompt_split_receipt_path(dir.path(), "chat", "ses_1"), path);
    EXPECT_EQ(tq::test::read_file(path), "{\n  \"stableHash\": \"" + tq::util::sha256_hex("SYS") +
                                             "\",\n  \"volatileHash\": \"" +
                                             tq::util::sha256_hex("") +
                                             "\",\n  \"turnsSinceFull\": 0\n}");
    // Another scope word is another conversation.
    EXPECT_EQ(split_prompt_for_cache(dir.path(), "bot", "ses_1", "ctx", "SYS"), kFull + "ctx");
}

// The receipt keeps its length from turn to turn and is rewritten where it
// is, not replaced by a new file each turn.
TEST_F(PromptSplitTest, ReceiptIsRewrittenInPlace) {
    const fs::path path = prompt_split_receipt_path(dir.path(), "chat", "ses_1");
    EXPECT_EQ(turn("ctx"), kFull + "ctx");
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    };
    // A new file renamed over the receipt would show another inode, so an equal one means the old
    // file was written into.
    const auto first = inode();
    EXPECT_EQ(turn("ctx"), std::nullopt);
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(turn("ctx2"), kUpdate + "ctx2");
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(receipt().turns_since_full, 2u);
    EXPECT_EQ(receipt().volatile_hash, tq::util::sha256_hex("ctx2"));
}

// The count is the number of turns since a full one: turn 1 stores 0, turn 9 stores 8, and turn 10
// finds that 8 and goes full. A changed stable part forces a full turn at once.
TEST_F(PromptSplitTest, FullEveryNinthTurnAndUpdatesInBetween) {
    // {volatile, stable, expected message, written count}
    struct Turn {
        std::string vol, stable;
        std::optional<std::string> expect;
        uint32_t count;
    } turns[] = {
        {" ctx ", "SYS", kFull + "ctx", 0},
        {"ctx", "SYS", std::nullopt, 1},  // blanks alter nothing
        {"ctx2", "SYS", kUpdate + "ctx2", 2},
        {"ctx2", "SYS", std::nullopt, 3},
        {"ctx2", "SYS", std::nullopt, 4},
        {"ctx2", "SYS", std::nullopt, 5},
        {"ctx2", "SYS", std::nullopt, 6},
        {"ctx2", "SYS", std::nullopt, 7},
        {"ctx2", "SYS", std::nullopt, 8},
        {"ctx2", "SYS", kFull + "ctx2", 0},   // stored count 8: a full turn again
        {"ctx2", "SYS2", kFull + "ctx2", 0},  // another stable part
        {"", "SYS2", kClearedFollowing, 1},
        {"", "SYS2", std::nullopt, 2},
        {"", "SYS3", std::nullopt, 0},  // full turn, already empty
        {"x", "SYS3", kUpdate + "x", 1},
        {"", "SYS4", kClearedFull, 0},  // full turn that empties
    };
    int n = 1;
    for (const auto& t : turns) {
        EXPECT_EQ(turn(t.vol, t.stable), t.expect) << "turn " << n;
        EXPECT_EQ(receipt().turns_since_full, t.count) << "turn " << n;
        ++n;
    }
}

TEST_F(PromptSplitTest, DamagedOrBomReceipts) {
    fs::path path = prompt_split_receipt_path(dir.path(), "chat", "ses_1");
    fs::create_directories(path.parent_path());
    tq::test::write_file(path, "{not json");
    EXPECT_EQ(turn("ctx"), kFull + "ctx");  // counts as no receipt
    EXPECT_EQ(receipt().turns_since_full, 0u);

    std::string good = tq::test::read_file(path);
    // A leading byte order mark does not spoil the receipt: the repeated text gives no message and
    // the count goes from 0 to 1.
    tq::test::write_file(path, "\xEF\xBB\xBF" + good);
    EXPECT_EQ(turn("ctx"), std::nullopt);
    EXPECT_EQ(receipt().turns_since_full, 1u);
}

TEST_F(PromptSplitTest, UnwritableFolderStillAnswers) {
    // A plain file takes the folder's name, so no receipt can be stored and the second turn is
    // full again.
    tq::test::write_file(dir / "prompt-split", "a file in the way");
    EXPECT_EQ(turn("ctx"), kFull + "ctx");
    EXPECT_EQ(turn("ctx"), kFull + "ctx");  // nothing remembered
}

}  // namespace
