// labels: unit threads
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/Installer.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace
{

std::string ConfirmJson(const std::string& size)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"\",\n    \"extension\": \".dmg\"\n}\n";
}

class InstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Start("install debug\nupdate_manager debug\n");
        installer.Assign(ProductKey("X", "soft"), "http://127.0.0.1/Product.dmg", path, "",
                         ProductStatus::Unknown, "0.0", "");
    }
    void TearDown() override { log.Stop(); }

    TempDir dir;
    LogCapture log;
    const std::string path = dir / "Product.dmg";
    Installer installer;
};

TEST(InstallerDefaults, NewRecord)
{
    Installer installer;
    EXPECT_FALSE(installer.IsValid());
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    EXPECT_EQ(installer.PartialSize(), 0);
    EXPECT_FALSE(installer.IsSilent());
    EXPECT_EQ(installer.Progress(), -1.0);
    EXPECT_TRUE(installer.Components().empty());
    EXPECT_EQ(installer.ConfirmPath(), ".confirm");
}

TEST_F(InstallerTest, AssignFillsTheRecordAndEvaluatesIt)
{
    Installer record;
    record.Assign(ProductKey("X", "soft"), "http://h/P.dmg", path, "\"/u n.sh\"", ProductStatus::Error, "1.0",
                  "2.0");
    EXPECT_TRUE(record.IsValid());
    EXPECT_EQ(record.Key(), ProductKey("X", "soft"));
    EXPECT_EQ(record.DownloadUrl(), "http://h/P.dmg");
    EXPECT_EQ(record.InstallerPath(), path);
    EXPECT_EQ(record.UninstallerPath(), "\"/u n.sh\"");
    EXPECT_EQ(record.ConfirmPath(), path + ".confirm");
    EXPECT_EQ(record.Status(), ProductStatus::UpdateNeeded);
}

TEST_F(InstallerTest, VersionsDecideBeforeTheDisk)
{
    dir.Write("Product.dmg", "partial");
    struct Case
    {
        const char* installed;
        const char* latest;
        ProductStatus expected;
    };
    const Case cases[] = {
        {"1.0", "", ProductStatus::Unknown},
        {"1.0", "unknown", ProductStatus::Unknown},
        {"1.0", "2.x", ProductStatus::Unknown},
        {"0.0", "0.0", ProductStatus::Unknown}, // a latest version of 0 is no version
        {"2.0", "2.0", ProductStatus::UpToDate},
        {"2.0.0.0", "2.0", ProductStatus::UpToDate},
        {"3.0", "2.0", ProductStatus::UpToDate},
        {"1.9", "1.10", ProductStatus::DownloadPaused},
        {"not_installed", "1.0", ProductStatus::DownloadPaused},
    };
    for (const Case& c : cases)
    {
        installer.SetStatus(ProductStatus::Error);
        installer.UpdateStatus(c.installed, c.latest);
        EXPECT_EQ(installer.Status(), c.expected) << c.installed << " / " << c.latest;
    }
}

TEST_F(InstallerTest, NoFileMeansUpdateNeeded)
{
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.PartialSize(), 0);
}

TEST_F(InstallerTest, PartialDownloadIsPausedWithItsSize)
{
    dir.Write("Product.dmg", std::string(40000, 'x'));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::DownloadPaused);
    EXPECT_EQ(installer.PartialSize(), 40000);

    // An interrupted download stays interrupted rather than paused.
    installer.SetStatus(ProductStatus::DownloadInterrupted);
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::DownloadInterrupted);
    EXPECT_EQ(installer.PartialSize(), 40000);
}

TEST_F(InstallerTest, StaleConfirmFileIsRemovedAndTheDownloadResumes)
{
    dir.Write("Product.dmg", std::string(1000, 'x'));
    dir.Write("Product.dmg.confirm", ConfirmJson("5000"));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::DownloadPaused);
    EXPECT_EQ(installer.PartialSize(), 1000);
    EXPECT_FALSE(fs::exists(installer.ConfirmPath()));
}

