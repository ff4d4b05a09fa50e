// labels: network threads
#include "platform/SafeFile.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/WrittenFileMd5.h"

#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/ReleaseSigning.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Velmora::Platform::PrivateFolderProblem;
using Velmora::UpdateManager::BackgroundDownloader;
using Velmora::UpdateManager::DownloadState;
using Velmora::UpdateManager::HttpTransfer;
using Velmora::UpdateManager::WrittenFileMd5;
using Data = BackgroundDownloader::Data;
namespace fs = std::filesystem;

namespace
{

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ from the generated ones at every position.
std::string Garbage(std::size_t n)
{
    return std::string(n, '\xfe');
}

class BackgroundDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Start("download debug\nweb debug\ntiming notice\n");
        fs::create_directory(downloads);
        fs::permissions(downloads, fs::perms::owner_all);
    }
    void TearDown() override
    {
        log.Stop();
        HttpTransfer::SetDefaultTimeout(std::chrono::seconds(30));
    }

    // Waits for the task to end (bounded) and returns its final state.
    DownloadState Finish(BackgroundDownloader& downloader)
    {
        EXPECT_TRUE(downloader.WaitFor(std::chrono::seconds(60))) << "the download did not end";
        return downloader.GetState();
    }

    std::vector<ResourceServer::Request> FileRequests() const
    {
        std::vector<ResourceServer::Request> found;
        for (auto& request : server.Requests())
            if (request.target.rfind("/files/", 0) == 0)
                found.push_back(request);
        return found;
    }

    std::string Destination(const std::string& name) const { return (downloads / name).string(); }

    TempDir dir;
    fs::path downloads = dir.Path() / "Velmora";
    LogCapture log{"download"};
    ResourceServer server;
};

TEST_F(BackgroundDownloaderTest, FreshDownloadIsWrittenCheckedAndLogged)
{
    const std::string content = ResourceServer::GeneratedBytes(300000);
    const std::string url = server.WriteFile("setup.dmg", content);
    const std::string target = Destination("setup.dmg");
    BackgroundDownloader downloader;

    downloader.StartDownload(Data(url, target, Md5(content), 300000, 0, ""), true);
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);

    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(downloader.GetChecksum(), Md5(content));
    EXPECT_EQ(downloader.GetExtension(), ".dmg");
    EXPECT_EQ(downloader.GetCurrentSize(), 300000);
    EXPECT_EQ(downloader.GetExpectedSize(), 300000);
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_EQ(downloader.GetIndex(), -1);
    ASSERT_EQ(FileRequests().size(), 1u);
    EXPECT_FALSE(FileRequests()[0].Has("Range"));

    EXPECT_EQ(log.Find("info", "HttpDownload Start " + url + " -> \"" + target +
                                   "\" (expected size: 300000, checksum: " + Md5(content) + "\n")
                  .size(),
              1u);
    EXPECT_EQ(log.Find("info", "Download complete (\"" + target + "\")\n").size(), 1u);
    EXPECT_EQ(
        log.Find("debug", "Checksum : '" + Md5(content) + "'. Expected: '" + Md5(content) + "'\n").size(),
        1u);
    bool timed = false;
    for (const auto& line : log.Lines())
        timed |= line.find("| timing ") != std::string::npos &&
                 line.find("Download " + target + " : ") != std::string::npos;
    EXPECT_TRUE(timed);
}

TEST_F(BackgroundDownloaderTest, ResumeFetchesTheLast32KiBAgain)
{
    const std::string content = ResourceServer::GeneratedBytes(150000);
    const std::string url = server.WriteFile("setup.dmg", content);
    const std::string target = Destination("setup.dmg");
    // The tail of the partial file is wrong: it must be fetched again.
    WriteFile(target, content.substr(0, 67232) + Garbage(32768));
    BackgroundDownloader downloader;

    // The caller's count is ignored in single mode: the file on disk decides.
    downloader.StartDownload(Data(url, target, Md5(content), 150000, 12345, ""), true);
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);

    ASSERT_EQ(FileRequests().size(), 1u);
    EXPECT_EQ(FileRequests()[0].Header("Range"), "bytes=67232-");
    EXPECT_EQ(downloader.GetExpectedSize(), 150000);
    EXPECT_EQ(ReadFile(target), content);
}

TEST_F(BackgroundDownloaderTest, SmallPartialFileIsRewrittenFromTheStartInPlace)
{
    const std::string content = ResourceServer::GeneratedBytes(50000);
    const std::string url = server.WriteFile("setup.dmg", content);
    const std::string target = Destination("setup.dmg");
    WriteFile(target, Garbage(20000));
    // A second name for the file shows whether it was written in place or deleted first.
    fs::create_hard_link(target, Destination("same-file"));
    BackgroundDownloader downloader;

    downloader.StartDownload(Data(url, target, Md5(content), 50000, 20000, ""), true);
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);

    ASSERT_EQ(FileRequests().size(), 1u);
    EXPECT_FALSE(FileRequests()[0].Has("Range"));
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(ReadFile(Destination("same-file")), content);
}

TEST_F(BackgroundDownloaderTest, QueuedFileOfAnotherSizeIsDeletedAndFetchedAgain)
{
    const std::string content = ResourceServer::GeneratedBytes(100000);
    const std::string url = server.WriteFile("part.zip", content);
    const std::string target = Destination("part.zip");
    WriteFile(target, Garbage(100000));
    fs::create_hard_link(target, Destination("old-file"));
    BackgroundDownloader downloader;

    // The caller believes 40000 bytes are there; the file holds 100000: it cannot be trusted.
    downloader.StartDownloads({Data(url, target, Md5(content), 100000, 40000, "k")});
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);

    ASSERT_EQ(FileRequests().size(), 1u);
    EXPECT_FALSE(FileRequests()[0].Has("Range"));
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(ReadFile(Destination("old-file")), Garbage(100000));
}

