/*
 * Drives the X display for tests: the constructor keeps a connection only when the XTEST extension
 * is present, and it installs an error handler that ignores errors so that X errors do not end the
 * process. Size, Pixel and Click use the display without checking it, so they need IsOpen() to be
 * true.
 */
#include "X11Pointer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace
{

int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

X11Pointer::X11Pointer()
{
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor))
    {
        XCloseDisplay(display);
        display = nullptr;
        return;
    }
    XSetErrorHandler(IgnoreErrors);
}

X11Pointer::~X11Pointer()
{
    if (display != nullptr)
        XCloseDisplay(display);
}

bool X11Pointer::Size(unsigned long window, int& width, int& height)
{
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0)
        return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

long X11Pointer::Pixel(unsigned long window, int x, int y)
{
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return -1;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Only the low 24 bits are kept, which gives 0xRRGGBB without any alpha or padding bits.
    return static_cast<long>(pixel & 0xFFFFFF);
}

bool X11Pointer::Click(unsigned long window, int x, int y)
{
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child))
        return false;
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    // The release is delayed by 20 ms after the press, and XSync sends both events before the call
    // returns.
    XTestFakeButtonEvent(display, 1, False, 20);
    XSync(display, False);
    return true;
}