TEST_F(InstallerTest, ConfirmedDownloadIsAvailable)
{
    dir.Write("Product.dmg", std::string(1000, 'x'));
    dir.Write("Product.dmg.confirm", ConfirmJson("1000"));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(installer.PartialSize(), 0);
    EXPECT_TRUE(fs::exists(installer.ConfirmPath()));

    // A newer installed version wins over what lies on disk.
    installer.UpdateStatus("2.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::UpToDate);
}

TEST_F(InstallerTest, RunningDownloadIsNeverTouched)
{
    dir.Write("Product.dmg", std::string(1000, 'x'));
    dir.Write("Product.dmg.confirm", ConfirmJson("1000"));
    installer.UpdateStatus("1.0", "2.0");
    installer.SetStatus(ProductStatus::DownloadInProgress);
    for (const char* latest : {"2.0", "", "1.0"})
    {
        installer.UpdateStatus("1.0", latest);
        EXPECT_EQ(installer.Status(), ProductStatus::DownloadInProgress) << latest;
    }
    // The resume point is reset all the same.
    fs::remove(installer.ConfirmPath());
    installer.SetStatus(ProductStatus::DownloadPaused);
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.PartialSize(), 1000);
    installer.SetStatus(ProductStatus::DownloadInProgress);
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.PartialSize(), 0);
}

TEST(InstallerComponent, StatusFromVersionsAndLocation)
{
    struct Case
    {
        InstallerComponent component;
        ProductStatus expected;
    };
    const Case cases[] = {
        {{"", "", ProductStatus::Error, "", "", false}, ProductStatus::UpToDate},
        {{"http://h/a", "/tmp/a", ProductStatus::Error, "abc", "abc", false}, ProductStatus::UpToDate},
        {{"http://h/a", "/tmp/a", ProductStatus::Error, "abc", "ABC", false}, ProductStatus::UpdateNeeded},
        {{"http://h/a", "/tmp/a", ProductStatus::Error, "", "abc", false}, ProductStatus::UpdateNeeded},
        {{"http://h/a", "", ProductStatus::Error, "", "abc", false}, ProductStatus::Unknown},
        {{"", "/tmp/a", ProductStatus::Error, "", "abc", false}, ProductStatus::Unknown},
    };
    for (Case c : cases)
    {
        c.component.UpdateStatus();
        EXPECT_EQ(c.component.status, c.expected) << c.component.url << " " << c.component.installedVersion;
    }
}

TEST_F(InstallerTest, UsesComponentsOnlyForSilentPartialUpdates)
{
    EXPECT_FALSE(installer.UsesComponents()); // no components

    installer.AddComponent("http://h/a.zip", dir / "a.zip", "h1", "h1", ProductStatus::Error, false);
    installer.AddComponent("http://h/b.zip", dir / "b.zip", "", "h2", ProductStatus::Error, true);
    ASSERT_EQ(installer.Components().size(), 2u);
    EXPECT_EQ(installer.Components()[0].status, ProductStatus::UpToDate);
    EXPECT_EQ(installer.Components()[1].status, ProductStatus::UpdateNeeded);
    EXPECT_TRUE(installer.Components()[1].sharedInfo);

    EXPECT_FALSE(installer.UsesComponents()); // not silent
    installer.SetSilent(true);
    EXPECT_TRUE(installer.UsesComponents());

    // Every component needs something: the full installer is the better download.
    installer.Components()[0].status = ProductStatus::InstallerAvailable;
    EXPECT_FALSE(installer.UsesComponents());

    installer.Components()[0].status = ProductStatus::UpToDate;
    installer.Components()[1].url.clear();
    EXPECT_FALSE(installer.UsesComponents());
    EXPECT_EQ(
        log.CountContaining("| install         | error  | Some of the components have empty download URL\n"),
        1u);
}

class ComponentInstallerTest : public InstallerTest
{
protected:
    void SetUp() override
    {
        InstallerTest::SetUp();
        installer.SetSilent(true);
        installer.AddComponent("http://h/core.zip", dir / "core.zip", "h0", "h0", ProductStatus::Unknown,
                               false);
        installer.AddComponent("http://h/a.zip", dir / "a.zip", "old", "h1", ProductStatus::Unknown, false);
        installer.AddComponent("http://h/b.zip", dir / "b.zip", "old", "h2", ProductStatus::Unknown, false);
    }
};

TEST_F(ComponentInstallerTest, NothingOnDiskMeansUpdateNeeded)
{
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.PartialSize(), 0);
}

