// labels: threads
#include "support/InstallTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "updatemanager/src/ConfirmFile.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace
{

// Registers StopInstallThread with gtest, which takes ownership of it and runs its TearDown once
// after every test has finished; the pointer is kept only so the registration happens during
// static initialization.
const auto* const stopInstallThread = ::testing::AddGlobalTestEnvironment(new StopInstallThread);

// Takes the records the worker hands back, waiting (bounded) until `count` have come.
std::vector<Installer*> PopFinished(size_t count)
{
    // The lambda is the condition handed to WaitUntil with a 60-second bound: each call drains
    // whatever the worker has finished, so records that arrive between calls are still collected,
    // and the result can hold fewer than `count` records if the bound runs out.
    std::vector<Installer*> finished;
    InstallThread* thread = InstallThread::GetInstance();
    WaitUntil(
        [&]
        {
            // The size test comes first so that no record beyond `count` is popped; any extra
            // stays in the worker's completion queue for the next call.
            while (finished.size() < count && thread->HasFinished())
                finished.push_back(thread->PopFinished());
            return finished.size() >= count;
        },
        std::chrono::seconds(60));
    return finished;
}

// The helper's stand-in: records the command lines and answers with `answer`.
struct FakeHelper
{
    // Guards `commands` and `answer`, because the runner is called on the install worker's thread
    // while the test reads Commands() on its own.
    std::mutex mutex;
    std::vector<std::string> commands;
    bool answer = true;

    std::function<bool(const std::string&)> Runner()
    {
        // Captures `this`, so the FakeHelper must outlive every seam that holds the runner;
        // TearDown resets the seams before the fixture's members are destroyed.
        return [this](const std::string& command)
        {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(command);
            return answer;
        };
    }
    // Returns a copy, so the caller can inspect it without holding the lock while the worker
    // appends.
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }
};

class InstallThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Clear();
        // Fields left out of the designated initializer keep their defaults; the mount base lies
        // inside the temp dir and privileged commands go to the fake helper.
        SetInstallSeamsForTesting(
            {.mountBase = dir / "Volumes/updatemanager", .runPrivileged = helper.Runner()});
    }
    void TearDown() override { ResetInstallSeamsForTesting(); }

    // Pushes one record in the given status and waits until it comes back.
    void RunJob(Installer& installer, ProductStatus status)
    {
        // The status is set before the push because the worker chooses what to do from it:
        // install, uninstall, or hand the record back unchanged.
        installer.SetStatus(status);
        // ASSERT_TRUE inside a void helper returns from RunJob only, not from the test, so the
        // caller runs on after a failed push; the size check below keeps a short result from being
        // indexed.
        ASSERT_TRUE(InstallThread::GetInstance()->PushInstaller(&installer));
        std::vector<Installer*> finished = PopFinished(1);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0], &installer);
    }

    Installer Record(const std::string& installerPath)
    {
        Installer installer;
        installer.SetDownload("https://resources.example/product.zip", installerPath);
        // Archives are extracted under the temp dir, so each test checks and cleans its own
        // Applications folder.
        installer.SetExtractDir(dir / "Applications");
        installer.SetSilent(true);
        installer.SetRequestText("from the test");
        return installer;
    }

    // Refers to the shared capture, which SetUp clears, so Contains and CountContaining see only
    // the current test's lines.
    LogCapture& log = InstallLog();
    FakeHelper helper;
    TempDir dir;
};

} // namespace

TEST_F(InstallThreadTest, PushingNothingFailsSilently)
{
    EXPECT_FALSE(InstallThread::GetInstance()->PushInstaller(nullptr));
    // A null push returns false without writing the "failed to be pushed" line that a full queue
    // writes.
    EXPECT_FALSE(log.Contains("failed to be pushed"));
}

