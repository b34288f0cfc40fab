#pragma once
// A client of a session bus inside the test's own process (GIO), for calls whose answer time is
// what the test measures: no client program has to start first.

#include <chrono>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace lumetra::test {

class BusClient {
  public:
    // Connects to the bus at `address`; throws std::runtime_error when it cannot.
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    struct Answer {
        bool ok = false;
        std::string text;  // the value as GVariant prints it, or the error's message
        std::chrono::milliseconds took{0};
    };

    // org.freedesktop.DBus.Properties.Get of `property` of `interface` at `path` of `service`,
    // waiting at most `limit` for the answer.
    Answer GetProperty(const std::string& service, const std::string& path,
                       const std::string& interface, const std::string& property,
                       std::chrono::milliseconds limit);

    // Calls `method` (without arguments) of `interface` at `path` of `service`, waiting at most
    // `limit` for the answer.
    Answer Call(const std::string& service, const std::string& path, const std::string& interface,
                const std::string& method, std::chrono::milliseconds limit);

  private:
    GDBusConnection* connection_ = nullptr;
};

}  // namespace lumetra::test