// How a transfer that does not end normally ends the download.
TEST_F(BackgroundDownloaderTest, EndStatesOfBrokenTransfers)
{
    // A stalled body without a length shows as a failed read once the receive timeout passes.
    HttpTransfer::SetDefaultTimeout(std::chrono::milliseconds(1000));
    struct Case
    {
        std::string name;
        std::string url;
        DownloadState expected;
        int64_t onDisk;
    };
    const std::string base = server.BaseUrl() + "/files/setup.dmg";
    const Case cases[] = {
        {"cut before the announced length", base + "?size=100000&cut=10", DownloadState::Interrupted, 10},
        {"cut without length after 10000 bytes", base + "?size=2000000&nolength=1&cut=10000&stall=10",
         DownloadState::Failed, 10000},
        {"cut without length after 1000000 bytes", base + "?size=2000000&nolength=1&cut=1000000&stall=10",
         DownloadState::Interrupted, 1000000},
        {"refused connection",
         "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort()) + "/files/setup.dmg",
         DownloadState::Interrupted, 0},
        {"not found", server.BaseUrl() + "/files/missing.dmg", DownloadState::Failed, 0},
        // A chunked body has its own end; a connection that closes before it is a cut.
        {"chunked body cut after 10000 bytes", base + "?size=100000&chunked=1&cut=10000",
         DownloadState::Interrupted, 10000},
        // A length that cannot be one is a malformed reply, not an empty body.
        {"negative length", base + "?size=100000&length=-5", DownloadState::Interrupted, 0},
        {"unreadable length", base + "?size=100000&length=12abc", DownloadState::Interrupted, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = Destination("setup.dmg");
        fs::remove(target);
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(c.url, target, "", 2000000, 0, ""), true);
        EXPECT_EQ(Finish(downloader), c.expected);
        EXPECT_EQ(downloader.GetCurrentSize(), c.onDisk);
        EXPECT_EQ(fs::file_size(target), static_cast<uintmax_t>(c.onDisk));
    }
}

// The size and checksum checks after a complete transfer.
TEST_F(BackgroundDownloaderTest, SizeAndChecksumChecks)
{
    const std::string content = ResourceServer::GeneratedBytes(70000);
    const std::string url = server.WriteFile("setup.dmg", content);
    std::string upper = Md5(content);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case
    {
        std::string name;
        std::string url;
        std::string checksum;
        std::string partial; // on disk before the start
        DownloadState expected;
        std::string level;
        std::string line;
    };
    const std::string target = Destination("setup.dmg");
    const Case cases[] = {
        {"no checksum", url, "", "", DownloadState::Completed, "warning",
         "No expected checksum for " + target + ". Can't verify download.\n"},
        {"upper-case checksum", url, upper, "", DownloadState::Failed, "error",
         "Bad checksum for " + target + "\n"},
        {"fresh, no length: the checksum decides", url + "?nolength=1", Md5(content), "",
         DownloadState::Completed, "error", "Invalid expected size for " + target + " (-1)\n"},
        {"resumed, no length: the size check fails", url + "?nolength=1", Md5(content),
         content.substr(0, 50000), DownloadState::Failed, "error",
         "The size of " + target + " is 70000 while 17231 is expected\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        if (!c.partial.empty())
            WriteFile(target, c.partial);
        size_t before = log.Find(c.level, c.line).size();
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(c.url, target, c.checksum, 70000, 0, ""), true);
        EXPECT_EQ(Finish(downloader), c.expected);
        EXPECT_EQ(log.Find(c.level, c.line).size(), before + 1);
        // The file stays on disk whatever the verdict.
        EXPECT_EQ(ReadFile(target), content);
    }
}

// Without a length the body ends where the stream ends, also when that falls on a chunk boundary
// and the last read finds nothing.
TEST_F(BackgroundDownloaderTest, BodyWithoutLengthEndingOnAChunkBoundaryCompletes)
{
    for (const std::string mode : {"nolength=1", "chunked=1"})
        for (std::size_t size : {std::size_t(0), std::size_t(16384)})
        {
            SCOPED_TRACE(mode + " " + std::to_string(size));
            const std::string target = Destination("setup.dmg");
            fs::remove(target);
            const std::string content = ResourceServer::GeneratedBytes(size);
            BackgroundDownloader downloader;
            downloader.StartDownload(
                Data(server.BaseUrl() + "/files/setup.dmg?size=" + std::to_string(size) + "&" + mode, target,
                     Md5(content), static_cast<int64_t>(size), 0, ""),
                true);
            EXPECT_EQ(Finish(downloader), DownloadState::Completed);
            EXPECT_EQ(ReadFile(target), content);
        }
}

