// Settings of the installation: endpoints and links the program names.
#pragma once

namespace vgf::settings {

// The cloud account service host the program logs in to unless -server says otherwise.
inline constexpr const char* DEFAULT_SERVER = "cloud.veltrane.example";
inline constexpr const char* DOCUMENTATION_LINK = "https://docs.veltrane.example";
inline constexpr const char* SAMPLE_DATA_BASE = "https://data.veltrane.example";
inline constexpr const char* PIP_INSTALL_LINK = "https://pip.pypa.io/en/stable/installation/";

// The shared demo account of the account service: its e-mail and the MD5 digest
// of its password (32 lower-case hex digits). Runs without a key file log in with it.
inline constexpr const char* STOCK_DEMO_USER = "demo@veltrane.example";
inline constexpr const char* STOCK_DEMO_USER_MD5 = "95a5410759097c1e45d6c718507c9324";
// The brand label of the login prompt.
inline constexpr const char* SERVICE_LABEL = "Veltrane Syntaria(tm)";
// The outside guide to strong passwords shown by the password change.
inline constexpr const char* PASSWORD_GUIDE_LINK = "https://passwords.veltrane.example/strong-passwords";

}  // namespace vgf::settings
