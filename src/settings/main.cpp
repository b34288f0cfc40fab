// The settings program. For now it only starts once and shows an empty window that the other
// programs can find on the window bus (and bring to the front); its settings window comes later.

#include <QApplication>
#include <QWidget>
#include <exception>
#include <memory>

#include "app/WindowGlue.h"
#include "common/Identities.h"
#include "platform/Trace.h"
#include "platform/linux/FlockInstanceLock.h"
#include "platform/linux/UnixWindowBus.h"

namespace {

using lumetra::app::FromUtf8;

// The settings program's window as far as it exists yet: found by its class and caption.
class TForm1 final : public QWidget {
  public:
    explicit TForm1(lumetra::platform::WindowBus& bus) {
        setObjectName("Form1");
        setWindowTitle(FromUtf8(lumetra::TarvikCaption));
        try {
            lumetra::platform::WindowHandlers handlers;
            handlers.onMessage = [](const lumetra::platform::WindowMessage&,
                                    std::shared_ptr<lumetra::platform::MessageReply> reply) {
                reply->Complete(0);
            };
            handlers.onBringToFront = [this] {
                lumetra::platform::Trace("front");
                lumetra::app::BringToFront(*this, false);
            };
            presence_ = std::make_unique<lumetra::app::BusPresence>(
                bus, lumetra::TarvikWindowClass, lumetra::TarvikCaption, std::move(handlers));
        } catch (const std::exception& error) {
            // Without the bus the window still works; only other programs cannot find it.
            lumetra::platform::Trace(
                "bus", std::string("settings window not on the bus: ") + error.what());
        }
    }

  private:
    std::unique_ptr<lumetra::app::BusPresence> presence_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace lumetra;
    platform::FlockInstanceLock lock;
    {
        platform::UnixWindowBus bus;
        if (CheckSingleInstance(lock, bus, TarvikIdentity)) {
            platform::Trace("exit", "another settings program runs");
            return 0;
        }
    }
    app::PreferGlibEventLoop();
    QApplication application(argc, argv);
    platform::UnixWindowBus bus;
    {
        TForm1 form(bus);
        app::TerminationSignals sessionEnd([&form] { form.close(); });
        form.show();
        QApplication::exec();
    }
    lock.Release(TarvikMutexName);
    platform::Trace("exit");
    return 0;
}