TEST_F(BackgroundDownloaderTest, StopDuringATransferPausesWithinOneChunk)
{
    // 40000 bytes per second: the transfer would take minutes.
    const std::string url = server.BaseUrl() + "/files/setup.dmg?size=8000000&slow=40000";
    const std::string target = Destination("setup.dmg");
    BackgroundDownloader downloader;
    downloader.StartDownload(Data(url, target, "", 8000000, 0, ""), true);

    WaitUntil([&] { return downloader.GetProgress() > 0.0; }, std::chrono::seconds(30));
    const double seen = downloader.GetProgress();
    ASSERT_GT(seen, 0.0);

    downloader.StopDownload(true);
    EXPECT_EQ(downloader.GetState(), DownloadState::Paused);
    // At most the chunk being read when the stop came (and one that raced with reading `seen`).
    EXPECT_LE(downloader.GetCurrentSize(), static_cast<int64_t>(seen * 8000000) + 2 * 8192);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(target)), downloader.GetCurrentSize());
}

TEST_F(BackgroundDownloaderTest, QueueRunsItemByItemAndStopsAtAFailure)
{
    std::vector<std::string> contents;
    std::vector<Data> items;
    for (int i = 0; i < 3; ++i)
    {
        contents.push_back(ResourceServer::GeneratedBytes(40000 + 1000 * static_cast<std::size_t>(i)));
        std::string name = "part" + std::to_string(i) + (i == 1 ? ".pkg" : ".zip");
        items.emplace_back(server.WriteFile(name, contents.back()), Destination(name), Md5(contents.back()),
                           static_cast<int64_t>(contents.back().size()), 0, "key" + std::to_string(i));
    }

    {
        BackgroundDownloader downloader;
        downloader.StartDownloads(items);
        EXPECT_EQ(downloader.GetTotalSize(), 40000 + 41000 + 42000);
        ASSERT_EQ(Finish(downloader), DownloadState::Completed);
        EXPECT_EQ(downloader.GetIndex(), -1);
        for (std::size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(ReadFile(items[i].destination), contents[i]);
            EXPECT_EQ(downloader.GetChecksums()[i], Md5(contents[i]));
        }
        EXPECT_EQ(downloader.GetExtensions(), (std::vector<std::string>{".zip", ".pkg", ".zip"}));
    }

    for (const auto& item : items)
        fs::remove(item.destination);
    items[1].checksum = std::string(32, '0');
    BackgroundDownloader downloader;
    downloader.StartDownloads(items);
    ASSERT_EQ(Finish(downloader), DownloadState::Failed);
    EXPECT_EQ(downloader.GetIndex(), 1);
    EXPECT_EQ(downloader.GetChecksums()[1], Md5(contents[1]));
    EXPECT_FALSE(fs::exists(items[2].destination));
}

TEST_F(BackgroundDownloaderTest, SkippedItemsAreLeftOutOfTheQueue)
{
    std::vector<Data> items;
    for (int i = 0; i < 3; ++i)
    {
        std::string name = "part" + std::to_string(i) + ".zip";
        std::string content = ResourceServer::GeneratedBytes(1000 * static_cast<std::size_t>(i + 1));
        items.emplace_back(server.WriteFile(name, content), Destination(name), Md5(content),
                           static_cast<int64_t>(content.size()), 0, "key" + std::to_string(i));
    }

    BackgroundDownloader downloader;
    downloader.AddSkipKey("key1");
    downloader.StartDownloads(items);
    EXPECT_TRUE(downloader.GetSkipKeys().empty());
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);
    ASSERT_EQ(downloader.GetQueue().size(), 2u);
    EXPECT_EQ(downloader.GetQueue()[1].key, "key2");
    EXPECT_EQ(downloader.GetTotalSize(), 1000 + 3000);
    EXPECT_EQ(downloader.GetChecksums().size(), 3u);
    EXPECT_FALSE(fs::exists(items[1].destination));
    EXPECT_EQ(FileRequests().size(), 2u);

    // Nothing left to fetch: the run fails at once instead of leaving the owner waiting.
    for (const auto& item : items)
        downloader.AddSkipKey(item.key);
    downloader.StartDownloads(items);
    EXPECT_EQ(Finish(downloader), DownloadState::Failed);
    EXPECT_EQ(downloader.GetIndex(), -1);
    EXPECT_EQ(downloader.GetTotalSize(), 0);
    EXPECT_EQ(FileRequests().size(), 2u);
}

TEST_F(BackgroundDownloaderTest, ComputeFileMd5ReadsTheWholeFile)
{
    using Velmora::UpdateManager::ComputeFileMd5;
    EXPECT_EQ(ComputeFileMd5(dir / "missing"), "");
    EXPECT_EQ(ComputeFileMd5(dir.Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    // Longer than one read block, and not a multiple of it.
    const std::string content = ResourceServer::GeneratedBytes(700001);
    EXPECT_EQ(ComputeFileMd5(dir.Write("big", content)), Md5(content));
}

// The checksum is taken from the bytes as they are written, after the part of a resumed file that
// is kept: whatever the route, the checksum computed is the MD5 of the file on disk, and the
// verdict follows from it.
TEST_F(BackgroundDownloaderTest, ChecksumIsTheMd5OfTheFileOnDisk)
{
    // Several write blocks, and a kept part longer than one read block of the digest.
    const std::string content = ResourceServer::GeneratedBytes(1000003);
    std::string changed = content;
    changed[500000] = static_cast<char>(changed[500000] ^ 1);
    std::string wrongKept = content.substr(0, 700001);
    wrongKept[12345] = static_cast<char>(wrongKept[12345] ^ 1);
    struct Case
    {
        std::string name;
        std::string served;
        std::string query;
        std::string partial; // on disk before the start
        DownloadState expected;
    };
    const Case cases[] = {
        {"fresh", content, "", "", DownloadState::Completed},
        {"one byte changed on the server", changed, "", "", DownloadState::Failed},
        {"resumed", content, "", content.substr(0, 700001), DownloadState::Completed},
        {"resumed, a byte of the kept part wrong", content, "", wrongKept, DownloadState::Failed},
        {"resumed, the server sends the whole file", content, "?ignorerange=1", wrongKept,
         DownloadState::Completed},
        {"resumed within the refetched tail", content, "", content.substr(0, 20000),
         DownloadState::Completed},
    };
    const std::string target = Destination("setup.dmg");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string url = server.WriteFile("setup.dmg", c.served) + c.query;
        fs::remove(target);
        if (!c.partial.empty())
            WriteFile(target, c.partial);
        const size_t bad = log.Find("error", "Bad checksum for " + target + "\n").size();
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(url, target, Md5(content), 1000003, 0, ""), true);
        EXPECT_EQ(Finish(downloader), c.expected);
        EXPECT_EQ(downloader.GetChecksum(), Md5(ReadFile(target)));
        EXPECT_EQ(log.Find("error", "Bad checksum for " + target + "\n").size(),
                  bad + (c.expected == DownloadState::Failed ? 1 : 0));
    }
}

