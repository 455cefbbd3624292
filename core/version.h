// core/version.h - the gateway's names and the build's texts
#pragma once

constexpr const char *TITLE = "SMTP/SNPP Internet Paging Gateway [V2.12]";
constexpr const char *NOTICE = "Tonewire 1.0 for Linux - pages by mail and SNPP to a TAP terminal";
constexpr const char *GATEWAYNAME = "Tovik Paging Gateway [V2.12]";
constexpr const char *BUILDLABEL = "Tonewire 1.0";
constexpr const char *VERSION = "1.0";
