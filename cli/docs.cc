// SPDX-License-Identifier: Apache-2.0
#include "docs.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <tuple>
#include <vector>

#include "commands.h"

namespace orvane::cli {
namespace {

// What a person reads beside the generated lists: the parts no option description holds.
constexpr const char* kDescription =
    "orvane registers this device with an authentication server, signs in with the device key, "
    "approves sign-ins started elsewhere and hands out registration codes for further devices. "
    "The device key never leaves the device: it is kept in a file readable by this user only, or "
    "on a PKCS#11 token (--keys). Each command acts on one account of the state folder: the "
    "selected one, or the one --user names; an account remembers its server, so --server is "
    "needed only to register.\n"
    "With --json a command prints exactly one JSON object on standard output, on success and on "
    "failure; a failure's \"errorCode\" is never empty. Messages go to standard error, with "
    "control characters replaced. The access token is printed only with --json (scripts read it "
    "from the \"jwt\" field of register and login) or with --show-token; otherwise register and "
    "login say \"signed in\" and when the token expires, and status tells whether a token is held.\n"
    "Global options may be given before or after the command.\n"
    "orvane webauthn acts as a standard WebAuthn platform authenticator for any relying party: "
    "create and get read the relying party's options JSON on standard input (or --options) and "
    "print only the response JSON on standard output; the caller's origin comes with --origin. On "
    "failure nothing is printed on standard output, standard error gets one line naming the "
    "WebAuthn error (NotAllowedError, InvalidStateError, NotSupportedError, SecurityError, "
    "AbortError, TypeError, EncodingError; one JSON line with --json), and the status is not 0. "
    "The user-verified flag is set only when the user check verified the person: --uv pam, or a "
    "token whose PIN was given; --uv verified approves as verified without asking anyone, for "
    "automation and tests only, like a browser's virtual authenticator.";

// Printed under CONFIGURATION FILE; paragraphs() starts a new paragraph at each "\n", as for the
// other texts below.
constexpr const char* kConfigFile =
    "Global options may be set in a configuration file: $XDG_CONFIG_HOME/orvane/config, by default "
    "~/.config/orvane/config, or the file --config names. Each line is \"key = value\", the key "
    "being a global option's long name without \"--\" (server, user, state-dir, keys, uv, timeout, "
    "json, verbose ...); a value may be quoted with double quotes; \"#\" starts a comment; blank "
    "lines are skipped. A flag takes true or false. An unknown key, a bad value or a file that "
    "cannot be read is a usage error (exit status 2) naming the file and line.\n"
    "An option on the command line wins over its environment variable, which wins over the file.";

// Printed under ENVIRONMENT, one paragraph per line.
constexpr const char* kEnvironment =
    "Each global option that takes a value has a variable: ORVANE_ and its long name upper-cased, "
    "\"-\" written \"_\": ORVANE_SERVER, ORVANE_USER, ORVANE_CLIENT_ID, ORVANE_STATE_DIR, "
    "ORVANE_ORIGIN, ORVANE_UV, ORVANE_CA_FILE, ORVANE_PIN_KEY, ORVANE_KEYS, ORVANE_PIN_FILE, "
    "ORVANE_TIMEOUT; flags too (ORVANE_JSON=true, ORVANE_INSECURE_HTTP=false, ORVANE_VERBOSE=1). "
    "A bad value is a usage error naming the variable.\n"
    "XDG_CONFIG_HOME: where the configuration file is looked for. XDG_STATE_HOME: where the state "
    "folder is, without --state-dir.";

// Printed under FILES, one paragraph per line.
constexpr const char* kFiles =
    "~/.config/orvane/config: the configuration file.\n"
    "The state folder (--state-dir; by default $XDG_STATE_HOME/orvane, else ~/.local/state/orvane): "
    "settings.sqlite3 "
    "holds the accounts, their servers and tokens; keys.sqlite3 the software device keys; "
    "agent-device-token the push token of orvane agent; webauthn.sqlite3 the credentials of "
    "orvane webauthn and webauthn-keys.sqlite3 their software keys.";

// Printed unfilled, so each example stays a line of its own; roff() still escapes its dashes and
// backslashes.
constexpr const char* kExamples =
    "orvane --server https://auth.example.com --uv approve register --user alice\n"
    "orvane login\n"
    "orvane status --show-token\n"
    "orvane --json --timeout 30s registration-code\n"
    "orvane --keys 'pkcs11:token=orvane?module-path=/usr/lib/softhsm/libsofthsm2.so' --pin-file pin.txt login\n"
    "orvane --origin https://login.example.com webauthn create < creation-options.json\n"
    "orvane completion bash > ~/.local/share/bash-completion/completions/orvane";

// The DESCRIPTION of orvane-serve(1); the main page points there instead of listing serve's
// options itself.
constexpr const char* kServeDescription =
    "orvane serve runs the reference authentication server until SIGINT or SIGTERM: the "
    "registration, sign-in, remote sign-in and push endpoints the orvane command and the library "
    "talk to, with its state in an SQLite database. Each push it would send is printed on standard "
    "output; the device token is never printed. It is meant for development, tests and small "
    "deployments; server/README.md describes the endpoints and the limits.";

// An empty group is how CLI11 hides a command or an option from --help; the man pages and
// completion scripts leave out the same ones.
bool hidden(const CLI::App* app) { return app->get_group().empty(); }
bool hidden(const CLI::Option* option) { return option->get_group().empty(); }

// Named options that are not hidden. The help option is skipped for subcommands only, so the
// global list still shows it once.
std::vector<const CLI::Option*> optionsOf(const CLI::App& app) {
  std::vector<const CLI::Option*> list;
  for (const CLI::Option* o : app.get_options()) {
    // A command's --help is said once, among the global options.
    if (app.get_parent() != nullptr && o == app.get_help_ptr()) continue;
    if (!hidden(o) && (o->nonpositional() || !o->get_positional())) list.push_back(o);
  }
  return list;
}

// Positional arguments: options without a short or long name, listed in the synopsis and in the
// command's section after its name.
std::vector<const CLI::Option*> positionalsOf(const CLI::App& app) {
  std::vector<const CLI::Option*> list;
  for (const CLI::Option* o : app.get_options()) {
    if (!hidden(o) && !o->nonpositional()) list.push_back(o);
  }
  return list;
}

// The filtered form of get_subcommands lists every declared subcommand, not only those that were
// parsed; hidden ones are then dropped.
std::vector<const CLI::App*> commandsOf(const CLI::App& app) {
  std::vector<const CLI::App*> list;
  for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!hidden(c)) list.push_back(c);
  }
  return list;
}

