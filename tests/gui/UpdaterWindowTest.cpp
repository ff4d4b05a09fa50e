// The updater window in this process, against the local resources server: downloads, installs,
// failures and the window as the user sees it. Downloads go to a private folder through the
// manager's test seam; install steps that need root go through the install seams.
#include "updater/UpdaterWindow.h"
#include "gui/GuiTestSupport.h"
#include "support/Files.h"
#include "support/InstallTestSupport.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ProductRecord.h"
#include "updater/AffinityHeader.h"
#include "updater/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Velmora::Updater;
using Velmora::UpdateManager::ProductChangedEvent;
using Velmora::UpdateManager::ProductStatus;

namespace fs = std::filesystem;

namespace
{

constexpr int kNetworkTimeoutMs = 30000;

// Throws from the manager's event source when asked to: an exception that reaches the window's
// callbacks from below.
class ThrowingListener final : public Velmora::IEventListener<ProductChangedEvent>
{
public:
    explicit ThrowingListener(std::function<bool()> condition) : when(std::move(condition)) {}
    void OnEvent(const ProductChangedEvent&) override
    {
        if (when())
        {
            ++thrown;
            throw std::runtime_error("listener failure");
        }
    }
    int thrown = 0;

private:
    std::function<bool()> when;
};

// Holds a privileged install until the test lets it finish.
class Gate
{
public:
    bool Wait()
    {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        return true;
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool Entered()
    {
        std::lock_guard lock(mutex);
        return entered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

class UpdaterWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        Velmora::UpdateManager::InstallSeams seams;
        // No image is really mounted and nothing runs as root; "open" succeeds at once.
        seams.hdiutilPath = "/bin/false";
        seams.openPath = "/bin/true";
        seams.mountBase = dir / "mnt";
        seams.runPrivileged = [this](const std::string& command) { return runPrivileged(command); };
        Velmora::UpdateManager::SetInstallSeamsForTesting(seams);
    }

    void TearDown() override
    {
        gate.Open();
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        Velmora::UpdateManager::ResetInstallSeamsForTesting();
    }

    UpdaterWindow& MakeWindow(const std::string& sku, const std::string& serverUrl,
                              const std::string& affinity = "")
    {
        window = std::make_unique<UpdaterWindow>(sku, serverUrl, affinity);
        window->SetQuitHandlerForTesting([this] { ++quits; });
        window->SetExitHandlerForTesting([this](int status) { exits.push_back(status); });
        window->GetManager().SetDownloadFolderForTesting(downloads);
        return *window;
    }

    // Puts the release file on the server and describes it as the product's latest version.
    std::string Publish(const std::string& sku, const std::string& file, const std::string& content,
                        const std::string& query = "")
    {
        return server.PublishRelease(sku, "Demo", "2.0", file, content, query);
    }

    size_t FileRequests(const std::string& file)
    {
        size_t count = 0;
        for (const auto& request : server.Requests())
            if (request.target.rfind("/files/" + file, 0) == 0)
                ++count;
        return count;
    }

    std::string Message() { return window->GetPanel().GetMessageLabel().getText().toStdString(); }

    bool ButtonsShown()
    {
        UpdaterPanel& panel = window->GetPanel();
        return panel.GetLaunchButton().isVisible() && panel.GetQuitButton().isVisible() &&
               !panel.GetProgressBar().isVisible();
    }

    ProductStatus Status() { return window->GetManager().GetProduct(window->GetKey()).installer.Status(); }

    void SaveSnapshot(const juce::Image& image, const std::string& name)
    {
        const juce::File file = juce::File(GUI_TEST_OUTPUT_DIR).getChildFile(name);
        file.deleteFile();
        juce::FileOutputStream out(file);
        ASSERT_TRUE(out.openedOk());
        juce::PNGImageFormat png;
        ASSERT_TRUE(png.writeImageToStream(image, out));
    }

    // The window's chrome: panel below the drawn title bar, centred title, cross at the right.
    void ExpectChrome(const juce::Image& snapshot)
    {
        UpdaterPanel& panel = window->GetPanel();
        const juce::Rectangle<int> content = window->getLocalArea(&panel, panel.getLocalBounds());
        const int border = window->getBorderThickness().getLeft();
        EXPECT_EQ(content.getY(), window->getBorderThickness().getTop() + UpdaterWindow::kTitleBarHeight);
        EXPECT_EQ(content.getWidth(), 500);
        EXPECT_EQ(content.getHeight(), 120);
        EXPECT_FALSE(window->isUsingNativeTitleBar());

        const juce::Rectangle<int> titleArea(border, border, 500, UpdaterWindow::kTitleBarHeight);
        const juce::Colour bar = snapshot.getPixelAt(border + 2, border + 2);
        EXPECT_NE(bar, juce::Colour(0xFFF7F7F7));
        // The title is drawn lighter while another window has the focus: look for contrast only.
        const juce::Rectangle<int> title = GuiTest::MatchingBounds(
            snapshot, titleArea.withWidth(400),
            [&](juce::Colour c) { return bar.getBrightness() - c.getBrightness() > 0.25f; });
        ASSERT_FALSE(title.isEmpty());
        EXPECT_NEAR(title.getCentreX(), border + 250, 3);
        EXPECT_NEAR(title.getCentreY(), border + UpdaterWindow::kTitleBarHeight / 2, 3);
        const juce::Rectangle<int> cross =
            GuiTest::MatchingBounds(snapshot, titleArea.withTrimmedLeft(400),
                                    [](juce::Colour c) { return c.getBrightness() < 0.1f; });
        ASSERT_FALSE(cross.isEmpty());
        EXPECT_GT(cross.getX(), border + 440);
        EXPECT_NEAR(cross.getWidth(), cross.getHeight(), 2);
    }

    UpdaterLookAndFeel lookAndFeel;
    ResourceServer server;
    TempDir dir;
    const std::string downloads = dir / "Velmora";
    Gate gate;
    std::function<bool(const std::string&)> runPrivileged = [](const std::string&) { return false; };
    std::unique_ptr<UpdaterWindow> window;
    int quits = 0;
    std::vector<int> exits;
};

TEST_F(UpdaterWindowTest, ZipReleaseIsDownloadedInstalledAndTheProductRelaunched)
{
    // Large and slow enough to be seen while it downloads.
    const std::string padding = ResourceServer::GeneratedBytes(300000);
    const std::string release =
        ZipBuilder().File("demo/readme.txt", "installed").File("demo/pad", padding).Bytes();
    Publish("Z1", "z1.zip", release, "?slow=100000");

    UpdaterWindow& w = MakeWindow("Z1", server.BaseUrl(), "beta");
    w.Start();
    ASSERT_TRUE(exits.empty());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isAlwaysOnTop());
    EXPECT_EQ(w.getName(), "Auto Update");
    // The release channel travels in the affinity header of the description request.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/api/resources/soft/Z1/mac/latest?architecture=intel");
    EXPECT_EQ(requests.front().Header(Velmora::GetAffinityHeaderName()), "beta");

