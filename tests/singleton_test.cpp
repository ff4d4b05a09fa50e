// labels: threads
#include "basictools/CSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
// Counted across rounds; each test resets them at its start.
std::atomic<int> constructed{0};
std::atomic<int> destroyed{0};

class Counted : public CSingleton<Counted>
{
public:
    Counted()
    {
        // Each constructor run is counted, so the per-round checks can see a second construction.
        ++constructed;
        // Widen the window in which a second thread could slip past the creation check.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
    }
    ~Counted() override { ++destroyed; }
    int value = 7;
};

std::atomic<int> throwsLeft{0};

class Fragile : public CSingleton<Fragile>
{
public:
    Fragile()
    {
        // fetch_sub returns the previous value. With throwsLeft at 1, the first construction
        // throws and the next one sees 0 and succeeds.
        if (throwsLeft.fetch_sub(1) > 0)
            throw std::runtime_error("not yet");
    }
};
} // namespace

TEST(CSingleton, ConcurrentFirstUseConstructsOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    constructed = 0;
    destroyed = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        std::vector<Counted*> seen(kThreads, nullptr);
        // The barrier releases all eight threads together, so they race on the first GetInstance.
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(
                [&, t]
                {
                    start.arrive_and_wait();
                    seen[t] = Counted::GetInstance();
                    // The object must be whole when handed out.
                    EXPECT_EQ(seen[t]->value, 7);
                });
        for (auto& thread : threads)
            thread.join();
        for (Counted* instance : seen)
            EXPECT_EQ(instance, seen[0]);
        // One construction per round: all threads got the same object, and it was built only once.
        EXPECT_EQ(constructed.load(), round + 1);
        Counted::DestroyInstance();
        EXPECT_EQ(destroyed.load(), round + 1);
    }
}

TEST(CSingleton, DestroyThenGetBuildsAFreshInstance)
{
    constructed = 0;
    destroyed = 0;
    // Earlier tests destroyed their instance, so there is nothing to destroy here and the count
    // stays 0.
    Counted::DestroyInstance();
    EXPECT_EQ(destroyed.load(), 0) << "nothing to destroy yet";
    Counted* first = Counted::GetInstance();
    first->value = 99;
    EXPECT_EQ(Counted::GetInstance(), first);
    Counted::DestroyInstance();
    // A second destroy, with no instance, does nothing, so destroyed stays 1.
    Counted::DestroyInstance();
    EXPECT_EQ(destroyed.load(), 1);
    // The new instance is built fresh, so value is back to 7 and not the 99 written to the old
    // one.
    EXPECT_EQ(Counted::GetInstance()->value, 7);
    EXPECT_EQ(constructed.load(), 2);
    Counted::DestroyInstance();
}

TEST(CSingleton, ThrowingConstructorLeavesNoInstanceBehind)
{
    throwsLeft = 1;
    // The failed construction must leave no half-set instance behind, so the next call builds one.
    EXPECT_THROW(Fragile::GetInstance(), std::runtime_error);
    Fragile* instance = Fragile::GetInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(Fragile::GetInstance(), instance);
    Fragile::DestroyInstance();
}
