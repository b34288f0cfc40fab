#pragma once
// Whether a screen reader runs: AT-SPI's ScreenReaderEnabled (property of org.a11y.Status on
// org.a11y.Bus /org/a11y/bus, on the session bus), read once without waiting and then followed
// through the bus's PropertiesChanged signal; or a client of the accessibility bus that listens
// for focus changes (what a screen reader started by hand, which leaves the flag false, does),
// asked of the bus's registry every two seconds.

#include <memory>

namespace lumetra::platform {

class AtSpiStatusWatch;

class AtSpiScreenReader {
  public:
    // Needs a QCoreApplication; the answer arrives from the event loop. Never throws: without a
    // session bus or without AT-SPI no screen reader is seen (traced).
    AtSpiScreenReader();
    ~AtSpiScreenReader();
    AtSpiScreenReader(const AtSpiScreenReader&) = delete;
    AtSpiScreenReader& operator=(const AtSpiScreenReader&) = delete;

    // The last values the buses told (the flag or a focus listener); false until they told.
    bool Runs() const;

  private:
    std::unique_ptr<AtSpiStatusWatch> watch_;
};

}  // namespace lumetra::platform