// The digest on its own: the kept part is read from the file, then the blocks follow in order.
TEST(WrittenFileMd5, KeptPartThenBlocksUnlessAbandoned)
{
    TempDir dir;
    const std::string content = ResourceServer::GeneratedBytes(600000);
    const std::string path = dir.Write("file", content.substr(0, 300001));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        WrittenFileMd5 md5;
        ASSERT_TRUE(md5.Start(fd, 300001));
        md5.Add(content.data() + 300001, 100000);
        md5.Add(content.data() + 400001, 199999);
        const auto digest = md5.Finish();
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->first, Md5(content));
        EXPECT_EQ(digest->second, 600000);
    }
    {
        // A write that failed half-way: the bytes handed over no longer make up the file.
        WrittenFileMd5 md5;
        ASSERT_TRUE(md5.Start(fd, 300001));
        md5.Add(content.data() + 300001, 100000);
        md5.Abandon();
        md5.Add(content.data() + 400001, 199999);
        EXPECT_FALSE(md5.Finish().has_value());
    }
    {
        // A kept part longer than the file cannot be read in full.
        WrittenFileMd5 md5;
        ASSERT_TRUE(md5.Start(fd, 400000));
        EXPECT_FALSE(md5.Finish().has_value());
    }
    {
        // Dropped without Finish while a block is in hand: the worker ends with it.
        WrittenFileMd5 md5;
        ASSERT_TRUE(md5.Start(fd, 0));
        md5.Add(content.data(), content.size());
    }
    WrittenFileMd5 never;
    EXPECT_FALSE(never.Finish().has_value());
    ::close(fd);
}

// A writer that cycles through one buffer more than the digest may hold refills each buffer as
// soon as Add returns: no block may be read after that.
TEST(WrittenFileMd5, BuffersCanBeRefilledOnceTheQueueHasMovedOn)
{
    TempDir dir;
    const std::string content = ResourceServer::GeneratedBytes(3000 * 97);
    const std::string path = dir.Write("file", content.substr(0, 1000));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WrittenFileMd5 md5;
    ASSERT_TRUE(md5.Start(fd, 1000));
    std::vector<std::string> buffers(WrittenFileMd5::kQueueDepth + 1);
    std::size_t next = 0;
    for (std::size_t at = 1000; at < content.size(); at += 2999)
    {
        std::string& buffer = buffers[next];
        buffer.assign(content, at, 2999);
        md5.Add(buffer.data(), buffer.size());
        next = (next + 1) % buffers.size();
    }
    const auto digest = md5.Finish();
    ::close(fd);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->first, Md5(content));
    EXPECT_EQ(digest->second, static_cast<int64_t>(content.size()));
}

TEST_F(BackgroundDownloaderTest, FtpUrlsAreRefusedWithoutATransfer)
{
    BackgroundDownloader downloader;
    downloader.StartDownload(Data("FTP://127.0.0.1/setup.dmg", Destination("setup.dmg"), "", 10, 0, ""),
                             true);
    EXPECT_EQ(Finish(downloader), DownloadState::Failed);
    EXPECT_FALSE(fs::exists(Destination("setup.dmg")));
    EXPECT_EQ(log.Find("error", "FTP://127.0.0.1/setup.dmg refused").size(), 1u);
}

TEST_F(BackgroundDownloaderTest, ServerIgnoringTheRangeRestartsTheFileFromZero)
{
    const std::string content = ResourceServer::GeneratedBytes(150000);
    const std::string url = server.WriteFile("setup.dmg", content) + "?ignorerange=1";
    const std::string target = Destination("setup.dmg");
    WriteFile(target, content.substr(0, 67232) + Garbage(32768));
    BackgroundDownloader downloader;

    // Without a checksum only the size guards the file: the whole body written at the resume
    // offset would pass it.
    downloader.StartDownload(Data(url, target, "", 150000, 100000, ""), true);
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);

    ASSERT_EQ(FileRequests().size(), 1u);
    EXPECT_EQ(FileRequests()[0].Header("Range"), "bytes=67232-");
    EXPECT_EQ(downloader.GetExpectedSize(), 150000);
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(log.Find("warning", "The server ignored the range request for \"" + target + "\"").size(), 1u);
}

