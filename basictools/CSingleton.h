#pragma once

#include <atomic>
#include <mutex>

// Base of every process-wide object. T derives publicly from CSingleton<T> and has a virtual
// destructor.
//
// Threads: GetInstance may be called from any thread; the first callers race safely and the
// constructor runs once. DestroyInstance must not race with users of the instance (the program
// calls it at exit).
template <typename T> class CSingleton
{
public:
    static T* GetInstance()
    {
        if (created.load(std::memory_order_acquire))
            return holder.instance;
        std::lock_guard<std::mutex> lock(mutex);
        if (!created.load(std::memory_order_relaxed))
        {
            // A throwing constructor frees its memory and leaves holder and flag as they were.
            T* fresh = new T();
            delete holder.instance;
            holder.instance = fresh;
            created.store(true, std::memory_order_release);
        }
        return holder.instance;
    }

    static void DestroyInstance()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (created.load(std::memory_order_relaxed))
        {
            T* old = holder.instance;
            holder.instance = nullptr;
            created.store(false, std::memory_order_release);
            delete old;
        }
    }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;

private:
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    // Deletes an instance still alive at process exit and clears the flag, so that a use during
    // the rest of the exit creates a fresh instance instead of reaching a deleted one.
    struct Holder
    {
        T* instance = nullptr;
        ~Holder()
        {
            T* old = instance;
            instance = nullptr;
            created.store(false, std::memory_order_release);
            delete old;
        }
    };

    static inline Holder holder;
    static inline std::atomic<bool> created{false};
    static inline std::mutex mutex;
};
