// labels: network threads
#include "updatemanager/src/UpdateManager.h"

#include "platform/SystemInfo.h"
#include "support/Files.h"
#include "support/InstallTestSupport.h"
#include "support/LogCapture.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace
{

constexpr auto kDeadline = std::chrono::seconds(60);

// Records every event of the four sources in order, with the product's status at the time of a
// ProductChangedEvent.
class Recorder : public Velmora::IEventListener<ProductListChangedEvent>,
                 public Velmora::IEventListener<ProductChangedEvent>,
                 public Velmora::IEventListener<DownloadProgressEvent>,
                 public Velmora::IEventListener<InstallFinishedEvent>
{
public:
    explicit Recorder(UpdateManager& manager) : manager(manager)
    {
        manager.AddListener(static_cast<Velmora::IEventListener<ProductListChangedEvent>*>(this));
        manager.AddListener(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(this));
        manager.AddListener(static_cast<Velmora::IEventListener<DownloadProgressEvent>*>(this));
        manager.AddListener(static_cast<Velmora::IEventListener<InstallFinishedEvent>*>(this));
    }

    void OnEvent(const ProductListChangedEvent&) override { events.push_back("list"); }
    void OnEvent(const ProductChangedEvent& e) override
    {
        events.push_back("changed " + e.sku + " " + e.type + " " +
                         StatusText(manager.GetProduct(ProductKey(e.sku, e.type)).installer.Status()));
    }
    void OnEvent(const DownloadProgressEvent& e) override
    {
        progress.push_back(e);
        if (e.finished)
            events.push_back("progress " + e.sku + " finished " + std::to_string(e.progress));
        else if (e.interrupted)
            events.push_back("progress " + e.sku + " interrupted");
        else if (events.empty() || events.back() != "progress " + e.sku)
            events.push_back("progress " + e.sku); // a run of running-download reports counts once
    }
    void OnEvent(const InstallFinishedEvent& e) override
    {
        events.push_back("install finished " + e.sku + " " + e.type + (e.success ? " success" : " failure") +
                         (e.uninstall ? " uninstall" : ""));
    }

    std::vector<std::string> events;
    std::vector<DownloadProgressEvent> progress;

private:
    UpdateManager& manager;
};

// Exposes the internal steps.
class TestManager : public UpdateManager
{
public:
    using UpdateManager::DownloadPathFor;
    using UpdateManager::RefreshRecords;
    using UpdateManager::UpdateManager;
};

struct Release
{
    std::string sku{};
    std::string version = "2.0";
    std::string file{};    // name below files/ on the server
    std::string content{}; // written when not empty
    std::string query{};   // appended to the permalink, e.g. "?cut=50000"
    std::string checksum = "auto";
    std::string permalink{};  // overrides the server URL when not empty
    std::string components{}; // JSON array text, or empty
};

class UpdateManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Start("update_manager debug\ninstall info\ndownload info\n");
        manager = std::make_unique<TestManager>("", server.BaseUrl(), "mac", 0);
        manager->SetDownloadFolderForTesting(downloadFolder);
        recorder = std::make_unique<Recorder>(*manager);
    }

    void TearDown() override
    {
        recorder.reset();
        manager.reset();
        log.Stop();
        Velmora::Platform::SetProcTranslatedForTesting(std::nullopt);
        ResetInstallSeamsForTesting();
    }

    // Puts the release's file on the server and returns its description (a JSON object).
    std::string Entry(const Release& release)
    {
        std::string url = release.permalink;
        std::string checksum = release.checksum;
        if (url.empty())
        {
            url = release.content.empty() ? server.BaseUrl() + "/files/" + release.file
                                          : server.WriteFile(release.file, release.content);
            url += release.query;
        }
        if (checksum == "auto")
            checksum = ComputeFileMd5(server.Root() + "/files/" + release.file);
        std::string json = R"({"product_sku":")" + release.sku + R"(","name":"Server name",)" +
                           R"("permalink":")" + url + R"(","version":")" + release.version +
                           R"(","resources_site_link":"http://site/","size":")" +
                           std::to_string(release.content.size()) + R"(","checksum":")" + checksum + "\"";
        if (!release.components.empty())
            json += R"(,"components":)" + release.components;
        return json + "}";
    }

    // Publishes the release as the only product of its request and returns its permalink.
    std::string Publish(const Release& release, const std::string& platform = "mac")
    {
        ptree entry;
        std::istringstream in(Entry(release));
        boost::property_tree::read_json(in, entry);
        server.WriteDescription("soft", release.sku, platform, R"({"resources":[)" + Entry(release) + "]}");
        return entry.get<std::string>("permalink");
    }

    ProductDescription Description(const std::string& sku, const std::string& installed = "0.0")
    {
        return ProductDescription(ProductKey(sku, "soft"), "Product " + sku, installed, "");
    }

    ProductStatus StatusOf(const std::string& sku)
    {
        return manager->GetProduct(ProductKey(sku, "soft")).installer.Status();
    }

    // Runs the window's timer step until the condition holds; false when the deadline passed.
    bool Poll(const std::function<bool()>& done)
    {
        return WaitUntil(
            [&]
            {
                manager->Update();
                manager->ProcessInstallResults();
                return done();
            },
            kDeadline);
    }

    bool PollUntilStatusLeaves(const std::string& sku, ProductStatus status)
    {
        return Poll([&] { return StatusOf(sku) != status; });
    }

    // Events since the last call.
    std::vector<std::string> TakeEvents()
    {
        std::vector<std::string> taken;
        taken.swap(recorder->events);
        recorder->progress.clear();
        return taken;
    }

    TempDir dir;
    std::string downloadFolder = dir / "Velmora";
    ResourceServer server;
    LogCapture log{"update_manager"};
    std::unique_ptr<TestManager> manager;
    std::unique_ptr<Recorder> recorder;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Registration and the whole download