TEST_F(BackgroundDownloaderTest, PasswordsInUrlsStayOutOfTheLog)
{
    const std::string content = ResourceServer::GeneratedBytes(1000);
    const std::string url = server.WriteFile("setup.dmg", content);
    const std::string withUser = "http://jane:s3cret@" + url.substr(std::string("http://").size());
    const std::string target = Destination("setup.dmg");
    BackgroundDownloader downloader;

    downloader.StartDownload(Data(withUser, target, "", 1000, 0, ""), true);
    ASSERT_EQ(Finish(downloader), DownloadState::Completed);
    EXPECT_TRUE(FileRequests()[0].Has("Authorization"));
    EXPECT_EQ(log.Find("info", "HttpDownload Start " + url + " -> ").size(), 1u);

    // The exception path names the URL too: a destination whose folder is gone.
    BackgroundDownloader other;
    other.StartDownload(Data(withUser, (dir.Path() / "gone" / "setup.dmg").string(), "", 1000, 0, ""), true);
    EXPECT_EQ(Finish(other), DownloadState::Failed);
    // A password typed with a '/' in it, which no URL parser reads as one.
    BackgroundDownloader slash;
    slash.StartDownload(
        Data("http://jane:s3c/ret@" + url.substr(std::string("http://").size()), target, "", 1000, 0, ""),
        true);
    EXPECT_EQ(Finish(slash), DownloadState::Failed);
    EXPECT_EQ(log.Find("error", "Error while downloading " + url + " to ").size(), 1u);
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3c"), std::string::npos) << line;
    }
}

// Downloads are installed as root later: a folder others can write into, or a link planted at
// the destination, must not decide what is written where.
TEST_F(BackgroundDownloaderTest, UnsafeFoldersAndPlantedLinksAreRefused)
{
    const std::string content = ResourceServer::GeneratedBytes(5000);
    const std::string url = server.WriteFile("setup.dmg", content);
    EXPECT_EQ(PrivateFolderProblem(downloads.string()), "");
    EXPECT_NE(PrivateFolderProblem("/tmp"), "");

    struct Case
    {
        std::string name;
        std::function<void(const fs::path&)> prepare; // gets the folder, already created
        bool needsRoot;
    };
    const std::string victim = dir.Write("victim", "keep me");
    const Case cases[] = {
        {"group-writable folder",
         [](const fs::path& folder)
         { fs::permissions(folder, fs::perms::group_write, fs::perm_options::add); },
         false},
        {"folder of another user",
         [](const fs::path& folder)
         {
             const passwd* nobody = getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
        {"folder that is a link",
         [&](const fs::path& folder)
         {
             fs::remove(folder);
             fs::create_directory_symlink(downloads, folder);
         },
         false},
        {"link at the destination",
         [&](const fs::path& folder) { fs::create_symlink(victim, folder / "setup.dmg"); }, false},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        fs::path folder = dir.Path() / ("case" + std::to_string(i++));
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        c.prepare(folder);
        const std::string target = (folder / "setup.dmg").string();
        const size_t requests = FileRequests().size();

        BackgroundDownloader downloader;
        downloader.StartDownload(Data(url, target, "", 5000, 0, ""), true);
        EXPECT_EQ(Finish(downloader), DownloadState::Failed);
        EXPECT_EQ(FileRequests().size(), requests);
        EXPECT_EQ(ReadFile(victim), "keep me");
        EXPECT_FALSE(fs::exists(downloads / "setup.dmg"));
    }
    EXPECT_EQ(log.Find("error", "refusing to download").size(), geteuid() == 0 ? 4u : 3u);
}

// A server that sends a byte now and then never lets a read time out: progress must move with
// each byte, and a stop must not wait for the next one.
TEST_F(BackgroundDownloaderTest, TrickledDownloadMovesProgressAndStopsAtOnce)
{
    const std::string target = Destination("setup.dmg");
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(
            Data(server.BaseUrl() + "/files/setup.dmg?size=100&trickle=300", target, "", 100, 0, ""), true);
        EXPECT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
        downloader.StopDownload(true);
        EXPECT_EQ(downloader.GetState(), DownloadState::Paused);
        EXPECT_GE(downloader.GetCurrentSize(), 1);
        EXPECT_LT(downloader.GetCurrentSize(), 100);
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(target)), downloader.GetCurrentSize());
    }

    // One byte every 20 seconds: each way of ending the task must end the wait for the next byte.
    using Stop = std::function<void(std::unique_ptr<BackgroundDownloader>&)>;
    const std::vector<std::pair<std::string, Stop>> stops = {
        {"StopDownload", [](auto& downloader) { downloader->StopDownload(true); }},
        {"another start",
         [&](auto& downloader)
         {
             downloader->StartDownload(
                 Data("ftp://127.0.0.1/other.dmg", Destination("other.dmg"), "", 1, 0, ""), true);
         }},
        {"destruction", [](auto& downloader) { downloader.reset(); }},
    };
    for (const auto& [name, stop] : stops)
    {
        SCOPED_TRACE(name);
        fs::remove(target);
        const std::size_t requests = FileRequests().size();
        auto downloader = std::make_unique<BackgroundDownloader>();
        downloader->StartDownload(
            Data(server.BaseUrl() + "/files/setup.dmg?size=3&trickle=20000", target, "", 3, 0, ""), true);
        EXPECT_TRUE(WaitUntil([&] { return FileRequests().size() > requests; }));
        auto stopping = std::async(std::launch::async, [&] { stop(downloader); });
        ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        if (downloader && name == "StopDownload")
        {
            EXPECT_EQ(downloader->GetState(), DownloadState::Paused);
        }
    }
}

