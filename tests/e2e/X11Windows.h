#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A small client of the X display for tests and benchmarks that run the real updater: it sees
// which top-level windows get mapped and by which process (_NET_WM_PID), and closes a window the
// way a window manager's close button does (a WM_DELETE_WINDOW client message).
//
// Threads: one thread only.
class X11Windows
{
public:
    struct Window
    {
        unsigned long id = 0;
        long pid = -1; // -1 when the window names no process (or is gone)
        std::string title;
        bool viewable = false;
    };

    // Connects to $DISPLAY and starts recording the windows mapped from now on. Creates the window
    // manager's protocol atoms, which programs started afterwards then use.
    X11Windows();
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    bool IsOpen() const { return display != nullptr; }

    // Reads the pending events; returns every window mapped since construction (in order), with
    // its owner and title as read when its map event was handled.
    const std::vector<Window>& Mapped();
    // The mapped windows of one process.
    std::vector<Window> MappedBy(pid_t pid);

    // The windows now on screen (viewable, at any depth) that belong to pid and carry the title.
    std::vector<Window> Find(pid_t pid, const std::string& title);

    // Asks the window to close, as a window manager would. False when it cannot be sent.
    bool RequestClose(unsigned long window);

private:
    Window Describe(unsigned long window);
    void Walk(unsigned long parent, pid_t pid, const std::string& title, std::vector<Window>& found,
              int depth);

    struct _XDisplay* display = nullptr;
    std::vector<Window> mapped;
};
