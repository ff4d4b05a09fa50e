/*
 * Checks how EventSource delivers ProductChangedEvent and DownloadProgressEvent values to
 * IEventListener objects. Recorder appends "name:sku/type" to a shared log and then runs an
 * optional hook, so a test can change the listener set from inside a delivery. Source only exposes
 * how many listeners are registered. The tests pin down set semantics, call order by pointer
 * value, null handling, and which listeners a Fire reaches when the set changes during delivery.
 */
#include "updatemanager/src/Events.h"
#include <functional>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Velmora;
using namespace Velmora::UpdateManager;

namespace
{

struct Recorder : IEventListener<ProductChangedEvent>
{
    // The log is held by reference, so it must outlive every Recorder that shares it. Each entry
    // has the form "name:sku/type", for example "a:X/soft".
    Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void OnEvent(const ProductChangedEvent& event) override
    {
        log.push_back(name + ":" + event.sku + "/" + event.type);
        // The hook runs after the entry is logged, so a listener that removes itself still records
        // the event that caused the removal.
        if (onEvent)
            onEvent();
    }
    std::vector<std::string>& log;
    std::string name;
    std::function<void()> onEvent;
};

// Exposes the registered set to the test.
struct Source : EventSource<ProductChangedEvent>
{
    size_t Count() const { return listeners.size(); }
};

TEST(EventSource, AddTwiceRemoveOnceUnregisters)
{
    std::vector<std::string> log;
    Recorder a(log, "a");
    Source source;
    source.AddListener(&a);
    // A second add of the same pointer is ignored: the count stays at one and the listener hears
    // each event once.
    source.AddListener(&a);
    EXPECT_EQ(source.Count(), 1u);
    source.Fire({"X", "soft"});
    EXPECT_EQ(log, (std::vector<std::string>{"a:X/soft"}));

    source.RemoveListener(&a);
    source.RemoveListener(&a); // absent: nothing happens
    EXPECT_EQ(source.Count(), 0u);
    source.Fire({"Y", "soft"});
    EXPECT_EQ(log.size(), 1u);
}

TEST(EventSource, FiresInPointerOrderAndSkipsNull)
{
    std::vector<std::string> log;
    Recorder pair[2] = {{log, "low"}, {log, "high"}}; // consecutive: &pair[0] < &pair[1]
    Source source;
    // The null pointer must never be called. After the remove of null below, the count is still
    // the two real listeners.
    source.AddListener(nullptr);
    source.AddListener(&pair[1]);
    // "high" is added first, yet "low" is logged first, because delivery follows pointer order,
    // not the order of addition.
    source.AddListener(&pair[0]);
    source.Fire({"X", "soft"});
    EXPECT_EQ(log, (std::vector<std::string>{"low:X/soft", "high:X/soft"}));

    source.RemoveListener(nullptr);
    EXPECT_EQ(source.Count(), 2u);
}

TEST(EventSource, ListenersMayChangeTheSetWhileFiring)
{
    std::vector<std::string> log;
    Recorder pair[2] = {{log, "first"}, {log, "second"}};
    Source source;
    source.AddListener(&pair[0]);
    source.AddListener(&pair[1]);

    // The first listener removes itself and the second one: neither removed one is called again.
    pair[0].onEvent = [&]
    {
        source.RemoveListener(&pair[0]);
        source.RemoveListener(&pair[1]);
    };
    source.Fire({"X", "soft"});
    EXPECT_EQ(log, (std::vector<std::string>{"first:X/soft"}));
    EXPECT_EQ(source.Count(), 0u);

    // One added while firing is called from the next event on.
    log.clear();
    // pair[1] is added while Y is delivered. It misses Y and first hears Z, and it is called after
    // pair[0] because its address is higher.
    pair[0].onEvent = [&] { source.AddListener(&pair[1]); };
    source.AddListener(&pair[0]);
    source.Fire({"Y", "soft"});
    EXPECT_EQ(log, (std::vector<std::string>{"first:Y/soft"}));
    source.Fire({"Z", "soft"});
    EXPECT_EQ(log, (std::vector<std::string>{"first:Y/soft", "first:Z/soft", "second:Z/soft"}));
}

TEST(EventSource, PayloadsArriveUnchanged)
{
    struct ProgressListener : IEventListener<DownloadProgressEvent>
    {
        void OnEvent(const DownloadProgressEvent& event) override { seen = event; }
        DownloadProgressEvent seen;
    } listener;
    EventSource<DownloadProgressEvent> source;
    source.AddListener(&listener);
    // The braces fill sku, type, progress, finished and interrupted in that order. The two flags
    // differ, so a swap between them would show.
    source.Fire({"X", "soft", 0.25, false, true});
    EXPECT_EQ(listener.seen.sku, "X");
    EXPECT_EQ(listener.seen.type, "soft");
    EXPECT_DOUBLE_EQ(listener.seen.progress, 0.25);
    EXPECT_FALSE(listener.seen.finished);
    EXPECT_TRUE(listener.seen.interrupted);
}

} // namespace
