/*
 * Exercises the install operations one at a time: unique mount-point names, quoting for the shell
 * and for log lines, package lookup in a folder, mounting and unmounting through tool seams, zip
 * extraction, and running packages through the privileged helper or the opener. The helpers at the
 * top build zip byte edits with little-endian Put, Append and Get32, and write small scripts that
 * stand in for external tools and record the arguments they receive. Tests install seams with
 * SetInstallSeamsForTesting, and the fixture's TearDown resets them. SetUp clears the shared log
 * so that Contains and CountContaining see only the current test's lines.
 */
#include "platform/Process.h"
#include "support/Files.h"
#include "support/InstallTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ZipDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace
{

// A fixed seed gives the same bytes in every run, so a failure reproduces; each byte is the low
// eight bits of one 32-bit draw, which leaves the data practically incompressible.
std::string RandomBytes(size_t count)
{
    std::mt19937 generator(20240611);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Only the nine permission bits are kept; set-user-id, set-group-id and sticky bits are masked
// off, so results compare to plain values such as 0755.
unsigned Mode(const std::string& path)
{
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

// An executable shell script in the folder.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body)
{
    std::string path = dir.Write(name, "#!/bin/sh\n" + body);
    // 0755 lets the code under test execute the script like a real tool.
    fs::permissions(path, fs::perms(0755));
    return path;
}

// Writes value little-endian into width bytes starting at `at`, the way zip fields are stored:
// Put(b, 0, 0x1234, 2) sets b[0] to 0x34 and b[1] to 0x12. The range must already exist, since
// operator[] does not grow the string.
void Put(std::string& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Grows the string by width zero bytes and fills them through Put, so records can be built field
// by field.
void Append(std::string& bytes, uint64_t value, int width)
{
    bytes.append(static_cast<size_t>(width), '\0');
    Put(bytes, bytes.size() - static_cast<size_t>(width), value, width);
}

// Reads four bytes little-endian, starting from the highest one: bytes 78 56 34 12 give
// 0x12345678.
uint32_t Get32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The archive with every directory record claiming `size` uncompressed bytes; the data and the
// local headers stay as they are, so the files themselves would unpack fine.
std::string WithDeclaredSizes(std::string zip, uint32_t size)
{
    // The central directory header signature; in the zip format, offset 24 within such a header
    // holds the uncompressed size.
    const std::string signature("PK\x01\x02", 4);
    // The search resumes after each signature found, so each directory record is patched once.
    for (size_t pos = zip.find(signature); pos != std::string::npos; pos = zip.find(signature, pos + 4))
        Put(zip, pos + 24, size, 4);
    return zip;
}

// The archive (without comment) made zip64, its end records declaring `count` entries.
std::string WithDeclaredCount(const std::string& zip, uint64_t count)
{
    // Without a comment the classic end record is exactly the last 22 bytes, which is why the
    // archive must have none.
    const std::string end = zip.substr(zip.size() - 22);
    std::string out = zip.substr(0, zip.size() - 22);
    // Size and offset of the central directory sit at offsets 12 and 16 of that record; they are
    // copied unchanged into the zip64 record.
    const uint32_t directorySize = Get32(end, 12);
    const uint32_t directoryOffset = Get32(end, 16);
    // The zip64 end record starts where the old end record was cut off, and the locator below
    // points back at this offset.
    const uint64_t record64 = out.size();
    // The zip64 end record: signature, the 44 bytes that follow its size field, versions 45, disk
    // numbers 0, the entry count for this disk and in total, then the directory size and offset.
    Append(out, 0x06064b50, 4);
    Append(out, 44, 8);
    Append(out, 45, 2);
    Append(out, 45, 2);
    Append(out, 0, 4);
    Append(out, 0, 4);
    Append(out, count, 8);
    Append(out, count, 8);
    Append(out, directorySize, 8);
    Append(out, directoryOffset, 8);
    // The zip64 locator: signature, disk 0, the offset of the zip64 record, and one disk in total.
    Append(out, 0x07064b50, 4);
    Append(out, 0, 4);
    Append(out, record64, 8);
    Append(out, 1, 4);
    // A classic end record whose counts and sizes are all ones, the markers that send a reader to
    // the zip64 values, with comment length 0.
    Append(out, 0x06054b50, 4);
    Append(out, 0, 4);
    Append(out, 0xFFFF, 2);
    Append(out, 0xFFFF, 2);
    Append(out, 0xFFFFFFFF, 4);
    Append(out, 0xFFFFFFFF, 4);
    Append(out, 0, 2);
    return out;
}

class InstallOperations : public ::testing::Test
{
protected:
    // The log capture is shared, and clearing it keeps lines from earlier tests out of Contains
    // and CountContaining.
    void SetUp() override { InstallLog().Clear(); }
    void TearDown() override { ResetInstallSeamsForTesting(); }

    LogCapture& log = InstallLog();
    TempDir dir;
};

} // namespace

TEST_F(InstallOperations, UniquePathTakesTheFirstFreeName)
{
    std::string base = dir / "updatemanager";
    // A free name comes back unchanged. Taken names get -1, -2 and so on appended, and anything at
    // the path counts as taken.
    EXPECT_EQ(UniquePath(base), base);
    fs::create_directory(base);
    EXPECT_EQ(UniquePath(base), base + "-1");
    dir.Write("updatemanager-1", "a file counts as taken too");
    EXPECT_EQ(UniquePath(base), base + "-2");
    fs::create_symlink(dir / "nowhere", base + "-2");
    EXPECT_EQ(UniquePath(base), base + "-3") << "a dangling link takes the place as well";
}

TEST_F(InstallOperations, QuotingForTheShellAndForLogLines)
{
    for (std::string value :
         {"", "plain", "a b", "it's", "'", "''", "$(touch x) `y` \"z\" \\ ; & | * ~ \n end"})
    {
        // Even the empty string quotes to a nonempty word, so front() is defined for every case.
        EXPECT_EQ(QuoteForShell(value).front(), '\'');
        std::string output;
        // What the shell makes of the quoted word is exactly the value.
        ASSERT_EQ(Velmora::Platform::RunProcessCapture("/bin/sh", {"-c", "printf %s " + QuoteForShell(value)},
                                                       output),
                  0);
        EXPECT_EQ(output, value);
    }
    // A single quote ends the quoted part, goes in escaped, and a new quoted part starts, so it's
    // becomes 'it'\''s'.
    EXPECT_EQ(QuoteForShell("it's"), "'it'\\''s'");
    // Log paths are wrapped in double quotes, and each double quote or ampersand inside gets an
    // ampersand in front, as the expected value shows.
    EXPECT_EQ(QuotedPath("/a \"b\" & c"), "\"/a &\"b&\" && c\"");
}

TEST_F(InstallOperations, FindFileWithExtensionTakesOnlyRegularFilesWithExactlyThatExtension)
{
    // A directory named like a package is not a regular file, so it is not taken.
    fs::create_directory(dir / "folder.pkg");
    dir.Write("pkg", "no dot");
    // The extension is compared case-sensitively.
    dir.Write("SHOUT.PKG", "capitals");
    // Only the last extension counts.
    dir.Write("archive.pkg.zip", "other extension");
    fs::create_directory(dir / "sub");
    // Only direct children of the folder are searched.
    dir.Write("sub/nested.pkg", "not directly inside");
    // A link is judged by itself, not by the regular file it points at.
    TempDir elsewhere;
    fs::create_symlink(elsewhere.Write("real.pkg", "outside"), dir / "linked.pkg");
    fs::create_symlink(dir / "folder.pkg", dir / "linked-folder.pkg");
    // No entry so far qualifies, so the result is empty.
    EXPECT_EQ(FindFileWithExtension(dir.Path().string(), "pkg"), "");
    EXPECT_TRUE(log.Contains((dir / "SHOUT.PKG") + " does not have  the extension pkg"));

    std::string package = dir.Write("Product.pkg", "package");
    // Once a regular file ends in exactly .pkg, it is returned with its full path.
    EXPECT_EQ(FindFileWithExtension(dir.Path().string(), "pkg"), package);
    EXPECT_TRUE(log.Contains(package + " has  the extension pkg"));

    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_EQ(FindFileWithExtension(dir / "missing", "pkg"), "");
}

TEST_F(InstallOperations, MountImageRefusesWhatItCannotMount)
{
    std::string mountPoint = dir / "mnt";
    // A missing image and a directory given as an image are both refused as not being a valid
    // file.
    EXPECT_FALSE(MountImage(dir / "missing.dmg", mountPoint));
    EXPECT_TRUE(log.Contains("\"" + (dir / "missing.dmg") + "\" is not a valid file and cannot be mounted"));
    EXPECT_FALSE(MountImage(dir.Path().string(), mountPoint));
    EXPECT_TRUE(log.Contains("\"" + dir.Path().string() + "\" is not a valid file and cannot be mounted"));

    std::string image = dir.Write("image.dmg", "image");
    // An existing mount point is refused too, so the image is not mounted onto a folder that is
    // already there.
    fs::create_directory(mountPoint);
    EXPECT_FALSE(MountImage(image, mountPoint));
    EXPECT_TRUE(log.Contains("The target directory \"" + mountPoint + "\" already exists \n"));
    // Every call logs this line first, including the refused ones, which makes three.
    EXPECT_EQ(log.CountContaining("Mounting installer."), 3);
}

// The mounting tool is started without a shell: a path with blanks and shell syntax arrives as
// one unchanged argument, and its exit status is logged raw.
TEST_F(InstallOperations, MountImageRunsTheToolWithThePathsAsTheyAre)
{
    std::string record = dir / "arguments";
    std::string tool = Script(dir, "hdiutil",
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                  "'\n"
                                  "[ \"$HDIUTIL_FAIL\" = 1 ] && exit 1\n"
                                  "mkdir \"$4\"\n");
    SetInstallSeamsForTesting({.hdiutilPath = tool});
    // The image path holds a blank, a semicolon, command substitution and both kinds of quote.
    std::string image = dir.Write("my image; $(touch pwned) 'q' \"d\".dmg", "image");
    std::string mountPoint = dir / "mount point & more";

    EXPECT_TRUE(MountImage(image, mountPoint));
    // The four arguments arrive exactly as given, with none split or run, as a shell would have
    // done.
    EXPECT_EQ(ReadLines(record), (std::vector<std::string>{"attach", image, "-mountpoint", mountPoint}));
    // No pwned file exists, so the command substitution in the name never ran.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_TRUE(log.Contains(tool + " attach " + image + " -mountpoint " + mountPoint));
    EXPECT_TRUE(log.Contains("| Returned 0\n"));
    EXPECT_TRUE(log.Contains(QuotedPath(mountPoint) + " has been succesfully mounted."));

    // A tool that fails, and one that claims success without creating the mount point.
    setenv("HDIUTIL_FAIL", "1", 1);
    std::string other = dir / "other";
    // The child inherits this process's environment, so the setenv above makes the tool fail here.
    EXPECT_FALSE(MountImage(image, other));
    unsetenv("HDIUTIL_FAIL");
    // The logged value is a raw wait status: exit code 1 shifted left by eight bits gives 256.
    EXPECT_TRUE(log.Contains("| Returned 256\n"));
    EXPECT_TRUE(log.Contains("Failed to mount \"" + other + "\" (returned 256)"));
    // A tool that exits 0 without creating the mount point still fails, so success needs the
    // folder to exist.
    SetInstallSeamsForTesting({.hdiutilPath = Script(dir, "liar", "exit 0\n")});
    EXPECT_FALSE(MountImage(image, other));
    EXPECT_TRUE(log.Contains("Failed to mount \"" + other + "\" (returned 0)"));
    SetInstallSeamsForTesting({.hdiutilPath = dir / "not-there"});
    // A tool that cannot be started is logged and the mount fails.
    EXPECT_FALSE(MountImage(image, other));
    EXPECT_TRUE(log.Contains("Cannot start " + (dir / "not-there")));
}

TEST_F(InstallOperations, UnmountImageReportsWhatItCouldNotDo)
{
    UnmountImage(dir / "gone");
    EXPECT_TRUE(
        log.Contains("Cannot unmount \"" + (dir / "gone") + "\" because the directory does not exist"));
    // A plain folder is no mount point: umount fails and the folder stays.
    std::string folder = dir / "plain";
    fs::create_directory(folder);
    // umount returns nonzero on a folder that is not mounted, and the folder is left in place.
    UnmountImage(folder);
    EXPECT_TRUE(log.Contains("Could not unmount \"" + folder + "\" (returned "));
    EXPECT_FALSE(log.Contains("(returned 0)"));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(InstallOperations, ExtractArchiveUnpacksAndKeepsExecutableBits)
{
    // The zip modes hold the file type together with the permissions: 0100755 is a regular file
    // with 0755, and 0 carries no unix mode at all.
    std::string archive =
        dir.Write("downloads/product.zip", ZipBuilder()
                                               .Directory("Product/")
                                               .File("Product/run.sh", "#!/bin/sh\necho ran\n", 0100755)
                                               .File("Product/readme.txt", "text", 0100640)
                                               .File("Product/plain.txt", "no unix mode", 0)
                                               .Bytes());
    Installer installer;
    installer.SetExtractDir(dir / "Applications");
    ASSERT_TRUE(ExtractArchive(installer, archive));
    std::string run = dir / "Applications/Product/run.sh";
    EXPECT_EQ(ReadFile(run), "#!/bin/sh\necho ran\n");
    // The executable bit survives, and running the file below proves it.
    EXPECT_EQ(Mode(run), 0755u);
    EXPECT_EQ(Mode(dir / "Applications/Product/readme.txt"), 0640u);
    EXPECT_EQ(ReadFile(dir / "Applications/Product/plain.txt"), "no unix mode");
    std::string output;
    EXPECT_EQ(Velmora::Platform::RunProcessCapture(run, {}, output), 0);
    EXPECT_EQ(output, "ran\n");

    // Without an extract folder the archive unpacks beside itself.
    ASSERT_TRUE(ExtractArchive(Installer(), archive));
    EXPECT_EQ(Mode(dir / "downloads/Product/run.sh"), 0755u);
}

TEST_F(InstallOperations, ExtractArchiveKeepsTheModesOfArchivesMadeByZip)
{
    TempDir source;
    Script(source, "Product/bin/tool", "echo tool\n");
    source.Write("Product/data.txt", "data");
    // Larger than a few of the reader's blocks, compressed or not.
    const std::string big = RandomBytes(700000) + std::string(300000, 'z');
    source.Write("Product/big.bin", big);
    // Plain, with zip64 records (-fz), stored (-0), and written as a stream, whose local headers
    // leave the sizes to the directory and to records after the data.
    for (std::string command : {"zip -qr \"$2\" Product", "zip -qr -fz \"$2\" Product",
                                "zip -qr0 \"$2\" Product", "zip -qr - Product | cat > \"$2\""})
    {
        SCOPED_TRACE(command);
        TempDir out;
        std::string archive = out / "made by zip.zip";
        // Each command runs in the source folder, with $1 as that folder and $2 as the archive
        // path, while "sh" fills $0.
        ASSERT_EQ(
            RunTool("/bin/sh", {"-c", "cd \"$1\" && " + command, "sh", source.Path().string(), archive}), 0);
        Installer installer;
        installer.SetExtractDir(out / "Applications");
        ASSERT_TRUE(ExtractArchive(installer, archive));
        EXPECT_EQ(Mode(out / "Applications/Product/bin/tool"), 0755u);
        EXPECT_EQ(ReadFile(out / "Applications/Product/data.txt"), "data");
        // EXPECT_TRUE on == keeps a failure from printing both megabyte-long strings.
        EXPECT_TRUE(ReadFile(out / "Applications/Product/big.bin") == big);
    }
}

// Anything that is not a complete, sound zip archive fails, and nothing lands outside the
// destination.
TEST_F(InstallOperations, ExtractArchiveFailsOnBrokenOrHostileArchives)
{
    std::string good = ZipBuilder().File("a.txt", std::string(4000, 'a')).File("b.txt", "b").Bytes();
    std::string outside = dir / "outside.txt";
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    // Cutting 30 bytes removes the whole 22-byte end record and part of the directory behind it,
    // and the absolute name points straight at `outside`.
    std::vector<Case> cases{
        {"climbing out", ZipBuilder().File("ok.txt", "fine").File("../outside.txt", "escaped").Bytes()},
        {"absolute name", ZipBuilder().File(outside, "escaped").Bytes()},
        {"truncated", good.substr(0, good.size() / 2)},
        {"directory cut off", good.substr(0, good.size() - 30)},
        {"wrong checksum", ZipBuilder().File("a.txt", "data").CorruptLastCrc().Bytes()},
        {"listed twice", ZipBuilder().File("a.txt", "one").File("a.txt", "two").Bytes()},
        {"random bytes", RandomBytes(3000)},
        {"empty file", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir target;
        std::string archive = target.Write("download/installer.zip", c.bytes);
        Installer installer;
        // With dest/inner as the extract folder, a name climbing one level would land in
        // dest/outside.txt, so all three possible places are checked below.
        installer.SetExtractDir(target / "dest/inner");
        EXPECT_FALSE(ExtractArchive(installer, archive));
        EXPECT_FALSE(fs::exists(target / "dest/outside.txt"));
        EXPECT_FALSE(fs::exists(target / "outside.txt"));
        EXPECT_FALSE(fs::exists(outside));
    }
    // The log is not cleared between the cases, so one refusal of a name anywhere in the loop is
    // enough.
    EXPECT_TRUE(log.Contains("Illegal entry name"));

    // A missing archive fails without a word.
    log.Clear();
    // A missing archive fails without writing any log line, as the empty Lines shows.
    EXPECT_FALSE(ExtractArchive(Installer(), dir / "missing.zip"));
    EXPECT_TRUE(log.Lines().empty());
}

// An entry whose data does not come to what the directory declares for it, or that cannot be read
// at all, is refused with one line and leaves no file; the sound entries around it are unpacked.
TEST_F(InstallOperations, ExtractArchiveRefusesEntriesThatDoNotHoldWhatTheyDeclare)
{
    // Several of the reader's blocks, compressible.
    std::string data;
    for (int i = 0; data.size() < 600000; ++i)
        data += "line " + std::to_string(i) + "\n";
    const std::string notDeflate(100, '\xFF'); // a block of the reserved type at once
    // Large enough to be copied file to file while a second thread checks it.
    const std::string large = RandomBytes(ZipEntryReader::kCopyThreshold + 4321);
    struct Case
    {
        const char* name;
        std::function<void(ZipBuilder&)> add;
        std::string line;
    };
    // DeclaredSize sets what the directory declares: 1000 and 4096 lie far below the roughly
    // 600,000 bytes of data, 700000 lies above them, and each mismatch is caught.
    const std::vector<Case> cases{
        {"stored, sizes disagree", [&](ZipBuilder& z) { z.File("bad.bin", data).DeclaredSize(1000); },
         "Filesizes do not match. Corrupt file: "},
        {"deflated, inflates past its declared size",
         [&](ZipBuilder& z) { z.File("bad.bin", data).Deflated().DeclaredSize(4096); },
         "Filesizes do not match. Corrupt file: "},
        {"deflated, inflates short of its declared size",
         [&](ZipBuilder& z) { z.File("bad.bin", data).Deflated().DeclaredSize(700000); },
         "Filesizes do not match. Corrupt file: "},
        {"deflated, cut short", [&](ZipBuilder& z) { z.File("bad.bin", data).Deflated(2000); },
         "Compressed data ends early. Corrupt file: "},
        {"stored, wrong checksum", [&](ZipBuilder& z) { z.File("bad.bin", data).CorruptLastCrc(); },
         "CRC mismatch. Corrupt file: "},
        {"large and stored, wrong checksum",
         [&](ZipBuilder& z) { z.File("bad.bin", large).CorruptLastCrc(); }, "CRC mismatch. Corrupt file: "},
        {"deflated, wrong checksum",
         [&](ZipBuilder& z) { z.File("bad.bin", data).Deflated().CorruptLastCrc(); },
         "CRC mismatch. Corrupt file: "},
        {"not deflate data", [&](ZipBuilder& z) { z.File("bad.bin", notDeflate).MethodAndFlags(8, 0); },
         "Compressed data is corrupt. Corrupt file: "},
        {"encrypted", [&](ZipBuilder& z) { z.File("bad.bin", data).MethodAndFlags(0, 1); },
         ": Encrypted entries are not supported"},
        {"unknown method", [&](ZipBuilder& z) { z.File("bad.bin", data).MethodAndFlags(12, 0); },
         ": Unsupported compression method 12"},
        {"local header of another name", [&](ZipBuilder& z) { z.File("bad.bin", data).LocalName("b.bin"); },
         ": not found in the archive's data"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.Clear();
        // bad.bin sits between a stored entry and a deflated one, so the checks show that a bad
        // entry stops neither what came before nor what follows.
        ZipBuilder zip;
        zip.File("before.txt", "before");
        c.add(zip);
        zip.File("after.txt", data).Deflated();
        TempDir target;
        const std::string archive = target.Write("installer.zip", zip.Bytes());
        Installer installer;
        installer.SetExtractDir(target / "dest");
        // One bad entry makes the whole extraction return false, even though the rest is unpacked.
        EXPECT_FALSE(ExtractArchive(installer, archive));
        // Exactly one line of each kind: the entry is named once, with the case's reason, at error
        // level.
        EXPECT_EQ(log.CountContaining("Cannot extract \"bad.bin\" from " + QuotedPath(archive) + ": "), 1);
        EXPECT_EQ(log.CountContaining(c.line), 1);
        EXPECT_EQ(log.CountContaining("| error  | "), 1);
        // symlink_status catches even a leftover link, and b.bin is the name the mismatched local
        // header carries.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dest/bad.bin")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dest/b.bin")));
        EXPECT_EQ(ReadFile(target / "dest/before.txt"), "before");
        EXPECT_TRUE(ReadFile(target / "dest/after.txt") == data);
    }
}

// Large stored entries are copied file to file and checked on a second thread: the same bytes,
// modes and failures as any other entry.
TEST_F(InstallOperations, ExtractArchiveUnpacksLargeStoredEntriesExactly)
{
    // Three thresholds plus 123 bytes, so the copy covers more than one threshold's worth and ends
    // on an uneven size.
    const std::string large = RandomBytes(3 * ZipEntryReader::kCopyThreshold + 123);
    const std::string archive = dir.Write("installer.zip", ZipBuilder()
                                                               .File("Product/small.txt", "small")
                                                               .File("Product/payload", large, 0100755)
                                                               .File("Product/after.txt", "after")
                                                               .Bytes());
    Installer installer;
    installer.SetExtractDir(dir / "dest");
    ASSERT_TRUE(ExtractArchive(installer, archive));
    EXPECT_TRUE(ReadFile(dir / "dest/Product/payload") == large);
    EXPECT_EQ(Mode(dir / "dest/Product/payload"), 0755u);
    EXPECT_EQ(ReadFile(dir / "dest/Product/small.txt"), "small");
    EXPECT_EQ(ReadFile(dir / "dest/Product/after.txt"), "after");

    // A file that cannot take the whole entry (here a file size limit, as a full disk would) is
    // reported and removed; the entries after it still unpack.
    auto unpackUnderALimit = [&]
    {
        // EXPECT_EXIT runs the lambda in a child process, so the file size limit and the ignored
        // signal stay there. The limit is one threshold, about a third of payload, while the small
        // files fit under it.
        const rlimit limit{ZipEntryReader::kCopyThreshold, ZipEntryReader::kCopyThreshold};
        setrlimit(RLIMIT_FSIZE, &limit);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead
        // of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        Installer limited;
        limited.SetExtractDir(dir / "limited");
        const bool extracted = ExtractArchive(limited, archive);
        const bool reported = log.CountContaining("Cannot extract \"Product/payload\" from " +
                                                  QuotedPath(archive) + ": File too large") == 1;
        const bool removed = !fs::exists(fs::symlink_status(dir / "limited/Product/payload"));
        const bool rest = fs::exists(dir / "limited/Product/after.txt");
        // Expectations inside the child cannot reach the parent, so all four results are folded
        // into the exit code; _Exit skips destructors and atexit handlers in the child.
        std::_Exit(!extracted && reported && removed && rest ? 0 : 1);
    };
    EXPECT_EXIT(unpackUnderALimit(), ::testing::ExitedWithCode(0), "");
}

// Where the kernel cannot copy between the two files, the bytes of a large stored entry go
// through the sink, checked all the same.
TEST(ZipEntryReaderCopy, FilesTheKernelCannotCopyBetweenGetTheBytesThroughTheSink)
{
    TempDir dir;
    const std::string large = RandomBytes(2 * ZipEntryReader::kCopyThreshold + 5);
    for (bool corrupt : {false, true})
    {
        SCOPED_TRACE(corrupt ? "wrong checksum" : "good");
        ZipBuilder zip;
        zip.File("payload", large);
        if (corrupt)
            zip.CorruptLastCrc();
        const std::string archive = dir.Write("installer.zip", zip.Bytes());
        const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        // The directory is read straight from the descriptor, and the archive must hold exactly
        // one entry.
        const auto entries = ReadZipDirectory(in);
        ASSERT_TRUE(entries && entries->size() == 1);
        for (int extra : {0, O_APPEND}) // a file opened for appending cannot be copied into
        {
            SCOPED_TRACE(extra ? "appending" : "plain");
            const std::string target = dir / "out";
            const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra, 0644);
            ASSERT_GE(out, 0);
            std::size_t sunk = 0;
            // The first callable hands out the target descriptor; the second must not be called in
            // either run.
            const ZipEntryReader::CopyTarget copyTarget{[out] { return out; }, [](int) { ADD_FAILURE(); }};
            ZipEntryReader reader(in);
            // Read gets both the sink and the copy target. Where the kernel copies, the sink sees
            // nothing; with O_APPEND, the sink receives every byte.
            const auto result = reader.Read(
                entries->front(),
                [&](const char* data, std::size_t size)
                {
                    sunk += size;
                    return ::write(out, data, size) == static_cast<ssize_t>(size);
                },
                &copyTarget);
            ::close(out);
            EXPECT_EQ(result.outcome, corrupt ? ZipEntryReader::Result::Outcome::Corrupt
                                              : ZipEntryReader::Result::Outcome::Complete);
            // The sink gets 0 bytes in the plain run and all of them when appending.
            EXPECT_EQ(sunk, extra ? large.size() : 0u);
            // Even with a wrong checksum the bytes are written, and only the outcome tells Corrupt
            // from Complete.
            EXPECT_TRUE(ReadFile(target) == large);
        }
        ::close(in);
    }
}

// A symbolic link that already stands where an entry unpacks is not written through: whatever it
// points at stays as it was.
TEST_F(InstallOperations, ExtractArchiveNeverWritesThroughALinkAtAnEntrysPlace)
{
    const std::string victim = dir.Write("victim.txt", "untouched");
    fs::create_directories(dir / "dest");
    // dest/run.sh is already a link to the victim before extraction starts.
    fs::create_symlink(victim, dir / "dest/run.sh");
    const std::string archive = dir.Write(
        "installer.zip", ZipBuilder().File("run.sh", "#!/bin/sh\n", 0100755).File("b.txt", "b").Bytes());
    Installer installer;
    installer.SetExtractDir(dir / "dest");
    EXPECT_FALSE(ExtractArchive(installer, archive));
    EXPECT_EQ(ReadFile(victim), "untouched");
    // The entry's 0755 mode was not applied through the link either.
    EXPECT_EQ(Mode(victim), 0644u);
    EXPECT_TRUE(fs::is_symlink(dir / "dest/run.sh"));
    EXPECT_EQ(log.CountContaining("Cannot extract \"run.sh\" from " + QuotedPath(archive) + ": "), 1);
    // The entry after the refused one still unpacks.
    EXPECT_EQ(ReadFile(dir / "dest/b.txt"), "b");
}

// Declarations no destination can hold are refused from the archive's directory alone, with one
// line, before anything is written.
TEST_F(InstallOperations, ExtractArchiveRefusesAbsurdArchivesBeforeWritingAnything)
{
    const std::string small = ZipBuilder().File("a.txt", "a").File("b.txt", "b").Bytes();
    ZipBuilder many;
    // 4096 one-byte entries, each of which is later declared as 0xFFFFFFFE bytes.
    for (int i = 0; i < 4096; ++i)
        many.File("f" + std::to_string(i), "x");
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string line;
    };
    // kMaxArchiveEntries + 1 appears as 1000001 in the expected line. 4096 × 4,294,967,294 gives
    // the 17,592,186,036,224 bytes of the second case.
    const std::vector<Case> cases{
        {"entry count", WithDeclaredCount(small, kMaxArchiveEntries + 1),
         " declares 1000001 entries, more than 1000000: not extracted"},
        // 4096 times 4 GiB: more than any machine running these tests has free.
        {"declared size", WithDeclaredSizes(many.Bytes(), 0xFFFFFFFE),
         " unpacks to 17592186036224 bytes, more than the "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.Clear();
        TempDir target;
        const std::string archive = target.Write("installer.zip", c.bytes);
        Installer installer;
        installer.SetExtractDir(target / "dest");
        EXPECT_FALSE(ExtractArchive(installer, archive));
        EXPECT_EQ(log.CountContaining(QuotedPath(archive) + c.line), 1);
        EXPECT_EQ(log.CountContaining("| error  | "), 1);
        // The refusal comes from the directory alone, before even dest is created.
        EXPECT_FALSE(fs::exists(target / "dest"));
    }

    // The same archive declaring what it holds unpacks, so the count alone was not at fault.
    TempDir target;
    Installer installer;
    installer.SetExtractDir(target / "dest");
    // Declaring the true count of 2 in the same zip64 form unpacks normally, so the zip64 records
    // themselves are read correctly.
    EXPECT_TRUE(ExtractArchive(installer, target.Write("installer.zip", WithDeclaredCount(small, 2))));
    EXPECT_EQ(ReadFile(target / "dest/b.txt"), "b");
}

// The command line reaches the shell of the helper as it is: a stand-in installer records what
// the shell hands it.
TEST_F(InstallOperations, SilentRunHandsAQuotedCommandLineToTheHelper)
{
    std::string record = dir / "record";
    std::string installerTool =
        Script(dir, "installer tool",
               "{ printf '%s\\n' \"$HOME\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + record +
                   "'\n");
    std::vector<std::string> commands;
    bool helperAnswer = true;
    SetInstallSeamsForTesting({.installerPath = installerTool,
                               .runPrivileged = [&](const std::string& command)
                               {
                                   commands.push_back(command);
                                   // Run through sh as the helper runs it, the quoted command must
                                   // come apart into exactly the intended words.
                                   int status = Velmora::Platform::RunProcess("/bin/sh", {"-c", command});
                                   return status == 0 && helperAnswer;
                               }});
    std::string package = dir.Write("it's a \"package\"; $(touch pwned) &.pkg", "deb");
    // A HOME with a quote and an ampersand checks that the assignment is quoted too.
    std::string home = "/home/o'brien & co";
    {
        // ScopedEnvironment sets HOME for this block and restores it afterwards.
        ScopedEnvironment scoped("HOME", home);
        EXPECT_TRUE(RunPackage(package, true));
    }
    ASSERT_EQ(commands.size(), 1u);
    // HOME is passed as a quoted assignment in front of the command, and every word with special
    // characters is single-quoted.
    EXPECT_EQ(commands[0], "HOME='/home/o'\\''brien & co' " + QuoteForShell(installerTool) +
                               " -verboseR -target / -pkg " + QuoteForShell(package));
    EXPECT_EQ(ReadLines(record),
              (std::vector<std::string>{home, "-verboseR", "-target", "/", "-pkg", package}));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_TRUE(log.Contains("| Open silent installer " + package + "\n"));

    // Without HOME there is no assignment; a plain program path is written as it is. The helper's
    // answer is the result.
    SetInstallSeamsForTesting({.installerPath = "/usr/sbin/installer",
                               .runPrivileged = [&](const std::string& c)
                               {
                                   commands.push_back(c);
                                   return false;
                               }});
    {
        ScopedEnvironment scoped("HOME", std::nullopt);
        EXPECT_FALSE(RunPackage("/Volumes/updatemanager/Product.pkg", true));
    }
    // The package path is quoted even though it has no special characters.
    EXPECT_EQ(commands.back(),
              "/usr/sbin/installer -verboseR -target / -pkg '/Volumes/updatemanager/Product.pkg'");
}

TEST_F(InstallOperations, OpenedRunWaitsForTheOpenerAndSucceedsWhateverItReports)
{
    std::string record = dir / "record";
    std::string opener =
        Script(dir, "open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\nexit 3\n");
    // A helper that throws makes the test fail if a non-silent run ever reaches it.
    SetInstallSeamsForTesting({.openPath = opener, .runPrivileged = [](const std::string&) -> bool {
                                   throw std::logic_error("no helper");
                               }});
    std::string image = dir.Write("Product 2.dmg", "image");
    // The opener exits 3, yet the run succeeds; it is started with -W and the image path.
    EXPECT_TRUE(RunPackage(image, false));
    EXPECT_EQ(ReadLines(record), (std::vector<std::string>{"-W", image}));
    EXPECT_TRUE(log.Contains("| Open installer " + image + "\n"));

    // Even an opener that cannot be started leaves the result true.
    SetInstallSeamsForTesting({.openPath = dir / "no-opener"});
    EXPECT_TRUE(RunPackage(image, false));
}
