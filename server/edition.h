#pragma once

// The edition switch, fixed at build time: `ifserver` is the full edition,
// `ifserver-plain` the plain one (always a database server, no connections
// to the issue computers, the standard look).
namespace Edition {
#ifdef IFSERVER_PLAIN_EDITION
inline constexpr bool Plain = true;
#else
inline constexpr bool Plain = false;
#endif
} // namespace Edition