    // While downloading: the message and a bar that fills in the look and feel's blue.
    UpdaterPanel& panel = w.GetPanel();
    const juce::Rectangle<int> bar = w.getLocalArea(&panel, panel.GetProgressBar().getBounds());
    juce::Image snapshot;
    ASSERT_TRUE(GuiTest::DispatchUntil(
        [&]
        {
            if (panel.GetProgress() < 0.25)
                return false;
            snapshot = w.createComponentSnapshot(w.getLocalBounds());
            return snapshot.getPixelAt(bar.getX() + 20, bar.getY() + 2).getARGB() == 0xFF00BCFAu &&
                   panel.GetMessageLabel().getText().isNotEmpty();
        },
        kNetworkTimeoutMs));
    EXPECT_EQ(Message(), "Downloading latest version...");
    SaveSnapshot(snapshot, "updater_window_downloading.png");
    ExpectChrome(snapshot);
    EXPECT_EQ(snapshot.getPixelAt(bar.getRight() - 3, bar.getBottom() - 3),
              lookAndFeel.findColour(juce::ProgressBar::backgroundColourId));
    EXPECT_FALSE(w.GetPanel().GetLaunchButton().isVisible());

    // Installed: the archive is unpacked beside the download, the download is deleted, and the
    // window asks for the relaunch of an updated product.
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, kNetworkTimeoutMs)) << Message();
    EXPECT_TRUE(w.IsRelaunchRequested());
    EXPECT_TRUE(w.IsUpdateSucceeded());
    EXPECT_TRUE(w.IsInstallLaunched());
    EXPECT_EQ(Message(), "Install in progress...");
    EXPECT_EQ(ReadFile(downloads + "/demo/readme.txt"), "installed");
    EXPECT_FALSE(fs::exists(downloads + "/z1.zip?slow=100000"));
    EXPECT_FALSE(fs::exists(downloads + "/z1.zip?slow=100000.confirm"));
    EXPECT_EQ(FileRequests("z1.zip"), 1u);
}

