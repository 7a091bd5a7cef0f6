// The window paints on the CPU only where no GPU render node exists.
#include <gtest/gtest.h>

#include "shell/window_shell.hpp"
#include "support/temp_dir.hpp"

namespace tq::test {
namespace {

TEST(PaintMode, CpuPaintingOnlyWithoutARenderNode) {
    TempDir dir;
    EXPECT_TRUE(shell::prefer_cpu_painting(dir / "missing"));
    EXPECT_TRUE(shell::prefer_cpu_painting(dir.path()));
    // A display-only card is no render node.
    write_file(dir / "card0", "");
    EXPECT_TRUE(shell::prefer_cpu_painting(dir.path()));
    write_file(dir / "renderD128", "");
    EXPECT_FALSE(shell::prefer_cpu_painting(dir.path()));
}

}  // namespace
}  // namespace tq::test
