// q418shop: a workshop of simulated Q418s for the many-machine benchmarks.
// Each machine is a simulator behind its own paced line (q418::sim::Relay),
// all in this one process so that the programs measured have the CPU to
// themselves as far as possible; a pump thread joins each relay's side B to
// its simulator. Writes a settings file with one [Machine mNN] per machine
// (Port= the relay's side A), prints "ready" and serves until stdin closes.
//
// usage: q418shop N SETTINGS FILES_DIR [BAUD=115200] [CHUNK=16]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/Relay.h"
#include "sim/Simulator.h"

namespace fs = std::filesystem;

namespace {

int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: q418shop N SETTINGS FILES_DIR [BAUD=115200] [CHUNK=16]\n");
    return 64;
  }
  const int count = std::atoi(argv[1]);
  const std::string settings = argv[2];
  const fs::path files = argv[3];
  const auto baud = static_cast<std::uint32_t>(argc > 4 ? std::atoi(argv[4]) : 115200);
  const auto chunk = static_cast<std::size_t>(argc > 5 ? std::atoi(argv[5]) : 16);

  std::vector<std::pair<std::string, std::string>> contents;
  for (const auto& e : fs::directory_iterator(files)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    contents.emplace_back(e.path().filename().string(), ss.str());
  }

  std::vector<std::unique_ptr<q418::sim::Simulator>> sims;
  std::vector<std::unique_ptr<q418::sim::Relay>> relays;
  std::vector<int> fds;  // pairs: relay side B, simulator
  std::ofstream ini(settings);
  for (int i = 0; i < count; ++i) {
    q418::sim::SimulatorOptions o;
    o.memorySizeKb = 64 * 1024;
    sims.push_back(std::make_unique<q418::sim::Simulator>(o));
    for (const auto& [name, data] : contents) sims.back()->PutFile(name, data);
    const std::string device = sims.back()->Start();
    q418::sim::RelayOptions r;
    r.baud = baud;
    r.chunk = chunk;
    relays.push_back(std::make_unique<q418::sim::Relay>(r));
    relays.back()->Start();
    fds.push_back(OpenRaw(relays.back()->PathB()));
    fds.push_back(OpenRaw(device));
    char name[16];
    std::snprintf(name, sizeof name, "m%02d", i + 1);
    ini << "[Machine " << name << "]\nPort=" << relays.back()->PathA() << "\n";
  }
  ini.close();

  int stop[2];
  if (::pipe(stop) != 0) return 1;
  std::thread pump([&] {
    std::vector<pollfd> polls;
    for (const int fd : fds) polls.push_back({fd, POLLIN, 0});
    polls.push_back({stop[0], POLLIN, 0});
    char buf[4096];
    for (;;) {
      if (::poll(polls.data(), polls.size(), -1) < 0) continue;
      if (polls.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        const ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
        if (n > 0) WriteAll(fds[i ^ 1], buf, static_cast<std::size_t>(n));
      }
    }
  });
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  [[maybe_unused]] const ssize_t n = ::write(stop[1], "x", 1);
  pump.join();
  return 0;
}
