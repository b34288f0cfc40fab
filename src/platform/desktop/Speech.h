#pragma once
// Speech through the service the user's screen reader speaks with, so that what the player says
// comes in the user's own voice, rate and language. SpeechDispatcherSpeech is the real one
// (speech-dispatcher, through libspeechd); FakeSpeech records what it was asked to say.

#include <memory>
#include <string>

namespace lumetra::platform {

enum class SpeechState {
    Silent,    // nothing asked yet, or the last text has been spoken to its end
    Speaking,  // the last text is on its way or being spoken
    Failed,    // the last text could not be given to the service; the trace says why
};

class Speech {
  public:
    virtual ~Speech() = default;

    // Starts saying `text` (UTF-8) and returns at once: the caller never waits on the service.
    // Whatever this object was still saying is cut short, so a sentence asked for again starts
    // again instead of queueing behind itself. State() is Speaking from here on until the text has
    // been spoken (Silent) or turns out not to reach the service (Failed).
    virtual void Say(const std::string& text) = 0;

    // Where the last Say stands. Never waits.
    virtual SpeechState State() const = 0;
};

// speech-dispatcher through libspeechd, on a connection of its own opened by the first Say (the
// library starts the service when the user's session has none running). Connecting and speaking
// happen on a thread of this object: a service that is missing, refuses the connection or does
// not answer within `answerMilliseconds` makes the Say Failed, with the reason traced once (as
// `speech`) until speaking works again. One instance per process: the library reports the end of
// a text to the process, not to a connection.
std::unique_ptr<Speech> MakeSpeechDispatcherSpeech(int answerMilliseconds = 3000);

}  // namespace lumetra::platform
