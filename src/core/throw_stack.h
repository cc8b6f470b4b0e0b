#pragma once
// Call stacks for fault reports. A report written where a fault is caught shows the
// catcher's frames; what a reader needs is where the fault was thrown. Once
// KeepThrowStacks() has been called, every throw records the throwing thread's stack
// (raw return addresses, made readable only when a report asks for them).
#include <string>

namespace ks {

// From now on every throw keeps its stack for the throwing thread. Costs one stack walk
// per throw: the agent turns it on; tools that throw on bad input as a matter of course
// need not.
void KeepThrowStacks();

// The stack of the calling thread's most recent throw, one frame per line, innermost
// first, and forgets it; empty when none was kept since the last call.
std::string TakeThrowStack();

// The calling thread's stack here, one frame per line, the caller first.
std::string StackHere();

// The stack of the fault being handled if one was kept, else the stack here.
std::string FaultStack();

}  // namespace ks
