#pragma once

#include "basictools/CSingleton.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
// the records. A push or the stop wakes an idle worker at once; the 500 ms poll only bounds a wake-up
// that was missed.
class InstallThread : public CSingleton<InstallThread>
{
public:
    // Starts the worker.
    InstallThread();
    // Stops the worker after the job it is running, however long that takes (an idle worker stops at
    // once).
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
    void Wake();

    std::atomic<bool> stop{false};
    // Only for the worker's wait: the queues themselves stay lock-free.
    std::mutex wakeMutex;
    std::condition_variable wake;
    Queue requests;
    Queue completions;
    std::thread worker;
};

// The jobs themselves, run by the worker on a record it has taken. Each ends with the outcome in
// the record's status and never throws.
void RunInstallJob(Installer& installer);
void RunUninstallJob(Installer& installer);

} // namespace Velmora::UpdateManager
