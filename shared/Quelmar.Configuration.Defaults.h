#pragma once
// Built-in defaults of every setting: the second layer of the configuration chain.

#include "Quelmar.Configuration.h"

namespace Quelmar {

// Provider hosts the URL defaults are built from.
namespace ProviderHosts {
inline constexpr const char* Primary = "www.quelmar.example";
inline constexpr const char* Secondary = "dl.quelmar.example";
inline constexpr const char* FixedAddress = "198.51.100.7";
inline constexpr const char* Mirror = "mirror.quelmar-files.example";
} // namespace ProviderHosts

class TDefaultConfig : public TReadOnlyConfig {
public:
    using TReadOnlyConfig::TReadOnlyConfig;
    void Initialize() override;
    void Add(TConfigItemID item, const Variant& value);
};

} // namespace Quelmar
