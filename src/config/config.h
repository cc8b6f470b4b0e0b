#pragma once
// The configuration registry: options are declared here with a kind, a default and a
// help text, filled from the command line, the environment, JSON configuration files,
// a parameter store and the API (highest precedence first), and reported with the
// source that set each of them.
//
// Options are declared and parsed once by the start-up path; afterwards they are read
// without locking.
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/value.h"
#include "core/error.h"

namespace ks::config {

// Configuration files larger than this are refused.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Source labels.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceArgs = "args";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceCfgfile = "cfgfile";
inline constexpr const char* kSourceAwsps = "awsps";
inline constexpr const char* kSourceApi = "api";

// The text shown instead of a sensitive option's value.
inline constexpr const char* kSensitiveMask = "<sensitive>";

struct CurrentOption {
    std::string Value;
    std::string Source;  // empty for a default
    bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// A cloud parameter store: every parameter under a path (ending in "/"), decrypted,
// all pages read. Names are returned in full (with the path).
class ParameterStore {
public:
    virtual ~ParameterStore() = default;
    virtual Result<std::vector<std::pair<std::string, std::string>>> GetParametersByPath(const std::string& path) = 0;
};
using ParameterStoreFactory = std::function<Result<std::unique_ptr<ParameterStore>>()>;

struct Option {
    std::string name;
    std::string help;
    std::string defValue;  // text of the value at declaration
    std::shared_ptr<Value> value;
    std::shared_ptr<void> storage;  // the registry-owned variable, if any
};

class Config {
public:
    std::string Name;
    std::string Version;
    std::string Synopsis;
    std::string ConfigFile;
    std::string EnvPrefix;
    std::string ParameterStorePrefix;

    Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Declares the registry's own options on first use; starts new source records.
    void Init();

    // Typed declarations; the returned variable lives as long as the registry.
    bool* Bool(std::string name, bool def, std::string help);
    std::int64_t* Int(std::string name, std::int64_t def, std::string help);
    std::uint64_t* Uint(std::string name, std::uint64_t def, std::string help);
    double* Float(std::string name, double def, std::string help);
    Duration* Dur(std::string name, Duration def, std::string help);
    std::string* String(std::string name, std::string def, std::string help);
    StringChoose* Choose(std::string name, StringChoose def, std::string help);
    StringSlice* Slice(std::string name, std::vector<std::string> def, std::string help);
    // A value of any kind, e.g. a custom one.
    void Var(std::shared_ptr<Value> value, std::string name, std::string help);

    // Binds a caller's variable; the kind follows the variable's type.
    template <class T>
    void Add(T& var, std::string name, std::string help) {
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, Duration> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, std::uint64_t>) {
            Var(std::make_shared<ScalarValue<T>>(&var), std::move(name), std::move(help));
        } else if constexpr (std::is_base_of_v<Value, T>) {
            Var(std::shared_ptr<Value>(std::shared_ptr<Value>{}, &var), std::move(name), std::move(help));
        } else {
            static_assert(sizeof(T) == 0, "variable type not supported for option");
        }
    }

    void MarkSensitive(std::initializer_list<std::string_view> names);
    void Hide(std::initializer_list<std::string_view> names);

    // Fills every option from all sources. With no argument list the process's command
    // line (SetCommandLine) is parsed under "cmdline", else the first list under "args".
    // For version, help and help-json it prints what was asked and stops early;
    // ExitRequested then says the program should end with that code.
    Error Parse(const std::vector<std::vector<std::string>>& argLists = {});
    // Set once Parse has printed a version or help text: the exit code to end with.
    std::optional<int> ExitRequested() const { return exitRequest_; }

    // Environment entries ("KS_LOG_LEVEL=6") to option values ("log-level" -> "6").
    std::map<std::string, std::string> Normalize(const std::vector<std::string>& entries) const;

    // Values from an outside source; they never override an option already set.
    Error SetMultipleWithSource(const std::string& label, const std::map<std::string, std::string>& values);

    CurrentOptions CurrentConfig() const;

    void Usage(bool showHidden) const;
    void UsageJSON(bool showHidden, bool indent) const;
    std::string UsageText(bool showHidden) const;
    std::string UsageJSONText(bool showHidden, bool indent) const;
    std::string MarshalJSON() const { return UsageJSONText(true, false); }

    // Sets one option (as the command line would, without source label).
    Error Set(std::string_view name, std::string_view value);

    // Read access after parsing.
    const Option* Lookup(std::string_view name) const;
    bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
    std::string Source(std::string_view name) const;
    template <class T>
    const T& Get(std::string_view name) const;

    // Process interfaces, replaceable for tests.
    void SetCommandLine(std::vector<std::string> args) { cmdline_ = std::move(args); }
    void SetEnviron(std::vector<std::string> entries) { environ_ = std::move(entries); }
    void SetOutput(std::ostream* out) { out_ = out; }
    void SetParameterStoreFactory(ParameterStoreFactory f) { psFactory_ = std::move(f); }

private:
    Option& declare(std::string name, std::string help, std::shared_ptr<Value> value, std::shared_ptr<void> storage);
    Option& mustLookup(std::string_view name) const;
    Error parseArgs(const std::vector<std::string>& args);
    Error setIfUnset(const std::map<std::string, std::string>& values, const std::string& label);
    Error readFiles();
    Error readParameterStore();
    std::vector<std::string> environEntries() const;
    std::ostream& out() const;
    void requestExit(int code);
    bool hidden(const std::string& name) const { return hidden_.contains(name); }

    bool initialised_ = false;
    std::map<std::string, Option, std::less<>> options_;
    std::set<std::string, std::less<>> actual_;
    std::set<std::string, std::less<>> hidden_;
    std::set<std::string, std::less<>> sensitive_;
    std::map<std::string, std::string, std::less<>> sources_;
    std::unique_ptr<ParameterStore> ps_;
    ParameterStoreFactory psFactory_;

    // The registry's own options.
    std::string* configFile_ = nullptr;
    std::string* psPrefix_ = nullptr;
    bool* version_ = nullptr;
    bool* help_ = nullptr;
    bool* helpJSON_ = nullptr;

    std::vector<std::string> cmdline_;
    std::optional<std::vector<std::string>> environ_;
    std::ostream* out_ = nullptr;
    std::optional<int> exitRequest_;
};

template <class T>
const T& Config::Get(std::string_view name) const {
    const Option& o = mustLookup(name);
    if constexpr (std::is_base_of_v<Value, T>) {
        if (auto* v = dynamic_cast<const T*>(o.value.get())) return *v;
    } else {
        if (auto* v = dynamic_cast<const ScalarValue<T>*>(o.value.get())) return v->Get();
    }
    throw ProgrammingFault("option " + std::string(name) + " read as the wrong kind");
}

}  // namespace ks::config
