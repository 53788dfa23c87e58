// Where usage events go: the service's deployments and the choice among them
// by the App Key.
#pragma once

#include <string>

// Deployment constants of the analytics service; every other address comes
// from a setting.
inline constexpr char kEuEndpointBaseUrl[] = "https://eu.events.quorvane.app";
inline constexpr char kUsEndpointBaseUrl[] = "https://us.events.quorvane.app";
inline constexpr char kDevEndpointBaseUrl[] = "http://localhost:3000";
inline constexpr char kEventsPath[] = "/api/v0/events";

// The URL events are posted to for a key "A-<region>-<id>", or an empty text
// when the key is invalid. Region "SH" (self-hosted) uses `host`.
std::string resolveEndpoint(const std::string& appKey, const std::string& host);
