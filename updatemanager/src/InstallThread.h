#pragma once

#include "basictools/CSingleton.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <thread>

namespace Velmora::UpdateManager
{

class Installer;

// The one worker thread that runs install and uninstall jobs away from the window's thread.
//
// Threads: the update manager's thread is the only one that calls PushInstaller, HasFinished and
// PopFinished (single producer of the request queue, single consumer of the completion queue); the
// worker is the other end of both. Neither side takes a lock. A pushed record belongs to the worker
// until it comes back through PopFinished: the worker writes its status (with release ordering),
// progress and component statuses, and the owner must not touch it meanwhile. The queues do not own
// the records.
class InstallThread : public CSingleton<InstallThread>
{
public:
    // Starts the worker.
    InstallThread();
    // Stops the worker after the job it is running, however long that takes (an idle worker notices
    // within its 500 ms poll).
    ~InstallThread() override;

    // Queues the record for the worker. False for a null record and, with a log line, when 128
    // records are already waiting.
    bool PushInstaller(Installer* installer);

    // A finished record is waiting to be popped.
    bool HasFinished();
    // The oldest finished record, or null.
    Installer* PopFinished();

private:
    using Queue = boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<128>>;

    void Run();

    std::atomic<bool> stop{false};
    Queue requests;
    Queue completions;
    std::thread worker;
};

// The jobs themselves, run by the worker on a record it has taken. Each ends with the outcome in
// the record's status and never throws.
void RunInstallJob(Installer& installer);
void RunUninstallJob(Installer& installer);

} // namespace Velmora::UpdateManager