TEST_F(UpdateManagerTest, ForcedDownloadEndsWithTheInstallerAvailableAndItsConfirmFile)
{
    const std::string content = ResourceServer::GeneratedBytes(300000);
    std::string url = Publish({.sku = "X1", .file = "Product-2.0.zip", .content = content});
    manager->AddRequestHeader("X-Affinity", "beta");
    manager->AddRequestHeader("X-Affinity", "ignored");

    manager->AddProduct(Description("X1"));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"changed X1 soft update needed", "list"}));
    const ProductRecord& record = manager->GetProduct(ProductKey("X1", "soft"));
    EXPECT_EQ(record.latestVersion, "2.0");
    EXPECT_EQ(record.installer.InstallerPath(), downloadFolder + "/Product-2.0.zip");
    EXPECT_EQ(manager->RequestHeaders().at("X-Affinity"), "beta");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/resources/soft/X1/mac/latest?architecture=intel");
    EXPECT_EQ(requests[0].Header("X-Affinity"), "beta");
    EXPECT_EQ(log.Count("info", " Initialize UpdateManager"), 1);
    EXPECT_EQ(log.Count("info", " Getting descriptions for all products"), 1);

    ASSERT_FALSE(fs::exists(downloadFolder));
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("X1", "soft"), UpdateManager::kForceDownload));
    EXPECT_EQ(StatusOf("X1"), ProductStatus::DownloadInProgress);
    EXPECT_TRUE(TakeEvents().empty()) << "LaunchDownload fires no event";
    EXPECT_EQ(log.Count("info", " Launch download for Product X1 (soft/X1)"), 1);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(downloadFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    ASSERT_TRUE(PollUntilStatusLeaves("X1", ProductStatus::DownloadInProgress));
    EXPECT_EQ(StatusOf("X1"), ProductStatus::InstallerAvailable);
    auto events = TakeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "progress X1 finished 1.000000");
    EXPECT_EQ(events.back(), "changed X1 soft installer available");
    for (std::size_t i = 0; i + 2 < events.size(); ++i)
        EXPECT_EQ(events[i], "progress X1");
    EXPECT_EQ(log.Count("info", "State for product X1 (soft) switch from download in progress to installer "
                                "available"),
              1);

    const std::string file = downloadFolder + "/Product-2.0.zip";
    EXPECT_EQ(ReadFile(file), content);
    ptree confirm;
    boost::property_tree::read_json(file + ".confirm", confirm);
    EXPECT_EQ(confirm.get<std::string>("size"), "300000");
    EXPECT_EQ(confirm.get<std::string>("checksum"), ComputeFileMd5(file));
    EXPECT_EQ(confirm.get<std::string>("extension"), ".zip");
    EXPECT_DOUBLE_EQ(manager->GetDownloadProgress(ProductKey("X1", "soft")), 1.0);

    // Later steps keep it available; a download without force is refused.
    manager->Update();
    EXPECT_EQ(StatusOf("X1"), ProductStatus::InstallerAvailable);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("X1", "soft"), 0));
    EXPECT_EQ(
        log.Count("warning",
                  " Attempt to launch download for Product X1 (soft/X1) but status is installer available"),
        1);
    EXPECT_EQ(StatusOf("X1"), ProductStatus::InstallerAvailable);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// Force deletes an earlier download (and its confirm file) and downloads even an up-to-date
// product; without force such a product is left alone.
TEST_F(UpdateManagerTest, ForceDownloadsAnUpToDateProductAfresh)
{
    const std::string content = ResourceServer::GeneratedBytes(50000);
    Publish({.sku = "U1", .file = "u1.dmg", .content = content});
    fs::create_directory(downloadFolder);
    fs::permissions(downloadFolder, fs::perms::owner_all);
    const std::string file = downloadFolder + "/u1.dmg";
    std::ofstream(file) << "an older download";
    std::ofstream(file + ".confirm") << R"({"size":"17","checksum":"x","extension":".dmg"})";

    manager->AddProduct(Description("U1", "3.0"));
    EXPECT_EQ(StatusOf("U1"), ProductStatus::UpToDate);
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("U1", "soft"), 0));
    EXPECT_EQ(
        log.Count("warning", " Attempt to launch download for Product U1 (soft/U1) but status is up-to-date"),
        1);
    EXPECT_EQ(ReadFile(file), "an older download");

    ASSERT_TRUE(manager->LaunchDownload(ProductKey("U1", "soft"), UpdateManager::kForceDownload));
    EXPECT_EQ(log.Count("info", "Stop download for Product U1 (U1)"), 1);
    ASSERT_TRUE(PollUntilStatusLeaves("U1", ProductStatus::DownloadInProgress));
    // The fresh download is confirmed; the version check then says up to date again.
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(ComputeFileMd5(file), ComputeFileMd5(server.Root() + "/files/u1.dmg"));
    ptree confirm;
    boost::property_tree::read_json(file + ".confirm", confirm);
    EXPECT_EQ(confirm.get<std::string>("size"), "50000");
}

