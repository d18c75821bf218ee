// The account commands given in place of input tables. Each ends the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vgf::driver {

[[noreturn]] void run_login_command(const std::string& server, std::optional<int64_t> port,
                                    const std::optional<std::string>& args_email,
                                    const std::optional<std::string>& args_pswd);
[[noreturn]] void run_logout_command();
[[noreturn]] void run_chpasswd_command(const std::string& server, std::optional<int64_t> port);
[[noreturn]] void run_terminate_command(const std::string& server, std::optional<int64_t> port);
[[noreturn]] void run_wipe_command(const std::string& server, std::optional<int64_t> port);

}  // namespace vgf::driver
