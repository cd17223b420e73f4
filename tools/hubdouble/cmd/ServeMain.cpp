// hubdouble: serves a folder of model repositories over the hub protocol on 127.0.0.1 until
// it receives SIGINT or SIGTERM.
//   hubdouble <folder> [--port N] [--port-file F]
// With --port-file the chosen port is written to F once the double listens.
#include "tools/hubdouble/HubDouble.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string folder;
  std::string portFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (folder.empty() && arg.rfind("--", 0) != 0) {
      folder = arg;
    } else {
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::cerr << "usage: hubdouble <folder> [--port N] [--port-file F]\n";
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    hubdouble::HubDouble hub(folder, port);
    std::cout << "Serving " << folder << " at " << hub.baseURL() << " (second host "
              << hub.otherBaseURL() << ")" << std::endl;
    if (!portFile.empty()) {
      const std::string temporary = portFile + ".tmp";
      std::ofstream(temporary) << hub.port() << "\n";
      std::rename(temporary.c_str(), portFile.c_str());
    }
    int received = 0;
    sigwait(&signals, &received);
    std::cout << "Stopping after " << hub.requests().size() << " requests" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "hubdouble: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
