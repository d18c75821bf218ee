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

// The printable HTML report. The web-font links are left out while the font
// stylesheet is empty, so a report opened offline asks no outside host; the page
// then uses a locally installed Poppins or the browser's own font.
inline constexpr const char* REPORT_FONT_HOST = "";
inline constexpr const char* REPORT_FONT_STYLESHEET = "";
inline constexpr const char* REPORT_XMLNS = "http://www.w3.org/1999/xhtml";
inline constexpr const char* REPORT_LOGO_ALT = "Veltrane";
// The header logo, inline so that it needs no file beside the report.
inline constexpr const char* REPORT_LOGO_SRC =
    "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='160' height='40' "
    "viewBox='0 0 160 40'><rect width='40' height='40' rx='8' fill='%23EFC02C'/><path d='M9 10 L20 31 "
    "L31 10' stroke='black' stroke-width='4' fill='none'/><text x='48' y='27' font-family='sans-serif' "
    "font-size='18' fill='black'>Veltrane</text></svg>";

}  // namespace vgf::settings