// ---------------------------------------------------------------------------------------------
// Pause, interruption and failures

TEST_F(UpdateManagerTest, StopPausesAndALaunchResumesWithARange)
{
    // 40 kB per second: slow enough to be caught while running.
    Publish({.sku = "P1",
             .file = "big.zip",
             .content = ResourceServer::GeneratedBytes(2000000),
             .query = "?slow=40000"});
    manager->AddProduct(Description("P1"));
    const ProductKey key("P1", "soft");
    ASSERT_TRUE(manager->LaunchDownload(key, UpdateManager::kForceDownload));
    // More than the 32 kB that a resume fetches again must be on disk.
    ASSERT_TRUE(Poll([&] { return manager->GetDownloadProgress(key) * 2000000 > 40000; }));
    EXPECT_EQ(StatusOf("P1"), ProductStatus::DownloadInProgress);
    TakeEvents();
    log.Clear();

    ASSERT_TRUE(manager->StopDownload(key));
    EXPECT_EQ(log.Count("info", "Stop download for Product P1 (P1)"), 1);
    EXPECT_EQ(StatusOf("P1"), ProductStatus::DownloadInProgress) << "the next step notices the pause";
    manager->Update();
    EXPECT_EQ(StatusOf("P1"), ProductStatus::DownloadPaused);
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "progress P1");
    EXPECT_EQ(events[1], "changed P1 soft download paused");
    const std::string file = downloadFolder + "/big.zip?slow=40000";
    const auto partial = fs::file_size(file);
    EXPECT_GT(partial, 40000u);

    // A paused download stays paused; a plain launch resumes it near where it stopped.
    manager->Update();
    EXPECT_EQ(StatusOf("P1"), ProductStatus::DownloadPaused);
    ASSERT_TRUE(manager->LaunchDownload(key, 0));
    EXPECT_EQ(StatusOf("P1"), ProductStatus::DownloadInProgress);
    ASSERT_TRUE(Poll(
        [&]
        {
            auto requests = server.Requests();
            return requests.size() == 3 && !requests.back().Header("Range").empty();
        }));
    EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=" + std::to_string(partial - 32768) + "-");

    // Cancelling stops the download and deletes the partial file; the next steps see the pause,
    // then the missing file.
    ASSERT_TRUE(manager->CancelDownload(key));
    EXPECT_FALSE(fs::exists(file));
    manager->Update();
    EXPECT_EQ(StatusOf("P1"), ProductStatus::DownloadPaused);
    manager->Update();
    EXPECT_EQ(StatusOf("P1"), ProductStatus::UpdateNeeded);
}

TEST_F(UpdateManagerTest, ACutConnectionInterruptsAndStopTurnsThatIntoAPause)
{
    Publish({.sku = "C1",
             .file = "cut.zip",
             .content = ResourceServer::GeneratedBytes(200000),
             .query = "?cut=60000"});
    manager->AddProduct(Description("C1"));
    const ProductKey key("C1", "soft");
    ASSERT_TRUE(manager->LaunchDownload(key, UpdateManager::kForceDownload));
    TakeEvents();
    ASSERT_TRUE(PollUntilStatusLeaves("C1", ProductStatus::DownloadInProgress));
    EXPECT_EQ(StatusOf("C1"), ProductStatus::DownloadInterrupted);
    ASSERT_FALSE(recorder->progress.empty());
    const DownloadProgressEvent last = recorder->progress.back();
    EXPECT_NEAR(last.progress, 0.3, 1e-9);
    EXPECT_FALSE(last.finished);
    auto events = TakeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "progress C1 interrupted");
    EXPECT_EQ(events.back(), "changed C1 soft download interrupted");
    EXPECT_EQ(log.Count("info", "State for product C1 (soft) switch from download in progress to download "
                                "interrupted"),
              1);

    // An interruption stays (the window restarts it); stopping turns it into a pause.
    manager->Update();
    EXPECT_EQ(StatusOf("C1"), ProductStatus::DownloadInterrupted);
    ASSERT_TRUE(manager->StopDownload(key));
    EXPECT_EQ(StatusOf("C1"), ProductStatus::DownloadPaused);
}

