#include "updatemanager/src/BackgroundDownloader.h"

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/LogText.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/ReleaseSignature.h"
#include "updatemanager/src/WrittenFileMd5.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* Category = "download";

// Reads of the checksum pass: far fewer calls than 8192-byte blocks, and small enough for the
// block to stay in the processor's cache between the read and the digest.
constexpr std::size_t Md5BlockSize = 256 * 1024;

// Writes reach the file in runs of this size rather than one system call per 8192-byte chunk. While
// the checksum is computed as the file is written, three such buffers are in use (one filling, two
// with the digest); larger ones made the download no faster and the process larger.
constexpr std::size_t WriteBufferSize = 128 * 1024;

CLog* Log()
{
    return CLog::GetInstance();
}

// The entry of a list kept per item of a download list, made when the list is still shorter.
std::string& ItemSlot(std::vector<std::string>& perItem, std::size_t position)
{
    if (perItem.size() <= position)
        perItem.resize(position + 1);
    return perItem[position];
}

std::string ErrorText(const std::exception& e)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

// An output stream buffer over a file descriptor. The transfer asks for the put position after
// every chunk, so that question is answered without a system call.
class FileBuffer : public std::streambuf
{
public:
    explicit FileBuffer(int descriptor) : fd(descriptor), buffers(1)
    {
        buffers[0].resize(WriteBufferSize);
        Reset();
    }
    ~FileBuffer() override
    {
        Flush();
        // The digest may still be reading the last block.
        if (md5)
            md5->Drain();
    }

    // From now on every block written also goes to the digest. While blocks are hashed the next
    // one fills another buffer: the digest holds up to kQueueDepth of them.
    void HashWith(WrittenFileMd5* digest)
    {
        buffers.resize(WrittenFileMd5::kQueueDepth + 1);
        for (auto& spare : buffers)
            spare.resize(WriteBufferSize);
        md5 = digest;
    }

    bool Flush()
    {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        if (!Platform::WriteAll(fd, pbase(), size, &error))
        {
            if (md5)
                md5->Abandon();
            Reset();
            return false;
        }
        base += static_cast<off_t>(size);
        if (md5 && size > 0)
        {
            md5->Add(pbase(), size);
            // The block stays in place for the digest; the next one goes to the next buffer, which
            // the digest has finished with.
            current = (current + 1) % buffers.size();
        }
        Reset();
        return true;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!error.empty() || !Flush())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof()))
        {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override { return Flush() ? 0 : -1; }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::out))
            return pos_type(off_type(-1));
        if (dir == std::ios_base::cur && offset == 0)
            return pos_type(base + (pptr() - pbase()));
        if (!Flush())
            return pos_type(off_type(-1));
        int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        // The digest follows the writes in order; a jump breaks that order.
        if (md5)
            md5->Abandon();
        off_t reached = ::lseek(fd, static_cast<off_t>(offset), whence);
        if (reached < 0)
            return pos_type(off_type(-1));
        base = reached;
        return pos_type(static_cast<off_type>(reached));
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

public:
    // Why the first write that failed did; empty while none has.
    std::string error;

private:
    void Reset()
    {
        std::vector<char>& buffer = buffers[current];
        setp(buffer.data(), buffer.data() + buffer.size());
    }

    int fd;
    std::vector<std::vector<char>> buffers;
    std::size_t current = 0;
    WrittenFileMd5* md5 = nullptr;
    off_t base = 0;
};

} // namespace

// The destination file, opened for reading and writing without truncation and without following
// a symbolic link: the file is installed as root later, so a link planted in its place must not
// redirect the download onto another file.
class DestinationFile
{
public:
    explicit DestinationFile(const std::string& path)
        : file(Platform::OpenRegularFile(path, Platform::OpenFor::ReadWrite, problem, 0644))
    {
        if (!file.IsOpen())
            return;
        buffer = std::make_unique<FileBuffer>(file.Get());
        stream = std::make_unique<std::ostream>(buffer.get());
    }
    ~DestinationFile() { Close(); }
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;

