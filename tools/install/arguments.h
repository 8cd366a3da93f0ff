// The command line of qelhost-install, shared by its Linux and Windows forms:
// the same options, checks and messages, over each system's own browsers.
#pragma once

#include "tools/install/install_command.h"

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace qelinstall {

// A bad command line: exit status 2.
struct UsageError {
  std::string text;
};
// The change could not be made, and nothing was changed: exit status 1.
struct Failure {
  std::string text;
};

struct Options {
  bool install = true;
  Scope scope = Scope::User;
  bool scopeGiven = false;
  std::vector<Browser> browsers;  // empty: the default for the command
  std::vector<std::string> ids;
  std::string host;
  bool hostGiven = false;
  std::string root;
  bool dryRun = false;
  bool help = false;
};

// `known` is this system's browsers, in the order they are listed and
// registered; --root is taken only where `rootOption` is set.
Options parseArgs(const std::vector<std::string>& args, std::span<const Browser> known, bool rootOption);

// Which ids go to which browser; refuses an id that fits no chosen browser
// and a chosen browser that is left without an id.
std::vector<Browser> browsersForIds(const Options& o, std::span<const Browser> known,
                                    std::vector<std::string>* chromiumIds, std::vector<std::string>* firefoxIds);

// Parses the command line and prints `usage` for --help, or runs `command`;
// a UsageError or Failure from either becomes its message and exit status.
int runCommandLine(const std::vector<std::string>& args, std::span<const Browser> known, bool rootOption,
                   const char* usage, std::ostream& out, std::ostream& err,
                   const std::function<int(const Options&)>& command);

// "Chromium, Google Chrome"
std::string titles(const std::vector<Browser>& browsers);

// The "path" of a manifest's text; empty when it has none.
std::string manifestHost(const std::string& text);

}  // namespace qelinstall
