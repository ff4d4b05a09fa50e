#pragma once

// The user's hand on the X display for the end-to-end tests: reads what a window shows and clicks
// into it through the XTEST extension, as a real mouse would.
//
// Threads: one thread only.
class X11Pointer
{
public:
    X11Pointer();
    ~X11Pointer();
    X11Pointer(const X11Pointer&) = delete;
    X11Pointer& operator=(const X11Pointer&) = delete;

    bool IsOpen() const { return display != nullptr; }

    // The window's inside size; false when it is gone.
    bool Size(unsigned long window, int& width, int& height);
    // The colour (0xRRGGBB) shown at x, y of the window; -1 when it cannot be read.
    long Pixel(unsigned long window, int x, int y);
    // Moves the pointer to x, y of the window and clicks the left button there.
    bool Click(unsigned long window, int x, int y);

private:
    struct _XDisplay* display = nullptr;
};