// A 206 reply is written at the resume offset only when it continues the partial file; anything
// else starts the file again, so that no run after it is left with a file that cannot be right.
TEST_F(BackgroundDownloaderTest, RepliesThatDoNotContinueThePartialFileStartItAgain)
{
    const std::string content = ResourceServer::GeneratedBytes(150000);
    const std::string url = server.WriteFile("setup.dmg", content);
    const std::string target = Destination("setup.dmg");
    struct Case
    {
        std::string name;
        std::string query;
        std::string partial;
        int64_t size; // what the description says of the file
        std::size_t requests;
    };
    const std::string start = content.substr(0, 100000);
    const Case cases[] = {
        // The whole file as a 206, said or not: written at the resume offset it would pass the
        // size check.
        {"range from the start", "?rangestart=0", start, 150000, 2},
        {"range from the start, no Content-Range", "?rangestart=0&contentrange=", start, 150000, 2},
        {"range from the start, unreadable Content-Range", "?rangestart=0&contentrange=bytes", start, 150000,
         2},
        // The file on the server is no longer the one the partial file and the description
        // belong to.
        {"total that is not the file's", "", Garbage(100000), 200000, 2},
        // Longer than the file: the range asked for starts beyond its end.
        {"partial file far too long", "", content + Garbage(50000), 150000, 2},
        // Longer than the file, but the range starts within it: the rest is cut off.
        {"partial file a little too long", "", content + Garbage(10000), 150000, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(target, c.partial);
        const std::size_t before = FileRequests().size();
        BackgroundDownloader downloader;
        // Without a checksum only the size guards the file.
        downloader.StartDownload(Data(url + c.query, target, "", c.size, 0, ""), true);
        EXPECT_EQ(Finish(downloader), DownloadState::Completed);
        EXPECT_TRUE(ReadFile(target) == content) << "size " << fs::file_size(target);
        const auto requests = FileRequests();
        EXPECT_EQ(requests.size() - before, c.requests);
        EXPECT_TRUE(requests[before].Has("Range"));
        EXPECT_EQ(requests.back().Has("Range"), c.requests == 1);
    }
}

// Run by the next test in a child process that has a file-size limit.
TEST(BackgroundDownloaderChild, DISABLED_DownloadUnderAFileSizeLimit)
{
    LogCapture log{"download"};
    log.Start("download debug\n");
    BackgroundDownloader downloader;
    const char* checksum = getenv("TEST_CHECKSUM");
    downloader.StartDownload(
        Data(getenv("TEST_URL"), getenv("TEST_DESTINATION"), checksum ? checksum : "", 300000, 0, ""), true);
    ASSERT_TRUE(downloader.WaitFor(std::chrono::seconds(60)));
    std::ofstream out(getenv("TEST_RESULT"));
    out << static_cast<int>(downloader.GetState()) << "\n";
    for (const auto& line : log.Find("error", ""))
        out << line;
    log.Stop();
}

// A full disk shows as a write that fails; the download must end Failed, saying why.
TEST_F(BackgroundDownloaderTest, WriteFailuresEndTheDownloadFailed)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Case
    {
        std::string name;
        std::string query;
        rlim_t limit;
        bool checksum = false; // the MD5 is taken while the writes go on
    };
    const Case cases[] = {
        {"limit reached in the middle", "?size=300000", 100000},
        {"limit reached in the middle, no length", "?size=300000&nolength=1", 100000},
        // The whole body fits in the write buffer: only the last flush fails.
        {"limit reached by the last write", "?size=100000", 50000},
        {"limit reached by the last write, no length", "?size=100000&nolength=1", 50000},
        // One write block is hashed, the next one fails part of the way.
        {"limit reached after the checksum began", "?size=300000", 280000, true},
        {"limit reached after the checksum began, no length", "?size=300000&nolength=1", 280000, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = Destination("setup.dmg");
        const std::string result = dir / "result";
        fs::remove(target);
        fs::remove(result);
        const std::string url = server.BaseUrl() + "/files/setup.dmg" + c.query;
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0)
        {
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
            setenv("TEST_URL", url.c_str(), 1);
            setenv("TEST_DESTINATION", target.c_str(), 1);
            setenv("TEST_RESULT", result.c_str(), 1);
            if (c.checksum)
                setenv("TEST_CHECKSUM", Md5(ResourceServer::GeneratedBytes(300000)).c_str(), 1);
            execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=BackgroundDownloaderChild.DISABLED_DownloadUnderAFileSizeLimit",
                  static_cast<char*>(nullptr));
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::istringstream lines(ReadFile(result));
        int state = -1;
        lines >> state;
        EXPECT_EQ(static_cast<DownloadState>(state), DownloadState::Failed);
        const std::string errors = lines.str();
        EXPECT_NE(errors.find("Cannot write \"" + target + "\": File too large"), std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("The size of "), std::string::npos) << errors;
        EXPECT_LE(fs::file_size(target), c.limit);
    }
}

// Sizes of "more than a file can hold" arrive clamped to the largest value.
TEST_F(BackgroundDownloaderTest, QueueTotalSaturatesInsteadOfWrapping)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    const std::string url = "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort()) + "/files/";
    BackgroundDownloader downloader;
    downloader.StartDownloads({Data(url + "a.zip", Destination("a.zip"), "", max, 0, "a"),
                               Data(url + "b.zip", Destination("b.zip"), "", max, 0, "b")});
    EXPECT_EQ(downloader.GetTotalSize(), max);
    Finish(downloader);
}