std::string longName(const CLI::Option* o) {
  // Prefers the first long name ("--user"), else the first short one ("-v"); expects the option to
  // have at least one of them.
  return o->get_lnames().empty() ? "-" + o->get_snames().front() : "--" + o->get_lnames().front();
}

// Short names first, then long ones, each with its dashes, in the order CLI11 keeps them.
std::vector<std::string> namesOf(const CLI::Option* o) {
  std::vector<std::string> names;
  for (const auto& s : o->get_snames()) names.push_back("-" + s);
  for (const auto& l : o->get_lnames()) names.push_back("--" + l);
  return names;
}

// A flag expects no items, so it counts as taking no value.
bool takesValue(const CLI::Option* o) { return o->get_items_expected_max() > 0; }

// The values an option takes, when they are few: "approve deny prompt".
std::string choicesOf(const CLI::Option* o) {
  // --keys takes an open value, a pkcs11: URI, so only "software" and the "pkcs11:" prefix are
  // offered, as completion hints.
  if (longName(o) == "--keys") return "software pkcs11:";
  // Reads the braces of CLI11's type name: a type name containing "{approve,deny}" gives "approve
  // deny". Without a pair of braces there are no choices and the result is "".
  const std::string type = o->get_type_name();
  const size_t open = type.find('{');
  const size_t close = type.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string choices = type.substr(open + 1, close - open - 1);
  for (char& c : choices) {
    if (c == ',') c = ' ';
  }
  return choices;
}