TEST_F(UpdateManagerTest, FailedDownloadsEndInDownloadError)
{
    struct Case
    {
        std::string name;
        Release release;
        std::function<void(TestManager&)> prepare;
    };
    const std::string content = ResourceServer::GeneratedBytes(40000);
    const std::vector<Case> cases = {
        {"wrong checksum",
         {.sku = "F1", .file = "f1.zip", .content = content, .checksum = "0123456789abcdef0123456789abcdef"},
         {}},
        {"missing file (404)", {.sku = "F2", .file = "never-written.zip"}, {}},
        {"folder whose parent is missing",
         {.sku = "F3", .file = "f3.zip", .content = content},
         [&](TestManager& m) { m.SetDownloadFolderForTesting(dir / "missing/Velmora"); }},
        {"folder others can write to",
         {.sku = "F4", .file = "f4.zip", .content = content},
         [&](TestManager& m)
         {
             fs::create_directories(dir / "open/Velmora");
             fs::permissions(dir / "open/Velmora", fs::perms::all);
             m.SetDownloadFolderForTesting(dir / "open/Velmora");
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        manager->SetDownloadFolderForTesting(downloadFolder);
        if (c.prepare)
            c.prepare(*manager);
        Publish(c.release);
        manager->AddProduct(Description(c.release.sku));
        const ProductKey key(c.release.sku, "soft");
        ASSERT_TRUE(manager->LaunchDownload(key, UpdateManager::kForceDownload));
        ASSERT_TRUE(PollUntilStatusLeaves(c.release.sku, ProductStatus::DownloadInProgress));
        EXPECT_EQ(StatusOf(c.release.sku), ProductStatus::DownloadError);
        EXPECT_EQ(log.Count("info", "State for product " + c.release.sku +
                                        " (soft) switch from download in progress to download error"),
                  1);
        EXPECT_FALSE(fs::exists(manager->GetProduct(key).installer.ConfirmPath()));
    }
    EXPECT_FALSE(fs::exists(dir / "missing")) << "only one missing level is created";
}

TEST_F(UpdateManagerTest, AFolderThatCannotBeCreatedRefusesTheLaunch)
{
    // A name longer than any file system allows.
    const std::string folder = dir / std::string(300, 'v');
    manager->SetDownloadFolderForTesting(folder);
    Publish({.sku = "D1", .file = "d1.zip", .content = "zip"});
    manager->AddProduct(Description("D1"));
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("D1", "soft"), 0));
    EXPECT_EQ(log.CountContaining("Can't create download dir '\"" + folder + "\"'"), 1);
    EXPECT_EQ(StatusOf("D1"), ProductStatus::UpdateNeeded);
}

// ---------------------------------------------------------------------------------------------
// Re-evaluation after a changed release, ARM builds, components

// The server names another installer while the download runs: the finished download is
// reported, then the product is evaluated against the new installer.
TEST_F(UpdateManagerTest, AChangedPermalinkIsReEvaluatedAfterTheDownloadCompletes)
{
    Publish({.sku = "R1", .file = "r1-old.zip", .content = ResourceServer::GeneratedBytes(30000)});
    manager->AddProduct(Description("R1"));
    const ProductKey key("R1", "soft");
    ASSERT_TRUE(manager->LaunchDownload(key, UpdateManager::kForceDownload));

    std::string newUrl = Publish({.sku = "R1", .version = "2.1", .file = "r1-new.zip", .content = "new"});
    manager->AddProduct(Description("R1"));
    const ProductRecord& record = manager->GetProduct(key);
    EXPECT_EQ(record.permalink, newUrl);
    EXPECT_EQ(record.installer.InstallerPath(), downloadFolder + "/r1-old.zip")
        << "a running download keeps its file";
    EXPECT_EQ(StatusOf("R1"), ProductStatus::DownloadInProgress);
    TakeEvents();

    ASSERT_TRUE(PollUntilStatusLeaves("R1", ProductStatus::DownloadInProgress));
    auto events = TakeEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], "progress R1 finished 1.000000");
    EXPECT_EQ(events[events.size() - 2], "list");
    EXPECT_EQ(events.back(), "changed R1 soft update needed");
    EXPECT_EQ(StatusOf("R1"), ProductStatus::UpdateNeeded);
    EXPECT_EQ(record.installer.DownloadUrl(), newUrl);
    EXPECT_EQ(record.installer.InstallerPath(), downloadFolder + "/r1-new.zip");
    EXPECT_TRUE(fs::exists(downloadFolder + "/r1-old.zip.confirm"));
}

