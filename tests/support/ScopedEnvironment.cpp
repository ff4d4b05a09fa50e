/*
 * Sets or removes one environment variable for the object's lifetime, then restores its earlier
 * value or its absence.
 */
#include "support/ScopedEnvironment.h"

#include <cstdlib>
#include <utility>

ScopedEnvironment::ScopedEnvironment(std::string variable, const std::optional<std::string>& value)
    : name(std::move(variable))
{
    // The old value is copied, since setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name.c_str()))
        saved = old;
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (saved)
        ::setenv(name.c_str(), saved->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
