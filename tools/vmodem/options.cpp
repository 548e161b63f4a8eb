/*
 * Turns the argument list into checked settings and reports the first problem as text, with an
 * empty optional meaning success. ParseOptions walks the arguments and hands each --line value to
 * ParseLine, which fills one LineSpec; rules that span several lines, such as duplicate numbers,
 * wait until the walk is over. Both functions write results as they go, so after an error the
 * output argument may be partly filled.
 */
#include "tools/vmodem/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace vmodem {

// The extern declaration in options.h gives this array external linkage; a namespace-scope const
// would otherwise be local to this file. The default of 6 seconds repeats Options::ring_interval,
// so change both together.
const char kUsage[] =
    "Usage: vmodem --line NUMBER:KIND:PORT:RATE[:COMMANDS] [--line ...] [--ring-interval SECONDS]\n"
    "\n"
    "A virtual modem exchange on 127.0.0.1: each --line is a Hayes modem with a\n"
    "telephone number, reached by its DTE through a TCP port.\n"
    "\n"
    "  NUMBER    the line's telephone number (digits, '*', '#'; '-', '_', '(', ')'\n"
    "            and '.' are allowed and ignored when matching a dial string)\n"
    "  KIND      rfc2217  an RFC 2217 (Telnet Com Port Control) port: modem lines\n"
    "                     DCD, RI, DSR, CTS reported, DTR and RTS set by the client\n"
    "            raw      plain bytes (a caller's terminal, nc), no modem lines\n"
    "            gateway  a modem-to-TCP gateway, no DTE: it answers at the first\n"
    "                     ring and connects the call to 127.0.0.1:PORT (as a\n"
    "                     modem-to-telnet gateway does); when that connection\n"
    "                     closes the call hangs up, and the other way round\n"
    "  PORT      TCP port on 127.0.0.1; 0 picks a free one (gateway: the port\n"
    "            its calls are connected to)\n"
    "  RATE      the modem's line rate in bit/s (a call runs at the lower of the\n"
    "            two lines' rates, data paced at RATE/10 bytes per second)\n"
    "  COMMANDS  settings applied at start and restored by ATZ, e.g. ATS0=1\n"
    "            (several separated by ';' or joined: ATS0=1E0)\n"
    "\n"
    "  --ring-interval SECONDS  time between RINGs (default 6, fractions allowed)\n"
    "  -h, --help               this text\n"
    "  --version                the version\n"
    "\n"
    "When every port listens, one line per modem is printed on standard output:\n"
    "  NUMBER KIND 127.0.0.1:PORT\n"
    "A log of what each modem does goes to standard error. SIGTERM or SIGINT ends it.\n";