TEST_F(ComponentInstallerTest, PartialComponentsAddUpAndConfirmedOnesBecomeAvailable)
{
    dir.Write("a.zip", std::string(300, 'a'));
    dir.Write("a.zip.confirm", ConfirmJson("300"));
    dir.Write("b.zip", std::string(50, 'b'));
    dir.Write("core.zip", std::string(999, 'c')); // up to date: not counted
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::DownloadPaused);
    EXPECT_EQ(installer.PartialSize(), 350);
    EXPECT_EQ(installer.Components()[0].status, ProductStatus::UpToDate);
    EXPECT_EQ(installer.Components()[1].status, ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.Components()[2].status, ProductStatus::UpdateNeeded);

    // One needed component without a confirm file keeps the whole download incomplete, even when
    // the others are confirmed.
    dir.Write("b.zip", std::string(60, 'b'));
    dir.Write("b.zip.confirm", ConfirmJson("61"));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::DownloadPaused);
    EXPECT_EQ(installer.Components()[1].status, ProductStatus::InstallerAvailable);
    EXPECT_EQ(installer.Components()[2].status, ProductStatus::UpdateNeeded);
    EXPECT_FALSE(fs::exists(dir / "b.zip.confirm"));
    EXPECT_TRUE(fs::exists(dir / "a.zip.confirm"));
}

TEST_F(ComponentInstallerTest, AllNeededComponentsConfirmedMakeTheInstallerAvailable)
{
    dir.Write("a.zip", std::string(300, 'a'));
    dir.Write("a.zip.confirm", ConfirmJson("300"));
    dir.Write("b.zip", std::string(60, 'b'));
    dir.Write("b.zip.confirm", ConfirmJson("60"));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(installer.PartialSize(), 0);
    EXPECT_EQ(installer.Components()[1].status, ProductStatus::InstallerAvailable);
    EXPECT_EQ(installer.Components()[2].status, ProductStatus::InstallerAvailable);
}

TEST_F(ComponentInstallerTest, ComponentWithoutPathCannotBeResumed)
{
    installer.AddComponent("http://h/c.zip", "", "old", "h3", ProductStatus::Unknown, false);
    dir.Write("a.zip", std::string(300, 'a'));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Components()[3].status, ProductStatus::Unknown);
    EXPECT_EQ(installer.Status(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.PartialSize(), 300);
}

TEST_F(ComponentInstallerTest, CopiesKeepEveryField)
{
    installer.SetRequestText("request");
    installer.SetExtractDir("/opt/x");
    installer.SetProgress(0.5);
    installer.SetStatus(ProductStatus::InstallInProgress);
    dir.Write("Product.dmg", "12345");

    Installer copy(installer);
    Installer assigned;
    assigned = installer;
    for (const Installer* record : {&copy, &assigned})
    {
        EXPECT_TRUE(record->IsValid());
        EXPECT_EQ(record->Key(), installer.Key());
        EXPECT_EQ(record->DownloadUrl(), installer.DownloadUrl());
        EXPECT_EQ(record->InstallerPath(), path);
        EXPECT_EQ(record->Status(), ProductStatus::InstallInProgress);
        EXPECT_TRUE(record->IsSilent());
        EXPECT_EQ(record->RequestText(), "request");
        EXPECT_EQ(record->ExtractDir(), "/opt/x");
        EXPECT_EQ(record->Progress(), 0.5);
        EXPECT_EQ(record->Components().size(), 3u);
    }
    // The copy is independent of the original.
    copy.SetStatus(ProductStatus::Error);
    copy.SetDownload("http://other/P.zip", dir / "P.zip");
    EXPECT_EQ(installer.Status(), ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.InstallerPath(), path);
    EXPECT_EQ(copy.DownloadUrl(), "http://other/P.zip");
}

TEST_F(InstallerTest, StatusWrittenOnAnotherThreadIsSeen)
{
    installer.SetStatus(ProductStatus::InstallInProgress);
    std::thread worker(
        [this]
        {
            installer.SetProgress(-1.0);
            installer.SetStatus(ProductStatus::InstallComplete);
        });
    // Bounded poll of the atomic status, as the update manager does on its timer.
    for (int i = 0; i < 100000 && installer.Status() != ProductStatus::InstallComplete; ++i)
        std::this_thread::yield();
    worker.join();
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
}

} // namespace
