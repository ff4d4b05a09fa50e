/*
 * RunPrivileged runs a shell command as root through the install helper. It first asks the helper
 * for its version over a privileged XPC client. It blesses the bundled helper when that question
 * got no answer or the reply differs from the version in the bundle's property list. Then it sends
 * "run " plus the command and succeeds only on the reply "ok". Each question opens its own client
 * and tries up to five times.
 */
#include "ipc/PrivilegedHelper.h"

#include "basictools/Resources.h"
#include "ipc/IPCClient.h"
#include "ipc/PlistDocument.h"
#include "platform/HelperBlessing.h"

#include <chrono>
#include <thread>

namespace Velmora::IPC
{

namespace
{

constexpr const char* kClientName = "updater";
constexpr const char* kServiceName = "InstallHelper";
constexpr const char* kHelperLabel = "com.Velmora.InstallHelper";
constexpr const char* kHelperPlistResource = "InstallHelper-Info.plist";
constexpr const char* kVersionRequest = "GETVERSION";
constexpr const char* kRunRequestPrefix = "run ";
constexpr const char* kSuccessReply = "ok";
// Each version attempt gets 30 ms and is followed by a 100 ms pause, so a helper that does not
// answer costs at most five short attempts before blessing.
constexpr uint32_t kVersionTimeoutMs = 30;
constexpr uint32_t kRunTimeoutMs = 0; // no limit: a package installation may take long
constexpr int kAttempts = 5;
constexpr auto kPauseAfterAttempt = std::chrono::milliseconds(100);

struct Outcome
{
    IPCErrorCode code;
    std::string reply;
};

// Sends `request` up to five times on one client, until an attempt gets its reply.
Outcome Ask(const std::string& request, uint32_t timeoutMs)
{
    IPCClient client(kClientName, kServiceName, kTransportXPC, nullptr, timeoutMs, true, true);
    Outcome outcome;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        outcome.code = client.SendWithReply(request, true);
        if (!outcome.code.IsError())
            outcome.code = client.WaitReply(outcome.reply);
        // The pause follows every attempt, including the one that got its reply.
        std::this_thread::sleep_for(kPauseAfterAttempt);
        if (!outcome.code.IsError())
            break;
    }
    return outcome;
}

// A helper that answered is kept only when it reports the version carried in the bundle.
bool NeedsBlessing(const Outcome& version)
{
    if (version.code.IsError())
        return true;
    const std::string plistPath = MainBundleResourcePath(kHelperPlistResource);
    if (plistPath.empty())
        return true;
    PlistDocument plist;
    plist.Load(plistPath);
    // A property list that cannot be read or has no usable version gives an empty expectation,
    // which a reply matches only if it is empty too.
    const std::string expected = plist.HasRootDictionary() ? BundleVersion(plist) : std::string();
    return version.reply != expected;
}

bool Bless()
{
    Platform::BlessRequest request;
    request.label = kHelperLabel;
    request.helperProgram = MainBundleResourcePath(kHelperLabel);
    request.helperPlist = MainBundleResourcePath(kHelperPlistResource);
    request.clientExecutable = Platform::ThisExecutable();
    request.clientUid = Platform::ThisUser();
    std::string error;
    return Platform::BlessHelper(request, error);
}

} // namespace

bool RunPrivileged(const std::string& command)
{
    // A failed blessing ends the call here. After a successful one, the run request is sent
    // without asking for the version again.
    if (NeedsBlessing(Ask(kVersionRequest, kVersionTimeoutMs)) && !Bless())
        return false;
    const Outcome run = Ask(kRunRequestPrefix + command, kRunTimeoutMs);
    return !run.code.IsError() && run.reply == kSuccessReply;
}

} // namespace Velmora::IPC
