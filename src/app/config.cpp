/*
 * Turns a command line into one checked configuration and holds the usage text. explodeGluedFlags
 * first rewrites glued and slash forms as plain dash options, then the option parser fills local
 * strings and Config fields, and parseArgs checks those strings with the two decimal parsers. The
 * order matters: option conflicts, the handle and the positional arguments are settled before
 * applyDropFile runs, and the check for an inherited socket comes last because the drop file may
 * supply it. parseArgs returns at the first error it meets, with a default Config beside it.
 */
#include "app/config.h"

#include <limits>

#include "app/flags.h"
#include "app/terminal.h"
#include "base/platform.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kromlet {
namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// -Dpath or -Sdesc: the letter glued to a value that is neither "=..." nor "-...".
bool gluedText(const std::string& arg, char letter) {
  // Two characters, such as "-D". The size test that follows rules out a bare option and makes
  // arg[2] valid to read; "-D=x" is left whole because the option parser takes the "=" form
  // itself.
  const std::string prefix = {'-', letter};
  return arg.size() > 2 && startsWith(arg, prefix) && arg[2] != '=' && arg[2] != '-';
}

}  // namespace

std::optional<std::uint64_t> parseDecimalU64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 the digit 5 gives that same number as the limit and passes, reaching the
    // 64-bit maximum; the digit 6 lowers the limit by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as an empty text; the loop would let both through as 0.
  if (text.empty()) return std::nullopt;
  // Accumulate towards the sign so that the minimum is reachable.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once saturated, the loop runs on just to check the characters, so an overlong number ending
    // in a letter is still refused.
    if (saturated) continue;
    int d = c - '0';
    if (negative) {
      // Division truncates towards zero. With v at -922337203685477580 the digit 8 gives that same
      // limit and reaches kMin exactly, while 9 gives -922337203685477579 and saturates.
      if (v < (kMin + d) / 10) {
        v = kMin, saturated = true;
      } else {
        v = v * 10 - d;
      }
    } else if (v > (kMax - d) / 10) {
      v = kMax, saturated = true;
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

bool gluedNumeric(const std::string& arg, const std::string& prefix) {
  if (arg.size() <= prefix.size() || !startsWith(arg, prefix)) return false;
  // parseDecimalU64 refuses "=" and "-" along with every other non-digit.
  return parseDecimalU64(std::string_view(arg).substr(prefix.size())).has_value();
}

std::vector<std::string> explodeGluedFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::string arg : args) {
    // Rewriting comes before splitting, so /H1234 becomes -H1234 and then -H and 1234. A lone "/"
    // and a leading "//" stay as they are. Option values get the same treatment, because this step
    // does not know which arguments are values.
    bool slashSwitch = arg.size() >= 2 && arg[0] == '/' && arg[1] != '/' &&
                       !(kSlashStartsPaths && arg.find('/', 1) != std::string::npos);
    if (slashSwitch) arg[0] = '-';
    // Only the upper-case -H and -N are split: -h and -n name no option, and
    // splitting -h1234 would turn a mistyped handle into a help request.
    if (gluedNumeric(arg, "-H") || gluedNumeric(arg, "-N") || gluedText(arg, 'D') ||
        gluedText(arg, 'S')) {
      out.push_back(arg.substr(0, 2));
      out.push_back(arg.substr(2));
    } else {
      out.push_back(std::move(arg));
    }
  }
  return out;
}