namespace {

// Accepts one to nine decimal digits, so signs and spaces fail. The largest value, 999999999, fits
// a 32-bit long, which is why strtol needs no overflow check.
std::optional<long> Integer(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

std::optional<std::string> ParseLine(const std::string& text, LineSpec& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at the first four colons only, so COMMANDS may contain colons itself. For
  // "555:raw:0:2400:ATS0=1" start ends at the "A"; without a fifth field it becomes npos.
  for (int k = 0; k < 4; ++k) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) {
      parts.push_back(text.substr(start));
      start = std::string::npos;
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() < 4)
    return "--line \"" + text + "\": expected NUMBER:KIND:PORT:RATE[:COMMANDS]";
  // substr would throw on npos, hence the test. After a trailing colon start equals the text's
  // length, which substr accepts and turns into an empty string.
  spec.commands = start == std::string::npos ? "" : text.substr(start);

  spec.number = parts[0];
  for (char c : spec.number) {
    bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '-' || c == '_' || c == '(' || c == ')' ||
              c == '.';
    if (!ok) return "--line \"" + text + "\": the number may hold digits, '*', '#', '-', '_', '(', ')' and '.'";
  }
  // number keeps the user's spelling for messages, while digits is the form ParseOptions compares
  // for duplicates.
  std::optional<std::string> digits = DialDigits(spec.number);
  if (!digits || digits->empty()) return "--line \"" + text + "\": the number has no digits";
  spec.digits = *digits;

  if (parts[1] == "rfc2217") {
    spec.kind = Kind::kRfc2217;
  } else if (parts[1] == "raw") {
    spec.kind = Kind::kRaw;
  } else if (parts[1] == "gateway") {
    spec.kind = Kind::kGateway;
  } else {
    return "--line \"" + text + "\": KIND must be rfc2217, raw or gateway, not \"" + parts[1] + "\"";
  }
  std::optional<long> port = Integer(parts[2]);
  if (!port || *port > 65535) return "--line \"" + text + "\": PORT must be 0 to 65535";
  // Needs spec.kind already set: 0 asks for a free port when listening, but is no destination for
  // a gateway's calls.
  if (spec.kind == Kind::kGateway && *port == 0)
    return "--line \"" + text + "\": a gateway's PORT is the TCP port it connects calls to (1 to 65535)";
  spec.port = static_cast<int>(*port);
  std::optional<long> rate = Integer(parts[3]);
  if (!rate || *rate < 50 || *rate > 10000000) return "--line \"" + text + "\": RATE must be 50 to 10000000 bit/s";
  spec.rate = *rate;
  return std::nullopt;
}

std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t k = 0; k < args.size(); ++k) {
    std::string arg = args[k];
    std::string value;
    bool has_value = false;
    // Cuts at the first '=' only, so "--line=555:raw:0:2400:ATS0=1" keeps "ATS0=1" intact.
    // has_value lets "--line=" count as an empty value instead of consuming the next argument.
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_value = true;
      }
    }
    // Advances k when the value is a separate argument, so call it at most once per option. The
    // next argument is taken even if it starts with "--".
    auto take = [&]() -> std::optional<std::string> {
      if (has_value) return value;
      if (k + 1 >= args.size()) return std::nullopt;
      return args[++k];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--line") {
      std::optional<std::string> v = take();
      if (!v) return std::string("--line needs NUMBER:KIND:PORT:RATE[:COMMANDS]");
      LineSpec spec;
      if (auto err = ParseLine(*v, spec)) return err;
      options.lines.push_back(std::move(spec));
    } else if (arg == "--ring-interval") {
      std::optional<std::string> v = take();
      if (!v) return std::string("--ring-interval needs a number of seconds");
      char* end = nullptr;
      // strtod sets errno on a range error but never clears it, so an old value would reject good
      // input.
      errno = 0;
      double d = std::strtod(v->c_str(), &end);
      // An empty string also leaves end at the terminator, so it is tested separately. NaN would
      // slip past both range comparisons, which isfinite prevents.
      if (v->empty() || *end != '\0' || errno != 0 || !std::isfinite(d) || d < 0.05 || d > 3600)
        return "--ring-interval \"" + *v + "\": expected seconds from 0.05 to 3600";
      options.ring_interval = d;
    } else {
      return "unknown argument \"" + arg + "\"";
    }
  }
  // Comes after the loop, so a bad argument is still reported beside --help, but before the demand
  // for a --line.
  if (options.help || options.version) return std::nullopt;
  if (options.lines.empty()) return std::string("no --line given");
  std::set<std::string> numbers;
  std::set<int> ports;
  for (const LineSpec& spec : options.lines) {
    if (!numbers.insert(spec.digits).second) return "number " + spec.number + " is given twice";
    // The insert must stay last, so that exempt ports never enter the set. Two raw lines on port 0
    // pass, as do a raw line and a gateway both naming 7000; two raw lines on 7000 fail.
    if (spec.kind != Kind::kGateway && spec.port != 0 && !ports.insert(spec.port).second)
      return "port " + std::to_string(spec.port) + " is given twice";
  }
  return std::nullopt;
}

}  // namespace vmodem
