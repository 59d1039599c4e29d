#pragma once
// Size bounds for files that the service reads from folders the manager's users can write. A file past its
// bound is refused from its size alone, before any of it is read, so a sparse or endless file can neither
// stall the service nor fill its memory.

#include <cstdint>

namespace Quelmar::Limits {

// An OpenVPN profile or stunnel configuration, and a file that a profile names (a certificate or key).
inline constexpr std::int64_t MaxProfileBytes = 1 << 20;
// The server properties cache file "ServerProperties.cache", and the records in it.
inline constexpr std::int64_t MaxCacheFileBytes = std::int64_t(64) << 20;
inline constexpr std::int64_t MaxCacheRecords = 100000;

} // namespace Quelmar::Limits