Result<Config> parseArgs(const ProcessContext& ctx, const std::vector<std::string>& args,
                         std::ostream& diag) {
  Config cfg;
  // Kept as text so that empty can mean not given and errors can quote what was typed. The node
  // number is bound to an integer instead, so the option parser judges it and accepts 0x10, which
  // the handle and the baud rate refuse.
  std::string handleText, fileText, baudText;
  FlagSet flags("kromlet");
  // Both spellings write to one variable, so the later one wins: -H 5 --handle 6 leaves 6.
  flags.stringVar(&handleText, "H");
  flags.stringVar(&handleText, "handle");
  flags.int32Var(&cfg.node, "N");
  flags.int32Var(&cfg.node, "node");
  flags.stringVar(&cfg.door32, "D");
  flags.stringVar(&cfg.door32, "door32");
  flags.stringVar(&cfg.sockDesc, "S");
  flags.stringVar(&cfg.sockDesc, "socket");
  flags.stringVar(&cfg.wsURL, "ws");
  flags.boolVar(&cfg.local, "local");
  flags.boolVar(&cfg.wsUpgraded, "ws-upgraded");
  flags.stringVar(&fileText, "f");
  flags.stringVar(&fileText, "file");
  flags.stringVar(&baudText, "b");
  flags.stringVar(&baudText, "baud");
  if (Error err = flags.parse(explodeGluedFlags(args), diag); !err.ok()) return {{}, err};
  // The server's side of a link that is already upgraded: no URL to dial or
  // to shake hands with, and no console.
  if (cfg.wsUpgraded && !cfg.wsURL.empty())
    return {{}, Error::message("--ws-upgraded cannot be used with --ws")};
  if (cfg.wsUpgraded && cfg.local)
    return {{}, Error::message("--ws-upgraded cannot be used with --local")};

  if (!handleText.empty()) {
    std::optional<std::uint64_t> h = parseDecimalU64(handleText);
    if (!h) return {{}, Error::message("invalid socket handle " + quote(handleText))};
    if (*h == 0) {
      cfg.local = true;  // a handle of 0 means a local logon
    } else {
      cfg.handle = *h;
      cfg.hasHandle = true;
    }
  }

  const std::vector<std::string>& rest = flags.args();
  std::size_t next = 0;
  cfg.ansiPath = fileText;
  // Positional arguments fill what the options left empty, path first: after -b 9600 a single one
  // is the path, after -f A.ANS it is the baud rate. A surplus argument is reported before the
  // baud text is checked.
  if (cfg.ansiPath.empty() && next < rest.size()) cfg.ansiPath = rest[next++];
  if (baudText.empty() && next < rest.size()) baudText = rest[next++];
  if (next < rest.size()) return {{}, Error::message("unexpected argument " + quote(rest[next]))};
  if (cfg.ansiPath.empty()) return {{}, Error::message("ANSI file path is required")};
  if (baudText.empty()) return {{}, Error::message("simulated baud rate is required")};

  std::optional<std::int64_t> baud = parseSignedDecimal(baudText);
  // A number beyond 64 bits arrives as the nearest limit and fails this range test too, so the
  // narrowing cast below loses nothing. -0 passes as 0.
  if (!baud || *baud < 0 || *baud > std::numeric_limits<std::int32_t>::max())
    return {{}, Error::message("invalid baud rate " + quote(baudText))};
  cfg.baud = static_cast<std::int32_t>(*baud);

  // Needs the handle, local and socket settings already in cfg: a run that has one of them does
  // not fail on a bad door32.sys it did not ask for.
  if (Error err = applyDropFile(ctx, cfg); !err.ok()) return {{}, err};
  if (cfg.wsUpgraded) {
    // Only an inherited socket can have been upgraded by our caller: a socket
    // description before a handle must name one too.
    const bool inherited =
        trimSpace(cfg.sockDesc).empty() ? cfg.hasHandle : isHandleDesc(cfg.sockDesc);
    // local is tested again because -H 0 or a drop file for a local logon can have set it since
    // the earlier conflict check.
    if (cfg.local || !inherited)
      return {{}, Error::message("--ws-upgraded needs an inherited socket: -H <n>, "
                                 "-S handle:<n> or a drop file naming one")};
  }
  return {std::move(cfg), {}};
}

const std::string& usageText() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::string kText =
      "Usage: kromlet.exe [options] <ansi-file> <baud>\n"
      "\n"
      "Display an ANSI file over an EleBBS Win32 socket at a simulated baud rate.\n"
      "Press a key to return to the BBS.\n"
      "\n"
      "EleBBS example (drop file in the current / node directory):\n"
      "  kromlet.exe C:\\ELE\\ANSI\\LOGO.ANS 9600\n"
      "\n"
      "The SOCKET is taken from door32.sys in the current directory when -H is not given.\n"
      "\n"
      "Options:\n"
      "  -H, --handle <n>     Inherited Winsock SOCKET (EleBBS -H / *W)\n"
      "  -N, --node <n>       Node number (EleBBS *N); also searches NODE<n>\\door32.sys\n"
      "  -D, --door32 <path>  Drop file path (default: door32.sys in the current directory)\n"
      "  -S, --socket <desc>  Socket description: HANDLE, handle:N, tcp:host:port,\n"
      "                       ws://host/path, or wss://host/path\n"
      "      --ws <url>       Speak WebSocket on the session in binary frames\n"
      "      --ws-upgraded    Serve WebSocket on the inherited socket, already upgraded\n"
      "      --local          Force local console I/O (sysop testing)\n"
      "  -f, --file <path>    ANSI file (alternative to the positional path)\n"
      "  -b, --baud <n>       Simulated baud rate (alternative to the positional baud)\n"
      "\n"
      "Baud is bits/sec using 10 bits per character (start + 8 data + stop).\n"
      "Use 0 for unpaced output. For classic EleBBS installations, use the 32-bit build of "
      "kromlet.";
  return kText;
}

}  // namespace kromlet
