#pragma once

#include <cstdint>
#include <string>
#include <variant>

class Config;

// What a setter accepts, and what reading the file does with a value outside it: sizes and
// counts are clamped to the nearest bound, ports fall back to the default.
struct ConfigRange {
    int min;
    int max;
    const char* message;
    bool clamp;
};

// One key of the configuration file: where it lives, the member that holds it, its default
// and range, and how it is read, saved and shown. The store's table of these drives reading,
// range checks, setting and the dump, so a key is spelled once.
struct ConfigKey {
    // Null for a key without a member of its own (read from the model on every call, or read
    // into something other than one value).
    using Member = std::variant<std::monostate, bool Config::*, int Config::*, unsigned Config::*, uint16_t Config::*,
                                double Config::*, std::string Config::*>;
    // Unsigned and 16-bit members take an int default.
    using Value = std::variant<bool, int, double, const char*>;

    // How reading treats the key beyond its type.
    enum class Read {
        Plain,
        IfPresent,          // taken when the key exists, also when its value is empty
        UpperCase,          // held in upper case, so any spelling of a method name matches
        LocalAddress,       // must parse when set; a failure ends the read
        StaticRoutes,       // parsed into the route map
        MigrateSignalling,  // old key: becomes signalingMode
        MigrateStunServers, // old key: becomes stunServers
        FromModel,          // not loaded: the getter reads the model on every call
    };
    // How the configuration dump shows the key.
    enum class Show {
        Value,
        Hidden,
        Secret,         // "*****" whether set or not
        Digit,          // a flag as 1 or 0
        ZrqbOnly,       // marked when ZRQB is off
        IncludedGroups, // only while set
        ExcludedGroups, // only while no included groups are set
        StaticRoutes,   // one line per route
        ConfigMode,     // the mode's number and name
        Url,            // user information in it as "*****"
    };
    enum class Save { Later, AtOnce };

    const char* section;
    const char* name;
    Member member;
    Value defaultValue;
    const ConfigRange* range = nullptr;
    Save save = Save::Later;
    Read read = Read::Plain;
    Show show = Show::Value;
    const char* label = nullptr; // the dump's label where it is not the key's name
    // For a text key with a form of its own: why a value read from the file is not one, or null
    // when it is. Such a value is replaced by the default; a setter that checks it refuses it.
    const char* (*refusal)(const std::string& value) = nullptr;
    // The value as a log line may show it (user information in a URL masked).
    std::string (*logged)(const std::string& value) = nullptr;

    // The table's spelling of the fields after the default.
    ConfigKey within(const ConfigRange& limits) const { return with(&ConfigKey::range, &limits); }
    ConfigKey savedAtOnce() const { return with(&ConfigKey::save, Save::AtOnce); }
    ConfigKey readAs(Read how) const { return with(&ConfigKey::read, how); }
    ConfigKey shownAs(Show how) const { return with(&ConfigKey::show, how); }
    ConfigKey labelled(const char* text) const { return with(&ConfigKey::label, text); }
    ConfigKey checkedBy(const char* (*why)(const std::string&)) const { return with(&ConfigKey::refusal, why); }
    ConfigKey loggedAs(std::string (*masked)(const std::string&)) const { return with(&ConfigKey::logged, masked); }

private:
    template <class Field, class Value>
    ConfigKey with(Field ConfigKey::*field, Value value) const
    {
        ConfigKey copy = *this;
        copy.*field = value;
        return copy;
    }
};
