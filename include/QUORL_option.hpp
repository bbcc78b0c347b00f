// Option store: one process-wide map of named settings, its key prefix, and the base of every operator.
#ifndef QUORL_OPTION_HPP_
#define QUORL_OPTION_HPP_

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace QUORL {

// Truncation toward zero of a stored double, saturated to the 64-bit range (NaN reads as 0).
inline long long truncated(double value) {
    if(!(value == value))
        return 0;
    if(value >= 9.2233720368547758e18)
        return std::numeric_limits<long long>::max();
    if(value <= -9.2233720368547758e18)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

// One instance per (type, tag), created on first use and kept until process exit.
class Singleton {
  public:
    template<class T, int N, class... Args>
    static std::shared_ptr<T> get(Args&&... args) {
        static std::shared_ptr<T> instance(new T(std::forward<Args>(args)...));
        return instance;
    }
};

// Options are doubles keyed by name; keywords hold their 0-based position, switches and flags 0 or 1,
// string values live in the key as "name#text" with value -(10000000 + name length).
class Option : public Singleton {
    friend class Singleton;

  public:
    using Map = std::unordered_map<std::string, double>;

    Map libraryOptions;
    Map* applicationOptions = nullptr;
    std::string keyPrefix;

    Option(const Option&) = delete;
    Option& operator=(const Option&) = delete;
    ~Option() { delete applicationOptions; }

    // Reference to keyPrefix + name, inserted as 0 when absent; node-based map, so the reference survives
    // later insertions and rehashes.
    double& operator[](const std::string& name) { return libraryOptions[keyPrefix + name]; }
    void remove(const std::string& name) { libraryOptions.erase(keyPrefix + name); }
    bool isSet(const std::string& name) const { return libraryOptions.count(keyPrefix + name) != 0; }
    double valueOr(const std::string& name, double fallback) const {
        const auto it = libraryOptions.find(keyPrefix + name);
        return it == libraryOptions.end() ? fallback : it->second;
    }

    // Text of the string option keyPrefix + name: the first entry "keyPrefix name # text" (or a key one
    // character longer than keyPrefix + name), in map order; empty when none.
    std::string prefix(const std::string& name, bool internal) const {
        if(!internal && !applicationOptions)
            return std::string();
        const Map& map = internal ? libraryOptions : *applicationOptions;
        const std::string key = keyPrefix + name;
        for(const auto& entry : map) {
            const std::string& k = entry.first;
            if(k.size() > key.size() && k.compare(0, key.size(), key) == 0 &&
               (k.size() == key.size() + 1 || k[key.size()] == '#'))
                return k.substr(key.size() + 1);
        }
        return std::string();
    }

  private:
    Option() { libraryOptions.max_load_factor(1.0); }
};

// First base of every operator: its own option prefix and the recycled subspace of GCRO-DR methods.
template<class K>
struct OptionsPrefix {
    K* recyclingStore = nullptr;
    char* ownPrefix = nullptr;

    OptionsPrefix() = default;
    OptionsPrefix(const OptionsPrefix&) = delete;
    OptionsPrefix& operator=(const OptionsPrefix&) = delete;
    ~OptionsPrefix() {
        delete[] recyclingStore;
        delete[] ownPrefix;
        recyclingStore = nullptr;
        ownPrefix = nullptr;
    }

    std::string prefix(const std::string& name) const {
        return ownPrefix ? std::string(ownPrefix) + name : name;
    }

    // Frees the recycled subspace; a recycle_same_system state of 2 or more (read as unsigned 16 bits)
    // falls back to 1, so the next solve rebuilds the subspace on the same system.
    template<bool release>
    void destroy() {
        static_assert(release, "only destroy<true>() is defined");
        delete[] recyclingStore;
        recyclingStore = nullptr;
        const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
        const std::string name = prefix("recycle_same_system");
        const auto it = opt->libraryOptions.find(opt->keyPrefix + name);
        if(it != opt->libraryOptions.end() && static_cast<std::uint16_t>(truncated(it->second)) >= 2)
            (*opt)[name] = 1;
    }
};

// Compile-time operator id of the Krylov methods: 0 for user operators, specialised by the Schwarz operator.
template<class Operator>
struct quorl_method_id : std::integral_constant<int, 0> {};

} // namespace QUORL

#endif
