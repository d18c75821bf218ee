// Settings of the installation: endpoints and links the program names.
#pragma once

namespace vgf::settings {

// The cloud account service host the program logs in to unless -server says otherwise.
inline constexpr const char* DEFAULT_SERVER = "cloud.veltrane.example";
inline constexpr const char* DOCUMENTATION_LINK = "https://docs.veltrane.example";
inline constexpr const char* SAMPLE_DATA_BASE = "https://data.veltrane.example";
inline constexpr const char* PIP_INSTALL_LINK = "https://pip.pypa.io/en/stable/installation/";

}  // namespace vgf::settings