TEST_F(UpdateManagerTest, ATranslatedProcessAlsoAsksForArmBuildsWhichWin)
{
    const std::string a1 = Entry({.sku = "A1", .version = "2.0", .file = "a1-intel.dmg", .content = "intel"});
    const std::string a2 = Entry({.sku = "A2", .version = "1.0", .file = "a2-intel.dmg", .content = "intel"});
    server.WriteDescription("soft", "A1;A2", "mac", R"({"resources":[)" + a1 + "," + a2 + "]}");
    const std::string armUrl =
        Publish({.sku = "A1", .version = "2.5", .file = "a1-arm.dmg", .content = "arm"}, "macARM");

    ProductDescription arm = Description("A1");
    arm.checkArmBuild = true;
    const ProductDescription intelOnly = Description("A2");

    struct Case
    {
        std::string name;
        std::optional<Velmora::Platform::ProcTranslated> answer;
        std::vector<std::string> targets;
        std::string a1Version;
    };
    const std::string mac = "/api/resources/soft/A1%3BA2/mac/latest?architecture=";
    const std::string macArm = "/api/resources/soft/A1/macARM/latest?architecture=ARM";
    const Case cases[] = {
        {"native (no such setting)", std::nullopt, {mac + "intel"}, "2.0"},
        {"translated", Velmora::Platform::ProcTranslated{true, 1, 0}, {mac + "ARM", macArm}, "2.5"},
        {"setting unreadable",
         Velmora::Platform::ProcTranslated{false, 0, EPERM},
         {mac + "ARM", macArm},
         "2.5"},
        {"native (setting 0)", Velmora::Platform::ProcTranslated{true, 0, 0}, {mac + "intel"}, "2.0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Velmora::Platform::SetProcTranslatedForTesting(c.answer);
        const std::size_t before = server.Requests().size();
        manager->ProcessProductInfo({arm, intelOnly});
        auto requests = server.Requests();
        std::vector<std::string> targets;
        for (std::size_t i = before; i < requests.size(); ++i)
            targets.push_back(requests[i].target);
        EXPECT_EQ(targets, c.targets);
        const ProductRecord& record = manager->GetProduct(ProductKey("A1", "soft"));
        EXPECT_EQ(record.latestVersion, c.a1Version);
        EXPECT_EQ(record.permalink, c.a1Version == "2.5" ? armUrl : server.BaseUrl() + "/files/a1-intel.dmg");
        EXPECT_EQ(manager->GetProduct(ProductKey("A2", "soft")).latestVersion, "1.0");
    }
}

// A product in parts: only the components whose info file does not match the server's hash are
// downloaded, one after the other, each with its own confirm file.
TEST_F(UpdateManagerTest, ComponentsThatNeedAnUpdateAreQueuedAndConfirmed)
{
    auto component = [&](const std::string& file, const std::string& content, const std::string& query,
                         const std::string& kind, const std::string& hash)
    {
        std::string url = server.WriteFile(file, content) + query;
        return R"({"permalink":")" + url + R"(","checksum":")" +
               ComputeFileMd5(server.Root() + "/files/" + file) + R"(","hash":")" + hash + R"(","kind":")" +
               kind + R"(","size":")" + std::to_string(content.size()) + R"("})";
    };
    const std::string components =
        "[" + component("c1.zip", ResourceServer::GeneratedBytes(5000), "", "alpha", "h1") + "," +
        component("c2.zip", ResourceServer::GeneratedBytes(100000), "?slow=50000", "beta", "h2") + "," +
        component("c3.zip", "gamma", "", "gamma", "h3") + "]";
    Publish({.sku = "M1", .file = "full.zip", .content = "full", .components = components});
    dir.Write("product/Install/gamma.info", "Gamma\r\nh3\r\n");
    dir.Write("product/Install/alpha.info", "Alpha\nold\n");

    ProductDescription description = Description("M1");
    description.detectedPath = dir / "product/App.app";
    manager->AddProduct(description);
    const ProductKey key("M1", "soft");
    ProductRecord& record = manager->GetProduct(key);
    const auto& parts = record.installer.Components();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].installedVersion, "old");
    EXPECT_EQ(parts[0].status, ProductStatus::UpdateNeeded);
    EXPECT_EQ(parts[1].installedVersion, "");
    EXPECT_EQ(parts[1].status, ProductStatus::UpdateNeeded);
    EXPECT_EQ(parts[2].installedVersion, "h3");
    EXPECT_EQ(parts[2].status, ProductStatus::UpToDate);
    EXPECT_EQ(parts[2].path, downloadFolder + "/c3.zip");
    for (const auto& part : parts)
        EXPECT_FALSE(part.sharedInfo);

    // A silent install takes the components; 1000 bytes of the first are already on disk.
    record.installer.SetSilent(true);
    ASSERT_TRUE(record.installer.UsesComponents());
    fs::create_directory(downloadFolder);
    fs::permissions(downloadFolder, fs::perms::owner_all);
    dir.Write("Velmora/c1.zip", ResourceServer::GeneratedBytes(1000));

    ASSERT_TRUE(manager->LaunchDownload(key, 0));
    const BackgroundDownloader& downloader = *record.downloader;
    const auto& queue = downloader.GetQueue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].destination, downloadFolder + "/c1.zip");
    EXPECT_EQ(queue[0].current, 1000);
    EXPECT_EQ(queue[0].key, "h1");
    EXPECT_EQ(queue[1].destination, downloadFolder + "/c2.zip?slow=50000");
    EXPECT_EQ(queue[1].current, 0) << "what is on disk covers the first component only";
    EXPECT_EQ(downloader.GetTotalSize(), 105000);

    // While the second file runs, the overall fraction is the first file plus the second's share.
    bool sawSecond = false;
    ASSERT_TRUE(Poll(
        [&]
        {
            if (downloader.GetState() == DownloadState::Downloading && downloader.GetIndex() == 1)
            {
                const double before = downloader.GetProgress();
                const double overall = manager->GetDownloadProgress(key);
                // Compared only when the file's own fraction did not move meanwhile.
                if (downloader.GetProgress() == before)
                {
                    EXPECT_NEAR(overall, (5000 + 100000 * before) / 105000, 1e-9);
                    sawSecond = true;
                }
            }
            return StatusOf("M1") != ProductStatus::DownloadInProgress;
        }));
    EXPECT_TRUE(sawSecond);
    ASSERT_EQ(StatusOf("M1"), ProductStatus::InstallerAvailable);
    EXPECT_EQ(parts[0].status, ProductStatus::InstallerAvailable);
    EXPECT_EQ(parts[1].status, ProductStatus::InstallerAvailable);
    EXPECT_EQ(parts[2].status, ProductStatus::UpToDate);
    for (const std::string name : {"c1.zip", "c2.zip?slow=50000"})
    {
        ptree confirm;
        boost::property_tree::read_json(downloadFolder + "/" + name + ".confirm", confirm);
        EXPECT_EQ(confirm.get<std::string>("checksum"), ComputeFileMd5(downloadFolder + "/" + name)) << name;
    }
    EXPECT_FALSE(fs::exists(downloadFolder + "/c3.zip"));
    EXPECT_FALSE(fs::exists(downloadFolder + "/full.zip"));
}

