#pragma once

#include <chrono>
#include <functional>

// Asks `done` until it answers true or `limit` has passed, sleeping a few milliseconds between
// asks (never spinning: under ThreadSanitizer a spinning poll takes the core the thread it waits
// for needs). Returns the last answer, so a caller can assert that the wait ended in time.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
