// Choosing the back end for a device name, and the in-memory device of the
// tests.
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>

#include "driver/serial/link.h"
#include "driver/serial/serial.h"
#include "driver/serial/tcp.h"
#include "driver/serial/testing.h"

namespace com {

namespace {

constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kMock = "mock:";

// Guards the map only; a device's state has its own mutex. FindMock lets go of this one before a
// caller locks the device, so the two are not held together.
std::mutex gMockMutex;
std::map<std::string, std::shared_ptr<testing::MockDevice>> gMocks;

std::shared_ptr<testing::MockDevice> FindMock(const std::string& name) {
  std::lock_guard<std::mutex> g(gMockMutex);
  auto it = gMocks.find(name);
  return it == gMocks.end() ? nullptr : it->second;
}

// "rfc2217://host:port" (an IPv6 host in brackets), an optional path or
// query after the port is ignored.
bool SplitUrl(const std::string& device, std::string& host, std::string& port, std::string& error) {
  std::string rest = device.substr(kRfc2217.size());
  size_t cut = rest.find_first_of("/?");
  if (cut != std::string::npos) rest.resize(cut);
  return SplitHostPort(rest, "rfc2217://host:port", host, port, error);
}

// Wakes the driver's wait on a mock device's descriptor.
void PokeMock(int fd) {
  // The eventfd adds this to its counter and stays readable until a read takes the whole count
  // back to zero, so several pokes before one read merge into a single wake.
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

class MockLink : public Link {
 public:
  explicit MockLink(std::shared_ptr<testing::MockDevice> d) : d_(std::move(d)) {}
  bool Open(const LineSettings& s, std::string& error) override {
    std::lock_guard<std::mutex> g(d_->m);
    if (d_->openFails) {
      error = "device refused to open";
      return false;
    }
    ++d_->opens;
    d_->settings = s;
    pace_.SetRate(d_->paced ? s.rate : 0);
    connection_ = d_->connection;
    return true;
  }
  bool Configure(const LineSettings& s, std::string&) override {
    std::lock_guard<std::mutex> g(d_->m);
    ++d_->configures;
    d_->settings = s;
    pace_.SetRate(d_->paced ? s.rate : 0);
    return true;
  }
  ssize_t Read(uint8_t* buf, size_t n) override {
    std::lock_guard<std::mutex> g(d_->m);
    if (d_->lost) return kLinkLost;
    if (d_->holdInput) {
      uint64_t v;
      (void)!read(d_->fd.get(), &v, sizeof v);  // HoldInput(false) wakes the driver again
      return kLinkAgain;
    }
    size_t k = std::min(n, d_->input.size());
    std::copy_n(d_->input.begin(), k, buf);
    d_->input.erase(0, k);
    if (d_->input.empty()) {
      uint64_t v;
      (void)!read(d_->fd.get(), &v, sizeof v);
    }
    return static_cast<ssize_t>(k);
  }
  void DropInput() override {
    std::lock_guard<std::mutex> g(d_->m);
    d_->input.clear();
    uint64_t v;
    (void)!read(d_->fd.get(), &v, sizeof v);
  }
  ssize_t Write(const uint8_t* buf, size_t n) override {
    std::lock_guard<std::mutex> g(d_->m);
    pacedUntil_.reset();
    if (d_->lost) return kLinkLost;
    size_t k = n;
    if (!d_->writeScript.empty()) {
      long r = d_->writeScript.front();
      d_->writeScript.pop_front();
      if (r == testing::MockDevice::kAgain) return kLinkAgain;
      if (r == testing::MockDevice::kLost) {
        d_->lost = true;
        return kLinkLost;
      }
      k = std::min<size_t>(n, static_cast<size_t>(r));
    }
    if (d_->room >= 0) k = std::min<size_t>(k, static_cast<size_t>(d_->room));
    if (k > 0) {
      k = pace_.Take(k);
      pacedUntil_ = pace_.ReadyAt();
    }
    if (d_->room >= 0) {
      d_->room -= static_cast<long>(k);
      if (d_->room == 0) {
        d_->lines &= ~kCts;
        PokeMock(d_->fd.get());
      }
    }
    if (k == 0) return kLinkAgain;
    d_->output.append(reinterpret_cast<const char*>(buf), k);
    d_->writes.push_back({k, std::this_thread::get_id()});
    d_->written.notify_all();
    if (d_->duringWrite) d_->duringWrite();
    return static_cast<ssize_t>(k);
  }
  void SetDtr(bool on) override {
    std::lock_guard<std::mutex> g(d_->m);
    d_->dtr = on;
  }
  void SetRts(bool on) override {
    std::lock_guard<std::mutex> g(d_->m);
    d_->rts = on;
  }
  void SetCtsFlow(bool on) override {
    std::lock_guard<std::mutex> g(d_->m);
    d_->ctsFlow = on;
  }
  int ModemLines() override {
    std::lock_guard<std::mutex> g(d_->m);
    return d_->lines;
  }
  int Fd() const override { return d_->fd.get(); }
  bool WritesAtOnce() const override { return connection_; }
  std::optional<PaceClock::time_point> PacedUntil() const override { return pacedUntil_; }
  void Close() override {
    std::lock_guard<std::mutex> g(d_->m);
    ++d_->closes;
  }

 private:
  std::shared_ptr<testing::MockDevice> d_;
  bool connection_ = false;
  Pace pace_;
  std::optional<PaceClock::time_point> pacedUntil_;  // of the last Write
};

}  // namespace

bool ComNetworkDevice(const std::string& device) { return device.starts_with(kRfc2217); }

std::string ComDeviceInUse(const std::string& device) {
  if (device.starts_with(kRfc2217) || device.starts_with(kMock) || IsStreamDevice(device)) return {};
  return TtyInUse(device);
}

bool DeviceReachable(const std::string& device, std::string& error) {
  if (device.starts_with(kRfc2217)) {
    // The connection itself is made by ComOpen, after its checks.
    std::string host, port;
    return SplitUrl(device, host, port, error);
  }
  // An unknown name and a device marked unreachable give the same error.
  if (device.starts_with(kMock)) {
    auto d = FindMock(device.substr(kMock.size()));
    if (d) {
      std::lock_guard<std::mutex> g(d->m);
      if (d->reachable) return true;
    }
    error = "no such device";
    return false;
  }
  if (IsStreamDevice(device)) return StreamReachable(device, error);
  return TtyReachable(device, error);
}

// The prefixes and stream names are tried first, because any other name is taken as a tty path.
// Nothing is opened here; that is left to Open. A mock's reachable flag is not looked at either,
// so a test can have a link made for a device that DeviceReachable refuses.
std::unique_ptr<Link> MakeLink(const std::string& device, std::string& error) {
  if (device.starts_with(kRfc2217)) {
    std::string host, port;
    if (!SplitUrl(device, host, port, error)) return nullptr;
    return MakeRfc2217Link(host, port);
  }
  if (device.starts_with(kMock)) {
    auto d = FindMock(device.substr(kMock.size()));
    if (!d) {
      error = "no such device";
      return nullptr;
    }
    return std::make_unique<MockLink>(d);
  }
  if (IsStreamDevice(device)) return MakeStreamLink(device, error);
  return MakeTtyLink(device);
}

namespace testing {

// Non-blocking, because Read and DropInput also read the counter when it may be zero, and would
// otherwise hang with the mutex held.
MockDevice::MockDevice() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
MockDevice::~MockDevice() = default;

void MockDevice::Feed(std::string_view bytes) {
  std::lock_guard<std::mutex> g(m);
  input.append(bytes);
  PokeMock(fd.get());
}

// Replaces the whole set: passing kDcd alone also turns CTS off.
void MockDevice::SetLines(int l) {
  std::lock_guard<std::mutex> g(m);
  lines = l;
  PokeMock(fd.get());
}

void MockDevice::AddRoom(long bytes) {
  std::lock_guard<std::mutex> g(m);
  // The first call on an unlimited device starts the limit from zero, so -1 and 10 give 10, not 9.
  // CTS comes back only when there is room.
  room = std::max(room, 0L) + bytes;
  if (room > 0) lines |= kCts;
  PokeMock(fd.get());
}

// Letting go must poke, since Read emptied the counter while the input was held.
void MockDevice::HoldInput(bool on) {
  std::lock_guard<std::mutex> g(m);
  holdInput = on;
  PokeMock(fd.get());
}

// Open does not clear this, so a link opened later on the same device is lost too.
void MockDevice::Lose() {
  std::lock_guard<std::mutex> g(m);
  lost = true;
  PokeMock(fd.get());
}

// Adds to results still queued. No poke is needed, as they matter only at the next Write.
void MockDevice::ScriptWrites(std::initializer_list<long> results) {
  std::lock_guard<std::mutex> g(m);
  writeScript.insert(writeScript.end(), results);
}

// A copy of everything accepted so far; reading it does not clear it.
std::string MockDevice::Output() {
  std::lock_guard<std::mutex> g(m);
  return output;
}

bool MockDevice::WaitForOutput(size_t size, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m);
  return written.wait_for(lk, timeout, [&] { return output.size() >= size; });
}

// A null device removes the name, and a name already in use gets the new device. Links made
// earlier keep the old one.
void RegisterMock(const std::string& name, std::shared_ptr<MockDevice> dev) {
  std::lock_guard<std::mutex> g(gMockMutex);
  if (dev)
    gMocks[name] = std::move(dev);
  else
    gMocks.erase(name);
}

}  // namespace testing

}  // namespace com
