/*
 * Tests the path helpers and the Resources singleton against tables of expected results.
 * GetSpecialFolder is checked for indices 0 to 7 with HOME set and unset, and for indices out of
 * range. GetParentFolder and ProductNameFromImagePath are checked against pairs of input and
 * output, and GetDyLibFullPath against /proc/self/exe. One test forks and re-executes this binary
 * with a relative argv[0], running a disabled test that prints the image path. It then parses the
 * child's redirected stdout. The last test rebuilds the CLog and Resources singletons inside a log
 * capture so the messages that construction emits can be compared exactly.
 */
#include "basictools/CLog.h"
#include "basictools/Resources.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Velmora::GetParentFolder;
using Velmora::GetSpecialFolder;
using Velmora::Resources;

TEST(GetSpecialFolder, TableWithAndWithoutHome)
{
    // Entry i is the expected result for folder index i, so the order must match the indices;
    // indices 1 and 2 expect empty strings.
    const std::vector<std::string> withHome = {"/Library/",
                                               "",
                                               "",
                                               "/home/tester/Desktop/",
                                               "/home/tester/Downloads/",
                                               "/home/tester/",
                                               "/",
                                               "/home/tester/Documents/"};
    // With HOME unset, the home-based entries expect a literal "~" prefix instead of an expanded
    // path.
    const std::vector<std::string> withoutHome = {"/Library/",    "",   "",  "~/Desktop/",
                                                  "~/Downloads/", "~/", "/", "~/Documents/"};
    {
        ScopedEnvironment home("HOME", "/home/tester");
        for (int32_t folder = 0; folder < 8; ++folder)
        {
            // Seeding out with "previous" checks that the call replaces the string rather than
            // appending to it.
            std::string out = "previous";
            EXPECT_TRUE(GetSpecialFolder(folder, out));
            EXPECT_EQ(out, withHome[folder]) << folder;
        }
    }
    // Passing nullopt unsets HOME for the rest of the test; the scoped HOME above ended with its
    // block.
    ScopedEnvironment home("HOME", std::nullopt);
    for (int32_t folder = 0; folder < 8; ++folder)
    {
        std::string out;
        EXPECT_TRUE(GetSpecialFolder(folder, out));
        EXPECT_EQ(out, withoutHome[folder]) << folder;
    }
    // Every out-of-range index, including both int32 extremes, must return false and leave out
    // exactly as it was.
    for (int32_t folder : {8, -1, INT32_MIN, INT32_MAX})
    {
        std::string out = "untouched";
        EXPECT_FALSE(GetSpecialFolder(folder, out)) << folder;
        EXPECT_EQ(out, "untouched");
    }
}

TEST(GetParentFolder, Table)
{
    // Trailing slashes or backslashes are dropped before the last component is cut. "/tmp" yields
    // "" while "//a" yields "/", and a path separated only by backslashes yields "".
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/me/Library/", "/Users/me"},
        {"/Users/me/Library", "/Users/me"},
        {"/a/b//", "/a"},
        {"/a/b\\\\", "/a"},
        {"name.txt", ""},
        {"/tmp", ""},
        {"/", ""},
        {"", ""},
        {"a//", ""},
        {"a/b", "a"},
        {"//a", "/"},
        {"C:\\dir\\file", ""},
    };
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(GetParentFolder(path), parent) << path;
}