// ---------------------------------------------------------------------------------------------
// Installs

TEST_F(UpdateManagerTest, AZipReleaseIsInstalledByTheInstallThread)
{
    Publish(
        {.sku = "Z1", .file = "app.zip", .content = ZipBuilder().File("App/readme.txt", "hello").Bytes()});
    manager->AddProduct(Description("Z1"));
    const ProductKey key("Z1", "soft");
    ASSERT_TRUE(manager->LaunchDownload(key, UpdateManager::kForceDownload));
    ASSERT_TRUE(PollUntilStatusLeaves("Z1", ProductStatus::DownloadInProgress));
    ASSERT_EQ(StatusOf("Z1"), ProductStatus::InstallerAvailable);

    const std::string target = dir / "Applications";
    fs::create_directory(target);
    ASSERT_TRUE(manager->LaunchInstall(key, false, "", target));
    EXPECT_EQ(log.Count("info", " Launch install for Product Z1 (Z1)"), 1);
    EXPECT_EQ(StatusOf("Z1"), ProductStatus::InstallerStart);
    EXPECT_FALSE(manager->LaunchInstall(key, true, "", ""));
    EXPECT_EQ(log.Count("warning",
                        "Attempt to launch installer for Product Z1 (Z1) but installer is not available."),
              1);
    TakeEvents();

    ASSERT_TRUE(Poll(
        [&]
        { return !recorder->events.empty() && recorder->events.back().rfind("install finished", 0) == 0; }));
    EXPECT_EQ(ReadFile(target + "/App/readme.txt"), "hello");
    auto events = TakeEvents();
    ASSERT_GE(events.size(), 4u);
    // The worker may already have finished when the step reads the status back.
    EXPECT_TRUE(events.front() == "changed Z1 soft install in progress" ||
                events.front() == "changed Z1 soft install complete")
        << events.front();
    // The job's outcome is shown before the re-evaluation; the installed version stays "0.0", so
    // the product is not up to date and the install counts as failed.
    EXPECT_EQ(events[events.size() - 3], "changed Z1 soft install complete");
    EXPECT_EQ(events[events.size() - 2], "list");
    EXPECT_EQ(events.back(), "install finished Z1 soft failure");
    for (std::size_t i = 1; i + 3 < events.size(); ++i)
        EXPECT_EQ(events[i], "changed Z1 soft install complete");
    EXPECT_EQ(StatusOf("Z1"), ProductStatus::InstallerAvailable);
    EXPECT_EQ(log.CountContaining("State for product Z1 (soft) switch from installer start to install"), 1);
    EXPECT_EQ(log.Count("info", "Installation of Product Z1" + downloadFolder +
                                    "/app.zip complete with status install complete"),
              1);
    EXPECT_EQ(log.Count("notice", "Install of product 'soft/Z1' failed or was cancelled"), 1);
}

// A result for a product the manager does not know ends the call; later results wait.
TEST_F(UpdateManagerTest, AnUnknownInstallResultStopsTheReportingAndLeavesTheRestQueued)
{
    Publish({.sku = "K1", .file = "k1.zip", .content = "k1"});
    manager->AddProduct(Description("K1"));

    Installer ghost;
    ghost.Assign(ProductKey("ghost", "soft"), "", dir / "ghost.zip", "", ProductStatus::Unknown, "0.0",
                 "1.0");
    ghost.SetStatus(ProductStatus::UpToDate);
    Installer known;
    known.Assign(ProductKey("K1", "soft"), "", dir / "gone.zip", "", ProductStatus::Unknown, "0.0", "1.0");
    known.SetStatus(ProductStatus::InstallInProgress);
    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->PushInstaller(&ghost));
    ASSERT_TRUE(thread->PushInstaller(&known));

    // The missing installer file sends the second job back as "update needed".
    ASSERT_TRUE(WaitUntil([&] { return known.Status() == ProductStatus::UpdateNeeded; }, kDeadline));
    ASSERT_TRUE(thread->HasFinished());
    TakeEvents();

    manager->ProcessInstallResults();
    EXPECT_EQ(
        log.Count("error", " Could not find product information for ghost to process completed installer"),
        1);
    EXPECT_TRUE(TakeEvents().empty());

    ASSERT_TRUE(WaitUntil([&] { return thread->HasFinished(); }, kDeadline))
        << "the second result is still queued";
    manager->ProcessInstallResults();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"changed K1 soft update needed", "list",
                                                      "install finished K1 soft failure"}));
    EXPECT_EQ(log.Count("info", "Installation of Product K1" + (dir / "gone.zip") +
                                    " complete with status update needed"),
              1);
    EXPECT_FALSE(thread->HasFinished());
}