// What kind of word follows an option: "file", "dir" or "" (anything, or nothing to offer).
std::string valueKind(const CLI::Option* o) {
  // Goes by a fixed list of long names, so an option added later is completed as free text until
  // its name is added here.
  const std::string name = longName(o);
  if (name == "--state-dir") return "dir";
  for (const char* file : {"--ca-file", "--pin-file", "--config", "--svg", "--db", "--secret-file", "--tls-cert",
                           "--tls-key", "--options"}) {
    if (name == file) return "file";
  }
  return "";
}

// roff: text as it reads, never taken for a request or an escape.
std::string roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    // A '.' or '\'' at the start of a line would be read as a request, so a zero-width \& is put
    // before it.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      // Backslash becomes \e, which prints a backslash; '-' becomes \- so that "--json" reads
      // "\-\-json" and stays a real dash when copied from the page.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
    // Only the first character of each line needs the guard, so the flag is set again after every
    // newline.
    lineStart = c == '\n';
  }
  return out;
}

// Paragraphs, one per line of `text`.
void paragraphs(std::ostringstream& out, const std::string& text) {
  // The section heading begins the first paragraph, so .PP goes only between lines; empty text
  // writes nothing.
  std::istringstream lines(text);
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (!first) out << ".PP\n";
    out << roff(line) << "\n";
    first = false;
  }
}

void exampleLines(std::ostringstream& out, const std::string& text) {
  std::istringstream lines(text);
  // .nf and .fi switch filling off and back on, so each line of the text keeps its own line on the
  // page.
  out << ".nf\n";
  for (std::string line; std::getline(lines, line);) out << roff(line) << "\n";
  out << ".fi\n";
}

void optionList(std::ostringstream& out, const CLI::App& app) {
  for (const CLI::Option* o : optionsOf(app)) {
    out << ".TP\n";
    std::string names;
    // The tag line of a .TP entry: every name in bold, separated by commas.
    for (const auto& n : namesOf(o)) names += (names.empty() ? "" : ", ") + std::string("\\fB") + roff(n) + "\\fR";
    out << names;
    if (takesValue(o)) {
      std::string type = o->get_type_name();
      // Only the part before the first colon of the type name is shown: a type name
      // "TEXT:{approve,deny}" shows as "TEXT", and an empty one as "VALUE".
      if (const size_t colon = type.find(':'); colon != std::string::npos) type.resize(colon);
      out << " \\fI" << roff(type.empty() ? "VALUE" : type) << "\\fR";
    }
    out << "\n" << roff(o->get_description());
    if (const std::string d = o->get_default_str(); !d.empty()) out << " (default: " << roff(d) << ")";
    // --keys is left out here because its choices are hints for the shell, not the full set of
    // values it takes.
    if (const std::string c = choicesOf(o); !c.empty() && longName(o) != "--keys") out << "; one of: " << roff(c);
    out << "\n";
  }
}

std::string synopsisOf(const CLI::App& command, const std::string& prefix) {
  std::string text = prefix + " " + command.get_name();
  for (const CLI::Option* o : optionsOf(command)) {
    // Builds one line such as "orvane webauthn create [--options VALUE]", with the positional
    // names after the options.
    text += " [" + longName(o) + (takesValue(o) ? " " + std::string("VALUE") + "]" : "]");
  }
  for (const CLI::Option* p : positionalsOf(command)) text += " " + p->get_name(true, false);
  return text;
}

