#include "updater/JUCEUpdaterApplication.h"

#include "basictools/CLog.h"
#include "updater/CommandLine.h"
#include "updater/RepaintRate.h"

#include <iostream>
#include <optional>

namespace Velmora::Updater
{

namespace
{

int processArgc = 0;
const char* const* processArgv = nullptr;

} // namespace

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    lookAndFeel.reset();
    window.reset();
}

void JUCEUpdaterApplication::SetProcessArguments(int argc, const char* const* argv)
{
    processArgc = argc;
    processArgv = argv;
}

juce::JUCEApplicationBase* JUCEUpdaterApplication::Create()
{
    return new JUCEUpdaterApplication();
}

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return JUCE_APPLICATION_NAME_STRING;
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return JUCE_APPLICATION_VERSION_STRING;
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    // Several products may be updated at the same time.
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLine*/)
{
    const CommandLine commandLine = ParseCommandLine(processArgc, processArgv);
    if (!commandLine.valid)
    {
        PrintUsage(std::cout);
        // Ends JUCE's main before the message loop runs; main returns this status.
        setApplicationReturnValue(kExitCannotUpdate);
        quit();
        return;
    }
    RelaunchArguments = commandLine.relaunchArguments;
    RelaunchProgramGiven = !commandLine.relaunchArguments.empty();

    auto fresh = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(fresh.get());
    lookAndFeel = std::move(fresh);
    // Before the window exists: its native window picks its repaint rate when it is created.
    LimitRepaintRate();

    const std::optional<std::string> failure = RunCatchingAll(
        [&]
        {
            window =
                std::make_unique<UpdaterWindow>(commandLine.sku, commandLine.server, commandLine.affinity);
            // Ends the process with status 1 itself when the product cannot be updated.
            window->Start();
        });
    if (failure)
    {
        // An exception must not cross JUCE's start-up: nothing can be done, so say so by the status.
        CLog::GetInstance()->Log(kInitCategory, LogLevel::Except, "Updater window failed: ", *failure);
        setApplicationReturnValue(kExitCannotUpdate);
        quit();
    }
}

void JUCEUpdaterApplication::shutdown()
{
    if (window)
    {
        RelaunchRequested = window->IsRelaunchRequested();
        AddUpdateOutcome(RelaunchArguments, window->IsUpdateSucceeded());
        window.reset();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/) {}

void JUCEUpdaterApplication::memoryWarningReceived() {}

bool JUCEUpdaterApplication::backButtonPressed()
{
    return false;
}

} // namespace Velmora::Updater