// When the install thread's queue is full, the job is not lost in "install in progress": the
// product is evaluated again.
TEST_F(UpdateManagerTest, APushToAFullQueueReEvaluatesTheProduct)
{
    const std::string content = ZipBuilder().File("q.txt", "q").Bytes();
    Publish({.sku = "Q1", .file = "q1.zip", .content = content});
    fs::create_directory(downloadFolder);
    fs::permissions(downloadFolder, fs::perms::owner_all);
    const std::string file = dir.Write("Velmora/q1.zip", content);
    Installer previous;
    previous.SetDownload("", file);
    WriteConfirmFile(previous, "", "", "");

    ProductDescription description = Description("Q1");
    description.installDir = dir / "install-here";
    manager->AddProduct(description);
    const ProductKey key("Q1", "soft");
    ASSERT_EQ(StatusOf("Q1"), ProductStatus::InstallerAvailable);

    // Keep the worker busy with one job while 128 records fill the queue.
    Installer busy;
    busy.SetDownload("", dir / "busy.sh");
    BusyInstallWorker worker(busy);
    InstallThread* thread = InstallThread::GetInstance();
    std::vector<std::unique_ptr<Installer>> waiting;
    for (int i = 0; i < 128; ++i)
    {
        waiting.push_back(std::make_unique<Installer>());
        waiting.back()->SetStatus(ProductStatus::UpToDate);
        ASSERT_TRUE(thread->PushInstaller(waiting.back().get())) << i;
    }

    ASSERT_TRUE(manager->LaunchInstall(key, true, "request", ""));
    EXPECT_EQ(manager->GetProduct(key).installer.ExtractDir(), dir / "install-here");
    TakeEvents();
    manager->Update();
    EXPECT_EQ(StatusOf("Q1"), ProductStatus::InstallerAvailable);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"changed Q1 soft installer available"}));
    EXPECT_EQ(
        log.Count("install", "error", "Installer command for " + file + " failed to be pushed in the queue."),
        1);
    EXPECT_EQ(
        log.Count("info", "State for product Q1 (soft) switch from installer start to installer available"),
        1);

    // The worker must be done with the records before they go.
    worker.Release();
    InstallThread::DestroyInstance();
}

// ---------------------------------------------------------------------------------------------
// Table dump, paths, cancelling, unknown products

TEST_F(UpdateManagerTest, RefreshingNoRecordStillDumpsTheTableWithoutCredentials)
{
    const std::string port = std::to_string(server.Port());
    Publish({.sku = "S1",
             .file = "s1.zip",
             .permalink = "http://updates:s3cret@127.0.0.1:" + port + "/files/s1.zip"});
    manager->AddProduct(Description("S1"));
    TakeEvents();
    log.Clear();

    ProductMap none;
    manager->RefreshRecords(none.begin(), none.end());
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"list"}));
    EXPECT_EQ(log.Count("debug", "  Local computed data:"), 1);
    EXPECT_EQ(log.Count("debug", "Data for Product S1:"
                                 "\n  URL:            http://127.0.0.1:" +
                                     port +
                                     "/files/s1.zip"
                                     "\n  SKU:            S1"
                                     "\n  Type:           soft"
                                     "\n  Local version:  0.0"
                                     "\n  Latest Version: 2.0"
                                     "\n  Installer File: " +
                                     downloadFolder +
                                     "/s1.zip"
                                     "\n  Status:         update needed"),
              1);
    EXPECT_EQ(log.CountContaining("s3cret"), 0);
    EXPECT_EQ(manager->GetProduct(ProductKey("S1", "soft")).permalink,
              "http://updates:s3cret@127.0.0.1:" + port + "/files/s1.zip");
}

TEST_F(UpdateManagerTest, DownloadPathsTakeTheUrlsLastElement)
{
    EXPECT_EQ(manager->DownloadPathFor("http://h/a/b/Product 2.dmg"), downloadFolder + "/Product 2.dmg");
    EXPECT_EQ(manager->DownloadPathFor("no-slash.zip"), downloadFolder + "/no-slash.zip");
    EXPECT_EQ(manager->DownloadPathFor("http://h/folder/"), downloadFolder);
    TestManager shipped("", server.BaseUrl(), "mac", 0);
    EXPECT_EQ(shipped.DownloadFolder(), "/tmp/Velmora");
    EXPECT_EQ(shipped.DownloadPathFor("http://h/x.dmg"), "/tmp/Velmora/x.dmg");
}

TEST_F(UpdateManagerTest, ACancelThatCannotDeleteReportsInsteadOfThrowing)
{
    Publish({.sku = "N1", .file = "n1.zip", .content = "n1"});
    fs::create_directory(downloadFolder);
    fs::permissions(downloadFolder, fs::perms::owner_all);
    const std::string file = dir.Write("Velmora/n1.zip", "partial");
    // A non-empty folder where the confirm file belongs cannot be removed, not even by root.
    dir.Write("Velmora/n1.zip.confirm/keep", "x");
    manager->AddProduct(Description("N1"));
    const ProductKey key("N1", "soft");

    bool cancelled = true;
    EXPECT_NO_THROW(cancelled = manager->CancelDownload(key));
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(
        log.CountContaining("Could not delete \"" + file + ".confirm\" while cancelling download for N1: "),
        1);
    EXPECT_FALSE(fs::exists(file)) << "what can be deleted is";
    EXPECT_EQ(StatusOf("N1"), ProductStatus::UpdateNeeded);

    bool launched = true;
    EXPECT_NO_THROW(launched = manager->LaunchDownload(key, UpdateManager::kForceDownload));
    EXPECT_FALSE(launched);
    EXPECT_EQ(log.Count("error",
                        "Could not launch download for Product N1 (soft/N1): the earlier download could not "
                        "be deleted"),
              1);
    EXPECT_EQ(StatusOf("N1"), ProductStatus::UpdateNeeded);
}