    bool IsOpen() const { return file.IsOpen(); }
    int Descriptor() const { return file.Get(); }
    // The digest receives every block written from now on; it must outlive this file.
    void HashWith(WrittenFileMd5* md5) { buffer->HashWith(md5); }
    const std::string& Problem() const { return problem; }
    std::ostream& Stream() { return *stream; }

    // Empties the file and puts the next write at its start.
    bool Restart()
    {
        stream->seekp(0);
        return stream->good() && Platform::Resize(file.Get(), 0);
    }

    // Ends the file at `size`: what a longer file held beyond the body is not part of it.
    bool Truncate(int64_t size)
    {
        stream->flush();
        if (!stream->good())
            return false;
        if (!Platform::Resize(file.Get(), size))
        {
            buffer->error = std::strerror(errno);
            return false;
        }
        return true;
    }

    // Why writing failed; empty while it has not.
    std::string WriteError() const { return buffer ? buffer->error : std::string(); }

    // False when the last writes or the close failed (a full disk shows here at the latest).
    bool Close()
    {
        if (!file.IsOpen())
            return true;
        stream->flush();
        bool written = stream->good() && buffer->error.empty();
        if (written)
            closeError.clear();
        else
            closeError = WriteError().empty() ? "write failed" : WriteError();
        stream.reset();
        buffer.reset();
        if (!file.Close() && written)
        {
            closeError = std::strerror(errno);
            written = false;
        }
        return written;
    }
    const std::string& CloseError() const { return closeError; }

private:
    std::string problem;
    Platform::FileHandle file;
    std::string closeError;
    std::unique_ptr<FileBuffer> buffer;
    std::unique_ptr<std::ostream> stream;
};

namespace
{

int64_t SizeOnDisk(const std::string& path)
{
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status))
        return 0;
    return static_cast<int64_t>(std::filesystem::file_size(path));
}

struct FileDigests
{
    std::string md5;
    std::string sha256; // only when asked for
};

