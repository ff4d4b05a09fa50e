#pragma once

#include <optional>

namespace Velmora::Platform
{

// The answer of the system's "proc translated" setting ("sysctl.proc_translated" on macOS): whether
// this Intel build runs translated on an ARM machine.
struct ProcTranslated
{
    bool success = false; // the setting could be read
    int value = 0;        // its value when read: 1 when translated, 0 when native
    int error = 0;        // errno of a failed read; ENOENT when the system has no such setting
};

// Reads the setting. Systems without it (Linux) fail with ENOENT.
//
// Threads: any thread may call it.
ProcTranslated QueryProcTranslated();

// Test seam, not used by the program: while set, QueryProcTranslated returns `answer` instead of
// asking the system; std::nullopt restores the system's answer.
void SetProcTranslatedForTesting(std::optional<ProcTranslated> answer);

} // namespace Velmora::Platform