void header(std::ostringstream& out, const std::string& title, const std::string& version, const std::string& name,
            const std::string& summary) {
  // The title goes in unescaped, so callers pass it ready for roff, as servePage does with
  // "ORVANE\\-SERVE"; the date field is left empty.
  out << ".TH " << title << " 1 \"\" \"OrvaneSDK " << roff(version) << "\" \"User Commands\"\n";
  // The "name \- summary" form of a NAME section.
  out << ".SH NAME\n" << roff(name) << " \\- " << roff(summary) << "\n";
}

std::string mainPage(const CLI::App& app, const std::string& version) {
  std::ostringstream out;
  header(out, "ORVANE", version, "orvane", "sign in without passwords from a terminal or a script");
  out << ".SH SYNOPSIS\n\\fBorvane\\fR [\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n";
  out << ".br\n\\fBorvane \\-\\-version\\fR\n";
  out << ".SH DESCRIPTION\n";
  paragraphs(out, kDescription);
  out << ".SH GLOBAL OPTIONS\n";
  optionList(out, app);
  out << ".SH COMMANDS\n";
  // A command with commands of its own (webauthn create) gets a section for each of them.
  const std::function<void(const CLI::App&, const std::string&)> section = [&](const CLI::App& c,
                                                                               const std::string& prefix) {
    // The heading is the command's synopsis, with " COMMAND" added when it has commands of its
    // own.
    out << ".SS \"" << roff(synopsisOf(c, prefix)) << (commandsOf(c).empty() ? "" : " COMMAND") << "\"\n";
    paragraphs(out, c.get_description());
    // serve gets only a pointer to its own page, where its options are listed group by group.
    if (c.get_name() == "serve") {
      out << "Its options: \\fBorvane\\-serve\\fR(1).\n";
      return;
    }
    for (const CLI::Option* p : positionalsOf(c)) {
      out << ".TP\n\\fI" << roff(p->get_name(true, false)) << "\\fR\n" << roff(p->get_description()) << "\n";
    }
    optionList(out, c);
    // Each subcommand gets its own section, with the parent's name added to its prefix, so
    // "create" appears under "orvane webauthn".
    for (const CLI::App* sub : commandsOf(c)) section(*sub, prefix + " " + c.get_name());
  };
  for (const CLI::App* c : commandsOf(app)) section(*c, "orvane");
  out << ".SH CONFIGURATION FILE\n";
  paragraphs(out, kConfigFile);
  out << ".SH ENVIRONMENT\n";
  paragraphs(out, kEnvironment);
  out << ".SH FILES\n";
  paragraphs(out, kFiles);
  out << ".SH EXIT STATUS\n";
  std::istringstream table(exitStatusTable());
  std::string line;
  // The section heading stands for the table's title, so only its rows are printed, unfilled.
  std::getline(table, line);  // its title
  out << ".nf\n";
  while (std::getline(table, line)) out << roff(line) << "\n";
  out << ".fi\n";
  out << ".SH EXAMPLES\n";
  exampleLines(out, kExamples);
  out << ".SH SEE ALSO\n\\fBorvane\\-serve\\fR(1)\n";
  return out.str();
}