TEST(Resources, ProductNameAndDotSegments)
{
    // The expected name is the last component without its final extension, so "archive.tar.gz"
    // gives "archive.tar" and ".hidden" gives "".
    const std::pair<std::string, std::string> names[] = {
        {"/Applications/Tessaron 3.app/Contents/MacOS/Tessaron 3", "Tessaron 4"},
        {"/Applications/Tessaron 4.app/Contents/MacOS/Tessaron 4", "Tessaron 4"},
        {"/usr/lib/Host.dylib", "Host"},
        {"/opt/updater/updater", "updater"},
        {"/x/archive.tar.gz", "archive.tar"},
        {"bare", "bare"},
        {"/x/.hidden", ""},
        {"/x/", ""},
    };
    for (const auto& [path, name] : names)
        EXPECT_EQ(Resources::ProductNameFromImagePath(path), name) << path;

    // "/a/././b" keeps one "./", so overlapping dot segments are not all removed. A leading "./"
    // and a trailing "/." survive.
    EXPECT_EQ(Resources::CollapseDotSegments("/a/././b"), "/a/./b");
    EXPECT_EQ(Resources::CollapseDotSegments("/a/./b/./c/"), "/a/b/c/");
    EXPECT_EQ(Resources::CollapseDotSegments("./a/b/."), "./a/b/.");
}

TEST(Resources, ImagePathIsThisBinary)
{
    std::string image = Velmora::GetDyLibFullPath();
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image[0], '/');
    // equivalent compares file identity, so the check holds even if the spelling differs from the
    // symlink target.
    EXPECT_TRUE(std::filesystem::equivalent(image, "/proc/self/exe")) << image;
}

// Run by the next test in a child started with a relative program path.
TEST(Resources, DISABLED_PrintImagePath)
{
    std::cout << "IMAGE:" << Velmora::GetDyLibFullPath() << std::endl;
}

TEST(Resources, RelativeProgramPathIsResolved)
{
    // The resolved absolute path is what the child must print back.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    TempDir dir;
    std::string out = dir / "child.out";
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // The loader reports the program path as it was started; a relative one must come back whole.
        std::string relative = "././" + self.filename().string();
        // Exit codes 90 and 91 mark a failed setup and a failed exec, and the status assertion
        // below reports them.
        if (chdir(self.parent_path().c_str()) != 0 || !freopen(out.c_str(), "w", stdout))
            _exit(90);
        // The relative string becomes argv[0]. The filter together with the disabled-tests flag
        // makes the child run only the printing test.
        execl(self.c_str(), relative.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=Resources.DISABLED_PrintImagePath", static_cast<char*>(nullptr));
        _exit(91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after WIFEXITED; a signal or a nonzero code fails here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string image;
    // gtest writes its own output into the same file, so only the line prefixed "IMAGE:" is used;
    // substr(6) drops that prefix.
    for (const std::string& line : ReadLines(out))
        if (line.rfind("IMAGE:", 0) == 0)
            image = line.substr(6);
    EXPECT_EQ(image, self.string());
}

TEST(Resources, ConstructionLogsItsPathsAndProductName)
{
    std::ostringstream captured;
    // Redirecting cout keeps console output out of the run; the original buffer must be put back
    // at the end.
    std::streambuf* original = std::cout.rdbuf(captured.rdbuf());
    // The logger is destroyed before the capture starts so that Resources logs through a fresh
    // instance.
    CLog::DestroyInstance();
    LogCapture log;
    log.Start("description debug\n");

    // Destroying first forces the next GetInstance to construct anew while the capture is running.
    Resources::DestroyInstance();
    Resources* resources = Resources::GetInstance();
    // The stored path has no trailing slash, while the logged path below ends in "/".
    EXPECT_EQ(resources->GetProgramDataPath(), "/Library");
    EXPECT_EQ(resources->GetProductName(), "resources_test");
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    std::string image = Velmora::GetDyLibFullPath();
    Resources::DestroyInstance();
    log.Stop();
    CLog::DestroyInstance();
    std::cout.rdbuf(original);

    std::vector<std::string> messages;
    for (const LogCapture::Entry& entry : log.TakeEntries())
        messages.push_back(entry.message);
    // The four messages are compared in order and exactly; the last records that no resources
    // folder is set.
    EXPECT_EQ(messages, (std::vector<std::string>{"[CONF] ProgramData Path : /Library/",
                                                  "[CONF] GetDyLibFullPath filename:" + image,
                                                  "[CONF] productname:resources_test",
                                                  "Resources Folder not yet defined"}));
}
