#pragma once

// client: vexa_call and its MCP bridge, a program of its own; it speaks the protocol with its
// own small socket code and uses envelope and base alone.

namespace adapter {

// The whole vexa_call program: parses the command line, then calls the service once or serves
// MCP on standard input and output. Returns the exit status: 0 for an "ok" answer, 1 for an
// "error" answer, 2 when nothing usable came back or the command line is wrong.
int run_vexa_call(int argc, char** argv);

}  // namespace adapter
