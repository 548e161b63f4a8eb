// vmodem: a virtual modem exchange on loopback (see exchange.h).
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "driver/platform/unique_fd.h"
#include "tools/vmodem/exchange.h"
#include "tools/vmodem/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vmodem::Options options;
  if (std::optional<std::string> err = vmodem::ParseOptions(args, options)) {
    std::fprintf(stderr, "vmodem: %s\nTry 'vmodem --help'.\n", err->c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(vmodem::kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::puts("vmodem " VERIDIAL_VERSION);
    return 0;
  }

  // Each line holds descriptors: as many as the system lets us have, and a
  // line count beyond that is refused before any port is offered.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  const long needed = vmodem::Exchange::DescriptorsNeeded(options.lines.size());
  if (files.rlim_cur != RLIM_INFINITY && static_cast<long>(files.rlim_cur) < needed) {
    std::fprintf(stderr, "vmodem: %zu lines need %ld file descriptors; the limit is %ld (ulimit -n)\n",
                 options.lines.size(), needed, static_cast<long>(files.rlim_cur));
    return 2;
  }

  // TERM and INT arrive through a signalfd so that poll() sees them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const dos::UniqueFd signal_fd(signalfd(-1, &mask, SFD_CLOEXEC));
  if (!signal_fd) {
    std::perror("vmodem: signalfd");
    return 1;
  }

  vmodem::Exchange exchange(std::move(options.lines), options.ring_interval);
  if (std::optional<std::string> err = exchange.Configure()) {
    std::fprintf(stderr, "vmodem: %s\n", err->c_str());
    return 2;
  }
  if (std::optional<std::string> err = exchange.Listen()) {
    std::fprintf(stderr, "vmodem: %s\n", err->c_str());
    return 1;
  }
  std::fputs(exchange.ReadyText().c_str(), stdout);
  std::fflush(stdout);
  return exchange.Run(signal_fd.get()) ? 0 : 1;
}
