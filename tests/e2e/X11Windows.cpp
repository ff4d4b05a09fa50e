#include "X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace
{

// Windows of other clients may go away between an event and the question about them: such errors
// are expected and must not end the process (Xlib's default handler exits).
int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

X11Windows::X11Windows()
{
    // The server resets when its last client leaves (the previous test's); a connection attempt
    // during that moment fails, so try for a while.
    for (int attempt = 0; attempt < 100 && display == nullptr; ++attempt)
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (display == nullptr)
        return;
    XSetErrorHandler(IgnoreErrors);
    // A window manager creates these atoms; JUCE only looks them up when it starts, so on a bare
    // X server they must exist before the program does, or it ignores WM_DELETE_WINDOW.
    XInternAtom(display, "WM_PROTOCOLS", False);
    XInternAtom(display, "WM_DELETE_WINDOW", False);
    XInternAtom(display, "_NET_WM_PING", False);
    XInternAtom(display, "WM_TAKE_FOCUS", False);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
}

X11Windows::~X11Windows()
{
    if (display != nullptr)
        XCloseDisplay(display);
}

X11Windows::Window X11Windows::Describe(unsigned long window)
{
    Window result;
    result.id = window;

    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr)
    {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            result.pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }

    // JUCE writes the title as UTF8_STRING, which XFetchName does not return: read the bytes.
    data = nullptr;
    if (XGetWindowProperty(display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr)
    {
        if (format == 8)
            result.title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }

    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) != 0)
        result.viewable = attributes.map_state == IsViewable;
    return result;
}

const std::vector<X11Windows::Window>& X11Windows::Mapped()
{
    if (display == nullptr)
        return mapped;
    XSync(display, False);
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            mapped.push_back(Describe(event.xmap.window));
    }
    return mapped;
}

std::vector<X11Windows::Window> X11Windows::MappedBy(pid_t pid)
{
    std::vector<Window> result;
    for (const Window& window : Mapped())
        if (window.pid == pid)
            result.push_back(window);
    return result;
}

void X11Windows::Walk(unsigned long parent, pid_t pid, const std::string& title, std::vector<Window>& found,
                      int depth)
{
    ::Window root = 0, parentOut = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &parentOut, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        const Window window = Describe(children[i]);
        if (window.viewable && window.pid == pid && window.title == title)
            found.push_back(window);
        // A window manager puts each client window into a frame of its own.
        if (depth < 2)
            Walk(children[i], pid, title, found, depth + 1);
    }
    if (children != nullptr)
        XFree(children);
}

std::vector<X11Windows::Window> X11Windows::Find(pid_t pid, const std::string& title)
{
    std::vector<Window> found;
    if (display != nullptr)
        Walk(DefaultRootWindow(display), pid, title, found, 0);
    return found;
}

bool X11Windows::RequestClose(unsigned long window)
{
    if (display == nullptr)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return sent != 0;
}
