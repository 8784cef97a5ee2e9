// ReceiverOutput: where the receiver sends the text it shows (received lines, already
// masked, and its own messages such as "Listen at 514\r\n"). The window queues the text to
// its own thread; the headless viewer prints it or drops it.
#pragma once

#include <cstddef>

class ReceiverOutput {
  public:
    virtual ~ReceiverOutput() = default;
    // Called on the receiver thread. Must not wait for another thread (the window thread
    // may be waiting for the receiver to stop); the text is valid only during the call.
    virtual void ShowText(const char* text, size_t length) = 0;
};
