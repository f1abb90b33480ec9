// Config: the configuration record. One instance is filled from DefaultConfig
// and the command line at start-up; it is read-only from then on and shared by
// every request thread without locking.
#pragma once

#include <cstdint>
#include <string>

#include "log/log_level.h"

namespace vantrel {

struct Config {
  std::string ListenAddress;
  std::string KeystoneAddress;
  std::string KeystoneAuthUrl;
  std::string BackendAuthUrl;
  std::string PrometheusAddress;
  int64_t CacheMaxSize = 0;
  int64_t CacheItemTTL = 0;
  log::LogLevel LogLevel;
};

// The defaults a new Config starts from. LogLevel is left empty: its value
// always comes from the --log-level flag or that flag's default "info".
inline const Config DefaultConfig = {
    .ListenAddress = "0.0.0.0:3101",
    .KeystoneAddress = "127.0.0.1:5000",
    .KeystoneAuthUrl = "/v3/auth/tokens",
    .BackendAuthUrl = "https://127.0.0.1:8888/api/v2/accounts/whoami/",
    .PrometheusAddress = "127.0.0.1:9090",
    .CacheMaxSize = 1000,
    .CacheItemTTL = 120,
    .LogLevel = {},
};

}  // namespace vantrel
