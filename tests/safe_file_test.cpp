/*
 * Tests the SafeFile helpers on real files in a temporary folder. OpenRegularFile is exercised in
 * its four OpenFor modes, including refusals of symlinks, dangling links, FIFOs and folders, and
 * the system error texts it reports. ReadAtMost is checked at its size limit, and WriteAll, Resize
 * and SetPermissions are checked on open descriptors. PrivateFolderProblem and MakePrivateFolder
 * are checked for type, ownership and group or other write bits.
 */
#include "platform/SafeFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmora::Platform;
namespace fs = std::filesystem;

namespace
{

// Rewinds first because earlier reads or writes move the offset. A failed read shows up as
// "<unreadable>", so a comparison fails with a visible value; the limit is 1 MiB.
std::string Contents(int fd)
{
    ::lseek(fd, 0, SEEK_SET);
    return ReadAtMost(fd, 1 << 20).value_or("<unreadable>");
}

// What another user could have put at a path before us. Every way of opening must refuse each
// of them, leave what the link points at alone and never hang on the FIFO.
TEST(SafeFileTest, PlantedPathsAreRefusedWhateverTheOpenMode)
{
    TempDir dir;
    const std::string victim = dir.Write("victim", "precious");
    // The link points at a real file whose contents must survive every open mode.
    fs::create_symlink(victim, dir / "link");
    // The target "nowhere" never exists; a create mode that followed this link would bring it into
    // being.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");

    struct Planted
    {
        const char* name;
        const char* problem; // empty: the system's own text
    };
    const Planted planted[] = {
        {"link", ""}, {"dangling", ""}, {"fifo", "not a regular file"}, {"folder", ""}};
    // Four modes times four planted paths give sixteen cases, and each must fail with a nonempty
    // problem.
    for (OpenFor how : {OpenFor::Read, OpenFor::ReadWrite, OpenFor::WriteTruncate, OpenFor::CreateNew})
    {
        for (const Planted& p : planted)
        {
            // SCOPED_TRACE labels any failure with the entry name and the mode's integer value.
            SCOPED_TRACE(std::string(p.name) + " opened as " + std::to_string(static_cast<int>(how)));
            std::string problem;
            FileHandle file = OpenRegularFile(dir / p.name, how, problem);
            EXPECT_FALSE(file.IsOpen());
            EXPECT_FALSE(problem.empty());
            // The exact text is checked only where one is given and only for modes that neither
            // create nor truncate; otherwise any nonempty problem passes.
            if (*p.problem && how != OpenFor::CreateNew && how != OpenFor::WriteTruncate)
            {
                EXPECT_EQ(problem, p.problem);
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    std::string problem;
    // Reading "precious" back shows that WriteTruncate through "link" did not empty the target.
    FileHandle check = OpenRegularFile(victim, OpenFor::Read, problem);
    ASSERT_TRUE(check.IsOpen()) << problem;
    EXPECT_EQ(Contents(check.Get()), "precious");
}

TEST(SafeFileTest, OpenModesCreateKeepOrEmptyARegularFile)
{
    TempDir dir;
    std::string problem;

    FileHandle missing = OpenRegularFile(dir / "missing", OpenFor::Read, problem);
    EXPECT_FALSE(missing.IsOpen());
    // A missing file is reported with the system text for ENOENT.
    EXPECT_EQ(problem, "No such file or directory");

    const std::string path = dir.Write("file", "abcdef");
    {
        FileHandle kept = OpenRegularFile(path, OpenFor::ReadWrite, problem);
        ASSERT_TRUE(kept.IsOpen()) << problem;
        EXPECT_EQ(Contents(kept.Get()), "abcdef");
        ASSERT_TRUE(WriteAll(kept.Get(), "XY", 2));
        EXPECT_TRUE(kept.Close());
    }
    // CreateNew refuses an existing file with the text for EEXIST.
    EXPECT_FALSE(OpenRegularFile(path, OpenFor::CreateNew, problem).IsOpen());
    EXPECT_EQ(problem, "File exists");
    {
        FileHandle emptied = OpenRegularFile(path, OpenFor::WriteTruncate, problem);
        ASSERT_TRUE(emptied.IsOpen());
    }
    // The handle closed at the end of the block above, before the size is checked.
    EXPECT_EQ(fs::file_size(path), 0u);

    // The 0600 mode is compared exactly, which assumes the umask leaves owner bits alone.
    FileHandle made = OpenRegularFile(dir / "new", OpenFor::CreateNew, problem, 0600);
    ASSERT_TRUE(made.IsOpen()) << problem;
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Permissions change through the descriptor; 0640 adds group_read to the earlier bits.
    ASSERT_TRUE(SetPermissions(made.Get(), 0640));
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(WriteAll(made.Get(), "0123456789", 10));
    // The 10 written bytes shrink to 4, and a negative size is refused with false.
    ASSERT_TRUE(Resize(made.Get(), 4));
    EXPECT_EQ(fs::file_size(dir / "new"), 4u);
    EXPECT_FALSE(Resize(made.Get(), -1));
}

TEST(SafeFileTest, ReadAtMostStopsAtItsLimit)
{
    TempDir dir;
    const std::string big(100000, 'x');
    const std::string path = dir.Write("big", big);
    std::string problem;
    FileHandle file = OpenRegularFile(path, OpenFor::Read, problem);
    ASSERT_TRUE(file.IsOpen());
    // With a limit of 99999 on a 100000-byte file, the result is nullopt, not a cut-short string.
    // A limit equal to the size succeeds, so the limit is inclusive.
    EXPECT_FALSE(ReadAtMost(file.Get(), big.size() - 1).has_value());
    ::lseek(file.Get(), 0, SEEK_SET);
    EXPECT_EQ(ReadAtMost(file.Get(), big.size()), big);
}

TEST(SafeFileTest, WriteAllReportsAFailedWrite)
{
    TempDir dir;
    std::string problem;
    FileHandle readOnly = OpenRegularFile(dir.Write("r", "r"), OpenFor::Read, problem);
    ASSERT_TRUE(readOnly.IsOpen());
    EXPECT_FALSE(WriteAll(readOnly.Get(), "x", 1, &problem));
    // The descriptor was opened read-only, so the write fails with the EBADF text.
    EXPECT_EQ(problem, "Bad file descriptor");
}

TEST(SafeFileTest, PrivateFolderProblems)
{
    TempDir dir;
    fs::create_directory(dir / "fit");
    ::chmod((dir / "fit").c_str(), 0755);
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0777);
    fs::create_directory(dir / "group");
    ::chmod((dir / "group").c_str(), 0775);
    fs::create_directory_symlink(dir / "fit", dir / "link");
    dir.Write("file", "");
    fs::create_directory(dir / "foreign");
    // chown to 65534 needs privilege, so the foreign-owner check runs only if it worked and the
    // test is not itself uid 65534.
    const bool canChown = ::chown((dir / "foreign").c_str(), 65534, 65534) == 0;

    EXPECT_EQ(PrivateFolderProblem(dir / "fit"), "");
    EXPECT_EQ(PrivateFolderProblem(dir / "shared"), "is writable by other users");
    // Group write (0775) is refused with the same text as write by others.
    EXPECT_EQ(PrivateFolderProblem(dir / "group"), "is writable by other users");
    // A symlink is refused even when it points at an acceptable folder.
    EXPECT_EQ(PrivateFolderProblem(dir / "link"), "is a symbolic link");
    EXPECT_EQ(PrivateFolderProblem(dir / "file"), "is not a folder");
    // The problem text is a fixed prefix followed by the system text.
    EXPECT_EQ(PrivateFolderProblem(dir / "none"), "cannot be examined: No such file or directory");
    if (canChown && ::geteuid() != 65534)
    {
        EXPECT_EQ(PrivateFolderProblem(dir / "foreign"), "belongs to another user (uid 65534)");
    }
}

TEST(SafeFileTest, MakePrivateFolderMakesOnlyNewFolders)
{
    TempDir dir;
    int error = -1;
    // Success returns an empty string and sets the error to 0.
    EXPECT_EQ(MakePrivateFolder(dir / "made", 0700, &error), "");
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(fs::is_directory(dir / "made"));

    // An existing folder is not reused; its EEXIST text is returned.
    EXPECT_EQ(MakePrivateFolder(dir / "made", 0700, &error), "File exists");
    EXPECT_EQ(error, EEXIST);
    // A missing parent is not created, and ENOENT is reported.
    EXPECT_NE(MakePrivateFolder(dir / "no/parent", 0700, &error), "");
    EXPECT_EQ(error, ENOENT);

    // A mode that lets others write is made as asked and then refused.
    const mode_t old = ::umask(0);
    // With umask 0 the folder really gets 0777 and is then refused. The error stays 0 because the
    // creation itself succeeded.
    EXPECT_EQ(MakePrivateFolder(dir / "open", 0777, &error), "is writable by other users");
    ::umask(old);
    EXPECT_EQ(error, 0);
}

} // namespace
