#pragma once

#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

// Runs one step of a read-ahead hint. A damaged or unreadable structure ends the
// step quietly: the walk that follows meets it and reports it where it belongs.
// A cancellation goes through.
template <typename Action>
void unlessDamaged(Action&& action) {
    try {
        action();
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // left for the walk
    }
}

}  // namespace tvn