// A URL that cannot be parsed fails the download: what an earlier file left in the byte count
// has nothing to do with it.
TEST_F(BackgroundDownloaderTest, UnusableUrlFailsWhateverCameBefore)
{
    const std::string content = ResourceServer::GeneratedBytes(100000);
    const std::string good = server.WriteFile("part0.zip", content);
    const std::string bad = "http://127.0.0.1:99999999/files/part1.zip";

    BackgroundDownloader queued;
    queued.StartDownloads({Data(good, Destination("part0.zip"), Md5(content), 100000, 0, "a"),
                           Data(bad, Destination("part1.zip"), "", 100000, 0, "b")});
    EXPECT_EQ(Finish(queued), DownloadState::Failed);
    EXPECT_EQ(queued.GetIndex(), 1);
    EXPECT_EQ(queued.GetCurrentSize(), 0);

    BackgroundDownloader single;
    single.StartDownload(Data(good, Destination("part2.zip"), Md5(content), 100000, 0, ""), true);
    ASSERT_EQ(Finish(single), DownloadState::Completed);
    single.StartDownload(Data(bad, Destination("part3.zip"), "", 100000, 0, ""), true);
    EXPECT_EQ(Finish(single), DownloadState::Failed);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Release signatures

namespace
{

const std::string kNoSignature = "the release description gives no signature";
const std::string kNotBase64 = "the signature is not the base64 of 64 bytes";
const std::string kNoMatch = "the signature does not match the file and the release key";

} // namespace

// With a release key in place, only a file whose signature verifies completes; each failure ends
// Failed with one line naming the file and the reason. The SHA-256 is taken from the bytes written,
// after the kept part of a resumed file, or from the file when the writes do not make it up.
TEST_F(BackgroundDownloaderTest, WithAReleaseKeyOnlySignedFilesComplete)
{
    const ReleaseKeyPair pair;
    const ReleaseKeyPair other;
    const ScopedReleaseKey key(pair.PublicPem());
    const std::string content = ResourceServer::GeneratedBytes(300000);
    std::string tampered = content;
    tampered[150000] = static_cast<char>(tampered[150000] ^ 1);
    struct Case
    {
        std::string name;
        std::string served;
        std::string query;
        std::string checksum; // what the description says
        std::string signature;
        std::string partial; // on disk before the start
        std::string problem; // "" when the file completes
    };
    const Case cases[] = {
        {"signed", content, "", Md5(content), pair.Sign(content), "", ""},
        {"signed, no checksum", content, "", "", pair.Sign(content), "", ""},
        {"signed, resumed", content, "", Md5(content), pair.Sign(content), content.substr(0, 200000), ""},
        {"signed, the server sends the whole file to the range", content, "?ignorerange=1", "",
         pair.Sign(content), content.substr(0, 200000), ""},
        // Whoever controls the server controls the checksum too.
        {"tampered installer", tampered, "", Md5(tampered), pair.Sign(content), "", kNoMatch},
        {"tampered installer, resumed", tampered, "", Md5(tampered), pair.Sign(content),
         tampered.substr(0, 200000), kNoMatch},
        {"signed with another key", content, "", Md5(content), other.Sign(content), "", kNoMatch},
        {"no signature", content, "", Md5(content), "", "", kNoSignature},
        {"signature that is not base64", content, "", Md5(content), "c2lnbmF0dXJl", "", kNotBase64},
    };
    const std::string target = Destination("setup.zip");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string url = server.WriteFile("setup.zip", c.served) + c.query;
        fs::remove(target);
        if (!c.partial.empty())
            WriteFile(target, c.partial);
        log.Clear();
        const std::size_t before = FileRequests().size();
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(url, target, c.checksum, 300000, 0, "", c.signature), true);
        EXPECT_EQ(Finish(downloader), c.problem.empty() ? DownloadState::Completed : DownloadState::Failed);
        const auto lines = log.Find("error", "Signature check failed");
        if (c.problem.empty())
            EXPECT_TRUE(lines.empty());
        else
        {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("Signature check failed for \"" + target + "\": " + c.problem + "\n"),
                      std::string::npos)
                << lines[0];
            EXPECT_EQ(log.Find("error", "").size(), 1u) << "one line for one failure";
        }
        // A signature that can never verify is refused before anything is fetched.
        const bool fetched = c.problem != kNoSignature && c.problem != kNotBase64;
        EXPECT_EQ(FileRequests().size() - before, fetched ? 1u : 0u);
    }
}

TEST_F(BackgroundDownloaderTest, WithoutAReleaseKeySignaturesAreNotLookedAt)
{
    const ReleaseKeyPair pair;
    const std::string content = ResourceServer::GeneratedBytes(100000);
    const std::string url = server.WriteFile("setup.zip", content);
    const std::string target = Destination("setup.zip");
    for (const std::string& signature : {std::string(), std::string("not base64"), pair.Sign("other bytes")})
    {
        SCOPED_TRACE(signature);
        fs::remove(target);
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(url, target, Md5(content), 100000, 0, "", signature), true);
        EXPECT_EQ(Finish(downloader), DownloadState::Completed);
        EXPECT_EQ(ReadFile(target), content);
    }
    EXPECT_FALSE(log.Contains("Signature"));
}

