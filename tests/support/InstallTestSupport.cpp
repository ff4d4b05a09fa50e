/*
 * Builds the fixtures of the install tests: checksums handed to an installer record, one
 * process-wide log capture, a worker parked inside a blocking job, zip archives written byte by
 * byte, and disk images and Debian packages made by system tools. ZipBuilder's modifiers change
 * the entry added last, and Bytes() lays out all entries only when it is called, so a modifier may
 * follow its File or Directory call in any order.
 */
#include "InstallTestSupport.h"

#include "platform/Process.h"
#include "support/TempDir.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

// Hashes the installer file and each component file as they are now, and passes the map to
// SetSource with true.
void VouchForFiles(Velmora::UpdateManager::Installer& installer)
{
    std::map<std::string, std::string> checksums{
        {installer.InstallerPath(), Velmora::UpdateManager::ComputeFileMd5(installer.InstallerPath())}};
    for (const auto& component : installer.Components())
        checksums[component.path] = Velmora::UpdateManager::ComputeFileMd5(component.path);
    installer.SetSource(true, std::move(checksums));
}

LogCapture& InstallLog()
{
    static LogCapture capture;
    // A function-local static is initialised once even when several threads call, so Start runs on
    // the first call only; the capture is never stopped.
    static const bool started = []
    {
        capture.Start("install debug\nupdate_manager debug\n");
        return true;
    }();
    (void)started;
    return capture;
}

BusyInstallWorker::BusyInstallWorker(Velmora::UpdateManager::Installer& job)
{
    Velmora::UpdateManager::SetInstallSeamsForTesting({.runPrivileged = [this](const std::string&)
                                                       {
                                                           // A promise may be set only once, so only the first
                                                           // call fulfils `entered`; every call then blocks
                                                           // until Release, and calls after Release return at
                                                           // once.
                                                           if (!enteredOnce.exchange(true))
                                                               entered.set_value();
                                                           released.wait();
                                                           return true;
                                                       }});
    job.SetStatus(Velmora::UpdateManager::ProductStatus::UninstallInProgress);
    // A refused push throws here, because otherwise the wait below would never end.
    if (!Velmora::UpdateManager::InstallThread::GetInstance()->PushInstaller(&job))
        throw std::runtime_error("the install thread refused the job that keeps it busy");
    // Returns once the worker is inside the runner, so later jobs queue behind it.
    entered.get_future().wait();
}

void BusyInstallWorker::Release()
{
    // The promise is set at most once, so calling Release and then running the destructor is
    // allowed.
    if (!std::exchange(releaseSent, true))
        release.set_value();
}

void StopInstallThread::TearDown()
{
    Velmora::UpdateManager::InstallThread::DestroyInstance();
}

namespace
{
// Writes little-endian, as every zip field is: Put16 of 0x1234 appends 34 12, and Put32 of
// 0x12345678 appends 78 56 34 12.
void Put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
} // namespace

ZipBuilder& ZipBuilder::File(const std::string& name, const std::string& data, uint32_t mode)
{
    Entry entry;
    entry.name = name;
    entry.data = data;
    entry.mode = mode;
    entries.push_back(std::move(entry));
    return *this;
}

ZipBuilder& ZipBuilder::Directory(const std::string& name)
{
    return File(name, "", 040755);
}

ZipBuilder& ZipBuilder::CorruptLastCrc()
{
    // Each modifier acts on entries.back(), so it must come after a File or Directory call.
    entries.back().badCrc = true;
    return *this;
}

ZipBuilder& ZipBuilder::Deflated(long keep)
{
    entries.back().deflated = true;
    entries.back().keep = keep;
    return *this;
}

ZipBuilder& ZipBuilder::DeclaredSize(uint32_t size)
{
    entries.back().declaredSize = size;
    return *this;
}

ZipBuilder& ZipBuilder::MethodAndFlags(uint16_t method, uint16_t flags)
{
    entries.back().methodAndFlags = std::make_pair(method, flags);
    return *this;
}

ZipBuilder& ZipBuilder::LocalName(const std::string& name)
{
    entries.back().localName = name;
    return *this;
}

