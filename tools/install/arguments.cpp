/*
 * Turns command-line words into an Options value and sorts extension ids by the kind of browser
 * they fit. runCommandLine parses first and then hands the options to the caller's command, which
 * can call browsersForIds when it installs. Problems travel as exceptions, UsageError for bad
 * input and Failure for a change that could not be made, and one place turns both into text and an
 * exit status. The known browsers are passed in, and nothing here touches the file system.
 */
#include "tools/install/arguments.h"

#include <json/json.h>

#include <algorithm>
#include <ostream>
#include <sstream>

namespace qelinstall {

namespace {

// "a, b or c"
template <typename Name>
std::string listed(const std::vector<Browser>& browsers, Name name, const char* last) {
  // The `last` separator stands in for the final comma: with " or ", three names give "a, b or c",
  // two give "a or b", and one gives just "a".
  std::string s;
  for (size_t i = 0; i < browsers.size(); ++i) {
    if (i > 0) s += i + 1 == browsers.size() ? last : ", ";
    s += name(browsers[i]);
  }
  return s;
}

std::vector<Browser> chromiumKind(std::span<const Browser> known) {
  std::vector<Browser> v;
  for (Browser b : known)
    if (b != Browser::Firefox) v.push_back(b);
  return v;
}

Browser parseBrowser(const std::string& name, std::span<const Browser> known) {
  for (Browser b : known)
    if (name == browserOption(b)) return b;
  throw UsageError{"unknown browser '" + name + "': choose " +
                   listed(std::vector<Browser>(known.begin(), known.end()),
                          [](Browser b) { return std::string(browserOption(b)); }, " or ")};
}

}  // namespace

std::string titles(const std::vector<Browser>& browsers) {
  std::string s;
  for (Browser b : browsers) s += (s.empty() ? "" : ", ") + std::string(browserTitle(b));
  return s;
}

std::string manifestHost(const std::string& text) {
  Json::Value m;
  std::istringstream in(text);
  std::string errs;
  // Looking up a string key is valid only on an object or null, so text such as "[1]" has to be
  // turned away here. Malformed text gives the same empty result, which equals no absolute host
  // path.
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &m, &errs) || !m.isObject()) return "";
  const Json::Value& path = m["path"];
  return path.isString() ? path.asString() : "";
}

Options parseArgs(const std::vector<std::string>& args, std::span<const Browser> known, bool rootOption) {
  Options o;
  if (args.empty()) throw UsageError{"missing command: install or uninstall"};
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    o.help = true;
    return o;
  }
  if (args[0] == "install") {
    o.install = true;
  } else if (args[0] == "uninstall") {
    o.install = false;
  } else {
    throw UsageError{"unknown command '" + args[0] + "': use install or uninstall"};
  }
  bool idGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string opt = args[i];
    std::string value;
    bool inlineValue = false;
    // Only words starting with "--" are split, and at the first '=', so --host=/opt/a=b gives the
    // option --host and the value /opt/a=b.
    if (size_t eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      inlineValue = true;
    }
    // Holds i by reference: taking the next word moves the loop past it, so a value is not read
    // again as an option. An inline value, even an empty one, leaves i alone.
    auto takeValue = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) throw UsageError{"option " + opt + " needs a value"};
      return args[++i];
    };
    auto noValue = [&]() {
      if (inlineValue) throw UsageError{"option " + opt + " takes no value"};
    };
    if (opt == "--user" || opt == "--system") {
      noValue();
      Scope s = opt == "--user" ? Scope::User : Scope::System;
      if (o.scopeGiven && s != o.scope) throw UsageError{"--user and --system cannot both be given"};
      o.scope = s;
      o.scopeGiven = true;
    } else if (opt == "--browser") {
      Browser b = parseBrowser(takeValue(), known);
      if (std::find(o.browsers.begin(), o.browsers.end(), b) == o.browsers.end()) o.browsers.push_back(b);
    } else if (opt == "--extension-id") {
      std::string id = takeValue();
      idGiven = true;
      if (std::find(o.ids.begin(), o.ids.end(), id) == o.ids.end()) o.ids.push_back(id);
    } else if (opt == "--host") {
      o.host = takeValue();
      o.hostGiven = true;
    } else if (opt == "--root" && rootOption) {
      o.root = takeValue();
    } else if (opt == "--dry-run") {
      noValue();
      o.dryRun = true;
    } else if (opt == "--help" || opt == "-h") {
      o.help = true;
    } else {
      // Also reached by --root where rootOption is unset. The message quotes the whole word,
      // inline value included.
      throw UsageError{"unknown option '" + args[i] + "'"};
    }
  }
  // Checked after the loop, so a bad option beside --help is still reported.
  if (o.help) return o;
  if (!o.install && idGiven) throw UsageError{"--extension-id is for install only"};
  return o;
}