TEST_F(UpdateManagerTest, UnknownProductsAreRefusedWithALogLine)
{
    const ProductKey nope("NOPE", "soft");
    EXPECT_FALSE(manager->LaunchDownload(nope, UpdateManager::kForceDownload));
    EXPECT_EQ(log.Count("error", "Could not find product info for NOPE while launching download"), 1);
    EXPECT_FALSE(manager->StopDownload(nope));
    EXPECT_EQ(log.Count("error", "Could not find product info for NOPE while stopping download"), 1);
    EXPECT_FALSE(manager->CancelDownload(nope));
    EXPECT_EQ(log.Count("error", "Could not find product info for NOPE while stopping download"), 2);
    EXPECT_EQ(log.Count("error", "Could not cancel download for NOPE: product info not found"), 1);
    EXPECT_FALSE(manager->LaunchInstall(nope, true, "", ""));
    EXPECT_EQ(log.Count("warning", "Could not find product info for NOPE while launching install"), 1);
    EXPECT_FALSE(manager->RefreshProduct(nope));
    EXPECT_THROW(manager->GetProduct(nope), std::out_of_range);
    EXPECT_EQ(manager->GetDownloadProgress(nope), 0.0);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(server.Requests().empty());
}

// A product whose description cannot be had stays "unknown" and cannot be downloaded.
TEST_F(UpdateManagerTest, AProductWithoutServerDataIsUnknown)
{
    manager->AddProduct(Description("V1"));
    EXPECT_EQ(StatusOf("V1"), ProductStatus::Unknown);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"changed V1 soft unknown", "list"}));
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("V1", "soft"), 0));
    EXPECT_EQ(
        log.Count("warning", " Attempt to launch download for Product V1 (soft/V1) but status is unknown"),
        1);
    EXPECT_EQ(manager->GetProduct(ProductKey("V1", "soft")).latestVersion, "");
}

// While an install job runs on the record, its installer file is neither deleted, downloaded
// again nor re-evaluated.
TEST_F(UpdateManagerTest, ARecordHeldByTheInstallThreadIsLeftAlone)
{
    Publish({.sku = "H1", .file = "h1.zip", .content = "h1"});
    fs::create_directory(downloadFolder);
    fs::permissions(downloadFolder, fs::perms::owner_all);
    const std::string file = dir.Write("Velmora/h1.zip", "being installed");
    manager->AddProduct(Description("H1"));
    const ProductKey key("H1", "soft");
    for (ProductStatus held : {ProductStatus::InstallInProgress, ProductStatus::UninstallInProgress})
    {
        SCOPED_TRACE(StatusText(held));
        manager->GetProduct(key).installer.SetStatus(held);
        EXPECT_FALSE(manager->LaunchDownload(key, UpdateManager::kForceDownload));
        EXPECT_FALSE(manager->CancelDownload(key));
        EXPECT_TRUE(manager->RefreshProduct(key));
        manager->Update();
        EXPECT_EQ(StatusOf("H1"), held);
        EXPECT_EQ(ReadFile(file), "being installed");
    }
    EXPECT_EQ(
        log.Count("error",
                  "Could not cancel download for H1: the install thread holds it (install in progress)"),
        1);
}

// One lock file per product in the download folder: what one manager holds, another cannot take
// until the first is gone; the SKU cannot lead the file out of the folder.
TEST_F(UpdateManagerTest, ProductLockIsHeldUntilItsManagerIsGone)
{
    EXPECT_EQ(manager->LockPathFor(ProductKey("velmora-demo_2.0", "soft")),
              downloadFolder + "/velmora-demo_2.0.lock");
    EXPECT_EQ(manager->LockPathFor(ProductKey("../x y/z", "soft")), downloadFolder + "/..%2Fx%20y%2Fz.lock");

    const ProductKey p1("P1", "soft");
    auto holder = std::make_unique<UpdateManager>("", server.BaseUrl(), "mac", 0);
    holder->SetDownloadFolderForTesting(downloadFolder);
    ASSERT_TRUE(holder->LockProduct(p1));
    EXPECT_TRUE(holder->LockProduct(p1)) << "held already";
    struct stat info
    {
    };
    ASSERT_EQ(::stat(downloadFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    log.Clear();
    EXPECT_FALSE(manager->LockProduct(p1));
    EXPECT_EQ(log.Count("error", "Another updater is already updating P1 (" +
                                     Velmora::QuotedPath(downloadFolder + "/P1.lock") + " is locked)"),
              1);
    EXPECT_TRUE(manager->LockProduct(ProductKey("P2", "soft")));
    holder.reset();
    EXPECT_TRUE(manager->LockProduct(p1));

    // A download folder that is a link is not used for the lock either.
    TempDir elsewhere;
    auto linked = std::make_unique<UpdateManager>("", server.BaseUrl(), "mac", 0);
    const std::string link = dir / "link";
    fs::create_symlink(elsewhere.Path(), link);
    linked->SetDownloadFolderForTesting(link);
    log.Clear();
    EXPECT_FALSE(linked->LockProduct(p1));
    EXPECT_EQ(log.Count("error", "Cannot lock " + Velmora::QuotedPath(link + "/P1.lock") +
                                     " for P1: download folder is a symbolic link"),
              1);
    EXPECT_FALSE(fs::exists(elsewhere / "P1.lock"));
}