// While the worker is busy with one job, 128 records can wait; the 129th is refused. Records in
// other statuses come back untouched, in order.
TEST_F(InstallThreadTest, TheRequestQueueHolds128AndOtherStatusesPassUnchanged)
{
    Installer busy = Record(dir / "busy.zip");
    // Holds the worker on `busy` until Release, so the 128 pushes below fill the request queue
    // instead of being consumed.
    BusyInstallWorker worker(busy);
    InstallThread* thread = InstallThread::GetInstance();

    // None of these is an in-progress status, so the worker returns them untouched; i % 5 cycles
    // through them, e.g. record 7 gets others[2], InstallComplete.
    const ProductStatus others[] = {ProductStatus::InstallerAvailable, ProductStatus::Error,
                                    ProductStatus::InstallComplete, ProductStatus::UpdateNeeded,
                                    ProductStatus::InstallerStart};
    std::vector<std::unique_ptr<Installer>> waiting;
    for (int i = 0; i < 128; ++i)
    {
        waiting.push_back(std::make_unique<Installer>(Record(dir / ("p" + std::to_string(i)))));
        waiting.back()->SetStatus(others[i % 5]);
        ASSERT_TRUE(thread->PushInstaller(waiting.back().get())) << i;
    }
    // This path is never created; it only has to show up in the refusal log line, exactly once.
    Installer extra = Record("/tmp/Velmora/one too many.dmg");
    EXPECT_FALSE(thread->PushInstaller(&extra));
    EXPECT_EQ(log.CountContaining(
                  "Installer command for /tmp/Velmora/one too many.dmg failed to be pushed in the queue."),
              1);

    // The worker now hands back 129 records as fast as it can while the completion queue holds 128:
    // at most the last one is dropped when the test pops too slowly.
    worker.Release();
    // The order is busy, then waiting[0] to waiting[126]; waiting[127] is the 129th hand-back and
    // may have been dropped, so it is not counted here.
    std::vector<Installer*> finished = PopFinished(128);
    ASSERT_EQ(finished.size(), 128u);
    EXPECT_EQ(finished[0], &busy);
    EXPECT_EQ(busy.Status(), ProductStatus::UninstallComplete);
    for (int i = 0; i < 127; ++i)
        EXPECT_EQ(finished[i + 1], waiting[i].get());
    // A last record shows that the worker is done with all of them.
    Installer sentinel = Record(dir / "sentinel");
    sentinel.SetStatus(ProductStatus::UpToDate);
    ASSERT_TRUE(thread->PushInstaller(&sentinel));
    // Pops until the sentinel comes back; the only other record allowed in between is
    // waiting[127], if it was not dropped.
    for (Installer* last = nullptr; last != &sentinel;)
    {
        std::vector<Installer*> next = PopFinished(1);
        ASSERT_EQ(next.size(), 1u);
        last = next[0];
        EXPECT_TRUE(last == &sentinel || last == waiting[127].get());
    }
    // Each record, including one that may have been dropped, still has the status it was pushed
    // with.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(waiting[i]->Status(), others[i % 5]) << i;
    EXPECT_FALSE(thread->HasFinished());
    EXPECT_EQ(thread->PopFinished(), nullptr);
}

TEST_F(InstallThreadTest, UninstallRunsTheScriptThroughTheShellWithOrWithoutQuotes)
{
    // The space and the apostrophe force shell quoting; the quoted record wraps the same path in
    // double quotes.
    std::string script = "/opt/My Product/uninstall it's.sh";
    Installer unquoted;
    unquoted.Assign(ProductKey("SKU", "soft"), "", "", script, ProductStatus::UpToDate, "1.0", "1.0");
    Installer quoted;
    quoted.Assign(ProductKey("SKU", "soft"), "", "", "\"" + script + "\"", ProductStatus::UpToDate, "1.0",
                  "1.0");
    RunJob(unquoted, ProductStatus::UninstallInProgress);
    RunJob(quoted, ProductStatus::UninstallInProgress);
    // Both forms give the same command: outer double quotes are stripped, then the path is
    // single-quoted, and each ' inside becomes '\'' (it's gives it'\''s).
    std::vector<std::string> expected(2, "sh '/opt/My Product/uninstall it'\\''s.sh'");
    EXPECT_EQ(helper.Commands(), expected);
    EXPECT_EQ(unquoted.Status(), ProductStatus::UninstallComplete);
    EXPECT_EQ(quoted.Status(), ProductStatus::UninstallComplete);
    // The log shows the script as given, without the quoting.
    EXPECT_TRUE(log.Contains("| Open uninstaller " + script + "\n"));

    // A refused uninstall is reported, not left "in progress".
    helper.answer = false;
    RunJob(unquoted, ProductStatus::UninstallInProgress);
    EXPECT_EQ(unquoted.Status(), ProductStatus::Error);
}

