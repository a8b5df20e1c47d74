// The transport's timeouts as the launcher sets them; the host check states the same numbers.
#pragma once

namespace kavrel {

inline constexpr int kConnectTimeoutMs = 15'000;  // the name lookup and connecting, each
inline constexpr int kReadTimeoutMs = 60'000;     // each read, the response head's and the body's

// What one agent sets; tests give shorter ones.
struct AgentTimeouts {
  int connect_ms = kConnectTimeoutMs;
  int receive_ms = kReadTimeoutMs;     // each read, for the response head and the body alike
  int resolve_ms = kConnectTimeoutMs;  // the name lookup, bounded like connecting
};

}  // namespace kavrel