std::string servePage(const CLI::App& serve, const std::string& version) {
  std::ostringstream out;
  header(out, "ORVANE\\-SERVE", version, "orvane-serve", "run the reference authentication server");
  out << ".SH SYNOPSIS\n\\fBorvane serve\\fR [\\fIOPTIONS\\fR]\n";
  out << ".SH DESCRIPTION\n";
  paragraphs(out, kServeDescription);
  // By group, as --help shows them: the server's own options, then its limits.
  std::vector<std::string> groups;
  // Groups in the order their first option appears, so the page follows --help's order.
  for (const CLI::Option* o : optionsOf(serve)) {
    if (std::find(groups.begin(), groups.end(), o->get_group()) == groups.end()) groups.push_back(o->get_group());
  }
  for (const std::string& group : groups) {
    // CLI11's default group "Options" becomes the OPTIONS heading; any other group keeps its own
    // name, in quotes.
    out << ".SH " << (group == "Options" ? std::string("OPTIONS") : "\"" + roff(group) + "\"") << "\n";
    for (const CLI::Option* o : optionsOf(serve)) {
      if (o->get_group() != group) continue;
      out << ".TP\n";
      std::string names;
      for (const auto& n : namesOf(o)) names += (names.empty() ? "" : ", ") + std::string("\\fB") + roff(n) + "\\fR";
      // Unlike optionList, every value is shown as VALUE and no choices are listed.
      out << names << (takesValue(o) ? " \\fIVALUE\\fR" : "") << "\n" << roff(o->get_description());
      if (const std::string d = o->get_default_str(); !d.empty()) out << " (default: " << roff(d) << ")";
      out << "\n";
    }
  }
  // The exit statuses of serve are written out here, not taken from exitStatusTable().
  out << ".SH EXIT STATUS\n0 when stopped by SIGINT or SIGTERM; 1 when the server cannot start (its reason on "
         "standard error); 2 for a bad option.\n";
  out << ".SH EXAMPLES\n";
  exampleLines(out,
               "orvane serve --port 8080 --db server.sqlite3\n"
               "orvane serve --host 0.0.0.0 --tls-cert chain.pem --tls-key key.pem --rp-id auth.example.com");
  out << ".SH SEE ALSO\n\\fBorvane\\fR(1)\n";
  return out.str();
}

// The words a shell offers: global options, commands, each command's options.
struct Words {
  // Every name of every global option, offered whenever the word being completed starts with "-".
  std::vector<std::string> globals;
  std::vector<std::pair<std::string, std::string>> commands;  // name, description
  // For each top-level command, the words that may follow it: its options, the names of its own
  // commands, then their options, each name once.
  std::vector<std::pair<std::string, std::vector<std::string>>> commandOptions;
  // Options that take a value: name, its choices, its kind.
  std::vector<std::tuple<std::string, std::string, std::string>> valued;
};

// Gathers the words once for all three shells; bash and zsh are generated from them alone, while
// fish also walks the app again for its per-command conditions.
Words wordsOf(const CLI::App& app) {
  Words w;
  const auto note = [&w](const CLI::Option* o) {
    if (!takesValue(o)) return;
    // Each name of a valued option gets its own entry, so both the short and the long form
    // complete their value.
    for (const auto& n : namesOf(o)) w.valued.emplace_back(n, choicesOf(o), valueKind(o));
  };
  for (const CLI::Option* o : optionsOf(app)) {
    for (const auto& n : namesOf(o)) w.globals.push_back(n);
    note(o);
  }
  for (const CLI::App* c : commandsOf(app)) {
    w.commands.emplace_back(c->get_name(), c->get_description());
    std::vector<std::string> names;
    for (const CLI::Option* o : optionsOf(*c)) {
      for (const auto& n : namesOf(o)) names.push_back(n);
      note(o);
    }
    // Its own commands come first, then every option any of them takes.
    for (const CLI::App* sub : commandsOf(*c)) names.push_back(sub->get_name());
    for (const CLI::App* sub : commandsOf(*c)) {
      for (const CLI::Option* o : optionsOf(*sub)) {
        for (const auto& n : namesOf(o)) {
          if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        }
        note(o);
      }
    }
    w.commandOptions.emplace_back(c->get_name(), names);
  }
  // Values named twice (serve's --origin and the global one) are one case of a shell's switch.
  std::vector<std::tuple<std::string, std::string, std::string>> unique;
  for (const auto& v : w.valued) {
    // The first entry with a name wins, so the global --origin, gathered before serve's, gives the
    // choices and kind used for both.
    if (std::none_of(unique.begin(), unique.end(), [&v](const auto& u) { return std::get<0>(u) == std::get<0>(v); })) {
      unique.push_back(v);
    }
  }
  w.valued = unique;
  return w;
}