TEST_F(BackgroundDownloaderTest, EachQueuedFileIsCheckedAgainstItsOwnSignature)
{
    const ReleaseKeyPair pair;
    const ScopedReleaseKey key(pair.PublicPem());
    std::vector<std::string> contents;
    std::vector<Data> items;
    for (int i = 0; i < 3; ++i)
    {
        contents.push_back(ResourceServer::GeneratedBytes(40000 + 1000 * static_cast<std::size_t>(i)));
        const std::string name = "part" + std::to_string(i) + ".zip";
        items.emplace_back(server.WriteFile(name, contents.back()), Destination(name), Md5(contents.back()),
                           static_cast<int64_t>(contents.back().size()), 0, "key" + std::to_string(i),
                           pair.Sign(contents.back()));
    }
    {
        BackgroundDownloader downloader;
        downloader.StartDownloads(items);
        ASSERT_EQ(Finish(downloader), DownloadState::Completed);
    }

    for (const auto& item : items)
        fs::remove(item.destination);
    // The second part carries the first part's signature.
    items[1].signature = items[0].signature;
    BackgroundDownloader downloader;
    downloader.StartDownloads(items);
    ASSERT_EQ(Finish(downloader), DownloadState::Failed);
    EXPECT_EQ(downloader.GetIndex(), 1);
    EXPECT_EQ(
        log.Find("error", "Signature check failed for \"" + items[1].destination + "\": " + kNoMatch).size(),
        1u);
    EXPECT_FALSE(fs::exists(items[2].destination));
}

// ---------------------------------------------------------------------------------------------
// Resume that cannot join two versions of a file

// The file is replaced on the server between a pause and the resume. The resume names the first
// reply's strong ETag, else its Last-Modified, in If-Range: the server sends the whole new file,
// which is written from the start. Without either, the range is all a resume can ask for, and the
// file comes out as a splice of both versions (only the checksum, left out here, would notice).
TEST_F(BackgroundDownloaderTest, FileReplacedBetweenPauseAndResumeIsFetchedAgainWhole)
{
    const std::string first = ResourceServer::GeneratedBytes(300000);
    const std::string second = Garbage(300000);
    const std::string target = Destination("setup.zip");
    const auto firstTime = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    const auto secondTime = firstTime + std::chrono::hours(1);
    // Last-Modified of the first version, as the server writes it.
    const std::string firstDate = Poco::DateTimeFormatter::format(
        Poco::Timestamp::fromEpochTime(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::file_clock::to_sys(firstTime).time_since_epoch())
                                           .count()),
        Poco::DateTimeFormat::HTTP_FORMAT);
    enum class Sent
    {
        EntityTag,
        Date,
        Nothing
    };
    struct Case
    {
        std::string name;
        std::string query;
        bool replaced;
        Sent ifRange;
    };
    const Case cases[] = {
        {"strong ETag", "", true, Sent::EntityTag},
        {"strong ETag, file unchanged", "", false, Sent::EntityTag},
        {"weak ETag", "&etag=weak", true, Sent::Date},
        {"Last-Modified only", "&etag=none", true, Sent::Date},
        {"Last-Modified only, file unchanged", "&etag=none", false, Sent::Date},
        {"neither", "&etag=none&lastmodified=none", true, Sent::Nothing},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        // Slow enough to be paused half-way.
        const std::string url = server.WriteFile("setup.zip", first) + "?slow=400000" + c.query;
        fs::last_write_time(server.Root() + "/files/setup.zip", firstTime);
        const std::size_t before = FileRequests().size();
        BackgroundDownloader downloader;
        const Data item(url, target, "", 300000, 0, "");
        downloader.StartDownload(item, true);
        ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() >= 0.4; }, std::chrono::seconds(30)));
        downloader.StopDownload(true);
        ASSERT_EQ(downloader.GetState(), DownloadState::Paused);
        const auto kept = static_cast<int64_t>(fs::file_size(target));
        ASSERT_GT(kept, 32768);

        if (c.replaced)
        {
            server.WriteFile("setup.zip", second);
            fs::last_write_time(server.Root() + "/files/setup.zip", secondTime);
        }
        downloader.StartDownload(item, true);
        ASSERT_EQ(Finish(downloader), DownloadState::Completed);

        const auto requests = FileRequests();
        ASSERT_EQ(requests.size() - before, 2u);
        const auto& resume = requests.back();
        EXPECT_EQ(resume.Header("Range"), "bytes=" + std::to_string(kept - 32768) + "-");
        const std::string ifRange = resume.Header("If-Range");
        switch (c.ifRange)
        {
        case Sent::EntityTag:
            EXPECT_TRUE(ifRange.size() > 2 && ifRange.front() == '"' && ifRange.back() == '"') << ifRange;
            break;
        case Sent::Date:
            EXPECT_EQ(ifRange, firstDate);
            break;
        case Sent::Nothing:
            EXPECT_FALSE(resume.Has("If-Range"));
            break;
        }
        const std::string onDisk = ReadFile(target);
        if (!c.replaced)
            EXPECT_TRUE(onDisk == first);
        else if (c.ifRange != Sent::Nothing)
        {
            EXPECT_TRUE(onDisk == second);
            EXPECT_EQ(log.Find("warning", "The file on the server changed since the download of \"" + target +
                                              "\" began: downloading it again from the start")
                          .size(),
                      1u);
            log.Clear();
        }
        else
            EXPECT_TRUE(onDisk == first.substr(0, static_cast<std::size_t>(kept - 32768)) +
                                      second.substr(static_cast<std::size_t>(kept - 32768)));
    }
}
