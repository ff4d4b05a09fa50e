#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Base of every process-wide object. T derives publicly from CSingleton<T> and has a virtual
// destructor. GetInstance may be called from any thread; DestroyInstance only when no other thread
// uses the instance any more (the program calls it at exit).
template <typename T> class CSingleton
{
public:
    static T* GetInstance()
    {
        if (created.load(std::memory_order_acquire))
            return holder.get();
        std::lock_guard<std::mutex> lock(mutex);
        if (!created.load(std::memory_order_relaxed))
        {
            // A throwing constructor leaves the holder and the flag as they were.
            std::unique_ptr<T> fresh(new T());
            holder = std::move(fresh);
            created.store(true, std::memory_order_release);
        }
        return holder.get();
    }

    static void DestroyInstance()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (created.load(std::memory_order_relaxed))
        {
            std::unique_ptr<T> old = std::move(holder);
            created.store(false, std::memory_order_release);
            old.reset();
        }
    }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;

private:
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    static inline std::unique_ptr<T> holder;
    static inline std::atomic<bool> created{false};
    static inline std::mutex mutex;
};