namespace
{

// Raw deflate, as zip entries carry it.
std::string Deflate(const std::string& data)
{
    z_stream stream{};
    // The negative window size makes zlib write raw deflate, without the zlib header and trailer.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound bounds the whole output, so one Z_FINISH call completes the stream; the buffer
    // is then cut to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

} // namespace

std::string ZipBuilder::Bytes() const
{
    std::string out;
    std::string directory;
    for (const Entry& e : entries)
    {
        // The CRC covers the uncompressed data, even when the stored bytes are deflated or cut
        // short; badCrc inverts every bit, so the value cannot match.
        uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        if (e.badCrc)
            crc ^= 0xFFFFFFFF;
        uint32_t offset = static_cast<uint32_t>(out.size());
        std::string stored = e.deflated ? Deflate(e.data) : e.data;
        // keep cuts the stored bytes: 100 compressed bytes with keep 10 store 10 bytes, the
        // compressed size says 10, and the declared size stays that of the data.
        if (e.keep >= 0 && static_cast<size_t>(e.keep) < stored.size())
            stored.resize(static_cast<size_t>(e.keep));
        const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
        const auto compressed = static_cast<uint32_t>(stored.size());
        const uint16_t method = e.methodAndFlags ? e.methodAndFlags->first : (e.deflated ? 8 : 0);
        const uint16_t flags = e.methodAndFlags ? e.methodAndFlags->second : 0;
        // The central directory always uses e.name, so LocalName makes the two headers disagree.
        const std::string& localName = e.localName.value_or(e.name);
        // Local file header: version 2.0, a fixed time stamp.
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, flags);
        Put16(out, method);
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, crc);
        Put32(out, compressed);
        Put32(out, size);
        Put16(out, static_cast<uint32_t>(localName.size()));
        Put16(out, 0);
        out += localName;
        out += stored;
        // Central directory record; "made by" Unix (3) when a mode is given, else MS-DOS (0).
        Put32(directory, 0x02014b50);
        // Version made by: a high byte of 3 declares Unix attributes, and a mode of 0 writes plain
        // 20.
        Put16(directory, e.mode ? (3u << 8) | 20u : 20u);
        Put16(directory, 20);
        Put16(directory, flags);
        Put16(directory, method);
        Put16(directory, 0);
        Put16(directory, 0x21);
        Put32(directory, crc);
        Put32(directory, compressed);
        Put32(directory, size);
        Put16(directory, static_cast<uint32_t>(e.name.size()));
        // The extra field length, comment length, disk number and internal attributes are all
        // zero.
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        // The Unix mode fills the upper 16 bits, plus the MS-DOS directory bit 0x10 for directory
        // modes: Directory's 040755 is 0x41ED, which gives 0x41ED0010.
        Put32(directory, (e.mode << 16) | ((e.mode & 040000) ? 0x10u : 0u));
        Put32(directory, offset);
        directory += e.name;
    }
    // The end record gives the entry count twice (this disk, then total), then the directory's
    // size and its offset.
    uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, 0);
    return out;
}

int RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    return Velmora::Platform::ExitCodeOf(Velmora::Platform::RunProcess(program, arguments));
}

void MakeExt4Image(const std::string& contentDir, const std::string& image)
{
    // -F lets mkfs.ext4 format a regular file, and -d fills the 8 MiB file system from contentDir.
    if (RunTool("mkfs.ext4", {"-q", "-F", "-d", contentDir, image, "8M"}) != 0)
        throw std::runtime_error("mkfs.ext4 failed for " + image);
}

void MakeSquashfsImage(const std::string& contentDir, const std::string& image)
{
    if (RunTool("mksquashfs", {contentDir, image, "-quiet", "-noappend", "-no-progress"}) != 0)
        throw std::runtime_error("mksquashfs failed for " + image);
}

void MakeDebianPackage(const std::string& workDir, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files, const std::string& deb)
{
    namespace fs = std::filesystem;
    fs::path root = fs::path(workDir) / (name + "-root");
    fs::create_directories(root / "DEBIAN");
    // The temporary stream is flushed and closed at the end of the statement, before dpkg-deb
    // reads the file.
    std::ofstream(root / "DEBIAN" / "control")
        << "Package: " << name
        << "\nVersion: 1.0\nArchitecture: all\n"
           "Maintainer: Velmora Tests <tests@velmora.invalid>\n"
           "Description: test package of the updater's install tests\n";
    for (const auto& [path, content] : files)
    {
        // relative_path drops the leading root, so "/usr/bin/x" lands at <root>/usr/bin/x.
        fs::path target = root / fs::path(path).relative_path();
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << content;
    }
    if (RunTool("dpkg-deb", {"--build", "--root-owner-group", root.string(), deb}) != 0)
        throw std::runtime_error("dpkg-deb failed for " + deb);
}

// Every test process locks the same file; flock blocks until no other holder remains, and closing
// the descriptor in the destructor releases the lock.
DpkgTestLock::DpkgTestLock() : fd(open("/tmp/velmora-dpkg-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
{
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
        throw std::runtime_error("cannot take the dpkg test lock");
}

DpkgTestLock::~DpkgTestLock()
{
    close(fd);
}

bool IsMounted(const std::string& dir)
{
    // weakly_canonical resolves links and dots, so the path compares with the kernel's form of the
    // mount point.
    std::string canonical = std::filesystem::weakly_canonical(dir).string();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The mount point is the fifth field.
        fields >> id >> parent >> device >> root >> mountPoint;
        // Blanks and the like are written as octal escapes.
        std::string decoded;
        for (size_t i = 0; i < mountPoint.size(); ++i)
        {
            // A backslash and three octal digits stand for one byte: "/mnt/a\040b" decodes to
            // "/mnt/a b".
            if (mountPoint[i] == '\\' && i + 3 < mountPoint.size())
            {
                decoded += static_cast<char>(std::stoi(mountPoint.substr(i + 1, 3), nullptr, 8));
                i += 3;
            }
            else
                decoded += mountPoint[i];
        }
        if (decoded == canonical)
            return true;
    }
    return false;
}

std::string BuiltTool(const std::string& name)
{
    // BuiltTool("open") gives <binary dir>/tools/open/open.
    return std::string(UPDATER_TEST_BINARY_DIR) + "/tools/" + name + "/" + name;
}
