// The foreground on X11 with AT-SPI: the active window is the window manager's
// _NET_ACTIVE_WINDOW, its program the class part of its WM_CLASS (Qt sets it to the program's
// file name); the screen reader comes from AtSpiScreenReader.

#include "platform/desktop/AtSpiScreenReader.h"
#include "platform/desktop/Foreground.h"
#include "platform/trace/Trace.h"

// After every other header: Xlib's macros (None, Status, Bool) would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

namespace lumetra::platform {

namespace {

// Xlib reports a failed request (a window that went away between two calls) through a
// process-wide handler whose default ends the program; while we ask, such errors are dropped.
int DropError(Display*, XErrorEvent*) {
    return 0;
}

class X11Foreground final : public Foreground {
  public:
    X11Foreground() {
        const char* name = std::getenv("DISPLAY");
        if (name != nullptr && *name != '\0')
            display_ = XOpenDisplay(name);
        if (display_ == nullptr) {
            Trace("foreground", "no X display: the active program is not known");
            return;
        }
        activeAtom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        typeAtom_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        dialogTypeAtom_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        stateAtom_ = XInternAtom(display_, "_NET_WM_STATE", False);
        modalAtom_ = XInternAtom(display_, "_NET_WM_STATE_MODAL", False);
    }
    ~X11Foreground() override {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    X11Foreground(const X11Foreground&) = delete;
    X11Foreground& operator=(const X11Foreground&) = delete;

    std::string ActiveProgram() override {
        if (display_ == nullptr)
            return {};
        XErrorHandler earlier = XSetErrorHandler(DropError);
        std::string program;
        const Window active = ActiveWindow();
        if (active != None) {
            XClassHint hint{};
            if (XGetClassHint(display_, active, &hint) != 0) {
                if (hint.res_class != nullptr)
                    program = hint.res_class;
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        XSync(display_, False);
        XSetErrorHandler(earlier);
        return program;
    }

    bool ActiveIsDialog() override {
        if (display_ == nullptr)
            return false;
        XErrorHandler earlier = XSetErrorHandler(DropError);
        bool dialog = false;
        const Window active = ActiveWindow();
        if (active != None) {
            Window owner = None;
            dialog = (XGetTransientForHint(display_, active, &owner) != 0 && owner != None) ||
                     HasAtom(active, typeAtom_, dialogTypeAtom_) ||
                     HasAtom(active, stateAtom_, modalAtom_);
        }
        XSync(display_, False);
        XSetErrorHandler(earlier);
        return dialog;
    }

    bool ScreenReaderRuns() override { return screenReader_.Runs(); }

  private:
    // Whether the atom list `property` of `window` holds `wanted`.
    bool HasAtom(Window window, Atom property, Atom wanted) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int got = XGetWindowProperty(display_, window, property, 0, 32, False, XA_ATOM, &type,
                                           &format, &count, &after, &data);
        bool found = false;
        if (got == Success && data != nullptr && type == XA_ATOM && format == 32) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
        }
        if (data != nullptr)
            XFree(data);
        return found;
    }

    Window ActiveWindow() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int got = XGetWindowProperty(display_, DefaultRootWindow(display_), activeAtom_, 0, 1,
                                           False, XA_WINDOW, &type, &format, &count, &after, &data);
        Window active = None;
        if (got == Success && data != nullptr && type == XA_WINDOW && format == 32 && count == 1)
            active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr)
            XFree(data);
        return active;
    }

    Display* display_ = nullptr;
    Atom activeAtom_ = None;
    Atom typeAtom_ = None;
    Atom dialogTypeAtom_ = None;
    Atom stateAtom_ = None;
    Atom modalAtom_ = None;
    AtSpiScreenReader screenReader_;
};

}  // namespace

std::unique_ptr<Foreground> OpenForeground() {
    return std::make_unique<X11Foreground>();
}

}  // namespace lumetra::platform