TEST_F(UpdaterWindowTest, ProductThatCannotBeUpdatedEndsTheProcessBeforeAnyWindow)
{
    // Each case returns the server URL to use.
    const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
        {"unknown product", [&] { return server.BaseUrl(); }},
        {"server not reachable",
         [&] { return "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort()); }},
        {"download cannot start",
         [&]
         {
             Publish("S1", "s1.zip", ZipBuilder().File("a", "b").Bytes());
             // A dangling link where the download folder would be created.
             fs::create_symlink(dir / "nowhere", downloads);
             return server.BaseUrl();
         }},
    };
    for (const auto& [name, prepare] : cases)
    {
        SCOPED_TRACE(name);
        exits.clear();
        const std::string url = prepare();
        UpdaterWindow& w = MakeWindow("S1", url);
        w.Start();
        EXPECT_EQ(exits, std::vector<int>{1});
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(w.isTimerRunning());
        EXPECT_FALSE(w.IsRelaunchRequested());
        window.reset();
    }
}

TEST_F(UpdaterWindowTest, DownloadErrorEndsInUpdateFailedAndARelaunch)
{
    Publish("E1", "e1.zip", ZipBuilder().File("a", "b").Bytes(), "?status=500");
    UpdaterWindow& w = MakeWindow("E1", server.BaseUrl());
    w.Start();
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, kNetworkTimeoutMs));
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_EQ(w.GetPanel().GetProgress(), 0.0);
    EXPECT_TRUE(w.IsRelaunchRequested());
    EXPECT_FALSE(w.IsUpdateSucceeded());
    EXPECT_FALSE(w.IsInstallLaunched());
    EXPECT_FALSE(ButtonsShown());
}

TEST_F(UpdaterWindowTest, SixthInterruptionInARowGivesUp)
{
    // Every request breaks off after 40000 bytes: each restart resumes a little further, and no
    // event in between finds the download running, so the restarts add up.
    Publish("I1", "i1.zip", ResourceServer::GeneratedBytes(2000000), "?cut=40000");
    UpdaterWindow& w = MakeWindow("I1", server.BaseUrl());
    w.Start();
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, 60000));
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_EQ(w.GetRetryCount(), 6u);
    EXPECT_EQ(FileRequests("i1.zip"), 6u); // the first download and five restarts
    EXPECT_TRUE(w.IsRelaunchRequested());
    EXPECT_FALSE(w.IsUpdateSucceeded());
}

TEST_F(UpdaterWindowTest, RestartThatCannotStartGivesUpInsteadOfWaiting)
{
    // 40000 bytes, then the connection stays silent for two seconds and closes: an interruption.
    Publish("R1", "r1.zip", ResourceServer::GeneratedBytes(200000), "?cut=40000&stall=2");
    UpdaterWindow& w = MakeWindow("R1", server.BaseUrl());
    w.Start();
    // The file exists once the transfer has begun; the silence that follows leaves time to act.
    const std::string partial = downloads + "/r1.zip?cut=40000&stall=2";
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return fs::exists(partial); }, kNetworkTimeoutMs));
    // The download folder goes away while the transfer hangs; the restart cannot recreate it.
    fs::rename(downloads, dir / "moved");
    fs::create_symlink(dir / "nowhere", downloads);
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, kNetworkTimeoutMs)) << Message();
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_EQ(w.GetRetryCount(), 1u);
    EXPECT_TRUE(w.IsRelaunchRequested());
    EXPECT_FALSE(w.IsUpdateSucceeded());
}