// Words separated by single spaces; no words give "".
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Single-quoted for a shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The function looks back for the first command name before the cursor; when the previous word is
// a valued option it completes that value and returns, otherwise it offers the command's words, or
// the command list when no command is found, plus the globals when the word starts with "-".
std::string bashScript(const Words& w) {
  std::ostringstream out;
  std::vector<std::string> commandNames;
  for (const auto& [name, description] : w.commands) commandNames.push_back(name);
  out << "# bash completion for orvane, written by `orvane completion bash`\n"
         "_orvane() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" command=\"\" i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \"${COMP_WORDS[i]}\" in\n      ";
  // All command names become one case pattern, joined with "|".
  for (size_t i = 0; i < commandNames.size(); ++i) out << (i ? "|" : "") << commandNames[i];
  out << ")\n        command=\"${COMP_WORDS[i]}\"\n        break ;;\n    esac\n  done\n";
  out << "  case \"$prev\" in\n";
  for (const auto& [name, choices, kind] : w.valued) {
    out << "    " << name << ")\n      ";
    if (!choices.empty()) {
      // The choices go to compgen -W as one quoted word list.
      out << "COMPREPLY=($(compgen -W " << quoted(choices) << " -- \"$cur\"))";
    } else if (kind == "file") {
      out << "COMPREPLY=($(compgen -f -- \"$cur\"))";
    } else if (kind == "dir") {
      out << "COMPREPLY=($(compgen -d -- \"$cur\"))";
    } else {
      // An option whose value is free text gets no suggestions, and the return keeps command words
      // from being offered in its place.
      out << "COMPREPLY=()";
    }
    out << "\n      return ;;\n";
  }
  out << "  esac\n  local words\n  case \"$command\" in\n";
  for (const auto& [name, options] : w.commandOptions) {
    out << "    " << name << ") words=" << quoted(joined(options)) << " ;;\n";
  }
  out << "    *) words=" << quoted(joined(commandNames)) << " ;;\n  esac\n";
  out << "  if [[ \"$cur\" == -* ]]; then words=\"$words " << joined(w.globals) << "\"; fi\n";
  out << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -F _orvane orvane\n";
  return out.str();
}

// The same flow for zsh, whose words array starts at 1 with the command name, so the scan starts
// at 2 and stops before the cursor's word, CURRENT.
std::string zshScript(const Words& w) {
  std::ostringstream out;
  out << "#compdef orvane\n# zsh completion for orvane, written by `orvane completion zsh`\n"
         "_orvane() {\n  local command=\"\" i\n  local -a words_\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n    case \"${words[i]}\" in\n      (";
  for (size_t i = 0; i < w.commands.size(); ++i) out << (i ? "|" : "") << w.commands[i].first;
  out << ")\n        command=\"${words[i]}\"\n        break ;;\n    esac\n  done\n";
  out << "  case \"${words[CURRENT-1]}\" in\n";
  for (const auto& [name, choices, kind] : w.valued) {
    out << "    (" << name << ")\n      ";
    if (!choices.empty()) {
      // The choices are left unquoted so that zsh passes each one to compadd as a separate word.
      out << "compadd -- " << choices;
    } else if (kind == "file") {
      out << "_files";
    } else if (kind == "dir") {
      out << "_files -/";
    } else {
      // ":" does nothing, so no suggestion is offered for free-text values.
      out << ":";
    }
    out << "\n      return ;;\n";
  }
  out << "  esac\n  case \"$command\" in\n";
  for (const auto& [name, options] : w.commandOptions) {
    out << "    (" << name << ") words_=(" << joined(options) << ") ;;\n";
  }
  // Before a command is chosen and unless an option is being typed, _describe offers the commands
  // with their descriptions, each entry written "name:description".
  out << "    (*)\n      if [[ \"$PREFIX\" != -* ]]; then\n        local -a described=(\n";
  for (const auto& [name, description] : w.commands) {
    std::string entry = name;
    entry.append(":").append(description);
    out << "          " << quoted(entry) << "\n";
  }
  out << "        )\n        _describe command described\n        return\n      fi ;;\n  esac\n";
  out << "  if [[ \"$PREFIX\" == -* ]]; then words_+=(" << joined(w.globals) << "); fi\n";
  out << "  compadd -- \"${words_[@]}\"\n}\n_orvane \"$@\"\n";
  return out.str();
}

