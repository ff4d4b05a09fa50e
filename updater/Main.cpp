#include "basictools/CLog.h"
#include "updater/CommandLine.h"
#include "updater/JUCEUpdaterApplication.h"
#include "updater/UserLogConfig.h"

int main(int argc, char* argv[])
{
    using namespace Velmora::Updater;

    // Before anything logs: the first lines of a run (TLS set-up, the server request) are the ones
    // a support desk needs most.
    LoadUserLogConfig();

    // Our own main instead of JUCE's: the parser needs the raw arguments, and the relaunch must
    // happen after JUCE has shut down.
    JUCEUpdaterApplication::SetProcessArguments(argc, argv);
    juce::JUCEApplicationBase::createInstance = &JUCEUpdaterApplication::Create;
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (RelaunchDue())
    {
        ExecuteRelaunch(RelaunchArguments);
        return kExitCannotUpdate;
    }

    CLog::DestroyInstance();
    // 0, or kExitCannotUpdate when start-up was refused.
    return status;
}
