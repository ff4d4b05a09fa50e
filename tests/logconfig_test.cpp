#include "basictools/CLog.h"
#include "support/Files.h"
#include "support/FreshLoggerTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace
{
using Levels = std::map<std::string, LogLevel>;
using namespace std::string_literals;

class LoadConfigTest : public FreshLoggerTest
{
protected:
    std::string Load(const std::string& config, bool verbose = false, bool reportMissing = false)
    {
        std::string path = dir.Write("log.conf", config);
        captured.str("");
        CLog::GetInstance()->LoadConfig(path, verbose, reportMissing);
        return captured.str();
    }
};

struct ConfigCase
{
    const char* name;
    std::string config;
    Levels levels;
    std::string printed;
    bool logInRelease = false;
};
} // namespace

TEST_F(LoadConfigTest, TableOfConfigurations)
{
    const std::string longLine = "x debug" + std::string(300, ' ') + "y";
    const ConfigCase cases[] = {
        {"comments and blank lines", "// note\n#note\n\n \t \nweb debug\n", {{"web", LogLevel::Debug}}, ""},
        {"blanks before a comment marker make a category",
         "  // note\n",
         {{"//", LogLevel::Error}},
         "Log level note not existing.\n"},
        {"tabs separate, CR LF endings",
         "web\t \tnotice\r\ninstall error\r\n",
         {{"web", LogLevel::Notice}, {"install", LogLevel::Error}},
         ""},
        {"every level word",
         "a debug\nb info\nc notice\nd warning\ne error\nf except\ng assert\n",
         {{"a", LogLevel::Debug},
          {"b", LogLevel::Info},
          {"c", LogLevel::Notice},
          {"d", LogLevel::Warning},
          {"e", LogLevel::Error},
          {"f", LogLevel::Except},
          {"g", LogLevel::Assert}},
         ""},
        {"malformed lines are reported, PERF_ lines are not",
         "web\na b c\nPERF_timers 1 2\nPERF_x\nPERF_y 3\nweb info\n",
         {{"web", LogLevel::Info}},
         "## WARNING : this line is ignored as not well-formed web\n"
         "## WARNING : this line is ignored as not well-formed a b c\n"},
        {"wrong-case level word", "web Info\n", {{"web", LogLevel::Error}}, "Log level Info not existing.\n"},
        {"unknown level word",
         "install verbose\n",
         {{"install", LogLevel::Error}},
         "Log level verbose not existing.\n"},
        {"first line for a category wins",
         "web debug\nweb error\ninstall bogus\ninstall info\n",
         {{"web", LogLevel::Debug}, {"install", LogLevel::Error}},
         "Log level bogus not existing.\n"},
        {"DebugAllFlag applies only to later lines",
         "web error\nDebugAllFlag 1\ninstall error\nother bogus\n",
         {{"web", LogLevel::Error}, {"install", LogLevel::Debug}, {"other", LogLevel::Debug}},
         "## DebugAllFlag : 1\n"},
        {"DebugAllFlag that is not a number counts as 0",
         "DebugAllFlag x\ninstall verbose\n",
         {{"install", LogLevel::Error}},
         "## DebugAllFlag : x\nLog level verbose not existing.\n"},
        {"DebugAllFlag with leading digits",
         "DebugAllFlag 2abc\nweb error\n",
         {{"web", LogLevel::Debug}},
         "## DebugAllFlag : 2abc\n"},
        {"DebugAllFlag out of range counts as 0",
         "DebugAllFlag 99999999999999999999\nweb error\n",
         {{"web", LogLevel::Error}},
         "## DebugAllFlag : 99999999999999999999\n"},
        {"switches",
         "LogInRelease 1\nExtendedFilename 0\n",
         {},
         "## LogInRelease : 1\n## ExtendedFilename : 0\n",
         true},
        {"LogInRelease that is not positive", "LogInRelease -3\n", {}, "## LogInRelease : -3\n", false},
        {"keys are case-sensitive",
         "loginrelease 1\n",
         {{"loginrelease", LogLevel::Error}},
         "Log level 1 not existing.\n"},
        {"a line longer than 255 characters is dropped whole",
         longLine + "\nweb info\n",
         {{"web", LogLevel::Info}},
         "## WARNING : this line is ignored as longer than 255 characters " + longLine.substr(0, 255) + "\n"},
        {"a line of exactly 255 characters is read",
         "web" + std::string(247, ' ') + "debug\n",
         {{"web", LogLevel::Debug}},
         ""},
        {"an over-long last line without line feed ends the reading",
         "web info\n" + std::string(5000, 'z'),
         {{"web", LogLevel::Info}},
         "## WARNING : this line is ignored as longer than 255 characters " + std::string(255, 'z') + "\n"},
        {"last line without line feed", "web notice", {{"web", LogLevel::Notice}}, ""},
        {"a NUL byte ends the line's text",
         "web info\0trailing words\ninstall error\n"s,
         {{"web", LogLevel::Info}, {"install", LogLevel::Error}},
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLog::DestroyInstance();
        std::string printed = Load(c.config);
        CLog* log = CLog::GetInstance();
        EXPECT_EQ(log->Categories(), c.levels);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(log->LogInRelease(), c.logInRelease);
        EXPECT_FALSE(log->Redirected());
    }
}

TEST_F(LoadConfigTest, VerboseTextsAndMissingOrEmptyPaths)
{
    std::string path = dir.Write("verbose.conf", "web debug\n");
    captured.str("");
    CLog::GetInstance()->LoadConfig(path, true, false);
    EXPECT_EQ(captured.str(), "## Config File : " + path +
                                  "\n"
                                  "###################### \n"
                                  "## Log Conf parsing ## \n"
                                  "###################### \n"
                                  "## Category : web          level : debug\n"
                                  "###################### \n"
                                  "## Final Output File : \n"
                                  "#### Output file not open ()\n");

    // A missing file keeps the configuration; its text needs reportMissing.
    std::string missing = dir / "missing.conf";
    captured.str("");
    CLog::GetInstance()->LoadConfig(missing, false, false);
    EXPECT_EQ(captured.str(), "");
    CLog::GetInstance()->LoadConfig(missing, false, true);
    EXPECT_EQ(captured.str(), "Conf file " + missing + " not found.\n");
    captured.str("");
    CLog::GetInstance()->LoadConfig("", false, false);
    EXPECT_EQ(captured.str(), "#### Log conf file empty.\n");
    EXPECT_EQ(CLog::GetInstance()->Categories(), (Levels{{"web", LogLevel::Debug}}));
}

TEST_F(LoadConfigTest, ExtendedFileNameKeepsCtimePaddingOfOneDigitDays)
{
    std::tm date{};
    date.tm_year = 93;
    date.tm_mon = 5;
    date.tm_mday = 3;
    date.tm_hour = 21;
    date.tm_min = 49;
    date.tm_sec = 8;
    date.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(std::mktime(&date));
    EXPECT_EQ(CLog::FileTimeStamp(when), "1993_Jun__3_21-49-08");
    date.tm_mday = 30;
    date.tm_isdst = -1;
    when = std::chrono::system_clock::from_time_t(std::mktime(&date));
    EXPECT_EQ(CLog::FileTimeStamp(when), "1993_Jun_30_21-49-08");
}

TEST_F(LoadConfigTest, LogFileTakesStandardOutputUntilTheLoggerGoes)
{
    std::string logPath = dir / "updater.log";
    Load("OutputFile " + logPath + "\nweb info\n");
    CLog* log = CLog::GetInstance();
    // The stamp comes from the logger's start and follows the extension.
    std::string expected = logPath + "_" + CLog::FileTimeStamp(log->StartTime());
    EXPECT_EQ(log->OutputFile(), expected);
    ASSERT_TRUE(log->Redirected());

    log->Log("web", LogLevel::Info, "into the file");
    log->Log("web", LogLevel::Debug, "dropped");
    std::cout << "plain text" << std::endl;
    CLog::DestroyInstance();
    std::cout << "back on stdout" << std::endl;

    EXPECT_EQ(captured.str(), "## OutputFile : " + logPath + "\nback on stdout\n");
    std::string text = ReadFile(expected);
    EXPECT_EQ(text.rfind("#### Stdout redirected to file " + expected + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("| info   | into the file\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("\nplain text\n"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colours in the file";
}

TEST_F(LoadConfigTest, ReloadingClosesTheFileAndGivesStandardOutputBack)
{
    std::string first = dir / "first.log";
    Load("OutputFile " + first + "\nExtendedFilename 0\n");
    ASSERT_TRUE(CLog::GetInstance()->Redirected());

    // A missing file keeps the configuration and the open file, without stamping the name again.
    captured.str("");
    CLog::GetInstance()->LoadConfig(dir / "missing.conf", true, false);
    EXPECT_EQ(CLog::GetInstance()->OutputFile(), first);
    EXPECT_TRUE(CLog::GetInstance()->Redirected());

    // The texts of the reload are written while standard output still goes into the old file.
    std::string printed = Load("LogInRelease 1\n");
    EXPECT_FALSE(CLog::GetInstance()->Redirected());
    EXPECT_EQ(printed, "");
    EXPECT_NE(ReadFile(first).find("\n## LogInRelease : 1\n"), std::string::npos);
    std::cout << "after reload" << std::flush;
    EXPECT_EQ(captured.str(), "after reload");
    EXPECT_TRUE(std::cout.good());
    EXPECT_EQ(ReadFile(first).find("after reload"), std::string::npos);
}

TEST_F(LoadConfigTest, BareFileNameGoesToTheDesktopFolder)
{
    const char* oldHome = std::getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    std::filesystem::create_directories(dir.Path() / "Desktop");
    setenv("HOME", dir.Path().c_str(), 1);

    std::string printed = Load("OutputFile updater.log\nExtendedFilename 0\n", true);
    std::string expected = dir.Path().string() + "/Desktop//updater.log";
    CLog::DestroyInstance();
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");

    EXPECT_NE(printed.find("## Final Output File : " + expected + "\n"), std::string::npos) << printed;
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "Desktop" / "updater.log"));
}

TEST_F(LoadConfigTest, FileWithFolderPartIsOpenedRelativeToTheWorkingDirectory)
{
    auto oldCwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir.Path() / "logs");
    std::filesystem::current_path(dir.Path());
    std::string printed = Load("OutputFile logs/updater.log\nExtendedFilename 0\n", true);
    CLog::DestroyInstance();
    std::filesystem::current_path(oldCwd);

    EXPECT_NE(printed.find("## Final Output File : logs/updater.log\n"), std::string::npos) << printed;
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "logs" / "updater.log"));
}

TEST_F(LoadConfigTest, UnopenableLogFileLeavesConsoleAlone)
{
    std::string target = (dir.Path() / "no" / "such" / "folder.log").string();
    std::string printed = Load("OutputFile " + target + "\nExtendedFilename 0\n", true);
    EXPECT_NE(printed.find("#### Output file not open (" + target + ")\n"), std::string::npos) << printed;
    EXPECT_FALSE(CLog::GetInstance()->Redirected());
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("web", LogLevel::Assert));
}