// fish takes one declarative line per word: "-f" turns off file completion for the whole command,
// "-r -F" turns it back on for file and directory options, and "-x" requires a value without
// offering files.
std::string fishScript(const CLI::App& app, const Words& w) {
  std::ostringstream out;
  out << "# fish completion for orvane, written by `orvane completion fish`\ncomplete -c orvane -f\n";
  std::string commandNames;
  for (const auto& [name, description] : w.commands) commandNames += (commandNames.empty() ? "" : " ") + name;
  const auto optionLine = [&out](const CLI::Option* o, const std::string& condition) {
    out << "complete -c orvane";
    if (!condition.empty()) out << " -n " << quoted(condition);
    for (const auto& s : o->get_snames()) out << " -s " << s;
    for (const auto& l : o->get_lnames()) out << " -l " << l;
    if (takesValue(o)) {
      const std::string choices = choicesOf(o);
      const std::string kind = valueKind(o);
      if (!choices.empty()) {
        out << " -x -a " << quoted(choices);
      } else if (kind == "file" || kind == "dir") {
        out << " -r -F";
      } else {
        out << " -x";
      }
    }
    out << " -d " << quoted(o->get_description()) << "\n";
  };
  for (const CLI::Option* o : optionsOf(app)) optionLine(o, "");
  for (const auto& [name, description] : w.commands) {
    // Commands are offered only until one of them has been typed.
    out << "complete -c orvane -n " << quoted("not __fish_seen_subcommand_from " + commandNames) << " -a " << name
        << " -d " << quoted(description) << "\n";
  }
  for (const CLI::App* c : commandsOf(app)) {
    for (const CLI::Option* o : optionsOf(*c)) optionLine(o, "__fish_seen_subcommand_from " + c->get_name());
    std::string subNames;
    for (const CLI::App* sub : commandsOf(*c)) subNames += (subNames.empty() ? "" : " ") + sub->get_name();
    // A command's own commands are offered once it has been typed and until one of them has been;
    // their options only after both the command and the subcommand have been seen.
    for (const CLI::App* sub : commandsOf(*c)) {
      out << "complete -c orvane -n "
          << quoted("__fish_seen_subcommand_from " + c->get_name() + "; and not __fish_seen_subcommand_from " +
                    subNames)
          << " -a " << sub->get_name() << " -d " << quoted(sub->get_description()) << "\n";
      for (const CLI::Option* o : optionsOf(*sub)) {
        optionLine(
            o, "__fish_seen_subcommand_from " + c->get_name() + "; and __fish_seen_subcommand_from " + sub->get_name());
      }
    }
  }
  return out.str();
}

}  // namespace

// Knows two pages, "orvane" and "orvane-serve"; any other name, or an app without a serve command,
// gives "".
std::string manPage(const CLI::App& app, const std::string& page, const std::string& version) {
  if (page == "orvane") return mainPage(app, version);
  if (page == "orvane-serve") {
    for (const CLI::App* c : commandsOf(app)) {
      if (c->get_name() == "serve") return servePage(*c, version);
    }
  }
  return "";
}

// Knows "bash", "zsh" and "fish"; any other shell gives "".
std::string completionScript(const CLI::App& app, const std::string& shell) {
  const Words words = wordsOf(app);
  if (shell == "bash") return bashScript(words);
  if (shell == "zsh") return zshScript(words);
  if (shell == "fish") return fishScript(app, words);
  return "";
}

}  // namespace orvane::cli