TEST_F(InstallThreadTest, AVanishedInstallerNeedsAnUpdate)
{
    Installer installer = Record(dir / "gone.dmg");
    RunJob(installer, ProductStatus::InstallInProgress);
    // A missing installer file sends the record back to UpdateNeeded with progress -1.0, and both
    // log lines include the request text set by Record.
    EXPECT_EQ(installer.Status(), ProductStatus::UpdateNeeded);
    EXPECT_TRUE(log.Contains("| Run " + (dir / "gone.dmg") + " from the test\n"));
    EXPECT_TRUE(log.Contains(QuotedPath(dir / "gone.dmg") + " does not exist"));
    EXPECT_EQ(installer.Progress(), -1.0);
}

// The confirm file, not the name, says what kind of installer a download is.
TEST_F(InstallThreadTest, TheRecordedExtensionDecidesHowToInstall)
{
    // A zip under a .dmg name; the confirm file's ".zip" makes it be extracted rather than
    // mounted, so the helper gets no command. Mode 0100755 is a regular file with rwxr-xr-x.
    std::string archive =
        dir.Write("Product-2.0.dmg", ZipBuilder().File("Product/app", "binary", 0100755).Bytes());
    Installer installer = Record(archive);
    WriteConfirmFile(installer, "", ".zip", "");
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    EXPECT_TRUE(fs::exists(dir / "Applications/Product/app"));
    EXPECT_TRUE(helper.Commands().empty());

    // A broken archive ends in "error".
    std::string broken = dir.Write("broken.zip", "PK\x03\x04 but nothing more");
    Installer bad = Record(broken);
    RunJob(bad, ProductStatus::InstallInProgress);
    EXPECT_EQ(bad.Status(), ProductStatus::Error);
}

TEST_F(InstallThreadTest, APackageRunsThroughTheHelperAndItsAnswerDecides)
{
    std::string package = dir.Write("Product.pkg", "package");
    Installer installer = Record(package);
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    ASSERT_EQ(helper.Commands().size(), 1u);
    // The package path is shell-quoted in the helper command, with the installer flags in front of
    // it.
    EXPECT_NE(helper.Commands()[0].find(" -verboseR -target / -pkg " + QuoteForShell(package)),
              std::string::npos);

    helper.answer = false;
    // The same record, run again with the helper refusing, ends in Error with a log line naming
    // the package.
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    EXPECT_TRUE(log.Contains("Error during install of " + package));
}

// An image that cannot be mounted is handed over as it is, for the user to install by hand.
TEST_F(InstallThreadTest, AnImageThatCannotBeMountedIsRunItself)
{
    TempDir tools;
    std::string failing = tools.Write("hdiutil", "#!/bin/sh\nexit 1\n");
    fs::permissions(failing, fs::perms(0755));
    // The whole seam struct is replaced, so the mount base and runner must be given again.
    SetInstallSeamsForTesting({.hdiutilPath = failing,
                               .mountBase = dir / "Volumes/updatemanager",
                               .runPrivileged = helper.Runner()});
    std::string image = dir.Write("Product.dmg", "not really an image");
    Installer installer = Record(image);
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    EXPECT_TRUE(log.Contains(QuotedPath(dir / "Volumes/updatemanager") +
                             " has not been mounted. Opening the dmg so that the user can install anyway."));
    ASSERT_EQ(helper.Commands().size(), 1u);
    // The image itself is passed to the helper as the -pkg argument.
    EXPECT_NE(helper.Commands()[0].find("-pkg " + QuoteForShell(image)), std::string::npos);
}