TEST_F(UpdaterWindowTest, FailedInstallOffersTheInstallerOrQuit)
{
    Publish("D1", "d1.dmg", "not really a disk image");
    for (const bool quit : {true, false})
    {
        SCOPED_TRACE(quit ? "quit" : "launch installer");
        quits = 0;
        UpdaterWindow& w = MakeWindow("D1", server.BaseUrl());
        w.Start();
        ASSERT_TRUE(GuiTest::DispatchUntil([&] { return ButtonsShown(); }, kNetworkTimeoutMs)) << Message();
        EXPECT_EQ(Message(), "Install failed.");
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(w.IsCloseRequested());
        // It stays so: nothing closes the window but the user.
        GuiTest::DispatchUntil([] { return false; }, 300);
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(ButtonsShown());

        if (quit)
        {
            ASSERT_TRUE(GuiTest::DispatchPending());
            const juce::Image snapshot = w.createComponentSnapshot(w.getLocalBounds());
            SaveSnapshot(snapshot, "updater_window_install_failed.png");
            ExpectChrome(snapshot);
            UpdaterPanel& panel = w.GetPanel();
            for (juce::TextButton* button : {&panel.GetLaunchButton(), &panel.GetQuitButton()})
            {
                const juce::Rectangle<int> area = w.getLocalArea(&panel, button->getBounds());
                EXPECT_EQ(snapshot.getPixelAt(area.getX() + 3, area.getCentreY()).getARGB(), 0xFF47464Du);
            }
            panel.buttonClicked(&panel.GetQuitButton());
            EXPECT_EQ(quits, 1);
            EXPECT_FALSE(w.IsRelaunchRequested());
            EXPECT_FALSE(w.IsUpdateSucceeded());
        }
        else
        {
            // The installer is opened for the user ("open" succeeds here): the install completes.
            w.GetPanel().buttonClicked(&w.GetPanel().GetLaunchButton());
            EXPECT_FALSE(w.isAlwaysOnTop());
            ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, kNetworkTimeoutMs)) << Message();
            EXPECT_TRUE(w.IsRelaunchRequested());
            EXPECT_TRUE(w.IsUpdateSucceeded());
            EXPECT_FALSE(fs::exists(downloads + "/d1.dmg"));
        }
        window.reset();
    }
}

TEST_F(UpdaterWindowTest, InstallerThatVanishesBeforeItsInstallShowsInstallFailed)
{
    Publish("V1", "v1.zip", ZipBuilder().File("a", "b").Bytes());
    UpdaterWindow& w = MakeWindow("V1", server.BaseUrl());
    w.Start();
    // The install is requested in one tick and handed to the install thread in the next.
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return w.IsInstallLaunched(); }, kNetworkTimeoutMs));
    fs::remove(downloads + "/v1.zip");
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return ButtonsShown(); }, kNetworkTimeoutMs)) << Message();
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(w.IsRelaunchRequested());
}

// The install thread's request queue is full (its worker is busy with a long install and 128
// records wait): the hand-over fails, the record goes back to "installer available", and the
// window must not wait for an install that will never run.
TEST_F(UpdaterWindowTest, InstallThatCannotBeHandedOverShowsInstallFailed)
{
    using Velmora::UpdateManager::Installer;
    using Velmora::UpdateManager::InstallThread;
    runPrivileged = [this](const std::string&) { return gate.Wait(); };
    Installer busy;
    busy.SetDownload("http://127.0.0.1/busy.dmg", dir.Write("busy.dmg", "image"));
    busy.SetSilent(true);
    busy.SetStatus(ProductStatus::InstallInProgress);
    // Waiting records come back unchanged. They must outlive the install thread, which the
    // window's manager stops, whatever way the test ends.
    std::vector<Installer> waiting(128);
    struct Finally
    {
        std::function<void()> run;
        ~Finally() { run(); }
    } stopFirst{[this]
                {
                    gate.Open();
                    window.reset();
                }};

    Publish("Q1", "q1.zip", ZipBuilder().File("a", "b").Bytes());
    UpdaterWindow& w = MakeWindow("Q1", server.BaseUrl());
    ASSERT_TRUE(InstallThread::GetInstance()->PushInstaller(&busy));
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return gate.Entered(); }, kNetworkTimeoutMs));
    for (Installer& record : waiting)
        ASSERT_TRUE(InstallThread::GetInstance()->PushInstaller(&record));

    w.Start();
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return ButtonsShown(); }, kNetworkTimeoutMs)) << Message();
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(w.IsInstallLaunched());
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(w.IsRelaunchRequested());
}

