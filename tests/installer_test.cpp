// labels: unit threads
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/Installer.h"

#include "support/InstallerRecordTest.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace
{

using InstallerTest = InstallerRecordTest;

// A new record is no record yet: invalid, in error, with an unknown progress, until Assign.
TEST_F(InstallerTest, AssignFillsTheRecordAndEvaluatesIt)
{
    Installer record;
    EXPECT_FALSE(record.IsValid());
    EXPECT_EQ(record.Status(), ProductStatus::Error);
    EXPECT_EQ(record.PartialSize(), 0);
    EXPECT_FALSE(record.IsSilent());
    EXPECT_EQ(record.Progress(), -1.0);
    EXPECT_TRUE(record.Components().empty());
    EXPECT_EQ(record.ConfirmPath(), ".confirm");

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

// Every row writes a partial installer first, so any row that got as far as the disk would report
// DownloadPaused; only the rows expecting DownloadPaused get past the version check.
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
        // Each row starts from Error, so the status checked comes from this row's UpdateStatus and
        // not from the one before.
        installer.SetStatus(ProductStatus::Error);
        installer.UpdateStatus(c.installed, c.latest);
        EXPECT_EQ(installer.Status(), c.expected) << c.installed << " / " << c.latest;
    }
}

// What lies on disk decides once the versions call for an update.
TEST_F(InstallerTest, DownloadOnDiskDecidesTheStatus)
{
    struct Case
    {
        const char* name;
        int installerBytes;    // -1: no installer file
        const char* confirmed; // size in the confirm file; nullptr: none
        ProductStatus before;
        const char* installed;
        ProductStatus expected;
        int64_t partialSize;
        bool confirmKept;
    };
    // partialSize is the installer's byte count while the download is incomplete and 0 once a
    // confirm file matches it. In the stale row the confirm file claims 5000 bytes against a
    // 1000-byte file, so it is deleted and 1000 bytes remain the resume point.
    const Case cases[] = {
        {"nothing on disk", -1, nullptr, ProductStatus::Error, "1.0", ProductStatus::UpdateNeeded, 0, false},
        {"partial download", 40000, nullptr, ProductStatus::Error, "1.0", ProductStatus::DownloadPaused,
         40000, false},
        // An interrupted download stays interrupted rather than paused.
        {"interrupted download", 40000, nullptr, ProductStatus::DownloadInterrupted, "1.0",
         ProductStatus::DownloadInterrupted, 40000, false},
        // A stale confirm file is removed and the download resumes.
        {"stale confirm file", 1000, "5000", ProductStatus::Error, "1.0", ProductStatus::DownloadPaused, 1000,
         false},
        {"confirmed download", 1000, "1000", ProductStatus::Error, "1.0", ProductStatus::InstallerAvailable,
         0, true},
        // A newer installed version wins over what lies on disk.
        {"confirmed download, already installed", 1000, "1000", ProductStatus::Error, "2.0",
         ProductStatus::UpToDate, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clear the previous row's files so each row sees only what it writes itself.
        fs::remove(path);
        fs::remove(installer.ConfirmPath());
        if (c.installerBytes >= 0)
            dir.Write("Product.dmg", std::string(static_cast<std::size_t>(c.installerBytes), 'x'));
        if (c.confirmed)
            dir.Write("Product.dmg.confirm", ConfirmJson(c.confirmed));
        // The prior status only matters in the interrupted row, where DownloadInterrupted survives
        // instead of turning into DownloadPaused.
        installer.SetStatus(c.before);
        // The latest version is fixed at 2.0, so only an installed version of 2.0 or newer skips
        // the disk.
        installer.UpdateStatus(c.installed, "2.0");
        EXPECT_EQ(installer.Status(), c.expected);
        EXPECT_EQ(installer.PartialSize(), c.partialSize);
        EXPECT_EQ(fs::exists(installer.ConfirmPath()), c.confirmKept);
    }
}

TEST_F(InstallerTest, RunningDownloadIsNeverTouched)
{
    // A confirmed complete download is on disk, so without the running-download guard the status
    // would become InstallerAvailable.
    dir.Write("Product.dmg", std::string(1000, 'x'));
    dir.Write("Product.dmg.confirm", ConfirmJson("1000"));
    installer.UpdateStatus("1.0", "2.0");
    // Marking the download as running after the first evaluation makes the later calls keep it,
    // even those whose empty or older latest version would give Unknown or UpToDate.
    installer.SetStatus(ProductStatus::DownloadInProgress);
    for (const char* latest : {"2.0", "", "1.0"})
    {
        installer.UpdateStatus("1.0", latest);
        EXPECT_EQ(installer.Status(), ProductStatus::DownloadInProgress) << latest;
    }
    // The resume point is reset all the same.
    fs::remove(installer.ConfirmPath());
    // With the confirm file gone and the download paused, the 1000-byte file counts as a resume
    // point. Once the status is DownloadInProgress, UpdateStatus keeps the status but sets the
    // partial size back to 0.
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
    // Fields by position are url, path, status, installed version, latest version and the shared
    // flag. Versions are compared as exact, case-sensitive strings (abc against ABC needs an
    // update), and two empty ones count as equal. A needed update without a URL or without a path
    // is Unknown.
    const Case cases[] = {
        {{"", "", ProductStatus::Error, "", "", false}, ProductStatus::UpToDate},
        {{"http://h/a", "/tmp/a", ProductStatus::Error, "abc", "abc", false}, ProductStatus::UpToDate},
        {{"http://h/a", "/tmp/a", ProductStatus::Error, "abc", "ABC", false}, ProductStatus::UpdateNeeded},
        {{"http://h/a", "/tmp/a", ProductStatus::Error, "", "abc", false}, ProductStatus::UpdateNeeded},
        {{"http://h/a", "", ProductStatus::Error, "", "abc", false}, ProductStatus::Unknown},
        {{"", "/tmp/a", ProductStatus::Error, "", "abc", false}, ProductStatus::Unknown},
    };
    // Each row is taken by value because UpdateStatus writes its result into the component.
    for (Case c : cases)
    {
        c.component.UpdateStatus();
        EXPECT_EQ(c.component.status, c.expected) << c.component.url << " " << c.component.installedVersion;
    }
}

TEST_F(InstallerTest, UsesComponentsOnlyForSilentPartialUpdates)
{
    EXPECT_FALSE(installer.UsesComponents()); // no components

    // AddComponent evaluates the component at once, whatever status is passed. Equal installed and
    // latest strings give UpToDate; an empty installed string gives UpdateNeeded.
    installer.AddComponent("http://h/a.zip", dir / "a.zip", "h1", "h1", ProductStatus::Error, false);
    installer.AddComponent("http://h/b.zip", dir / "b.zip", "", "h2", ProductStatus::Error, true);
    ASSERT_EQ(installer.Components().size(), 2u);
    EXPECT_EQ(installer.Components()[0].status, ProductStatus::UpToDate);
    EXPECT_EQ(installer.Components()[1].status, ProductStatus::UpdateNeeded);
    EXPECT_TRUE(installer.Components()[1].sharedInfo);

    EXPECT_FALSE(installer.UsesComponents()); // not silent
    installer.SetSilent(true);
    // Silent, with one component needing an update and every URL set, the installer downloads by
    // component.
    EXPECT_TRUE(installer.UsesComponents());

    // Every component needs something: the full installer is the better download.
    installer.Components()[0].status = ProductStatus::InstallerAvailable;
    EXPECT_FALSE(installer.UsesComponents());

    installer.Components()[0].status = ProductStatus::UpToDate;
    // Any component with an empty URL rules out component downloads, and the check logs the
    // install error line exactly once.
    installer.Components()[1].url.clear();
    EXPECT_FALSE(installer.UsesComponents());
    EXPECT_EQ(
        log.CountContaining("| install         | error  | Some of the components have empty download URL\n"),
        1u);
}

// A silent installer with three components. core's installed and latest strings match, so it stays
// up to date; a and b carry old and both need an update.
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

// Components "core" (up to date), "a" and "b" (both needed): the files of the needed ones decide.
TEST_F(ComponentInstallerTest, ComponentFilesOnDiskDecideTheStatus)
{
    struct File
    {
        std::string name;
        int bytes;
        const char* confirmed = nullptr; // size in the confirm file; nullptr: none
        bool confirmKept = false;
    };
    struct Case
    {
        const char* name;
        std::vector<File> files;
        ProductStatus expected;
        int64_t partialSize;
        ProductStatus a;
        ProductStatus b;
    };
    // Partial sizes of the needed components add up: 300 from a.zip plus 50 from b.zip gives 350,
    // and 300 plus 60 gives 360. core.zip's 999 bytes never count. In the unconfirmed row, b's
    // confirm file claims 61 bytes against 60 on disk, so it is deleted.
    const Case cases[] = {
        {"nothing on disk",
         {},
         ProductStatus::UpdateNeeded,
         0,
         ProductStatus::UpdateNeeded,
         ProductStatus::UpdateNeeded},
        // The partial sizes of the needed components add up; the up-to-date one does not count.
        {"partial components",
         {{"a.zip", 300, "300", true}, {"b.zip", 50}, {"core.zip", 999}},
         ProductStatus::DownloadPaused,
         350,
         ProductStatus::UpdateNeeded,
         ProductStatus::UpdateNeeded},
        // One needed component without a valid confirm file keeps the whole download incomplete,
        // even when the others are confirmed.
        {"one component unconfirmed",
         {{"a.zip", 300, "300", true}, {"b.zip", 60, "61", false}, {"core.zip", 999}},
         ProductStatus::DownloadPaused,
         360,
         ProductStatus::InstallerAvailable,
         ProductStatus::UpdateNeeded},
        {"every needed component confirmed",
         {{"a.zip", 300, "300", true}, {"b.zip", 60, "60", true}},
         ProductStatus::InstallerAvailable,
         0,
         ProductStatus::InstallerAvailable,
         ProductStatus::InstallerAvailable},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Remove every component file and confirm file first, so no row inherits another's files.
        for (const char* name : {"core.zip", "a.zip", "b.zip"})
        {
            fs::remove(dir / name);
            fs::remove(dir / (std::string(name) + ".confirm"));
        }
        for (const File& file : c.files)
        {
            dir.Write(file.name, std::string(static_cast<std::size_t>(file.bytes), 'x'));
            if (file.confirmed)
                dir.Write(file.name + ".confirm", ConfirmJson(file.confirmed));
        }
        // Versions 1.0 against 2.0 call for an update, so the component files decide the outcome.
        installer.UpdateStatus("1.0", "2.0");
        EXPECT_EQ(installer.Status(), c.expected);
        EXPECT_EQ(installer.PartialSize(), c.partialSize);
        // core stays up to date in every row because its strings match, even when core.zip lies on
        // disk.
        EXPECT_EQ(installer.Components()[0].status, ProductStatus::UpToDate);
        EXPECT_EQ(installer.Components()[1].status, c.a);
        EXPECT_EQ(installer.Components()[2].status, c.b);
        for (const File& file : c.files)
        {
            if (file.confirmed)
            {
                EXPECT_EQ(fs::exists(dir / (file.name + ".confirm")), file.confirmKept) << file.name;
            }
        }
    }
}

TEST_F(ComponentInstallerTest, ComponentWithoutPathCannotBeResumed)
{
    // A fourth needed component has no path, so it stays Unknown and holds the whole record at
    // UpdateNeeded. a.zip's 300 bytes still count toward the partial size.
    installer.AddComponent("http://h/c.zip", "", "old", "h3", ProductStatus::Unknown, false);
    dir.Write("a.zip", std::string(300, 'a'));
    installer.UpdateStatus("1.0", "2.0");
    EXPECT_EQ(installer.Components()[3].status, ProductStatus::Unknown);
    EXPECT_EQ(installer.Status(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(installer.PartialSize(), 300);
}

TEST_F(ComponentInstallerTest, CopiesKeepEveryField)
{
    // Set the fields a copy could drop, then check the copy constructor and copy assignment
    // against the same values.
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
    // The worker writes the progress, then the status. The main thread polls only the status, with
    // a bounded wait, and the final check runs after join.
    installer.SetStatus(ProductStatus::InstallInProgress);
    std::thread worker(
        [this]
        {
            installer.SetProgress(-1.0);
            installer.SetStatus(ProductStatus::InstallComplete);
        });
    // Bounded poll of the atomic status, as the update manager does on its timer.
    EXPECT_TRUE(WaitUntil([&] { return installer.Status() == ProductStatus::InstallComplete; }));
    worker.join();
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
}

} // namespace