std::vector<Browser> browsersForIds(const Options& o, std::span<const Browser> known,
                                    std::vector<std::string>* chromiumIds, std::vector<std::string>* firefoxIds) {
  const std::vector<Browser> chromiums = chromiumKind(known);
  auto title = [](Browser b) { return std::string(browserTitle(b)); };
  if (o.ids.empty()) throw UsageError{"no extension id given: name the extension with --extension-id ID"};
  // Ids are sorted by their form alone. The two output lists are appended to, so they must come in
  // empty.
  for (const auto& id : o.ids) {
    if (isChromiumExtensionId(id))
      chromiumIds->push_back(id);
    else if (isFirefoxAddonId(id))
      firefoxIds->push_back(id);
    else
      throw UsageError{"'" + id + "' is not an extension id: " + listed(chromiums, title, " and ") +
                       " ids are 32 letters a-p, "
                       "Firefox add-on ids look like name@example.org or "
                       "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"};
  }
  std::vector<Browser> browsers = o.browsers;
  // Without --browser the ids decide: a Chromium id selects every known browser except Firefox,
  // and an add-on id selects Firefox.
  if (browsers.empty()) {
    if (!chromiumIds->empty()) browsers = chromiums;
    if (!firefoxIds->empty()) browsers.push_back(Browser::Firefox);
    return browsers;
  }
  auto chosen = [&](Browser b) { return std::find(browsers.begin(), browsers.end(), b) != browsers.end(); };
  // Each kind of id needs at least one chosen browser that can use it: a Chromium id with only
  // --browser firefox stops here.
  if (!chromiumIds->empty() && std::none_of(chromiums.begin(), chromiums.end(), chosen))
    throw UsageError{"'" + chromiumIds->front() + "' is a " + listed(chromiums, title, " or ") + " id, but " +
                     (chromiums.size() == 2 ? "neither browser" : "none of these browsers") +
                     " is chosen with --browser"};
  if (!firefoxIds->empty() && !chosen(Browser::Firefox))
    throw UsageError{"'" + firefoxIds->front() + "' is a Firefox add-on id, but Firefox is not chosen with --browser"};
  // The reverse check: --browser chrome --browser firefox with only a Chromium id leaves Firefox
  // without one and is refused.
  for (Browser b : browsers) {
    if (b == Browser::Firefox && firefoxIds->empty())
      throw UsageError{
          "no extension id for Firefox: give its add-on id (name@example.org or {GUID}) with --extension-id"};
    if (b != Browser::Firefox && chromiumIds->empty())
      throw UsageError{"no extension id for " + std::string(browserTitle(b)) +
                       ": give its id of 32 letters a-p with --extension-id"};
  }
  return browsers;
}

int runCommandLine(const std::vector<std::string>& args, std::span<const Browser> known, bool rootOption,
                   const char* usage, std::ostream& out, std::ostream& err,
                   const std::function<int(const Options&)>& command) {
  try {
    Options o = parseArgs(args, known, rootOption);
    if (o.help) {
      out << usage;
      return 0;
    }
    // Runs inside the try, so a UsageError or Failure thrown deep in the command is reported too;
    // other exception types pass through.
    return command(o);
  } catch (const UsageError& e) {
    err << "qelhost-install: " << e.text << "\n" << "Try 'qelhost-install --help'.\n";
    return 2;
  } catch (const Failure& e) {
    err << "qelhost-install: " << e.text << "; nothing was changed\n";
    return 1;
  }
}

}  // namespace qelinstall
