/*
 * Declares typed options with defaults and help, then fills them in Parse from the command line
 * (or given arguments), the environment, JSON configuration files and a parameter store, in that
 * order. A value that parses puts its name in actual_, and each later source skips names already
 * there, so the earliest source to set an option wins; sources_ keeps the label of the source each
 * value came from. The config-file and parameter-store-prefix options, set by the earlier sources,
 * choose which files and prefixes are read. Version and help requests print to out() and record an
 * exit code instead of exiting.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/gofmt.h"

#ifndef _WIN32
extern char** environ;  // NOLINT (the Windows C runtime declares it in <stdlib.h>)
#endif

namespace ks::config {

namespace {

// A JSON scalar from a configuration file as option text: strings as they are,
// booleans as true/false, numbers in the shortest general form (1e+06 from a million
// up). Arrays of scalars are joined with "," so lists can be written as JSON lists.
Result<std::string> jsonToText(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return gofmt::Float(v.get<double>());
        case nlohmann::json::value_t::array: {
            std::string out;
            for (const auto& item : v) {
                // Nested arrays, objects and nulls are refused; each scalar item goes through the
                // recursive call, so [1,true,"a"] becomes "1,true,a".
                if (item.is_array() || item.is_object() || item.is_null()) return Error("unsupported value");
                auto t = jsonToText(item);
                if (!t) return t.error();
                if (!out.empty()) out += ',';
                out += *t;
            }
            return out;
        }
        default: return Error("unsupported value");
    }
}

}  // namespace

// The built-in options are declared only on the first call, since declare throws on a name seen
// before; every call clears the recorded sources so a new Parse starts without old labels.
void Config::Init() {
    if (!initialised_) {
        initialised_ = true;
        Add(ConfigFile, "config-file", "Read configuration from this array of files");
        Add(ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
        version_ = Bool("version", false, "Show version and exit");
        help_ = Bool("help", false, "Show this usage message");
        // help_'s bool is handed to -h as its variable, so either flag sets the same value; -h is
        // then kept out of the usage listings.
        Add(*help_, "h", "Show this usage message");
        Hide({"h"});
        helpJSON_ = Bool("help-json", false, "Show this usage message as JSON");
    }
    sources_.clear();
}

// The default text is taken from the value before anything sets it; storage, when given, keeps
// alive the variable the Value points into.
Option& Config::declare(std::string name, std::string help, std::shared_ptr<Value> value,
                        std::shared_ptr<void> storage) {
    if (options_.contains(name)) throw ProgrammingFault(fmt::format("flag redefined: {}", name));
    Option o;
    o.name = name;
    o.help = std::move(help);
    o.defValue = value->String();
    o.value = std::move(value);
    o.storage = std::move(storage);
    return options_.emplace(std::move(name), std::move(o)).first->second;
}

// Each scalar kind gets a function that puts its default in shared storage, declares it and
// returns a raw pointer to it; the Option holds the shared_ptr, so the pointer stays valid while
// the option exists.
#define KS_DECLARE_SCALAR(Fn, T)                                                                          \
    T* Config::Fn(std::string name, T def, std::string help) {                                            \
        auto store = std::make_shared<T>(std::move(def));                                                 \
        T* p = store.get();                                                                               \
        declare(std::move(name), std::move(help), std::make_shared<ScalarValue<T>>(p), std::move(store)); \
        return p;                                                                                         \
    }

KS_DECLARE_SCALAR(Bool, bool)
KS_DECLARE_SCALAR(Int, std::int64_t)
KS_DECLARE_SCALAR(Uint, std::uint64_t)
KS_DECLARE_SCALAR(Float, double)
KS_DECLARE_SCALAR(Dur, Duration)
KS_DECLARE_SCALAR(String, std::string)
#undef KS_DECLARE_SCALAR

StringChoose* Config::Choose(std::string name, StringChoose def, std::string help) {
    // The value object is itself the variable, so no separate storage is kept.
    auto v = std::make_shared<StringChoose>(std::move(def));
    StringChoose* p = v.get();
    declare(std::move(name), std::move(help), std::move(v), nullptr);
    return p;
}

StringSlice* Config::Slice(std::string name, std::vector<std::string> def, std::string help) {
    auto v = std::make_shared<StringSlice>(std::move(def));
    StringSlice* p = v.get();
    declare(std::move(name), std::move(help), std::move(v), nullptr);
    return p;
}

void Config::Var(std::shared_ptr<Value> value, std::string name, std::string help) {
    declare(std::move(name), std::move(help), std::move(value), nullptr);
}

void Config::MarkSensitive(std::initializer_list<std::string_view> names) {
    for (auto n : names) sensitive_.emplace(n);
}

void Config::Hide(std::initializer_list<std::string_view> names) {
    for (auto n : names) hidden_.emplace(n);
}

const Option* Config::Lookup(std::string_view name) const {
    auto it = options_.find(name);
    return it == options_.end() ? nullptr : &it->second;
}

// Throws ProgrammingFault for an unknown name, for callers where a missing option is a coding
// error rather than user input.
Option& Config::mustLookup(std::string_view name) const {
    auto it = options_.find(name);
    if (it == options_.end()) throw ProgrammingFault("no such option: " + std::string(name));
    return const_cast<Option&>(it->second);
}

// Empty text when no parse pass or labelled source set the option, including values given through
// Set alone.
std::string Config::Source(std::string_view name) const {
    auto it = sources_.find(name);
    return it == sources_.end() ? std::string() : it->second;
}

// The name is marked as set only after the value parsed, so a rejected value leaves later sources
// free to set it.
Error Config::Set(std::string_view name, std::string_view value) {
    auto it = options_.find(name);
    if (it == options_.end()) return Error(fmt::format("no such flag -{}", name));
    if (auto err = it->second.value->Set(value)) return err;
    actual_.emplace(name);
    return {};
}

std::ostream& Config::out() const { return out_ ? *out_ : std::cout; }

// Flushes first, so printed usage or version text is complete by the time the request is seen.
void Config::requestExit(int code) {
    out().flush();
    exitRequest_ = code;
}

// An injected list replaces the process environment.
std::vector<std::string> Config::environEntries() const {
    if (environ_) return *environ_;
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// Command-line syntax: -name, --name, -name=value, -name value (not for booleans);
// stops at the first non-option argument or after "--".
Error Config::parseArgs(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" or any argument not starting with '-' ends parsing without error, leaving the
        // rest unread.
        if (a.size() < 2 || a[0] != '-') return {};
        std::size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) return {};  // "--" ends the options
        }
        std::string name = a.substr(dashes);
        // Refuses "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return Error(fmt::format("bad flag syntax: {}", a));
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto it = options_.find(name);
        if (it == options_.end()) return Error(fmt::format("flag provided but not defined: -{}", name));
        Value& v = *it->second.value;
        // Booleans never take the next argument: "-help false" sets help to true, then stops at
        // "false" as a non-option.
        if (v.IsBoolFlag()) {
            if (value) {
                if (v.Set(*value)) {
                    return Error(
                        fmt::format("invalid boolean value {} for -{}: parse error", gofmt::Quote(*value), name));
                }
            } else {
                (void)v.Set("true");
            }
        } else {
            if (!value) {
                if (i + 1 >= args.size()) return Error(fmt::format("flag needs an argument: -{}", name));
                // The next argument is taken even if it starts with '-', so "-name -x" sets name
                // to "-x".
                value = args[++i];
            }
            if (auto err = v.Set(*value)) {
                return Error(fmt::format("invalid value {} for flag -{}: {}", gofmt::Quote(*value), name, err.text()));
            }
        }
        actual_.insert(name);
    }
    return {};
}

// Names already set and unknown names are skipped; a bad value is reported but does not stop the
// other names, and only the last such error is returned.
Error Config::setIfUnset(const std::map<std::string, std::string>& values, const std::string& label) {
    Error last;
    for (const auto& [name, text] : values) {
        if (actual_.contains(name)) continue;
        auto it = options_.find(name);
        if (it == options_.end()) continue;
        if (auto err = Set(name, text)) {
            last = Error(fmt::format("invalid value {} for flag -{}: {}", gofmt::Quote(text), name, err.text()));
            continue;
        }
        // Only accepted values get the label.
        sources_[name] = label;
    }
    return last;
}

// With EnvPrefix "APP", "APP_LOG_LEVEL=debug" becomes log-level with value debug; other prefixes
// and entries without '=' are dropped, and the value keeps any further '='.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& entries) const {
    std::map<std::string, std::string> out;
    const std::string prefix = EnvPrefix + "_";
    for (const auto& e : entries) {
        if (e.compare(0, prefix.size(), prefix) != 0) continue;
        const auto eq = e.find('=');
        if (eq == std::string::npos) continue;
        std::string name = e.substr(prefix.size(), eq - prefix.size());
        for (char& c : name) {
            if (c == '_') {
                c = '-';
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        out[name] = e.substr(eq + 1);
    }
    return out;
}

Error Config::readFiles() {
    // An explicitly requested file must exist; the default ones are optional.
    const bool explicitFiles = actual_.contains("config-file");
    std::set<std::string> seen;  // keys taken from an earlier file
    std::size_t start = 0;
    const std::string list = ConfigFile;
    // "<=" lets an empty last piece through, where the empty-path check skips it; "a,,b" reads a
    // then b.
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string path = list.substr(start, comma - start);
        start = comma + 1;
        if (path.empty()) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            if (explicitFiles) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
            continue;
        }
        // Read at most one byte past the limit: a configuration file is small, and a
        // device or a runaway file (/dev/zero) must not be read until memory runs out.
        std::string content(kMaxConfigFileBytes + 1, '\0');
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        // A read error skips the file; a short file only sets eof and fail, which is the normal
        // case here.
        if (in.bad()) continue;  // unreadable to the end: skipped
        content.resize(static_cast<size_t>(in.gcount()));
        // A file of exactly kMaxConfigFileBytes is accepted; getting the extra byte means it is
        // larger.
        if (content.size() > kMaxConfigFileBytes) {
            return Error(fmt::format("config file {}: larger than {} bytes", path, kMaxConfigFileBytes));
        }
        nlohmann::json doc;
        try {
            doc = nlohmann::json::parse(content);
        } catch (const nlohmann::json::exception& e) {
            return Error(fmt::format("config file {}: {}", path, e.what()));
        }
        if (!doc.is_object()) return Error(fmt::format("config file {}: not a JSON object", path));
        for (const auto& [key, val] : doc.items()) {
            // Keys set by an earlier source or file keep their value, and keys that name no option
            // are ignored without error.
            if (actual_.contains(key) || seen.contains(key)) continue;
            if (!options_.contains(key)) continue;
            auto text = jsonToText(val);
            if (!text) return Error(fmt::format("config file {}: option {}: {}", path, key, text.error().text()));
            if (auto err = Set(key, *text)) {
                return Error(fmt::format("config file {}: invalid value {} for option {}: {}", path,
                                         gofmt::Quote(*text), key, err.text()));
            }
            seen.insert(key);
            sources_[key] = kSourceCfgfile;
        }
    }
    return {};
}

// Errors from the store stop Parse, but values an option rejects are dropped, since setIfUnset's
// error is discarded.
Error Config::readParameterStore() {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    const std::string list = ParameterStorePrefix;
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string prefix = list.substr(start, comma - start);
        start = comma + 1;
        if (prefix.empty()) continue;
        // A prefix "/app" becomes "/app/", so the stored name "/app/log-level" yields the option
        // log-level.
        if (prefix.back() != '/') prefix += '/';
        auto params = ps_->GetParametersByPath(prefix);
        if (!params) return params.error();
        for (const auto& [name, value] : *params) {
            // Names outside the prefix are skipped.
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            values.emplace(name.substr(prefix.size()), value);  // first prefix wins
        }
    }
    (void)setIfUnset(values, kSourceAwsps);
    return {};
}

Error Config::Parse(const std::vector<std::vector<std::string>>& argLists) {
    Init();
    if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");
    // An empty list means the process's own command line; otherwise only the first list is parsed.
    const bool useCmdline = argLists.empty();
    const std::vector<std::string>& args = useCmdline ? cmdline_ : argLists.front();
    const std::string label = useCmdline ? kSourceCmdline : kSourceArgs;

    // No bundle option kind is offered, so there are no bundle values to collect
    // ahead of the real passes.
    std::map<std::string, std::string> before;
    // Values already set are recorded so that only options whose text this pass changed get its
    // label; an option set for the first time to empty text gets none.
    for (const auto& n : actual_) before[n] = options_.at(n).value->String();
    if (auto err = parseArgs(args)) return err;
    for (const auto& n : actual_) {
        auto it = before.find(n);
        const std::string now = options_.at(n).value->String();
        if (it == before.end() ? !now.empty() : it->second != now) sources_[n] = label;
    }

    // -version is handled before help and before the environment, files and parameter store are
    // read.
    if (*version_) {
        out() << Name << " version " << Version << "\n";
        requestExit(0);
        return {};
    }

    (void)setIfUnset(Normalize(environEntries()), kSourceEnviron);
    // The environment was applied first, so it wins over files, and files win over the parameter
    // store.
    if (auto err = readFiles()) return err;
    // The prefix may come from any source above, so the client is made only now.
    if (!ParameterStorePrefix.empty()) {
        // A missing factory or a failed or null client is an error only when some prefix is set.
        if (!psFactory_) return Error("Failed to create ssm client");
        auto ps = psFactory_();
        if (!ps || !*ps) return Error("Failed to create ssm client");
        ps_ = std::move(*ps);
        if (auto err = readParameterStore()) return err;
    }

    // -help-json is chosen over -help; help is printed only after every source is read, so Usage's
    // current-value table shows them all.
    if (*helpJSON_) {
        UsageJSON(false, false);
        requestExit(0);
    } else if (*help_) {
        Usage(false);
        requestExit(0);
    }
    return {};
}

// Applies values under the caller's label by the same rule as the environment: names already set
// keep their value.
Error Config::SetMultipleWithSource(const std::string& label, const std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> direct;
    for (const auto& [name, text] : values) {
        if (options_.contains(name)) direct[name] = text;
    }
    return setIfUnset(direct, label);
}

// Empty sensitive values stay empty so an unset secret shows as unset; any other sensitive value
// is masked.
CurrentOptions Config::CurrentConfig() const {
    CurrentOptions out;
    for (const auto& [name, o] : options_) {
        CurrentOption c;
        c.Sensitive = sensitive_.contains(name);
        c.Value = o.value->String();
        if (c.Sensitive && !c.Value.empty()) c.Value = kSensitiveMask;
        c.Source = Source(name);
        out.emplace(name, std::move(c));
    }
    return out;
}

std::string Config::UsageText(bool showHidden) const {
    std::string s = Name + " is " + Synopsis + "\n\n";
    for (const auto& [name, o] : options_) {
        if (!showHidden && hidden(name)) continue;
        std::string head = "  -" + name + "=" + gofmt::Quote(o.defValue);
        // The flag and quoted default are padded to 30 columns; a longer head moves the help to
        // the next line, indented by 30.
        if (head.size() <= 30) {
            head.append(30 - head.size(), ' ');
        } else {
            head += "\n" + std::string(30, ' ');
        }
        s += head + " " + o.help + "\n";
    }
    s += "\n  Flag                         Current value\n--------------------------------------------\n";
    for (const auto& [name, o] : options_) {
        if (!showHidden && hidden(name)) continue;
        // Sensitive values are masked even when empty, unlike in CurrentConfig.
        const std::string value = sensitive_.contains(name) ? kSensitiveMask : gofmt::Quote(o.value->String());
        // The name is left-aligned in 27 columns after "  -", so values line up under the header's
        // "Current value".
        s += fmt::format("  -{:<27} {}\n", name, value);
    }
    return s;
}

void Config::Usage(bool showHidden) const { out() << UsageText(showHidden); }

std::string Config::UsageJSONText(bool showHidden, bool indent) const {
    nlohmann::ordered_json j;
    j["name"] = Name;
    j["version"] = Version;
    if (!Synopsis.empty()) j["synopsis"] = Synopsis;
    auto opts = nlohmann::ordered_json::array();
    for (const auto& [name, o] : options_) {
        const bool h = hidden(name);
        if (!showHidden && h) continue;
        nlohmann::ordered_json e;
        e["name"] = name;
        e["description"] = o.help;
        e["default"] = o.defValue;
        // scope is written only when hidden options are listed.
        if (showHidden) e["scope"] = h ? "hidden" : "public";
        opts.push_back(std::move(e));
    }
    j["options"] = std::move(opts);
    // Indent 2 or compact on one line; invalid UTF-8 in any text is replaced rather than making
    // dump throw.
    return j.dump(indent ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Config::UsageJSON(bool showHidden, bool indent) const { out() << UsageJSONText(showHidden, indent) << "\n"; }

}  // namespace ks::config