// A job cut short by a file-system error ends in "error" and the worker carries on.
TEST_F(InstallThreadTest, AFileSystemErrorEndsTheJobInErrorAndTheThreadGoesOn)
{
    // A 300-character name is longer than the 255-byte file-name limit of common Linux file
    // systems, so file operations on it fail.
    Installer installer = Record(dir / std::string(300, 'n'));
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    EXPECT_TRUE(log.Contains("Failed to run installer: "));

    // A second job that completes shows the worker kept running after the error.
    std::string package = dir.Write("after.pkg", "package");
    Installer next = Record(package);
    RunJob(next, ProductStatus::InstallInProgress);
    EXPECT_EQ(next.Status(), ProductStatus::InstallComplete);
}

TEST_F(InstallThreadTest, ComponentsInstallOnlyWhatIsReady)
{
    std::string first = dir.Write("components/first.zip", ZipBuilder().File("first.txt", "1").Bytes());
    std::string second = dir.Write("components/second.zip", ZipBuilder().File("second.txt", "2").Bytes());
    Installer installer = Record(dir / "full installer missing.zip");
    installer.AddComponent("https://c/first.zip", first, "1.0", "1.0", ProductStatus::Unknown, false);
    installer.AddComponent("https://c/gone.zip", dir / "gone.zip", "1.0", "2.0", ProductStatus::Unknown,
                           false);
    installer.AddComponent("https://c/second.zip", second, "1.0", "2.0", ProductStatus::Unknown, false);
    // A reference to the record's own component list, so the statuses set here and read after each
    // job are the ones the worker sees.
    auto& components = installer.Components();
    components[0].status = ProductStatus::UpToDate;
    // UpToDate and UpdateNeeded components are skipped; only InstallerAvailable ones are
    // installed, which is why first.txt stays absent.
    components[1].status = ProductStatus::UpdateNeeded; // its file is missing: it must be skipped
    components[2].status = ProductStatus::InstallerAvailable;
    ASSERT_TRUE(installer.UsesComponents());

    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    EXPECT_EQ(components[0].status, ProductStatus::UpToDate);
    EXPECT_EQ(components[1].status, ProductStatus::UpdateNeeded);
    EXPECT_EQ(components[2].status, ProductStatus::InstallComplete);
    EXPECT_FALSE(fs::exists(dir / "Applications/first.txt"));
    EXPECT_TRUE(fs::exists(dir / "Applications/second.txt"));

    // Nothing ready: complete without running anything.
    log.Clear();
    // All three components are now complete or skipped, so nothing runs and no "| Run " line is
    // logged.
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    EXPECT_FALSE(log.Contains("| Run "));

    // A broken component stops the walk in "error", before the components after it.
    std::string broken = dir.Write("components/broken.zip", "not a zip");
    components[0].status = ProductStatus::InstallerAvailable;
    components[0].path = broken;
    // With one component not needing anything, the components are used instead of the full
    // installer, whose file is missing.
    components[1].status = ProductStatus::UpToDate; // keeps the component form in use
    components[2].status = ProductStatus::InstallerAvailable;
    fs::remove_all(dir / "Applications");
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    EXPECT_EQ(components[0].status, ProductStatus::Error);
    // The walk stops at the broken first component, so the third keeps its status and its file is
    // not extracted.
    EXPECT_EQ(components[2].status, ProductStatus::InstallerAvailable);
    EXPECT_FALSE(fs::exists(dir / "Applications/second.txt"));
}

// When every component needs something, the full installer is used instead.
TEST_F(InstallThreadTest, ComponentsThatAllNeedSomethingUseTheFullInstaller)
{
    std::string full = dir.Write("full.zip", ZipBuilder().File("full.txt", "f").Bytes());
    std::string part = dir.Write("part.zip", ZipBuilder().File("part.txt", "p").Bytes());
    Installer installer = Record(full);
    installer.AddComponent("https://c/part.zip", part, "1.0", "2.0", ProductStatus::Unknown, false);
    // The only component needs something, so the full installer is extracted and the component is
    // not.
    installer.Components()[0].status = ProductStatus::InstallerAvailable;
    RunJob(installer, ProductStatus::InstallInProgress);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    EXPECT_TRUE(fs::exists(dir / "Applications/full.txt"));
    EXPECT_FALSE(fs::exists(dir / "Applications/part.txt"));
}
