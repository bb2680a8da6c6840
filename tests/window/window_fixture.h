#pragma once

// Builds main windows for tests: the manager API on a free port, no GPU
// probe, no real ComfyUI check, and quitting counted instead of done.

#include "manager/shell/ui/bridge_manager.h"
#include "tests/support/test_home.h"

#include <atomic>
#include <memory>

namespace ostrevan::test {

class WindowTest : public HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    BridgeManager::Options options();
    std::unique_ptr<BridgeManager> make(BridgeManager::Options opts);
    std::unique_ptr<BridgeManager> make() { return make(options()); }

    Json state_file() const;
    QStringList diag_lines() const;

    std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> comfy_answers = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ostrevan::test
