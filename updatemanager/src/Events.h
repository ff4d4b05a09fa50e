#pragma once

#include <set>
#include <string>
#include <vector>

namespace Velmora
{

template <typename T> class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const T& event) = 0;
};

// Typed publish/subscribe. Not locked: listeners are added, removed and fired on one thread (in
// the updater the GUI message thread). The source does not own its listeners.
template <typename T> class EventSource
{
public:
    virtual ~EventSource() = default;

    // A second add of the same pointer changes nothing.
    void AddListener(IEventListener<T>* listener) { listeners.insert(listener); }
    void RemoveListener(IEventListener<T>* listener) { listeners.erase(listener); }

    // Calls every registered non-null listener synchronously, in pointer order.
    void Fire(const T& event)
    {
        // A listener may add or remove listeners (itself included) from OnEvent: walk a snapshot,
        // and skip those removed meanwhile, so no iterator is invalidated and no removed (maybe
        // already deleted) listener is called.
        const std::vector<IEventListener<T>*> snapshot(listeners.begin(), listeners.end());
        for (IEventListener<T>* listener : snapshot)
        {
            if (listener != nullptr && listeners.count(listener) != 0)
                listener->OnEvent(event);
        }
    }

protected:
    std::set<IEventListener<T>*> listeners;
};

} // namespace Velmora

namespace Velmora::UpdateManager
{

// The set of products or their data changed: re-read everything.
struct ProductListChangedEvent
{
};

// This product's record changed (status or data).
struct ProductChangedEvent
{
    std::string sku;
    std::string type;
};

// A download step of this product was observed. While the download runs, progress is a fraction
// from 0 to 1; the completion event sets finished.
struct DownloadProgressEvent
{
    std::string sku;
    std::string type;
    double progress = 0.0;
    bool finished = false;
    bool interrupted = false;
};

// An install or uninstall job of this product ended.
struct InstallFinishedEvent
{
    std::string sku;
    std::string type;
    bool success = false;
    bool uninstall = false;
};

} // namespace Velmora::UpdateManager
