#pragma once

#include "ClosingHandler.h"

#include <string>

namespace LiveRelay {

// Where the live stream comes from. A source delivers its bytes to the
// relay's input from its reactor callbacks.
class Source : public ClosingHandler {
public:
    // False, reported, when the source cannot be opened.
    virtual bool start() = 0;
    // Returns when no callback of the source runs any more.
    virtual void stop() = 0;
    // One line for the operator: what the relay is taking its stream from.
    virtual std::string describe() const = 0;
};

} // namespace LiveRelay
