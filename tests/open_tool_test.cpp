#include "platform/Process.h"
#include "support/Files.h"
#include "support/InstallTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace fs = std::filesystem;
using Velmora::Platform::ExitCodeOf;
using Velmora::Platform::RunProcessCapture;

// The open tool finds the default application of a file through the XDG desktop settings, which
// the test sets up in its own folders.

namespace
{

class OpenTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"})
            unsetenv(name);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "data/applications");
    }

    // Makes `entry` (a desktop file body) the default application of plain text files.
    void DefaultApplication(const std::string& entry)
    {
        dir.Write("data/applications/velmora-viewer.desktop", entry);
        dir.Write("config/mimeapps.list", "[Default Applications]\ntext/plain=velmora-viewer.desktop\n");
    }

    std::string Open(const std::vector<std::string>& arguments, int& exitCode)
    {
        std::vector<std::string> all{"-c", "exec \"$@\" 2>&1", "sh", BuiltTool("open")};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::string output;
        exitCode = ExitCodeOf(RunProcessCapture("/bin/sh", all, output));
        return output;
    }

    TempDir dir;
};

} // namespace

// With -W the application runs as the tool's child and the tool returns only when it has quit.
TEST_F(OpenTool, WaitsForTheDefaultApplicationOfTheFile)
{
    std::string record = dir / "arguments";
    std::string progress = dir / "progress";
    std::string gate = dir / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    std::string app =
        dir.Write("bin/my viewer", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                       "'\necho started > '" + progress + "'\nread line < '" + gate +
                                       "'\necho done >> '" + progress + "'\nexit 4\n");
    fs::permissions(app, fs::perms(0755));
    DefaultApplication("[Desktop Action Other]\nExec=/bin/false\n\n[Desktop Entry]\nType=Application\n"
                       "Name=Viewer\nExec=\"" +
                       app + "\" --title=%c --file %f\n");
    std::string file = dir.Write("notes for $USER; 'today'.txt", "plain text\n");

    auto opened = std::async(std::launch::async,
                             [&]
                             {
                                 int exitCode = -1;
                                 std::string output = Open({"-W", file}, exitCode);
                                 return std::make_pair(exitCode, output);
                             });
    WaitUntil([&] { return !ReadFile(progress).empty(); }, std::chrono::seconds(30));
    ASSERT_EQ(ReadFile(progress), "started\n") << "the application was not started";
    EXPECT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "returned while the application still runs";
    std::ofstream(gate) << "go\n";
    auto [exitCode, output] = opened.get();
    EXPECT_EQ(ReadFile(progress), "started\ndone\n");
    EXPECT_EQ(exitCode, 4) << output;
    EXPECT_EQ(ReadFile(record), "--title=Viewer\n--file\n" + file + "\n");
}

TEST_F(OpenTool, ReportsAFileWithoutDefaultApplication)
{
    std::string file = dir.Write("notes.txt", "plain text\n");
    int exitCode = 0;
    std::string output = Open({"-W", file}, exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("no default application for text/plain"), std::string::npos) << output;

    DefaultApplication("[Desktop Entry]\nType=Application\nName=Broken\nExec=/bin/true \"unterminated\n");
    output = Open({"-W", file}, exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(output.find("has no usable Exec line"), std::string::npos) << output;

    Open({}, exitCode);
    EXPECT_EQ(exitCode, 2);
    Open({"-X", file}, exitCode);
    EXPECT_EQ(exitCode, 2);
}
