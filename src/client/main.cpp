#include <csignal>

#include "client/vexa_call.hpp"

int main(int argc, char** argv) {
  // A harness that closes the pipe mid-answer is a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return adapter::run_vexa_call(argc, argv);
}