TEST_F(UpdaterWindowTest, ExceptionsInCallbacksTakeTheFailurePathOfTheirStage)
{
    // Before the install: the update fails and the product is relaunched.
    {
        Publish("X1", "x1.zip", ResourceServer::GeneratedBytes(200000), "?cut=40000");
        ThrowingListener thrower([&] { return Status() == ProductStatus::DownloadInterrupted; });
        UpdaterWindow& w = MakeWindow("X1", server.BaseUrl());
        w.Start();
        w.GetManager().AddListener(&thrower);
        ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, kNetworkTimeoutMs));
        EXPECT_EQ(thrower.thrown, 1);
        EXPECT_EQ(Message(), "Update failed.");
        EXPECT_TRUE(w.IsRelaunchRequested());
        EXPECT_FALSE(w.IsUpdateSucceeded());
        window.reset();
    }
    // After the install was requested: "Install failed." and the user's choice.
    {
        quits = 0;
        Publish("X2", "x2.dmg", "image");
        runPrivileged = [this](const std::string&) { return gate.Wait(); };
        ThrowingListener thrower([&] { return Status() == ProductStatus::InstallInProgress; });
        UpdaterWindow& w = MakeWindow("X2", server.BaseUrl());
        w.Start();
        w.GetManager().AddListener(&thrower);
        ASSERT_TRUE(GuiTest::DispatchUntil([&] { return ButtonsShown(); }, kNetworkTimeoutMs)) << Message();
        EXPECT_EQ(thrower.thrown, 1);
        EXPECT_EQ(Message(), "Install failed.");
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(GuiTest::DispatchUntil([&] { return gate.Entered(); }, kNetworkTimeoutMs));
        // A second click while that install runs leaves the record to the install thread.
        w.GetPanel().buttonClicked(&w.GetPanel().GetLaunchButton());
        EXPECT_TRUE(w.isAlwaysOnTop());
        // The install still completes: the product is relaunched, updated.
        gate.Open();
        ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits > 0; }, kNetworkTimeoutMs)) << Message();
        EXPECT_TRUE(w.IsRelaunchRequested());
        EXPECT_TRUE(w.IsUpdateSucceeded());
        // After the install completed: logged, and the window goes on closing with the relaunch.
        ThrowingListener always([] { return true; });
        w.GetManager().AddListener(&always);
        w.GetManager().RemoveListener(&thrower);
        const int before = quits;
        const std::string shown = Message();
        w.GetManager().LaunchDownload(w.GetKey(), Velmora::UpdateManager::UpdateManager::kForceDownload);
        w.GetManager().StopDownload(w.GetKey());
        w.timerCallback();
        EXPECT_EQ(always.thrown, 1);
        EXPECT_GT(quits, before);
        EXPECT_TRUE(w.IsRelaunchRequested());
        EXPECT_TRUE(w.IsUpdateSucceeded());
        EXPECT_EQ(Message(), shown);
        w.GetManager().RemoveListener(&always);
        window.reset();
    }
}

TEST_F(UpdaterWindowTest, ExceptionDuringStartEndsTheProcess)
{
    Publish("T1", "t1.zip", ZipBuilder().File("a", "b").Bytes());
    UpdaterWindow& w = MakeWindow("T1", server.BaseUrl());
    // The first evaluation of the new product fires an event; this listener throws from it.
    ThrowingListener thrower([] { return true; });
    w.GetManager().AddListener(&thrower);
    w.Start();
    EXPECT_EQ(thrower.thrown, 1);
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.isTimerRunning());
    w.GetManager().RemoveListener(&thrower);
}

} // namespace