// The file's digests from one reading of it; empty texts when it does not exist or cannot be read.
FileDigests ComputeFileDigests(const std::string& path, bool sha256)
{
    try
    {
        if (!std::filesystem::exists(path))
            return {};
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {};
        std::unique_ptr<Poco::DigestEngine> md5 = MakeMd5Engine();
        std::unique_ptr<Poco::DigestEngine> sha = sha256 ? MakeSha256Engine() : nullptr;
        std::vector<char> block(Md5BlockSize);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        {
            md5->update(block.data(), static_cast<std::size_t>(in.gcount()));
            if (sha)
                sha->update(block.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad())
            return {};
        return {Poco::DigestEngine::digestToHex(md5->digest()),
                sha ? Poco::DigestEngine::digestToHex(sha->digest()) : std::string()};
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// What names the server's version of a file: its strong ETag, else its Last-Modified date; "" when
// it gives neither. A weak ETag may stay the same across changes of the bytes.
std::string ResumeValidator(const HttpTransfer& transfer)
{
    const std::string& tag = transfer.GetEntityTag();
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
        return tag;
    return transfer.GetLastModified();
}

} // namespace

std::string ComputeFileMd5(const std::string& path)
{
    return ComputeFileDigests(path, false).md5;
}

BackgroundDownloader::Data::Data(std::string url_, std::string destination_, std::string checksum_,
                                 int64_t size_, int64_t current_, std::string key_, std::string signature_)
    : url(std::move(url_)), destination(std::move(destination_)), checksum(std::move(checksum_)), size(size_),
      current(current_), key(std::move(key_)), signature(std::move(signature_))
{
}

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader()
{
    StopTask();
}

void BackgroundDownloader::StopTask()
{
    keepGoing.store(false);
    // A server that trickles would keep the task in one read for as long as it likes.
    transfer.Cancel();
    Wait();
}

void BackgroundDownloader::Wait()
{
    if (task.valid())
        task.wait();
}

bool BackgroundDownloader::WaitFor(std::chrono::milliseconds timeout)
{
    return !task.valid() || task.wait_for(timeout) == std::future_status::ready;
}

void BackgroundDownloader::AddSkipKey(const std::string& key)
{
    skipKeys.push_back(key);
}

void BackgroundDownloader::StopDownload(bool wait)
{
    if (wait)
        StopTask();
    else
    {
        keepGoing.store(false);
        transfer.Cancel();
    }
    skipKeys.clear();
}

void BackgroundDownloader::StartDownloads(const std::vector<Data>& items)
{
    if (items.empty())
        return;
    // A task still running reads the queue and the index: it must have ended before they change.
    StopTask();

    queue.clear();
    checksums.assign(items.size(), std::string());
    extensions.assign(items.size(), std::string());
    totalSize = 0;
    for (const Data& item : items)
    {
        if (std::find(skipKeys.begin(), skipKeys.end(), item.key) != skipKeys.end())
            continue;
        queue.push_back(item);
        // Sizes the server gave as "more than a file can hold" arrive clamped to the largest
        // value: their sum saturates instead of wrapping round to a negative total.
        if (__builtin_add_overflow(totalSize, item.size, &totalSize))
            totalSize =
                item.size < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    index.store(0);
    StartDownload(items.front(), false);
}

void BackgroundDownloader::StartDownload(const Data& data, bool single)
{
    StopTask();
    transfer.ClearCancel();

    skipKeys.clear();
    if (single)
        index.store(-1);

    Data item = data;
    try
    {
        if (std::filesystem::exists(item.destination))
            item.current = static_cast<int64_t>(std::filesystem::file_size(item.destination));
    }
    catch (const std::exception& e)
    {
        Log()->Log(Category, LogLevel::Error, "Error while reading file size for", item.destination, " : ",
                   e.what());
    }

    state.store(DownloadState::Idle);
    progress.store(item.size >= 1
                       ? std::min(1.0, static_cast<double>(item.current) / static_cast<double>(item.size))
                       : 0.0);
    keepGoing.store(true);

    try
    {
        if (boost::algorithm::istarts_with(item.url, "ftp"))
            task = std::async(std::launch::async, [this, url = item.url] { RefuseTransfer(url); });
        else
            task = std::async(std::launch::async, [this, single, item] { Run(single, item); });
    }
    catch (const std::exception& e)
    {
        Log()->Log(Category, LogLevel::Error, "Cannot start the download of ", WithoutUserInfo(item.url),
                   " : ", e.what());
        state.store(DownloadState::Failed);
    }
}

void BackgroundDownloader::RefuseTransfer(const std::string& url)
{
    // FTP sends everything in the clear and nothing here speaks it; ending at once in Failed lets
    // the owner report the error instead of waiting for a download that never moves.
    Log()->Log(Category, LogLevel::Error, "Download of ", WithoutUserInfo(url),
               " refused: only HTTP and HTTPS are supported");
    state.store(DownloadState::Failed);
}

void BackgroundDownloader::Run(bool single, const Data& item)
{
    try
    {
        if (single)
        {
            HttpDownload(item, true);
            return;
        }
        int32_t position = index.load();
        if (position < 0 || static_cast<std::size_t>(position) >= queue.size())
        {
            // Every item was left out by the skip list (or the queue was never filled): there is
            // nothing to fetch, and the owner must not wait for a transfer that never starts.
            Log()->Log(Category, LogLevel::Error, "Nothing to download: the queue holds no item at position ",
                       position);
            index.store(-1);
            state.store(DownloadState::Failed);
            return;
        }
        while (true)
        {
            position = index.load();
            DownloadState now = state.load();
            if (position == -1 || (now != DownloadState::Idle && now != DownloadState::Downloading))
                break;
            HttpDownload(queue[static_cast<std::size_t>(position)], false);
        }
    }
    catch (...)
    {
        // HttpDownload turns every failure into a state; this only keeps the thread from ending
        // with an exception nobody collects.
        Log()->Log(Category, LogLevel::Error, "Unexpected failure while downloading ",
                   WithoutUserInfo(item.url));
        state.store(EarlyEndState());
    }
}

DownloadState BackgroundDownloader::EarlyEndState() const
{
    return currentSize.load() <= ResumeOverlap ? DownloadState::Failed : DownloadState::Interrupted;
}

std::string& BackgroundDownloader::ChecksumSlot(bool single)
{
    return single ? checksum : ItemSlot(checksums, static_cast<std::size_t>(index.load()));
}

std::string& BackgroundDownloader::ExtensionSlot(bool single)
{
    return single ? extension : ItemSlot(extensions, static_cast<std::size_t>(index.load()));
}

void BackgroundDownloader::HttpDownload(const Data& item, bool single)
{
    try
    {
        DownloadFile(item, single);
    }
    catch (const std::exception& e)
    {
        // The URL parser quotes what it could not read, which may be a piece of the password.
        const bool quotesUrl = HasUserInfo(item.url) && dynamic_cast<const Poco::SyntaxException*>(&e);
        Log()->Log(Category, LogLevel::Error, "Error while downloading ", WithoutUserInfo(item.url), " to ",
                   item.destination, " : ", quotesUrl ? std::string("the URL cannot be read") : ErrorText(e));
        state.store(EarlyEndState());
    }
}

BackgroundDownloader::Resume BackgroundDownloader::JudgeReply(const Data& item, int64_t offset,
                                                              std::string& why) const
{
    const int status = transfer.GetStatus();
    if (!transfer.IsOk())
    {
        // A file on disk longer than the whole resource (left by a reply that did not fit) asks
        // for a start beyond the end; resuming it again would fail the same way on every run.
        if (offset > 0 && status == 416 && transfer.GetState() == TransferState::Error &&
            transfer.GetContentLength() < 0)
        {
            why = "the file holds only " + std::to_string(transfer.GetExpectedSize()) + " bytes";
            return Resume::AskAgain;
        }
        return Resume::Fits;
    }
    if (status == 206)
    {
        const HttpTransfer::ContentRange& range = transfer.GetContentRange();
        const int64_t length = transfer.GetContentLength();
        if (!range.valid)
            why = "no readable Content-Range";
        else if (range.first != offset)
            why = "it starts at " + std::to_string(range.first) + " instead of " + std::to_string(offset);
        else if (length != -1 && range.last - range.first + 1 != length)
            why = "its range is not its length of " + std::to_string(length) + " bytes";
        else if (range.total != -1 && range.last != range.total - 1)
            why = "it ends before the end of the file";
        else if (range.total != -1 && item.size >= 1 && range.total != item.size)
            why = "the file holds " + std::to_string(range.total) + " bytes instead of " +
                  std::to_string(item.size);
        else
            return Resume::Fits;
        return offset > 0 ? Resume::AskAgain : Resume::Refuse;
    }
    if (offset > 0 && status != 416)
        return Resume::WholeBody;
    return Resume::Fits;
}

// The transfer loop: copies the body into the file until it ends, fails, or a stop is asked for.
void BackgroundDownloader::CopyBody(DestinationFile& file, const std::string& destination)
{
    while (!transfer.CheckBodyEnd())
    {
        int64_t n = transfer.ReadChunk(file.Stream());
        if (transfer.GetPosition() == -1)
        {
            // A full disk or a file-size limit: going on would only end in a misleading size
            // error, or, without a length or checksum, in a short file taken as complete.
            Log()->Log(Category, LogLevel::Error, "Cannot write ", QuotedPath(destination), ": ",
                       file.WriteError().empty() ? std::string("write failed") : file.WriteError());
            state.store(DownloadState::Failed);
            return;
        }
        if (n > 0)
        {
            progress.store(transfer.GetProgress());
            currentSize.store(transfer.GetPosition());
        }
        // A stop also ends a read that was waiting for the server: it is a pause, not a cut.
        if (!keepGoing.exchange(true))
        {
            state.store(DownloadState::Paused);
            return;
        }
        // A read that delivers nothing has met the end or a failure of the body, which the next
        // test tells apart; one that met neither is an interruption.
        if (n == 0 && !transfer.CheckBodyEnd())
        {
            state.store(DownloadState::Interrupted);
            return;
        }
    }
    TransferState ended = transfer.GetState();
    if (ended == TransferState::Interrupted)
        state.store(DownloadState::Interrupted);
    else if (ended != TransferState::Finished)
        state.store(EarlyEndState());
    else if (!file.Truncate(transfer.GetPosition()))
    {
        // The body has ended: a longer file left on disk before it holds nothing of it.
        Log()->Log(Category, LogLevel::Error, "Cannot write ", QuotedPath(destination), ": ",
                   file.WriteError().empty() ? std::string("write failed") : file.WriteError());
        state.store(DownloadState::Failed);
    }
}

namespace
{

// Addresses without a scheme are taken as plain HTTP.
std::string RepairedUrl(const std::string& url)
{
    Poco::URI uri(boost::algorithm::istarts_with(url, "http") ? url : "http://" + url);
    if (uri.getScheme().empty())
        uri.setScheme("http");
    return uri.toString();
}

} // namespace

bool BackgroundDownloader::RefuseUnsafeDestination(const std::string& destination)
{
    const std::string folder = std::filesystem::path(destination).parent_path().string();
    const std::string problem = Platform::PrivateFolderProblem(folder);
    if (!problem.empty())
    {
        Log()->Log(Category, LogLevel::Error, "Download folder ", QuotedPath(folder.empty() ? "." : folder),
                   " ", problem, ": refusing to download ", QuotedPath(destination));
        return true;
    }
    if (std::filesystem::is_symlink(destination))
    {
        Log()->Log(Category, LogLevel::Error, "Download destination ", QuotedPath(destination),
                   " is a symbolic link: refusing to download");
        return true;
    }
    return false;
}

int64_t BackgroundDownloader::ResumeOffset(const Data& item)
{
    int64_t offset = item.current;
    if (offset != SizeOnDisk(item.destination))
    {
        std::filesystem::remove(item.destination);
        return 0;
    }
    // Fetch the tail again: the last bytes of an interrupted file may be garbage.
    if (offset > 0)
        return offset <= ResumeOverlap ? 0 : offset - ResumeOverlap;
    return offset;
}

void BackgroundDownloader::TransferInto(DestinationFile& file, WrittenFileMd5& md5, const Data& item,
                                        bool single, const std::string& url, int64_t offset)
{
    const std::string& destination = item.destination;
    Velmora::CTiming timer("Download " + destination, LogLevel::Notice, true);

    transfer.SetResumeOffset(offset);
    const HttpTransfer::Headers resumeHeaders = ResumeHeaders(item, url, offset);
    transfer.Open(url, resumeHeaders);
    std::string why;
    Resume verdict = JudgeReply(item, offset, why);
    if (verdict == Resume::WholeBody || verdict == Resume::AskAgain)
    {
        if (verdict == Resume::WholeBody && !resumeHeaders.empty())
        {
            // The answer to If-Range: the server's file is no longer the one this file began as.
            Log()->Log(Category, LogLevel::Warning, "The file on the server changed since the download of ",
                       QuotedPath(destination), " began: downloading it again from the start");
        }
        else if (verdict == Resume::WholeBody)
        {
            // The server (or a proxy) ignored the range and sends the whole file: written at the
            // resume offset it would corrupt the file and still pass the size check.
            Log()->Log(Category, LogLevel::Warning, "The server ignored the range request for ",
                       QuotedPath(destination), ": downloading it again from the start");
        }
        else
        {
            Log()->Log(Category, LogLevel::Warning, "The reply to the range request for ",
                       QuotedPath(destination), " does not continue the partial file (", why,
                       "): downloading it again from the start");
        }
        transfer.SetResumeOffset(0);
        offset = 0;
        currentSize.store(0);
        if (!file.Restart())
            Log()->Log(Category, LogLevel::Error, "Cannot empty ", QuotedPath(destination));
        if (verdict == Resume::AskAgain)
        {
            transfer.Open(url);
            verdict = JudgeReply(item, 0, why);
        }
    }
    expectedSize.store(transfer.GetExpectedSize());

    if (verdict == Resume::Refuse)
    {
        Log()->Log(Category, LogLevel::Error, "Unusable reply for ", QuotedPath(destination), " (", why, ")");
        state.store(DownloadState::Failed);
    }
    else if (!transfer.IsOk())
    {
        if (!keepGoing.load())
            state.store(DownloadState::Paused);
        else
            state.store(transfer.GetState() == TransferState::ConnectionFailed ? DownloadState::Interrupted
                                                                               : EarlyEndState());
    }
    else
    {
        ExtensionSlot(single) = transfer.GetExtension();
        progress.store(transfer.GetProgress());
        KeepValidator(item, url, offset);
        // The checksum is taken from the bytes on their way to the file, after the part kept from
        // before: reading a large file again afterwards would cost as much as the download. Only
        // worth doing when there is a checksum to compare with or a signature to check.
        const bool signatureCheck = HasReleaseKey();
        if ((!item.checksum.empty() || signatureCheck) &&
            md5.Start(file.Descriptor(), offset, signatureCheck))
            file.HashWith(&md5);
        CopyBody(file, destination);
    }
    if (!file.Close() && state.load() == DownloadState::Downloading)
    {
        Log()->Log(Category, LogLevel::Error, "Cannot write ", QuotedPath(destination), ": ",
                   file.CloseError());
        state.store(DownloadState::Failed);
    }
}

bool BackgroundDownloader::VerifyDownload(const Data& item, bool single, WrittenFileMd5& md5)
{
    const std::string& destination = item.destination;
    bool passed = true;
    int64_t expected = expectedSize.load();
    if (expected < 1)
    {
        Log()->Log(Category, LogLevel::Error, "Invalid expected size for ", destination, " (", expected, ")");
    }
    else
    {
        currentSize.store(static_cast<int64_t>(std::filesystem::file_size(destination)));
        if (currentSize.load() != expected)
        {
            Log()->Log(Category, LogLevel::Error, "The size of ", destination, " is ", currentSize.load(),
                       " while ", expected, " is expected");
            passed = false;
        }
    }

    std::string& computed = ChecksumSlot(single);
    computed.clear();
    const bool signatureCheck = HasReleaseKey();
    if (item.checksum.empty() && !signatureCheck)
    {
        Log()->Log(Category, LogLevel::Warning, "No expected checksum for ", destination,
                   ". Can't verify download.");
        return passed;
    }
    // The digests of the writes are the file's only when they make up the whole file; otherwise (a
    // write failed, the worker could not start) the file is read again, once for both.
    FileDigests digests;
    const auto written = md5.Finish();
    std::error_code sizeError;
    const auto onDiskNow = std::filesystem::file_size(destination, sizeError);
    if (written && !sizeError && written->second == static_cast<int64_t>(onDiskNow) &&
        (!signatureCheck || !md5.Sha256().empty()))
        digests = {written->first, md5.Sha256()};
    else
        digests = ComputeFileDigests(destination, signatureCheck);

    if (item.checksum.empty())
    {
        Log()->Log(Category, LogLevel::Warning, "No expected checksum for ", destination,
                   ". Can't verify download.");
    }
    else
    {
        computed = digests.md5;
        Log()->Log(Category, LogLevel::Debug, "Checksum : '", computed, "'. Expected: '", item.checksum, "'");
        if (computed != item.checksum)
        {
            Log()->Log(Category, LogLevel::Error, "Bad checksum for ", destination);
            passed = false;
        }
    }
    // A file already refused gets no second verdict.
    if (passed && signatureCheck)
    {
        const std::string problem = digests.sha256.empty()
                                        ? std::string("the file cannot be read")
                                        : VerifyReleaseSignature(item.signature, digests.sha256);
        if (!problem.empty())
        {
            Log()->Log(Category, LogLevel::Error, "Signature check failed for ", QuotedPath(destination),
                       ": ", problem);
            passed = false;
        }
    }
    return passed;
}

HttpTransfer::Headers BackgroundDownloader::ResumeHeaders(const Data& item, const std::string& url,
                                                          int64_t offset) const
{
    if (offset <= 0)
        return {};
    auto known = validators.find(item.destination);
    if (known == validators.end() || known->second.url != url || known->second.value.empty())
        return {};
    return {{"If-Range", known->second.value}};
}

void BackgroundDownloader::KeepValidator(const Data& item, const std::string& url, int64_t offset)
{
    // A file written from its start takes the validator of this reply; a resumed one keeps that of
    // the reply it began with (a range answered under If-Range has the same), or, begun before
    // this run, takes the first one seen.
    auto known = validators.find(item.destination);
    if (offset > 0 && known != validators.end() && known->second.url == url)
        return;
    validators[item.destination] = Validator{url, ResumeValidator(transfer)};
}

void BackgroundDownloader::FinishFile(bool single)
{
    if (single)
    {
        state.store(DownloadState::Completed);
        return;
    }
    int32_t position = index.load();
    if (static_cast<std::size_t>(position) + 1 < queue.size())
    {
        index.store(position + 1);
        state.store(DownloadState::Downloading);
    }
    else
    {
        index.store(-1);
        state.store(DownloadState::Completed);
    }
}

void BackgroundDownloader::DownloadFile(const Data& item, bool single)
{
    const std::string& destination = item.destination;
    // Before anything can fail: an early failure is judged by what this file has on disk, not by
    // what the previous file of the queue left in the count.
    currentSize.store(0);
    const std::string url = RepairedUrl(item.url);

    Log()->Log(Category, LogLevel::Info, "HttpDownload Start ", WithoutUserInfo(item.url), " -> ",
               QuotedPath(destination), " (expected size: ", item.size, ", checksum: ", item.checksum);
    state.store(DownloadState::Downloading);
    if (RefuseUnsafeDestination(destination))
    {
        state.store(DownloadState::Failed);
        return;
    }
    // A file whose signature can never verify is not worth fetching: it would not be installed.
    if (const std::string problem = ReleaseSignatureProblem(item.signature); !problem.empty())
    {
        Log()->Log(Category, LogLevel::Error, "Signature check failed for ", QuotedPath(destination), ": ",
                   problem);
        state.store(DownloadState::Failed);
        return;
    }

    const int64_t offset = ResumeOffset(item);
    progress.store(item.size >= 1 && item.current >= 0
                       ? std::min(1.0, static_cast<double>(item.current) / static_cast<double>(item.size))
                       : 0.0);
    currentSize.store(offset);

    // Declared before the file, which hands it blocks until the file is closed.
    WrittenFileMd5 md5;
    DestinationFile file(destination);
    if (!file.IsOpen())
    {
        Log()->Log(Category, LogLevel::Error, "Cannot open ", QuotedPath(destination),
                   " for writing: ", file.Problem());
        state.store(EarlyEndState());
        return;
    }
    file.Stream().seekp(offset);
    TransferInto(file, md5, item, single, url, offset);
    if (state.load() != DownloadState::Downloading)
        return;

    Log()->Log(Category, LogLevel::Info, "Download complete (", QuotedPath(destination), ")");
    if (!VerifyDownload(item, single, md5))
    {
        state.store(DownloadState::Failed);
        return;
    }
    FinishFile(single);
}

} // namespace Velmora::UpdateManager
