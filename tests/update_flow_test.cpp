// labels: network threads
// The updater window's status handling without a window: the flow drives a real update manager
// against the local resources server, on this thread, as the window's timer does, while the
// downloads and the install thread run on theirs. It runs under the thread sanitizer too.
#include "updater/UpdateFlow.h"

#include "support/Files.h"
#include "support/InstallTestSupport.h"
#include "support/LogCapture.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/UpdateManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Velmora::Updater;
using Velmora::UpdateManager::ProductChangedEvent;
using Velmora::UpdateManager::ProductKey;
using Velmora::UpdateManager::ProductStatus;
namespace fs = std::filesystem;

namespace
{

constexpr auto kDeadline = std::chrono::seconds(60);

// What the window would show, and what it was asked to do.
class RecordingView final : public UpdateView
{
public:
    void SetMessage(const std::string& text) override
    {
        message = text;
        if (messages.empty() || messages.back() != text)
            messages.push_back(text);
    }
    void SetProgress(double value) override
    {
        progress = value;
        if (value > 0.0 && value < 1.0)
            ++partialProgress;
    }
    void ShowButtons(bool show) override { buttons = show; }
    void Close() override { ++closes; }
    void Pause(int) override {}
    void InstallerOpened() override { ++opened; }

    std::string message;
    std::vector<std::string> messages;
    double progress = 0.0;
    int partialProgress = 0;
    bool buttons = false;
    int closes = 0;
    int opened = 0;
};

// The window's part as the manager's listener.
class Forward final : public Velmora::IEventListener<ProductChangedEvent>
{
public:
    explicit Forward(UpdateFlow& target) : flow(target) {}
    void OnEvent(const ProductChangedEvent&) override { flow.ReactToStatus(); }

private:
    UpdateFlow& flow;
};

class UpdateFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Start("update_manager info\ninit info\ninstall info\n");
        Velmora::UpdateManager::InstallSeams seams;
        seams.hdiutilPath = "/bin/false";
        seams.mountBase = dir / "mnt";
        seams.runPrivileged = [](const std::string&) { return true; };
        Velmora::UpdateManager::SetInstallSeamsForTesting(seams);
    }

    void TearDown() override
    {
        flow.reset();
        if (manager)
            manager->RemoveListener(forward.get());
        forward.reset();
        manager.reset();
        log.Stop();
        Velmora::UpdateManager::ResetInstallSeamsForTesting();
    }

    UpdateFlow& MakeFlow(const std::string& sku)
    {
        manager = std::make_unique<Velmora::UpdateManager::UpdateManager>("", server.BaseUrl(), "mac", 0);
        manager->SetDownloadFolderForTesting(downloads);
        flow = std::make_unique<UpdateFlow>(*manager, ProductKey(sku, "soft"), view);
        forward = std::make_unique<Forward>(*flow);
        return *flow;
    }

    // Ticks as the window's timer does (more often, to meet the install thread more often) until
    // the flow asks to close or the condition holds.
    bool RunUntil(const std::function<bool()>& done)
    {
        return WaitUntil([&] { return flow->Tick() || done(); }, kDeadline);
    }

    LogCapture log;
    ResourceServer server;
    TempDir dir;
    const std::string downloads = dir / "Velmora";
    RecordingView view;
    std::unique_ptr<Velmora::UpdateManager::UpdateManager> manager;
    std::unique_ptr<UpdateFlow> flow;
    std::unique_ptr<Forward> forward;
};

// The install thread writes the record's status and progress while this thread reads them.
TEST_F(UpdateFlowTest, ReleaseIsDownloadedInstalledAndTheProductRelaunched)
{
    const std::string padding = ResourceServer::GeneratedBytes(400000);
    server.PublishRelease("F1", "Demo", "2.0", "f1.zip",
                          ZipBuilder().File("demo/readme.txt", "installed").File("demo/pad", padding).Bytes(),
                          "?slow=200000");
    UpdateFlow& f = MakeFlow("F1");
    ASSERT_TRUE(f.Begin(forward.get()));
    ASSERT_TRUE(RunUntil([] { return false; }));
    EXPECT_TRUE(f.IsUpdateSucceeded());
    EXPECT_TRUE(f.IsRelaunchRequested());
    EXPECT_TRUE(f.IsInstallLaunched());
    EXPECT_EQ(view.closes, 1);
    EXPECT_FALSE(view.buttons);
    EXPECT_EQ(view.messages,
              (std::vector<std::string>{UpdateFlow::kDownloadingMessage, UpdateFlow::kInstallingMessage}));
    EXPECT_GT(view.partialProgress, 0);
    EXPECT_EQ(ReadFile(downloads + "/demo/readme.txt"), "installed");
}

// A second updater of the same product touches none of the first one's files: it ends before
// any download, with one line. Once the first has gone, the product can be updated again.
TEST_F(UpdateFlowTest, ProductLockedByAnotherUpdaterCannotBegin)
{
    server.PublishRelease("L1", "Demo", "2.0", "l1.zip", ZipBuilder().File("a", "b").Bytes());
    auto first = std::make_unique<Velmora::UpdateManager::UpdateManager>("", server.BaseUrl(), "mac", 0);
    first->SetDownloadFolderForTesting(downloads);
    ASSERT_TRUE(first->LockProduct(ProductKey("L1", "soft")));
    const std::string earlier = dir.Write("Velmora/l1.zip", "the first updater's download");

    UpdateFlow& f = MakeFlow("L1");
    log.Clear();
    EXPECT_FALSE(f.Begin(forward.get()));
    const std::vector<std::string> errors = log.Find("error", "");
    ASSERT_EQ(errors.size(), 1u) << errors.front();
    EXPECT_NE(
        errors[0].find("Another updater is already updating L1 (\"" + downloads + "/L1.lock\" is locked)"),
        std::string::npos)
        << errors[0];
    for (const auto& request : server.Requests())
        EXPECT_NE(request.target.rfind("/api/", 0), std::string::npos) << request.target;
    EXPECT_TRUE(view.messages.empty());
    EXPECT_TRUE(fs::exists(earlier));

    first.reset();
    EXPECT_TRUE(f.Begin(forward.get()));
    EXPECT_EQ(view.message, UpdateFlow::kDownloadingMessage);
}

} // namespace
