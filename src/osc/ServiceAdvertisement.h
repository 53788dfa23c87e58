// DNS-SD advertisement of the OSC service, through the platform's DNS-SD
// client library loaded at run time, so the bridge also runs without it.
#pragma once

#include <cstdint>

#include "platform/DynamicLibrary.h"

constexpr char kServiceType[] = "_quorvanebridge._udp.";
// The DNS-SD API's code for an unknown error.
constexpr std::int32_t kDnsSdUnknownError = -65537;

// Registers the service on `port` (a 16-bit value already in network byte
// order) and stores the service reference in *ref, which is never released.
// Returns the DNS-SD error code, 0 on success, kDnsSdUnknownError when the
// library or its function is missing.
std::int32_t RegisterService(void** ref, std::uint16_t port);

// The same, against a library the caller has loaded.
std::int32_t RegisterServiceWith(const platform::DynamicLibrary& library, void** ref, std::uint16_t port);

// A port number in network byte order, as a 16-bit value in memory.
std::uint16_t ToNetworkOrder(std::uint16_t port);
